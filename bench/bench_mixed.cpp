// The mixed workload of the soak (appends, locked updates of shared counters, deletes and
// recalls, seeks, skips, memo writes, transactions with a quarter aborted) against vexad
// with 1, 4, 16 and 32 client processes: aggregate requests per second, the share of
// COMMITs refused (and of those, the ones a lock wait ended), beside an echo server's round
// trips per second with as many clients in the same run (the ceiling of one request per
// round trip). Never passes or fails.
//
// Usage: bench_mixed [multiplier]   (scales the seconds of each run; default 6 s)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench.h"
#include "tools/soak/soak.h"

namespace {

constexpr int kMessage = 64;  // bytes of an echo request and of its answer
const int kClientCounts[] = {1, 4, 16, 32};

// A forking echo server on a loopback port: every connection gets its own process that
// sends back each 64-byte message.
pid_t start_echo(int* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 128) != 0 ||
      getsockname(s, (sockaddr*)&a, &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  const pid_t pid = fork();
  if (pid != 0) {
    close(s);
    return pid;
  }
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    const int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    if (fork() == 0) {
      close(s);
      char buf[kMessage];
      for (;;) {
        size_t got = 0;
        while (got < sizeof buf) {
          const ssize_t n = read(c, buf + got, sizeof buf - got);
          if (n <= 0) _exit(0);
          got += (size_t)n;
        }
        if (write(c, buf, sizeof buf) != (ssize_t)sizeof buf) _exit(0);
      }
    }
    close(c);
  }
}

// Round trips per second of `clients` processes against the echo server.
double echo_rate(int port, int clients, double seconds) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::vector<pid_t> children;
  for (int k = 0; k < clients; k++) {
    const pid_t child = fork();
    if (child > 0) children.push_back(child);
    if (child != 0) continue;
    close(fds[0]);
    long count = 0;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, (sockaddr*)&a, sizeof a) == 0) {
      char buf[kMessage] = {};
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        if (write(s, buf, sizeof buf) != (ssize_t)sizeof buf) break;
        size_t got = 0;
        while (got < sizeof buf) {
          const ssize_t n = read(s, buf + got, sizeof buf - got);
          if (n <= 0) break;
          got += (size_t)n;
        }
        if (got < sizeof buf) break;
        count++;
      }
    }
    close(s);
    if (write(fds[1], &count, sizeof count) != (ssize_t)sizeof count) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long total = 0;
  for (int k = 0; k < clients; k++) {
    long c = 0;
    if (read(fds[0], &c, sizeof c) == (ssize_t)sizeof c) total += c;
  }
  close(fds[0]);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  return (double)total / seconds;
}

// One run per client count against a fresh server whose etc/vexa.conf gets `conf`; a line
// each. 0, or 1 when a server could not run.
int run_series(const char* conf, int echo_port, double seconds) {
  for (int clients : kClientCounts) {
    soak::Setup setup;
    setup.conf = conf;
    setup.vexad = VEXAD_PATH;
    setup.clients = clients;
    setup.seconds = seconds;
    setup.seed = 42;
    std::string why;
    if (soak::make_home(&setup, "/tmp", &why) != 0) {
      std::printf("cannot make a home: %s\n", why.c_str());
      return 1;
    }
    const pid_t master = soak::start_server(setup, &why);
    if (master < 0) {
      std::printf("cannot start vexad: %s\n", why.c_str());
      soak::stop_server(setup, -1);
      return 1;
    }
    const soak::Stats st = soak::run_clients(setup, false, nullptr, master);
    soak::stop_server(setup, master);
    const std::string cmd = "rm -rf '" + setup.home + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cannot remove %s\n", setup.home.c_str());
    const double rate = (double)st.ops / seconds;
    const double echo_rt = echo_rate(echo_port, clients, std::min(seconds, 3.0));
    const double commits = (double)std::max<int64_t>(st.commits, 1);
    std::printf("%8d %12.0f %12.0f %8.3f %10lld %11.2f%% %11.2f%%\n", clients, rate, echo_rt,
                echo_rt > 0 ? rate / echo_rt : 0.0, (long long)st.commits,
                100.0 * (double)st.failed_commits / commits,
                100.0 * (double)st.commit_timeouts / commits);
    if (st.errors > 0 || st.mismatches > 0 || st.lock_timeouts > 0)
      std::printf("         (%lld other lock waits ran out, %lld read mismatches, %lld errors)\n",
                  (long long)st.lock_timeouts, (long long)st.mismatches, (long long)st.errors);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = 6.0 * bench::scale(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  int echo_port = 0;
  const pid_t echo = start_echo(&echo_port);
  if (echo < 0) {
    std::printf("cannot start the echo server\n");
    return 1;
  }
  std::printf("mixed workload, %.0f s a run (requests counted one per round trip)\n", seconds);
  std::printf("%8s %12s %12s %8s %10s %12s %12s\n", "clients", "vexad req/s", "echo rt/s", "ratio",
              "commits", "refused", "by lock wait");
  int status = 0;
  // With the default flush_count of 1 every direct write ends with fdatasync of the table's
  // files; flush_count 1000 shows what the locks and the processes allow without them.
  for (const char* conf : {"", "flush_count = 1000\n"}) {
    std::printf("%s\n", *conf
                            ? "flush_count = 1000"
                            : "default settings (a flush with fdatasync after each direct write)");
    if (run_series(conf, echo_port, seconds) != 0) status = 1;
  }
  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
  return status;
}
