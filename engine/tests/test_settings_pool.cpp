/*
 * Tests the engine's settings block. It checks the defaults that init gives, and memory pools that
 * are shared by item size between settings blocks. It checks the sticky error that makes table
 * calls return early until it is cleared, alias lookup, and release closing every open table. Most
 * tests work through the fixture's s_. The caching default is process-wide state, so a test that
 * changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/table_impl.h"
#include "engine/cache.h"
#include "engine/record.h"
#include "engine_test_util.h"

namespace {

TEST(Settings, InitGivesTheDefaultSwitchesSizesAndNoError) {
  // The defaults are those of a block made while the caching switch is off.
  const int switch_was = cache_default();
  // The caching default is global, so it is put back right after init and later tests still see
  // the old value.
  cache_set_default(0);
  EngineSettings s;
  settings_init(&s);
  cache_set_default(switch_was);
  EXPECT_EQ(s.dup_action, 25);
  EXPECT_STREQ(s.date_picture, "MM/DD/YY");
  EXPECT_EQ(s.buffer_size, 16384);
  EXPECT_EQ(s.memo_block_size, 512);
  EXPECT_EQ(s.cache_memory, 0xF0000);
  EXPECT_EQ(s.lock_tries, -1);
  EXPECT_EQ(s.safety, 1);
  EXPECT_EQ(s.exclusive, 0);
  EXPECT_EQ(s.data_cache_mode, -1);
  EXPECT_EQ(s.cache_mode, -1);
  EXPECT_EQ(s.error, 0);
  settings_init(nullptr);  // ignored
  settings_release(&s);
}

class Pools : public EngineTest {};

TEST_F(Pools, FirstChunkThenMoreChunksAndZeroedItems) {
  // The first chunk holds 2 items of 64 bytes and later chunks hold 3, so six allocations need 2 +
  // 3 + 3 items, which is three chunks.
  MemPool* pool = pool_get(&s_, 2, 64, 3, 1);
  ASSERT_NE(pool, nullptr);
  void* items[6];
  for (auto& item : items) {
    item = pool_alloc(pool, &s_);
    ASSERT_NE(item, nullptr);
  }
  EXPECT_EQ(pool->chunks.count, 3);  // 2 + 3 + 3 items
  std::memset(items[0], 0x5A, 64);
  // The freed item is handed out again first, and it comes back zeroed even though it was filled
  // with 0x5A.
  pool_free(pool, items[0]);
  auto* again = static_cast<unsigned char*>(pool_alloc(pool, &s_));
  EXPECT_EQ(again, items[0]);
  for (int i = 0; i < 64; i++) ASSERT_EQ(again[i], 0);
  pool_release(pool);
}

TEST_F(Pools, SharedBySizeBetweenSettingsBlocks) {
  EngineSettings other;
  settings_init(&other);
  MemPool* a = pool_get(&s_, 2, 200, 2, 0);
  MemPool* b = pool_get(&other, 4, 200, 1, 0);
  // The same item size (200) gives the same pool. Its counts are the larger of the two requests:
  // first 4 = max(2, 4) and more 2 = max(2, 1).
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->users, 2);
  EXPECT_EQ(a->first_count, 4);
  EXPECT_EQ(a->more_count, 2);
  // users counts holders, so one release leaves the pool usable for the other block.
  pool_release(b);
  EXPECT_EQ(a->users, 1);
  EXPECT_NE(pool_alloc(a, &s_), nullptr);
  pool_release(a);
  settings_release(&other);
}

class StickyError : public EngineTest {};

TEST_F(StickyError, EveryEntryReturnsEarlyUntilCleared) {
  Table* t = create("t", {{"A", 'C', 5, 0}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(append(t, {"x"}), 0);
  // Once set, the error makes each entry return -1 or null. engine_set_error(&s_, 0) clears it and
  // returns the old code.
  engine_error(&s_, ERR_READ, "x");
  EXPECT_EQ(table_goto(t, 1), -1);
  EXPECT_EQ(table_top(t), -1);
  EXPECT_EQ(table_skip(t, 1), -1);
  EXPECT_EQ(table_append(t), -1);
  EXPECT_EQ(table_reccount(t), -1);
  EXPECT_EQ(table_eof(t), -1);
  EXPECT_EQ(table_open(&s_, path("t").c_str()), nullptr);
  EXPECT_EQ(pool_get(&s_, 1, 32, 1, 1), nullptr);
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_READ);
  EXPECT_EQ(table_goto(t, 1), 0);
  EXPECT_EQ(table_close(t), 0);
}

TEST_F(StickyError, QuietConditionsAreNotSticky) {
  // With report_open off, a missing file gives a quiet condition that the next successful call
  // resets to 0.
  s_.report_open = 0;
  EXPECT_EQ(table_open(&s_, path("missing").c_str()), nullptr);
  EXPECT_EQ(engine_get_error(&s_), ENG_OPEN_QUIET);
  Table* t = create("t", {{"A", 'C', 5, 0}});
  EXPECT_NE(t, nullptr);  // a later call works and resets the condition
  EXPECT_EQ(engine_get_error(&s_), 0);
}

TEST_F(StickyError, CloseSavesClearsAndReportsError) {
  Table* t = create("t", {{"A", 'C', 5, 0}});
  ASSERT_NE(t, nullptr);
  engine_error(&s_, ERR_READ, nullptr);
  // Close still removes the table, returns the pending error and leaves it set.
  EXPECT_EQ(table_close(t), ERR_READ);
  EXPECT_EQ(s_.tables.count, 0);
  EXPECT_EQ(engine_get_error(&s_), ERR_READ);
}

class Aliases : public EngineTest {};

TEST_F(Aliases, LookupLowerCasesTheAliasButNotTheTable) {
  Table* t = create("orders", {{"A", 'C', 5, 0}});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_by_alias(&s_, "ORDERS"), t);
  EXPECT_EQ(table_by_alias(&s_, "orders"), t);
  EXPECT_EQ(table_by_alias(&s_, nullptr), nullptr);
  // A file whose name has capitals is opened under its own name and keeps its case.
  std::filesystem::copy_file(path("orders.dbf"), path("Mixed.dbf"));
  Table* mixed = table_open(&s_, path("Mixed").c_str());
  ASSERT_NE(mixed, nullptr);
  EXPECT_STREQ(mixed->alias, "Mixed");
  // The lookup lowercases its argument, so an alias stored with capitals is never found, whatever
  // case is asked.
  EXPECT_EQ(table_by_alias(&s_, "Mixed"), nullptr);
  EXPECT_EQ(table_by_alias(&s_, "mixed"), nullptr);
  EXPECT_EQ(settings_close_all(&s_), 0);
  EXPECT_EQ(s_.tables.count, 0);
}

TEST_F(Aliases, ReleaseClosesOpenTablesAndFreesBuffers) {
  ASSERT_NE(create("a", {{"A", 'C', 5, 0}}), nullptr);
  ASSERT_NE(create("b", {{"A", 'C', 5, 0}}), nullptr);
  EXPECT_EQ(settings_commit_all(&s_), 0);
  EXPECT_EQ(settings_release(&s_), 0);
  EXPECT_EQ(s_.tables.count, 0);
  EXPECT_EQ(s_.table_pool, nullptr);
  // Release leaves s_ without a table pool, so it is initialised again before the fixture goes on
  // using it.
  settings_init(&s_);
}

}  // namespace
