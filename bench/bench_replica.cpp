// The replica shipper's throughput beside the primary's own commit rate, in one run.
//
// Live: a primary (use_fsync on) and its replica both up; 1 and then 8 clients commit
// N single-update transactions between them. Printed: the primary's commits per second,
// the shipper's writes per second (N over the time from the first commit until every
// write is shipped and marked), and the lag when the last commit returned (writes not
// yet shipped, and the seconds until they were), and the lag sampled during the run: a
// shipper that keeps up holds it level at about what the primary commits between two
// checkpoints (a record is shipped once a checkpoint has completed it).
// Catch-up: the primary commits N while its replica is down; then the replica is started
// and the time until the shipper has sent and marked every write gives its top rate.
// Each rate is printed beside the primary's, as a ratio (1 or above: the replica keeps
// up); never passes or fails.
//
// Usage: bench_replica [multiplier]   (N = 20000 x multiplier transactions)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <algorithm>
#include <vector>

#include "bench.h"
#include "bench_peers.h"
#include "server/base/tts_log.h"
#include "server/tests/table_fixture.h"

using namespace vexatest;
using bench::seconds_since;

namespace {

constexpr int kRecords = 200;

// Whether the shipper's position (the log header) has reached the end of the log.
bool all_examined(const std::string& log) {
  const int fd = open(log.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int32_t header = 0;
  const bool read_ok = tts_read_header(fd, &header) == 0;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return read_ok && header > 0 && header == st.st_size;
}

// Writes not shipped yet: records from the shipper's position on that are neither
// replicated nor voided.
long unshipped(const std::string& log) {
  const int fd = open(log.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  int32_t header = 0;
  long count = 0;
  if (tts_read_header(fd, &header) == 0) {
    LogRecord rec{};
    for (int64_t pos = header > 0 ? header : TTS_HEADER_SIZE, next;
         (next = read_tts_rec(fd, pos, &rec, nullptr)) > 0; pos = next)
      if (rec.Mode != TTS_MODE_REPLICATED && rec.Connection != TTS_VOID_CONNECTION) count++;
  }
  close(fd);
  return count;
}

struct Pair {
  std::unique_ptr<ServerHome> replica;
  std::unique_ptr<ServerHome> primary;
};

bool start_primary(Pair& p, const std::vector<Person>& rows) {
  p.replica = std::make_unique<ServerHome>("alias = people data/people.dbf\n");
  p.primary = std::make_unique<ServerHome>(
      "alias = people data/people.dbf\nuse_fsync = 1\nreplica_server = 127.0.0.1," +
      std::to_string(p.replica->port()) + ",0.02\n");
  return make_people(p.replica->path("data/people.dbf"), rows) &&
         make_people(p.primary->path("data/people.dbf"), rows) && p.primary->start();
}

// `clients` connections commit `n` single-update transactions between them, each on
// records of its own (no lock waits). The seconds it took, or -1.
double commit(const ServerHome& primary, int clients, long n) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < clients; k++)
    threads.emplace_back([&, k] {
      RawClient c;
      if (!c.connect_tcp(primary.port()) || c.login() != 0 ||
          c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1)
        return failed.store(true);
      for (long i = k; i < n && !failed; i += clients) {
        const int32_t recno = (int32_t)((i / clients) % (kRecords / clients)) * clients + k + 1;
        const std::string image = person_record("T" + std::to_string(i), (int)(i % 100));
        if (c.request(CMD_BEGIN, 0).h.Command != 1 ||
            c.request(CMD_UPDATE, 1, recno, 0, "", image).h.Command != 0 ||
            c.request(CMD_COMMIT, 0).h.Command != 0)
          return failed.store(true);
      }
    });
  for (std::thread& t : threads) t.join();
  return failed ? -1 : seconds_since(t0);
}

// Waits until the shipper has examined the whole log; false after an hour.
bool wait_shipped(const std::string& log) {
  const auto t0 = std::chrono::steady_clock::now();
  while (!all_examined(log)) {
    if (seconds_since(t0) > 3600) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = (long)(20000 * bench::scale(argc, argv));
  std::vector<Person> rows;
  for (int i = 0; i < kRecords; i++) rows.push_back({"P" + std::to_string(i), i % 100});

  for (int clients : {1, 8}) {
    Pair p;
    if (!start_primary(p, rows) || !p.replica->start()) {
      std::printf("cannot start the servers\n");
      return 0;
    }
    const std::string log = p.primary->path("etc/vexalog.tts");
    // The lag, sampled while the clients commit: a shipper that keeps up holds it level
    // (about what the primary commits between two checkpoints, which complete the records
    // a cycle may ship); one that falls behind lets it grow with the run.
    std::atomic<bool> committing{true};
    std::vector<long> lags;
    std::thread sampler([&] {
      while (committing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        lags.push_back(unshipped(log));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const double took = commit(*p.primary, clients, n);
    committing = false;
    sampler.join();
    if (took <= 0) {
      std::printf("a commit failed\n");
      return 0;
    }
    const long lag = unshipped(log);
    if (!wait_shipped(log)) {
      std::printf("the shipper did not finish within an hour\n");
      return 0;
    }
    const double all = seconds_since(t0);
    long most = 0, mid = lags.empty() ? 0 : lags[lags.size() / 2];
    for (long l : lags) most = std::max(most, l);
    const double commit_rate = (double)n / took, ship_rate = (double)n / all;
    std::printf(
        "live, %d client%s: primary commits %9.1f/s, shipper %9.1f writes/s  ratio %.3f  lag "
        "mid-run %ld, "
        "most %ld, at the last commit %ld writes (%.2f s)  load %s\n",
        clients, clients == 1 ? " " : "s", commit_rate, ship_rate,
        commit_rate > 0 ? ship_rate / commit_rate : 0.0, mid, most, lag, all - took,
        bench::load_average().c_str());
  }

  Pair p;
  if (!start_primary(p, rows)) {
    std::printf("cannot start the primary\n");
    return 0;
  }
  const double took = commit(*p.primary, 1, n);
  if (took <= 0) {
    std::printf("a commit failed\n");
    return 0;
  }
  if (!p.replica->start()) {
    std::printf("cannot start the replica\n");
    return 0;
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (!wait_shipped(p.primary->path("etc/vexalog.tts"))) {
    std::printf("the shipper did not finish within an hour\n");
    return 0;
  }
  const double commit_rate = (double)n / took, ship_rate = (double)n / seconds_since(t1);
  std::printf(
      "catch-up, %ld single-update transactions: primary commits %9.1f/s (1 client), shipper sends "
      "%9.1f "
      "writes/s  ratio %.3f\n",
      n, commit_rate, ship_rate, commit_rate > 0 ? ship_rate / commit_rate : 0.0);
  return 0;
}
