// vexacompile: checks a server configuration before vexad is started, and byte-compiles
// an S-Lang file.
//
//   vexacompile [file [any]]
//
// Checks etc/vexa.conf of the home directory (VEXAHOME, else the current directory) with
// the configuration check that the server's start and the HTTP administration run
// (server/script/config_check.h): every key and its value, every rule compiled, etc/vexa.sl
// loaded, every procedure and scheduled task defined, every replica entry; each fault is
// reported with its line and key, and what the server would only warn about counts too.
// Then the server's own login pass reads it with the interpreter set up: etc/vexa.sl, the
// per-connection keys and the access lists, with the server's limits (the ConfigArea of
// the vexad beside this program, else the server's defaults). Its messages go to vexa.log in the
// current directory and to standard error; a failed etc/vexa.sl counts as an error. With a file
// argument that file is then byte-compiled (a second argument sets the byte compiler's method
// flag). An error of the check is remembered and the interpreter's error state cleared, so the file
// is still compiled; the exit status is 1 after any error, 9 when vexa.log cannot be created, else
// 0. A failed byte-compile leaves no .slc file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/base/log.h"
#include "server/base/options.h"
#include "server/ipc/shm.h"
#include "server/config/config.h"
#include "server/script/config_check.h"
#include "server/script/scripting.h"
#include "server/script/slang_api.h"
#include "server/session/local_requests.h"
#include "util/byteorder.h"
#include "util/vexaerr.h"

namespace {

FILE* log_file = nullptr;
bool any_error = false;
int hook_messages = 0;  // messages the checker's hook received
bool last_had_file = false;

void both(FILE* terminal, const char* text) {
  std::fputs(text, log_file);
  std::fflush(log_file);
  std::fputs(text, terminal);
  std::fflush(terminal);
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The interpreter's messages while a file is compiled: on the terminal and in the log.
// A generic "S-Lang Error:" line passes only as the first one that names its file.
void checker_error_hook(SLFUTURE_CONST char* message) {
  any_error = true;
  hook_messages++;
  if (SLang_get_error() == 0) SLang_set_error(SL_RunTime_Error);
  if (!message || !*message) return;
  if (contains(message, "S-Lang Error:") && !contains(message, "Intrinsic") &&
      !(contains(message, "file:") && !last_had_file))
    return;
  last_had_file = contains(message, "file:");
  if (vexaerrno == 0) vexaerrno = SLang_get_error();
  std::string line = std::string("VEXA:Error:") + message + "\n";
  both(stderr, line.c_str());
  if (last_had_file) {
    line = std::string("VEXA:Info:") + vexaErr_Text(vexaerrno) + "\n";
    both(stderr, line.c_str());
  }
}

// While the configuration is checked the server code's log stream writes to the log and
// to standard error.
ssize_t tee_write(void*, const char* buf, size_t size) {
  std::fwrite(buf, 1, size, log_file);
  std::fflush(log_file);
  std::fwrite(buf, 1, size, stderr);
  return (ssize_t)size;
}

// The limits the server would work with: the ConfigArea of the vexad beside this program
// when there is one (vexasetup may have changed it), else the defaults the server is built
// with, cut to the caps of the shared objects as the server cuts them at start.
void take_server_limits() {
  limits = read_config_area();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string server(self);
    server = server.substr(0, server.rfind('/') + 1) + "vexad";
    std::ifstream in(server, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    const std::vector<size_t> at = config_area_markers(bytes.data(), bytes.size());
    if (at.size() == 1) {
      const unsigned char* area = bytes.data() + at[0] + CONFIG_AREA_MARKER_BYTES;
      limits = CapacityLimits{(int32_t)get_le32(area), (int32_t)get_le32(area + 4),
                              (int32_t)get_le32(area + 8), (int32_t)get_le32(area + 12)};
    }
  }
  limits.rules = std::clamp<int32_t>(limits.rules, 0, CAP_RULES);
  limits.events = std::clamp<int32_t>(limits.events, 0, CAP_EVENTS);
  limits.tables = std::clamp<int32_t>(limits.tables, 2, CAP_TABLES);
  limits.locks = std::clamp<int32_t>(limits.locks, 1, CAP_LOCKS);
}

bool script_file_failed = false;

// The login's start of the interpreter, remembering whether etc/vexa.sl failed to load.
int start_and_load_script() {
  if (!init_scripting()) return 0;
  struct stat st;
  if (stat("etc/vexa.sl", &st) == 0 && load_script_file("etc/vexa.sl") != 0)
    script_file_failed = true;
  return 1;
}

// Runs the whole configuration check, as the server's start and the HTTP administration
// run it, and the login pass; true when either found a fault (each fault of the check is
// reported with its line and key).
bool check_configuration() {
  cookie_io_functions_t tee{nullptr, tee_write, nullptr, nullptr};
  FILE* both_streams = fopencookie(nullptr, "w", tee);
  server_log = both_streams ? both_streams : log_file;
  take_server_limits();
  std::string text;
  bool failed = false;
  {
    std::ifstream in("etc/vexa.conf", std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const ConfigFault& f : check_configuration_apart(text, true)) {
    failed = true;
    if (f.line > 0)
      log_printf("VEXA:Error:etc/vexa.conf line %d: %s: %s\n", f.line, f.key.c_str(),
                 f.problem.c_str());
    else
      log_printf("VEXA:Error:%s: %s\n", f.key.empty() ? "etc/vexa.conf" : f.key.c_str(),
                 f.problem.c_str());
  }
  log_flush();
  // The access lists judge the user running the tool, at the local host.
  const ConfigVerdict verdict = check_login_configuration(start_and_load_script);
  failed = failed || !verdict.complete ||
           (verdict.command != 0 && verdict.code != ERR_CONNECTION_REFUSED) ||
           SLang_get_error() != 0 || script_file_failed;
  if (failed && verdict.code < 0) log_printf("VEXA:Error:%s\n", vexaErr_Text(verdict.code));
  log_flush();
  server_log = log_file;
  if (both_streams) std::fclose(both_streams);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "Config file checker and S-Lang compiler for VEXA server\n");
  std::fprintf(stderr, "Usage: %s [FILENAME]\n", argv[0]);
  log_file = std::fopen("vexa.log", "ae");
  if (!log_file) {
    std::fprintf(stderr, "Cannot create vexa.log\n");
    return 9;
  }
  server_log = log_file;

  const char* env_home = std::getenv("VEXAHOME");
  const std::string home = env_home && *env_home ? env_home : ".";
  // The file to compile is named from where the tool was started.
  std::string file;
  if (argc > 1) {
    file = argv[1];
    if (file[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) file = std::string(cwd) + "/" + file;
    }
  }
  const time_t now = std::time(nullptr);
  char when[64];
  if (!ctime_r(&now, when)) std::snprintf(when, sizeof when, "?\n");
  std::string line = "vexaCompile session begins,checking " + home + "/etc/vexa.conf " + when;
  both(stdout, line.c_str());

  if (chdir(home.c_str()) != 0) {
    line = "VEXA:Error:Cannot change to " + home + ": " + std::strerror(errno) + "\n";
    both(stderr, line.c_str());
    any_error = true;
    init_scripting();
  } else if (check_configuration()) {
    any_error = true;
  }
  // An error of the check must not stop the compiler: remember it, clear the state.
  if (SLang_get_error() != 0) SLang_restart(1);
  SLang_set_error(0);
  SLang_Error_Hook = checker_error_hook;

  if (!file.empty()) {
    line = "Compiling S-Lang file " + std::string(argv[1]) + "...\n";
    both(stdout, line.c_str());
    if (SLang_byte_compile_file(file.c_str(), argc > 2 ? 1 : 0) != 0 || SLang_get_error() != 0) {
      if (hook_messages == 0) checker_error_hook("Cannot compile the file");
      any_error = true;
      // A failed compile leaves no byte-compiled file (a partial one would load as good).
      unlink((file + "c").c_str());
    }
  }
  both(stdout, "vexaCompile session completed.");
  std::fclose(log_file);
  server_log = nullptr;
  return any_error ? 1 : 0;
}
