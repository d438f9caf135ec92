// A transaction level is known by its process id and ID for as long as the log holds it:
// a nested level never gets the ID of the open level around it when the counter comes
// round, a later process that writes under the id of an ended one never gets the ID of a
// level that one left pending, and the master voids the records of a process that ended
// with a level open as soon as it reaps it. Each case ends with a crash of the whole
// server before any checkpoint; after the restart the table holds only committed writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "checkpoint_fixture.h"

using namespace vexatest;

namespace {

constexpr int16_t LAST_ID = 0x7FFF;

// The ID that the log's records of the update of people's record `recno` carry, or -1.
int id_of_update(const ServerHome& server, int32_t recno, bool* pending = nullptr) {
  for (const auto& l : read_log(server.path("etc/vexalog.tts")))
    if (l.rec.Command == CMD_UPDATE && l.rec.Recno == recno) {
      if (pending) *pending = l.rec.Mode > 0;
      return l.rec.ID;
    }
  return -1;
}

void expect_people_after_restart(ServerHome& server, const std::vector<std::string>& want,
                                 const std::string& what) {
  ASSERT_TRUE(server.start()) << server.log_text();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/people.dbf")), want) << what;
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << what << ": " << why;
}

// An outer level gets ID 1; 32,766 empty nested levels use every other ID; the next nested
// level must not get ID 1 again: it commits an update, the outer level updates another
// record and never commits, and the server crashes.
TEST(LevelIdentity, NestedLevelNeverTakesTheIdOfTheOpenOuterLevel) {
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_both(c, server));
    ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 1);
    for (int i = 2; i <= LAST_ID; i++) {
      ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 2) << i;
      ASSERT_EQ(c.request(CMD_COMMIT, 0).h.Command, 0) << i;
    }
    ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 2);
    ASSERT_EQ(c.request(CMD_UPDATE, 1, 2, 0, "", person_record("INNER", 2)).h.Command, 0);
    ASSERT_EQ(c.request(CMD_COMMIT, 0).h.Command, 0);
    ASSERT_EQ(c.request(CMD_UPDATE, 1, 3, 0, "", person_record("OUTER", 3)).h.Command, 0);
    EXPECT_NE(id_of_update(server, 2), id_of_update(server, 3))
        << "the inner level's ID is not the open outer level's";
    kill_connections(server);
    crash_server(server);
  }
  expect_people_after_restart(
      server, {person_record("SMITH", 20), person_record("INNER", 2), person_record("BROWN", 30)},
      "the outer level never committed");
}

// Two connections whose records carry one process id (as when the system gives a later
// process the id of an ended one): X commits and is killed with its level pending for a
// checkpoint; Y begins, updates another record, never commits and is killed; the server
// crashes. The checkpoints are held back, as while every task slot is busy.
TEST(LevelIdentity, LaterProcessWithTheSameIdNeverTakesAPendingLevelsId) {
  ServerHome server(kConf, false, with(kNoIdleCheckpoint, {{"VEXA_LOG_PROCESS_ID", "77777"}}));
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  {
    RawClient x;
    ASSERT_NO_FATAL_FAILURE(open_both(x, server));
    ASSERT_NO_FATAL_FAILURE(commit_level(x, {{1, CMD_UPDATE, 1, person_record("XDONE", 1)}}));
    EXPECT_GT(pending_records(server.path("etc/vexalog.tts")), 0);
    kill_connections(server);
    RawClient y;
    ASSERT_NO_FATAL_FAILURE(open_both(y, server));
    ASSERT_GT(y.request(CMD_BEGIN, 0).h.Command, 0);
    ASSERT_EQ(y.request(CMD_UPDATE, 1, 2, 0, "", person_record("YOPEN", 2)).h.Command, 0);
    EXPECT_NE(id_of_update(server, 1), id_of_update(server, 2))
        << "Y's level does not take the ID of X's pending level";
    kill_connections(server);
    crash_server(server);
  }
  expect_people_after_restart(
      server, {person_record("XDONE", 1), person_record("JONES", 40), person_record("BROWN", 30)},
      "Y never committed");
}

// A connection killed with a level open: the master voids its records when it reaps it,
// though no checkpoint runs; a committed level of another connection stays pending for
// the checkpoint.
TEST(LevelIdentity, RecordsOfAProcessKilledWithALevelOpenAreVoidedWhenItIsReaped) {
  ServerHome server(kConf, false, kNoIdleCheckpoint);
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start());
  RawClient x, y;
  ASSERT_NO_FATAL_FAILURE(open_both(x, server));
  ASSERT_NO_FATAL_FAILURE(commit_level(x, {{1, CMD_UPDATE, 1, person_record("XDONE", 1)}}));
  const std::vector<pid_t> before = connection_pids(server);
  ASSERT_NO_FATAL_FAILURE(open_both(y, server));
  pid_t ypid = 0;
  for (pid_t p : connection_pids(server))
    if (std::find(before.begin(), before.end(), p) == before.end()) ypid = p;
  ASSERT_GT(ypid, 0);
  ASSERT_GT(y.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_GT(y.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(y.request(CMD_UPDATE, 1, 2, 0, "", person_record("YOPEN", 2)).h.Command, 0);
  bool pending = false;
  ASSERT_GE(id_of_update(server, 2, &pending), 0);
  ASSERT_TRUE(pending);
  kill(ypid, SIGKILL);
  EXPECT_TRUE(harness::wait_until(
      [&] {
        bool p = true;
        id_of_update(server, 2, &p);
        return !p;
      },
      10000))
      << "the killed connection's record is voided\n"
      << server.log_text();
  id_of_update(server, 1, &pending);
  EXPECT_TRUE(pending) << "the committed level waits for its checkpoint";
  EXPECT_EQ(x.request(CMD_GOTO, 1, 2).data, person_record("JONES", 40));
  x.close_socket();
  y.close_socket();
  kill_connections(server);
  crash_server(server);
  expect_people_after_restart(
      server, {person_record("XDONE", 1), person_record("JONES", 40), person_record("BROWN", 30)},
      "after the crash");
}

}  // namespace
