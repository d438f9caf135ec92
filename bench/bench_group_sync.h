// The bound of a committed transaction's rate on this disk: bare processes that append
// 100 bytes to one file and make it durable through the server's own group log sync
// (`tts_log_sync`: tickets, the leader lock, the wake word, in a status record of their
// own), with no server around them, each pausing between commits as long as a client's
// requests take. What the server's rate falls short of it is what the server itself
// costs. A second bound makes the requests' round trips instead of the pause: pairs of
// processes on loopback TCP, the peer syncing before its answer to the last request of
// each commit (see group_sync_trip_bound). Header-only; the program links the server
// library.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/tts_sync.h"

namespace bench {

// Sleeps about `us` microseconds: a sleep that ends early enough for the machine's
// wake-up delay (`late_us`, measured), then a spin to the deadline.
inline void pause_for(double us, double late_us) {
  if (us <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((long)(us * 1e3));
  if (us > late_us) {
    const long ns = (long)((us - late_us) * 1e3);
    struct timespec t {
      ns / 1000000000L, ns % 1000000000L
    };
    nanosleep(&t, nullptr);
  }
  while (std::chrono::steady_clock::now() < until) {
  }
}

// How much later than asked a short sleep ends here, in microseconds.
inline double sleep_lateness_us() {
  double late = 0;
  for (int i = 0; i < 50; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    struct timespec t {
      0, 50000
    };
    nanosleep(&t, nullptr);
    late += seconds_since(t0) * 1e6 - 50;
  }
  return std::max(0.0, late / 50);
}

// Nanoseconds a process has run on a CPU and been runnable waiting for one
// (/proc/PID/schedstat); zeros when it is gone.
struct SchedTime {
  long long run = 0, wait = 0;
};

inline SchedTime sched_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  SchedTime t;
  if (!(in >> t.run >> t.wait)) return {};
  return t;
}

struct BoundRun {
  double rate = -1;    // commits per second
  double syncs = 0;    // log syncs per commit
  double run_us = 0;   // the writers' time on a CPU per commit, microseconds
  double wait_us = 0;  // their time runnable but waiting for a CPU per commit
};

// `writers` processes (at most 16) each append 100 bytes to one file in `dir` and make it
// durable with tts_log_sync, pausing `pause_us` before each commit, for `seconds`.
inline BoundRun group_sync_bound(const std::string& dir, int writers, double pause_us,
                                 double seconds) {
  BoundRun out;
  if (writers < 1 || writers > 16) return out;
  const std::string path = dir + "/groupsync.bench";
  const int made = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (made < 0) return out;
  close(made);
  void* mem = mmap(nullptr, sizeof(ServerInfo) + sizeof(long) * 64, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return unlink(path.c_str()), out;
  auto* info = static_cast<ServerInfo*>(mem);
  auto* done = reinterpret_cast<long*>(static_cast<char*>(mem) + sizeof(ServerInfo));
  const double late = sleep_lateness_us();
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; w++) {
    const pid_t pid = fork();
    if (pid == 0) {
      shm.info = info;
      server_config.use_fsync = 1;
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      char block[100];
      std::memset(block, 'x', sizeof block);
      long n = 0;
      const SchedTime before = sched_time(getpid());
      const auto t0 = std::chrono::steady_clock::now();
      while (fd >= 0 && seconds_since(t0) < seconds) {
        pause_for(pause_us, late);
        if (write(fd, block, sizeof block) != (ssize_t)sizeof block || tts_log_sync(fd) != 0) break;
        n++;
      }
      const SchedTime after = sched_time(getpid());
      done[w] = n;
      done[16 + w] = (long)(after.run - before.run);
      done[32 + w] = (long)(after.wait - before.wait);
      _exit(0);
    }
    if (pid > 0) pids.push_back(pid);
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  const double spent = std::max(seconds, seconds_since(t0));
  long commits = 0, run_ns = 0, wait_ns = 0;
  for (int w = 0; w < writers; w++) {
    commits += done[w];
    run_ns += done[16 + w];
    wait_ns += done[32 + w];
  }
  if ((int)pids.size() == writers && commits > 0) {
    out.rate = (double)commits / spent;
    out.run_us = 1e-3 * (double)run_ns / (double)commits;
    out.wait_us = 1e-3 * (double)wait_ns / (double)commits;
    out.syncs = (double)__atomic_load_n(&info->log_syncs, __ATOMIC_SEQ_CST) / (double)commits;
  }
  munmap(mem, sizeof(ServerInfo) + sizeof(long) * 64);
  unlink(path.c_str());
  return out;
}

// ---- the bound with the requests' round trips --------------------------------------------
// `writers` pairs of processes, a client and its peer joined by a loopback TCP connection
// (TCP_NODELAY, as libvexa's). Per commit the client sends kTripsPerCommit requests of
// kTripRequest bytes and waits in a receive for each answer of kTripReply bytes; the peer
// reads each request in one receive and answers it, and before it answers the last one it
// appends 100 bytes to the log file and makes them durable with tts_log_sync. This is the
// simplest program that does a committed transaction's work between two processes (BEGIN,
// UPDATE, COMMIT and the log sync): its round trips wait for the same wake-ups as the
// server's beside a disk, with no table, lock or log record of the server's around them.
constexpr int kTripsPerCommit = 3;
constexpr int kTripRequest = 64;
constexpr int kTripReply = 32;

// Reads exactly n bytes; false on end of stream or failure.
inline bool trip_read(int fd, char* out, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

inline bool trip_write(int fd, const char* in, size_t n) {
  for (size_t sent = 0; sent < n;) {
    const ssize_t r = ::send(fd, in + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += (size_t)r;
  }
  return true;
}

// A connected loopback TCP pair: fds[0] the client's end, fds[1] the peer's. False when
// it cannot be made.
inline bool trip_pair(int fds[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  fds[0] = fds[1] = -1;
  if (bind(listener, (sockaddr*)&a, sizeof a) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, (sockaddr*)&a, &len) == 0) {
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (fds[0] >= 0 && connect(fds[0], (sockaddr*)&a, sizeof a) == 0)
      fds[1] = accept(listener, nullptr, nullptr);
  }
  close(listener);
  if (fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    return false;
  }
  const int on = 1;
  for (int i = 0; i < 2; i++) setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// The peer: answers requests until its client leaves; the last of each commit's requests
// after the durable append. Ends the process.
[[noreturn]] inline void trip_peer(int fd, const std::string& log_path, ServerInfo* info) {
  shm.info = info;
  server_config.use_fsync = 1;
  const int log = open(log_path.c_str(), O_WRONLY | O_APPEND);
  char request[kTripRequest], reply[kTripReply], block[100];
  std::memset(reply, 'r', sizeof reply);
  std::memset(block, 'x', sizeof block);
  for (long trip = 0; log >= 0 && trip_read(fd, request, sizeof request); trip++) {
    if (trip % kTripsPerCommit == kTripsPerCommit - 1 &&
        (write(log, block, sizeof block) != (ssize_t)sizeof block || tts_log_sync(log) != 0))
      break;
    if (!trip_write(fd, reply, sizeof reply)) break;
  }
  _exit(0);
}

// The bound's run: commits per second, log syncs per commit, and per commit the time its
// clients and peers spent on a CPU and runnable but waiting for one.
inline BoundRun group_sync_trip_bound(const std::string& dir, int writers, double seconds) {
  BoundRun out;
  if (writers < 1 || writers > 16) return out;
  const std::string path = dir + "/groupsync-trips.bench";
  const int made = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (made < 0) return out;
  close(made);
  void* mem = mmap(nullptr, sizeof(ServerInfo) + sizeof(long) * 64, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return unlink(path.c_str()), out;
  auto* info = static_cast<ServerInfo*>(mem);
  auto* done = reinterpret_cast<long*>(static_cast<char*>(mem) + sizeof(ServerInfo));
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; w++) {
    const pid_t pid = fork();
    if (pid == 0) {
      int fds[2];
      if (!trip_pair(fds)) _exit(1);
      const pid_t peer = fork();
      if (peer == 0) {
        close(fds[0]);
        trip_peer(fds[1], path, info);
      }
      close(fds[1]);
      char request[kTripRequest], reply[kTripReply];
      std::memset(request, 'q', sizeof request);
      long n = 0;
      const SchedTime before = sched_time(getpid()), peer_before = sched_time(peer);
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = peer > 0;
      while (ok && seconds_since(t0) < seconds) {
        for (int t = 0; ok && t < kTripsPerCommit; t++)
          ok =
              trip_write(fds[0], request, sizeof request) && trip_read(fds[0], reply, sizeof reply);
        if (ok) n++;
      }
      const SchedTime after = sched_time(getpid()), peer_after = sched_time(peer);
      close(fds[0]);
      if (peer > 0) waitpid(peer, nullptr, 0);
      done[w] = n;
      done[16 + w] = (long)(after.run - before.run + peer_after.run - peer_before.run);
      done[32 + w] = (long)(after.wait - before.wait + peer_after.wait - peer_before.wait);
      _exit(ok ? 0 : 1);
    }
    if (pid > 0) pids.push_back(pid);
  }
  const auto t0 = std::chrono::steady_clock::now();
  bool all = (int)pids.size() == writers;
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      all = false;
  }
  const double spent = std::max(seconds, seconds_since(t0));
  long commits = 0, run_ns = 0, wait_ns = 0;
  for (int w = 0; w < writers; w++) {
    commits += done[w];
    run_ns += done[16 + w];
    wait_ns += done[32 + w];
  }
  if (all && commits > 0) {
    out.rate = (double)commits / spent;
    out.run_us = 1e-3 * (double)run_ns / (double)commits;
    out.wait_us = 1e-3 * (double)wait_ns / (double)commits;
    out.syncs = (double)__atomic_load_n(&info->log_syncs, __ATOMIC_SEQ_CST) / (double)commits;
  }
  munmap(mem, sizeof(ServerInfo) + sizeof(long) * 64);
  unlink(path.c_str());
  return out;
}

}  // namespace bench
