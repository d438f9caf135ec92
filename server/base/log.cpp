// The server log, the current-function buffer and the crash report.
#include "server/base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "engine/settings.h"
#include "server/protocol.h"

FILE* server_log;
char current_function[17];
int failed_operation;
// The log's descriptor for the crash report (fileno is not for signal handlers).
static volatile int server_log_fd = -1;

static const char* const LOG_PATH = "log/vexa.log";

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

void log_printf(const char* fmt, ...) {
  if (!server_log) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(server_log, fmt, ap);
  va_end(ap);
}

void log_flush() {
  if (server_log) fflush(server_log);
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

void set_current_function(const char* name) {
  size_t n = strnlen(name, sizeof current_function - 1);
  memcpy(current_function, name, n);
  current_function[n] = '\0';
}

// The dump line: current function and the current packet's words.
void dump_packet(const PacketHeader* h) {
  char tag[17];
  memcpy(tag, h->Tag, 16);
  tag[16] = '\0';
  log_printf("Name:%s\nDump:%ld %ld %ld %ld %ld %s :%d:%d\n", current_function,
             (long)h->PktLen, (long)h->Command, (long)h->Parm1, (long)h->Parm2,
             (long)h->Recno, tag, last_errno, failed_operation);
  log_flush();
}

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

void write_crash_report(int sig, const PacketHeader* h) {
  int fd = server_log_fd;
  if (fd < 0) return;
  SafeLine l;
  l.text("Internal error: signal ");
  l.number(sig);
  l.text(" command ");
  l.number(h->Command);
  l.text("\nName:");
  l.text_n(current_function, 16);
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
  l.number(last_errno);
  l.text(":");
  l.number(failed_operation);
  l.text("\n");
  ssize_t ignored = write(fd, l.buf, l.n);
  (void)ignored;
}
