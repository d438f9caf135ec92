// Checkpoints with use_fsync: a COMMIT is answered after its one log sync and its records
// stay pending until a checkpoint has synced the tables its level wrote. Every answered
// commit survives a kill -9 of its connection process and of the master before any
// checkpoint ran; a write outside the log first completes the pending levels of its
// table, so no replay brings an older logged image back over it; the process finishing
// an ended connection's commit leaves the levels that connection had fully applied
// alone; a checkpoint on a full disk reports, refuses the write waiting for it and keeps
// the records pending. (The rollforward's rule for a pending write that a later completed
// write covers is tested on written logs in test_rollforward.cpp.)
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "engine/file_fault.h"
#include "server/ipc/shm.h"
#include "checkpoint_fixture.h"

using namespace vexatest;

namespace {

// How the server goes down after the commits were answered, before any checkpoint.
enum class Crash { kConnectionThenMaster, kConnectionAndMasterAtOnce };

class CheckpointCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(CheckpointCrash, EveryAnsweredCommitSurvivesAKillBeforeTheCheckpoint) {
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  Expected want;
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    want = run_commits(c);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_GT(pending_records(server.path("etc/vexalog.tts")), 0)
        << "the commits wait for a checkpoint";
    kill_connections(server);
    if (GetParam() == Crash::kConnectionThenMaster) {
      // The server goes on: another connection reads what the killed one committed.
      RawClient d;
      ASSERT_NO_FATAL_FAILURE(open_both(d, server));
      EXPECT_EQ(d.request(CMD_GOTO, 1, 1).data, person_record("BETA", 22));
      EXPECT_EQ(d.request(CMD_RECORD_COUNT, 1).h.Parm2, 5);
      EXPECT_GT(pending_records(server.path("etc/vexalog.tts")), 0);
      kill_connections(server);
    }
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  expect_tables(server, want, "after the restart");
  EXPECT_EQ(pending_records(server.path("etc/vexalog.tts")), 0);
}

INSTANTIATE_TEST_SUITE_P(KillOf, CheckpointCrash,
                         ::testing::Values(Crash::kConnectionThenMaster,
                                           Crash::kConnectionAndMasterAtOnce));

// A direct write of a record that a pending committed level wrote: the level is
// checkpointed (completed) first, so the restart after a kill -9 keeps the direct write.
// Without that checkpoint the replay would run the older logged image over it.
TEST(Checkpoint, DirectWriteAfterAPendingCommitIsNeverRunOverByTheReplay) {
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  {
    RawClient a, b;
    ASSERT_NO_FATAL_FAILURE(open_both(a, server));
    ASSERT_NO_FATAL_FAILURE(open_both(b, server));
    ASSERT_NO_FATAL_FAILURE(
        commit_level(a, {{1, CMD_UPDATE, 1, person_record("LOGGED", 21)},
                         {2, CMD_UPDATE, 1, event_record("LOGGED", "20240107", 12)}}));
    ASSERT_NO_FATAL_FAILURE(
        commit_level(a, {{2, CMD_UPDATE, 1, event_record("LATER", "20240108", 13)}}));
    EXPECT_GT(pending_records(server.path("etc/vexalog.tts")), 0);
    // Another connection writes the same records outside any transaction.
    ASSERT_EQ(b.request(CMD_UPDATE, 1, 1, 0, "", person_record("DIRECT", 70)).h.Command, 0);
    ASSERT_EQ(b.request(CMD_DELETE, 2, 1).h.Command, 0);
    EXPECT_EQ(pending_records(server.path("etc/vexalog.tts")), 0)
        << "both levels wrote people or events: completed before the direct writes";
    kill_connections(server);
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  const auto people = table_images(server.path("data/people.dbf"));
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0], person_record("DIRECT", 70));
  const auto events = table_images(server.path("data/events.dbf"));
  ASSERT_EQ(events.size(), 1u);
  std::string deleted = event_record("LATER", "20240108", 13);
  deleted[0] = '*';
  EXPECT_EQ(events[0], deleted);
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/events.dbf"), &why)) << why;
}

// A connection dies in the middle of a commit (killed at the point after its write was
// applied): the master's finisher completes that level and leaves the level it committed
// before alone, though its records are still pending: running it again would bring back
// the image that another connection has written over since.
TEST(Checkpoint, FinisherOfAKilledCommitLeavesFullyAppliedLevelsAlone) {
  // Points of the killed process: its first level journals (1), syncs the log (2),
  // applies (3), is stamped (4) and answered (5); the second journals (6), syncs (7) and
  // dies after applying (8). The other connection passes five points only.
  ServerHome server(kConf, false, with(kNoIdleCheckpoint, {{"VEXA_TTS_CRASH_POINT", "8"}}));
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  RawClient x, y;
  ASSERT_NO_FATAL_FAILURE(open_both(x, server));
  ASSERT_NO_FATAL_FAILURE(open_both(y, server));
  ASSERT_NO_FATAL_FAILURE(commit_level(x, {{1, CMD_UPDATE, 1, person_record("XFIRST", 1)}}));
  ASSERT_NO_FATAL_FAILURE(commit_level(y, {{1, CMD_UPDATE, 1, person_record("YLATER", 2)}}));
  ASSERT_GT(x.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(x.request(CMD_UPDATE, 1, 2, 0, "", person_record("XSECOND", 3)).h.Command, 0);
  EXPECT_FALSE(x.request(CMD_COMMIT, 0).ok) << "the connection dies inside its commit";
  ASSERT_TRUE(harness::wait_until([&] { return server.log_has("Finishing the commit"); }, 10000));
  // The finisher ends once the level is complete; its slot's commit state goes.
  ASSERT_TRUE(harness::wait_until(
      [&] { return y.request(CMD_GOTO, 1, 2).data == person_record("XSECOND", 3); }, 10000))
      << "the killed commit is finished";
  EXPECT_EQ(y.request(CMD_GOTO, 1, 1).data, person_record("YLATER", 2))
      << "the earlier level is not run again";
  y.close_socket();
  server.stop();
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  const auto people = table_images(server.path("data/people.dbf"));
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0], person_record("YLATER", 2));
  EXPECT_EQ(people[1], person_record("XSECOND", 3));
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
}

// The disk is full when a checkpoint syncs the table: the write that waits for it is
// refused with -1055 and the server's log names the table; the records stay pending (a
// replay still has them). Once space returns the same write goes through and the
// records are completed.
TEST(Checkpoint, FullDiskDuringTheCheckpointReportsAndKeepsTheRecordsPending) {
  if (!file_fault_available()) GTEST_SKIP() << "this build has no full-disk seam";
  char name[] = "/tmp/vexafaultsXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string control = name;
  {
    ServerHome server(kConf, false, with(kNoIdleCheckpoint, {{FILE_FAULT_ENV, control}}));
    ASSERT_EQ(0, file_fault_create(control.c_str()));
    ASSERT_NO_FATAL_FAILURE(make_tables(server));
    ASSERT_TRUE(server.start());
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    ASSERT_NO_FATAL_FAILURE(commit_level(c, {{1, CMD_UPDATE, 1, person_record("PENDING", 21)}}));
    const int pending = pending_records(server.path("etc/vexalog.tts"));
    ASSERT_GT(pending, 0);
    file_fault_fail_syncs(true);
    file_fault_arm(0);
    const Reply refused = c.request(CMD_UPDATE, 1, 2, 0, "", person_record("DIRECT", 70));
    const int64_t failures = file_fault_failures();
    file_fault_disarm();
    EXPECT_EQ(refused.h.Command, REPLY_ERROR);
    EXPECT_EQ(refused.h.Parm1, ERR_CHECKPOINT);
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(server.log_has("cannot be written to disk: its committed records stay pending"))
        << server.log_text();
    EXPECT_EQ(pending_records(server.path("etc/vexalog.tts")), pending);
    EXPECT_EQ(c.request(CMD_GOTO, 1, 2).data, person_record("JONES", 40))
        << "the refused write made nothing";
    ASSERT_EQ(c.request(CMD_UPDATE, 1, 2, 0, "", person_record("DIRECT", 70)).h.Command, 0);
    EXPECT_EQ(pending_records(server.path("etc/vexalog.tts")), 0);
    c.close_socket();
    server.stop();
    const auto people = table_images(server.path("data/people.dbf"));
    ASSERT_EQ(people.size(), 3u);
    EXPECT_EQ(people[0], person_record("PENDING", 21));
    EXPECT_EQ(people[1], person_record("DIRECT", 70));
  }
  unlink(control.c_str());
}

// A connection that goes idle after its commits runs the checkpoint itself.
TEST(Checkpoint, IdleConnectionCompletesItsCommits) {
  ServerHome server(kConf, false, {{"VEXA_CHECKPOINT_IDLE_MS", "100"}});
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_both(c, server));
  ASSERT_NO_FATAL_FAILURE(commit_level(c, {{1, CMD_UPDATE, 1, person_record("IDLE", 21)}}));
  EXPECT_TRUE(harness::wait_until(
      [&] { return pending_records(server.path("etc/vexalog.tts")) == 0; }, 10000));
  c.close_socket();
  server.stop();
}

}  // namespace

// A power loss keeps some of the pages written since the last checkpoint and loses
// others: here the records reached the disk and the indexes did not (each .cdx is as the
// last checkpoint left it). The replay alone would keep the old keys beside the new ones;
// the start-up rebuilds the indexes of the tables its pending levels wrote first.
TEST(Checkpoint, IndexesThatLostTheirPagesSinceTheCheckpointAreRebuiltAtStart) {
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  const std::string people_cdx = server.path("data/people.cdx");
  const std::string events_cdx = server.path("data/events.cdx");
  const std::string people_before = read_file(people_cdx);
  const std::string events_before = read_file(events_cdx);
  ASSERT_FALSE(people_before.empty());
  ASSERT_TRUE(server.start());
  Expected want;
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    want = run_commits(c);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_GT(pending_records(server.path("etc/vexalog.tts")), 0);
    kill_connections(server);
    crash_server(server);
  }
  ASSERT_TRUE(write_file(people_cdx, people_before));
  ASSERT_TRUE(write_file(events_cdx, events_before));
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  expect_tables(server, want, "after the restart with the indexes of the last checkpoint");
  EXPECT_EQ(pending_records(server.path("etc/vexalog.tts")), 0);
}

// A replay finds a logged write's table through its alias. An alias moved to another file
// (EXCHANGE), or a table dropped and made anew, while a committed level on it is still
// pending would have the replay write the old table's records into the new file: both
// complete the alias's pending records first.
TEST(Checkpoint, ExchangeAndDropCompleteTheTablesPendingRecordsFirst) {
  const std::string user = current_user();
  ServerHome server(std::string(kConf) + "alias = spare data/spare.dbf\nexchange_allow = " + user +
                        "\ndrop_allow = " + user + "\n",
                    false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(make_people(server.path("data/other.dbf"), {{"OTHER", 1}}));
  ASSERT_TRUE(make_people(server.path("data/spare.dbf"), {{"SPARE", 2}}));
  ASSERT_TRUE(server.start());
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "spare").h.Command, 3);
    commit_level(c, {{1, CMD_UPDATE, 1, person_record("ALPHA", 21)},
                     {3, CMD_UPDATE, 1, person_record("SPAREX", 3)}});
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_GT(pending_records(server.path("etc/vexalog.tts")), 0);
    // The connection goes without closing its tables (a close by the last user would
    // complete the records itself).
    kill_connections(server);
    RawClient admin;
    ASSERT_NO_FATAL_FAILURE(log_in(admin, server));
    const Reply moved = admin.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf");
    ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
    ASSERT_EQ(admin.request(CMD_DROP, 0, 0, 0, "spare").h.Command, 0);
    ASSERT_TRUE(make_people(server.path("data/spare.dbf"), {{"NEWSPARE", 4}}));
    kill_connections(server);
    crash_server(server);
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/other.dbf")),
            std::vector<std::string>{person_record("OTHER", 1)});
  EXPECT_EQ(table_images(server.path("data/spare.dbf")),
            std::vector<std::string>{person_record("NEWSPARE", 4)});
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("ALPHA", 21));
  EXPECT_EQ(pending_records(server.path("etc/vexalog.tts")), 0);
}

// A stored procedure's raw writes (vexaRawUpdate, vexaRawAppend, vexaCopyTable) are not in
// the log: each first completes the committed levels pending on its table, so a crash
// right after the procedure is answered, before any checkpoint, never has the replay run
// an older logged image over the raw write nor append a logged record a second time.
TEST(Checkpoint, RawWritesOfAProcedureAreNeverRunOverByTheReplay) {
  const std::string script =
      "define raw_update_1() { () = vexaOpen(\"people\"); vexaGo(\"people\", 1);"
      " vexaRawUpdate(\"people\", vexaParamStr);"
      " vexaStr2Result(\" \" + string(vexaerrno)); }\n"
      "define raw_update_4() { () = vexaOpen(\"people\"); vexaGo(\"people\", 4);"
      " vexaRawUpdate(\"people\", vexaParamStr);"
      " vexaStr2Result(\" \" + string(vexaerrno)); }\n"
      "define raw_append() { () = vexaOpen(\"people\"); vexaRawAppend(\"people\", vexaParamStr);"
      " vexaStr2Result(\" \" + string(vexaerrno)); }\n"
      "define copy_people() { () = vexaOpen(\"people\"); () = vexaOpen(\"archive\");"
      " vexaCopyTable(\"people\", \"archive\", \"\"); vexaStr2Result(\" \" + string(vexaerrno)); }\n";
  const std::string raw = person_record("RAW", 70);
  struct Case {
    const char* procedure;
    Write logged;  // committed by another connection just before the call
    std::vector<std::string> people, archive;  // the tables after the restart
  };
  const std::vector<Case> cases = {
      {"raw_update_1",
       {1, CMD_UPDATE, 1, person_record("LOGGED", 21)},
       {raw, person_record("JONES", 40), person_record("BROWN", 30)},
       {}},
      {"raw_update_4",
       {1, CMD_APPEND, 0, person_record("LOGGED", 21)},
       {person_record("SMITH", 20), person_record("JONES", 40), person_record("BROWN", 30), raw},
       {}},
      {"raw_append",
       {1, CMD_UPDATE, 1, person_record("LOGGED", 21)},
       {person_record("LOGGED", 21), person_record("JONES", 40), person_record("BROWN", 30), raw},
       {}},
      {"copy_people",
       {3, CMD_APPEND, 0, person_record("LOGGED", 21)},
       {person_record("SMITH", 20), person_record("JONES", 40), person_record("BROWN", 30)},
       {person_record("LOGGED", 21), person_record("SMITH", 20), person_record("JONES", 40),
        person_record("BROWN", 30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    ServerHome server(std::string(kConf) + "alias = archive data/archive.dbf\n" +
                          "procedure = " + c.procedure + ", " + c.procedure + "\n",
                      false, kNoIdleCheckpoint);
    ASSERT_NO_FATAL_FAILURE(make_tables(server));
    ASSERT_TRUE(make_people(server.path("data/archive.dbf"), {}));
    ASSERT_TRUE(write_file(server.path("etc/vexa.sl"), script));
    ASSERT_TRUE(server.start()) << server.log_text();
    {
      RawClient a, b;
      ASSERT_NO_FATAL_FAILURE(open_both(a, server));
      ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "archive").h.Command, 3);
      ASSERT_NO_FATAL_FAILURE(log_in(b, server));  // the procedure opens its tables
      ASSERT_NO_FATAL_FAILURE(commit_level(a, {c.logged}));
      ASSERT_GT(pending_records(server.path("etc/vexalog.tts")), 0);
      const Reply r = b.request(CMD_CALL, 0, 0, 0, c.procedure, raw);
      ASSERT_TRUE(r.ok);
      ASSERT_EQ(r.h.Command, 1) << r.h.Parm1;
      EXPECT_EQ(r.data.substr(r.data.size() - 2), " 0") << "vexaerrno of the raw write";
      EXPECT_EQ(pending_records(server.path("etc/vexalog.tts")), 0)
          << "the committed level was completed before the raw write";
      kill_connections(server);
      crash_server(server);
    }
    ASSERT_TRUE(server.start()) << server.log_text();
    server.stop();
    EXPECT_EQ(table_images(server.path("data/people.dbf")), c.people);
    EXPECT_EQ(table_images(server.path("data/archive.dbf")), c.archive);
    std::string why;
    EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
  }
}
