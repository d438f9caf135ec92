// Reading a request under a deadline and writing the answer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "admin/http.h"

namespace {

long ms_left(const Conn& c) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long ms = (c.deadline.tv_sec - now.tv_sec) * 1000 + (c.deadline.tv_nsec - now.tv_nsec) / 1000000;
  return ms < 0 ? 0 : ms;
}

// Refills the buffer; false at end of input, on error or when the deadline passed.
bool fill(Conn& c) {
  if (c.eof || c.timed_out) return false;
  if (c.start > 0 && c.start == c.end) c.start = c.end = 0;
  if (c.end == sizeof c.buf) {
    memmove(c.buf, c.buf + c.start, c.end - c.start);
    c.end -= c.start;
    c.start = 0;
  }
  for (;;) {
    long ms = ms_left(c);
    if (ms == 0) {
      c.timed_out = true;
      return false;
    }
    pollfd p{c.fd, POLLIN, 0};
    int rc = poll(&p, 1, (int)(ms > 60000 ? 60000 : ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      c.eof = true;
      return false;
    }
    if (rc == 0) continue;  // the loop re-checks the deadline
    ssize_t got = read(c.fd, c.buf + c.end, sizeof c.buf - c.end);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      c.eof = true;
      return false;
    }
    c.end += (size_t)got;
    return true;
  }
}

}  // namespace

void conn_set_deadline(Conn& c, int seconds) {
  clock_gettime(CLOCK_MONOTONIC, &c.deadline);
  c.deadline.tv_sec += seconds > 0 ? seconds : 1;
  c.timed_out = false;
}

bool conn_read_line(Conn& c, std::string& out) {
  out.clear();
  bool any = false;
  for (;;) {
    while (c.start < c.end) {
      char ch = c.buf[c.start++];
      any = true;
      if (ch == '\n') {
        while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
        if (out.size() > REQUEST_LINE_MAX) out.resize(REQUEST_LINE_MAX);
        return true;
      }
      if (out.size() < REQUEST_LINE_MAX + 1) out.push_back(ch);  // +1: a CR before LF
    }
    if (!fill(c)) {
      if (c.timed_out) return false;
      while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
      if (out.size() > REQUEST_LINE_MAX) out.resize(REQUEST_LINE_MAX);
      return any;
    }
  }
}

bool conn_read_body(Conn& c, size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    if (c.start < c.end) {
      size_t take = std::min(n - out.size(), c.end - c.start);
      out.append(c.buf + c.start, take);
      c.start += take;
      continue;
    }
    if (!fill(c)) return !c.timed_out;
  }
  return true;
}

bool conn_write(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}
