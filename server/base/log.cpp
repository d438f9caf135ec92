// The server log, the current-function buffer and the crash report.
#include "server/base/log.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "server/base/config_keys.h"
#include "server/base/options.h"
#include "proto/protocol.h"

FILE* server_log;
const char* volatile current_function = "";
// The log's descriptor for the crash report (fileno is not for signal handlers).
static volatile int server_log_fd = -1;

static const char* const LOG_PATH = "log/vexa.log";
static const char* const OLD_LOG_PATH = "log/vexa.log.1";

// The size at which the log is moved aside (log_max_size, in KiB; inherited over fork).
static int64_t log_limit_bytes = (int64_t)config_default("log_max_size") * 1024;

static int open_log_mode(const char* mode) {
  close_server_log();
  server_log = fopen(LOG_PATH, mode);
  if (!server_log) return -1;
  server_log_fd = fileno(server_log);
  return 0;
}

int open_server_log() { return open_log_mode("a"); }
int truncate_server_log() { return open_log_mode("w"); }

void close_server_log() {
  server_log_fd = -1;
  if (server_log) fclose(server_log);
  server_log = nullptr;
}

void set_server_log_limit(int32_t kib) {
  if (kib > 0) log_limit_bytes = (int64_t)kib * 1024;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every process appends to the log through its own descriptor. When the log has reached its
// limit, the first process to see it renames it to log/vexa.log.1 (replacing the one before)
// and starts a new log/vexa.log; the others see that the path names another file and reopen
// it. The rename happens under an exclusive flock of the full file, and only while the path
// still names that file, so two processes that see the limit at once move it once.
void keep_log_bounded() {
  if (!server_log) return;
  struct stat own {
  }, named{};
  if (fstat(fileno(server_log), &own) != 0) return;
  const bool moved = stat(LOG_PATH, &named) != 0 || !same_file(own, named);
  if (!moved && own.st_size < log_limit_bytes) return;
  if (!moved) {
    const int fd = fileno(server_log);
    if (flock(fd, LOCK_EX) != 0) return;
    if (stat(LOG_PATH, &named) == 0 && same_file(own, named)) rename(LOG_PATH, OLD_LOG_PATH);
    flock(fd, LOCK_UN);
  }
  open_log_mode("a");
}

}  // namespace

void log_printf(const char* fmt, ...) {
  if (!server_log) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(server_log, fmt, ap);
  va_end(ap);
}

namespace {

// The warnings a client can cause again and again, each with the time it was last written
// and how many times it was held back since. A short table: a new key past its end is
// written every time.
struct RepeatedWarning {
  const char* fmt;
  time_t written;
  long held_back;
};
RepeatedWarning repeated_warnings[16];

}  // namespace

void log_repeatable(const char* fmt, ...) {
  if (!server_log) return;
  const time_t now = time(nullptr);
  RepeatedWarning* w = nullptr;
  for (RepeatedWarning& r : repeated_warnings) {
    if (r.fmt == fmt || !r.fmt) {
      w = &r;
      break;
    }
  }
  if (w && w->fmt && now - w->written < LOG_REPEAT_SECONDS) {
    w->held_back++;
    return;
  }
  if (w && w->fmt && w->held_back > 0)
    fprintf(server_log, "(%ld more like the next line in %ld seconds)\n", w->held_back,
            (long)(now - w->written));
  va_list ap;
  va_start(ap, fmt);
  vfprintf(server_log, fmt, ap);
  va_end(ap);
  if (w) *w = RepeatedWarning{fmt, now, 0};
  log_flush();
}

void log_flush() {
  if (!server_log) return;
  fflush(server_log);
  keep_log_bounded();
}

const char* ctime_text(time_t t) {
  static char buf[32];
  if (!ctime_r(&t, buf)) strcpy(buf, "?\n");
  return buf;
}

const char* time_text() { return ctime_text(time(nullptr)); }

const char* ctime_text_bare(time_t t) {
  static char buf[32];
  if (!ctime_r(&t, buf)) strcpy(buf, "?");
  buf[strcspn(buf, "\n")] = '\0';
  return buf;
}

// The dump line: current function and the running request's words.

// ---- async-signal-safe formatting for the crash report ---------------------------------

namespace {
struct SafeLine {
  char buf[256];
  size_t n = 0;
  void text(const char* s) {
    while (s && *s && n < sizeof buf) buf[n++] = *s++;
  }
  void text_n(const char* s, size_t max) {
    for (size_t i = 0; i < max && s[i] && n < sizeof buf; i++) buf[n++] = s[i];
  }
  void number(long v) {
    char digits[24];
    int d = 0;
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
      digits[d++] = (char)('0' + u % 10);
      u /= 10;
    } while (u && d < (int)sizeof digits);
    if (v < 0 && n < sizeof buf) buf[n++] = '-';
    while (d > 0 && n < sizeof buf) buf[n++] = digits[--d];
  }
};
}  // namespace

namespace {

long crash_clock_offset = 0;  // seconds east of UTC when the server started

// The ctime form ("Mon Dec 14 20:46:09 2026") of a local time in seconds, by arithmetic.
void add_ctime(SafeLine& l, long long t) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long long days = t / 86400, rest = t % 86400;
  if (rest < 0) rest += 86400, days--;
  const long long weekday = ((days % 7) + 7) % 7;  // 1 January 1970 was a Thursday
  // Civil date from the day count (proleptic Gregorian).
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto two = [&](long long v) {
    l.text(v < 10 ? "0" : "");
    l.number((long)v);
  };
  l.text(kDays[weekday]);
  l.text(" ");
  l.text(kMonths[month - 1]);
  l.text(day < 10 ? "  " : " ");
  l.number((long)day);
  l.text(" ");
  two(rest / 3600);
  l.text(":");
  two(rest / 60 % 60);
  l.text(":");
  two(rest % 60);
  l.text(" ");
  l.number((long)year);
}

}  // namespace

void prepare_crash_clock() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local)) crash_clock_offset = local.tm_gmtoff;
}

void write_shutdown_line_safe(int sig) {
  int fd = server_log_fd;
  if (fd < 0) return;
  SafeLine l;
  l.text(VEXA_VERSION_TEXT " " VEXA_PLATFORM_TEXT " shutdown signal ");
  l.number(sig);
  l.text(" (");
  l.number((long)getpid());
  l.text(") ");
  add_ctime(l, (long long)time(nullptr) + crash_clock_offset);
  l.text("\n");
  ssize_t ignored = write(fd, l.buf, l.n);
  (void)ignored;
}

void write_crash_report(int sig, const PacketHeader* h, int engine_errno, int failed_operation) {
  static const PacketHeader no_request{};
  if (!h) h = &no_request;
  int fd = server_log_fd;
  if (fd < 0) return;
  SafeLine l;
  l.text("Internal error: signal ");
  l.number(sig);
  l.text(" command ");
  l.number(h->Command);
  l.text("\nName:");
  l.text_n(current_function, 16);  // a literal: still there in a handler
  l.text("\nDump:");
  l.number(h->PktLen);
  l.text(" ");
  l.number(h->Command);
  l.text(" ");
  l.number(h->Parm1);
  l.text(" ");
  l.number(h->Parm2);
  l.text(" ");
  l.number(h->Recno);
  l.text(" ");
  l.text_n(h->Tag, 15);
  l.text(" :");
  l.number(engine_errno);
  l.text(":");
  l.number(failed_operation);
  l.text("\n");
  ssize_t ignored = write(fd, l.buf, l.n);
  (void)ignored;
}
