// The bound of a committed transaction's rate on this disk: bare processes that append
// 100 bytes to one file and make it durable through the server's own group log sync
// (`tts_log_sync`: tickets, the leader lock, the wake word, in a status record of their
// own), with no server around them, each pausing between commits as long as a client's
// requests take. What the server's rate falls short of it is what the server itself
// costs. Header-only; the program links the server library.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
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

}  // namespace bench
