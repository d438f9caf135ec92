// The rebuild mark around a record write of a shared table whose keys move
// (mark_key_changes): the index file carries it from before the change's first page is
// written until the record is; another process that opens the table meanwhile waits for
// the writer and opens the index once it is done; a mark whose writer stopped before its
// record (gone without a word, as a killed process) is refused by every later open; a
// write with the switch off leaves no mark.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/cdx_format.h"
#include "engine/index_hooks.h"
#include "engine/table_impl.h"
#include "index_test_util.h"

namespace {

class KeyChangeMark : public EngineTest {
 protected:
  void make(const std::string& name) {
    const FieldDef fields[] = {{"NAME", 'C', 10, 0}, {nullptr, 0, 0, 0}};
    const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    Table* t = table_create(&s_, path(name).c_str(), fields, tags);
    ASSERT_NE(t, nullptr);
    for (int i = 1; i <= 5; ++i)
      ASSERT_EQ(append(t, {(std::string("A") + std::to_string(i)).c_str()}), 0);
    ASSERT_EQ(table_close(t), 0);
  }
  // Whether the file has the mark. Read through the open index's own descriptor when the
  // table is open here: closing another descriptor of the file would drop our locks on it.
  bool marked(const std::string& name, Table* open = nullptr) {
    uint8_t mark = 0;
    if (open != nullptr) {
      const auto* index = static_cast<const IndexFile*>(list_first(&open->indexes));
      return index != nullptr &&
             pread(index->file.fd, &mark, 1, CDX_HEADER_REBUILD_MARK) == 1 &&
             mark == CDX_REBUILD_MARKED;
    }
    const std::string cdx = read_file(path(name + ".cdx"));
    return cdx.size() > CDX_HEADER_REBUILD_MARK &&
           static_cast<uint8_t>(cdx[CDX_HEADER_REBUILD_MARK]) == CDX_REBUILD_MARKED;
  }
  // Moves record 2's key to `name` (the keyed part of its write): the change is in the
  // index file, the record not yet.
  void move_keys(Table* t, const char* name) {
    ASSERT_EQ(table_goto(t, 2), 0);
    field_assign_str(field_by_name(t, "NAME"), name);
    ASSERT_EQ(table_update_keys(t, 2), 0) << engine_get_error(t->settings);
  }
};

TEST_F(KeyChangeMark, AnOpenWaitsForTheWriterAndFindsTheMarkGone) {
  ASSERT_NO_FATAL_FAILURE(make("km"));
  Table* t = table_open(&s_, path("km").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(move_keys(t, "ZZZ"));
  EXPECT_EQ(t->keys_await_record, 1);
  EXPECT_TRUE(marked("km", t)) << "the change reached the index without the mark";
  // Another process opens the table (its lock wait without end, the whole run bounded).
  FILE* other =
      popen(("timeout 60 " + std::string(ENGINECTL_PATH) + " dump " + path("km")).c_str(), "r");
  ASSERT_NE(other, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach the mark
  // The rest of the write: the record, then the marks go with the index locks.
  ASSERT_EQ(file_write(&t->file, table_record_offset(t, 2), t->record, t->record_length), 0);
  ASSERT_EQ(index_hooks()->settle_keys(t), 0);
  EXPECT_EQ(t->keys_await_record, 0);
  EXPECT_FALSE(marked("km", t));
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, other)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(other), 0) << out;
  EXPECT_NE(out.find("ZZZ"), std::string::npos) << out;
  for (IndexTag* tag : table_tags(t)) EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(KeyChangeMark, AWriterGoneBeforeItsRecordLeavesTheIndexRefused) {
  ASSERT_NO_FATAL_FAILURE(make("gone"));
  const pid_t child = fork();
  if (child == 0) {
    EngineSettings s;
    settings_init(&s);
    Table* t = table_open(&s, path("gone").c_str());
    if (t == nullptr) _exit(2);
    if (table_goto(t, 2) != 0) _exit(3);
    field_assign_str(field_by_name(t, "NAME"), "ZZZ");
    _exit(table_update_keys(t, 2) == 0 ? 0 : 4);  // gone before the record, as if killed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(marked("gone"));
  EXPECT_EQ(table_open(&s_, path("gone").c_str()), nullptr);
  EXPECT_EQ(engine_get_error(&s_), ERR_INDEX_REBUILD);
}

TEST_F(KeyChangeMark, AWriteWithTheSwitchOffLeavesNoMark) {
  ASSERT_NO_FATAL_FAILURE(make("off"));
  s_.mark_key_changes = 0;
  Table* t = table_open(&s_, path("off").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(move_keys(t, "ZZZ"));
  EXPECT_EQ(t->keys_await_record, 0);
  EXPECT_FALSE(marked("off", t));
  ASSERT_EQ(table_write_record(t, 2), 0);
  ASSERT_EQ(table_flush_unlock(t), 0);
  EXPECT_FALSE(marked("off", t));
  ASSERT_EQ(table_close(t), 0);
}

}  // namespace
