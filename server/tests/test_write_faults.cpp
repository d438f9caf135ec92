// Every write request against a failing file layer: the operation-fault seam of the test
// build (engine/file_fault.h) makes the n-th write, sync or truncation of one file of the
// request fail with EIO or ENOSPC, or kills the worker there. The driver runs the request
// once to count its operations on that file, then once per n failing and once per n
// killed, each on fresh copies of the table. After each run:
// - the record locks are free: another connection writes the same record;
// - the reply told the truth: a failed write left no trace, a successful one is whole;
// - a later successful write of the same connection writes no abandoned change;
// - independent readers (python3-dbf for the records, Perl XBase's index_dump for the NAME
//   tag) find every key where the records put it, or the index is marked for rebuild and
//   a fresh OPEN says so.
// REINDEX swaps in a new index under the same loop (the pack tool's: test_pack_faults.cpp).
// Besides: the lock row's share per connection and the level that can always commit.
#include "write_faults_fixture.h"

using namespace writefaults;

// Runs the case once counting its operations, then once per operation failing with each
// error and once per operation killed.
void writefaults::WriteFaults::sweep(const WriteCase& w) {
  ASSERT_NO_FATAL_FAILURE(restore_table());
  int64_t count = 0;
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_table(c));
    file_fault_ops(w.file, w.ops, 0, FAULT_COUNT);
    const Reply r = w.send(c);
    count = file_fault_op_count();
    file_fault_ops_off();
    ASSERT_EQ(r.h.Command, 0) << w.what << " without faults: " << r.h.Parm1;
  }
  ASSERT_GT(count, 0) << w.what << " made no operation on " << w.file;
  for (const int action : {FAULT_EIO, FAULT_ENOSPC, FAULT_KILL}) {
    for (int64_t n = 1; n <= count; n++) {
      const std::string trace = std::string(w.what) + ", " + w.file + " operation " +
                                std::to_string(n) + " of " + std::to_string(count) +
                                (action == FAULT_KILL    ? " killed"
                                 : action == FAULT_EIO   ? " EIO"
                                                         : " ENOSPC");
      SCOPED_TRACE(trace);
      ASSERT_NO_FATAL_FAILURE(restore_table());
      RawClient c;
      ASSERT_NO_FATAL_FAILURE(open_table(c));
      file_fault_ops(w.file, w.ops, n, action);
      const Reply r = w.send(c);
      const bool met = file_fault_op_done();
      file_fault_ops_off();
      if (!met) continue;  // a later run took another way (a cached block)
      if (action == FAULT_KILL) {
        EXPECT_FALSE(r.ok) << "the worker was to be killed";
      } else {
        ASSERT_TRUE(r.ok);
        // An index marked for rebuild is refused to every fresh OPEN (checked below).
        if (!marked_for_rebuild(server_->path("data/people.cdx"))) {
          RawClient reader;
          ASSERT_NO_FATAL_FAILURE(open_table(reader));
          EXPECT_EQ(w.made(reader), r.h.Command == 0)
              << "answered " << r.h.Command << "/" << r.h.Parm1;
          // The same connection writes again: nothing of the failed write comes with it.
          const Reply later = c.request(CMD_UPDATE, 1, 5, 0, "", person_record("later", 5));
          EXPECT_EQ(later.h.Command, 0) << "a later UPDATE answers " << later.h.Parm1;
        }
      }
      c.close_socket();
      if (marked_for_rebuild(server_->path("data/people.cdx"))) {
        expect_files_consistent(trace);  // every OPEN refuses the table until its rebuild
        expect_no_swap_leftovers(trace);
        continue;
      }
      expect_record_free(w.record, trace);
      if (action != FAULT_KILL) {
        expect_files_consistent(trace);
      } else {
        // A record that the killed append wrote gets its missing keys before the next
        // append lands: one more APPEND, then the files agree. A direct UPDATE killed
        // between its index and its record write left the index marked (above).
        RawClient next;
        ASSERT_NO_FATAL_FAILURE(open_table(next));
        EXPECT_EQ(next.request(CMD_APPEND, 1, 0, 0, "", person_record("next", 1)).h.Command, 0);
        next.close_socket();
        expect_files_consistent(trace, true);
      }
      expect_no_swap_leftovers(trace);
    }
  }
}

namespace {

bool record_is(RawClient& c, int32_t r, const std::string& image) {
  return c.request(CMD_GOTO, 1, r).data == image;
}

TEST_F(WriteFaults, FailedOrKilledWritesLeaveNoTraceAndNoLock) {
  if (!have(kPython) || run(std::string(kPython) + " -c 'import dbf' 2>&1") != "")
    GTEST_SKIP() << "python3-dbf not installed";
  if (!have(kIndexDump)) GTEST_SKIP() << "index_dump not installed";
  const std::string moved = person_record("zzz", 2);
  const std::string added = person_record("aaa", 99);
  const WriteCase update{
      "UPDATE", "", FAULT_OP_WRITE | FAULT_OP_SYNC, 2,
      [&](RawClient& c) { return c.request(CMD_UPDATE, 1, 2, 0, "", moved); },
      [&](RawClient& c) { return record_is(c, 2, moved); }};
  const WriteCase append{
      "APPEND", "", FAULT_OP_WRITE | FAULT_OP_SYNC | FAULT_OP_TRUNCATE, 0,
      [&](RawClient& c) { return c.request(CMD_APPEND, 1, 0, 0, "", added); },
      [&](RawClient& c) { return c.request(CMD_RECORD_COUNT, 1).h.Parm2 == kRecords + 1; }};
  const WriteCase remove{
      "DELETE", "", FAULT_OP_WRITE | FAULT_OP_SYNC, 3,
      [&](RawClient& c) { return c.request(CMD_DELETE, 1, 3); },
      [&](RawClient& c) { return c.request(CMD_GOTO, 1, 3).data[0] == '*'; }};
  const std::string text(3000, 'm');
  const WriteCase memo{
      "SETMEMO", "", FAULT_OP_WRITE | FAULT_OP_SYNC, 4,
      [&](RawClient& c) { return c.request(CMD_SETMEMO, 1, 4, 0, "NOTES", text); },
      [&](RawClient& c) { return c.request(CMD_GETMEMO, 1, 4, 0, "NOTES").data == text; }};
  // The new index's own tag shows which index the table has.
  const WriteCase reindex{
      "REINDEX", "", FAULT_OP_WRITE | FAULT_OP_SYNC | FAULT_OP_TRUNCATE | FAULT_OP_RENAME, 1,
      [&](RawClient& c) { return c.request(CMD_REINDEX, 0, 0, 0, "", "people@data/newidx"); },
      [&](RawClient& c) { return has_tag(c.request(CMD_TAG_LIST, 1), "AGEDESC"); }};
  const WriteCase commit{
      "COMMIT", "", FAULT_OP_WRITE | FAULT_OP_SYNC | FAULT_OP_TRUNCATE, 6,
      [&](RawClient& c) {
        if (c.request(CMD_BEGIN, 0).h.Command <= 0) return Reply{};
        c.request(CMD_UPDATE, 1, 6, 0, "", person_record("bbb", 6));
        c.request(CMD_APPEND, 1, 0, 0, "", added);
        Reply r = c.request(CMD_COMMIT, 0);
        if (r.ok && r.h.Command != 0) c.request(CMD_ABORT, 0, 0, 0, "", "", false);
        return r;
      },
      [&](RawClient& c) { return record_is(c, 6, person_record("bbb", 6)); }};
  struct Target {
    const WriteCase* w;
    const char* file;
  };
  for (const Target& t : {Target{&update, ".cdx"}, Target{&update, ".dbf"},
                          Target{&append, ".cdx"}, Target{&append, ".dbf"},
                          Target{&remove, ".dbf"}, Target{&memo, ".fpt"},
                          Target{&commit, ".cdx"}, Target{&commit, ".dbf"},
                          Target{&reindex, ".cdx"}, Target{&reindex, ".dbf"}}) {
    WriteCase w = *t.w;
    w.file = t.file;
    ASSERT_NO_FATAL_FAILURE(sweep(w));
  }
}

// A REINDEX worker killed after its new index took the table's index name, at the header's
// mark (the last operation on the data file), before the swap's end: another connection
// that had the table open all along writes into the new index, not into the old file
// that only its handle still reached, and the swap left nothing beside the table.
TEST_F(WriteFaults, AReindexKilledAfterItsRenameLeavesNoHandleOnTheOldIndex) {
  if (!have(kPython) || run(std::string(kPython) + " -c 'import dbf' 2>&1") != "")
    GTEST_SKIP() << "python3-dbf not installed";
  if (!have(kIndexDump)) GTEST_SKIP() << "index_dump not installed";
  const int ops = FAULT_OP_WRITE | FAULT_OP_SYNC;
  int64_t count = 0;
  {
    ASSERT_NO_FATAL_FAILURE(restore_table());
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
    file_fault_ops(".dbf", ops, 0, FAULT_COUNT);
    const Reply r = c.request(CMD_REINDEX, 0, 0, 0, "", "people@data/newidx");
    count = file_fault_op_count();
    file_fault_ops_off();
    ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
  }
  ASSERT_GT(count, 0);
  ASSERT_NO_FATAL_FAILURE(restore_table());
  RawClient writer, killed;
  ASSERT_NO_FATAL_FAILURE(open_table(writer));
  EXPECT_EQ(writer.request(CMD_SEEK, 1, 0, 0, "NAME", name_of(3)).h.Command, 0);
  ASSERT_NO_FATAL_FAILURE(log_in(killed, *server_));
  file_fault_ops(".dbf", ops, count, FAULT_KILL);
  const Reply r = killed.request(CMD_REINDEX, 0, 0, 0, "", "people@data/newidx");
  const bool met = file_fault_op_done();
  file_fault_ops_off();
  ASSERT_TRUE(met);
  EXPECT_FALSE(r.ok) << "the worker was to be killed";
  // The first request may be refused once while the handle follows the new index.
  Reply added = writer.request(CMD_APPEND, 1, 0, 0, "", person_record("added", 77));
  if (added.h.Command == -1 && added.h.Parm1 == ERR_HANDLE_MOVED)
    added = writer.request(CMD_APPEND, 1, 0, 0, "", person_record("added", 77));
  EXPECT_EQ(added.h.Command, 0) << added.h.Parm1;
  writer.close_socket();
  RawClient reader;
  ASSERT_NO_FATAL_FAILURE(open_table(reader));
  EXPECT_TRUE(has_tag(reader.request(CMD_TAG_LIST, 1), "AGEDESC")) << "the new index is in";
  reader.close_socket();
  expect_files_consistent("killed after the rename", true, kRecords + 1);
  expect_no_swap_leftovers("killed after the rename");
}

// A REINDEX worker killed right before its new index takes the table's index name leaves
// the swap's marker saying "install" and the index staged beside the table. The next
// start of the server finishes that swap before any client opens the table: the files
// are whole (the new index in, the header marking it, nothing of the swap left) as soon
// as a login works.
TEST_F(WriteFaults, AStartFinishesASwapThatAKilledWorkerLeft) {
  if (!have(kPython) || run(std::string(kPython) + " -c 'import dbf' 2>&1") != "")
    GTEST_SKIP() << "python3-dbf not installed";
  if (!have(kIndexDump)) GTEST_SKIP() << "index_dump not installed";
  ASSERT_NO_FATAL_FAILURE(restore_table());
  struct stat fresh {};
  ASSERT_EQ(stat(server_->path("data/newidx.cdx").c_str(), &fresh), 0);
  {
    RawClient killed;
    ASSERT_NO_FATAL_FAILURE(log_in(killed, *server_));
    file_fault_ops(".cdx", FAULT_OP_RENAME, 1, FAULT_KILL);
    const Reply r = killed.request(CMD_REINDEX, 0, 0, 0, "", "people@data/newidx");
    const bool met = file_fault_op_done();
    file_fault_ops_off();
    ASSERT_TRUE(met);
    EXPECT_FALSE(r.ok) << "the worker was to be killed";
  }
  ASSERT_TRUE(harness::wait_until([&] { return attachments(server_->key()) <= baseline_; },
                                  15000));
  ASSERT_TRUE(std::filesystem::exists(server_->path("data/people.swap")))
      << "the killed worker left its swap's marker";
  ASSERT_TRUE(std::filesystem::exists(server_->path("data/people.cdx.swapin")));
  crash_server(*server_);
  ASSERT_TRUE(server_->start());
  // No table has been opened yet: the start itself finished the swap.
  EXPECT_FALSE(std::filesystem::exists(server_->path("data/people.swap")));
  EXPECT_FALSE(std::filesystem::exists(server_->path("data/people.cdx.swapin")));
  struct stat index {};
  ASSERT_EQ(stat(server_->path("data/people.cdx").c_str(), &index), 0);
  EXPECT_EQ(index.st_ino, fresh.st_ino) << "the new index took the table's index name";
  EXPECT_TRUE(marks_production(server_->path("data/people.dbf")));
  std::vector<std::pair<std::string, int32_t>> expected;
  for (int i = 1; i <= kRecords; i++) expected.emplace_back(name_of(i), i);
  EXPECT_EQ(name_tag_by_perl(server_->path("data/people.cdx")), expected);
  expect_files_consistent("after the start");
  expect_no_swap_leftovers("after the start");
  RawClient reader;
  ASSERT_NO_FATAL_FAILURE(open_table(reader));
  EXPECT_TRUE(has_tag(reader.request(CMD_TAG_LIST, 1), "AGEDESC"));
}

// One connection locks record after record: it gets its share of the row and then the
// lock-table code; another connection still locks a free record, and is refused one the
// first holds with the code of a real conflict. Both ask at once, over several rounds.
TEST_F(WriteFaults, OneConnectionTakesOnlyItsShareOfTheLockRow) {
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(open_table(a));
  ASSERT_NO_FATAL_FAILURE(open_table(b));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int granted = 0;
    Reply refused;
    for (int32_t r = 1; r <= 300; r++) {
      refused = a.request(CMD_LOCK, 1, r);
      ASSERT_TRUE(refused.ok);
      if (refused.h.Command != 0) break;
      granted++;
    }
    EXPECT_LT(granted, 300) << "one connection took the whole row";
    EXPECT_GT(granted, 200);
    EXPECT_EQ(refused.h.Command, -1);
    EXPECT_EQ(refused.h.Parm1, ERR_LOCK_TABLE_FULL);
    // Sent together: B's LOCK of a free record and A's LOCK of one more.
    ASSERT_TRUE(b.request(CMD_LOCK, 1, 299, 0, "", "", false).ok);
    ASSERT_TRUE(a.request(CMD_LOCK, 1, 298, 0, "", "", false).ok);
    const Reply free_one = b.receive(30000);
    const Reply more = a.receive(30000);
    EXPECT_EQ(free_one.h.Command, 0) << "a free record is refused: " << free_one.h.Parm1;
    EXPECT_EQ(more.h.Parm1, ERR_LOCK_TABLE_FULL);
    const Reply held = b.request(CMD_LOCK, 1, 7);
    EXPECT_EQ(held.h.Command, -1);
    EXPECT_EQ(held.h.Parm1, ERR_LOCK) << "a record the other holds";
    ASSERT_TRUE(a.request(CMD_UNLOCK, 1, 0, 0, "", "", false).ok);
    ASSERT_TRUE(b.request(CMD_UNLOCK, 1, 0, 0, "", "", false).ok);
    ASSERT_TRUE(a.sync() && b.sync());
  }
}

// A level of 300 UPDATEs of one table: the writes past what the row can give the level
// are refused with the lock-table code, and the COMMIT of the rest goes through.
TEST_F(WriteFaults, ALevelTakesNoMoreLockEntriesThanItsCommitCanUse) {
  RawClient c, other;
  ASSERT_NO_FATAL_FAILURE(open_table(c));
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(c.request(CMD_APPEND, 1, 0, 0, "", person_record("p" + std::to_string(i), 1))
                  .h.Command,
              0);
  ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0);
  int accepted = 0;
  for (int32_t r = 1; r <= 300; r++) {
    const Reply u = c.request(CMD_UPDATE, 1, r, 0, "", person_record("level", r % 1000));
    ASSERT_TRUE(u.ok);
    if (u.h.Command == 0) {
      accepted++;
      continue;
    }
    EXPECT_EQ(u.h.Parm1, ERR_LOCK_TABLE_FULL) << "record " << r;
  }
  EXPECT_LT(accepted, 300);
  EXPECT_GT(accepted, 200);
  const Reply done = c.request(CMD_COMMIT, 0);
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.h.Command, 0) << "COMMIT answers " << done.h.Parm1;
  ASSERT_NO_FATAL_FAILURE(open_table(other));
  EXPECT_TRUE(record_is(other, 1, person_record("level", 1)));
  EXPECT_TRUE(record_is(other, accepted, person_record("level", accepted)));
  EXPECT_FALSE(record_is(other, accepted + 1, person_record("level", accepted + 1)));
  // Nothing of the level's locks stays: the other connection updates every record.
  EXPECT_EQ(other.request(CMD_UPDATE, 1, 1, 0, "", person_record("free", 1)).h.Command, 0);
}

}  // namespace
