// Writes held back by the block cache under a lock (write-behind) whose write-back fails
// when the lock goes, through the fault seam (the first write of the table's file fails
// with EIO or ENOSPC): the unlock reports the failure, the lock is gone all the same
// (another process sees it free), the file keeps what it had, and the cache keeps none of
// the abandoned bytes: a later write-behind of a record in the same block writes only its
// own, and reads see the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/cache.h"
#include "engine/file_fault.h"
#include "engine/lock.h"
#include "engine/table_impl.h"
#include "engine_test_util.h"

namespace {

class CacheWriteFaults : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!file_fault_available()) GTEST_SKIP() << "this build has no fault seam";
    ASSERT_EQ(0, file_fault_create(path("control").c_str()));
    cache_stop(&s_);
    s_.cache_memory = 0xF0000;
    s_.buffer_size = 16384;
    s_.cache_block_size = 1024;  // the first records share one block
    s_.data_cache_mode = 1;
    s_.cache_mode = 1;
    ASSERT_EQ(cache_start(&s_), 0);
  }
  void TearDown() override {
    file_fault_ops_off();
    EngineTest::TearDown();
  }

  std::string name_on_disk(Table* t, int32_t n) {
    const std::string bytes = read_file(path("wb.dbf"));
    const size_t at = static_cast<size_t>(table_record_offset(t, n)) + 1;
    std::string v = at + 20 <= bytes.size() ? bytes.substr(at, 20) : std::string();
    return v.substr(0, v.find_last_not_of(' ') + 1);
  }
  std::string name_read(Table* t, int32_t n) {
    if (table_goto(t, n) != 0) return "?";
    std::string v = field_string(t, "NAME");
    return v.substr(0, v.find_last_not_of(' ') + 1);
  }
  // Record n gets `name` in the cache only: write-behind under the lock `lock` took.
  void write_behind(Table* t, int32_t n, const char* name) {
    cache_write_behind(&t->file, 1);
    ASSERT_EQ(t->file.write_behind, 1);
    ASSERT_EQ(table_goto(t, n), 0);
    field_assign_str(field_by_name(t, "NAME"), name);
    ASSERT_EQ(table_write_pending(t, 0), 0);
    ASSERT_EQ(name_on_disk(t, n), "R" + std::to_string(n)) << "the write went past the cache";
  }
};

TEST_F(CacheWriteFaults, AWriteBackThatFailsAtUnlockIsReportedAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool whole_file;
    int action;
    int error;
  } cases[] = {{"record lock, EIO", false, FAULT_EIO, EIO},
               {"record lock, ENOSPC", false, FAULT_ENOSPC, ENOSPC},
               {"whole-file lock, EIO", true, FAULT_EIO, EIO},
               {"whole-file lock, ENOSPC", true, FAULT_ENOSPC, ENOSPC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path("wb.dbf"));
    Table* made = create("wb", {{"NAME", 'C', 20, 0}});
    ASSERT_NE(made, nullptr);
    for (int i = 1; i <= 5; ++i)
      ASSERT_EQ(append(made, {(std::string("R") + std::to_string(i)).c_str()}), 0);
    ASSERT_EQ(table_close(made), 0);
    Table* t = table_open(&s_, path("wb").c_str());
    ASSERT_NE(t, nullptr);
    const int64_t lock_at = c.whole_file ? LOCK_FILE_OFFSET : table_record_lock_offset(t, 2);
    const int64_t lock_length = c.whole_file ? LOCK_FILE_LENGTH : 1;
    ASSERT_EQ(c.whole_file ? table_lock_file(t) : table_lock_record(t, 2), 0);
    ASSERT_NO_FATAL_FAILURE(write_behind(t, 2, "CHANGED"));

    file_fault_ops("wb.dbf", FAULT_OP_WRITE, 1, c.action);
    EXPECT_NE(table_flush_unlock(t), 0) << "a write-back that failed is reported as done";
    EXPECT_TRUE(file_fault_op_done());
    file_fault_ops_off();
    EXPECT_EQ(engine_get_error(&s_), ERR_WRITE);
    EXPECT_EQ(s_.last_errno, c.error);
    engine_set_error(&s_, 0);
    EXPECT_FALSE(lock_seen_by_other_process(path("wb.dbf"), lock_at, lock_length))
        << "the lock stayed";
    EXPECT_EQ(name_on_disk(t, 2), "R2");
    EXPECT_EQ(name_read(t, 2), "R2");

    // The next write-behind, of another record in the same block, brings nothing of it.
    ASSERT_EQ(c.whole_file ? table_lock_file(t) : table_lock_record(t, 3), 0);
    ASSERT_NO_FATAL_FAILURE(write_behind(t, 3, "THREE"));
    EXPECT_EQ(table_flush_unlock(t), 0) << engine_get_error(&s_);
    EXPECT_EQ(name_on_disk(t, 3), "THREE");
    EXPECT_EQ(name_on_disk(t, 2), "R2") << "the abandoned write reached the file";
    EXPECT_EQ(name_read(t, 2), "R2");
    ASSERT_EQ(table_close(t), 0);
  }
}

}  // namespace
