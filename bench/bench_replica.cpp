// The replica shipper's throughput beside the primary's own commit rate, in one run.
//
// Three kinds of transaction, each committed by 1 and then 8 clients on their own records,
// use_fsync on at both servers: one UPDATE (with a key change); three UPDATEs; and mixed
// ones of one to three writes (APPEND, UPDATE with a key change, DELETE, RECALL), a fifth
// of them with a write to a second table.
// Live: the primary and its replica both up; the clients commit N transactions between
// them. Printed: the primary's committed writes per second, the shipper's writes per
// second (the same writes over the time from the first commit until every one is shipped
// and marked), its steady rate (the same writes over the time from the first write shipped
// to the last: this leaves out the fixed delay until a checkpoint has completed a record and
// a cycle has come, which a short run's first rate carries), and the lag when the last
// commit returned (writes not yet shipped, and the seconds until they were), and the lag
// sampled during the run: a shipper that keeps up holds it level at about what the primary
// commits between two checkpoints and cycles; one that falls behind lets it grow with the
// run.
// Catch-up: the same commits made while the replica is down; then the replica is started
// and the time until the shipper has sent and marked every write gives its top rate.
// Each rate is printed beside the primary's, as a ratio (1 or above: the replica keeps
// up); never passes or fails.
//
// Usage: bench_replica [multiplier]   (N = 20000 x multiplier transactions per run)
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

constexpr int kRecords = 200;  // of each table; each client writes only its own

// Whether the shipper's position (the log header) has reached the end of the log, or the
// log was cut back to its header (every record in it was shipped).
bool all_examined(const std::string& log) {
  const int fd = open(log.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int32_t header = 0;
  const bool read_ok = tts_read_header(fd, &header) == 0;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return read_ok && ((header > 0 && header == st.st_size) || st.st_size <= TTS_HEADER_SIZE);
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

// The log's first record: -1 none (an empty log), 0 not shipped yet, 1 shipped.
int first_record_shipped(const std::string& log) {
  const int fd = open(log.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  LogRecord rec{};
  const int64_t next = read_tts_rec(fd, TTS_HEADER_SIZE, &rec, nullptr);
  close(fd);
  if (next <= 0) return -1;
  return rec.Mode == TTS_MODE_REPLICATED ? 1 : 0;
}

enum class Mix { kOne, kThree, kMixed };

const char* mix_name(Mix m) {
  return m == Mix::kOne ? "1 write" : m == Mix::kThree ? "3 writes" : "mixed";
}

struct Pair {
  std::unique_ptr<ServerHome> replica;
  std::unique_ptr<ServerHome> primary;
};

constexpr const char* kAliases = "alias = people data/people.dbf\nalias = others data/others.dbf\n";

bool start_primary(Pair& p, const std::vector<Person>& rows) {
  p.replica = std::make_unique<ServerHome>(std::string(kAliases) + "use_fsync = 1\n");
  p.primary = std::make_unique<ServerHome>(std::string(kAliases) +
                                           "use_fsync = 1\nreplica_server = 127.0.0.1," +
                                           std::to_string(p.replica->port()) + ",0.02\n");
  for (const char* table : {"data/people.dbf", "data/others.dbf"})
    if (!make_people(p.replica->path(table), rows) || !make_people(p.primary->path(table), rows))
      return false;
  return p.primary->start();
}

// One write of a transaction: (command, handle, record number, image).
struct Write {
  int32_t command;
  int32_t handle;
  int32_t recno;
  std::string image;
};

// The writes of transaction `i` of client `k` (of `clients`), on records of its own.
std::vector<Write> transaction(Mix mix, long i, int k, int clients) {
  const int own = kRecords / clients;  // records per client and table
  const long t = i / clients;          // the client's own count of transactions
  auto recno = [&](long slot) { return (int32_t)(slot % own) * clients + k + 1; };
  auto image = [&](long j) { return person_record("T" + std::to_string(i * 4 + j), (int)(j % 100)); };
  std::vector<Write> w;
  if (mix == Mix::kOne) return {{CMD_UPDATE, 1, recno(t), image(0)}};
  if (mix == Mix::kThree) {
    for (long j = 0; j < 3; j++) w.push_back({CMD_UPDATE, 1, recno(t * 3 + j), image(j)});
    return w;
  }
  const int count = 1 + (int)(t % 3);
  for (int j = 0; j < count; j++) {
    const int32_t handle = (t % 5 == 0 && j == count - 1) ? 2 : 1;  // a fifth: the second table
    const long slot = t * 3 + j;
    switch ((t + j) % 4) {
      case 0:
        w.push_back({CMD_APPEND, handle, 0, image(j)});
        break;
      case 1:
        w.push_back({CMD_UPDATE, handle, recno(slot), image(j)});
        break;
      case 2:
        w.push_back({CMD_DELETE, handle, recno(slot), ""});
        break;
      default:
        w.push_back({CMD_RECALL, handle, recno(slot), ""});
        break;
    }
  }
  return w;
}

// `clients` connections commit `n` transactions of `mix` between them, each on records of
// its own (no lock waits). The seconds it took (or -1), and the writes in *writes.
double commit(const ServerHome& primary, Mix mix, int clients, long n, long* writes) {
  std::atomic<bool> failed{false};
  std::atomic<long> made{0};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < clients; k++)
    threads.emplace_back([&, k] {
      RawClient c;
      if (!c.connect_tcp(primary.port()) || c.login() != 0 ||
          c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1 ||
          c.request(CMD_OPEN, 0, 0, 0, "others").h.Command != 2)
        return failed.store(true);
      for (long i = k; i < n && !failed; i += clients) {
        const std::vector<Write> w = transaction(mix, i, k, clients);
        if (c.request(CMD_BEGIN, 0).h.Command != 1) return failed.store(true);
        for (const Write& x : w)
          if (c.request(x.command, x.handle, x.recno, 0, "", x.image).h.Command < 0)
            return failed.store(true);
        if (c.request(CMD_COMMIT, 0).h.Command != 0) return failed.store(true);
        made += (long)w.size();
      }
    });
  for (std::thread& t : threads) t.join();
  *writes = made;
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

// Live: both servers up while the clients commit. false when the run could not be made.
bool live(Mix mix, int clients, long n, const std::vector<Person>& rows) {
  Pair p;
  if (!start_primary(p, rows) || !p.replica->start()) {
    std::printf("cannot start the servers\n");
    return false;
  }
  const std::string log = p.primary->path("etc/vexalog.tts");
  std::atomic<bool> committing{true}, watching{true};
  std::vector<long> lags;
  std::thread sampler([&] {
    while (committing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      lags.push_back(unshipped(log));
    }
  });
  // When the first write was shipped (its record marked, or the log cut once all of it
  // was): the shipper's steady rate runs from there to the last write shipped, which
  // leaves out the fixed delay of a record's checkpoint and of the shipper's cycle.
  std::chrono::steady_clock::time_point first_shipped{};
  std::thread watcher([&] {
    bool had_record = false;
    while (watching) {
      const int state = first_record_shipped(log);
      if (state == 1 || (state < 0 && had_record)) {
        first_shipped = std::chrono::steady_clock::now();
        return;
      }
      had_record = had_record || state == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  long writes = 0;
  const double took = commit(*p.primary, mix, clients, n, &writes);
  committing = false;
  sampler.join();
  const long lag = took > 0 ? unshipped(log) : 0;
  const bool shipped = took > 0 && wait_shipped(log);
  const auto t_end = std::chrono::steady_clock::now();
  watching = false;
  watcher.join();
  if (took <= 0) {
    std::printf("a commit failed\n");
    return false;
  }
  if (!shipped) {
    std::printf("the shipper did not finish within an hour\n");
    return false;
  }
  const double all = std::chrono::duration<double>(t_end - t0).count();
  const double steady = std::chrono::duration<double>(t_end - first_shipped).count();
  long most = 0, mid = lags.empty() ? 0 : lags[lags.size() / 2];
  for (long l : lags) most = std::max(most, l);
  const double commit_rate = (double)writes / took, ship_rate = (double)writes / all;
  const double steady_rate = first_shipped.time_since_epoch().count() && steady > 0
                                 ? (double)writes / steady
                                 : 0.0;
  std::printf(
      "live, %-8s %d client%s: primary commits %8.1f writes/s, shipper %8.1f writes/s  ratio "
      "%.3f, steady %8.1f writes/s  ratio %.3f  lag mid-run %ld, most %ld, at the last commit "
      "%ld writes (%.2f s)  load %s\n",
      mix_name(mix), clients, clients == 1 ? " " : "s", commit_rate, ship_rate,
      commit_rate > 0 ? ship_rate / commit_rate : 0.0, steady_rate,
      commit_rate > 0 ? steady_rate / commit_rate : 0.0, mid, most, lag, all - took,
      bench::load_average().c_str());
  std::fflush(stdout);
  return true;
}

// Catch-up: the clients commit while the replica is down; then the shipper's top rate.
bool catch_up(Mix mix, int clients, long n, const std::vector<Person>& rows) {
  Pair p;
  if (!start_primary(p, rows)) {
    std::printf("cannot start the primary\n");
    return false;
  }
  long writes = 0;
  const double took = commit(*p.primary, mix, clients, n, &writes);
  if (took <= 0) {
    std::printf("a commit failed\n");
    return false;
  }
  if (!p.replica->start()) {
    std::printf("cannot start the replica\n");
    return false;
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (!wait_shipped(p.primary->path("etc/vexalog.tts"))) {
    std::printf("the shipper did not finish within an hour\n");
    return false;
  }
  const double commit_rate = (double)writes / took,
               ship_rate = (double)writes / seconds_since(t1);
  std::printf(
      "catch-up, %-8s %d client%s: primary commits %8.1f writes/s, shipper sends %8.1f "
      "writes/s  ratio %.3f  load %s\n",
      mix_name(mix), clients, clients == 1 ? " " : "s", commit_rate, ship_rate,
      commit_rate > 0 ? ship_rate / commit_rate : 0.0, bench::load_average().c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = (long)(20000 * bench::scale(argc, argv));
  std::vector<Person> rows;
  for (int i = 0; i < kRecords; i++) rows.push_back({"P" + std::to_string(i), i % 100});
  for (Mix mix : {Mix::kOne, Mix::kThree, Mix::kMixed})
    for (int clients : {1, 8})
      if (!live(mix, clients, n, rows) || !catch_up(mix, clients, n, rows)) return 0;
  return 0;
}
