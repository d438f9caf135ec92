// BEGIN, COMMIT and ABORT against a real server: the journal instead of the table, the
// commit mark and completion in the log, nesting, record locks, SEEK answered from
// pending updates (character, numeric and date keys) and the disconnect's commit.
#include <gtest/gtest.h>

#include "tts_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;

namespace {

// Two logged-in clients, a_ and b_, each with people as handle 1 and events as handle 2; a_ runs
// the transactions and b_ reads, locks or writes as another connection would.
class Transactions : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>(
        "alias = people data/people.dbf\n"
        "alias = events data/events.dbf\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"),
                            {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(make_events(
        server_->path("data/events.dbf"),
        {event_record("OPENING", "20240105", 10), event_record("CLOSING", "20241220", 20)}));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
    for (RawClient* c : {&a_, &b_}) {
      ASSERT_EQ(c->request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
      ASSERT_EQ(c->request(CMD_OPEN, 0, 0, 0, "events").h.Command, 2);
    }
  }
  // Every record of the server's transaction log file under etc/, pending or completed, in file
  // order.
  std::vector<LoggedRecord> log() const { return read_log(server_->path("etc/vexalog.tts")); }
  std::string record_of(RawClient& c, int32_t h, int32_t r) {
    return c.request(CMD_GOTO, h, r).data;
  }
};

// Before COMMIT the journalled APPEND and UPDATE leave the table as it was for b_; COMMIT applies
// both, completes every log record and writes the mark into the first record.
TEST_F(Transactions, WritesWaitForCommitAndTheLogShowsTheMark) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  Reply r = a_.request(CMD_APPEND, 1, 0, 0, "", person_record("ADAMS", 50));
  EXPECT_EQ(r.h.Command, 0);
  // A journalled APPEND has no record number yet, so its reply carries 0 and no data; the number 4
  // (three rows plus one) shows up in the log only after COMMIT.
  EXPECT_EQ(r.h.Recno, 0);
  EXPECT_EQ(r.h.PktLen, 0);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 41)).h.Command, 0);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 4).h.Command, -1) << "the append is still pending";
  EXPECT_EQ(record_of(b_, 1, 2), person_record("JONES", 40));
  auto before = log();
  // Two log records, the APPEND first, still pending (Mode 1).
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].rec.Mode, 1);
  // No mark yet: the first record's Connection differs from its Pid until COMMIT makes them equal.
  EXPECT_NE(before[0].rec.Connection, before[0].rec.Pid);

  r = a_.request(CMD_COMMIT, 0);
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(record_of(b_, 1, 4), person_record("ADAMS", 50));
  EXPECT_EQ(record_of(b_, 1, 2), person_record("JONES", 41));
  auto after = log();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& l : after) EXPECT_EQ(l.rec.Mode, 0);
  EXPECT_EQ(after[0].rec.Connection, after[0].rec.Pid) << "the first record carries the mark";
  EXPECT_EQ(after[0].rec.Recno, 4) << "the append's landing place is recorded";
  EXPECT_EQ(after[0].rec.Command, CMD_APPEND);
  EXPECT_STREQ(after[0].rec.Alias, "people");
  // The update's lock went with the commit.
  EXPECT_EQ(b_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 42)).h.Command, 0);
}

// COMMIT and ABORT with no level open must not move the depth: the BEGIN after them still answers
// 1.
TEST_F(Transactions, CommitAndAbortWithoutBeginAreHarmless) {
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  a_.request(CMD_ABORT, 0, 0, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
}

TEST_F(Transactions, AbortVoidsTheWritesAndReleasesTheLock) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMYTHE", 21)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_DELETE, 1, 3).h.Command, 0);
  Reply r = b_.request(CMD_UPDATE, 1, 1, 0, "", person_record("X", 1));
  EXPECT_EQ(r.h.Command, -1);
  // b_ is refused record 1 because a_'s journalled update holds its lock.
  EXPECT_EQ(r.h.Parm1, -150) << "the pending update holds the record";
  a_.request(CMD_ABORT, 0, 0, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  // After ABORT neither the update of record 1 nor the delete of record 3 reached the table, and
  // every log record is completed (Mode 0).
  EXPECT_EQ(record_of(b_, 1, 1), person_record("SMITH", 20));
  EXPECT_EQ(record_of(b_, 1, 3), person_record("BROWN", 30));
  for (const auto& l : log()) EXPECT_EQ(l.rec.Mode, 0);
  // The abort also gave up the lock, so b_ can now take record 1.
  EXPECT_EQ(b_.request(CMD_LOCK, 1, 1).h.Command, 0);
}

TEST_F(Transactions, JournalledWriteOfARecordLockedElsewhereIsRefused) {
  ASSERT_EQ(b_.request(CMD_LOCK, 1, 2).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  Reply r = a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 41));
  EXPECT_EQ(r.h.Command, -1);
  // With b_ holding record 2 the journalled UPDATE fails at once, before anything is written to
  // the log.
  EXPECT_EQ(r.h.Parm1, -50);
  EXPECT_TRUE(log().empty()) << "nothing is journalled";
}

TEST_F(Transactions, InnerCommitStaysWhenTheOuterLevelAborts) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("OUTER", 1)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 2);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("INNER", 2)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(record_of(b_, 1, 2), person_record("INNER", 2));
  EXPECT_EQ(record_of(b_, 1, 1), person_record("SMITH", 20));
  // Each level is its own transaction: the inner mark covers only the inner record.
  auto l = log();
  ASSERT_EQ(l.size(), 2u);
  // Log order is the outer update first, pending with no mark, then the inner update, marked under
  // its own ID by the inner COMMIT.
  EXPECT_NE(l[0].rec.ID, l[1].rec.ID);
  EXPECT_EQ(l[0].rec.Mode, 1);
  EXPECT_NE(l[0].rec.Connection, l[0].rec.Pid);
  EXPECT_EQ(l[1].rec.Connection, l[1].rec.Pid);
  // Aborting the outer level voids only record 1's update; the inner level's record 2 stays
  // committed.
  a_.request(CMD_ABORT, 0, 0, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  EXPECT_EQ(record_of(b_, 1, 2), person_record("INNER", 2));
  EXPECT_EQ(record_of(b_, 1, 1), person_record("SMITH", 20));
}

TEST_F(Transactions, OuterWritesAfterAnInnerCommitGetTheOuterMark) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 2);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("INNER", 2)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 3, 0, "", person_record("OUTER", 3)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(record_of(b_, 1, 3), person_record("OUTER", 3));
  auto l = log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].rec.ID, l[1].rec.ID) << "the outer record must not share the inner ID";
  // Both levels committed, so both records are completed and each carries its own mark.
  for (const auto& x : l) {
    EXPECT_EQ(x.rec.Mode, 0);
    EXPECT_EQ(x.rec.Connection, x.rec.Pid);
  }
  // The header was never written over by a mark.
  int32_t first = -1;
  // The log header's first field stays 0 through both commits.
  int fd = open(server_->path("etc/vexalog.tts").c_str(), O_RDONLY);
  ASSERT_EQ(tts_read_header(fd, &first), 0);
  close(fd);
  EXPECT_EQ(first, 0);
}

TEST_F(Transactions, SeekAnswersFromPendingUpdates) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("ZED", 77)).h.Command, 0);
  struct Case {
    int32_t handle;
    const char* tag;
    const char* key;
    int32_t recno;
    std::string image;
  } cases[] = {
      {1, "NAME", "ZED", 2, person_record("ZED", 77)},
      {1, "name", "ZED", 2, person_record("ZED", 77)},
      {1, "AGE", "77", 2, person_record("ZED", 77)},
      {1, "NAME", "JONES", 2, person_record("JONES", 40)},  // the old key reaches the table
      {1, "AGE", "40", 2, person_record("JONES", 40)},
  };
  // Each case seeks through a_ while record 2's update is pending: tag names match in either case,
  // and both the new and the old key find record 2, the new key with the pending image.
  for (const Case& c : cases) {
    Reply r = a_.request(CMD_SEEK, c.handle, 0, 0, c.tag, c.key);
    EXPECT_EQ(r.h.Command, 0) << c.tag << " " << c.key;
    EXPECT_EQ(r.h.Recno, c.recno) << c.tag << " " << c.key;
    EXPECT_EQ(r.data, c.image) << c.tag << " " << c.key;
  }
  // Another connection sees the table only.
  EXPECT_NE(b_.request(CMD_SEEK, 1, 0, 0, "NAME", "ZED").h.Command, 0);
  // A second update of the same record: the newest image answers, the older key no more.
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("YVES", 78)).h.Command, 0);
  // After a second pending update of record 2, YVES answers with the newest image and ZED no
  // longer returns the first one.
  EXPECT_EQ(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "YVES").data, person_record("YVES", 78));
  EXPECT_NE(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "ZED").data, person_record("ZED", 77));
}

TEST_F(Transactions, SeekAnswersPendingUpdatesOnDateAndNumericKeys) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  const std::string moved = event_record("OPENING", "20250301", 300);
  EXPECT_EQ(a_.request(CMD_UPDATE, 2, 1, 0, "", moved).h.Command, 0);
  // DAY is a date tag and SCORE a numeric tag on events (handle 2); both find record 1's pending
  // image by its new key.
  Reply r = a_.request(CMD_SEEK, 2, 0, 0, "DAY", "20250301");
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 1);
  EXPECT_EQ(r.data, moved);
  r = a_.request(CMD_SEEK, 2, 0, 0, "SCORE", "300");
  EXPECT_EQ(r.h.Recno, 1);
  EXPECT_EQ(r.data, moved);
  // A key that differs only after a zero byte of the sortable form is not taken for it.
  r = a_.request(CMD_SEEK, 2, 0, 0, "SCORE", "20");
  // Record 1's pending score 300 and its table score 10 both differ from 20, so the answer is the
  // table's record 2.
  EXPECT_EQ(r.h.Recno, 2);
  EXPECT_EQ(r.data, event_record("CLOSING", "20241220", 20));
}

TEST_F(Transactions, DisconnectCommitsEveryOpenLevel) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("ONE", 1)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 2);
  EXPECT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "", person_record("TWO", 2)).h.Command, 0);
  // DISCONNECT with two levels open: the server closes the connection and commits both, so b_ sees
  // record 1 updated and the append landed at 4.
  a_.request(CMD_DISCONNECT, 0, 0, 0, "", "", false);
  EXPECT_TRUE(a_.closed_by_server());
  EXPECT_EQ(record_of(b_, 1, 1), person_record("ONE", 1));
  EXPECT_EQ(record_of(b_, 1, 4), person_record("TWO", 2));
  for (const auto& l : log()) EXPECT_EQ(l.rec.Mode, 0);
}

TEST_F(Transactions, DeleteAndRecallAreJournalled) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_DELETE, 1, 1).h.Command, 0);
  // The deletion flag is the first byte of the record image: a space until COMMIT applies the
  // DELETE, an asterisk after; RECALL likewise takes effect only at its COMMIT.
  EXPECT_EQ(record_of(b_, 1, 1)[0], ' ');
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(record_of(b_, 1, 1)[0], '*');
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_RECALL, 1, 1).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(record_of(b_, 1, 1)[0], ' ');
}

TEST_F(Transactions, WritesOfMissingRecordsAreRefusedBeforeTheyReachTheLog) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  // Records 0, 4 (one past the last of three rows) and 99 do not exist; UPDATE and DELETE of each
  // are refused before journalling, so the log stays empty and COMMIT of the empty level succeeds.
  for (int32_t r : {0, 4, 99}) {
    Reply rep = a_.request(CMD_UPDATE, 1, r, 0, "", person_record("X", 1));
    EXPECT_EQ(rep.h.Command, -1) << r;
    EXPECT_EQ(rep.h.Parm1, -105) << r;
    EXPECT_EQ(a_.request(CMD_DELETE, 1, r).h.Parm1, -105) << r;
  }
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
}

TEST_F(Transactions, InterleavedTransactionsOfTwoConnectionsKeepTheirOwnMarks) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(b_.request(CMD_BEGIN, 0).h.Command, 1);
  // Appends of both connections alternate in the journal; then b_ aborts while a_ commits.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "",
                         person_record(std::string("A").append(std::to_string(i)), i))
                  .h.Command,
              0);
    EXPECT_EQ(b_.request(CMD_APPEND, 1, 0, 0, "",
                         person_record(std::string("B").append(std::to_string(i)), i))
                  .h.Command,
              0);
  }
  b_.request(CMD_ABORT, 0, 0, 0, "", "", false);
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  ASSERT_TRUE(b_.sync());
  // The table holds the three original rows and a_'s five appends in order, 8 in all, and none of
  // b_'s.
  const auto rows = table_images(server_->path("data/people.dbf"));
  ASSERT_EQ(rows.size(), 8u);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(rows[3 + (size_t)i], person_record(std::string("A").append(std::to_string(i)), i));
  // Only a_'s level was committed, so exactly one log record carries a mark.
  int marks = 0;
  for (const auto& l : log()) {
    EXPECT_EQ(l.rec.Mode, 0);
    marks += l.rec.Connection == l.rec.Pid;
  }
  EXPECT_EQ(marks, 1);
}

TEST_F(Transactions, CommitAfterTheTableWasClosedStillApplies) {
  EXPECT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 3, 0, "", person_record("CLOSED", 3)).h.Command, 0);
  // Closing handle 1 with the update pending does not drop it: COMMIT still writes record 3.
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(record_of(b_, 1, 3), person_record("CLOSED", 3));
  for (const auto& l : log()) EXPECT_EQ(l.rec.Mode, 0);
}

// BEGIN answers with the new depth in Command; depth 601 or 602 would read as the codes of
// packets a server sends unasked (602: an event to every client). Nesting stops at 600
// with an error of its own, and the transaction levels already begun stay usable.
TEST_F(Transactions, NestingStopsBelowTheReservedCodes) {
  // Each BEGIN up to REPLY_COUNT_MAX answers its new depth; the one after is refused.
  for (int32_t depth = 1; depth <= REPLY_COUNT_MAX; depth++) {
    Reply r = a_.request(CMD_BEGIN, 0);
    ASSERT_EQ(r.h.Command, depth);
  }
  Reply refused = a_.request(CMD_BEGIN, 0);
  EXPECT_EQ(refused.h.Command, REPLY_ERROR);
  EXPECT_EQ(refused.h.Parm1, ERR_TTS_TOO_DEEP);
  // At full depth a journalled UPDATE still works, and b_ sees it only once all REPLY_COUNT_MAX
  // levels are committed.
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 41)).h.Command, 0);
  for (int32_t depth = REPLY_COUNT_MAX; depth >= 1; depth--)
    ASSERT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0) << depth;
  EXPECT_EQ(record_of(b_, 1, 2), person_record("JONES", 41));
}

}  // namespace
