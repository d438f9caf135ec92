// Commits of several connections on one table with use_fsync: a commit that only updates
// (deletes, recalls) records of a table gives the table's whole-file lock back while its
// log sync runs, so such commits share log syncs as commits on different tables do. The
// gap between a commit's log sync and its writes is exercised with the test seam that
// holds every commit there (VEXA_TTS_GAP_PAUSE_MS): a connection killed in it has its
// commit finished by the server (or by the next start, the master killed too) while
// another commit of the same table goes on undisturbed; a LOCK -1 arriving in it waits
// for the commit; a whole-file lock held elsewhere before the COMMIT still refuses it
// with nothing applied; a commit whose table is held elsewhere when its gap is over waits
// for the holder in the system and goes on when it lets go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <fstream>
#include <thread>

#include "engine/lock.h"
#include "server/ipc/shm.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

constexpr const char* kConf =
    "alias = people data/people.dbf\nalias = events data/events.dbf\nuse_fsync = 1\n";
// No idle checkpoint while a test runs its steps.
const std::map<std::string, std::string> kNoIdleCheckpoint{{"VEXA_CHECKPOINT_IDLE_MS", "600000"}};
// Every commit waits this long between its log sync and its writes.
constexpr int kGapMs = 800;

std::map<std::string, std::string> with_gap() {
  auto env = kNoIdleCheckpoint;
  env["VEXA_TTS_GAP_PAUSE_MS"] = std::to_string(kGapMs);
  return env;
}

std::vector<std::string> initial_people() {
  return {person_record("SMITH", 20), person_record("JONES", 40), person_record("BROWN", 30)};
}

void make_tables(const ServerHome& server) {
  ASSERT_TRUE(
      make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
  ASSERT_TRUE(
      make_events(server.path("data/events.dbf"), {event_record("OPENING", "20240105", 10)}));
}

void open_people(RawClient& c, const ServerHome& server) {
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
}

// The worker process of the connection that logged in last (the newest used slot).
pid_t newest_worker(const ServerHome& server, const std::vector<pid_t>& known) {
  harness::SharedView view;
  if (!view.attach(server.key())) return 0;
  for (pid_t p : view.used_pids())
    if (std::find(known.begin(), known.end(), p) == known.end()) return p;
  return 0;
}

// Commit marks in the log written by process `pid`.
int marks_of(const ServerHome& server, pid_t pid) {
  int n = 0;
  for (const auto& l : read_log(server.path("etc/vexalog.tts")))
    n += l.rec.Pid == pid && l.rec.Connection == pid ? 1 : 0;
  return n;
}

void kill_connections(const ServerHome& server) {
  harness::SharedView view;
  if (!view.attach(server.key())) return;
  for (pid_t pid : view.used_pids()) {
    kill(pid, SIGKILL);
    EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(pid); }, 10000));
  }
}

int pending_records(const ServerHome& server) {
  int n = 0;
  for (const auto& l : read_log(server.path("etc/vexalog.tts"))) n += l.rec.Mode > 0 ? 1 : 0;
  return n;
}

void expect_people(const ServerHome& server, const std::vector<std::string>& want,
                   const std::string& what) {
  EXPECT_EQ(table_images(server.path("data/people.dbf")), want) << what;
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << what << ": " << why;
}

// Begins a level with one UPDATE of people and sends its COMMIT without waiting.
void update_and_send_commit(RawClient& c, int32_t recno, const std::string& image) {
  ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(c.request(CMD_UPDATE, 1, recno, 0, "", image).h.Command, 0);
  ASSERT_TRUE(c.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
}

// Eight connections commit one-update transactions on their own records of one table:
// they share log syncs (fewer syncs than commits), none is refused, no table file is
// synced on the way, and afterwards every record holds its last committed image.
TEST(CommitOneTable, CommitsOfEightConnectionsOnOneTableShareLogSyncs) {
  constexpr int kClients = 8, kCommits = 20;
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  std::vector<Person> rows;
  for (int i = 0; i < kClients * 2; i++)
    rows.push_back({std::string("P").append(std::to_string(i)), i});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), rows));
  ASSERT_TRUE(make_events(server.path("data/events.dbf"), {}));
  ASSERT_TRUE(server.start());
  std::vector<RawClient> clients(kClients);
  for (RawClient& c : clients) ASSERT_NO_FATAL_FAILURE(open_people(c, server));
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server.key()));
  auto counters = [&] {
    return std::make_pair(__atomic_load_n(&view.info().syncs, __ATOMIC_SEQ_CST),
                          __atomic_load_n(&view.info().log_syncs, __ATOMIC_SEQ_CST));
  };
  const auto before = counters();
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  auto image = [](int32_t recno, int i) {
    return person_record(std::string("C").append(std::to_string(recno)) + "-" + std::to_string(i),
                         i);
  };
  for (int k = 0; k < kClients; k++)
    threads.emplace_back([&, k] {
      RawClient& c = clients[(size_t)k];
      for (int i = 0; i < kCommits; i++) {
        const int32_t recno = 2 * k + 1 + i % 2;  // two records of its own, in turn
        const bool ok = c.request(CMD_BEGIN, 0).h.Command == 1 &&
                        c.request(CMD_UPDATE, 1, recno, 0, "", image(recno, i)).h.Command == 0 &&
                        c.request(CMD_COMMIT, 0).h.Command == 0;
        if (!ok) refused++;
      }
    });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(refused.load(), 0);
  const auto after = counters();
  const uint32_t log_syncs = after.second - before.second;
  EXPECT_EQ((after.first - before.first) - log_syncs, 0u)
      << "no table file is synced on the way of a commit";
  EXPECT_GE(log_syncs, 1u);
  EXPECT_LT(log_syncs, (uint32_t)(kClients * kCommits))
      << "commits on one table share their log syncs";
  std::printf("%d commits on one table, %u log syncs\n", kClients * kCommits, log_syncs);
  for (auto& c : clients) c.close_socket();
  server.stop();
  EXPECT_EQ(pending_records(server), 0) << "completed when the connections ended";
  const auto images = table_images(server.path("data/people.dbf"));
  ASSERT_EQ(images.size(), (size_t)(kClients * 2));
  for (int k = 0; k < kClients; k++)
    for (int j = 0; j < 2; j++) {
      const int32_t recno = 2 * k + 1 + j;
      EXPECT_EQ(images[(size_t)recno - 1], image(recno, kCommits - 2 + j)) << "record " << recno;
    }
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
}

// How the server goes down once connection A was killed between its log sync and its
// writes.
enum class Down { kMasterAfterTheFinisher, kMasterWithTheWorker };

class CommitKilledInTheGap : public ::testing::TestWithParam<Down> {};

// A is killed between its log sync and its writes while B commits on the same table
// beside it (B took the table and its guard while A was in the gap). B's commit is
// answered and its record intact; A's level, durable in the log, is finished by the
// master (or by the next start when the master dies with the worker); after a restart
// every answered commit and A's level are there, and the tags equal a rebuild.
TEST_P(CommitKilledInTheGap, OtherCommitOfTheTableIsIntactAndTheKilledOneIsFinished) {
  ServerHome server(kConf, false, with_gap());
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  std::vector<std::string> want = initial_people();
  {
    RawClient a, b, d;
    ASSERT_NO_FATAL_FAILURE(open_people(a, server));
    const pid_t a_worker = newest_worker(server, {});
    ASSERT_GT(a_worker, 0);
    ASSERT_NO_FATAL_FAILURE(open_people(b, server));
    const pid_t b_worker = newest_worker(server, {a_worker});
    ASSERT_GT(b_worker, 0);
    ASSERT_NO_FATAL_FAILURE(open_people(d, server));
    // An answered commit of B first: it must survive whatever follows.
    ASSERT_EQ(b.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(b.request(CMD_UPDATE, 1, 3, 0, "", person_record("BFIRST", 33)).h.Command, 0);
    ASSERT_EQ(b.request(CMD_COMMIT, 0).h.Command, 0);
    want[2] = person_record("BFIRST", 33);

    ASSERT_NO_FATAL_FAILURE(update_and_send_commit(a, 1, person_record("AGAP", 11)));
    ASSERT_TRUE(harness::wait_until([&] { return marks_of(server, a_worker) == 1; }, 5000));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(kGapMs / 8));  // past its log sync, in its gap
    ASSERT_NO_FATAL_FAILURE(update_and_send_commit(b, 2, person_record("BBESIDE", 22)));
    // B took the table and its guard beside A's and marked its level.
    ASSERT_TRUE(harness::wait_until([&] { return marks_of(server, b_worker) == 2; }, 5000));
    if (GetParam() == Down::kMasterWithTheWorker) {
      const auto pids = server.read_pid_file();
      ASSERT_FALSE(pids.empty());
      kill((pid_t)pids[0], SIGKILL);
    }
    ASSERT_EQ(kill(a_worker, SIGKILL), 0);
    EXPECT_TRUE(a.closed_by_server(10000)) << "A's commit is never answered";
    want[0] = person_record("AGAP", 11);  // its mark was synced: the level is committed
    if (GetParam() == Down::kMasterAfterTheFinisher) {
      const Reply r = b.receive(10000);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.h.Command, 0) << "B's commit beside the killed one: " << r.h.Parm1;
      want[1] = person_record("BBESIDE", 22);
      // The master finishes A's level; the table is writable again.
      EXPECT_TRUE(
          harness::wait_until([&] { return d.request(CMD_GOTO, 1, 1).data == want[0]; }, 15000))
          << "the killed commit is finished by the server";
      EXPECT_EQ(d.request(CMD_GOTO, 1, 2).data, want[1]);
      EXPECT_EQ(d.request(CMD_GOTO, 1, 3).data, want[2]);
      EXPECT_TRUE(
          harness::wait_until([&] { return d.request(CMD_LOCK, 1, 1).h.Command == 0; }, 15000))
          << "A's record lock goes once its level is finished";
      ASSERT_EQ(d.request(CMD_UPDATE, 1, 1, 0, "", person_record("DAFTER", 44)).h.Command, 0);
      want[0] = person_record("DAFTER", 44);
      kill_connections(server);  // nothing is completed on the way out
    } else {
      // B's mark is in the log: its level is committed whether or not B was answered.
      const Reply r = b.receive(kGapMs * 4);
      if (r.ok) {
        EXPECT_EQ(r.h.Command, 0) << r.h.Parm1;
      }
      want[1] = person_record("BBESIDE", 22);
      kill_connections(server);
    }
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  expect_people(server, want, "after the restart");
  EXPECT_EQ(pending_records(server), 0);
}

INSTANTIATE_TEST_SUITE_P(Down, CommitKilledInTheGap,
                         ::testing::Values(Down::kMasterAfterTheFinisher,
                                           Down::kMasterWithTheWorker));

// A LOCK -1 that arrives while a commit of the table is between its log sync and its
// writes is not granted in the gap (the commit could not take the table back for its
// writes): it waits for the commit, which is answered, and is granted after it.
TEST(CommitOneTable, LockOfTheWholeTableInTheGapWaitsForTheCommit) {
  ServerHome server(kConf, false, with_gap());
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  RawClient a, c;
  ASSERT_NO_FATAL_FAILURE(open_people(a, server));
  ASSERT_NO_FATAL_FAILURE(open_people(c, server));
  ASSERT_NO_FATAL_FAILURE(update_and_send_commit(a, 1, person_record("AGAP", 11)));
  std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs / 4));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.request(CMD_LOCK, 1, -1, 0, "", "", false).ok);
  EXPECT_FALSE(c.receive(kGapMs / 4).ok)
      << "LOCK -1 granted while a commit of the table is in its gap";
  const Reply committed = a.receive(10000);
  ASSERT_TRUE(committed.ok);
  EXPECT_EQ(committed.h.Command, 0) << "the commit is refused: " << committed.h.Parm1;
  const Reply locked = c.receive(10000);
  ASSERT_TRUE(locked.ok);
  EXPECT_EQ(locked.h.Command, 0) << "LOCK -1 after the commit: " << locked.h.Parm1;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 5.0);
  EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("AGAP", 11))
      << "applied before the lock was granted";
  // The lock is the client's now: A's next commit on the table waits for it and is
  // refused after its lock wait, with nothing applied; after UNLOCK it goes through.
  ASSERT_EQ(a.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(a.request(CMD_UPDATE, 1, 2, 0, "", person_record("ALATER", 12)).h.Command, 0);
  const Reply refused = a.request(CMD_COMMIT, 0);
  EXPECT_EQ(refused.h.Command, -1);
  EXPECT_EQ(refused.h.Parm1, ERR_LOCKED);
  EXPECT_EQ(c.request(CMD_GOTO, 1, 2).data, person_record("JONES", 40));
  c.request(CMD_UNLOCK, 1, -1, 0, "", "", false);
  ASSERT_TRUE(c.sync());
  EXPECT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(c.request(CMD_GOTO, 1, 2).data, person_record("ALATER", 12));
  a.close_socket();
  c.close_socket();
  server.stop();
  expect_people(
      server, {person_record("AGAP", 11), person_record("ALATER", 12), person_record("BROWN", 30)},
      "after the stop");
}

// A whole-file lock held elsewhere before the COMMIT refuses it with nothing applied and
// the level open, whether the level only updates the table or also appends to it.
TEST(CommitOneTable, WholeFileLockHeldElsewhereRefusesTheCommitWithNothingApplied) {
  struct Case {
    const char* what;
    bool append;
  } cases[] = {{"updates only", false}, {"update and append", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerHome server(kConf, false, kNoIdleCheckpoint);
    ASSERT_NO_FATAL_FAILURE(make_tables(server));
    ASSERT_TRUE(server.start());
    RawClient a, c;
    ASSERT_NO_FATAL_FAILURE(open_people(a, server));
    ASSERT_NO_FATAL_FAILURE(open_people(c, server));
    ASSERT_EQ(c.request(CMD_LOCK, 1, -1).h.Command, 0);
    ASSERT_EQ(a.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(a.request(CMD_UPDATE, 1, 1, 0, "", person_record("NEWNAME", 21)).h.Command, 0);
    if (k.append) {
      ASSERT_EQ(a.request(CMD_APPEND, 1, 0, 0, "", person_record("ADDED", 5)).h.Command, 0);
    }
    const Reply refused = a.request(CMD_COMMIT, 0);
    EXPECT_EQ(refused.h.Command, -1);
    EXPECT_EQ(refused.h.Parm1, ERR_LOCKED);
    EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("SMITH", 20)) << "nothing applied";
    for (const auto& l : read_log(server.path("etc/vexalog.tts")))
      EXPECT_NE(l.rec.Connection, l.rec.Pid) << "no mark";
    c.request(CMD_UNLOCK, 1, -1, 0, "", "", false);
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0) << "the level stayed open";
    EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("NEWNAME", 21));
    a.close_socket();
    c.close_socket();
    server.stop();
    std::vector<std::string> want = initial_people();
    want[0] = person_record("NEWNAME", 21);
    if (k.append) want.push_back(person_record("ADDED", 5));
    expect_people(server, want, k.what);
  }
}

// What the process is waiting for in the system (/proc/<pid>/wchan), "" when it runs.
std::string waiting_in(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string what;
  std::getline(in, what);
  return what == "0" ? std::string() : what;
}

// A commit that gave its table back for the log sync finds it held by another process
// when its gap is over (here the test itself holds a byte of the file's whole-file range
// that no record uses): it waits for the holder in the system's lock wait (not in sleeps
// between tries), with nothing applied meanwhile; once the holder lets go it takes the
// table, applies its write and is answered, and the connection commits again as before.
TEST(CommitOneTable, ACommitWaitsInTheSystemForWhoeverHoldsItsTableAfterTheGap) {
  ServerHome server(kConf, false, with_gap());
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  RawClient a, c;
  ASSERT_NO_FATAL_FAILURE(open_people(a, server));
  const pid_t worker = newest_worker(server, {});
  ASSERT_GT(worker, 0);
  ASSERT_NO_FATAL_FAILURE(open_people(c, server));
  ASSERT_NO_FATAL_FAILURE(update_and_send_commit(a, 1, person_record("AWAITS", 11)));
  // Once the mark is in the log the commit gives the table back for its sync; the test
  // takes a byte of the whole-file range then, in the commit's gap.
  ASSERT_TRUE(harness::wait_until([&] { return marks_of(server, worker) == 1; }, 10000));
  const int fd = open(server.path("data/people.dbf").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = LOCK_FILE_LENGTH / 2;
  fl.l_len = 1;
  ASSERT_TRUE(harness::wait_until([&] { return fcntl(fd, F_SETLK, &fl) == 0; }, 10000))
      << "the commit kept its table through its log sync";
  // The system's lock wait ("fcntl_setlk"), not a sleep ("hrtimer_nanosleep").
  EXPECT_TRUE(harness::wait_until(
      [&] {
        const std::string in = waiting_in(worker);
        return in.find("setlk") != std::string::npos || in.find("lock") != std::string::npos;
      },
      10000))
      << "the commit does not wait in the system for the table (" << waiting_in(worker) << ")";
  EXPECT_FALSE(a.receive(100).ok) << "answered while its table is held elsewhere";
  EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("SMITH", 20)) << "applied meanwhile";
  fl.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  close(fd);
  const Reply committed = a.receive(10000);
  ASSERT_TRUE(committed.ok);
  EXPECT_EQ(committed.h.Command, 0) << "the commit is refused: " << committed.h.Parm1;
  EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("AWAITS", 11));
  ASSERT_EQ(a.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(a.request(CMD_UPDATE, 1, 2, 0, "", person_record("ANEXT", 12)).h.Command, 0);
  EXPECT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
  a.close_socket();
  c.close_socket();
  server.stop();
  expect_people(
      server, {person_record("AWAITS", 11), person_record("ANEXT", 12), person_record("BROWN", 30)},
      "after the stop");
}

}  // namespace
