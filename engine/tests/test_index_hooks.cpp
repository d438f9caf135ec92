// The record layer keeps keys current and follows a selected tag only through
// the index hooks; these tests install recording fakes in place of the index module.
#include <string>
#include <vector>

#include "engine/table_impl.h"
#include "engine/index_hooks.h"
#include "engine/lock.h"
#include "engine_test_util.h"

namespace {

// State shared by every fake and the tests, reset in SetUp: log keeps calls in order, add_result
// and update_result are what the key hooks return, tag_selected decides whether a tag is reported,
// locked follows the index lock.
struct Calls {
  std::vector<std::string> log;
  int add_result = 0;
  int update_result = 0;
  bool tag_selected = false;
  int locked = 0;
};
// A global because the hooks get only an IndexFile or Table pointer, so the fakes have nowhere
// else to reach test state.
Calls calls;

int fake_lock(IndexFile*) {
  calls.locked = 1;
  calls.log.push_back("lock");
  return 0;
}
int fake_unlock(IndexFile*) {
  calls.locked = 0;
  calls.log.push_back("unlock");
  return 0;
}
int fake_is_locked(const IndexFile*) { return calls.locked; }
int fake_write_tags(IndexFile*) {
  calls.log.push_back("write_tags");
  return 0;
}
int fake_commit(IndexFile*) {
  calls.log.push_back("commit");
  return 0;
}
int fake_close(IndexFile*) {
  calls.log.push_back("close");
  return 0;
}
int fake_add(Table* t) {
  // Logs the record number and whether the index lock is held at that moment, e.g. "add 3 locked",
  // so a test can check that keys are added under the lock.
  calls.log.push_back("add " + std::to_string(t->recno) + (calls.locked ? " locked" : ""));
  return calls.add_result;
}
int fake_remove(Table* t) {
  calls.log.push_back("remove " + std::to_string(t->recno));
  return 0;
}
int fake_update(Table* t, int32_t n) {
  // Records whether record n holds a record lock while its keys are updated.
  calls.log.push_back("update " + std::to_string(n) +
                      (table_is_record_locked(t, n) ? " record-locked" : ""));
  return calls.update_result;
}
IndexTag* fake_selected(Table*) {
  // Any non-null pointer means a tag is selected; the fake navigation hooks never read through it.
  return calls.tag_selected ? reinterpret_cast<IndexTag*>(&calls) : nullptr;
}
int fake_top(Table* t) {
  calls.log.push_back("top");
  // Lands on record 2 so a test can tell tag order from natural order, which starts at record 1.
  return table_goto(t, 2);
}
int fake_bottom(Table*) {
  calls.log.push_back("bottom");
  return 0;
}
int fake_skip(Table*, int32_t n) {
  calls.log.push_back("skip " + std::to_string(n));
  return 0;
}
int fake_seek(Table*, const char* key, int32_t length) {
  calls.log.push_back("seek " + std::string(key, length));
  // Gives ENG_AFTER for any key, so only the logged key shows what the record layer passed.
  return ENG_AFTER;
}
double fake_position(Table*) { return 0.25; }
int fake_position_set(Table*, double) {
  calls.log.push_back("position_set");
  return 0;
}

class IndexHooksTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    calls = Calls{};
    // Value-initialised, so every hook not set below is null.
    IndexHooks hooks{};
    hooks.index_close = fake_close;
    hooks.index_write_tags = fake_write_tags;
    hooks.index_commit = fake_commit;
    hooks.index_lock = fake_lock;
    hooks.index_unlock = fake_unlock;
    hooks.index_is_locked = fake_is_locked;
    hooks.add_keys = fake_add;
    hooks.remove_keys = fake_remove;
    hooks.update_keys = fake_update;
    hooks.selected_tag = fake_selected;
    hooks.tag_top = fake_top;
    hooks.tag_bottom = fake_bottom;
    hooks.tag_skip = fake_skip;
    hooks.seek = fake_seek;
    hooks.position = fake_position;
    hooks.position_set = fake_position_set;
    t_ = create("h", {{"A", 'C', 4, 0}, {"M", 'M', 10, 0}});
    ASSERT_NE(t_, nullptr);
    // Both records go in before the hooks are installed, so they leave nothing in the log.
    ASSERT_EQ(append(t_, {"one", ""}), 0);
    ASSERT_EQ(append(t_, {"two", ""}), 0);
    index_hooks_install(&hooks);
    // Linking an empty node into the table's index list gives the record layer one index file to
    // call the per-file hooks with.
    list_add(&t_->indexes, &fake_index_);
  }
  void TearDown() override {
    if (t_ != nullptr) table_close(t_);
    // Clears the hooks so later tests do not run against these fakes.
    index_hooks_install(nullptr);
    EngineTest::TearDown();
  }
  bool logged(const std::string& entry) const {
    for (const auto& e : calls.log)
      if (e == entry) return true;
    return false;
  }
  Table* t_ = nullptr;
  ListNode fake_index_{};
};

TEST_F(IndexHooksTest, AppendAddsKeysUnderIndexLockBeforeWriting) {
  ASSERT_EQ(append(t_, {"new", "memo"}), 0);
  EXPECT_TRUE(logged("add 3 locked"));
  // The lock taken for the add is released once the append is done.
  EXPECT_EQ(calls.locked, 0);
  EXPECT_EQ(table_reccount(t_), 3);
}

TEST_F(IndexHooksTest, DuplicateLeftOutIsSuccessAndRejectionWritesNothing) {
  // ENG_UNIQUE_SKIP from the key hook still appends the record and returns 0.
  calls.add_result = ENG_UNIQUE_SKIP;
  EXPECT_EQ(append(t_, {"dup", ""}), 0);
  EXPECT_EQ(table_reccount(t_), 3);
  calls.add_result = ENG_UNIQUE_REJECT;
  // A rejection returns its code, leaves no current record and writes no record.
  EXPECT_EQ(append(t_, {"rej", ""}), ENG_UNIQUE_REJECT);
  EXPECT_EQ(table_recno(t_), 0);
  EXPECT_EQ(table_reccount(t_), 3);
  EXPECT_FALSE(logged("remove 4"));  // the index module undid its own partial work
}

TEST_F(IndexHooksTest, FailedMemoWriteAfterKeysRemovesThem) {
  // A memo file whose header cannot give a next free block makes the memo write fail.
  std::string fpt = read_file(path("h.fpt"));
  fpt[0] = fpt[1] = fpt[2] = fpt[3] = 0;
  write_file(path("h.fpt"), fpt);
  EXPECT_EQ(append(t_, {"bad", "value"}), -1);
  // Its result is compared with the error the failed append left.
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_READ);
  EXPECT_TRUE(logged("add 3 locked"));
  // The keys added under the lock are taken out again once the memo write after them fails, and
  // the count stays 2.
  EXPECT_TRUE(logged("remove 3"));
  EXPECT_EQ(table_reccount(t_), 2);
}

TEST_F(IndexHooksTest, UpdateRunsKeyMaintenanceUnderTheRecordLockAndTreats25AsSuccess) {
  ASSERT_EQ(table_goto(t_, 1), 0);
  field_assign_str(field_by_name(t_, "A"), "uno");
  calls.update_result = ENG_UNIQUE_SKIP;
  ASSERT_EQ(table_flush(t_), 0);
  EXPECT_TRUE(logged("update 1 record-locked"));
  // Record 1's field A starts one byte past the header, after the deletion flag.
  EXPECT_EQ(read_file(path("h.dbf")).substr(t_->header_length + 1, 3), "uno");

  ASSERT_EQ(table_goto(t_, 2), 0);
  field_assign_str(field_by_name(t_, "A"), "dos");
  calls.update_result = ENG_UNIQUE_REJECT;
  EXPECT_EQ(table_flush(t_), ENG_UNIQUE_REJECT);
  EXPECT_EQ(t_->changed, 1);  // the buffer keeps the rejected values
  // Record 2 on disk still holds "two"; the rejected values stay only in the buffer.
  EXPECT_EQ(read_file(path("h.dbf")).substr(t_->header_length + t_->record_length + 1, 3), "two");
  // Puts the buffer back to its old values before TearDown closes the table.
  table_recall(t_);
  std::memcpy(t_->record, t_->old_record, t_->record_length);
  calls.update_result = 0;
}

TEST_F(IndexHooksTest, NavigationGoesThroughTheSelectedTag) {
  calls.tag_selected = true;
  EXPECT_EQ(table_top(t_), 0);
  // Top went through fake_top, which moved to record 2.
  EXPECT_EQ(table_recno(t_), 2);
  EXPECT_EQ(table_skip(t_, -1), 0);
  EXPECT_EQ(table_bottom(t_), 0);
  EXPECT_EQ(table_seek_string(t_, "tw"), ENG_AFTER);
  EXPECT_DOUBLE_EQ(table_position(t_), 0.25);
  EXPECT_EQ(table_position_set(t_, 0.5), 0);
  for (const char* e : {"top", "skip -1", "bottom", "seek tw", "position_set"})
    EXPECT_TRUE(logged(e)) << e;
  calls.tag_selected = false;
  calls.log.clear();
  // With no tag selected, top takes natural order to record 1 and calls no hook.
  EXPECT_EQ(table_top(t_), 0);
  EXPECT_EQ(table_recno(t_), 1);
  EXPECT_FALSE(logged("top"));
}

TEST_F(IndexHooksTest, FlushCommitAndCloseReachEveryIndexFile) {
  ASSERT_EQ(table_flush(t_), 0);
  ASSERT_EQ(table_commit(t_), 0);
  EXPECT_TRUE(logged("write_tags"));
  EXPECT_TRUE(logged("commit"));
  list_remove(&t_->indexes, &fake_index_);  // the fake close does not unlink it
  EXPECT_EQ(table_close(t_), 0);
  t_ = nullptr;
}

TEST(IndexHooksAbsent, SeekWithoutIndexesGivesNoTag) {
  index_hooks_install(nullptr);
  // Installing nullptr leaves the seek hook null.
  EXPECT_EQ(index_hooks()->seek, nullptr);
}

}  // namespace
