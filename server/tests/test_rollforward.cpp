// The start-up rollforward on transaction logs written by hand: committed levels are
// re-applied (also when a crash left them partly applied), uncommitted records never
// are and are voided, an APPEND that reached the table is not appended again, a torn
// record at the end is ignored, and empty_tts empties the log only when that is safe.
#include <gtest/gtest.h>

#include "tts_fixture.h"

using namespace vexatest;

namespace {

constexpr int32_t PID = 4242;

LogRecord make(int16_t mode, int16_t id, int32_t command, int32_t recno, int32_t length,
               bool mark = false, int32_t pid = PID) {
  LogRecord r{};
  r.Mode = mode;
  r.ID = id;
  r.Pid = pid;
  r.Connection = mark ? pid : 3;
  std::snprintf(r.Alias, sizeof r.Alias, "%s", "people");
  r.Command = command;
  r.Recno = recno;
  r.TableNo = 1;
  r.Length = length;
  r.Time = 1700000000;
  return r;
}

struct Entry {
  LogRecord rec;
  std::string data;
};

void write_log(const std::string& path, const std::vector<Entry>& entries,
               const std::string& tail = "") {
  std::string bytes(TTS_HEADER_SIZE, '\0');
  for (const Entry& e : entries) {
    unsigned char head[TTS_RECORD_SIZE];
    tts_encode(e.rec, head);
    bytes.append(reinterpret_cast<const char*>(head), sizeof head);
    bytes += e.data;
  }
  bytes += tail;
  std::ofstream(path, std::ios::binary) << bytes;
}

Entry update(int16_t mode, int16_t id, int32_t recno, const std::string& name, bool mark = false) {
  const std::string image = person_record(name, recno);
  return {make(mode, id, CMD_UPDATE, recno, (int32_t)image.size(), mark), image};
}

class Rollforward : public ::testing::Test {
 protected:
  void prepare(const std::string& conf = "") {
    server_ = std::make_unique<ServerHome>("alias = people data/people.dbf\n" + conf);
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"),
                            {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
  }
  void TearDown() override { server_.reset(); }
  std::string log_path() const { return server_->path("etc/vexalog.tts"); }
  std::vector<std::string> table() const { return table_images(server_->path("data/people.dbf")); }
  std::unique_ptr<ServerHome> server_;
};

TEST_F(Rollforward, CommittedLevelIsAppliedAndTheLogEmptied) {
  prepare();
  write_log(log_path(), {update(1, 1, 1, "ALPHA", true), update(1, 1, 2, "BETA")});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_TRUE(server_->log_has("Rollforward session started"));
  auto t = table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], person_record("ALPHA", 1));
  EXPECT_EQ(t[1], person_record("BETA", 2));
  EXPECT_EQ(file_size(log_path()), TTS_HEADER_SIZE);
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server_->path("data/people.dbf"), &why)) << why;
}

TEST_F(Rollforward, UncommittedRecordsAreNeverAppliedAndAreVoided) {
  prepare("empty_tts = 0\n");
  write_log(log_path(),
            {update(1, 1, 1, "ALPHA"), update(2, 2, 2, "BETA"), update(1, 5, 3, "GAMMA", true)});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  auto t = table();
  EXPECT_EQ(t[0], person_record("SMITH", 20));
  EXPECT_EQ(t[1], person_record("JONES", 40));
  EXPECT_EQ(t[2], person_record("GAMMA", 3));
  auto l = read_log(log_path());
  ASSERT_EQ(l.size(), 3u);
  for (const auto& x : l)
    EXPECT_EQ(x.rec.Mode, 0) << "nothing stays pending for a later ID to adopt";
}

// Records of one process id and ID from three transactions (the system gave a later
// process the id of an earlier one): a level committed and applied (its mark carries the
// apply stamp), a record logged after that stamp that never committed, and a later level
// committed but not applied. Only the two committed levels' records are run; the one in
// between belongs to neither and is voided.
TEST_F(Rollforward, RecordLoggedAfterALevelsApplyStampIsNotThatLevels) {
  prepare("empty_tts = 0\n");
  Entry applied = update(1, 1, 1, "ALPHA", true);
  const int64_t stamp = TTS_HEADER_SIZE + TTS_RECORD_SIZE + (int64_t)applied.data.size();
  applied.rec.TableNo = -(int32_t)stamp;
  write_log(log_path(),
            {applied, update(1, 1, 2, "NEVER"), update(1, 1, 3, "GAMMA", true)});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  auto t = table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], person_record("ALPHA", 1));
  EXPECT_EQ(t[1], person_record("JONES", 40)) << "a record after the stamp never committed";
  EXPECT_EQ(t[2], person_record("GAMMA", 3));
  auto l = read_log(log_path());
  ASSERT_EQ(l.size(), 3u);
  for (const auto& x : l) EXPECT_EQ(x.rec.Mode, 0);
  EXPECT_EQ(l[1].rec.Connection, TTS_VOID_CONNECTION);
}

// Sets record `recno` of the PEOPLE table to `image` with the engine in this process.
void put_record(const std::string& path, int32_t recno, const std::string& image) {
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* tb = table_open(&s, path.c_str());
  ASSERT_NE(tb, nullptr);
  ASSERT_EQ(table_lock_record(tb, recno), 0);
  ASSERT_EQ(table_goto(tb, recno), 0);
  std::string full = image;
  full.resize((size_t)table_record_length(tb), ' ');
  table_set_record(tb, full.data(), 1);
  ASSERT_EQ(table_write_record(tb, recno), 0);
  table_flush_unlock(tb);
  table_close(tb);
  settings_release(&s);
}

TEST_F(Rollforward, PartlyAppliedCommitIsReplayedInLogOrder) {
  // The crash came after the second record was applied and completed: the marked first
  // record is still pending (it is completed last), the third was not applied. The table
  // holds what the crash left: record 1 as the second record wrote it.
  prepare();
  put_record(server_->path("data/people.dbf"), 1, person_record("SECOND", 1));
  write_log(log_path(),
            {update(1, 7, 1, "FIRST", true), update(0, 7, 1, "SECOND"), update(1, 7, 3, "THIRD")});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  auto t = table();
  EXPECT_EQ(t[0], person_record("SECOND", 1))
      << "the applied first record is not run over the second";
  EXPECT_EQ(t[2], person_record("THIRD", 3));
}

TEST_F(Rollforward, CompletedRecordsAreNotRunOverLaterWrites) {
  // The level's second record was applied and completed, then another connection wrote
  // the record; the replay finishes the level without running the completed record again.
  prepare();
  put_record(server_->path("data/people.dbf"), 2, person_record("LATER", 2));
  write_log(log_path(),
            {update(1, 7, 1, "FIRST", true), update(0, 7, 2, "SECOND"), update(1, 7, 3, "THIRD")});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  auto t = table();
  EXPECT_EQ(t[1], person_record("LATER", 2));
  EXPECT_EQ(t[2], person_record("THIRD", 3));
}

TEST_F(Rollforward, PendingWriteIsNotRunOverALaterCompletedWriteOfTheSameRecord) {
  // Level 5 was applied (its mark carries the apply stamp) and waited for a checkpoint;
  // then level 9 of another connection wrote record 1 again, and a checkpoint synced the
  // table and completed both levels, but only level 9's completions reached the disk
  // before the crash. Record 1 holds level 9's image; level 5's second write (record 2)
  // is on disk too. The replay must not bring level 5's older image of record 1 back.
  prepare();
  put_record(server_->path("data/people.dbf"), 1, person_record("NEWER", 1));
  Entry first = update(1, 5, 1, "OLDER", true);
  first.rec.TableNo = -4000;  // the apply stamp
  Entry later = update(0, 9, 1, "NEWER", true);
  later.rec.Pid = later.rec.Connection = PID + 1;
  later.rec.TableNo = -5000;
  write_log(log_path(), {first, update(1, 5, 2, "SECOND"), later});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  auto t = table();
  EXPECT_EQ(t[0], person_record("NEWER", 1)) << "the later completed write stays";
  EXPECT_EQ(t[1], person_record("SECOND", 2)) << "the rest of the pending level is run";
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server_->path("data/people.dbf"), &why)) << why;
}

TEST_F(Rollforward, AppendThatReachedTheTableIsNotDuplicated) {
  prepare();
  {
    // The first append of the level reached the table as record 4 before the crash.
    EngineSettings s;
    settings_init(&s);
    install_test_index_hooks();
    Table* tb = table_open(&s, server_->path("data/people.dbf").c_str());
    ASSERT_NE(tb, nullptr);
    table_begin_append(tb, 0);
    table_blank(tb);
    const std::string rec = person_record("ADAMS", 50);
    std::string full = rec;  // blanks after a short image
    full.resize((size_t)table_record_length(tb), ' ');
    table_set_record(tb, full.data(), 1);
    ASSERT_EQ(table_append(tb), 0);
    table_flush_unlock(tb);
    table_close(tb);
    settings_release(&s);
  }
  const std::string adams = person_record("ADAMS", 50), baker = person_record("BAKER", 60);
  write_log(log_path(), {{make(1, 3, CMD_APPEND, 4, (int32_t)adams.size(), true), adams},
                         {make(1, 3, CMD_APPEND, 0, (int32_t)baker.size()), baker}});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  auto t = table();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[3], adams);
  EXPECT_EQ(t[4], baker);
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server_->path("data/people.dbf"), &why)) << why;
}

TEST_F(Rollforward, TornRecordAtTheEndIsIgnored) {
  prepare();
  write_log(log_path(), {update(1, 1, 2, "ALPHA", true)}, std::string(20, '\x01'));
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_EQ(table()[1], person_record("ALPHA", 2));
  EXPECT_EQ(file_size(log_path()), TTS_HEADER_SIZE);
}

TEST_F(Rollforward, SummaryCountsAppliedRecordsTransactionsAndRecordsRead) {
  prepare("log_level = 3\nempty_tts = 0\n");
  write_log(log_path(),
            {update(0, 1, 1, "OLD", true), update(1, 2, 1, "ALPHA", true), update(1, 3, 3, "NEVER"),
             update(1, 2, 2, "BETA"), update(0, 4, 3, "DONE")});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_TRUE(
      server_->log_has("Completed 2 records in 1 transactions of 5 records in transaction log"));
  EXPECT_EQ(file_size(log_path()),
            (off_t)(TTS_HEADER_SIZE + 5 * (TTS_RECORD_SIZE + PEOPLE_RECLEN)));
}

TEST_F(Rollforward, LogHoldingOnlyItsHeaderStartsNoRollforward) {
  prepare();
  write_log(log_path(), {});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_EQ(server_->log_text().find("Rollforward session started"), std::string::npos);
}

// A damaged record of a committed level (a command or record number no write leaves) is
// refused with a log line before any field of it is used: nothing of it is run (a command
// near the top of the range once overflowed the replay's request code), the replay stops
// there and the log is kept as it is for the administrator.
TEST_F(Rollforward, DamagedRecordIsRefusedNotRun) {
  struct Case {
    const char* what;
    int32_t command;
    int32_t recno;
  };
  const Case cases[] = {
      {"command at the top of the range", INT32_MAX, 1},
      {"command at the bottom of the range", INT32_MIN, 1},
      {"negative command", -7, 1},
      {"request that is not a write", CMD_ZAP, 1},
      {"memo text, never pending", CMD_SETMEMO, 1},
      {"update of record 0", CMD_UPDATE, 0},
      {"delete of a negative record", CMD_DELETE, -3},
      {"append landing before record 1", CMD_APPEND, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare("empty_tts = 1\n");
    const std::string image = person_record("DAMAGE", 1);
    write_log(log_path(), {{make(1, 9, c.command, c.recno, (int32_t)image.size(), true), image},
                           update(1, 9, 2, "AFTER")});
    const off_t size = file_size(log_path());
    ASSERT_TRUE(server_->start()) << server_->log_text();
    EXPECT_TRUE(server_->log_has("is damaged (command " + std::to_string(c.command) + ", record " +
                                 std::to_string(c.recno) + "): not applied"))
        << server_->log_text();
    auto t = table();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], person_record("SMITH", 20));
    EXPECT_EQ(t[1], person_record("JONES", 40)) << "nothing past the damage is applied";
    EXPECT_EQ(file_size(log_path()), size) << "the log stays for the administrator";
    auto l = read_log(log_path());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].rec.Mode, 1);
    server_.reset();
  }
}

// A record held for a memo text or an alias move (appended before the change, released
// after it) whose writer stopped in between is no committed level: it is voided, never
// run, and the replay goes on with the levels after it.
TEST_F(Rollforward, HeldRecordOfAMemoTextOrAMoveIsVoidedNotRun) {
  prepare("empty_tts = 0\n");
  const std::string memo = std::string(TTS_ALIAS_SIZE, '\0') + "a text";
  const std::string file = "data/spare.dbf";
  write_log(log_path(), {{make(1, 5, CMD_SETMEMO, 1, (int32_t)memo.size(), true), memo},
                         update(1, 6, 2, "AFTER", true),
                         {make(1, 7, CMD_EXCHANGE, 0, (int32_t)file.size(), true), file}});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_EQ(server_->log_text().find("damaged"), std::string::npos) << server_->log_text();
  auto t = table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], person_record("SMITH", 20));
  EXPECT_EQ(t[1], person_record("AFTER", 2));
  auto l = read_log(log_path());
  ASSERT_EQ(l.size(), 3u);
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(l[i].rec.Mode, TTS_MODE_COMPLETED) << i;
    EXPECT_EQ(l[i].rec.Connection, TTS_VOID_CONNECTION) << i;
  }
  EXPECT_EQ(l[1].rec.Mode, TTS_MODE_COMPLETED);
  EXPECT_EQ(l[1].rec.Connection, PID) << "the level between them committed";
}

// A committed level one of whose writes the table refuses (an UPDATE of a record that is
// not there) is set aside, never tried again: the writes before it stay made, it and the
// level's later records are copied to etc/vexalog.aside and voided, one log line names
// the level, the later levels are applied, and the next start finds nothing to do.
TEST_F(Rollforward, ALevelWhoseWriteCannotBeMadeIsSetAsideOnce) {
  prepare();
  write_log(log_path(), {update(1, 1, 1, "ALPHA", true), update(1, 1, 99, "GHOST"),
                         update(1, 1, 2, "BETA"), update(1, 2, 3, "GAMMA", true)});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_TRUE(server_->log_has("Committed transaction of process 4242 (ID 1) set aside: its "
                               "write 7 of people (record 99) cannot be made"))
      << server_->log_text();
  auto t = table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], person_record("ALPHA", 1));
  EXPECT_EQ(t[1], person_record("JONES", 40)) << "nothing after the failed write";
  EXPECT_EQ(t[2], person_record("GAMMA", 3)) << "the next level is applied";
  EXPECT_EQ(file_size(log_path()), TTS_HEADER_SIZE);
  auto aside = read_log(server_->path("etc/vexalog.aside"));
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0].rec.Recno, 99);
  EXPECT_EQ(aside[1].rec.Recno, 2);
  // The next start meets nothing of it.
  ASSERT_TRUE(server_->stop());
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_EQ(read_log(server_->path("etc/vexalog.aside")).size(), 2u);
  EXPECT_EQ(table()[1], person_record("JONES", 40));
}

TEST_F(Rollforward, LogWithUnshippedRecordsIsKeptForTheReplica) {
  prepare("replica_server = 127.0.0.1, 1, 1\nempty_tts = 1\n");
  write_log(log_path(), {update(0, 1, 1, "SHIPME", true)});
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_TRUE(server_->log_has("Rollforward session started"));
  EXPECT_GT(file_size(log_path()), TTS_HEADER_SIZE);
}

}  // namespace
