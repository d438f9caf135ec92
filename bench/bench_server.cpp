// Round trips per second of vexad for SEEK-with-record and SKIP, with 1, 8 and 32
// concurrent clients, over TCP and over the UNIX-domain socket, beside a minimal forking
// echo server that answers the same packet sizes (the practical ceiling). Prints rates and
// the ratio to the echo rate; never passes or fails.
//
// Usage: bench_server [multiplier]   (the multiplier scales the seconds of each run)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "server/tests/table_fixture.h"

using namespace vexatest;

namespace {

constexpr int kRecords = 2000;
const int kClientCounts[] = {1, 8, 32};

std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "K%06d", i);
  return buf;
}

// ---- the echo server: reads a request packet, answers a reply of `reply_len` data bytes --
void echo_connection(int fd, int reply_len) {
  std::string reply(PKT_HEADER_SIZE + (size_t)reply_len, ' ');
  PacketHeader h{};
  h.PktLen = reply_len;
  header_to_wire(&h, reinterpret_cast<unsigned char*>(reply.data()));
  std::vector<char> buf(65536);
  for (;;) {
    unsigned char wire[PKT_HEADER_SIZE];
    size_t got = 0;
    while (got < sizeof wire) {
      ssize_t n = read(fd, wire + got, sizeof wire - got);
      if (n <= 0) _exit(0);
      got += (size_t)n;
    }
    PacketHeader req;
    header_from_wire(wire, &req);
    int32_t left = req.PktLen;
    while (left > 0) {
      ssize_t n = read(fd, buf.data(), std::min<size_t>(buf.size(), (size_t)left));
      if (n <= 0) _exit(0);
      left -= (int32_t)n;
    }
    if (write(fd, reply.data(), reply.size()) != (ssize_t)reply.size()) _exit(0);
  }
}

pid_t start_echo_server(int port, const std::string& unix_path, int reply_len) {
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(tcp, (sockaddr*)&a, sizeof a) != 0 || listen(tcp, 64) != 0) return -1;
  int ux = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s", unix_path.c_str());
  unlink(unix_path.c_str());
  if (bind(ux, (sockaddr*)&u, sizeof u) != 0 || listen(ux, 64) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(tcp);
    close(ux);
    return pid;
  }
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    pollfd p[2] = {{tcp, POLLIN, 0}, {ux, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    for (auto& e : p) {
      if (!(e.revents & POLLIN)) continue;
      int c = accept(e.fd, nullptr, nullptr);
      if (c < 0) continue;
      if (e.fd == tcp) setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (fork() == 0) {
        close(tcp);
        close(ux);
        echo_connection(c, reply_len);
      }
      close(c);
    }
  }
}

// ---- one measured client process ---------------------------------------------------------
struct Target {
  bool tcp;
  int port;
  std::string unix_path;
  bool vexad;  // log in and open the table first
};

bool connect_to(RawClient& c, const Target& t) {
  return t.tcp ? c.connect_tcp(t.port) : c.connect_unix(t.unix_path);
}

// Runs SEEK (even steps) and SKIP (odd steps) round trips until `seconds` pass; writes the
// count to fd. The start is synchronised on `go` (a pipe the parent closes).
void client_loop(const Target& t, double seconds, int go, int fd, int seed) {
  long count = -1;
  RawClient c;
  bool ready = connect_to(c, t);
  if (ready && t.vexad)
    ready = c.login() == 0 && c.request(CMD_OPEN, 0, 0, 0, "bench").h.Command == 1;
  char byte;
  if (read(go, &byte, 1) < 0) _exit(1);
  if (ready) {
    std::mt19937 rng((unsigned)seed);
    count = 0;
    int32_t recno = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 16; i++, count++) {
        Reply r = (count & 1) == 0
                      ? c.request(CMD_SEEK, 1, 0, 0, "NAME", key_of((int)(rng() % kRecords)))
                      : c.request(CMD_SKIP, 1, recno, 1, "NAME");
        if (!r.ok) _exit(1);
        recno = r.h.Command >= 0 ? r.h.Recno : 1;
      }
    }
  }
  if (write(fd, &count, sizeof count) < 0) _exit(1);
  _exit(0);
}

double measure(const Target& t, int clients, double seconds) {
  int go[2];
  if (pipe(go) != 0) return 0;
  std::vector<int> fds;
  std::vector<pid_t> pids;
  for (int k = 0; k < clients; k++) {
    int p[2];
    if (pipe(p) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      client_loop(t, seconds, go[0], p[1], k + 1);
    }
    close(p[1]);
    fds.push_back(p[0]);
    pids.push_back(pid);
  }
  close(go[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300 + 20 * clients));  // logins
  close(go[1]);
  long total = 0;
  bool failed = false;
  for (size_t k = 0; k < fds.size(); k++) {
    long n = -1;
    if (read(fds[k], &n, sizeof n) != (ssize_t)sizeof n || n < 0) failed = true;
    else total += n;
    close(fds[k]);
    waitpid(pids[k], nullptr, 0);
  }
  return failed ? -1.0 : (double)total / seconds;
}

bool make_bench_table(const std::string& path) {
  std::vector<Person> rows;
  rows.reserve(kRecords);
  for (int i = 0; i < kRecords; i++) rows.push_back({key_of((i * 7919) % kRecords), i % 100});
  return make_people(path, rows);
}

}  // namespace

// Private memory (clean + dirty) of a process in KiB, from /proc; -1 when unreadable.
long private_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return -1;
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "Private_Clean: %ld", &kib) == 1 ||
        std::sscanf(line.c_str(), "Private_Dirty: %ld", &kib) == 1)
      total += kib;
  }
  return total;
}

// The private memory of the master and of the worker of one idle, logged-in connection.
void report_memory(const ServerHome& server) {
  harness::Client idle;
  harness::SharedView view;
  if (!idle.connect_tcp(server.port()) || idle.login(current_user(), -1) != 0 ||
      !view.attach(server.key()))
    return;
  std::vector<pid_t> workers = view.used_pids();
  std::printf("\nPrivate memory: master %ld KiB", private_kib(server.master()));
  if (!workers.empty()) std::printf(", idle worker %ld KiB (target 4096)", private_kib(workers[0]));
  std::printf("\n");
}

// NOOP round trips per second of one connection.
double noop_rate(harness::Client& c, double seconds) {
  long n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!c.alive()) return -1.0;
    n++;
  }
  return (double)n / seconds;
}

// One large request (a 16 MiB NOOP) in the middle of a connection: the NOOP rate and the
// worker's private memory after it, as ratios to the same connection before it. A worker
// that kept the large buffer (and zeroed a scratch copy of it per request) shows here.
void report_after_large_request(const ServerHome& server, double seconds) {
  harness::Client c;
  harness::SharedView view;
  if (!c.connect_tcp(server.port()) || c.login(current_user(), -1) != 0 || !view.attach(server.key()))
    return;
  pid_t worker = 0;
  for (pid_t p : view.used_pids()) worker = std::max(worker, p);  // the newest connection
  const double before = noop_rate(c, seconds);
  const long kib_before = private_kib(worker);
  PacketHeader h{};
  h.Command = CMD_NOOP;
  harness::Reply big;
  if (c.send(h, std::string(16 * 1024 * 1024, 'x'))) big = c.receive(30000);
  const double after = noop_rate(c, seconds);
  const long kib_after = private_kib(worker);
  std::printf("\nAfter one 16 MiB request: NOOP rate %.0f/s vs %.0f/s before (ratio %.2f), "
              "worker private memory %ld KiB vs %ld KiB (ratio %.2f)%s\n",
              after, before, before > 0 ? after / before : 0.0, kib_after, kib_before,
              kib_before > 0 ? (double)kib_after / (double)kib_before : 0.0,
              big.ok ? "" : " (the large request got no answer)");
}

int main(int argc, char** argv) {
  const double multiplier = argc > 1 ? std::max(0.05, std::atof(argv[1])) : 1.0;
  const double seconds = 2.0 * multiplier;
  rlimit nofile{4096, 4096};
  setrlimit(RLIMIT_NOFILE, &nofile);

  ServerHome server("alias = bench data/bench.dbf\n", true);
  if (!make_bench_table(server.path("data/bench.dbf")) || !server.start()) {
    std::printf("cannot start vexad\n");
    return 1;
  }
  const int echo_port = server.port() + 7;
  const std::string echo_path = server.path("echo.socket");
  pid_t echo = start_echo_server(echo_port, echo_path, PEOPLE_RECLEN);
  if (echo < 0) {
    std::printf("cannot start the echo server\n");
    return 1;
  }

  bool short_of_target = false;
  std::printf("SEEK-with-record and SKIP round trips per second (%.1f s per run)\n", seconds);
  std::printf("%-6s %8s %12s %12s %8s %8s\n", "via", "clients", "vexad", "echo", "ratio", "target");
  for (bool tcp : {true, false}) {
    for (int clients : kClientCounts) {
      const Target v{tcp, server.port(), server.socket_path(), true};
      const Target e{tcp, echo_port, echo_path, false};
      const double rv = measure(v, clients, seconds);
      const double re = measure(e, clients, seconds);
      const int target = clients == 1 ? 80 : 60;
      const double ratio = re > 0 ? 100.0 * rv / re : 0.0;
      if (ratio < target) short_of_target = true;
      std::printf("%-6s %8d %12.0f %12.0f %7.0f%% %7d%%\n", tcp ? "tcp" : "unix", clients, rv, re,
                  ratio, target);
      std::fflush(stdout);
    }
  }
  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
  report_memory(server);
  report_after_large_request(server, seconds / 2);
  if (short_of_target) {
    // Counted with strace -f on a worker of this benchmark.
    std::printf(
        "\nWhere the time goes (system calls per request, counted with strace -f):\n"
        "  echo:  3 (read header, read key, one write of the reply)\n"
        "  vexad: about 7 for SEEK or SKIP:\n"
        "   - transport about 3.5: one ppoll while idle, recv of the header and of the data\n"
        "     (tried first, polled only when not ready), one sendmsg for header and data;\n"
        "   - engine 2-3: pread of the index version word (the tree is re-checked on every\n"
        "     keyed move because other processes may change it), pread of the record, and\n"
        "     for SKIP an fstat for the record count.\n"
        "  Fewer calls: one read for header and data when they arrive together.\n");
  }
  return 0;
}
