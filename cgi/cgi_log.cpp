// The CGI log, the error hook and the crash report.
#include "cgi/cgi_log.h"

#ifndef ENABLE_SLFUTURE_CONST
#define ENABLE_SLFUTURE_CONST 1
#endif
#include <slang.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cgi/cgi_request.h"
#include "util/vexaerr.h"

FILE* cgi_log = nullptr;
char cgi_current_function[32];
char cgi_chosen_script[200];
char cgi_script_file[200];
CgiLogHooks cgi_log_hooks;

namespace {

const char* const DEFAULT_LOG = "/tmp/vexacgi.log";
const char* const NO_LOG_NOTICE = "VEXACGI:Cannot create /tmp/vexacgi.log\n";

volatile int log_fd = -1;  // the log's descriptor, for the crash report
// The log's names, settled before any script runs (the crash report opens the log itself
// when nothing has opened it yet).
std::string shared_path, own_path;
bool file_flag = false;  // the last message that passed the filter named a file
bool hook_busy = false;

std::string user_name() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string((long)getuid());
}

// Opens path for appending under the rules of open_cgi_log; the descriptor or -1.
int open_owned(const char* path) {
  mode_t mode = S_IRUSR | S_IWUSR;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & S_IWOTH) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void syslog_notice() {
  openlog("vexacgi", LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%s", NO_LOG_NOTICE);
  closelog();
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Async-signal-safe line building.
struct SafeLine {
  char buf[512];
  size_t n = 0;
  void text(const char* s, size_t max = 256) {
    for (size_t i = 0; s && s[i] && i < max && n < sizeof buf - 1; i++) buf[n++] = s[i];
  }
  void number(long v) {
    char digits[24];
    size_t k = 0;
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do digits[k++] = (char)('0' + u % 10);
    while ((u /= 10) != 0 && k < sizeof digits);
    if (v < 0 && n < sizeof buf - 1) buf[n++] = '-';
    while (k > 0 && n < sizeof buf - 1) buf[n++] = digits[--k];
  }
};

// The shared log is usable as it stands: a regular file of this process's user that
// others cannot write (what open_owned asks of it).
bool shared_log_usable() {
  struct stat st {};
  return lstat(shared_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & S_IWOTH) == 0;
}

void settle_own_path() {
  if (own_path.empty()) own_path = shared_path + "." + user_name();
}

}  // namespace

void cgi_set_current_function(const char* name) {
  size_t n = strnlen(name ? name : "", sizeof cgi_current_function - 1);
  std::memcpy(cgi_current_function, name ? name : "", n);
  cgi_current_function[n] = '\0';
}

void cgi_log_prepare() {
  if (!shared_path.empty()) return;
  const char* path = std::getenv("VEXACGILOG");
  shared_path = path && *path ? path : DEFAULT_LOG;
  // The user's own log is named now only when the shared one may be refused: looking the
  // user up costs every request a read of the user database, and the crash report, which
  // cannot look anything up, needs the name settled before it.
  errno = 0;
  if (shared_log_usable()) return;
  // A shared log that does not exist yet is created now, as the first line would create
  // it: from then on it is this user's, and neither this request nor the next ones look
  // the user up.
  if (errno == ENOENT) {
    int fd = open_owned(shared_path.c_str());
    if (fd >= 0) {
      close(fd);
      return;
    }
  }
  settle_own_path();
}

int open_cgi_log() {
  if (cgi_log) return 0;
  cgi_log_prepare();
  int fd = open_owned(shared_path.c_str());
  if (fd < 0) {
    settle_own_path();
    fd = open_owned(own_path.c_str());
  }
  if (fd < 0) return -1;
  cgi_log = fdopen(fd, "a");
  if (!cgi_log) {
    close(fd);
    return -1;
  }
  log_fd = fd;
  return 0;
}

int cgi_log_write(const char* text) {
  if (!cgi_log && open_cgi_log() != 0) {
    syslog_notice();
    return -1;
  }
  std::fputs(text ? text : "", cgi_log);
  std::fflush(cgi_log);
  return 0;
}

int cgi_log_printf(const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return cgi_log_write(line);
}

void cgi_error_hook(const char* message) {
  if (SLang_get_error() == 0) SLang_set_error(SL_RunTime_Error);
  if (!message || !*message || hook_busy) return;
  if (contains(message, "S-Lang Error:") && !contains(message, "Intrinsic") &&
      !(contains(message, "file:") && !file_flag))
    return;
  hook_busy = true;
  file_flag = contains(message, "file:");
  if (!cgi_log) {
    if (open_cgi_log() != 0) {
      syslog_notice();
      hook_busy = false;
      return;
    }
    if (cgi_log_hooks.log_opened) cgi_log_hooks.log_opened(cgi_log);
    time_t now = time(nullptr);
    char when[32];
    if (!ctime_r(&now, when)) std::strcpy(when, "?\n");
    cgi_log_printf("Error messages started (%s:%s) %s", cgi_remote_host, cgi_script_file, when);
  }
  int* err = cgi_log_hooks.script_errno;
  if (err && *err == 0) *err = SLang_get_error();
  cgi_log_printf("VEXA:Error:%s\n", message);
  if (err && *err != 0 && file_flag) cgi_log_printf("VEXA:Info:%s\n", vexaErr_Text(*err));
  hook_busy = false;
}

void cgi_dump_hook(const char* text) {
  if (!text || !*text || std::strncmp(text, "Traceback", 9) == 0 || file_flag) return;
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.empty()) return;
  const bool saved = file_flag;
  cgi_error_hook(("file:" + line).c_str());
  if (saved) file_flag = saved;
}

void cgi_crash_handler(int sig) {
  SafeLine l;
  l.number(sig);
  l.text(" received in script ");
  l.text(cgi_chosen_script, sizeof cgi_chosen_script);
  l.text(" function ");
  l.text(cgi_current_function, sizeof cgi_current_function);
  l.text(":");
  l.number(cgi_log_hooks.last_command ? *cgi_log_hooks.last_command : 0);
  l.text("\n");
  // open, fstat and write are safe here; the names were settled before.
  int fd = log_fd;
  if (fd < 0 && !shared_path.empty()) fd = open_owned(shared_path.c_str());
  if (fd < 0 && !own_path.empty()) fd = open_owned(own_path.c_str());
  if (fd < 0) fd = STDERR_FILENO;
  ssize_t ignored = write(fd, l.buf, l.n);
  (void)ignored;
  if (cgi_log_hooks.crash_release) cgi_log_hooks.crash_release();
  _exit(sig == SIGTERM || sig == SIGHUP ? 128 + sig : 2);
}

void cgi_install_crash_handler() {
  struct sigaction sa {};
  sa.sa_handler = cgi_crash_handler;
  // One signal's way out at a time: a second one waits, and the first never returns.
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}
