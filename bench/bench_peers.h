// What the server benchmarks run beside vexad to have a baseline in the same run: the
// machine's load, the disk's durable append rate, a minimal forking echo server that
// answers the protocol's packets, and a tool (strace, perf) attached to a server process
// while some work runs. POSIX only; header-only like bench.h.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The machine's load averages as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Nanoseconds the process has run on a CPU (all its threads), from /proc; -1 unknown.
inline long long cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

// Durable 100-byte appends per second in `dir`: each write made durable with fdatasync
// before the next (the baseline of every figure with use_fsync on).
inline double fdatasync_rate(const std::string& dir, double seconds) {
  const std::string path = dir + "/fdatasync.bench";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  char block[100];
  std::memset(block, 'x', sizeof block);
  long n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < seconds) {
    if (write(fd, block, sizeof block) != (ssize_t)sizeof block || fdatasync(fd) != 0) break;
    n++;
  }
  const double r = (double)n / seconds_since(t0);
  close(fd);
  unlink(path.c_str());
  return r;
}

// ---- the echo server: reads a request packet, answers a reply of `reply_len` data bytes --
// A minimal echo: one read takes the whole request (header and data, whatever has arrived)
// and one write sends the reply. Only a request that arrives in pieces, or one larger than
// the buffer, costs further reads; bytes of a next request stay in the buffer.
[[noreturn]] inline void echo_connection(int fd, int reply_len) {
  std::string reply(PKT_HEADER_SIZE + (size_t)reply_len, ' ');
  PacketHeader h{};
  h.PktLen = reply_len;
  header_to_wire(&h, reinterpret_cast<unsigned char*>(reply.data()));
  std::vector<char> buf(65536);
  size_t have = 0;  // received bytes not yet answered, from the start of buf
  for (;;) {
    while (have < PKT_HEADER_SIZE) {
      const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
      if (n <= 0) _exit(0);
      have += (size_t)n;
    }
    PacketHeader req;
    header_from_wire(reinterpret_cast<const unsigned char*>(buf.data()), &req);
    const size_t whole = PKT_HEADER_SIZE + (size_t)std::max<int32_t>(req.PktLen, 0);
    if (have >= whole) {
      std::memmove(buf.data(), buf.data() + whole, have - whole);
      have -= whole;
    } else {
      for (size_t left = whole - have; left > 0;) {
        const ssize_t n = read(fd, buf.data(), std::min(buf.size(), left));
        if (n <= 0) _exit(0);
        left -= (size_t)n;
      }
      have = 0;
    }
    if (write(fd, reply.data(), reply.size()) != (ssize_t)reply.size()) _exit(0);
  }
}

// Forks the echo server on the loopback TCP `port` and, unless `unix_path` is empty, on
// that UNIX-domain socket; a process per connection. Its pid, or -1.
inline pid_t start_echo_server(int port, const std::string& unix_path, int reply_len) {
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(tcp, (sockaddr*)&a, sizeof a) != 0 || listen(tcp, 64) != 0) return close(tcp), -1;
  int ux = -1;
  if (!unix_path.empty()) {
    ux = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::snprintf(u.sun_path, sizeof u.sun_path, "%s", unix_path.c_str());
    unlink(unix_path.c_str());
    if (bind(ux, (sockaddr*)&u, sizeof u) != 0 || listen(ux, 64) != 0)
      return close(tcp), close(ux), -1;
  }
  const pid_t pid = fork();
  if (pid != 0) {
    close(tcp);
    if (ux >= 0) close(ux);
    return pid;
  }
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    pollfd p[2] = {{tcp, POLLIN, 0}, {ux, POLLIN, 0}};
    if (poll(p, ux >= 0 ? 2 : 1, -1) <= 0) continue;
    for (int i = 0; i < (ux >= 0 ? 2 : 1); i++) {
      if (!(p[i].revents & POLLIN)) continue;
      const int c = accept(p[i].fd, nullptr, nullptr);
      if (c < 0) continue;
      if (p[i].fd == tcp) setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (fork() == 0) {
        close(tcp);
        if (ux >= 0) close(ux);
        echo_connection(c, reply_len);
      }
      close(c);
    }
  }
}

// Runs `tool` (a program path and its arguments, the last of which is followed by the pid
// of `target`) attached to `target` while `work` runs, then stops it with SIGINT. The
// tool's standard error (and, with `quiet_stdout`, its output) goes to /dev/null.
// *attached tells whether the tool was still running or ended without an error (false
// when the program is missing, and then `work` is not run, or could not attach).
// `work`'s result is returned.
inline bool with_tool_attached(const std::vector<std::string>& tool, pid_t target,
                               bool quiet_stdout, const std::function<bool()>& work,
                               bool* attached = nullptr) {
  if (attached) *attached = false;
  if (tool.empty() || access(tool[0].c_str(), X_OK) != 0)
    return false;  // nothing to attach: the work is not run
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 2);
      if (quiet_stdout) dup2(devnull, 1);
    }
    std::vector<std::string> args = tool;
    args.push_back(std::to_string(target));
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool ok = work();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  if (attached) *attached = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return ok;
}

// The lines strace wrote about `target` while `work` ran (`options` go before "-o file
// -p pid"); empty when strace is missing. *attached as for with_tool_attached.
inline std::vector<std::string> strace_lines(pid_t target, const std::vector<std::string>& options,
                                             const std::function<bool()>& work,
                                             bool* attached = nullptr, bool* work_ok = nullptr) {
  std::vector<std::string> lines;
  char out[] = "/tmp/vexabenchstraceXXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return lines;
  close(fd);
  std::vector<std::string> tool = {"/usr/bin/strace"};
  tool.insert(tool.end(), options.begin(), options.end());
  tool.insert(tool.end(), {"-o", out, "-p"});
  const bool ok = with_tool_attached(tool, target, false, work, attached);
  if (work_ok) *work_ok = ok;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  unlink(out);
  return lines;
}

}  // namespace bench
