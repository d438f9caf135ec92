// The configuration check with the interpreter, run apart in a child process.
#include "server/script/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/base/log.h"
#include "server/script/rules.h"
#include "server/script/scripting.h"

namespace {

std::string load_server_script() {
  if (!init_scripting()) return "the interpreter cannot be set up";
  struct stat st;
  if (stat("etc/vexa.sl", &st) != 0) return "";
  return load_script_file("etc/vexa.sl") == 0 ? "" : "etc/vexa.sl does not load";
}

bool function_defined(const char* name) { return script_function(name) != nullptr; }

const ConfigCheckHooks hooks{load_server_script, check_rule_text, function_defined};

// A fault as one line of the child's report: line, tab, key, tab, problem (tabs and line
// ends inside become blanks).
std::string report_line(const ConfigFault& f) {
  auto flat = [](std::string s) {
    for (char& c : s)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
  };
  return std::to_string(f.line) + "\t" + flat(f.key) + "\t" + flat(f.problem) + "\n";
}

void write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += (size_t)w;
  }
}

}  // namespace

std::vector<ConfigFault> check_configuration_apart(const std::string& text, bool refuse_warnings) {
  const std::vector<ConfigFault> failed{{0, "", "the configuration could not be checked"}};
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return failed;
  // Flushing the log and stdio buffers before fork keeps text buffered so far from being written
  // twice, once by each process.
  log_flush();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return failed;
  }
  // The child runs the check with the interpreter hooks and sends each fault as one report line,
  // then "end\n". _exit skips the exit handlers and stdio flushes of the state copied from the
  // parent.
  if (child == 0) {
    close(pipe_fds[0]);
    std::string report;
    for (const ConfigFault& f : check_configuration(text, &hooks, refuse_warnings))
      report += report_line(f);
    write_all(pipe_fds[1], report + "end\n");
    log_flush();
    _exit(0);
  }
  // The parent must close its write end, or the read loop below would never see the end of the
  // stream after the child exits.
  close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, (size_t)n);
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a report the child finished counts.
  const std::string end = "end\n";
  // A report without the closing "end\n" means the child died or its write was cut short, so the
  // check counts as not run.
  if (report.size() < end.size() ||
      report.compare(report.size() - end.size(), end.size(), end) != 0)
    return failed;
  report.resize(report.size() - end.size());
  std::vector<ConfigFault> faults;
  for (size_t at = 0; at < report.size();) {
    size_t nl = report.find('\n', at);
    // Each line ends in '\n' because report_line adds one. For example, "12\tmode\tbad value"
    // becomes {12, "mode", "bad value"}.
    std::string line = report.substr(at, nl - at);
    at = nl + 1;
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    // A line without both tabs makes the whole report unusable.
    if (t1 == std::string::npos || t2 == std::string::npos) return failed;
    faults.push_back({std::atoi(line.substr(0, t1).c_str()), line.substr(t1 + 1, t2 - t1 - 1),
                      line.substr(t2 + 1)});
  }
  return faults;
}
