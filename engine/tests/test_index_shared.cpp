// Two processes writing one indexed table at once: afterwards every tag holds
// exactly the keys of the records, equals a rebuild, and two rebuilds agree.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <random>

#include "index_test_util.h"

namespace {

class SharedIndex : public EngineTest {
 protected:
  static std::vector<FieldDef> fields() {
    return {{"NAME", 'C', 12, 0}, {"AMOUNT", 'N', 8, 1}, {"ACTIVE", 'L', 1, 0}, {nullptr, 0, 0, 0}};
  }

  // One writer: seeded appends, updates, deletes and recalls.
  static int writer(const std::string& table, unsigned seed, int operations) {
    EngineSettings s;
    settings_init(&s);
    s.lock_tries = -1;
    Table* t = table_open(&s, table.c_str());
    if (!t) return 2;
    std::mt19937 rng(seed);
    for (int i = 0; i < operations; ++i) {
      int32_t count = table_reccount(t);
      int what = count < 20 ? 0 : static_cast<int>(rng() % 4);
      if (what == 0) {
        if (table_begin_append(t, 0) != 0) return 3;
        table_blank(t);
      } else if (table_goto(t, 1 + static_cast<int32_t>(rng() % count)) != 0) {
        return 4;
      }
      if (what == 3) {
        table_deleted(t) ? table_recall(t) : table_delete(t);
      } else {
        std::string name(rng() % 2 ? "P" : "Q");
        name += std::to_string(rng() % 300);
        field_assign_str(field_by_name(t, "NAME"), name.c_str());
        field_assign_str(field_by_name(t, "AMOUNT"),
                         std::to_string(static_cast<int>(rng() % 2000) - 1000).c_str());
        field_assign_str(field_by_name(t, "ACTIVE"), rng() % 2 ? "T" : "F");
        std::string code = std::to_string(seed) + "-" + std::to_string(i);
      }
      int r = what == 0 ? table_append(t) : table_write_pending(t, 1);
      if (r != 0) return 10 + (r < 0 ? -r % 100 : r);
    }
    if (table_close(t) != 0) return 5;
    settings_release(&s);
    return 0;
  }

  void check(Table* t) {
    for (IndexTag* tag : table_tags(t)) {
      SCOPED_TRACE(tag->name);
      EXPECT_GE(tag_check(tag), 0);
      EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
    }
  }
};

TEST_F(SharedIndex, TwoWritingProcessesLeaveEveryTagEqualToARebuild) {
  std::vector<FieldDef> defs = fields();
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0},
                              {"AMT", "AMOUNT", nullptr, 0, 1},
                              {"ACT", "UPPER(NAME)", "ACTIVE .AND. .NOT. DELETED()", 0, 0},
                              {"NAMEAMT", "NAME+STR(AMOUNT,8,1)", nullptr, 0, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("shared").c_str(), defs.data(), tags.data());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_close(t), 0);
  const std::string table = path("shared.dbf");
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) _exit(writer(table, 100 + c, 800));
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  t = table_open(&s_, table.c_str());
  ASSERT_NE(t, nullptr);
  check(t);
  std::vector<std::vector<TagEntry>> before;
  for (IndexTag* tag : table_tags(t)) before.push_back(tag_walk(tag));
  ASSERT_EQ(table_reindex(t), 0);
  ASSERT_EQ(table_flush_unlock(t), 0);
  size_t i = 0;
  for (IndexTag* tag : table_tags(t)) EXPECT_EQ(tag_walk(tag), before[i++]) << tag->name;
  std::string first = read_file(path("shared.cdx"));
  ASSERT_EQ(table_reindex(t), 0);
  ASSERT_EQ(table_flush_unlock(t), 0);
  std::string second = read_file(path("shared.cdx"));
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(first.substr(16), second.substr(16));  // identical but for the version counter
  check(t);
}

TEST_F(SharedIndex, ReaderSeesAnotherProcesssChangesAtItsNextSeek) {
  std::vector<FieldDef> defs = fields();
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("seen").c_str(), defs.data(), tags.data());
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "NAME"), std::string("A").append(std::to_string(i)).c_str());
    ASSERT_EQ(table_append(t), 0);
  }
  table_flush_unlock(t);
  table_set_tag(t, table_find_tag(t, "NAME"));
  ASSERT_EQ(table_seek_string(t, "A250"), 0);  // nodes now cached in this process
  pid_t child = fork();
  if (child == 0) {
    EngineSettings s;
    settings_init(&s);
    Table* other = table_open(&s, path("seen.dbf").c_str());
    if (!other || table_goto(other, 251) != 0) _exit(2);
    field_assign_str(field_by_name(other, "NAME"), "ZZZ");
    int r = table_write_pending(other, 1);
    table_close(other);
    _exit(r == 0 ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(table_seek_string(t, "ZZZ"), 0);
  EXPECT_EQ(table_recno(t), 251);
  EXPECT_NE(table_seek_string(t, "A250"), 0);
}

// A handle opened (and used) before another process changed the tree writes through it
// afterwards: the other process's splits, shifts and spreads moved keys between pages,
// freed pages and grew the file, and nothing the handle kept from before (nodes, its
// path, the free list head, the file's end) may be taken for current.
struct StaleHandleCase {
  const char* what;
  char
      before;  // what the handle did first: 'n' nothing, 's' seek, 'p' stand on a record by the tag
  char other;  // the other process: 'a' appends, 'u' key updates, 'd' updates that empty pages
  char after;  // then the handle: 'a' append, 'u' key update, 'c' update of its current record
  char lock = 0;  // held by the handle meanwhile: 0 none, 'f' the whole file, 'a' file and indexes
};

class StaleHandle : public SharedIndex, public ::testing::WithParamInterface<StaleHandleCase> {};

TEST_P(StaleHandle, WritesThroughAHandleOpenedBeforeAnotherProcessChangedTheTree) {
  const StaleHandleCase c = GetParam();
  std::vector<FieldDef> defs = fields();
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0},
                              {"AMT", "AMOUNT", nullptr, 0, 1},
                              {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("stale").c_str(), defs.data(), tags.data());
  ASSERT_NE(t, nullptr);
  std::mt19937 rng(7);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "NAME"),
                     (std::string("K").append(std::to_string(rng() % 100000))).c_str());
    field_assign_str(field_by_name(t, "AMOUNT"), std::to_string(i).c_str());
    ASSERT_EQ(table_append(t), 0);
  }
  ASSERT_EQ(table_close(t), 0);
  t = table_open(&s_, path("stale.dbf").c_str());
  ASSERT_NE(t, nullptr);
  table_set_tag(t, table_find_tag(t, "NAME"));
  if (c.before == 's') {
    for (int i = 0; i < 200; ++i)
      table_seek_string(t, (std::string("K").append(std::to_string(rng() % 100000))).c_str());
  } else if (c.before == 'p') {
    ASSERT_EQ(table_top(t), 0);
    ASSERT_EQ(table_skip(t, 700), 0);
  }
  const int32_t standing = table_recno(t);
  pid_t child = fork();
  if (child == 0) {
    EngineSettings s;
    settings_init(&s);
    Table* other = table_open(&s, path("stale.dbf").c_str());
    if (!other) _exit(2);
    std::mt19937 r2(11);
    for (int i = 0; i < 1500; ++i) {
      int rc;
      if (c.other == 'a') {
        if (table_begin_append(other, 0) != 0) _exit(3);
        table_blank(other);
        field_assign_str(field_by_name(other, "NAME"),
                         (std::string("K").append(std::to_string(r2() % 100000))).c_str());
        rc = table_append(other);
      } else {
        if (table_goto(other, 1 + static_cast<int32_t>(r2() % 1500)) != 0) _exit(4);
        // 'd' moves keys out to the end of the key space: pages in the middle thin out and join.
        const std::string key = c.other == 'd'
                                    ? std::string("Z").append(std::to_string(i + 100000))
                                    : std::string("K").append(std::to_string(r2() % 100000));
        field_assign_str(field_by_name(other, "NAME"), key.c_str());
        field_assign_str(field_by_name(other, "AMOUNT"), std::to_string(r2() % 5000).c_str());
        rc = table_write_pending(other, 1);
      }
      if (rc != 0) _exit(10 + (rc < 0 ? -rc % 100 : rc));
    }
    _exit(table_close(other) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  if (c.lock) {
    ASSERT_EQ(c.lock == 'f' ? table_lock_file(t) : table_lock_all(t), 0);
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string key = std::string("M").append(std::to_string(i));
    if (c.after == 'a') {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "NAME"), key.c_str());
      ASSERT_EQ(table_append(t), 0) << engine_get_error(&s_);
    } else {
      const int32_t n = c.after == 'c' && i == 0 && standing > 0
                            ? standing
                            : 1 + static_cast<int32_t>(rng() % 1500);
      ASSERT_EQ(table_goto(t, n), 0);
      field_assign_str(field_by_name(t, "NAME"), key.c_str());
      field_assign_str(field_by_name(t, "AMOUNT"), std::to_string(9000 + i).c_str());
      ASSERT_EQ(table_write_pending(t, 1), 0) << engine_get_error(&s_);
    }
  }
  if (c.lock) {
    ASSERT_EQ(table_flush_unlock(t), 0);
  }
  check(t);
  EXPECT_EQ(table_close(t), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleHandle,
    ::testing::Values(
        StaleHandleCase{"unused handle, other appends, append", 'n', 'a', 'a'},
        StaleHandleCase{"seeks cached, other appends, append", 's', 'a', 'a'},
        StaleHandleCase{"seeks cached, other updates, update", 's', 'u', 'u'},
        StaleHandleCase{"seeks cached, other thins pages, update", 's', 'd', 'u'},
        StaleHandleCase{"standing on a key, other appends, update it", 'p', 'a', 'c'},
        StaleHandleCase{"standing on a key, other thins pages, update it", 'p', 'd', 'c'},
        StaleHandleCase{"seeks cached, other appends, append under the file lock", 's', 'a', 'a',
                        'f'},
        StaleHandleCase{"seeks cached, other updates, update under the file lock", 's', 'u', 'u',
                        'f'},
        StaleHandleCase{"seeks cached, other appends, append holding all", 's', 'a', 'a', 'a'},
        StaleHandleCase{"seeks cached, other thins pages, update holding all", 's', 'd', 'u', 'a'}),
    [](const ::testing::TestParamInfo<StaleHandleCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A reader keeps the index's first page mapped to see the version counter. Another
// process may cut the file to nothing (a table created anew over it): the reader's next
// seek fails with an error instead of the process dying of SIGBUS, and once the file has
// its contents again the reader goes on.
TEST_F(SharedIndex, IndexCutToNothingUnderAReaderGivesAnErrorNotACrash) {
  std::vector<FieldDef> defs = fields();
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("cut").c_str(), defs.data(), tags.data());
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "NAME"),
                     (std::string("A").append(std::to_string(i))).c_str());
    ASSERT_EQ(table_append(t), 0);
  }
  table_flush_unlock(t);
  table_set_tag(t, table_find_tag(t, "NAME"));
  ASSERT_EQ(table_seek_string(t, "A100"), 0);
  const std::string saved = read_file(path("cut.cdx"));
  ASSERT_EQ(truncate(path("cut.cdx").c_str(), 0), 0);
  EXPECT_LT(table_seek_string(t, "A150"), 0);
  engine_set_error(&s_, 0);
  {
    std::ofstream out(path("cut.cdx"), std::ios::binary | std::ios::in | std::ios::out);
    out.write(saved.data(), static_cast<std::streamsize>(saved.size()));
  }
  EXPECT_EQ(table_seek_string(t, "A150"), 0);
  EXPECT_EQ(table_recno(t), 151);
  EXPECT_EQ(table_close(t), 0);
}

}  // namespace
