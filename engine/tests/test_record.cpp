/*
 * Drives record navigation and storage through a table's public calls. It covers top, bottom,
 * skip, goto and relative positions, and the BOF and EOF states they leave. It follows how
 * changes, deletions and appends reach the .dbf on a move, commit, flush or close. It checks that
 * the record codec refuses images its field types do not allow. It also covers record counts,
 * locks and 64-bit offsets at the file's size limits. Several tests edit the raw bytes between
 * close and reopen to check exactly what reached disk.
 */
#include <cmath>

#include "engine/table_impl.h"
#include "engine/lock.h"
#include "engine_test_util.h"

namespace {

class Records : public EngineTest {
 protected:
  // Nine records of a flag byte plus three digits, N holding 1 to 9, so each record is 4 bytes.
  Table* nine() {
    Table* t = create("nine", {{"N", 'N', 3, 0}});
    for (int i = 1; i <= 9; i++) append(t, {std::to_string(i).c_str()});
    return t;
  }
};

TEST_F(Records, SkipInRecordOrderStopsAtBothEnds) {
  Table* t = nine();
  ASSERT_EQ(table_top(t), 0);
  EXPECT_EQ(table_recno(t), 1);
  // Skipping before the first record fails with ENG_BOF but stays on record 1 with bof set.
  EXPECT_EQ(table_skip(t, -1), ENG_BOF);
  EXPECT_EQ(table_recno(t), 1);
  EXPECT_EQ(t->bof, 1);
  ASSERT_EQ(table_bottom(t), 0);
  EXPECT_EQ(table_recno(t), 9);
  EXPECT_EQ(table_skip(t, 1), ENG_EOF);
  // Past the last record the position is reccount + 1, here 10, with eof set.
  EXPECT_EQ(table_recno(t), 10);
  EXPECT_EQ(table_eof(t), 1);
  EXPECT_EQ(table_skip(t, -1), 0);
  EXPECT_EQ(table_recno(t), 9);
  // A skip longer than the table stops at record 1 with ENG_BOF.
  EXPECT_EQ(table_skip(t, -100), ENG_BOF);
  EXPECT_EQ(table_recno(t), 1);
  EXPECT_EQ(table_skip(t, 4), 0);
  EXPECT_EQ(table_recno(t), 5);
  EXPECT_EQ(field_get_long(field_by_name(t, "N")), 5);
}

TEST_F(Records, TopOnEmptyTableIsEndWithBothFlags) {
  Table* t = create("e", {{"A", 'C', 2, 0}});
  EXPECT_EQ(table_top(t), ENG_EOF);
  EXPECT_EQ(t->bof, 1);
  EXPECT_EQ(t->eof, 1);
  // On an empty table the end position is reccount + 1, which is 1.
  EXPECT_EQ(table_recno(t), 1);
  EXPECT_EQ(table_bottom(t), ENG_EOF);
  EXPECT_EQ(table_skip(t, 1), ENG_EOF);
}

TEST_F(Records, SkipWithoutCurrentRecord) {
  table_close(nine());
  Table* t = table_open(&s_, path("nine").c_str());
  // A freshly opened table has no current record, so skip returns -1 and reports ERR_INFO.
  EXPECT_EQ(table_skip(t, 1), -1);
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_INFO);
  // With report_skip off the skip still fails but sets no error.
  s_.report_skip = 0;
  EXPECT_EQ(table_skip(t, 1), -1);
  EXPECT_EQ(engine_get_error(&s_), 0);
}

TEST_F(Records, GotoBeyondTheTable) {
  Table* t = nine();
  // An out-of-range goto leaves no current record, shown as -1.
  EXPECT_EQ(table_goto(t, 10), ERR_READ);
  EXPECT_EQ(table_recno(t), -1);
  engine_set_error(&s_, 0);
  s_.report_read = 0;
  // With report_read off, goto 0 returns ENG_NOT_READ quietly.
  EXPECT_EQ(table_goto(t, 0), ENG_NOT_READ);
  EXPECT_EQ(engine_get_error(&s_), 0);
}

TEST_F(Records, PositionsWithoutTag) {
  Table* t = nine();
  ASSERT_EQ(table_goto(t, 5), 0);
  // Record 5 lies midway between records 1 and 9, so its position is 0.5, and setting 0.5 returns
  // to record 5.
  EXPECT_DOUBLE_EQ(table_position(t), 0.5);
  ASSERT_EQ(table_position_set(t, 0.5), 0);
  EXPECT_EQ(table_recno(t), 5);
  // A position above 1.0 goes to the end, where the position reads 1.1, above any record's.
  EXPECT_EQ(table_position_set(t, 1.5), ENG_EOF);
  EXPECT_DOUBLE_EQ(table_position(t), 1.1);
  EXPECT_EQ(table_position_set(t, 0.0), 0);
  EXPECT_EQ(table_recno(t), 1);
  EXPECT_EQ(table_position_set(t, 1.0), 0);
  EXPECT_EQ(table_recno(t), 9);
  // An empty table reports position 0.0, and any set lands at the end.
  Table* e = create("e", {{"A", 'C', 2, 0}});
  EXPECT_DOUBLE_EQ(table_position(e), 0.0);
  EXPECT_EQ(table_position_set(e, 0.5), ENG_EOF);
}

TEST_F(Records, UpdateDeleteRecallPersist) {
  Table* t = nine();
  ASSERT_EQ(table_goto(t, 3), 0);
  field_put_long(field_by_name(t, "N"), 33);
  table_delete(t);
  EXPECT_EQ(table_deleted(t), 1);
  ASSERT_EQ(table_goto(t, 4), 0);  // writes record 3
  // Record 4 is recalled right after its deletion, so only record 3 stays marked.
  table_delete(t);
  table_recall(t);
  table_close(t);

  Table* again = table_open(&s_, path("nine").c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(table_reccount(again), 9);
  ASSERT_EQ(table_goto(again, 3), 0);
  EXPECT_EQ(table_deleted(again), 1);
  EXPECT_EQ(field_get_long(field_by_name(again, "N")), 33);
  table_recall(again);
  ASSERT_EQ(table_flush(again), 0);
  const std::string bytes = read_file(path("nine.dbf"));
  // Record 3's deletion byte is at header_length + 2 * record_length; after the recall and flush
  // it is a space again.
  EXPECT_EQ(bytes[again->header_length + 2 * again->record_length], ' ');
}

// Every writer goes through the record codec: a deletion byte other than ' ' or '*', or a
// number or date field holding what its type does not allow, is refused with nothing
// written, appended or updated; a value another writer left in the file stays writable.
TEST_F(Records, ImagesOutsideTheFieldTypesAreRefusedWithNothingWritten) {
  Table* t =
      create("typed", {{"C", 'C', 3, 0}, {"N", 'N', 5, 1}, {"F", 'F', 6, 2}, {"D", 'D', 8, 0}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(append(t, {"abc", "1.5", "2.25", "20240131"}), 0);
  ASSERT_EQ(table_flush(t), 0);
  //                               flag C    N      F       D
  const std::string good = std::string(" ") + "xyz" + " -1.5" + "  2.25" + "20240131";
  struct Case {
    const char* what;
    std::string image;
    ErrorCode expected;
  } cases[] = {
      {"deletion byte Q", "Q" + good.substr(1), ERR_DELETION_BYTE},
      {"deletion byte NUL", std::string(1, '\0') + good.substr(1), ERR_DELETION_BYTE},
      {"NUL in N", good.substr(0, 4) + std::string("\0\0\0\0\0", 5) + good.substr(9),
       ERR_FIELD_VALUE},
      {"letters in N", good.substr(0, 4) + "  1e5" + good.substr(9), ERR_FIELD_VALUE},
      {"letters in F", good.substr(0, 9) + "  abc " + good.substr(15), ERR_FIELD_VALUE},
      {"NUL in D", good.substr(0, 15) + std::string(8, '\0'), ERR_FIELD_VALUE},
      {"D half blank", good.substr(0, 15) + "2024    ", ERR_FIELD_VALUE},
      {"D with signs", good.substr(0, 15) + "2024-1-1", ERR_FIELD_VALUE},
      {"as given", good, 0},
      {"deleted, numbers and date blank", "*xyz" + std::string(19, ' '), 0},
      {"a number too wide", good.substr(0, 4) + "*****" + good.substr(9), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each image is 1 + 3 + 5 + 6 + 8 = 23 bytes, the record length.
    ASSERT_EQ(c.image.size(), static_cast<size_t>(t->record_length));
    const std::string before = read_file(path("typed.dbf"));
    // Appended.
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_set_record(t, c.image.data(), 1);
    const int appended = table_append(t);
    EXPECT_EQ(engine_set_error(&s_, 0), c.expected);
    if (c.expected != 0) {
      // A refused append returns nonzero and leaves the file byte for byte as before.
      EXPECT_NE(appended, 0);
      EXPECT_EQ(read_file(path("typed.dbf")), before);
    }
    // Written over record 1.
    table_set_changed(t, 0);
    ASSERT_EQ(table_goto(t, 1), 0);
    const std::string first = read_file(path("typed.dbf"));
    table_set_record(t, c.image.data(), 1);
    // The image written straight over record 1 must get the same verdict as the append.
    const int written = table_write_record(t, 1);
    EXPECT_EQ(engine_set_error(&s_, 0), c.expected);
    if (c.expected != 0) {
      EXPECT_NE(written, 0);
      EXPECT_EQ(read_file(path("typed.dbf")), first);
    }
    table_set_changed(t, 0);
    ASSERT_EQ(table_flush(t), 0);
  }
  table_close(t);

  // A value another writer put into record 1 passes as long as the write leaves it.
  std::string bytes = read_file(path("typed.dbf"));
  Table* again = table_open(&s_, path("typed").c_str());
  ASSERT_NE(again, nullptr);
  const size_t first = static_cast<size_t>(again->header_length);
  table_close(again);
  // Offset first + 4 skips the flag and the three C bytes to reach N, which gets five NULs.
  bytes.replace(first + 4, 5, std::string("\0\0\0\0\0", 5));
  write_file(path("typed.dbf"), bytes);
  again = table_open(&s_, path("typed").c_str());
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(table_goto(again, 1), 0);
  std::string image(table_record_bytes(again), static_cast<size_t>(again->record_length));
  image.replace(1, 3, "new");
  table_set_record(again, image.data(), 1);
  // Only C changed and N still matches the file, so the write passes.
  EXPECT_EQ(table_write_record(again, 1), 0);
  image.replace(4, 5, std::string("\0\0\0\0\1", 5));
  table_set_record(again, image.data(), 1);
  // N now differs from the file and is not a number, so the write is refused and error_subject
  // names the field.
  EXPECT_NE(table_write_record(again, 1), 0);
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_FIELD_VALUE);
  EXPECT_STREQ(s_.error_subject, "N");
  // Dropping the refused change keeps close from retrying it, so "new" and the NULs stay.
  table_set_changed(again, 0);
  table_close(again);
  EXPECT_EQ(read_file(path("typed.dbf")).substr(first + 1, 8), std::string("new\0\0\0\0\0", 8));
}

TEST_F(Records, AppendWritesEndMarkerCountAndKeepsNewRecordLocked) {
  Table* t = nine();
  ASSERT_EQ(append(t, {"10"}), 0);
  EXPECT_EQ(table_recno(t), 10);
  // The new record stays locked, visibly to another process, and the append lock is released.
  EXPECT_EQ(table_is_record_locked(t, 10), 1);
  EXPECT_TRUE(lock_seen_by_other_process(path("nine.dbf"), table_record_lock_offset(t, 10), 1));
  EXPECT_FALSE(lock_seen_by_other_process(path("nine.dbf"), LOCK_APPEND_OFFSET, 1));
  const std::string bytes = read_file(path("nine.dbf"));
  // The file is the header, ten 4-byte records and the 0x1A end marker.
  EXPECT_EQ(bytes.size(), static_cast<size_t>(t->header_length + 10 * t->record_length + 1));
  EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 0x1A);
  // The low byte of the little-endian count at offset 4.
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 10);
}

TEST_F(Records, PreparedAppendIsDroppedWhenMovingAway) {
  Table* t = nine();
  ASSERT_EQ(table_goto(t, 2), 0);
  ASSERT_EQ(table_begin_append(t, 0), 0);
  // A prepared append has record number 0 until it is written.
  EXPECT_EQ(table_recno(t), 0);
  table_blank(t);
  field_put_long(field_by_name(t, "N"), 77);
  // Moving away drops the prepared record: the count stays 9 and record 2 keeps 2.
  ASSERT_EQ(table_goto(t, 1), 0);
  EXPECT_EQ(table_reccount(t), 9);
  ASSERT_EQ(table_goto(t, 2), 0);
  EXPECT_EQ(field_get_long(field_by_name(t, "N")), 2);
}

TEST_F(Records, ReccountIgnoresPartialRecordAndEndMarker) {
  Table* t = nine();
  table_close(t);
  std::string bytes = read_file(path("nine.dbf"));
  bytes += "12";  // a partial record after the end marker
  write_file(path("nine.dbf"), bytes);
  t = table_open(&s_, path("nine").c_str());
  ASSERT_NE(t, nullptr);
  // The count comes from the file size: after the header there are 36 record bytes plus 3 more,
  // and 39 / 4 floors to 9.
  EXPECT_EQ(table_reccount(t), 9);
  EXPECT_EQ(t->count, -1);  // not trusted without a lock
  EXPECT_EQ(t->known_count, 9);
  // Holding the append lock makes the count trusted, so count is filled in.
  ASSERT_EQ(table_lock_append(t), 0);
  EXPECT_EQ(table_reccount(t), 9);
  EXPECT_EQ(t->count, 9);
}

TEST_F(Records, LockOnReadLocksTheRecordMovedTo) {
  Table* t = nine();
  // Each goto then locks the record it lands on and releases the one it leaves.
  s_.lock_on_read = 1;
  ASSERT_EQ(table_goto(t, 4), 0);
  EXPECT_EQ(table_is_record_locked(t, 4), 1);
  EXPECT_EQ(t->old_locked, 1);
  ASSERT_EQ(table_goto(t, 5), 0);
  EXPECT_EQ(table_is_record_locked(t, 4), 0);
  EXPECT_EQ(table_is_record_locked(t, 5), 1);
}

TEST_F(Records, CommitAndFlushWriteThePendingRecord) {
  Table* t = nine();
  ASSERT_EQ(table_goto(t, 1), 0);
  field_put_long(field_by_name(t, "N"), 100);
  // The digits start one byte into record 1, after its deletion flag.
  ASSERT_EQ(table_commit(t), 0);
  const std::string bytes = read_file(path("nine.dbf"));
  EXPECT_EQ(bytes.substr(t->header_length + 1, 3), "100");
}

TEST_F(Records, SeekWithoutIndexFilesGivesNoTag) {
  Table* t = nine();
  EXPECT_EQ(table_seek_string(t, "1"), ENG_NO_TAG);
  // Without tags, a seek with a null key returns -1.
  EXPECT_EQ(table_seek(t, nullptr, 0), -1);
}

TEST_F(Records, CloseAfterUniqueKeyErrorDropsTheChangeButWritesTheDate) {
  Table* t = nine();
  const int64_t record1 = t->header_length + 1;
  std::string bytes = read_file(path("nine.dbf"));
  // The header's date starts at byte 1; setting it to 1 shows whether close rewrote the date.
  bytes[1] = 1;
  write_file(path("nine.dbf"), bytes);
  ASSERT_EQ(table_goto(t, 2), 0);
  field_put_long(field_by_name(t, "N"), 22);
  ASSERT_EQ(table_goto(t, 1), 0);  // writes record 2: the header date is due at close
  field_put_long(field_by_name(t, "N"), 555);
  // The pending error makes close drop record 1's unsaved 555, yet the earlier write of record 2
  // still gets the date rewritten.
  engine_error(&s_, ERR_UNIQUE, nullptr);
  EXPECT_EQ(table_close(t), ERR_UNIQUE);
  bytes = read_file(path("nine.dbf"));
  EXPECT_NE(bytes[1], 1);
  EXPECT_EQ(bytes.substr(record1, 3), "1  ");
}

TEST_F(Records, CloseReportsAChangeThatCouldNotBeWritten) {
  Table* t = nine();
  Table* other = table_open(&s_, path("nine").c_str());
  ASSERT_NE(other, nullptr);
  // Another handle holds record 1's lock, and one try is allowed, so t's pending change cannot be
  // written at close.
  ASSERT_EQ(table_lock_record(other, 1), 0);
  s_.lock_tries = 1;
  ASSERT_EQ(table_goto(t, 1), 0);
  field_put_long(field_by_name(t, "N"), 555);
  EXPECT_EQ(table_close(t), ERR_LOCK);
  engine_set_error(&s_, 0);
  EXPECT_EQ(table_close(other), 0);
}

}  // namespace

namespace {

// Records beyond the first 2 GiB of the data file (a sparse file here): every
// offset must be computed in 64 bits.
TEST_F(Records, RecordsBeyondTwoGibibytesAreReadWrittenAndAppended) {
  Table* t = create("huge", {{"TEXT", 'C', 4000, 0}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(append(t, {"first"}), 0);
  const int64_t header = table_record_offset(t, 1);
  ASSERT_EQ(table_close(t), 0);
  constexpr int32_t kCount = 600000;  // 600000 * 4001 bytes: about 2.2 GiB
  // 600000 * 4001 = 2400600000 bytes after the header, above 2^31.
  const int64_t end = header + int64_t{kCount} * 4001;
  ASSERT_GT(end, int64_t{1} << 31);
  FILE* f = std::fopen(path("huge.dbf").c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // A sparse file one byte longer than the records, to leave room for the end marker; only the
  // last record and the marker are written.
  ASSERT_EQ(ftruncate(fileno(f), end + 1), 0);
  std::string last = " last" + std::string(3995, ' ');
  ASSERT_EQ(pwrite(fileno(f), last.data(), last.size(), end - 4001),
            static_cast<ssize_t>(last.size()));
  ASSERT_EQ(pwrite(fileno(f), "\x1A", 1, end), 1);
  std::fclose(f);

  t = table_open(&s_, path("huge").c_str());
  ASSERT_NE(t, nullptr);
  // The count derives from a file size beyond 32 bits.
  EXPECT_EQ(table_reccount(t), kCount);
  ASSERT_EQ(table_bottom(t), 0);
  EXPECT_EQ(table_recno(t), kCount);
  EXPECT_EQ(std::string(field_text(field_by_name(t, "TEXT")), 4), "last");
  field_assign_str(field_by_name(t, "TEXT"), "changed");
  ASSERT_EQ(table_write_pending(t, 1), 0);
  // The append goes after record 600000, at the old end marker.
  ASSERT_EQ(append(t, {"appended"}), 0);
  EXPECT_EQ(table_recno(t), kCount + 1);
  ASSERT_EQ(table_close(t), 0);

  t = table_open(&s_, path("huge").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reccount(t), kCount + 1);
  ASSERT_EQ(table_goto(t, kCount), 0);
  EXPECT_EQ(std::string(field_text(field_by_name(t, "TEXT")), 7), "changed");
  ASSERT_EQ(table_goto(t, kCount + 1), 0);
  EXPECT_EQ(std::string(field_text(field_by_name(t, "TEXT")), 8), "appended");
  ASSERT_EQ(table_goto(t, 1), 0);
  EXPECT_EQ(std::string(field_text(field_by_name(t, "TEXT")), 5), "first");
  ASSERT_EQ(table_close(t), 0);
  // The file grew by exactly one record, with the marker moved past it.
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path("huge.dbf"))), end + 4001 + 1);
}

}  // namespace

namespace {

std::string file_bytes(const std::string& name, int64_t at, size_t n) {
  std::string bytes(n, '\0');
  FILE* f = std::fopen(name.c_str(), "rb");
  // An empty result marks a failed open or a short read.
  if (!f) return std::string();
  const ssize_t got = pread(fileno(f), bytes.data(), n, at);
  std::fclose(f);
  return got == static_cast<ssize_t>(n) ? bytes : std::string();
}

// A table at the last record number (a sparse file of 2-byte records whose header
// counts 2^31-1): APPEND is refused and nothing in the file changes.
TEST_F(Records, AppendToAFullTableIsRefusedWithNothingChanged) {
  Table* t = create("full", {{"A", 'C', 1, 0}});
  ASSERT_NE(t, nullptr);
  const int64_t header = table_record_offset(t, 1);
  ASSERT_EQ(table_close(t), 0);
  constexpr int32_t kLast = INT32_MAX;
  // Records are 2 bytes, so record 2^31 - 1 starts at header + (2^31 - 2) * 2.
  const int64_t last_at = header + int64_t{kLast - 1} * 2;
  FILE* f = std::fopen(path("full.dbf").c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), last_at + 3), 0);
  ASSERT_EQ(pwrite(fileno(f), " Z\x1A", 3, last_at), 3);
  const uint8_t count[4] = {0xFF, 0xFF, 0xFF, 0x7F};  // little-endian 2^31-1
  // Overwrites the header count so the table already holds the largest record number.
  ASSERT_EQ(pwrite(fileno(f), count, 4, 4), 4);
  std::fclose(f);
  const std::string head_before = file_bytes(path("full.dbf"), 0, static_cast<size_t>(header));
  ASSERT_FALSE(head_before.empty());

  t = table_open(&s_, path("full").c_str());
  ASSERT_NE(t, nullptr);
  // The next record number would pass INT32_MAX, so the append is refused with ERR_TABLE_FULL.
  EXPECT_EQ(append(t, {"N"}), -1);
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_TABLE_FULL);
  EXPECT_EQ(append(t, {"N"}), -1);  // and again: never a write over the last record
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_TABLE_FULL);
  ASSERT_EQ(table_close(t), 0);

  // The size, last record, marker and header are all unchanged.
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path("full.dbf"))), last_at + 3);
  EXPECT_EQ(file_bytes(path("full.dbf"), last_at, 3), std::string(" Z\x1A", 3));
  EXPECT_EQ(file_bytes(path("full.dbf"), 0, static_cast<size_t>(header)), head_before);
}

}  // namespace
