// A COMMIT is all or nothing, against a real server: a COMMIT whose locks cannot be had
// applies nothing and leaves the level open; a replay never runs a completed record again
// (no write over newer data, no append twice); a connection killed in the middle of its
// commit has the commit finished by the server before anyone may write those tables.
#include <gtest/gtest.h>

#include <signal.h>

#include "tts_fixture.h"

using namespace vexatest;

namespace {

constexpr const char* kConf = "alias = people data/people.dbf\nalias = events data/events.dbf\n";

class AtomicCommit : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>(kConf);
    make_tables();
  }
  void make_tables() {
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"),
                            {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(
        make_events(server_->path("data/events.dbf"), {event_record("OPENING", "20240105", 10)}));
  }
  void open_both(RawClient& c) {
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "events").h.Command, 2);
  }
  std::string record_of(RawClient& c, int32_t h, int32_t r) {
    return c.request(CMD_GOTO, h, r).data;
  }
  std::vector<LoggedRecord> log() const { return read_log(server_->path("etc/vexalog.tts")); }
};

// The reproduction: another connection holds the whole EVENTS table, so the APPEND to it
// cannot run. The COMMIT used to apply the PEOPLE update, answer -150, and leave its mark
// in the log, so the next start replayed it over a later write and appended the record.
TEST_F(AtomicCommit, CommitThatCannotTakeItsLocksAppliesNothingAndStaysOpen) {
  ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  open_both(a_);
  open_both(b_);
  ASSERT_EQ(b_.request(CMD_LOCK, 2, -1).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMITH", 111)).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_APPEND, 2, 0, 0, "", event_record("PENDING", "20240601", 5)).h.Command,
            0);

  Reply r = a_.request(CMD_COMMIT, 0);
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, ERR_LOCKED);
  EXPECT_EQ(record_of(b_, 1, 1), person_record("SMITH", 20))
      << "nothing of a failed COMMIT is applied";
  EXPECT_EQ(b_.request(CMD_GOTO, 2, 2).h.Command, -1);
  for (const auto& l : log()) {
    EXPECT_NE(l.rec.Connection, l.rec.Pid) << "a failed COMMIT leaves no mark";
    EXPECT_GT(l.rec.Mode, 0);
  }

  // The level stayed open: once the lock is gone the same COMMIT applies everything.
  b_.request(CMD_UNLOCK, 2, -1, 0, "", "", false);
  ASSERT_TRUE(b_.sync());
  r = a_.request(CMD_COMMIT, 0);
  EXPECT_EQ(r.h.Command, 0) << r.h.Parm1;
  EXPECT_EQ(record_of(b_, 1, 1), person_record("SMITH", 111));
  EXPECT_EQ(record_of(b_, 2, 2), event_record("PENDING", "20240601", 5));
  for (const auto& l : log()) EXPECT_EQ(l.rec.Mode, 0);
}

TEST_F(AtomicCommit, AbortedAfterAFailedCommitNothingComesBackAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  open_both(a_);
  open_both(b_);
  ASSERT_EQ(b_.request(CMD_LOCK, 2, -1).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMITH", 111)).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_APPEND, 2, 0, 0, "", event_record("PENDING", "20240601", 5)).h.Command,
            0);
  ASSERT_EQ(a_.request(CMD_COMMIT, 0).h.Command, -1);
  a_.request(CMD_ABORT, 0, 0, 0, "", "", false);
  b_.request(CMD_UNLOCK, 2, -1, 0, "", "", false);
  ASSERT_TRUE(b_.sync());
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMITH", 222)).h.Command, 0);
  a_.close_socket();
  b_.close_socket();
  ASSERT_TRUE(server_->stop());
  ASSERT_TRUE(server_->start());
  server_->stop();
  const auto people = table_images(server_->path("data/people.dbf"));
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0], person_record("SMITH", 222)) << "the later write stays";
  EXPECT_EQ(table_images(server_->path("data/events.dbf")).size(), 1u)
      << "the aborted append never lands";
}

// A log as a crash leaves it: a marked level whose records were partly applied, some of
// them completed and written over since. The start-up replay runs only what is pending.
TEST_F(AtomicCommit, ReplayRunsOnlyPendingRecordsOfAMarkedLevel) {
  const std::string people = server_->path("data/people.dbf");
  unlink(people.c_str());
  unlink(server_->path("data/people.cdx").c_str());
  unlink(server_->path("data/people.fpt").c_str());
  // As the crash left it: the marked record applied (a later record is completed).
  ASSERT_TRUE(make_people(
      people, {{"CARRIER", 1}, {"NEWER", 2}, {"BROWN", 30}, {"CHANGED", 4}, {"APPENDED5", 5}}));
  const int32_t pid = 4242;
  struct Row {
    int16_t mode;
    int32_t command;
    int32_t recno;
    std::string image;
  };
  const std::vector<Row> rows = {
      {1, CMD_UPDATE, 1, person_record("CARRIER", 1)},    // the mark, completed last
      {0, CMD_UPDATE, 2, person_record("OLD2", 2)},       // completed, written over since
      {0, CMD_APPEND, 4, person_record("APPENDED4", 4)},  // completed, changed since
      {1, CMD_APPEND, 5, person_record("APPENDED5", 5)},  // applied, not completed
      {1, CMD_UPDATE, 3, person_record("UPDATED3", 3)},   // not applied
  };
  std::string bytes(TTS_HEADER_SIZE, '\0');
  for (size_t i = 0; i < rows.size(); i++) {
    LogRecord rec{};
    rec.Mode = rows[i].mode;
    rec.ID = 1;
    rec.Connection = i == 0 ? pid : 3;
    rec.Pid = pid;
    std::snprintf(rec.Alias, sizeof rec.Alias, "people");
    rec.Command = rows[i].command;
    rec.Recno = rows[i].recno;
    rec.TableNo = 1;
    rec.Length = (int32_t)rows[i].image.size();
    unsigned char head[TTS_RECORD_SIZE];
    tts_encode(rec, head);
    bytes.append(reinterpret_cast<char*>(head), sizeof head);
    bytes += rows[i].image;
  }
  {
    std::ofstream out(server_->path("etc/vexalog.tts"), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_TRUE(server_->start());
  server_->stop();
  const auto images = table_images(people);
  ASSERT_EQ(images.size(), 5u) << "an append that reached the table is not made twice";
  EXPECT_EQ(images[0], person_record("CARRIER", 1));
  EXPECT_EQ(images[1], person_record("NEWER", 2))
      << "a completed update is not run over newer data";
  EXPECT_EQ(images[2], person_record("UPDATED3", 3));
  EXPECT_EQ(images[3], person_record("CHANGED", 4)) << "a completed append is not run again";
  EXPECT_EQ(images[4], person_record("APPENDED5", 5));
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(people, &why)) << why;
}

// The connection process is killed at each point of its COMMIT while the server runs. The
// master finishes a marked level before the slot's locks go: the other connection then
// finds the whole transaction applied (or, before the mark, none of it) and every log
// record completed or voided.
TEST(AtomicCommitKilled, KilledWorkerHasItsCommitFinishedByTheServer) {
  // Points: 1 after the UPDATE's journal, 2 after the APPEND's, 3 after the mark, 4 the
  // UPDATE applied, 5 the APPEND applied, 6 the APPEND completed, 7 before the last
  // completion, 8 at the reply.
  for (int point = 1; point <= 8; point++) {
    SCOPED_TRACE("crash point " + std::to_string(point));
    ServerHome server(kConf, false, {{"VEXA_TTS_CRASH_POINT", std::to_string(point)}});
    ASSERT_TRUE(
        make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(
        make_events(server.path("data/events.dbf"), {event_record("OPENING", "20240105", 10)}));
    ASSERT_TRUE(server.start());
    RawClient a, b;
    ASSERT_NO_FATAL_FAILURE(log_in(a, server));
    ASSERT_NO_FATAL_FAILURE(log_in(b, server));
    for (RawClient* c : {&a, &b}) {
      ASSERT_EQ(c->request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
      ASSERT_EQ(c->request(CMD_OPEN, 0, 0, 0, "events").h.Command, 2);
    }
    a.request(CMD_BEGIN, 0);
    a.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMITH", 111));
    a.request(CMD_APPEND, 2, 0, 0, "", event_record("PENDING", "20240601", 5));
    a.request(CMD_COMMIT, 0);
    ASSERT_TRUE(a.closed_by_server(10000));
    // The killed connection's record lock on PEOPLE 1 stays until its commit is settled;
    // B's LOCK gets it only then, and then sees one of the two whole states.
    ASSERT_TRUE(
        harness::wait_until([&] { return b.request(CMD_LOCK, 1, 1).h.Command == 0; }, 15000));
    const std::string person = b.request(CMD_GOTO, 1, 1).data;
    const Reply appended = b.request(CMD_GOTO, 2, 2);
    const bool committed = point >= 3;
    EXPECT_EQ(person, person_record("SMITH", committed ? 111 : 20));
    EXPECT_EQ(appended.h.Command != -1, committed);
    if (committed) {
      EXPECT_EQ(appended.data, event_record("PENDING", "20240601", 5));
    }
    EXPECT_EQ(b.request(CMD_GOTO, 2, 3).h.Command, -1) << "appended once";
    for (const auto& l : read_log(server.path("etc/vexalog.tts"))) {
      if (committed)
        EXPECT_EQ(l.rec.Mode, 0) << "finished: every record completed";
      else
        EXPECT_NE(l.rec.Connection, l.rec.Pid) << "never marked";
    }
    // The tables are writable again.
    EXPECT_EQ(b.request(CMD_APPEND, 2, 0, 0, "", event_record("AFTER", "20240701", 6)).h.Command,
              0);
    b.close_socket();
    server.stop();
    std::string why;
    EXPECT_TRUE(tags_equal_rebuild(server.path("data/events.dbf"), &why)) << why;
  }
}

}  // namespace
