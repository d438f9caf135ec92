// Committed single-update transactions per second (BEGIN, UPDATE, COMMIT) through vexad.
//
// 1. The disk's own rate: appends of 100 bytes to a file beside the tables, each made
//    durable with fdatasync (the baseline of the use_fsync = 1 figures).
// 2. use_fsync off and on: committed transactions beside the same UPDATE sent without a
//    transaction (the transaction's price is its log record, the mark and the completion).
// 3. use_fsync = 1 with 1 and 8 clients, each client on its own records (the 8 either in
//    one table or each in its own), as a ratio of the disk's fdatasync rate: concurrent
//    commits share a log sync, also on one table (a commit that only updates a table
//    gives its whole-file lock back while its log sync runs).
//    The same runs with use_fsync = 0 give the ceiling that round trips and processing
//    leave (what the commits would reach if a log sync cost nothing).
// 4. The bound of part 3 on this disk: 1 and 8 bare processes that append 100 bytes to one
//    file and make it durable through the server's own group log sync, with no server
//    around it, each pausing between commits as long as a client's commit takes without
//    syncs (from the use_fsync = 0 runs), and 8 with no pause at all. Part 3's rates are
//    printed as a share of it: what the server's requests and locks cost beyond the
//    round trips and the sync itself. The 8 pausing writers' ratio is then measured again
//    in rounds, each with its own ceiling, server run and bound side by side (the median
//    is the goal's figure: one pass of each is at the mercy of a disk whose speed changes),
//    beside a second bound that makes the requests' round trips (BEGIN, UPDATE, COMMIT) over
//    loopback TCP to a peer that syncs the log before its last answer, in place of the pause,
//    with the time per commit that the server's connection processes (with and without
//    syncs) and the bound's writers spent on a CPU and runnable but waiting for one: a
//    change that slows the commit without syncs lowers the bound and so raises the ratio.
// 5. Syncs (fsync and fdatasync calls of every server process) per commit and per plain
//    update, by kind of file (log, .dbf, .cdx, .fpt), counted with strace when it is
//    installed and may attach to the server, for one client and for eight on one table.
// 6. What a commit costs the server's processes in system calls, per commit of 8 clients
//    on their own tables (keys changed, strace), with use_fsync = 1 and = 0 (what syncing
//    adds): semaphore operations, sleeps (lock retries), futex calls (the group sync's
//    waits and wakes), fcntl locks, syncs, the waits for a request (poll, ppoll), the
//    receives, and the reads, writes and fstat calls on files.
// Prints rates and ratios; never passes or fails.
//
// Usage: bench_tts [multiplier]   (the multiplier scales the seconds of each run)
// VEXA_BENCH_ONLY="commits" runs only the commit-rate runs of part 3 with use_fsync = 1
// ("ceiling" adds the use_fsync = 0 runs and the bound, "calls" part 6).
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "bench.h"
#include "bench_group_sync.h"
#include "bench_peers.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/tts_sync.h"
#include "server/tests/table_fixture.h"

using namespace vexatest;
using bench::seconds_since;

namespace {

constexpr int kRecords = 200;

// Requests per second of `round` (one unit of work) run for `seconds`.
template <class F>
double rate(double seconds, F&& round) {
  const auto t0 = std::chrono::steady_clock::now();
  long n = 0;
  for (;;) {
    if (!round(n)) return -1;
    n++;
    const double spent = seconds_since(t0);
    if (spent >= seconds) return (double)n / spent;
  }
}

// Each run that changes keys writes names no run wrote before (the run's number is in
// them): an image that a record holds already changes no key, and its commit rightly
// writes and syncs no index.
std::atomic<int> run_number{0};

std::string image(long n, bool change_keys) {
  const int recno = (int)(n % kRecords);
  return change_keys
             ? person_record("T" + std::to_string(run_number.load()) + "-" + std::to_string(n),
                             (int)(n % 100))
             : person_record("P" + std::to_string(recno), recno % 100);
}

std::atomic<long> commit_retries{0};

// One committed update; a refusal is told with the request and its code. A COMMIT that
// finds the table's whole-file lock taken by another commit is tried again (counted).
bool commit_one(RawClient& c, int32_t recno, const std::string& data, int32_t handle = 1) {
  const Reply begin = c.request(CMD_BEGIN, 0);
  if (begin.h.Command != 1)
    return std::printf("BEGIN refused: %d %d\n", begin.h.Command, begin.h.Parm1), false;
  const Reply update = c.request(CMD_UPDATE, handle, recno, 0, "", data);
  if (update.h.Command != 0)
    return std::printf("UPDATE refused: %d %d\n", update.h.Command, update.h.Parm1), false;
  for (int attempt = 0;; attempt++) {
    const Reply commit = c.request(CMD_COMMIT, 0);
    if (commit.h.Command == 0) return true;
    if (commit.h.Parm1 != -150 || attempt >= 100)
      return std::printf("COMMIT refused: %d %d\n", commit.h.Command, commit.h.Parm1), false;
    commit_retries++;
  }
}

constexpr int kTables = 8;

std::string bench_conf(bool use_fsync) {
  std::string conf = "alias = people data/people.dbf\n";
  for (int i = 2; i <= kTables; i++)
    conf += "alias = people" + std::to_string(i) + " data/people" + std::to_string(i) + ".dbf\n";
  return conf + "use_fsync = " + (use_fsync ? "1" : "0") + "\n";
}

// A server over kTables PEOPLE tables of kRecords rows (names P<n>, ages n % 100); table
// k (1 ..) is alias "people" or "people<k>" and handle k.
struct Bench {
  ServerHome server;
  bool up = false;
  explicit Bench(bool use_fsync) : server(bench_conf(use_fsync)) {
    std::vector<Person> rows;
    for (int i = 0; i < kRecords; i++) rows.push_back({"P" + std::to_string(i), i % 100});
    up = true;
    for (int k = 1; k <= kTables; k++)
      up = up && make_people(server.path("data/people" +
                                         (k == 1 ? std::string() : std::to_string(k)) + ".dbf"),
                             rows);
    up = up && server.start();
    if (!up) std::printf("cannot start the server\n");
  }
  // Opens table `table` (1 ..) on a new connection.
  bool open(RawClient& c, int table = 1) {
    const std::string alias = "people" + (table == 1 ? std::string() : std::to_string(table));
    return c.connect_tcp(server.port()) && c.login() == 0 &&
           c.request(CMD_OPEN, 0, 0, 0, alias).h.Command == table;
  }
};

void plain_vs_committed(bool use_fsync, double seconds) {
  Bench b(use_fsync);
  RawClient c;
  if (!b.up || !b.open(c)) return;
  run_number++;
  const double direct = rate(seconds, [&](long n) {
    return c.request(CMD_UPDATE, 1, (int32_t)(n % kRecords) + 1, 0, "", image(n, true)).h.Command ==
           0;
  });
  run_number++;
  const double committed = rate(
      seconds, [&](long n) { return commit_one(c, (int32_t)(n % kRecords) + 1, image(n, true)); });
  std::printf("use_fsync %d: %9.1f committed transactions/s vs %9.1f plain updates/s  ratio %.3f\n",
              use_fsync ? 1 : 0, committed, direct, direct > 0 ? committed / direct : 0.0);
}

// The server's sync counters in its status segment: all syncs, and the log's group syncs.
struct SyncCount {
  uint32_t all = 0, log = 0;
};
SyncCount server_syncs(const ServerHome& server) {
  harness::SharedView view;
  if (!view.attach(server.key())) return {};
  return {__atomic_load_n(&view.info().syncs, __ATOMIC_SEQ_CST),
          __atomic_load_n(&view.info().log_syncs, __ATOMIC_SEQ_CST)};
}

// The time each of the server's connection processes has spent on a CPU and runnable
// waiting for one (/proc/PID/schedstat).
std::vector<bench::SchedTime> workers_time(const std::vector<pid_t>& pids) {
  std::vector<bench::SchedTime> out;
  for (pid_t pid : pids) out.push_back(bench::sched_time(pid));
  return out;
}

// Commits per second of `clients` clients, each updating its own records, all in table 1
// or each in its own table. With `workers`, what the server's processes serving them spent
// during the run: on a CPU and waiting for one (nanoseconds).
double commit_rate(Bench& b, int clients, double seconds, bool change_keys, bool own_tables,
                   long* commits, bench::SchedTime* workers = nullptr) {
  run_number++;
  std::vector<RawClient> cs((size_t)clients);
  for (int k = 0; k < clients; k++)
    if (!b.open(cs[(size_t)k], own_tables ? k + 1 : 1))
      return std::printf("client %d cannot open its table\n", k), -1.0;
  harness::SharedView view;
  const std::vector<pid_t> pids =
      workers && view.attach(b.server.key()) ? view.used_pids() : std::vector<pid_t>();
  const std::vector<bench::SchedTime> before = workers_time(pids);
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; k++)
    threads.emplace_back([&, k] {
      RawClient& c = cs[(size_t)k];
      for (long n = k; seconds_since(t0) < seconds; n += clients) {
        if (!commit_one(c, (int32_t)(n % kRecords) + 1, image(n, change_keys),
                        own_tables ? k + 1 : 1)) {
          failed = true;
          return;
        }
        done++;
      }
    });
  for (auto& t : threads) t.join();
  const double spent = seconds_since(t0);
  if (workers) {
    // A process that ended meanwhile (one of an earlier run's connections) counts nothing.
    const std::vector<bench::SchedTime> after = workers_time(pids);
    *workers = {};
    for (size_t i = 0; i < pids.size(); i++)
      if (before[i].run > 0 && after[i].run >= before[i].run) {
        workers->run += after[i].run - before[i].run;
        workers->wait += after[i].wait - before[i].wait;
      }
  }
  *commits = done;
  return failed ? -1 : (double)done / spent;
}

// fsync and fdatasync calls of the server's processes while `work` runs, by the kind of
// file synced (the log, .dbf, .cdx, .fpt, anything else); `ok` false when strace is
// missing or may not attach.
struct SyncKinds {
  long log = 0, dbf = 0, cdx = 0, fpt = 0, other = 0;
  bool ok = false;
  long total() const { return log + dbf + cdx + fpt + other; }
};

void count_line(const std::string& line, SyncKinds& k) {
  // "<pid> fdatasync(7</home/data/people.cdx>) = 0" or "... <unfinished ...>"; a call's
  // "resumed" line is not counted again.
  size_t call = line.find("fdatasync(");
  if (call == std::string::npos) call = line.find("fsync(");
  if (call == std::string::npos || line.find("resumed") != std::string::npos) return;
  const size_t open = line.find('<', call), close = line.find('>', call);
  const std::string path = open != std::string::npos && close != std::string::npos && close > open
                               ? line.substr(open + 1, close - open - 1)
                               : std::string();
  auto ends = [&](const char* ext) {
    const size_t n = std::strlen(ext);
    return path.size() >= n && strcasecmp(path.c_str() + path.size() - n, ext) == 0;
  };
  if (ends(".tts"))
    k.log++;
  else if (ends(".dbf"))
    k.dbf++;
  else if (ends(".cdx"))
    k.cdx++;
  else if (ends(".fpt"))
    k.fpt++;
  else
    k.other++;
}

SyncKinds count_syncs(pid_t master, const std::function<bool()>& work) {
  SyncKinds k;
  bool attached = false, ok = false;
  for (const std::string& line : bench::strace_lines(
           master, {"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync"}, work, &attached, &ok))
    count_line(line, k);
  k.ok = ok && attached;
  return k;
}

void print_syncs(const char* what, const SyncKinds& k, long n) {
  if (!k.ok || n <= 0) {
    std::printf("%-52s (strace not available)\n", what);
    return;
  }
  const double d = (double)n;
  std::printf("%-52s %5.2f syncs each: log %.2f  .dbf %.2f  .cdx %.2f  .fpt %.2f  other %.2f\n",
              what, (double)k.total() / d, k.log / d, k.dbf / d, k.cdx / d, k.fpt / d, k.other / d);
}

// Syncs by kind of file per commit (strace), one client and eight on one table.
void sync_counts(bool use_fsync, int n, double seconds) {
  Bench b(use_fsync);
  if (!b.up) return;
  RawClient c;
  const pid_t master = b.server.master();
  char what[96];
  for (bool change_keys : {false, true}) {
    std::snprintf(what, sizeof what, "use_fsync %d: 1 client, commit, keys %s", use_fsync ? 1 : 0,
                  change_keys ? "changed" : "unchanged");
    run_number++;
    print_syncs(what,
                count_syncs(master,
                            [&] {
                              if (!b.open(c)) return false;
                              for (int i = 0; i < n; i++)
                                if (!commit_one(c, i % kRecords + 1, image(i, change_keys)))
                                  return false;
                              return true;
                            }),
                n);
    c.close_socket();
  }
  std::snprintf(what, sizeof what, "use_fsync %d: 1 client, plain update, keys changed",
                use_fsync ? 1 : 0);
  run_number++;
  print_syncs(
      what,
      count_syncs(
          master,
          [&] {
            if (!b.open(c)) return false;
            for (int i = 0; i < n; i++)
              if (c.request(CMD_UPDATE, 1, i % kRecords + 1, 0, "", image(i + 7, true)).h.Command !=
                  0)
                return false;
            return true;
          }),
      n);
  c.close_socket();
  long commits = 0;
  std::snprintf(what, sizeof what, "use_fsync %d: 8 clients, one table, keys changed",
                use_fsync ? 1 : 0);
  const SyncKinds eight = count_syncs(master, [&] {
    return commit_rate(b, 8, seconds, true, false, &commits) >= 0 && commits > 0;
  });
  print_syncs(what, eight, commits);
}

// Part 6: the system calls of the server's processes per commit of 8 clients on their own
// tables (keys changed), by kind, with the time spent in the syncs and in the futex waits
// (the group sync's) per call: semaphore operations (the failed tries of a take among
// them), sleeps, futex calls, fcntl locks, syncs, request waits, receives, file reads,
// writes and fstat calls.
struct CallKind {
  const char* name;
  long calls = 0, failed = 0;
  double seconds = 0;
};

// One line of `strace -f -T` output: a whole call, its "unfinished" first half (the call
// is counted there) or its "resumed" second half (its result and time are read there).
void count_call(const std::string& line, std::vector<CallKind>& kinds) {
  static const char* const names[][2] = {
      {"semop", "semaphore ops"}, {"semtimedop", "semaphore ops"},
      {"nanosleep", "sleeps"},    {"clock_nanosleep", "sleeps"},
      {"futex", "futex"},         {"fcntl", "fcntl"},
      {"fdatasync", "syncs"},     {"fsync", "syncs"},
      {"ppoll", "request waits"}, {"poll", "request waits"},
      {"recvfrom", "receives"},   {"pread64", "reads"},
      {"pwrite64", "writes"},     {"fstat", "fstat"},
      {"newfstatat", "fstat"}};
  const size_t resumed = line.find(" resumed>");
  std::string call;
  if (resumed != std::string::npos) {
    const size_t from = line.find("<... ");
    if (from == std::string::npos || from + 5 > resumed) return;
    call = line.substr(from + 5, resumed - from - 5);
  } else {
    const size_t space = line.find(' ');
    const size_t open = line.find('(');
    if (space == std::string::npos || open == std::string::npos || open < space) return;
    size_t begin = line.find_first_not_of(' ', space);
    call = line.substr(begin, open - begin);
  }
  for (const auto& n : names) {
    if (call != n[0]) continue;
    CallKind* k = nullptr;
    for (CallKind& c : kinds)
      if (std::strcmp(c.name, n[1]) == 0) k = &c;
    if (!k) return;
    if (resumed == std::string::npos) k->calls++;
    if (line.find("<unfinished ...>") != std::string::npos) return;
    if (line.find("= -1 EAGAIN") != std::string::npos) k->failed++;
    const size_t time = line.rfind('<');
    if (time != std::string::npos && time + 1 < line.size() &&
        std::isdigit((unsigned char)line[time + 1]))
      k->seconds += std::atof(line.c_str() + time + 1);
    return;
  }
}

void call_counts(bool use_fsync, double seconds) {
  Bench b(use_fsync);
  if (!b.up) return;
  std::vector<CallKind> kinds = {{"semaphore ops"}, {"sleeps"},   {"futex"}, {"fcntl"},  {"syncs"},
                                 {"request waits"}, {"receives"}, {"reads"}, {"writes"}, {"fstat"}};
  long commits = 0;
  bool attached = false, ok = false;
  const std::vector<std::string> lines = bench::strace_lines(
      b.server.master(),
      {"-f", "-qq", "-T", "-e",
       "trace=semop,semtimedop,nanosleep,clock_nanosleep,futex,fcntl,fdatasync,fsync,ppoll,poll,"
       "recvfrom,pread64,pwrite64,fstat,newfstatat"},
      [&] { return commit_rate(b, 8, seconds, true, true, &commits) >= 0 && commits > 0; },
      &attached, &ok);
  if (!attached || !ok || commits <= 0) {
    std::printf("system calls per commit, 8 clients (own tables): (strace not available)\n");
    return;
  }
  for (const std::string& line : lines) count_call(line, kinds);
  const double n = (double)commits;
  std::printf(
      "system calls per commit, use_fsync %d, 8 clients (own tables), keys changed, %ld "
      "commits:\n",
      use_fsync ? 1 : 0, commits);
  for (const CallKind& k : kinds) {
    std::printf("  %-14s %6.2f per commit", k.name, (double)k.calls / n);
    if (k.failed > 0) std::printf(" (%.2f failed tries)", (double)k.failed / n);
    if (k.calls > 0 && (std::strcmp(k.name, "syncs") == 0 || std::strcmp(k.name, "futex") == 0))
      std::printf("  %.3f ms each", 1e3 * k.seconds / (double)k.calls);
    std::printf("\n");
  }
}

struct Run {
  int clients;
  bool own_tables;
  bool change_keys;
};

void print_run(const char* what, const Run& run, double r) {
  std::printf("%s, %d client%s %-15s keys %-9s: %8.1f commits/s", what, run.clients,
              run.clients == 1 ? " " : "s",
              run.clients == 1 ? ""
              : run.own_tables ? "(own tables),"
                               : "(one table),",
              run.change_keys ? "changed" : "unchanged", r);
}

// Part 3 with use_fsync = 0: the rate each run would reach if a log sync cost nothing.
// The rates of the three runs, in the order printed.
std::vector<double> ceiling(double seconds) {
  std::vector<double> rates;
  Bench b(false);
  if (!b.up) return rates;
  for (const Run& run : {Run{1, false, true}, Run{8, true, true}, Run{8, false, true}}) {
    commit_retries = 0;
    long commits = 0;
    rates.push_back(
        commit_rate(b, run.clients, seconds, run.change_keys, run.own_tables, &commits));
    print_run("use_fsync 0", run, rates.back());
    std::printf("  (the ceiling without syncs)\n");
  }
  return rates;
}

// Part 4: the bound beside the server's rates of part 3 (keys changed, like the ceiling):
// 1 writer and 8 pausing as long as a commit of 1 client and of 8 on their own tables
// takes without syncs (`ceil`, the use_fsync = 0 rates), and 8 with no pause (the most
// any 8 committers could reach through this sync on this disk).
void bound(const std::string& dir, double seconds, double disk, const std::vector<double>& ceil,
           double server_one, double server_eight) {
  struct Case {
    int writers;
    double pause_us;
    double server;
  };
  std::vector<Case> cases;
  if (ceil.size() >= 2 && ceil[0] > 0) cases.push_back({1, 1e6 / ceil[0], server_one});
  if (ceil.size() >= 2 && ceil[1] > 0) cases.push_back({8, 8e6 / ceil[1], server_eight});
  cases.push_back({8, 0, server_eight});
  for (const Case& c : cases) {
    const bench::BoundRun r = bench::group_sync_bound(dir, c.writers, c.pause_us, seconds);
    char what[64];
    std::snprintf(what, sizeof what, "%d writer%s, %s", c.writers, c.writers == 1 ? "" : "s",
                  c.pause_us > 0 ? "pausing" : "no pause");
    if (c.pause_us > 0)
      std::snprintf(what + std::strlen(what), sizeof what - std::strlen(what), " %.1f us",
                    c.pause_us);
    std::printf(
        "bound, %-27s: %8.1f commits/s  vs fdatasync rate %6.3f  log syncs/commit %.2f  server vs "
        "bound %.3f\n",
        what, r.rate, disk > 0 ? r.rate / disk : 0.0, r.syncs,
        r.rate > 0 ? c.server / r.rate : 0.0);
  }
}

// Part 4, in rounds: the same figure as the 8 pausing writers' ratio, with the runs it
// rests on measured side by side in each round (the ceiling of 8 clients on their own
// tables, keys changed, with use_fsync = 0; the server's rate with use_fsync = 1 on the
// same work; the bound of 8 writers pausing as long as that ceiling's commit takes; and
// the bound with the round trips, bench_group_sync.h's pairs making a commit's three
// requests over loopback TCP with the sync before the last answer), the three taking turns
// to go first, so that a disk or a machine whose speed changes within the run (other work
// on it) weighs on all alike. The pausing bound spends its pause on a CPU; the round trips
// wait for the wake-ups that the server's requests wait for beside a disk, which the ceiling
// (a run without syncs, whose processes hardly ever leave their CPUs) does not show. Prints each
// round's ratio and the medians, and per commit the time the server's connection processes (those
// of the ceiling too) and the bound's writers spent on a CPU and runnable but waiting for one (the
// writers' time on a CPU includes the spin that ends each of their pauses): the time on a CPU is
// less at the mercy of the machine's other work than the rates.
void bound_rounds(Bench& durable, const std::string& dir, double seconds) {
  constexpr int kRounds = 5;
  Bench fast(false);
  if (!fast.up) return;
  std::vector<double> ratios, servers, bounds, ceilings, server_run, server_wait, bound_run,
      bound_wait, ceiling_run, ceiling_wait, trip_ratios, trips, trip_run, trip_wait, trip_vs_pause;
  std::printf("rounds of ceiling, server and bound (8 clients, own tables, keys changed):");
  // Each run starts once the connections of the run before have left: a connection that
  // ends completes its pending records (table syncs and the log's writes), and a bound run
  // beside that work would share the disk with it and come out lower.
  auto settled = [&] {
    durable.server.wait_no_connections();
    fast.server.wait_no_connections();
  };
  for (int r = 0; r < kRounds; r++) {
    long commits = 0;
    bench::SchedTime fast_workers;
    settled();
    const double ceil = commit_rate(fast, 8, seconds, true, true, &commits, &fast_workers);
    if (ceil <= 0 || commits <= 0) return (void)std::printf(" (no ceiling)\n");
    double server = -1;
    long server_commits = 0;
    bench::SchedTime workers;
    bench::BoundRun bound, trip;
    for (int turn = 0; turn < 3; turn++) {
      settled();
      switch ((turn + r) % 3) {
        case 0:
          server = commit_rate(durable, 8, seconds, true, true, &server_commits, &workers);
          break;
        case 1:
          bound = bench::group_sync_bound(dir, 8, 8e6 / ceil, seconds);
          break;
        default:
          trip = bench::group_sync_trip_bound(dir, 8, seconds);
      }
    }
    if (server <= 0 || bound.rate <= 0 || trip.rate <= 0 || server_commits <= 0)
      return (void)std::printf(" (a run failed)\n");
    servers.push_back(server);
    bounds.push_back(bound.rate);
    ceilings.push_back(ceil);
    ceiling_run.push_back(1e-3 * (double)fast_workers.run / (double)commits);
    ceiling_wait.push_back(1e-3 * (double)fast_workers.wait / (double)commits);
    ratios.push_back(server / bound.rate);
    server_run.push_back(1e-3 * (double)workers.run / (double)server_commits);
    server_wait.push_back(1e-3 * (double)workers.wait / (double)server_commits);
    bound_run.push_back(bound.run_us);
    bound_wait.push_back(bound.wait_us);
    trip_ratios.push_back(server / trip.rate);
    trips.push_back(trip.rate);
    trip_vs_pause.push_back(trip.rate / bound.rate);
    trip_run.push_back(trip.run_us);
    trip_wait.push_back(trip.wait_us);
    std::printf(" %.3f", ratios.back());
  }
  using bench::median;
  std::printf(
      "\nserver vs bound, 8 writers pausing, median of %d rounds: %.3f  (server %.1f, bound "
      "%.1f, ceiling %.1f commits/s)  load %s\n",
      kRounds, median(ratios), median(servers), median(bounds), median(ceilings),
      bench::load_average().c_str());
  std::printf(
      "per commit, medians: server's connection processes %.1f us on a CPU, %.1f us waiting "
      "for one (without syncs %.1f and %.1f); bound's writers %.1f us on a CPU, %.1f us "
      "waiting for one\n",
      median(server_run), median(server_wait), median(ceiling_run), median(ceiling_wait),
      median(bound_run), median(bound_wait));
  std::printf(
      "server vs bound with the round trips, 8 clients, median of %d rounds: %.3f  (bound %.1f "
      "commits/s; rounds",
      kRounds, median(trip_ratios), median(trips));
  for (double x : trip_ratios) std::printf(" %.3f", x);
  std::printf(
      "); its clients and peers %.1f us on a CPU, %.1f us waiting for one per commit; the round "
      "trips' bound vs the pausing one %.3f\n",
      median(trip_run), median(trip_wait), median(trip_vs_pause));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = 2.0 * bench::scale(argc, argv);
  const char* only_env = getenv("VEXA_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  if (only.empty()) {
    plain_vs_committed(false, seconds);
    plain_vs_committed(true, seconds);
  }
  const bool with_ceiling = only.empty() || only.find("ceiling") != std::string::npos;
  const std::vector<double> ceil = with_ceiling ? ceiling(seconds) : std::vector<double>();
  if (only.empty() || with_ceiling || only.find("commits") != std::string::npos) {
    Bench b(true);
    if (!b.up) return 0;
    const double disk = bench::fdatasync_rate(b.server.path("data"), seconds);
    std::printf("disk: %9.1f durable appends/s (write + fdatasync, the baseline below)  load %s\n",
                disk, bench::load_average().c_str());
    const Run runs[] = {{1, false, false}, {8, true, false}, {8, false, false},
                        {1, false, true},  {8, true, true},  {8, false, true}};
    std::vector<double> rates;
    for (const Run& run : runs) {
      commit_retries = 0;
      long commits = 0;
      const SyncCount before = server_syncs(b.server);
      const double r =
          commit_rate(b, run.clients, seconds, run.change_keys, run.own_tables, &commits);
      rates.push_back(r);
      const SyncCount after = server_syncs(b.server);
      print_run("use_fsync 1", run, r);
      std::printf("  vs fdatasync rate %6.3f", disk > 0 ? r / disk : 0.0);
      if (commits > 0 && after.all != before.all)
        std::printf("  syncs/commit %.2f (log %.2f, table files %.2f)",
                    double(after.all - before.all) / commits,
                    double(after.log - before.log) / commits,
                    double((after.all - before.all) - (after.log - before.log)) / commits);
      if (commit_retries > 0)
        std::printf("  (%ld COMMITs retried after -150)", commit_retries.load());
      std::printf("\n");
    }
    if (with_ceiling) {
      bound(b.server.path("data"), seconds, disk, ceil, rates[3], rates[4]);
      bound_rounds(b, b.server.path("data"), seconds / 2);
    }
  }
  if (only.empty() || only.find("calls") != std::string::npos) {
    call_counts(true, seconds);
    call_counts(false, seconds);
  }
  if (!only.empty()) return 0;
  sync_counts(true, 200, seconds);
  sync_counts(false, 200, seconds);
  return 0;
}
