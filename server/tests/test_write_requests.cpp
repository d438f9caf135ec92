// APPEND, UPDATE, DELETE, RECALL, LOCK, UNLOCK, unlock all, SETMEMO, GETMEMO and ZAP
// against a real server, and a second process that shares the table files with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "table_fixture.h"

using namespace vexatest;

namespace {

class WriteRequests : public TwoClientTest {
 protected:
  void SetUp() override {
    const std::string user = current_user();
    server_ = std::make_unique<ServerHome>(
        "alias = people data/people.dbf\n"
        "alias = ro data/ro.dbf\n"
        "alias = uniq data/uniq.dbf\n"
        "read_only = ro, " +
        user + "\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"),
                            {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(make_people(server_->path("data/ro.dbf"), {{"Y", 2}}));
    ASSERT_TRUE(
        make_people(server_->path("data/uniq.dbf"), {{"SMITH", 1}, {"JONES", 2}}, true, true));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  }
  void open_both(int32_t mode_a = 0, int32_t mode_b = 0) {
    ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, mode_a, "people").h.Command, 1);
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, mode_b, "people").h.Command, 1);
  }
  // Opens the table in this process with the engine, as a second program would.
  Table* open_here() {
    settings_init(&s_);
    install_test_index_hooks();
    s_.lock_tries = 3;
    return table_open(&s_, server_->path("data/people.dbf").c_str());
  }
  static void expect_error(const Reply& r, int32_t code, const char* what) {
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.h.Command, -1) << what;
    EXPECT_EQ(r.h.Parm1, code) << what;
  }
  EngineSettings s_{};
};

TEST_F(WriteRequests, AppendUpdateDeleteRecallChangeTheTable) {
  open_both();
  Reply r = a_.request(CMD_APPEND, 1, 0, 0, "", person_record("ADAMS", 50));
  ASSERT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 4);
  EXPECT_EQ(r.h.PktLen, 0);
  EXPECT_EQ(b_.request(CMD_SEEK, 1, 0, 0, "NAME", "ADAMS").h.Recno, 4);

  r = a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 41));
  ASSERT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 2);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, person_record("JONES", 41));
  r = b_.request(CMD_SEEK, 1, 0, 0, "AGE", " 41");
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 2);

  EXPECT_EQ(a_.request(CMD_DELETE, 1, 3).h.Command, 0);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 3).data[0], '*');
  EXPECT_EQ(a_.request(CMD_RECALL, 1, 3).h.Command, 0);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 3).data[0], ' ');
}

TEST_F(WriteRequests, DeleteDoesNotUndoAnotherConnectionsUpdate) {
  open_both();
  ASSERT_EQ(a_.request(CMD_GOTO, 1, 2).h.Command, 0);  // A reads JONES 40
  ASSERT_EQ(b_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 44)).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_DELETE, 1, 2).h.Command, 0);  // A still stands on record 2
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, person_record("JONES", 44, '*'));
}

TEST_F(WriteRequests, UniqueTagKeepsTheFirstKeyOfDuplicates) {
  // A unique tag read from its file leaves a duplicate key out (FoxPro's UNIQUE): the
  // record is written, the tag keeps pointing at the first record with that key.
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "uniq").h.Command, 3);
  Reply r = a_.request(CMD_APPEND, 3, 0, 0, "", person_record("SMITH", 5));
  ASSERT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 3);
  EXPECT_EQ(a_.request(CMD_SEEK, 3, 0, 0, "NAME", "SMITH").h.Recno, 1);
  ASSERT_EQ(a_.request(CMD_UPDATE, 3, 2, 0, "", person_record("JONAS", 2)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_SEEK, 3, 0, 0, "NAME", "JONAS").h.Recno, 2);
  EXPECT_EQ(a_.request(CMD_SEEK, 3, 0, 0, "NAME", "JONES").h.Command, 2);
}

TEST_F(WriteRequests, RecordImagesTravelByLength) {
  open_both();
  std::string rec = person_record("NUL", 7);
  rec[5] = '\0';  // a NUL inside the name is data, not the end of the record
  Reply r = a_.request(CMD_APPEND, 1, 0, 0, "", rec);
  ASSERT_EQ(r.h.Command, 0);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, r.h.Recno).data, rec);
  expect_error(a_.request(CMD_APPEND, 1, 0, 0, "", rec + "x"), -1012, "long append");
  expect_error(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("LONG", 1) + "xyz"), -1012,
               "long update");
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 1).data, person_record("SMITH", 20));
  EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, 4);
}

// A record image whose deletion byte is not ' ' or '*', or whose number or date field holds
// what its type does not allow, is refused with its own code, the Tag naming the field,
// and nothing is stored: directly or through a transaction.
TEST_F(WriteRequests, ImagesOutsideTheFieldTypesAreRefusedWithNothingStored) {
  open_both();
  const std::string good = person_record("GOOD", 7);
  std::string nul_age = good;
  nul_age.replace(21, 3, std::string(3, '\0'));
  std::string letters_age = good;
  letters_age.replace(21, 3, "abc");
  struct Case {
    const char* what;
    int32_t command;
    int32_t recno;
    std::string image;
    int32_t code;
    const char* field;
  } cases[] = {
      {"append, deletion byte Q", CMD_APPEND, 0, "Q" + good.substr(1), ERR_DELETION_BYTE, ""},
      {"append, NUL in a number", CMD_APPEND, 0, nul_age, ERR_FIELD_VALUE, "AGE"},
      {"update, letters in a number", CMD_UPDATE, 1, letters_age, ERR_FIELD_VALUE, "AGE"},
      {"update, deletion byte NUL", CMD_UPDATE, 2, std::string(1, '\0') + good.substr(1),
       ERR_DELETION_BYTE, ""},
  };
  for (bool in_transaction : {false, true}) {
    if (in_transaction) {
      ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
    }
    for (const Case& c : cases) {
      Reply r = a_.request(c.command, 1, c.recno, 0, "", c.image);
      expect_error(r, c.code, c.what);
      EXPECT_STREQ(r.h.Tag, c.field) << c.what;
    }
    if (in_transaction) {
      EXPECT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
    }
    EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, 3);
    EXPECT_EQ(b_.request(CMD_GOTO, 1, 1).data, person_record("SMITH", 20));
    EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, person_record("JONES", 40));
  }
}

// Shorter record data is a record whose tail the client left out: the tail is blanks.
TEST_F(WriteRequests, ShortRecordDataIsPaddedWithBlanks) {
  open_both();
  const std::string full = person_record("SHORTER", 12);
  struct Case {
    const char* what;
    int32_t command;
    int32_t recno;
    std::string data;
  } cases[] = {
      {"update without the age and memo", CMD_UPDATE, 1, full.substr(0, 21)},
      {"append of the name only", CMD_APPEND, 0, full.substr(0, 10)},
      {"append of nothing", CMD_APPEND, 0, ""},
  };
  for (const Case& c : cases) {
    Reply r = a_.request(c.command, 1, c.recno, 0, "", c.data);
    ASSERT_EQ(r.h.Command, 0) << c.what << " " << r.h.Parm1;
    const int32_t recno = c.command == CMD_APPEND ? r.h.Recno : c.recno;
    std::string want = c.data;
    want.resize(PEOPLE_RECLEN, ' ');
    EXPECT_EQ(b_.request(CMD_GOTO, 1, recno).data, want) << c.what;
  }
}

TEST_F(WriteRequests, ReadOnlyHandlesRefuseEveryWrite) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_READ_ONLY, "people").h.Command, 1);
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "ro").h.Command, 2);
  for (int h : {1, 2}) {
    expect_error(a_.request(CMD_APPEND, h, 0, 0, "", person_record("Q", 1)), -1017, "append");
    expect_error(a_.request(CMD_UPDATE, h, 1, 0, "", person_record("Q", 1)), -1017, "update");
    expect_error(a_.request(CMD_DELETE, h, 1), -1017, "delete");
    expect_error(a_.request(CMD_RECALL, h, 1), -1017, "recall");
    expect_error(a_.request(CMD_SETMEMO, h, 1, 0, "NOTES", "text"), -1017, "setmemo");
  }
  // The read-only alias was opened shared, so ZAP is refused by the exclusivity check.
  expect_error(a_.request(CMD_ZAP, 2), ERR_OPENED_BY_ANOTHER, "zap");
}

TEST_F(WriteRequests, RecordLocksHoldOffOtherConnections) {
  open_both();
  EXPECT_EQ(a_.request(CMD_LOCK, 1, 2).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_LOCK, 1, 2).h.Command, 0);  // twice by its holder
  expect_error(b_.request(CMD_LOCK, 1, 2), -50, "lock");
  expect_error(b_.request(CMD_UPDATE, 1, 2, 0, "", person_record("X", 1)), -150, "update");
  expect_error(b_.request(CMD_DELETE, 1, 2), -150, "delete");
  expect_error(b_.request(CMD_RECALL, 1, 2), -150, "recall");
  expect_error(b_.request(CMD_SETMEMO, 1, 2, 0, "NOTES", "x"), -150, "setmemo");
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, person_record("JONES", 40));
  // The holder writes freely.
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 42)).h.Command, 0);
  a_.request(CMD_UNLOCK, 1, 2, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  EXPECT_EQ(b_.request(CMD_LOCK, 1, 2).h.Command, 0);
  b_.request(CMD_UNLOCK_ALL, 0, 0, 0, "", "", false);
  ASSERT_TRUE(b_.sync());
  EXPECT_EQ(a_.request(CMD_LOCK, 1, 2).h.Command, 0);
  // Record numbers out of range are refused.
  expect_error(a_.request(CMD_LOCK, 1, 0), -50, "record 0");
  expect_error(a_.request(CMD_LOCK, 1, -2), -50, "record -2");
  expect_error(a_.request(CMD_LOCK, 1, INT32_MIN), -50, "record INT32_MIN");
}

// A table of 2-byte records whose header counts 2^24 + 100 of them over a sparse file:
// record numbers past 2^24 lock and write as their own records, never as the record 2^24
// below them.
class FarRecordLocks : public TwoClientTest {
 protected:
  static constexpr int32_t kCount = (1 << 24) + 100;
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = far data/far.dbf\n");
    const std::string file = server_->path("data/far.dbf");
    const FieldDef fields[] = {{"C", 'C', 1, 0}, {nullptr, 0, 0, 0}};
    ASSERT_TRUE(make_table(file, fields, nullptr, {" a", " b", " c", " d", " e"}));
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t head[12] = {};
    ASSERT_EQ(pread(fd, head, sizeof head, 0), (ssize_t)sizeof head);
    const int64_t header = head[8] | (head[9] << 8);
    ASSERT_EQ(head[10] | (head[11] << 8), 2);
    const int64_t end = header + int64_t{kCount} * 2;
    ASSERT_EQ(ftruncate(fd, end + 1), 0);
    ASSERT_EQ(pwrite(fd, "\x1A", 1, end), 1);
    for (int32_t r : {84, 5 + (1 << 24), 16777300, kCount})
      ASSERT_EQ(pwrite(fd, " z", 2, header + int64_t{r - 1} * 2), 2);
    const uint8_t count[4] = {(uint8_t)kCount, (uint8_t)(kCount >> 8), (uint8_t)(kCount >> 16),
                              (uint8_t)(kCount >> 24)};
    ASSERT_EQ(pwrite(fd, count, 4, 4), 4);
    close(fd);
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
    ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "far").h.Command, 1);
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "far").h.Command, 1);
  }
  static void expect_lock(RawClient& c, int32_t r, int32_t code) {
    const Reply reply = c.request(CMD_LOCK, 1, r);
    ASSERT_TRUE(reply.ok) << r;
    EXPECT_EQ(reply.h.Command, code == 0 ? 0 : -1) << r;
    if (code != 0) {
      EXPECT_EQ(reply.h.Parm1, code) << r;
    }
  }
  void unlock_both() {
    a_.request(CMD_UNLOCK_ALL, 0, 0, 0, "", "", false);
    b_.request(CMD_UNLOCK_ALL, 0, 0, 0, "", "", false);
    ASSERT_TRUE(a_.sync());
    ASSERT_TRUE(b_.sync());
  }
};

TEST_F(FarRecordLocks, RecordsTwoToTheTwentyFourApartAreTwoRecords) {
  const int32_t near_r = 5, far_r = 5 + (1 << 24);
  for (const bool near_first : {true, false}) {
    SCOPED_TRACE(near_first ? "record 5 first" : "record 5 + 2^24 first");
    const int32_t first = near_first ? near_r : far_r, second = near_first ? far_r : near_r;
    expect_lock(a_, first, 0);
    expect_lock(b_, second, 0);
    expect_lock(b_, first, ERR_LOCK);
    expect_lock(a_, second, ERR_LOCK);
    ASSERT_NO_FATAL_FAILURE(unlock_both());
    // The same record from two connections: the second is refused, in both orders.
    expect_lock(near_first ? a_ : b_, far_r, 0);
    expect_lock(near_first ? b_ : a_, far_r, ERR_LOCK);
    ASSERT_NO_FATAL_FAILURE(unlock_both());
  }
  expect_lock(a_, kCount, 0);  // the last record
  expect_lock(b_, kCount, ERR_LOCK);
}

TEST_F(FarRecordLocks, ALockHoldsOffWritesOfItsOwnRecordOnly) {
  expect_lock(a_, 84, 0);
  Reply r = b_.request(CMD_UPDATE, 1, 16777300, 0, "", " y");
  EXPECT_EQ(r.h.Command, 0) << r.h.Parm1;
  EXPECT_EQ(a_.request(CMD_GOTO, 1, 16777300).data, " y");
  expect_lock(a_, 16777300, 0);
  r = b_.request(CMD_UPDATE, 1, 16777300, 0, "", " x");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -150);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 16777300).data, " y");
  r = b_.request(CMD_UPDATE, 1, 84, 0, "", " x");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -150);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 84).data, " z");
}

TEST_F(WriteRequests, WholeTableLockLastsUntilUnlock) {
  open_both();
  ASSERT_EQ(a_.request(CMD_LOCK, 1, -1).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMITH", 21)).h.Command, 0);
  // Still held after A's own write: B's write is refused by the engine's lock.
  expect_error(b_.request(CMD_UPDATE, 1, 3, 0, "", person_record("BROWN", 31)), -150, "b");
  a_.request(CMD_UNLOCK, 1, -1, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  EXPECT_EQ(b_.request(CMD_UPDATE, 1, 3, 0, "", person_record("BROWN", 31)).h.Command, 0);
}

TEST_F(WriteRequests, LockOnExclusiveTableNeedsNoEntry) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "people").h.Command, 1);
  EXPECT_EQ(a_.request(CMD_LOCK, 1, 2).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_LOCK, 1, -1).h.Command, 0);
}

TEST_F(WriteRequests, MemosRoundTrip) {
  open_both();
  std::string value(70000, 'm');
  value[3] = '\0';  // memo values are bytes, carried by length
  Reply r = a_.request(CMD_SETMEMO, 1, 2, 0, "NOTES", value);
  ASSERT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.PktLen, 0);
  r = b_.request(CMD_GETMEMO, 1, 2, 0, "notes ");
  ASSERT_EQ(r.h.Command, CMD_GETMEMO);
  EXPECT_EQ(r.data, value);
  ASSERT_EQ(a_.request(CMD_SETMEMO, 1, 2, 0, "NOTES", "short").h.Command, 0);
  EXPECT_EQ(b_.request(CMD_GETMEMO, 1, 2, 0, "NOTES").data, "short");
  EXPECT_EQ(b_.request(CMD_GETMEMO, 1, 1, 0, "NOTES").h.PktLen, 0);
  expect_error(a_.request(CMD_SETMEMO, 1, 2, 0, "NAME", "x"), -220, "not a memo");
  expect_error(a_.request(CMD_GETMEMO, 1, 2, 0, "NOSUCH"), -220, "no field");
  expect_error(a_.request(CMD_GETMEMO, 1, 99, 0, "NOTES"), -910, "no record");
  // The record itself is untouched by the memo writes.
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data.substr(0, 24),
            person_record("JONES", 40).substr(0, 24));
}

// A memo entry whose length word claims more than any packet the server accepts (inside
// the file's length: a sparse .fpt) is refused with "Too big packet" before anything is
// read; the values beside it are still served.
TEST_F(WriteRequests, MemoLongerThanAnyPacketIsRefusedUnread) {
  open_both();
  ASSERT_EQ(a_.request(CMD_SETMEMO, 1, 2, 0, "NOTES", "lying length").h.Command, 0);
  ASSERT_EQ(a_.request(CMD_SETMEMO, 1, 3, 0, "NOTES", "honest").h.Command, 0);
  const std::string fpt = server_->path("data/people.fpt");
  std::string bytes;
  {
    std::ifstream in(fpt, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = bytes.find("lying length");
  ASSERT_NE(at, std::string::npos);
  const uint32_t claimed = 64u * 1024 * 1024;  // four times the largest packet accepted
  const char word[4] = {static_cast<char>(claimed >> 24), static_cast<char>(claimed >> 16),
                        static_cast<char>(claimed >> 8), static_cast<char>(claimed)};
  {
    std::fstream f(fpt, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at - 4));
    f.write(word, 4);
  }
  ASSERT_EQ(truncate(fpt.c_str(), static_cast<off_t>(at + claimed + 512)), 0);
  expect_error(b_.request(CMD_GETMEMO, 1, 2, 0, "NOTES"), ERR_PACKET_TOO_BIG, "too long");
  EXPECT_EQ(b_.request(CMD_GETMEMO, 1, 3, 0, "NOTES").data, "honest");
  EXPECT_EQ(b_.request(CMD_GETMEMO, 1, 1, 0, "NOTES").h.PktLen, 0);
}

TEST_F(WriteRequests, ZapEmptiesAnExclusiveTable) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(a_.request(CMD_SETMEMO, 1, 1, 0, "NOTES", std::string(2000, 'z')).h.Command, 0);
  expect_error(a_.request(CMD_ZAP, 1), ERR_OPENED_BY_ANOTHER, "shared zap");
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "people").h.Command, 1);
  Reply r = a_.request(CMD_ZAP, 1);
  ASSERT_EQ(r.h.Command, CMD_ZAP);
  EXPECT_EQ(a_.request(CMD_RECORD_COUNT, 1).h.Parm2, 0);
  expect_error(a_.request(CMD_TOP, 1, 0, 0, "NAME"), -103, "empty tag");
  expect_error(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "SMITH"), -103, "seek");
  r = a_.request(CMD_APPEND, 1, 0, 0, "", person_record("NEW", 1));
  EXPECT_EQ(r.h.Recno, 1);
  EXPECT_EQ(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "NEW").h.Recno, 1);
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  struct stat st {};
  ASSERT_EQ(stat(server_->path("data/people.fpt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 512);
  ASSERT_EQ(stat(server_->path("data/people.dbf").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32 * 3 + 33 + 1 + PEOPLE_RECLEN);
}

TEST_F(WriteRequests, SecondProcessAndServerSeeEachOthersWrites) {
  open_both();
  Table* t = open_here();
  ASSERT_NE(t, nullptr);
  // This process appends under the engine's locks; the server sees it.
  ASSERT_EQ(table_begin_append(t, 0), 0);
  table_blank(t);
  const std::string rec = person_record("LOCAL", 60);
  std::string full = rec;  // blanks after a short image
  full.resize((size_t)table_record_length(t), ' ');
  table_set_record(t, full.data(), 1);
  ASSERT_EQ(table_append(t), 0);
  ASSERT_EQ(table_flush_unlock(t), 0);
  EXPECT_EQ(a_.request(CMD_RECORD_COUNT, 1).h.Parm2, 4);
  EXPECT_EQ(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "LOCAL").h.Recno, 4);

  // The server writes; this process reads the files.
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMYTHE", 21)).h.Command, 0);
  ASSERT_EQ(table_goto(t, 1), 0);
  EXPECT_EQ(std::string(table_record_bytes(t), PEOPLE_RECLEN), person_record("SMYTHE", 21));

  // While this process holds record 3 under the engine's lock the server cannot write it.
  ASSERT_EQ(table_lock_record(t, 3), 0);
  expect_error(a_.request(CMD_UPDATE, 1, 3, 0, "", person_record("BROWN", 33)), -150, "held");
  ASSERT_EQ(table_flush_unlock(t), 0);
  EXPECT_EQ(a_.request(CMD_UPDATE, 1, 3, 0, "", person_record("BROWN", 33)).h.Command, 0);
  table_close(t);
  settings_release(&s_);
}

// Two workers each hold the table open; one of them writes enough keys that the other's
// nodes split, move and join under it, then the other writes through the handle it opened
// before: plain writes and writes of a transaction all go through.
TEST_F(WriteRequests, WritesThroughAHandleOpenedBeforeTheOtherWorkerChangedTheTree) {
  open_both();
  ASSERT_EQ(b_.request(CMD_SEEK, 1, 0, 0, "NAME", "JONES").h.Recno, 2);  // b's nodes cached
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 150; i++) {
      const std::string name =
          std::string("A").append(std::to_string((i * 7919 + round * 31) % 1000));
      if (i % 3 == 0) {
        Reply r = a_.request(CMD_UPDATE, 1, 1 + (i * 13) % (3 + round * 100), 0, "",
                             person_record(name, i % 100));
        ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
      } else {
        Reply r = a_.request(CMD_APPEND, 1, 0, 0, "", person_record(name, i % 100));
        ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
      }
    }
    const bool in_transaction = round == 1;
    if (in_transaction) {
      ASSERT_GT(b_.request(CMD_BEGIN, 0).h.Command, 0);
    }
    for (int i = 0; i < 10; i++) {
      Reply r =
          b_.request(CMD_APPEND, 1, 0, 0, "",
                     person_record(std::string("B").append(std::to_string(round * 10 + i)), i));
      ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
      r = b_.request(CMD_UPDATE, 1, 2 + i, 0, "",
                     person_record(std::string("C").append(std::to_string(round * 10 + i)), i));
      ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
    }
    if (in_transaction) {
      Reply r = b_.request(CMD_COMMIT, 0);
      ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
    }
    EXPECT_EQ(b_.request(CMD_SEEK, 1, 0, 0, "NAME",
                         std::string("C").append(std::to_string(round * 10 + 3)))
                  .h.Recno,
              5);
  }
  Table* t = open_here();
  ASSERT_NE(t, nullptr);
  for (IndexFile* f = table_first_index(t); f; f = table_next_index(t, f))
    for (IndexTag* tag = index_first_tag(f); tag; tag = index_next_tag(f, tag))
      EXPECT_EQ(tag_check(tag), table_reccount(t)) << tag_name(tag);
  table_close(t);
  settings_release(&s_);
}

}  // namespace

namespace {

// An UPDATE keeps the memo texts of the record it writes, whatever record the connection
// stands on and whatever the image's memo field holds (a client that sends no memo
// pointers, or no image at all); an UPDATE past the last record is refused wherever the
// connection stands, also on the place past the end, and the table keeps its records.
TEST_F(WriteRequests, UpdateKeepsTheRecordsMemoAndNamesAnExistingRecord) {
  open_both();
  for (int32_t r = 1; r <= 3; r++)
    ASSERT_EQ(a_.request(CMD_SETMEMO, 1, r, 0, "NOTES", "memo of " + std::to_string(r)).h.Command,
              0);
  ASSERT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "", person_record("ADAMS", 50)).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_SETMEMO, 1, 4, 0, "NOTES", "memo of 4").h.Command, 0);
  ASSERT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "", person_record("EVANS", 60)).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_SETMEMO, 1, 5, 0, "NOTES", "memo of 5").h.Command, 0);
  struct Case {
    int32_t stand_on;  // the record the connection reads first
    int32_t update;    // the record the UPDATE names
    bool no_image;     // PktLen 0
  };
  const Case cases[] = {{4, 2, false}, {4, 5, false}, {4, 2, true}, {2, 2, false},
                        {1, 5, true},  {5, 4, false}, {3, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("on " + std::to_string(c.stand_on) + ", update " + std::to_string(c.update) +
                 (c.no_image ? ", no image" : ""));
    ASSERT_EQ(a_.request(CMD_GOTO, 1, c.stand_on).h.Command, 0);
    const std::string image = c.no_image ? "" : person_record("CHANGED", c.update);
    Reply r = a_.request(CMD_UPDATE, 1, c.update, 0, "", image);
    ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
    for (int32_t n = 1; n <= 5; n++)
      EXPECT_EQ(b_.request(CMD_GETMEMO, 1, n, 0, "NOTES").data, "memo of " + std::to_string(n))
          << "record " << n;
  }
  // Past the last record: on the place past the end, and standing elsewhere.
  for (int32_t stand_on : {1000000000, 6, 2}) {
    SCOPED_TRACE("standing on " + std::to_string(stand_on));
    a_.request(CMD_GOTO, 1, stand_on);
    expect_error(a_.request(CMD_UPDATE, 1, 6, 0, "", person_record("GHOST", 1)), ERR_NO_RECORD,
                 "update past the last record");
    expect_error(a_.request(CMD_UPDATE, 1, 1000000000, 0, "", person_record("GHOST", 1)),
                 ERR_NO_RECORD, "update far past the last record");
    EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, 5);
  }
}

}  // namespace
