/*
 * Exercises the memo file behind M fields: its header when created, how a write chooses blocks,
 * how values round-trip through records and another process, and how zapped, corrupt, missing or
 * randomly damaged files are reported rather than crashing. A write reuses its old run of blocks
 * when that run is long enough. Otherwise it takes fresh blocks at the header's next-free counter.
 * The fixture builds a table whose NOTES field holds the memo's block number as text. The tests
 * read the raw .fpt bytes back to check the counter and the block size directly.
 */
#include <random>

#include "util/convert.h"
#include "util/words.h"
#include "engine/table_impl.h"
#include "engine/field.h"
#include "engine/memo.h"
#include "engine/record.h"
#include "engine/table.h"
#include "engine_test_util.h"

namespace {

class Memos : public EngineTest {
 protected:
  // EXPECT_NE records a failed create without stopping, so a null still reaches the caller.
  Table* memo_table(const char* name = "m") {
    Table* t = create(name, {{"ID", 'N', 4, 0}, {"NOTES", 'M', 10, 0}});
    EXPECT_NE(t, nullptr);
    return t;
  }
  // The header's first four bytes, read big-endian, hold the block the next fresh write will take.
  static uint32_t next_free(const std::string& fpt) { return get_be32(fpt.data()); }
  // Letters cycle A to Z by position, so for n = 28 the text is the alphabet followed by "AB", and
  // a truncated or shifted read-back does not match.
  std::string big_text(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + i % 26);
    return s;
  }
};

TEST_F(Memos, NewFileHeader) {
  Table* t = memo_table();
  table_close(t);
  // After close, a new memo file is only its 512-byte header, with no blocks yet.
  const std::string fpt = read_file(path("m.fpt"));
  ASSERT_EQ(fpt.size(), 512u);
  // Compared byte for byte: the next-free counter in bytes 0 to 3 and the block size in bytes 6
  // and 7, the same fields the ZAP test reads.
  EXPECT_EQ(fpt.substr(0, 8), std::string("\0\0\0\1\0\0\2\0", 8));
}

TEST_F(Memos, AllocationAndReuseFollowBlockCounts) {
  Table* t = memo_table();
  MemoFile* memo = &t->memo_file;
  int32_t a = 0;
  ASSERT_EQ(memofile_write(memo, &a, "0123456789", 10), 0);
  EXPECT_EQ(a, 1);
  std::string text = big_text(600);
  int32_t b = 0;
  // 600 bytes need two blocks, so the value takes blocks 2 and 3 and the counter moves to 4.
  ASSERT_EQ(memofile_write(memo, &b, text.data(), 600), 0);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(next_free(read_file(path("m.fpt"))), 4u);
  text = big_text(1000);
  ASSERT_EQ(memofile_write(memo, &b, text.data(), 1000), 0);
  EXPECT_EQ(b, 2);  // 2 old blocks, 2 needed: rewritten in place
  text = big_text(1100);
  // 1100 bytes need three blocks but only two are held, so the value moves to fresh blocks 4 to 6
  // and the counter becomes 7.
  ASSERT_EQ(memofile_write(memo, &b, text.data(), 1100), 0);
  EXPECT_EQ(b, 4);
  EXPECT_EQ(next_free(read_file(path("m.fpt"))), 7u);
  // An empty value sets the pointer to 0 whatever it held before, and it takes no block.
  int32_t c = 5;
  ASSERT_EQ(memofile_write(memo, &c, "", 0), 0);
  EXPECT_EQ(c, 0);
  char* buffer = nullptr;
  int32_t capacity = 0;
  // The capacity comes back as the value's length, so all 1100 bytes are compared.
  ASSERT_EQ(memofile_read_value(memo, b, &buffer, &capacity), 0);
  EXPECT_EQ(std::string(buffer, capacity), text);
  mem_free(buffer);
}

TEST_F(Memos, ValuesOfEverySizeRoundTripWhole) {
  Table* t = memo_table();
  // The sizes are empty, one byte, a value spanning blocks, and one longer than 65535 bytes.
  const size_t sizes[] = {0, 1, 600, 70000};
  for (size_t n : sizes) {
    const std::string v = big_text(n);
    ASSERT_EQ(append(t, {"1", v.c_str()}), 0) << n;
  }
  table_close(t);
  // Read back in another process, then here.
  const std::string dump = run(std::string(ENGINECTL_PATH) + " dump " + path("m"));
  EXPECT_NE(dump.find("NOTES=70000:\"ABC"), std::string::npos);
  EXPECT_NE(dump.find("NOTES=0:\"\""), std::string::npos);
  t = table_open(&s_, path("m").c_str());
  ASSERT_NE(t, nullptr);
  FieldDesc* notes = field_by_name(t, "NOTES");
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(table_goto(t, i + 1), 0);
    EXPECT_EQ(memo_length(notes), static_cast<int32_t>(sizes[i]));
    EXPECT_EQ(std::string(memo_value(notes), sizes[i]), big_text(sizes[i]));
  }
  ASSERT_EQ(table_goto(t, 1), 0);
  EXPECT_EQ(std::string(field_ptr(notes), 10), std::string(10, ' '));  // empty value: blank field
}

TEST_F(Memos, UpdateRewritesAndNewRecordCarriesCopies) {
  Table* t = memo_table();
  ASSERT_EQ(append(t, {"1", "first"}), 0);
  FieldDesc* notes = field_by_name(t, "NOTES");
  ASSERT_EQ(table_goto(t, 1), 0);
  const std::string longer = big_text(3000);
  // The goto after the assign writes the record, so the reread sees the stored 3000 bytes.
  ASSERT_EQ(memo_assign(notes, longer.data(), 3000), 0);
  ASSERT_EQ(table_goto(t, 1), 0);
  EXPECT_EQ(std::string(memo_value(notes), memo_length(notes)), longer);

  // With 1 the new record starts as a copy of the current one, NOTES value included.
  ASSERT_EQ(table_begin_append(t, 1), 0);
  ASSERT_EQ(table_append(t), 0);
  ASSERT_EQ(table_goto(t, 2), 0);
  EXPECT_EQ(std::string(memo_value(notes), memo_length(notes)), longer);
  ASSERT_EQ(table_goto(t, 1), 0);
  const int32_t block1 = vexaatol(field_ptr(notes), 10);
  ASSERT_EQ(table_goto(t, 2), 0);
  EXPECT_NE(vexaatol(field_ptr(notes), 10), block1);  // its own copy

  ASSERT_EQ(memo_assign(notes, "", 0), 0);
  ASSERT_EQ(table_flush(t), 0);
  EXPECT_EQ(std::string(field_ptr(notes), 10), std::string(10, ' '));
}

TEST_F(Memos, OddBlockSizeNeverOverlapsTheHeader) {
  s_.memo_block_size = 100;
  Table* t = memo_table();
  int32_t block = 0;
  ASSERT_EQ(memofile_write(&t->memo_file, &block, "x", 1), 0);
  EXPECT_EQ(block, 6);  // 512 bytes of header need 6 blocks of 100
}

// ZAP resets the memo file through the memo codec: the next free block is the first
// block after the header area rounded up (6 for blocks of 100, 2 for 300), so memos
// written after it work. It was once restated elsewhere and rounded down (5 and 1),
// which made every later memo write fail.
TEST_F(Memos, ZapKeepsLaterMemoWritesWorkingForEveryBlockSize) {
  // first_block is the 512-byte header divided by the block size, rounded up: 512/64 = 8, 512/300
  // rounds up to 2, and 1024 gives 1.
  const struct {
    int32_t block_size;
    uint32_t first_block;
  } cases[] = {{100, 6}, {300, 2}, {512, 1}, {64, 8}, {1024, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block_size);
    s_.memo_block_size = c.block_size;
    s_.exclusive = 1;
    const std::string name = "z" + std::to_string(c.block_size);
    Table* t = memo_table(name.c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(append(t, {"1", big_text(700).c_str()}), 0);
    ASSERT_EQ(append(t, {"2", "short"}), 0);
    ASSERT_EQ(table_zap(t), 0);
    std::string fpt = read_file(path(name + ".fpt"));
    // ZAP truncates the file to its header, keeps the block size and resets the counter.
    ASSERT_EQ(fpt.size(), 512u);
    EXPECT_EQ(get_be32(fpt.data()), c.first_block);
    EXPECT_EQ(get_be16(fpt.data() + 6), c.block_size);
    EXPECT_EQ(table_reccount(t), 0);
    // "after zap" fits in one block at first_block, so the 900-byte value starts at first_block +
    // 1.
    ASSERT_EQ(append(t, {"3", "after zap"}), 0);
    ASSERT_EQ(append(t, {"4", big_text(900).c_str()}), 0);
    ASSERT_EQ(engine_get_error(&s_), 0);
    ASSERT_EQ(table_goto(t, 2), 0);
    FieldDesc* notes = field_by_name(t, "NOTES");
    EXPECT_EQ(std::string(memo_value(notes), (size_t)memo_length(notes)), big_text(900));
    EXPECT_EQ(vexaatol(field_ptr(notes), 10), (int32_t)c.first_block + 1);
    table_close(t);
    s_.exclusive = 0;
  }
}

TEST_F(Memos, CorruptMemoFilesGiveClearErrors) {
  Table* t = memo_table();
  ASSERT_EQ(append(t, {"1", "hello"}), 0);
  table_close(t);
  const std::string good = read_file(path("m.fpt"));
  const std::string dbf = read_file(path("m.dbf"));

  // Zero block size: the table does not open.
  std::string zero = good;
  // Zeroing the block-size bytes makes the open fail.
  zero[6] = zero[7] = 0;
  write_file(path("m.fpt"), zero);
  EXPECT_EQ(table_open(&s_, path("m").c_str()), nullptr);
  // engine_set_error returns the error held before and stores the new one, so it both checks and
  // clears.
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_READ);

  std::string long_entry = good;
  // Block 1 starts at 512 and its entry's length sits four bytes in; this length claims far more
  // than the file holds.
  long_entry.replace(516, 4, "\x7F\xFF\xFF\xFF");
  struct Case {
    const char* what;
    std::string fpt;
    std::string pointer;
  } cases[] = {
      {"entry length beyond the file", long_entry, "         1"},
      {"pointer beyond the file", good, "    999999"},
      {"pointer into the header", good, "         0"},
      {"huge pointer", good, "2147483647"},
  };
  for (const auto& c : cases) {
    const std::string& fpt = c.fpt;
    write_file(path("m.fpt"), fpt);
    std::string d = dbf;
    // The 10 bytes before the end marker are NOTES of the only record, the last field, so this
    // points that record at a chosen block.
    d.replace(dbf.size() - 1 - 10, 10, c.pointer);
    write_file(path("m.dbf"), d);
    t = table_open(&s_, path("m").c_str());
    ASSERT_NE(t, nullptr) << c.what;
    ASSERT_EQ(table_goto(t, 1), 0);
    FieldDesc* notes = field_by_name(t, "NOTES");
    const char* value = memo_value(notes);
    // Pointer 0 means no memo, so it reads as empty instead of failing.
    if (std::string(c.pointer) == "         0") {
      EXPECT_EQ(memo_length(notes), 0) << c.what;
    } else {
      EXPECT_EQ(value, nullptr) << c.what;
      EXPECT_EQ(engine_set_error(&s_, 0), ERR_READ) << c.what;
      // A new value still goes to fresh blocks.
      ASSERT_EQ(memo_assign(notes, "fresh", 5), 0);
      ASSERT_EQ(table_flush(t), 0) << c.what;
    }
    table_close(t);
    engine_set_error(&s_, 0);
  }
}

TEST_F(Memos, MissingMemoFileFailsTheOpen) {
  Table* t = memo_table();
  table_close(t);
  std::filesystem::remove(path("m.fpt"));
  EXPECT_EQ(table_open(&s_, path("m").c_str()), nullptr);
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_OPEN);
}

TEST_F(Memos, TemporarySiblingIsExclusive) {
  Table* t = memo_table();
  MemoFile first, second;
  ASSERT_EQ(memofile_create(&first, &s_, t, nullptr), 0);
  EXPECT_TRUE(std::filesystem::exists(path("m.tmp")));
  // A second temporary sibling is refused while the first exists.
  EXPECT_NE(memofile_create(&second, &s_, t, nullptr), 0);
  engine_set_error(&s_, 0);
  memofile_close(&first);
  // Closing the temporary file removes it.
  EXPECT_FALSE(std::filesystem::exists(path("m.tmp")));
}

TEST_F(Memos, RandomlyDamagedFilesGiveErrorsNotCrashes) {
  Table* t = memo_table();
  for (int i = 0; i < 5; i++) ASSERT_EQ(append(t, {"1", big_text(100 * i + 1).c_str()}), 0);
  table_close(t);
  const std::string dbf = read_file(path("m.dbf"));
  const std::string fpt = read_file(path("m.fpt"));
  // The fixed seed damages the same bytes on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; round++) {
    std::string d = dbf, f = fpt;
    for (int k = 0; k < 3; k++) {
      std::string& target = rng() % 2 ? d : f;
      // Memo-file damage stays within the header and the blocks just after it.
      const size_t limit = &target == &d ? target.size() : std::min<size_t>(target.size(), 1200);
      target[rng() % limit] = static_cast<char>(rng());
    }
    if (round % 10 == 0) d.resize(rng() % d.size());
    write_file(path("m.dbf"), d);
    write_file(path("m.fpt"), f);
    Table* damaged = table_open(&s_, path("m").c_str());
    if (damaged != nullptr) {
      // Each open that succeeds is walked through every memo, clearing errors; the test passes if
      // nothing crashes.
      for (int rc = table_top(damaged); rc == 0; rc = table_skip(damaged, 1)) {
        FieldDesc* notes = field_by_name(damaged, "NOTES");
        if (notes != nullptr) memo_value(notes);
        engine_set_error(&s_, 0);
      }
      table_close(damaged);
    }
    engine_set_error(&s_, 0);
  }
}

}  // namespace
