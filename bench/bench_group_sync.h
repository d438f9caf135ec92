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

// What one process of a bound leaves for the run: its commits, and the time it (with its
// peer, if any) spent on a CPU and runnable waiting for one, in nanoseconds.
struct WriterTally {
  long commits = 0;
  long run_ns = 0;
  long wait_ns = 0;
};

// One process of a bound: commits to the log file at `log_path` for `seconds` through
// tts_log_sync with the status record `info`; false when it failed.
using BoundWriter = bool (*)(const std::string& log_path, ServerInfo* info, double seconds,
                             const void* context, WriterTally* out);

// Runs `writers` processes (at most 16) of a bound over one log file named `file` in `dir`
// and a status record of their own, for `seconds`.
inline BoundRun run_bound(const std::string& dir, const char* file, int writers, double seconds,
                          BoundWriter writer, const void* context) {
  BoundRun out;
  if (writers < 1 || writers > 16) return out;
  const std::string path = dir + "/" + file;
  const int made = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (made < 0) return out;
  close(made);
  const size_t bytes = sizeof(ServerInfo) + sizeof(WriterTally) * 16;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return unlink(path.c_str()), out;
  auto* info = static_cast<ServerInfo*>(mem);
  auto* tallies = reinterpret_cast<WriterTally*>(static_cast<char*>(mem) + sizeof(ServerInfo));
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; w++) {
    const pid_t pid = fork();
    if (pid == 0) _exit(writer(path, info, seconds, context, &tallies[w]) ? 0 : 1);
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
  WriterTally sum;
  for (int w = 0; w < writers; w++) {
    sum.commits += tallies[w].commits;
    sum.run_ns += tallies[w].run_ns;
    sum.wait_ns += tallies[w].wait_ns;
  }
  if (all && sum.commits > 0) {
    out.rate = (double)sum.commits / spent;
    out.run_us = 1e-3 * (double)sum.run_ns / (double)sum.commits;
    out.wait_us = 1e-3 * (double)sum.wait_ns / (double)sum.commits;
    out.syncs = (double)__atomic_load_n(&info->log_syncs, __ATOMIC_SEQ_CST) / (double)sum.commits;
  }
  munmap(mem, bytes);
  unlink(path.c_str());
  return out;
}

struct Pause {
  double us;
  double late_us;  // sleep_lateness_us()
};

// A pausing writer: pauses, appends 100 bytes and syncs them, until its time is up.
inline bool pausing_writer(const std::string& log_path, ServerInfo* info, double seconds,
                           const void* context, WriterTally* out) {
  const auto* pause = static_cast<const Pause*>(context);
  shm.info = info;
  server_config.use_fsync = 1;
  const int fd = open(log_path.c_str(), O_WRONLY | O_APPEND);
  char block[100];
  std::memset(block, 'x', sizeof block);
  const SchedTime before = sched_time(getpid());
  const auto t0 = std::chrono::steady_clock::now();
  while (fd >= 0 && seconds_since(t0) < seconds) {
    pause_for(pause->us, pause->late_us);
    if (write(fd, block, sizeof block) != (ssize_t)sizeof block || tts_log_sync(fd) != 0) break;
    out->commits++;
  }
  const SchedTime after = sched_time(getpid());
  out->run_ns = (long)(after.run - before.run);
  out->wait_ns = (long)(after.wait - before.wait);
  return true;
}

// `writers` processes (at most 16) each append 100 bytes to one file in `dir` and make it
// durable with tts_log_sync, pausing `pause_us` before each commit, for `seconds`.
inline BoundRun group_sync_bound(const std::string& dir, int writers, double pause_us,
                                 double seconds) {
  const Pause pause{pause_us, sleep_lateness_us()};
  return run_bound(dir, "groupsync.bench", writers, seconds, pausing_writer, &pause);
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

// A client of the round trips' bound with its peer: makes commits of kTripsPerCommit
// round trips until its time is up.
inline bool trip_writer(const std::string& log_path, ServerInfo* info, double seconds, const void*,
                        WriterTally* out) {
  int fds[2];
  if (!trip_pair(fds)) return false;
  const pid_t peer = fork();
  if (peer == 0) {
    close(fds[0]);
    trip_peer(fds[1], log_path, info);
  }
  close(fds[1]);
  char request[kTripRequest], reply[kTripReply];
  std::memset(request, 'q', sizeof request);
  const SchedTime before = sched_time(getpid()), peer_before = sched_time(peer);
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = peer > 0;
  while (ok && seconds_since(t0) < seconds) {
    for (int t = 0; ok && t < kTripsPerCommit; t++)
      ok = trip_write(fds[0], request, sizeof request) && trip_read(fds[0], reply, sizeof reply);
    if (ok) out->commits++;
  }
  const SchedTime after = sched_time(getpid()), peer_after = sched_time(peer);
  close(fds[0]);
  if (peer > 0) waitpid(peer, nullptr, 0);
  out->run_ns = (long)(after.run - before.run + peer_after.run - peer_before.run);
  out->wait_ns = (long)(after.wait - before.wait + peer_after.wait - peer_before.wait);
  return ok;
}

// The bound with the round trips: `writers` client and peer pairs (at most 16), for
// `seconds`; the times per commit are those of the clients and their peers together.
inline BoundRun group_sync_trip_bound(const std::string& dir, int writers, double seconds) {
  return run_bound(dir, "groupsync-trips.bench", writers, seconds, trip_writer, nullptr);
}

}  // namespace bench
