// The administration server's HTTP reader: the input is what a browser sends on one
// connection (request line, header lines, form data). It is served as vexaadmin serves a
// connection, over a socket pair whose far end reads the answer, in a scratch home with the
// page resources, a password file for the user "fuzz" (password "fuzz") and a small
// configuration. An input that names no Origin or Referer of its own gets a Host and an
// Origin of the same site after its request line, so the commands that change state (the
// configuration forms, writing the file, stopping) are reached; starting the server
// (command 1) is left out. After every input the configuration file must still be
// one that the server's reader accepts, and nothing else in etc/ may have changed (but
// vexa.conf.OLD, which can only hold the configuration that was replaced).
#include <crypt.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "admin/http.h"
#include "admin/params.h"
#include "admin/resources.h"
#include "fuzz/fuzz_common.h"
#include "server/config/config.h"

namespace {

// Larger inputs are cut: the whole request must fit the socket's buffer before it is read.
constexpr size_t max_input = 60000;

const char* kConf =
    "alias = people data/people.dbf\n"
    "access_allow = fuzz\n"
    "log_level = 1\n"
    "after_update in people call p.sl {\n"
    "NAME != \"\"\n"
    "}\n";

AdminState state;
std::string resources_text, admpw_text;

// The text of a file, or "(none)".
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(none)";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in etc/.
std::string etc_names() {
  std::string out;
  if (DIR* d = opendir("etc")) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + "\n";
  }
  return out;
}

// The request with a same-site Host and Origin after its first line, unless it names a
// site of its own or asks to start the server.
std::string with_site_headers(const std::string& input) {
  if (input.find("Origin") != std::string::npos || input.find("Referer") != std::string::npos)
    return input;
  size_t end = input.find('\n');
  if (end == std::string::npos) return input;
  std::string line = input.substr(0, end);
  size_t path = line.find(' ');
  std::string target = path == std::string::npos ? "" : line.substr(path + 1);
  while (!target.empty() && target[0] == ' ') target.erase(0, 1);
  if (target.compare(0, 1, "/") == 0) target.erase(0, 1);
  if (target.compare(0, 8, "cgi-bin/") == 0) target.erase(0, 8);
  if (!target.empty() && target[0] == '1' &&
      (target.size() == 1 || !std::isdigit((unsigned char)target[1])))
    return input;
  return line + "\nHost: fuzz\r\nOrigin: http://fuzz\r\n" + input.substr(end + 1);
}

void write_text(const std::string& path, const std::string& text) {
  fuzz::put_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

void setup() {
  const std::string home = fuzz::scratch_dir() + "/admin";
  for (const char* d : {"", "/etc", "/log", "/data"}) mkdir((home + d).c_str(), 0700);
  if (chdir(home.c_str()) != 0) std::abort();
  std::ifstream res(VEXA_ADMIN_RES, std::ios::binary);
  std::stringstream pages;
  pages << res.rdbuf();
  write_text("etc/admin.res", pages.str());
  const char* hash = crypt("fuzz", "$1$fuzzsalt$");
  if (hash == nullptr || hash[0] == '*') std::abort();
  write_text("etc/admpw", std::string("fuzz:") + hash + "\n");
  write_text("etc/vexa.conf", kConf);
  state.opt.home = home;
  state.opt.line_timeout = 1;
  state.opt.delay_failed_logins = false;  // a failed login would cost the fuzzer seconds
  state.log = std::fopen("log/vexa-admin.log", "a");
  if (state.log == nullptr || !load_resources(state)) std::abort();
  resources_text = file_text("etc/admin.res");
  admpw_text = file_text("etc/admpw");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size > max_input) size = max_input;
  std::string input = with_site_headers(std::string(reinterpret_cast<const char*>(data), size));
  if (input.size() > max_input) input.resize(max_input);
  data = reinterpret_cast<const uint8_t*>(input.data());
  size = input.size();
  // Every request starts from the same configuration.
  write_text("etc/vexa.conf", kConf);
  unlink("etc/vexa.conf.OLD");
  state.params = ParamList{};
  (void)load_params(state.params, "etc/vexa.conf");

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  int buffer = static_cast<int>(max_input) * 2;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fds[1], data + done, size - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  shutdown(fds[1], SHUT_WR);
  // The answer is read (and dropped) while it is written, so a long page never blocks.
  std::thread reader([fd = fds[1]] {
    char sink[8192];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  });
  state.conn_fd = -1;
  serve_clients(state, -1, fds[0]);
  shutdown(fds[0], SHUT_RDWR);
  reader.join();
  close(fds[0]);
  close(fds[1]);

  // What a request can leave in etc/: a configuration the server reads, its previous
  // text, and nothing else.
  const std::string conf = file_text("etc/vexa.conf");
  const ConfigCheck check = check_config_text(conf);
  if (check.line != 0 || check.open_rule) {
    std::fprintf(stderr, "written configuration refused at line %d (%s):\n%s\n", check.line,
                 check.problem.c_str(), conf.c_str());
    std::abort();
  }
  const std::string old = file_text("etc/vexa.conf.OLD");
  if (old != "(none)" && old != kConf) std::abort();
  const std::string names = etc_names();
  if ((names != "admin.res\nadmpw\nvexa.conf\n" &&
       names != "admin.res\nadmpw\nvexa.conf\nvexa.conf.OLD\n") ||
      file_text("etc/admin.res") != resources_text || file_text("etc/admpw") != admpw_text) {
    std::fprintf(stderr, "etc/ changed:\n%s\n", names.c_str());
    std::abort();
  }

  // The log grows with every request: start it afresh now and then.
  static unsigned runs = 0;
  if (++runs % 1000 == 0) {
    std::fclose(state.log);
    state.log = std::fopen("log/vexa-admin.log", "w");
    if (state.log == nullptr) std::abort();
  }
  return 0;
}
