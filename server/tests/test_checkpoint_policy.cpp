// When checkpoints run, and what they take together (use_fsync on): the master's timer
// completes records that no connection checkpoints (it stays busy, or it died), also
// when the master is killed in the middle of one and when the disk is full; the last
// connection to close a table completes its records, and so does a clean shutdown; two
// aliases of one file are one table, so a write outside the log through one of them is
// never followed by the replay of an older image logged through the other; an alias that
// EXCHANGE moves while a commit through it waits never gets that commit's write logged
// under it into the old file; commits go on while a checkpoint reads the log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "checkpoint_fixture.h"
#include "engine/file_fault.h"
#include "server/ipc/shm.h"

using namespace vexatest;

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string log_path(const ServerHome& server) { return server.path("etc/vexalog.tts"); }

// Waits (15 s at most) until the log has no pending record, `busy` (when given) asking
// all the while so that it is never idle long enough for a checkpoint of its own.
bool completed_by_the_timer(const ServerHome& server, RawClient* busy) {
  return harness::wait_until(
      [&] {
        if (busy) {
          EXPECT_EQ(busy->request(CMD_GOTO, 1, 2).h.Command, 0);
        }
        return pending_records(log_path(server)) == 0;
      },
      15000);
}

// The process of the master's checkpoint (the second service pid of the status segment;
// it takes no slot), or 0.
pid_t checkpoint_process(const ServerHome& server) {
  harness::SharedView view;
  if (!view.attach(server.key())) return 0;
  const int32_t pid = view.info().service_pids[1];
  return pid > 0 ? (pid_t)pid : 0;
}

// A timer of 300 ms; no connection ever goes idle long enough for its own checkpoint.
std::map<std::string, std::string> timer_env(const std::string& interval_ms = "300") {
  return with(kNoIdleCheckpoint, {{"VEXA_CHECKPOINT_INTERVAL_MS", interval_ms}});
}

// How the connection that committed leaves its records to the master.
enum class Left { kStaysBusy, kKilled };

class TimerCheckpoint : public ::testing::TestWithParam<Left> {};

TEST_P(TimerCheckpoint, CompletesCommitsThatNoConnectionCheckpoints) {
  ServerHome server(kConf, false, timer_env());
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_both(c, server));
  const auto committed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(
      commit_level(c, {{1, CMD_UPDATE, 1, person_record("TIMER", 21)},
                       {2, CMD_UPDATE, 1, event_record("TIMER", "20240110", 5)}}));
  const int pending = pending_records(log_path(server));
  if (ms_since(committed) < 250) {
    EXPECT_GT(pending, 0) << "no checkpoint runs before the timer's";
  }
  if (GetParam() == Left::kKilled) kill_connections(server);
  // The connection (when alive) keeps asking: it is never idle for its own checkpoint.
  EXPECT_TRUE(completed_by_the_timer(server, GetParam() == Left::kStaysBusy ? &c : nullptr))
      << server.log_text();
  EXPECT_EQ(server.log_text().find("checkpoint failed"), std::string::npos) << server.log_text();
  EXPECT_EQ(server.log_text().find("(Checkpoint:localhost) closed"), std::string::npos)
      << "the timer's checkpoint process logs its end only at log level 3 and above";
  c.close_socket();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("TIMER", 21));
  EXPECT_EQ(table_images(server.path("data/events.dbf"))[0], event_record("TIMER", "20240110", 5));
}

INSTANTIATE_TEST_SUITE_P(Connection, TimerCheckpoint,
                         ::testing::Values(Left::kStaysBusy, Left::kKilled));

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Once a checkpoint has completed every pending record, the checkpoint start in the status
// segment says so: an idle server's timer starts no more checkpoint processes (at log
// level 3 each one logs its end), however long it waits.
TEST(TimerCheckpoint, AnIdleServerStartsNoCheckpointOnceNothingIsPending) {
  ServerHome server(std::string(kConf) + "log_level = 3\n", false, timer_env());
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  const std::string ended = "(Checkpoint:localhost) closed";
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_both(c, server));
  ASSERT_NO_FATAL_FAILURE(commit_level(c, {{1, CMD_UPDATE, 1, person_record("TIMER", 21)}}));
  // Busy, so that the master's timer completes the records; then idle (and never idle
  // long enough for a checkpoint of its own), with its tables open.
  EXPECT_TRUE(completed_by_the_timer(server, &c)) << server.log_text();
  // The run that completed them has ended, and left the start at 0 before it ended.
  ASSERT_TRUE(server.log_has(ended, 10000)) << server.log_text();
  const size_t runs = count_of(server.log_text(), ended);
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server.key()));
  EXPECT_EQ(view.info().checkpoint_from, 0) << "the checkpoint start still names completed records";
  usleep(6 * 300 * 1000);  // six timer intervals
  EXPECT_EQ(count_of(server.log_text(), ended), runs) << server.log_text();
  EXPECT_EQ(view.info().checkpoint_from, 0);
  c.close_socket();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("TIMER", 21));
}

// The master is killed while its checkpoint process has synced the tables and not yet
// completed the records (held there by the test seam); alone, or together with that
// process. After the restart every answered commit is in its table and the indexes equal
// a rebuild.
enum class Killed { kMaster, kMasterAndCheckpoint };

class TimerCheckpointCrash : public ::testing::TestWithParam<Killed> {};

TEST_P(TimerCheckpointCrash, KillOfTheMasterInTheMiddleLosesNoAnsweredCommit) {
  ServerHome server(kConf, false, with(timer_env(), {{"VEXA_CHECKPOINT_TIMER_PAUSE_MS", "2000"}}));
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  Expected want;
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    want = run_commits(c);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_TRUE(server.log_has("Checkpoint process pauses", 15000)) << server.log_text();
    const pid_t checkpoint = checkpoint_process(server);
    ASSERT_GT(checkpoint, 0);
    EXPECT_GT(pending_records(log_path(server)), 0) << "the checkpoint has completed nothing yet";
    if (GetParam() == Killed::kMasterAndCheckpoint) {
      kill(checkpoint, SIGKILL);
      EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(checkpoint); }, 10000));
    }
    kill_connections(server);
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  expect_tables(server, want, "after the restart");
  EXPECT_EQ(pending_records(log_path(server)), 0);
}

INSTANTIATE_TEST_SUITE_P(KillOf, TimerCheckpointCrash,
                         ::testing::Values(Killed::kMaster, Killed::kMasterAndCheckpoint));

// The disk is full when the timer's checkpoint syncs the table: the server's log names
// the table, the records stay pending; once space returns the next timer completes them.
TEST(TimerCheckpoint, FullDiskKeepsTheRecordsPendingAndTheNextTimerCompletesThem) {
  if (!file_fault_available()) GTEST_SKIP() << "this build has no full-disk seam";
  char name[] = "/tmp/vexafaultsXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string control = name;
  {
    // A longer timer: the disk fills up right after the commit, before the first one.
    ServerHome server(kConf, false, with(timer_env("2000"), {{FILE_FAULT_ENV, control}}));
    ASSERT_EQ(0, file_fault_create(control.c_str()));
    ASSERT_NO_FATAL_FAILURE(make_tables(server));
    ASSERT_TRUE(server.start());
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    const auto committed = Clock::now();
    ASSERT_NO_FATAL_FAILURE(commit_level(c, {{1, CMD_UPDATE, 1, person_record("FULL", 21)}}));
    file_fault_fail_syncs(true);
    file_fault_arm(0);
    ASSERT_LT(ms_since(committed), 1500) << "the machine is too slow for this test's timer";
    const int pending = pending_records(log_path(server));
    ASSERT_GT(pending, 0);
    EXPECT_TRUE(
        server.log_has("cannot be written to disk: its committed records stay pending", 15000))
        << server.log_text();
    EXPECT_TRUE(server.log_has("Timer checkpoint failed", 5000)) << server.log_text();
    EXPECT_GT(file_fault_failures(), 0);
    EXPECT_EQ(pending_records(log_path(server)), pending);
    file_fault_disarm();
    EXPECT_TRUE(harness::wait_until([&] { return pending_records(log_path(server)) == 0; }, 15000))
        << server.log_text();
    c.close_socket();
    server.stop();
    EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("FULL", 21));
  }
  unlink(control.c_str());
}

// A checkpoint that reads the log's levels holds no commit back: it takes what the log
// holds under the log's semaphore and reads the levels once it has given it back. The
// timer's checkpoint is held there (by the test seam) while another connection appends,
// commits and is answered; a commit marked then is completed by a later checkpoint.
TEST(TimerCheckpoint, CommitsGoOnWhileACheckpointReadsTheLog) {
  static constexpr const char* kHold = "data/reading.hold";  // relative to the server's home
  ServerHome server(kConf, false, with(timer_env(), {{"VEXA_CHECKPOINT_READ_HOLD_FILE", kHold}}));
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  const std::string hold = server.path(kHold);
  { std::ofstream(hold.c_str()) << "held\n"; }
  ASSERT_TRUE(server.start());
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(open_both(a, server));
  ASSERT_NO_FATAL_FAILURE(open_both(b, server));
  ASSERT_NO_FATAL_FAILURE(commit_level(a, {{1, CMD_UPDATE, 1, person_record("BEFORE", 21)}}));
  ASSERT_TRUE(server.log_has("reads the log", 15000)) << server.log_text();
  const int pending = pending_records(log_path(server));
  ASSERT_GT(pending, 0);
  ASSERT_NO_FATAL_FAILURE(
      commit_level(b, {{1, CMD_UPDATE, 2, person_record("WHILE", 33)},
                       {2, CMD_UPDATE, 1, event_record("WHILE", "20240112", 7)}}));
  EXPECT_EQ(server.log_text().find("has read the log"), std::string::npos)
      << "the commit waited for the checkpoint's reading\n"
      << server.log_text();
  EXPECT_GT(pending_records(log_path(server)), pending) << "nothing is completed while it reads";
  unlink(hold.c_str());
  // The held checkpoint completes the first commit; the second one's, registered while it
  // read, is left for a later one, which completes it.
  EXPECT_TRUE(completed_by_the_timer(server, &a)) << server.log_text();
  EXPECT_EQ(server.log_text().find("checkpoint failed"), std::string::npos) << server.log_text();
  a.close_socket();
  b.close_socket();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("BEFORE", 21));
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[1], person_record("WHILE", 33));
  EXPECT_EQ(table_images(server.path("data/events.dbf"))[0], event_record("WHILE", "20240112", 7));
}

// The last connection that has a table open completes its records when it closes it (or
// when it ends with it open); a close while another connection still has the table open
// leaves them to that one.
TEST(CloseCheckpoint, TheLastCloseOfATableCompletesItsRecords) {
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(open_both(a, server));
  ASSERT_NO_FATAL_FAILURE(open_both(b, server));
  ASSERT_NO_FATAL_FAILURE(commit_level(a, {{1, CMD_UPDATE, 1, person_record("CLOSED", 21)}}));
  ASSERT_NO_FATAL_FAILURE(
      commit_level(a, {{2, CMD_UPDATE, 1, event_record("ENDED", "20240111", 6)}}));
  const int both = pending_records(log_path(server));
  ASSERT_GT(both, 0);

  a.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  ASSERT_TRUE(a.sync());
  EXPECT_EQ(pending_records(log_path(server)), both) << "b still has people open";
  b.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  ASSERT_TRUE(b.sync());
  const int events_only = pending_records(log_path(server));
  EXPECT_LT(events_only, both) << "the last close of people completed its level";
  EXPECT_GT(events_only, 0) << "events is still open: its level waits";

  a.request(CMD_CLOSE, 2, 0, 0, "", "", false);
  ASSERT_TRUE(a.sync());
  EXPECT_EQ(pending_records(log_path(server)), events_only) << "b still has events open";
  // b ends with events open: the last to have it.
  b.close_socket();
  EXPECT_TRUE(harness::wait_until([&] { return pending_records(log_path(server)) == 0; }, 10000));
  a.close_socket();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("CLOSED", 21));
  EXPECT_EQ(table_images(server.path("data/events.dbf"))[0], event_record("ENDED", "20240111", 6));
}

// A clean shutdown completes what a killed connection left pending.
TEST(ShutdownCheckpoint, CleanShutdownCompletesWhatAKilledConnectionLeft) {
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    ASSERT_NO_FATAL_FAILURE(commit_level(c, {{1, CMD_UPDATE, 1, person_record("SHUTDOWN", 21)}}));
    kill_connections(server);
  }
  ASSERT_GT(pending_records(log_path(server)), 0);
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(pending_records(log_path(server)), 0) << server.log_text();
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("SHUTDOWN", 21));
}

// Two aliases of one file. One connection commits through `people` (record 1) and
// another through the second alias (record 2); then a write outside the log through the
// second alias changes record 1. Its checkpoint must complete both levels, the one logged
// through `people` too: left pending, the replay after a crash would bring record 1's
// older logged image back over the direct write.
struct SecondAlias {
  const char* name;
  const char* line;  // the second alias line
  bool linked_dir;   // data2 is a symbolic link to data
};

class TwoAliasesOfOneFile : public ::testing::TestWithParam<SecondAlias> {};

TEST_P(TwoAliasesOfOneFile, AreCheckpointedAsOneTable) {
  ServerHome server(std::string(kConf) + GetParam().line, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  if (GetParam().linked_dir) {
    ASSERT_EQ(symlink(server.path("data").c_str(), server.path("data2").c_str()), 0);
  }
  ASSERT_TRUE(server.start());
  {
    RawClient a, b;
    ASSERT_NO_FATAL_FAILURE(log_in(a, server));
    ASSERT_NO_FATAL_FAILURE(log_in(b, server));
    ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(b.request(CMD_OPEN, 0, 0, 0, "folks").h.Command, 3);
    ASSERT_NO_FATAL_FAILURE(commit_level(a, {{1, CMD_UPDATE, 1, person_record("LOGGED", 21)}}));
    ASSERT_NO_FATAL_FAILURE(commit_level(b, {{3, CMD_UPDATE, 2, person_record("FOLKS", 41)}}));
    ASSERT_GT(pending_records(log_path(server)), 0);
    ASSERT_EQ(b.request(CMD_UPDATE, 3, 1, 0, "", person_record("DIRECT", 70)).h.Command, 0);
    EXPECT_EQ(pending_records(log_path(server)), 0)
        << "both levels wrote the file the direct write changes";
    kill_connections(server);
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  const auto people = table_images(server.path("data/people.dbf"));
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0], person_record("DIRECT", 70));
  EXPECT_EQ(people[1], person_record("FOLKS", 41));
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TwoAliasesOfOneFile,
    ::testing::Values(SecondAlias{"DotSlash", "alias = folks ./data/people.dbf\n", false},
                      SecondAlias{"LinkedDirectory", "alias = folks data2/people.dbf\n", true}),
    [](const ::testing::TestParamInfo<SecondAlias>& i) { return std::string(i.param.name); });

// EXCHANGE moves an alias while a commit through it waits for the whole-file lock of
// another of its tables. The move completes the old file's levels under that file's
// whole-file lock and counts itself before it lets go; the waiting commit, once it holds
// its locks, finds the alias moved and is refused with its level open. Were it applied,
// its write to the old file would be logged under the alias that names the new file now,
// and the replay after a crash would write it into the new file.
TEST(AliasMove, ACommitWaitingThroughAnExchangeNeverLandsUnderTheMovedAlias) {
  const std::string user = current_user();
  // first: handle 1, taken before people (2) by every commit.
  ServerHome server(
      "alias = first data/first.dbf\n" + std::string(kConf) + "exchange_allow = " + user + "\n",
      false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(make_people(server.path("data/first.dbf"), {{"FIRST", 1}}));
  ASSERT_TRUE(make_people(server.path("data/other.dbf"), {{"OTHER", 1}}));
  ASSERT_TRUE(server.start());
  {
    RawClient w, t, e;
    ASSERT_NO_FATAL_FAILURE(log_in(w, server));
    ASSERT_NO_FATAL_FAILURE(log_in(t, server));
    ASSERT_NO_FATAL_FAILURE(log_in(e, server));
    ASSERT_EQ(w.request(CMD_OPEN, 0, 0, 0, "first").h.Command, 1);
    ASSERT_EQ(w.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 2);
    ASSERT_EQ(t.request(CMD_OPEN, 0, 0, 0, "first").h.Command, 1);
    ASSERT_GT(w.request(CMD_BEGIN, 0).h.Command, 0);
    ASSERT_EQ(w.request(CMD_UPDATE, 1, 1, 0, "", person_record("FIRSTW", 2)).h.Command, 0);
    ASSERT_EQ(w.request(CMD_UPDATE, 2, 1, 0, "", person_record("MOVED", 3)).h.Command, 0);
    ASSERT_EQ(t.request(CMD_LOCK, 1, -1).h.Command, 0);
    const auto asked = Clock::now();
    ASSERT_TRUE(w.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);  // waits for first
    usleep(300 * 1000);
    const Reply moved = e.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf");
    ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
    t.request(CMD_UNLOCK, 1, -1, 0, "", "", false);
    ASSERT_TRUE(t.sync());
    ASSERT_LT(ms_since(asked), 1800)
        << "the commit's lock wait ran out before the exchange was done";
    const Reply commit = w.receive(30000);
    ASSERT_TRUE(commit.ok);
    EXPECT_EQ(commit.h.Command, REPLY_ERROR);
    EXPECT_EQ(commit.h.Parm1, ERR_TABLE_MOVED);
    w.request(CMD_ABORT, 0, 0, 0, "", "", false);
    ASSERT_TRUE(w.sync());
    kill_connections(server);
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/other.dbf")),
            std::vector<std::string>{person_record("OTHER", 1)})
      << "a write logged through people before the move landed in the file it names now";
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("SMITH", 20));
  EXPECT_EQ(table_images(server.path("data/first.dbf"))[0], person_record("FIRST", 1));
  EXPECT_EQ(pending_records(log_path(server)), 0);
}

// A commit gives its table's whole-file lock back while its log sync runs (held there by
// the test seam): a move that comes in that gap finds the level marked and not applied
// and refuses; once the commit is done the same move goes through, and the commit's
// write stays in the old file, where the replay never looks for it again.
TEST(AliasMove, AnExchangeInTheCommitsSyncGapWaitsForTheCommit) {
  const std::string user = current_user();
  ServerHome server(std::string(kConf) + "exchange_allow = " + user + "\n", false,
                    with(kNoIdleCheckpoint, {{"VEXA_TTS_GAP_PAUSE_MS", "1500"}}));
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(make_people(server.path("data/other.dbf"), {{"OTHER", 1}}));
  ASSERT_TRUE(server.start());
  {
    RawClient w, e;
    ASSERT_NO_FATAL_FAILURE(log_in(w, server));
    ASSERT_NO_FATAL_FAILURE(log_in(e, server));
    ASSERT_EQ(w.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_GT(w.request(CMD_BEGIN, 0).h.Command, 0);
    ASSERT_EQ(w.request(CMD_UPDATE, 1, 1, 0, "", person_record("GAPPED", 3)).h.Command, 0);
    ASSERT_TRUE(w.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
    usleep(300 * 1000);  // the commit is in its gap
    const Reply early = e.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf");
    EXPECT_EQ(early.h.Command, REPLY_ERROR);
    EXPECT_EQ(early.h.Parm1, ERR_LOCKED);
    const Reply commit = w.receive(30000);
    ASSERT_TRUE(commit.ok);
    ASSERT_EQ(commit.h.Command, 0) << commit.h.Parm1;
    const Reply moved = e.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf");
    ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
    kill_connections(server);
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/other.dbf")),
            std::vector<std::string>{person_record("OTHER", 1)});
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("GAPPED", 3));
  EXPECT_EQ(pending_records(log_path(server)), 0);
}

}  // namespace
