// Which whole-file lock a COMMIT holds between its mark and its writes. With use_fsync a
// commit that only updates a table gives the table's whole-file lock back while its log
// sync runs (commits of one table share their syncs) and takes it again for its writes;
// without use_fsync there is no log sync to share and the lock is held from the mark to
// the last write; a level that also appends to another table holds every lock of the
// commit from the mark to the last write, whichever alias comes first. Seen from outside with
// F_GETLK on the data file's whole-file range while the test seam holds the commit after its log
// sync (VEXA_TTS_GAP_PAUSE_MS).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/lock.h"
#include "util/vexaerr_codes.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

constexpr int kGapMs = 800;

// The process holding a lock that conflicts with a whole-file lock of the table at
// `path`: 0 when there is none, -1 when the file cannot be asked.
pid_t whole_file_holder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = LOCK_FILE_OFFSET;
  fl.l_len = LOCK_FILE_LENGTH;
  const int rc = fcntl(fd, F_GETLK, &fl);
  close(fd);
  if (rc != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

bool level_marked(const ServerHome& server) {
  for (const auto& l : read_log(server.path("etc/vexalog.tts")))
    if (l.rec.Pid > 0 && l.rec.Connection == l.rec.Pid) return true;
  return false;
}

TEST(CommitLocks, TheWholeFileLockIsGivenBackForTheLogSyncOnlyWhenThereIsOne) {
  // `events` is the other table of the level (appended to) when the level has one, with
  // the alias named first or last.
  enum Other { kNone, kEventsFirst, kEventsLast };
  struct Case {
    const char* what;
    bool use_fsync;
    Other other;
    bool held_in_gap;
  } cases[] = {{"use_fsync: given back for the log sync", true, kNone, false},
               {"no use_fsync: held from the mark to the writes", false, kNone, true},
               {"use_fsync, the level appends to events, named last: people held too", true,
                kEventsLast, true},
               {"use_fsync, the level appends to events, named first: people held too", true,
                kEventsFirst, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string events = k.other == kNone ? "" : "alias = events data/events.dbf\n";
    const std::string people = "alias = people data/people.dbf\n";
    ServerHome server(
        (k.other == kEventsFirst ? events + people : people + events) +
            "use_fsync = " + (k.use_fsync ? "1" : "0") + "\n",
        false,
        {{"VEXA_CHECKPOINT_IDLE_MS", "600000"}, {"VEXA_TTS_GAP_PAUSE_MS", std::to_string(kGapMs)}});
    ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_TRUE(make_events(server.path("data/events.dbf"), {}));
    ASSERT_TRUE(server.start());
    const std::string dbf = server.path("data/people.dbf");
    const int32_t h = k.other == kEventsFirst ? 2 : 1;
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(log_in(c, server));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, h);
    ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(c.request(CMD_UPDATE, h, 1, 0, "", person_record("GAPPED", 21)).h.Command, 0);
    if (k.other != kNone) {
      const int32_t eh = c.request(CMD_OPEN, 0, 0, 0, "events").h.Command;
      ASSERT_EQ(eh, 3 - h);
      ASSERT_EQ(c.request(CMD_APPEND, eh, 0, 0, "", event_record("GAP", "20240301", 1)).h.Command,
                0);
    }
    ASSERT_TRUE(c.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
    ASSERT_TRUE(harness::wait_until([&] { return level_marked(server); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs / 4));  // in the gap
    const pid_t holder = whole_file_holder(dbf);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(holder != 0, k.held_in_gap) << "holder " << holder;
    const Reply done = c.receive(10000);
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(done.h.Command, 0) << done.h.Parm1;
    EXPECT_EQ(whole_file_holder(dbf), 0) << "given back once the commit is answered";
    EXPECT_EQ(c.request(CMD_GOTO, h, 1).data, person_record("GAPPED", 21));
    c.close_socket();
    server.stop();
  }
}

// ---- transfers: two tables in one commit, in both alias orders ------------------------
//
// The workload of a bank: BEGIN; LOCK and UPDATE two records of `acct`; APPEND a row to
// `hist`; COMMIT. The commit takes its whole-file locks in one order (the handles'), and
// keeps that order through its log sync, whichever of the two tables has the lower
// handle: concurrent transfers never wait for each other in a circle, so none of them
// fails and none stalls for a lock wait. Every client keeps a ledger of the transfers
// the server acknowledged; the balances and the history must agree with the ledgers.

constexpr int kAccounts = 8;
constexpr int kOpening = 500;  // the opening balance of every account (AGE)

struct Transfer {
  int n;  // the client's count of its transfers (its history row)
  int32_t from, to;
};

struct TransferRun {
  std::vector<std::vector<Transfer>> ledgers;  // per client: what the server acknowledged
  std::vector<std::string> failures;           // every refused or lost step
  double longest_commit_s = 0;
};

std::string history_row(int client, int n) {
  return event_record("T" + std::to_string(client) + "_" + std::to_string(n), "20240301", 1);
}

int32_t balance_of(const std::string& image) {
  return image.size() >= 24 ? std::atoi(image.substr(21, 3).c_str()) : -1;
}

// Takes the record lock, waiting while another transfer holds it (a LOCK of a held record
// is refused at once). False after a bounded wait.
bool lock_record(RawClient& c, int h, int32_t recno) {
  for (int attempt = 0; attempt < 20000; attempt++) {
    const Reply r = c.request(CMD_LOCK, h, recno);
    if (r.ok && r.h.Command == 0) return true;
    if (!r.ok || r.h.Parm1 != ERR_LOCK) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Which alias of the accounts a client opens, and the handle it gets.
struct AcctAlias {
  std::string name;
  int handle;
};

// The accounts (kAccounts of kOpening each) and an empty history, and the server started.
void start_bank(ServerHome& server) {
  std::vector<Person> accounts;
  for (int i = 1; i <= kAccounts; i++) accounts.push_back({"ACCT" + std::to_string(i), kOpening});
  ASSERT_TRUE(make_people(server.path("data/acct.dbf"), accounts));
  ASSERT_TRUE(make_events(server.path("data/hist.dbf"), {}));
  ASSERT_TRUE(server.start());
}

// With the server stopped: every balance is its opening plus the acknowledged transfers,
// the sum is what it was, every acknowledged transfer is in the history exactly once (and
// nothing else is), and the tags match a rebuild. The number of acknowledged transfers.
size_t expect_ledgers_applied(const ServerHome& server, const TransferRun& run, int clients) {
  std::map<int32_t, int32_t> expected;
  size_t acknowledged = 0;
  for (int i = 1; i <= kAccounts; i++) expected[i] = kOpening;
  for (const auto& ledger : run.ledgers) {
    acknowledged += ledger.size();
    for (const Transfer& t : ledger) expected[t.from]--, expected[t.to]++;
  }
  const auto balances = table_images(server.path("data/acct.dbf"));
  EXPECT_EQ(balances.size(), (size_t)kAccounts);
  int32_t sum = 0;
  for (int i = 1; i <= kAccounts && (size_t)i <= balances.size(); i++) {
    sum += balance_of(balances[(size_t)i - 1]);
    EXPECT_EQ(balance_of(balances[(size_t)i - 1]), expected[i]) << "account " << i;
  }
  EXPECT_EQ(sum, kAccounts * kOpening) << "money made or lost";
  const auto history = table_images(server.path("data/hist.dbf"));
  EXPECT_EQ(history.size(), acknowledged) << "one history row per acknowledged transfer";
  std::multiset<std::string> rows(history.begin(), history.end());
  for (int c = 0; c < clients; c++)
    for (const Transfer& t : run.ledgers[(size_t)c])
      EXPECT_EQ(rows.count(history_row(c, t.n)), 1u) << "client " << c << " transfer " << t.n;
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/acct.dbf"), &why)) << why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/hist.dbf"), &why)) << why;
  return acknowledged;
}

// Runs `clients` connections of `transfers` transfers each; `acct` and `hist` are the
// handles the aliases got. With `odd`, the odd-numbered clients open the accounts through
// that alias instead.
TransferRun run_transfers(const ServerHome& server, int clients, int transfers, int acct_handle,
                          int hist, const AcctAlias& odd = {}) {
  TransferRun run;
  run.ledgers.resize((size_t)clients);
  std::mutex m;
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; k++)
    threads.emplace_back([&, k] {
      auto failed = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        run.failures.push_back("client " + std::to_string(k) + ": " + what);
      };
      RawClient c;
      if (!c.connect_tcp(server.port()) || c.login() != 0) return failed("login");
      const AcctAlias mine = k % 2 == 1 && !odd.name.empty() ? odd : AcctAlias{"acct", acct_handle};
      const int acct = mine.handle;
      if (c.request(CMD_OPEN, 0, 0, 0, mine.name).h.Command != acct ||
          c.request(CMD_OPEN, 0, 0, 0, "hist").h.Command != hist)
        return failed("open");
      uint32_t seed = 17u * (uint32_t)k + 3u;
      for (int n = 0; n < transfers; n++) {
        seed = seed * 1103515245u + 12345u;
        int32_t a = (int32_t)((seed >> 8) % kAccounts) + 1,
                b = (int32_t)((seed >> 16) % (kAccounts - 1)) + 1;
        if (b >= a) b++;
        const Transfer t{n, a, b};
        if (a > b) std::swap(a, b);  // record locks in one order too
        if (c.request(CMD_BEGIN, 0).h.Command != 1) return failed("BEGIN");
        if (!lock_record(c, acct, a) || !lock_record(c, acct, b)) return failed("LOCK");
        const int32_t from = balance_of(c.request(CMD_GOTO, acct, t.from).data);
        const int32_t to = balance_of(c.request(CMD_GOTO, acct, t.to).data);
        if (from < 1 || to < 0) return failed("GOTO");
        const Reply u1 = c.request(CMD_UPDATE, acct, t.from, 0, "",
                                   person_record("ACCT" + std::to_string(t.from), from - 1));
        const Reply u2 = c.request(CMD_UPDATE, acct, t.to, 0, "",
                                   person_record("ACCT" + std::to_string(t.to), to + 1));
        const Reply ap = c.request(CMD_APPEND, hist, 0, 0, "", history_row(k, n));
        if (u1.h.Command != 0 || u2.h.Command != 0 || ap.h.Command != 0)
          return failed("journal write");
        const auto start = std::chrono::steady_clock::now();
        const Reply done = c.request(CMD_COMMIT, 0);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        {
          std::lock_guard<std::mutex> g(m);
          run.longest_commit_s = std::max(run.longest_commit_s, took);
        }
        if (!done.ok) return failed("COMMIT lost its connection");
        if (done.h.Command != 0) {
          failed("COMMIT refused with " + std::to_string(done.h.Parm1));
          c.request(CMD_ABORT, 0, 0, 0, "", "", false);
        } else {
          run.ledgers[(size_t)k].push_back(t);
        }
        c.request(CMD_UNLOCK_ALL, acct, 0, 0, "", "", false);
      }
      c.close_socket();
    });
  for (std::thread& t : threads) t.join();
  return run;
}

TEST(CommitLocks, ConcurrentTransfersRunInEitherAliasOrder) {
  constexpr int kClients = 6, kTransfers = 25;
  struct Case {
    const char* what;
    const char* conf;
    int acct, hist;
  } cases[] = {
      {"acct (updated) before hist (appended to)",
       "alias = acct data/acct.dbf\nalias = hist data/hist.dbf\n", 1, 2},
      {"hist (appended to) before acct (updated)",
       "alias = hist data/hist.dbf\nalias = acct data/acct.dbf\n", 2, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerHome server(std::string(k.conf) + "use_fsync = 1\n");
    ASSERT_NO_FATAL_FAILURE(start_bank(server));
    const TransferRun run = run_transfers(server, kClients, kTransfers, k.acct, k.hist);
    for (const std::string& f : run.failures) ADD_FAILURE() << f;
    // A commit waits for the others' commits, never for a lock wait (2 s) to run out.
    EXPECT_LT(run.longest_commit_s, 1.5) << "a commit stalled";
    server.stop();
    expect_ledgers_applied(server, run, kClients);
  }
}

// Two aliases of one file are one table: a record locked through one of them is locked
// through the other. Half the clients move money through `acctb`, which names the file of
// `acct`, with either alias named first and `hist` between them (so that the handles'
// order puts the accounts first for one half and the history first for the other, while
// the files' order is one): no COMMIT is refused, the balances still add up to what they
// were, and every acknowledged transfer is in the history once.
TEST(CommitLocks, TransfersThroughTwoAliasesOfOneFileLoseNothing) {
  constexpr int kClients = 4, kTransfers = 30;
  struct Case {
    const char* what;
    const char* conf;
    int acct, acctb, hist;
  } cases[] = {
      {"acct named first, acctb last",
       "alias = acct data/acct.dbf\nalias = hist data/hist.dbf\nalias = acctb data/acct.dbf\n", 1,
       3, 2},
      {"acctb named first, acct last",
       "alias = acctb data/acct.dbf\nalias = hist data/hist.dbf\nalias = acct data/acct.dbf\n", 3,
       1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerHome server(std::string(k.conf) + "use_fsync = 1\n");
    ASSERT_NO_FATAL_FAILURE(start_bank(server));
    const TransferRun run =
        run_transfers(server, kClients, kTransfers, k.acct, k.hist, {"acctb", k.acctb});
    for (const std::string& f : run.failures) ADD_FAILURE() << f;
    server.stop();
    EXPECT_GT(expect_ledgers_applied(server, run, kClients), 0u);
  }
}

// The files' order, seen from outside: while another connection holds `hist` whole, a
// COMMIT through the last-named alias of the accounts (a handle above hist's) first takes
// the accounts' file, the file of the first-named alias, and waits for hist holding it,
// as every commit through the first-named alias does; it never holds hist while it waits
// for the accounts. Once hist is let go the COMMIT goes through.
TEST(CommitLocks, ACommitTakesTheFilesInTheOrderOfTheirFirstAlias) {
  struct Case {
    const char* what;
    const char* conf;
    const char* last;  // the alias of the accounts named after hist
  } cases[] = {
      {"acct first, acctb last",
       "alias = acct data/acct.dbf\nalias = hist data/hist.dbf\nalias = acctb data/acct.dbf\n",
       "acctb"},
      {"acctb first, acct last",
       "alias = acctb data/acct.dbf\nalias = hist data/hist.dbf\nalias = acct data/acct.dbf\n",
       "acct"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerHome server(k.conf);
    ASSERT_TRUE(make_people(server.path("data/acct.dbf"), {{"ACCT1", 500}, {"ACCT2", 500}}));
    ASSERT_TRUE(make_events(server.path("data/hist.dbf"), {}));
    ASSERT_TRUE(server.start());
    RawClient holder, c;
    ASSERT_NO_FATAL_FAILURE(log_in(holder, server));
    ASSERT_NO_FATAL_FAILURE(log_in(c, server));
    ASSERT_EQ(holder.request(CMD_OPEN, 0, 0, 0, "hist").h.Command, 2);
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, k.last).h.Command, 3);
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "hist").h.Command, 2);
    ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(c.request(CMD_UPDATE, 3, 1, 0, "", person_record("ACCT1", 499)).h.Command, 0);
    ASSERT_EQ(c.request(CMD_APPEND, 2, 0, 0, "", history_row(0, 0)).h.Command, 0);
    ASSERT_EQ(holder.request(CMD_LOCK, 2, -1).h.Command, 0);
    ASSERT_TRUE(c.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
    // Within the commit's lock wait for hist (two seconds).
    const std::string acct = server.path("data/acct.dbf");
    EXPECT_TRUE(harness::wait_until([&] { return whole_file_holder(acct) > 0; }, 1500))
        << "the accounts' file is not taken before hist";
    holder.request(CMD_UNLOCK, 2, 0, 0, "", "", false);
    ASSERT_TRUE(holder.sync());
    const Reply done = c.receive(10000);
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(done.h.Command, 0) << done.h.Parm1;
    c.close_socket();
    holder.close_socket();
    server.stop();
    EXPECT_EQ(table_images(acct),
              (std::vector<std::string>{person_record("ACCT1", 499), person_record("ACCT2", 500)}));
    EXPECT_EQ(table_images(server.path("data/hist.dbf")),
              (std::vector<std::string>{history_row(0, 0)}));
  }
}

}  // namespace
