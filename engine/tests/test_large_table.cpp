// A real table past 4 GiB (opt-in: set VEXA_BIG_TABLE_TEST=1; ctest label "slow"): appends
// with a production index across the 4 GiB mark, then GOTO, BOTTOM, SEEK and the locks of
// the last records against another process. It writes about 4.3 GB in its temporary
// directory.
#include <cstdlib>
#include <string>

#include "index_test_util.h"

namespace {

TEST_F(EngineTest, TablePastFourGibibytesIsAppendedNavigatedAndLocked) {
  const char* wanted = std::getenv("VEXA_BIG_TABLE_TEST");
  if (wanted == nullptr || std::string(wanted) != "1")
    GTEST_SKIP() << "writes 4.3 GB: set VEXA_BIG_TABLE_TEST=1";
  std::vector<TagDef> tags = {{"KEY", "SUBSTR(F0,1,10)", nullptr, 0, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  s_.exclusive = 1;  // nobody else meanwhile: the header is written once, at close
  Table* t = create_wide("big", 16, 250, tags.data());
  ASSERT_NE(t, nullptr) << engine_get_error(&s_);
  ASSERT_EQ(t->record_length, 4001);
  const int64_t four_gib = int64_t{1} << 32;
  const auto count = static_cast<int32_t>((four_gib - t->header_length) / t->record_length + 1000);
  auto key = [](int32_t n) {
    std::string k = std::to_string(n);
    return std::string(10 - k.size(), '0') + k;
  };
  for (int32_t n = 1; n <= count; n++) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "F0"), key(n).c_str());
    field_assign_str(field_by_name(t, "F15"), "end");
    ASSERT_EQ(table_append(t), 0) << n;
  }
  ASSERT_EQ(table_close(t), 0);
  s_.exclusive = 0;
  ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(path("big.dbf"))), four_gib);

  t = table_open(&s_, path("big").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reccount(t), count);
  table_set_tag(t, table_find_tag(t, "KEY"));
  for (int32_t n : {count - 999, count - 1, count}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(table_goto(t, n), 0);
    EXPECT_EQ(field_string(t, "F0").substr(0, 10), key(n));
    EXPECT_EQ(table_seek_string(t, key(n).c_str()), 0);
    EXPECT_EQ(table_recno(t), n);
  }
  ASSERT_EQ(table_bottom(t), 0);
  EXPECT_EQ(table_recno(t), count);

  // The last record's lock lies past 0x7FFFFFFE + 3 GiB: another process's whole-file
  // lock still excludes it, and its record lock our whole-file lock.
  s_.lock_tries = 1;
  const std::string ctl = std::string(ENGINECTL_PATH) + " try " + path("big") + " ";
  ASSERT_EQ(table_lock_file(t), 0);
  EXPECT_EQ(run(ctl + "record " + std::to_string(count)), "50\n");
  ASSERT_EQ(table_unlock_all(t), 0);
  ASSERT_EQ(table_lock_record(t, count), 0);
  EXPECT_EQ(run(ctl + "file"), "50\n");
  EXPECT_EQ(run(ctl + "record " + std::to_string(count - 1)), "0\n");
  EXPECT_EQ(table_close(t), 0);
}

}  // namespace
