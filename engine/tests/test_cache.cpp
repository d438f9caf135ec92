// The block cache: sizing, write-behind under a lock, files held alone standing
// aside, coherence of shared
// files between processes, release of locks, 64-bit offsets, temporary files
// that live in the cache, and a randomised comparison with a plain byte model.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <string>

#include "engine/table_impl.h"
#include "engine/cache.h"
#include "engine/lock.h"
#include "index_test_util.h"

namespace {

// Switches the block cache on in a settings block with the given sizes.
int start_cache(EngineSettings* s, int32_t memory = 0xF0000, int32_t buffer = 16384,
                int32_t block = 1024) {
  // Stopping first lets a test call this again on a settings block whose cache already runs, as
  // several tests below do after SetUp, so the new sizes start from an empty cache.
  cache_stop(s);
  s->cache_memory = memory;
  s->buffer_size = buffer;
  s->cache_block_size = block;
  // Both modes are set to 1, the values CacheSwitch expects from a block made while the default
  // switch is on.
  s->data_cache_mode = 1;
  s->cache_mode = 1;
  // The result is cache_start's own: the tests expect 0 on success and -1 for sizes it cannot use.
  return cache_start(s);
}

// Deterministic filler: the same seed always gives the same bytes, so a test can regenerate what
// it wrote, and two seeds (as 2 and 7 in the write-back test) give contents that tell the disk's
// bytes from the cache's.
std::string pattern(size_t length, unsigned seed) {
  std::string out(length, '\0');
  std::mt19937 rng(seed);
  // Each draw maps to 'a'..'z', so the filler holds no zero byte and a run of zeros read back can
  // only be a gap never written.
  for (auto& c : out) c = static_cast<char>('a' + rng() % 26);
  return out;
}

// The randomised model test runs longer and with another seed when asked to.
int model_steps() {
  // std::atoi gives 0 for text that is not a number, so a malformed value runs the model test with
  // no steps.
  const char* v = std::getenv("VEXA_CACHE_MODEL_STEPS");
  return v != nullptr ? std::atoi(v) : 3000;
}
unsigned seed_base() {
  const char* v = std::getenv("VEXA_CACHE_MODEL_SEED");
  // The base is added to each file kind's number, so the four kinds of the model test run
  // different random sequences.
  return v != nullptr ? static_cast<unsigned>(std::atoi(v)) : 1234;
}

// Every test of this fixture starts with the cache running on s_ at start_cache's default sizes.
class Cache : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A failed start aborts the test here, before any test body relies on a running cache.
    ASSERT_EQ(start_cache(&s_), 0);
  }

  // A table of `count` records with one 20-byte character field NAME.
  void make_table(const std::string& name, int count, const TagDef* tags = nullptr) {
    // A single field keeps the record layout simple: each record is the first byte plus NAME's 20
    // bytes.
    std::vector<FieldDef> defs = {{"NAME", 'C', 20, 0}, {nullptr, 0, 0, 0}};
    Table* t = table_create(&s_, path(name).c_str(), defs.data(), tags);
    ASSERT_NE(t, nullptr);
    for (int i = 1; i <= count; ++i)
      ASSERT_EQ(append(t, {std::string("R").append(std::to_string(i)).c_str()}), 0);
    // Closing here leaves the table complete on disk before the test opens it again, possibly from
    // another process.
    ASSERT_EQ(table_close(t), 0);
  }

  // Runs `body` in a child process with its own cached settings block; true when it succeeded.
  template <class F>
  static bool in_other_process(F body) {
    // The child makes its own settings block and cache, so its reads and writes pass through a
    // second cache as another program's would; the parent checks what its own cache shows
    // afterwards.
    const pid_t child = fork();
    if (child == 0) {
      EngineSettings s;
      settings_init(&s);
      // Exit status 9 marks a cache that would not start; the body's own nonzero results name the
      // step that failed.
      if (start_cache(&s) != 0) _exit(9);
      const int result = body(&s);
      settings_release(&s);
      // _exit ends the child at once, without returning into the test body or running the
      // framework's exit handling in the copied process.
      _exit(result);
    }
    int status = 0;
    // waitpid blocks until the child has finished, so every change it made is on disk before the
    // parent checks.
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string name_of(Table* t, int32_t n) {
    // "?" can never equal a stored name, so a failed move shows up as a plain mismatch.
    if (table_goto(t, n) != 0) return "?";
    std::string v = field_string(t, "NAME");
    // Trailing padding is cut: "R10" plus 17 spaces gives "R10"; an all-blank field gives npos,
    // and npos + 1 wraps to 0, so the result is empty.
    return v.substr(0, v.find_last_not_of(' ') + 1);
  }
};

TEST(CacheSizing, DefaultsGive58BuffersOf16BlocksAnd1024Buckets) {
  EngineSettings s;
  settings_init(&s);
  ASSERT_EQ(start_cache(&s), 0);
  // 58 buffers of 16 blocks make 58 * 16 = 928 blocks, and right after the start all 928 are on
  // the free list.
  EXPECT_EQ(s.cache.buffers, 58);
  EXPECT_EQ(s.cache.blocks_per_buffer, 16);
  EXPECT_EQ(s.cache.total_blocks, 928);
  EXPECT_EQ(s.cache.hash_size, 1024);
  EXPECT_EQ(s.cache.free_blocks.count, 928);
  // Starting the cache leaves exactly the start bit in op_bits, the bits cache_tune reads later.
  EXPECT_EQ(s.op_bits, ENG_OP_CACHE_START);
  EXPECT_EQ(cache_stop(&s), 0);
  EXPECT_EQ(s.cache.running, 0);
  EXPECT_EQ(s.cache.buffers, 0);
  settings_release(&s);
}

TEST(CacheSizing, ShortMemoryShrinksTheBufferBlockByBlockUntilFourFit) {
  EngineSettings s;
  settings_init(&s);
  // 5 * 16384 = 81920 bytes of memory, which the test expects to give 4 buffers of 13 blocks each,
  // 13 * 1024 = 13312 bytes.
  ASSERT_EQ(start_cache(&s, 5 * 16384), 0);
  EXPECT_EQ(s.cache.buffers, 4);
  EXPECT_EQ(s.cache.buffer_bytes, 13 * 1024);
  settings_release(&s);
}

TEST(CacheSizing, UnusableSizesLeaveTheCacheStopped) {
  struct Case {
    int32_t memory, buffer, block;
  } cases[] = {
      {0xF0000, 16384, 1000}, {0xF0000, 512, 1024}, {0xF0000, 16384, 0}, {2048, 16384, 1024}};
  for (const Case& c : cases) {
    EngineSettings s;
    settings_init(&s);
    EXPECT_EQ(start_cache(&s, c.memory, c.buffer, c.block), -1)
        << c.memory << " " << c.buffer << " " << c.block;
    EXPECT_EQ(s.cache.running, 0);
    settings_release(&s);
  }
}

TEST(CacheSizing, TuningFollowsTheOperationsDone) {
  EngineSettings s;
  settings_init(&s);
  ASSERT_EQ(start_cache(&s), 0);
  struct Case {
    int32_t bits;
    int read_ahead;
    // The list each row expects cache_tune to put second in victim order, compared with
    // victim_second below.
    ListHead* gives_up_first;
  } cases[] = {{ENG_OP_SKIP_RECORD, 1, &s.cache.data_blocks},
               {ENG_OP_SKIP_TAG, 2, &s.cache.data_blocks},
               {ENG_OP_SKIP_RECORD | ENG_OP_SEEK, 0, &s.cache.index_blocks},
               {ENG_OP_APPEND | ENG_OP_WRITE, 0, &s.cache.data_blocks},
               {ENG_OP_REBUILD | ENG_OP_WRITE, 0, &s.cache.index_blocks}};
  for (const Case& c : cases) {
    s.op_bits = c.bits;
    cache_tune(&s);
    // Each row sets op_bits afresh; the expectation that cache_tune clears them afterwards is
    // checked at the end of the loop.
    EXPECT_EQ(s.cache.read_ahead, c.read_ahead) << c.bits;
    // In every row the memo blocks are expected third in victim order, whatever the operations
    // were.
    EXPECT_EQ(s.cache.victim_third, &s.cache.memo_blocks);
    EXPECT_EQ(s.cache.victim_second, c.gives_up_first) << c.bits;
    EXPECT_EQ(s.op_bits, 0);
  }
  settings_release(&s);
}

TEST(CacheSwitch, SettingsMadeWhileTheSwitchIsOnCacheEveryFile) {
  // The current default is saved and restored at the end, because the test setting in
  // cache_test_setting.h may have switched it on for the whole test program.
  const int was = cache_default();
  cache_set_default(1);
  EngineSettings on;
  settings_init(&on);
  // Switching off after `on` was made must not touch it: the switch is read only when a settings
  // block is made.
  cache_set_default(0);
  EngineSettings off;
  settings_init(&off);
  cache_set_default(was);
  EXPECT_EQ(on.cache.running, 1);
  EXPECT_EQ(on.data_cache_mode, 1);
  EXPECT_EQ(on.cache_mode, 1);
  EXPECT_EQ(off.cache.running, 0);
  EXPECT_EQ(off.data_cache_mode, -1);
  settings_release(&on);
  settings_release(&off);
  // Releasing a settings block stops its cache, so a block made with the switch on leaves nothing
  // running.
  EXPECT_EQ(on.cache.running, 0);
}

// Write-behind of a table's file under its whole-file lock.
TEST_F(Cache, HeldBackWritesStayInTheCacheUntilCommitAndReachTheDiskThen) {
  make_table("ex", 5);
  Table* t = table_open(&s_, path("ex").c_str());
  ASSERT_NE(t, nullptr);
  // Write-behind is switched on only after the whole-file lock is held, the case this test covers.
  ASSERT_EQ(table_lock_file(t), 0);
  cache_write_behind(&t->file, 1);
  EXPECT_EQ(t->file.write_behind, 1);
  ASSERT_EQ(table_goto(t, 2), 0);
  field_assign_str(field_by_name(t, "NAME"), "CHANGED");
  ASSERT_EQ(table_write_pending(t, 0), 0);
  // The +1 skips the record's first byte, so `at` is where NAME starts; the old value reads "R2"
  // padded with 5 spaces.
  const int64_t at = table_record_offset(t, 2) + 1;
  EXPECT_EQ(read_file(path("ex.dbf")).substr(at, 7), "R2     ");
  EXPECT_EQ(name_of(t, 2), "CHANGED");  // served from the cache
  ASSERT_EQ(table_commit(t), 0);
  // Commit is what moves the held-back record from the cache to the file.
  EXPECT_EQ(read_file(path("ex.dbf")).substr(at, 7), "CHANGED");
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(Cache, FirstWriteToAnExclusiveFileKeepsItsLengthAndAppendsGrowIt) {
  make_table("len", 100);
  // Exclusive is set only around the open and reset after close, so the second open below is
  // shared.
  s_.exclusive = 1;
  Table* t = table_open(&s_, path("len").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_goto(t, 5), 0);
  field_assign_str(field_by_name(t, "NAME"), "FIVE");
  ASSERT_EQ(table_write_pending(t, 0), 0);
  // Updating record 5 must not change the record count: the first write keeps the file's length.
  EXPECT_EQ(table_reccount(t), 100);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(append(t, {"MORE"}), 0);
  EXPECT_EQ(table_reccount(t), 130);
  EXPECT_EQ(name_of(t, 130), "MORE");
  ASSERT_EQ(table_close(t), 0);
  s_.exclusive = 0;
  // The shared reopen reads the file itself, so it proves updates and appends reached disk at
  // close.
  t = table_open(&s_, path("len").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reccount(t), 130);
  EXPECT_EQ(name_of(t, 5), "FIVE");
  EXPECT_EQ(name_of(t, 130), "MORE");
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(Cache, SharedWriteIsOnDiskWhenTheWriteReturns) {
  make_table("sh", 3);
  Table* t = table_open(&s_, path("sh").c_str());
  ASSERT_NE(t, nullptr);
  // A shared table is cached; the check below shows its writes still reach the file before
  // write_pending returns.
  EXPECT_EQ(t->file.cached, 1);
  ASSERT_EQ(table_goto(t, 2), 0);
  field_assign_str(field_by_name(t, "NAME"), "SHARED");
  ASSERT_EQ(table_write_pending(t, 1), 0);
  EXPECT_EQ(read_file(path("sh.dbf")).substr(table_record_offset(t, 2) + 1, 6), "SHARED");
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(Cache, AnotherProcesssWritesAndAppendsAreSeenWithoutALock) {
  make_table("seen", 40);
  Table* t = table_open(&s_, path("seen").c_str());
  ASSERT_NE(t, nullptr);
  // Reading all 40 records first fills the cache, so the later reads test that stale blocks are
  // not served.
  for (int32_t n = 1; n <= 40; ++n) name_of(t, n);  // everything read once
  EXPECT_EQ(name_of(t, 3), "R3");
  const std::string table = path("seen.dbf");
  ASSERT_TRUE(in_other_process([&](EngineSettings* s) {
    Table* other = table_open(s, table.c_str());
    if (other == nullptr || table_goto(other, 3) != 0) return 2;
    field_assign_str(field_by_name(other, "NAME"), "OTHER");
    if (table_write_pending(other, 1) != 0) return 3;
    if (table_begin_append(other, 0) != 0) return 4;
    field_assign_str(field_by_name(other, "NAME"), "NEW");
    if (table_append(other) != 0) return 5;
    return table_close(other) == 0 ? 0 : 6;
  }));
  EXPECT_EQ(name_of(t, 3), "OTHER");
  // The parent holds no lock, yet must see the other process's append: 40 records plus one makes
  // 41.
  EXPECT_EQ(table_reccount(t), 41);
  EXPECT_EQ(name_of(t, 41), "NEW");
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(Cache, WholeFileLockServesBlocksAndItsReleaseForgetsThem) {
  make_table("lk", 40);
  Table* t = table_open(&s_, path("lk").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_lock_file(t), 0);
  // While the whole-file lock is held the cache trusts the file's blocks and keeps them.
  EXPECT_EQ(t->file.cache_trusted, 1);
  EXPECT_EQ(name_of(t, 10), "R10");
  EXPECT_GT(s_.cache.data_blocks.count, 0);
  ASSERT_EQ(table_unlock_file(t), 0);
  EXPECT_EQ(t->file.cache_trusted, 0);
  // Releasing the lock drops trust and every data block, so nothing cached survives into a time
  // when others may write.
  EXPECT_EQ(s_.cache.data_blocks.count, 0);
  const std::string table = path("lk.dbf");
  ASSERT_TRUE(in_other_process([&](EngineSettings* s) {
    Table* other = table_open(s, table.c_str());
    if (other == nullptr || table_goto(other, 10) != 0) return 2;
    field_assign_str(field_by_name(other, "NAME"), "LATER");
    if (table_write_pending(other, 1) != 0) return 3;
    return table_close(other) == 0 ? 0 : 4;
  }));
  ASSERT_EQ(table_lock_file(t), 0);
  // After relocking, the value must come from the file: "LATER" was written while this process
  // held no lock.
  EXPECT_EQ(name_of(t, 10), "LATER");
  ASSERT_EQ(table_close(t), 0);
}

// A shared index file is read through its mapping with the cache on as with it off: the
// system has every byte of it, and a block would only add a lookup and a copy.
TEST_F(Cache, SharedIndexIsReadThroughItsMappingAndTakesNoBlocks) {
  TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  make_table("im", 600, tags);
  Table* t = table_open(&s_, path("im").c_str());
  ASSERT_NE(t, nullptr);
  table_set_tag(t, table_find_tag(t, "NAME"));
  // The count before the seek, so any index block the seek took would show as a difference.
  const auto before = s_.cache.index_blocks.count;
  ASSERT_EQ(table_seek_string(t, "R300"), 0);
  EXPECT_EQ(table_recno(t), 300);
  EXPECT_TRUE(file_reads_mapped(&table_first_index(t)->file));
  EXPECT_EQ(s_.cache.index_blocks.count, before);
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(Cache, RefreshedTagIsReadFromTheFileAfterAnotherProcessChangedIt) {
  TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  make_table("ix", 600, tags);
  Table* t = table_open(&s_, path("ix").c_str());
  ASSERT_NE(t, nullptr);
  // An index file that cannot be mapped is read through the cache.
  table_first_index(t)->file.map_refused = 1;
  table_set_tag(t, table_find_tag(t, "NAME"));
  ASSERT_EQ(table_seek_string(t, "R300"), 0);
  EXPECT_GT(s_.cache.index_blocks.count, 0);  // index blocks are held
  const std::string table = path("ix.dbf");
  ASSERT_TRUE(in_other_process([&](EngineSettings* s) {
    Table* other = table_open(s, table.c_str());
    if (other == nullptr || table_goto(other, 300) != 0) return 2;
    field_assign_str(field_by_name(other, "NAME"), "ZZZ");
    if (table_write_pending(other, 1) != 0) return 3;
    // The child adds 200 records S0..S199 after the 600 existing ones, so S199 is record 600 + 200
    // = 800.
    for (int i = 0; i < 200; ++i) {
      if (table_begin_append(other, 0) != 0) return 4;
      field_assign_str(field_by_name(other, "NAME"),
                       (std::string("S").append(std::to_string(i))).c_str());
      if (table_append(other) != 0) return 5;
    }
    return table_close(other) == 0 ? 0 : 6;
  }));
  EXPECT_EQ(table_seek_string(t, "ZZZ"), 0);
  EXPECT_EQ(table_recno(t), 300);
  // R300 must be gone: record 300 now holds ZZZ, and a stale index block would still find the old
  // key.
  EXPECT_NE(table_seek_string(t, "R300"), 0);
  EXPECT_EQ(table_seek_string(t, "S199"), 0);
  EXPECT_EQ(table_recno(t), 800);
  // The tags walked in file order must equal a rebuild made record by record, so no old entry
  // remains.
  for (IndexTag* tag : table_tags(t)) EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
  ASSERT_EQ(table_close(t), 0);
}

// Tests on a bare DiskFile f_ registered with the cache directly, without a table around it.
class CacheFile : public Cache {
 protected:
  void TearDown() override {
    // A file with cache_kind set is closed even when it reports not open, and f_ is closed before
    // Cache::TearDown releases the settings and removes the directory.
    if (file_is_open(&f_) || f_.cache_kind != 0) file_close(&f_);
    Cache::TearDown();
  }

  void create(const std::string& name, int exclusive) {
    // Exclusive applies only to this file_create; it is reset so later opens in the test are
    // shared.
    s_.exclusive = exclusive;
    ASSERT_EQ(file_create(&f_, &s_, path(name).c_str(), 1), 0);
    s_.exclusive = 0;
    ASSERT_EQ(cache_register(&f_, 1, CACHE_KIND_DATA), 0);
    // Only the shared case reaches this check; an exclusive file stays uncached, as a test below
    // shows.
    ASSERT_EQ(f_.cached, 1);
  }

  // A shared file whose writes are held back under a lock that keeps every other writer out.
  void create_held(const std::string& name) {
    create(name, 0);
    // This lock is the one ReleasingALockWritesTheHeldBlocksFirst later removes with the same
    // arguments to file_unlock.
    ASSERT_EQ(file_lock(&f_, 0x40000000, 1), 0);
    cache_write_behind(&f_, 1);
    ASSERT_EQ(f_.write_behind, 1);
  }

  std::string read_back(int64_t offset, size_t count) {
    std::string out(count, '\0');
    // file_read_some may return fewer bytes near the end of the file, and the result is cut to
    // that count.
    const size_t n = file_read_some(&f_, offset, out.data(), count);
    out.resize(n);
    return out;
  }

  DiskFile f_{};
};

TEST_F(CacheFile, ReleasingALockWritesTheHeldBlocksFirst) {
  create("held.dat", 0);
  const std::string before = pattern(4096, 1);
  // Written before write-behind is on, so these 4096 bytes go straight to disk and serve as the
  // file's old contents.
  ASSERT_EQ(file_write(&f_, 0, before.data(), before.size()), 0);
  ASSERT_EQ(file_lock(&f_, 0x40000000, 1), 0);
  cache_write_behind(&f_, 1);
  ASSERT_EQ(f_.write_behind, 1);
  ASSERT_EQ(file_write(&f_, 1000, "HELD", 4), 0);
  // While held back, the disk still shows the old bytes at 1000 while reads through the handle
  // show "HELD".
  EXPECT_EQ(read_file(path("held.dat")).substr(1000, 4), before.substr(1000, 4));
  EXPECT_EQ(read_back(1000, 4), "HELD");
  ASSERT_EQ(file_unlock(&f_, 0x40000000, 1), 0);
  EXPECT_EQ(f_.write_behind, 0);
  EXPECT_EQ(read_file(path("held.dat")).substr(1000, 4), "HELD");
}

TEST_F(CacheFile, OffsetsBeyondFourGigabytesAreKeptApart) {
  create_held("big.dat");
  // far is 5 GiB + 100 and farther adds 4 GiB, so both offsets have the same low 32 bits, 2^30 +
  // 100, and only the high bits tell them apart.
  const int64_t far = (int64_t{5} << 30) + 100;
  const int64_t farther = far + (int64_t{1} << 32);  // same low 32 bits
  ASSERT_EQ(file_write(&f_, far, "FAR", 3), 0);
  ASSERT_EQ(file_write(&f_, farther, "FARTHER", 7), 0);
  EXPECT_EQ(file_length(&f_), farther + 7);
  EXPECT_EQ(read_back(far, 3), "FAR");
  EXPECT_EQ(read_back(farther, 7), "FARTHER");
  // Offset 100 was never written, so it must read as zeros, not as bytes stored at either far
  // offset.
  EXPECT_EQ(read_back(100, 3), std::string(3, '\0'));
  ASSERT_EQ(file_flush(&f_, 1), 0);
  // After the flush the file on disk has grown to the last byte written, farther + 7.
  EXPECT_EQ(std::filesystem::file_size(path("big.dat")), static_cast<uintmax_t>(farther + 7));
  EXPECT_EQ(read_back(far, 3), "FAR");
  EXPECT_EQ(read_back(farther, 7), "FARTHER");
}

TEST_F(CacheFile, WriteBackNeverWritesBytesNoBlockSupplied) {
  create_held("gaps.dat");
  const std::string disk = pattern(3 * 1024, 2);
  const std::string base = pattern(3 * 1024, 7);
  // base is written and flushed so the file and any cached blocks first agree.
  ASSERT_EQ(file_write(&f_, 0, base.data(), base.size()), 0);
  ASSERT_EQ(file_flush(&f_, 1), 0);
  write_file(path("gaps.dat"), disk);  // the file changes under the (locked) handle, blocks dropped
  const std::string a(1024, 'A'), c(1024, 'C');
  // Both writes cover whole 1024-byte blocks, 0 and 2, so block 1 (bytes 1024..2047) is never
  // supplied by the cache.
  ASSERT_EQ(file_write(&f_, 0, a.data(), a.size()), 0);
  ASSERT_EQ(file_write(&f_, 2048, c.data(), c.size()), 0);
  ASSERT_EQ(file_flush(&f_, 1), 0);
  // Block 1 must hold the bytes written behind the handle's back, not base's: write-back left it
  // untouched.
  std::string expected = a + disk.substr(1024, 1024) + c;
  EXPECT_EQ(read_file(path("gaps.dat")), expected);
  // Offset 1500 falls inside block 1, so its other 1021 bytes come from the file, and only these 3
  // bytes change.
  ASSERT_EQ(file_write(&f_, 1500, "mid", 3), 0);  // part of a block: the rest comes from the file
  ASSERT_EQ(file_flush(&f_, 1), 0);
  expected.replace(1500, 3, "mid");
  EXPECT_EQ(read_file(path("gaps.dat")), expected);
}

TEST_F(CacheFile, StoppingTheCacheKeepsAPendingErrorAndLosesNothing) {
  create_held("stop.dat");
  ASSERT_EQ(file_write(&f_, 0, "HELD BACK", 9), 0);
  // Held back, the 9 bytes are not yet on disk: the file is still empty.
  EXPECT_EQ(std::filesystem::file_size(path("stop.dat")), 0u);
  // An error already pending before the stop; the stop must neither clear it nor give up the held
  // bytes.
  engine_error(&s_, ERR_MEMORY, nullptr);
  EXPECT_EQ(cache_stop(&s_), 0);
  EXPECT_EQ(engine_get_error(&s_), ERR_MEMORY);
  EXPECT_EQ(read_file(path("stop.dat")), "HELD BACK");
  engine_set_error(&s_, 0);
  EXPECT_EQ(f_.cached, 0);
}

// Read-ahead fills blocks of a file whose blocks the cache serves: here a shared file under a
// lock that keeps every other writer out (a file held alone is read through its mapping).
TEST_F(CacheFile, ReadAheadAfterRecordOrderSkipsFillsABufferOfBlocks) {
  create("ahead.dat", 0);
  const std::string content = pattern(100 * 1024, 3);
  ASSERT_EQ(file_write(&f_, 0, content.data(), content.size()), 0);
  // Trusting the file here stands in for a lock, so the cache serves and fills its blocks.
  cache_trust(&f_, 1);
  ASSERT_EQ(f_.cache_trusted, 1);
  s_.op_bits = ENG_OP_SKIP_RECORD;
  cache_tune(&s_);
  ASSERT_EQ(s_.cache.read_ahead, 1);
  EXPECT_EQ(read_back(0, 10), content.substr(0, 10));
  // A 10-byte read fills a whole buffer: 16 blocks, the blocks per buffer the default sizes give.
  EXPECT_EQ(s_.cache.data_blocks.count, 16);
  EXPECT_EQ(read_back(0, content.size()), content);
}

// A file held alone (exclusive, not temporary) stands aside from the cache: registering it
// leaves it uncached, its reads, record-order ones included, take no block, and its writes
// and length changes reach the file at once, as with the cache off.
TEST_F(CacheFile, AFileHeldAloneTakesNoBlockAndIsWrittenAsWithTheCacheOff) {
  struct Case {
    const char* name;
    int32_t op_bits;  // the operations the tuning follows (record-order skips: read-ahead)
  };
  const Case cases[] = {{"seeks", ENG_OP_SEEK}, {"record-order skips", ENG_OP_SKIP_RECORD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the row's index, 0 or 1, so each row creates its own file.
    const std::string name = std::string("alone").append(std::to_string(&c - cases)).append(".dat");
    s_.exclusive = 1;
    ASSERT_EQ(file_create(&f_, &s_, path(name).c_str(), 1), 0);
    s_.exclusive = 0;
    ASSERT_EQ(cache_register(&f_, 1, CACHE_KIND_DATA), 0);
    // An exclusive file is left uncached by cache_register, and cache_kind stays 0.
    EXPECT_EQ(f_.cached, 0);
    EXPECT_EQ(f_.cache_kind, 0);
    s_.op_bits = c.op_bits;
    cache_tune(&s_);
    const std::string content = pattern(100 * 1024, 5);
    ASSERT_EQ(file_write(&f_, 0, content.data(), content.size()), 0);
    EXPECT_EQ(read_file(path(name)), content);
    EXPECT_EQ(read_back(0, content.size()), content);
    EXPECT_EQ(read_back(5000, 10), content.substr(5000, 10));
    ASSERT_EQ(file_write(&f_, 4000, "HELD", 4), 0);
    EXPECT_EQ(read_file(path(name)).substr(4000, 4), "HELD");
    // The bytes at 3998..4005 mix the old content and the new "HELD", read back as from the disk.
    EXPECT_EQ(read_back(3998, 8), content.substr(3998, 2) + "HELD" + content.substr(4004, 2));
    ASSERT_EQ(file_set_length(&f_, 100 * 1024 + 3000), 0);
    EXPECT_EQ(std::filesystem::file_size(path(name)), 100u * 1024 + 3000);
    // Growing the length by 3000 bytes past 100 KiB must read as zeros beyond the old end.
    EXPECT_EQ(read_back(100 * 1024 - 2, 6),
              content.substr(100 * 1024 - 2, 2) + std::string(4, '\0'));
    // All blocks free shows that neither the seeks nor the record-order skips took a block.
    EXPECT_EQ(s_.cache.free_blocks.count, s_.cache.total_blocks);
    ASSERT_EQ(file_close(&f_), 0);
  }
}

// A table opened exclusive, with its index, never takes a block: an update is in the file
// as soon as it is written, appends are held back as with the cache off, and the cache
// stays empty through seeks, scans, updates and appends.
TEST_F(Cache, ATableOpenedExclusiveTakesNoBlockAndWritesAsWithTheCacheOff) {
  TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  make_table("alone", 300, tags);
  s_.exclusive = 1;
  Table* t = table_open(&s_, path("alone").c_str());
  s_.exclusive = 0;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->file.cached, 0);
  // An exclusive table gets a held handle instead of cache blocks.
  EXPECT_NE(t->file.held, nullptr);
  // Each index file of the table is checked the same way, through the table's list of indexes.
  for (IndexFile* ix = static_cast<IndexFile*>(list_first(&t->indexes)); ix != nullptr;
       ix = static_cast<IndexFile*>(list_next(&t->indexes, ix)))
    EXPECT_EQ(ix->file.cached, 0);
  table_set_tag(t, table_find_tag(t, "NAME"));
  ASSERT_EQ(table_seek_string(t, "R150"), 0);
  EXPECT_EQ(table_recno(t), 150);
  for (int32_t n = 1; n <= 300; ++n)
    ASSERT_EQ(name_of(t, n), std::string("R").append(std::to_string(n)));
  ASSERT_EQ(table_goto(t, 2), 0);
  field_assign_str(field_by_name(t, "NAME"), "CHANGED");
  ASSERT_EQ(table_write_pending(t, 0), 0);
  EXPECT_EQ(read_file(path("alone.dbf")).substr(table_record_offset(t, 2) + 1, 7), "CHANGED");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(append(t, {"MORE"}), 0);
  EXPECT_EQ(table_reccount(t), 330);
  // Finding CHANGED at record 2 shows the index was updated along with the data file.
  EXPECT_EQ(table_seek_string(t, "CHANGED"), 0);
  EXPECT_EQ(table_recno(t), 2);
  // Free equal to total means that seeks, the scan of 300 records, the update and the appends took
  // no block.
  EXPECT_EQ(s_.cache.free_blocks.count, s_.cache.total_blocks);
  for (IndexTag* tag : table_tags(t)) EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
  ASSERT_EQ(table_close(t), 0);
  t = table_open(&s_, path("alone").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reccount(t), 330);
  EXPECT_EQ(name_of(t, 330), "MORE");
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(Cache, BulkWorkRunsWithTheCacheStoppedAndLeavesEverythingOnDisk) {
  struct Case {
    const char* name;
    int (*work)(Table* t);
  };
  static const TagDef more[] = {{"UPNAME", "UPPER(NAME)", nullptr, 0, 0},
                                {nullptr, nullptr, nullptr, 0, 0}};
  // Lambdas without captures convert to plain function pointers, as Case::work requires.
  const Case cases[] = {
      {"reindex", [](Table* t) { return table_reindex(t); }},
      {"index create", [](Table* t) { return index_create(t, nullptr, more) ? 0 : -1; }},
      {"add tags",
       [](Table* t) {
         return index_add_tags(static_cast<IndexFile*>(list_first(&t->indexes)), more);
       }},
      {"pack", [](Table* t) { return table_pack(t); }},
  };
  static const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("bulk") + std::to_string(&c - cases);
    // The "index create" case starts with no index, since index_create makes one; the others need
    // the NAME tag.
    const bool with_index = std::string(c.name) != "index create";
    make_table(name, 200, with_index ? tags : nullptr);
    Table* t = table_open(&s_, path(name).c_str());
    ASSERT_NE(t, nullptr);
    // Appends held back under the table's lock stay in the cache until it writes them back.
    ASSERT_EQ(table_lock_file(t), 0);
    cache_write_behind(&t->file, 1);
    ASSERT_EQ(t->file.write_behind, 1);
    for (int i = 201; i <= 300; ++i)
      ASSERT_EQ(append(t, {(std::string("R").append(std::to_string(i))).c_str()}), 0);
    ASSERT_EQ(table_goto(t, 1), 0);
    // Deleting record 1 gives pack a record to remove, so pack leaves 299 records.
    table_delete(t);
    ASSERT_EQ(table_write_pending(t, 1), 0);
    // Checked before the work, so the later checks prove that held blocks were written back, not
    // that none existed.
    ASSERT_GT(s_.cache.data_blocks.count, 0);
    ASSERT_EQ(c.work(t), 0) << engine_get_error(&s_);
    // The cache was started again, empty: the work went past it.
    EXPECT_EQ(s_.cache.running, 1);
    // Free equal to total means the cache was restarted empty after the work.
    EXPECT_EQ(s_.cache.free_blocks.count, s_.cache.total_blocks);
    // And what it held before was written back: the file is complete on disk.
    const int32_t records = std::string(c.name) == "pack" ? 299 : 300;
    const std::string dbf = read_file(path(name + ".dbf"));
    ASSERT_GE(dbf.size(), 32u);
    // Header bytes 4 and 5 hold the record count's low 16 bits, little-endian: 300 is 0x012C, so
    // byte 4 is 0x2C and byte 5 is 0x01.
    EXPECT_EQ(static_cast<uint8_t>(dbf[4]) | static_cast<uint8_t>(dbf[5]) << 8, records);
    // The expected size is the header, every record and one byte past the last record.
    EXPECT_EQ(dbf.size(), static_cast<size_t>(t->header_length + records * t->record_length + 1));
    for (IndexTag* tag : table_tags(t))
      EXPECT_EQ(tag_walk(tag), expected_entries(t, tag)) << tag->name;
    ASSERT_EQ(table_close(t), 0);
  }
}

TEST_F(Cache, TemporaryFileThatFitsLivesOnlyInTheCache) {
  const std::string spill = path("spill");
  std::filesystem::create_directory(spill);
  DiskFile temp{};
  // A null name buffer lets the function use its own; the spill directory gets the file only if it
  // must reach disk.
  ASSERT_EQ(temp_file_create_in(&temp, &s_, spill.c_str(), nullptr, 1), 0);
  // fd -1 shows no file was opened: the 50000 bytes stay in blocks (928 * 1024 = 950272 available
  // by default).
  EXPECT_EQ(temp.fd, -1);
  const std::string content = pattern(50000, 4);
  ASSERT_EQ(file_write(&temp, 0, content.data(), content.size()), 0);
  std::string back(content.size(), '\0');
  ASSERT_EQ(file_read(&temp, 0, back.data(), back.size()), 0);
  EXPECT_EQ(back, content);
  EXPECT_EQ(file_length(&temp), 50000);
  EXPECT_TRUE(std::filesystem::is_empty(spill));
  ASSERT_EQ(file_close(&temp), 0);
  EXPECT_TRUE(std::filesystem::is_empty(spill));
}

TEST_F(Cache, TemporaryFileLargerThanTheCacheGoesToItsDirectory) {
  // 200000 bytes written 1000 at a time exceed this small cache, so the temporary file must go to
  // disk.
  ASSERT_EQ(start_cache(&s_, 8 * 4096, 4096), 0);  // 6 buffers of 4 blocks
  const std::string spill = path("spill");
  std::filesystem::create_directory(spill);
  DiskFile temp{};
  ASSERT_EQ(temp_file_create_in(&temp, &s_, spill.c_str(), nullptr, 1), 0);
  const std::string content = pattern(200000, 5);
  for (size_t at = 0; at < content.size(); at += 1000) {
    ASSERT_EQ(file_write(&temp, static_cast<int64_t>(at), content.data() + at, 1000), 0);
  }
  EXPECT_GE(temp.fd, 0);
  EXPECT_FALSE(std::filesystem::is_empty(spill));
  std::string back(content.size(), '\0');
  ASSERT_EQ(file_read(&temp, 0, back.data(), back.size()), 0);
  EXPECT_EQ(back, content);
  ASSERT_EQ(file_close(&temp), 0);
  // Closing removes the spilled file, so the directory is empty again.
  EXPECT_TRUE(std::filesystem::is_empty(spill));
}

// Random writes, reads, length changes, flushes and restarts of a small cache
// against a plain byte string, for a file held alone (which stands aside), a
// shared file, a temporary file and a shared file whose writes are held back.
TEST_F(Cache, RandomOperationsMatchAPlainByteModel) {
  // Kind 0 is exclusive and stands aside, 1 shared and registered as index, 2 temporary, 3 shared
  // with writes held back.
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    // Restarted for each kind at a small size so blocks are evicted and reused often during the
    // steps.
    ASSERT_EQ(start_cache(&s_, 16384, 2048), 0);  // 6 buffers of 2 blocks
    DiskFile f{};
    const std::string name = path(std::string("model").append(std::to_string(kind)));
    if (kind == 2) {
      ASSERT_EQ(temp_file_create_in(&f, &s_, dir_.c_str(), nullptr, 1), 0);
    } else {
      s_.exclusive = kind == 0 ? 1 : 0;
      ASSERT_EQ(file_create(&f, &s_, name.c_str(), 1), 0);
      s_.exclusive = 0;
      ASSERT_EQ(cache_register(&f, 1, kind == 1 ? CACHE_KIND_INDEX : CACHE_KIND_DATA), 0);
      if (kind == 3) cache_write_behind(&f, 1);
    }
    std::string model;
    std::mt19937 rng(seed_base() + kind);
    for (int step = 0; step < model_steps(); ++step) {
      // Of 100 draws, 45 write, 40 read, 7 change the length, 4 flush, 2 retune and 2 restart the
      // cache.
      const unsigned what = rng() % 100;
      if (what < 45) {
        const int64_t at = rng() % 40000;
        const std::string bytes = pattern(1 + rng() % 3000, static_cast<unsigned>(step));
        ASSERT_EQ(file_write(&f, at, bytes.data(), bytes.size()), 0);
        // A write past the end grows the model with zeros, which the file must also read in the
        // gap.
        if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
        model.replace(at, bytes.size(), bytes);
      } else if (what < 85) {
        // Reads reach up to 45000, beyond any written end, so short reads and reads past the end
        // are checked.
        const int64_t at = rng() % 45000;
        const size_t want = 1 + rng() % 5000;
        std::string back(want, '\0');
        back.resize(file_read_some(&f, at, back.data(), want));
        const std::string expected =
            at < static_cast<int64_t>(model.size()) ? model.substr(at, want) : "";
        ASSERT_EQ(back, expected) << step;
      } else if (what < 92) {
        // Lengths up to 42000 either cut the file or extend it with zeros.
        const int64_t length = rng() % 42000;
        ASSERT_EQ(file_set_length(&f, length), 0);
        model.resize(length, '\0');
      } else if (what < 96) {
        ASSERT_EQ(file_flush(&f, rng() % 2), 0);
      } else if (what < 98) {
        // One random bit of the low eight, so each retune follows a single kind of operation.
        s_.op_bits = 1 << (rng() % 8);
        cache_tune(&s_);
      } else {
        ASSERT_EQ(cache_stop(&s_), 0);
        ASSERT_EQ(start_cache(&s_, 16384, 2048), 0);
        if (kind == 3) cache_write_behind(&f, 1);  // stopping the cache turned it off
      }
      // Length and error are checked after every step, so a failure is reported with its step
      // number.
      ASSERT_EQ(file_length(&f), static_cast<int64_t>(model.size())) << step;
      ASSERT_EQ(engine_get_error(&s_), 0) << step;
    }
    std::string back(model.size(), '\0');
    ASSERT_EQ(file_read(&f, 0, back.data(), back.size()), 0);
    EXPECT_EQ(back, model);
    // The temporary file's name was never asked for, so only the other kinds are compared with the
    // disk after closing.
    if (kind != 2) {
      ASSERT_EQ(file_close(&f), 0);
      EXPECT_EQ(read_file(name), model);
    } else {
      ASSERT_EQ(file_close(&f), 0);
    }
  }
}

}  // namespace
