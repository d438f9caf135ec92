// Two processes writing one indexed table at once: afterwards every tag holds
// exactly the keys of the records, equals a rebuild, and two rebuilds agree. Writers
// sharing one tag past 65,535 records leave it whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <map>
#include <random>

#include "engine/cdx_tree_internal.h"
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

// A reader keeps the index's first page mapped to see the version counter, and reads the
// nodes through a mapping of the whole file. Another process may cut the file (to nothing:
// a table created anew over it; or below its nodes): the reader's next seek fails with an
// error instead of the process dying of SIGBUS, and once the file has its contents again
// the reader goes on.
TEST_F(SharedIndex, IndexCutToNothingUnderAReaderGivesAnErrorNotACrash) {
  for (const off_t cut_to : {off_t{0}, off_t{4096}}) {
    SCOPED_TRACE(cut_to);
    const std::string name = "cut" + std::to_string(cut_to);
    std::vector<FieldDef> defs = fields();
    std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    Table* t = table_create(&s_, path(name).c_str(), defs.data(), tags.data());
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 3000; ++i) {  // leaves well past the first page of the file
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "NAME"),
                       (std::string("A").append(std::to_string(i))).c_str());
      ASSERT_EQ(table_append(t), 0);
    }
    table_flush_unlock(t);
    table_set_tag(t, table_find_tag(t, "NAME"));
    ASSERT_EQ(table_seek_string(t, "A100"), 0);
    const std::string saved = read_file(path(name + ".cdx"));
    ASSERT_GT(saved.size(), 4 * 4096u);
    ASSERT_EQ(truncate(path(name + ".cdx").c_str(), cut_to), 0);
    if (cut_to == 0) {
      EXPECT_LT(table_seek_string(t, "A2150"), 0);
      engine_set_error(&s_, 0);
    }
    // Cut below its nodes (the counter unchanged): a seek fails or finds what it finds in
    // the nodes the reader holds, never a wrong record.
    for (int i = 0; i < 3000; i += 37) {
      const std::string key = "A" + std::to_string(i);
      const int r = table_seek_string(t, key.c_str());
      if (r == 0) {
        EXPECT_EQ(table_recno(t), i + 1) << key;
      }
      engine_set_error(&s_, 0);
    }
    {
      std::ofstream out(path(name + ".cdx"), std::ios::binary | std::ios::in | std::ios::out);
      out.write(saved.data(), static_cast<std::streamsize>(saved.size()));
    }
    EXPECT_EQ(table_seek_string(t, "A2150"), 0);
    EXPECT_EQ(table_recno(t), 2151);
    EXPECT_EQ(table_seek_string(t, "A150"), 0);
    EXPECT_EQ(table_recno(t), 151);
    EXPECT_EQ(table_close(t), 0);
  }
}

// Writers share a numeric tag of a table that passes 65,535 records, as server workers
// do: the leaves laid out while every record number fitted 16 bits keep 3-byte entries,
// those that take a larger one get 4-byte entries, and the two sit side by side. Each
// writer owns the record numbers equal to its number modulo the writers; it appends past
// the end, moves keys (an update: the old key out, the new one in, under one lock) and
// takes keys out, so leaves are split, spread and packed together across the two
// layouts. Every step must succeed and the file must end as the writers' work says.
constexpr uint32_t kFilled = 64000;  // records keyed before the writers start
constexpr int kWriters = 4;
constexpr int kSteps = 2500;  // per writer

uint32_t first_value(uint32_t recno) { return recno * 2654435761u % 1000000u; }

std::string number_key(uint32_t value) {
  uint8_t key[8];
  cdx_double_to_key(static_cast<double>(value), key);
  return std::string(reinterpret_cast<const char*>(key), 8);
}

const uint8_t* key_bytes(const std::string& key) {
  return reinterpret_cast<const uint8_t*>(key.data());
}

// One writer's seeded work on its own records, a step at a time.
struct WriterPlan {
  struct Record {
    uint32_t recno, value;
  };
  struct Step {
    bool remove = false, add = false;
    Record removed{}, added{};
    size_t at = 0;  // place of the record in `own`
  };
  std::mt19937 rng;
  std::map<uint32_t, uint32_t> values;  // record number -> value
  std::vector<uint32_t> own;
  uint32_t next;

  explicit WriterPlan(int writer)
      : rng(600 + writer), next(kFilled + 1 + static_cast<uint32_t>(writer)) {
    for (uint32_t recno = 1; recno <= kFilled; ++recno) {
      if (static_cast<int>(recno % kWriters) != writer) continue;
      values[recno] = first_value(recno);
      own.push_back(recno);
    }
  }
  Step step() {
    Step s;
    const uint32_t what = rng() % 10;
    if (what < 4 || own.empty()) {
      s.add = true;
      s.added = {next, static_cast<uint32_t>(rng() % 1000000)};
      next += kWriters;
      return s;
    }
    s.at = rng() % own.size();
    s.remove = true;
    s.removed = {own[s.at], values[own[s.at]]};
    if (what < 8) {
      s.add = true;
      s.added = {own[s.at], static_cast<uint32_t>(rng() % 1000000)};
    }
    return s;
  }
  // The step went through: the records are as it says.
  void done(const Step& s) {
    if (s.remove && !s.add) {
      values.erase(s.removed.recno);
      own[s.at] = own.back();
      own.pop_back();
    } else if (s.add) {
      if (!s.remove) own.push_back(s.added.recno);
      values[s.added.recno] = s.added.value;
    }
  }
};

// A step through one handle of the shared file, under one lock. 0, or what failed.
int write_step(IndexFile* index, IndexTag* tag, const WriterPlan::Step& s) {
  if (index_lock(index) != 0) return 3;
  int r = 0;
  if (s.remove && tag_remove_key(tag, key_bytes(number_key(s.removed.value)), s.removed.recno) != 0)
    r = 4;
  if (r == 0 && s.add && tag_add_key(tag, key_bytes(number_key(s.added.value)), s.added.recno) != 0)
    r = 5;
  if (index_unlock(index) != 0 && r == 0) r = 6;
  return r;
}

// A handle of its own of the index file: its tag, typed as the file's maker typed it.
IndexTag* open_number_tag(EngineSettings* s, const std::string& path, IndexFile** index) {
  *index = index_open_raw(s, path.c_str());
  if (!*index) return nullptr;
  IndexTag* tag = index_first_tag(*index);
  cdx_tag_set_type(tag, 'N');
  return tag;
}

// A writing process. Exit status 0, or what failed.
int number_writer(const std::string& path, int writer) {
  EngineSettings s{};
  settings_init(&s);
  s.lock_tries = 60;
  IndexFile* index = nullptr;
  IndexTag* tag = open_number_tag(&s, path, &index);
  if (!tag) return 2;
  WriterPlan plan(writer);
  int r = 0;
  for (int i = 0; i < kSteps && r == 0; ++i) {
    const WriterPlan::Step step = plan.step();
    r = write_step(index, tag, step);
    if (r == 0) plan.done(step);
  }
  if (cdx_close_file(index) != 0 && r == 0) r = 7;
  settings_release(&s);
  return r;
}

class SharedNumberTag : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    file_ = path("number.cdx");
    RawTagSpec spec{"VAL", 8, 'N', 0, 0, "VAL"};
    index_ = index_create_raw(&s_, file_.c_str(), &spec, 1);
    ASSERT_NE(index_, nullptr);
    tag_ = index_first_tag(index_);
    ASSERT_EQ(index_lock(index_), 0);
    for (uint32_t recno = 1; recno <= kFilled; ++recno)
      ASSERT_EQ(tag_add_key(tag_, key_bytes(number_key(first_value(recno))), recno), 0);
    ASSERT_EQ(index_unlock(index_), 0);
  }
  void TearDown() override {
    cdx_close_file(index_);
    EngineTest::TearDown();
  }
  // The file holds what the writers' work says, worked out again without it.
  void check() {
    std::vector<TagEntry> expected;
    uint32_t highest = 0;
    for (int writer = 0; writer < kWriters; ++writer) {
      WriterPlan plan(writer);
      for (int i = 0; i < kSteps; ++i) plan.done(plan.step());
      for (const auto& [recno, value] : plan.values) {
        expected.emplace_back(number_key(value), recno);
        highest = std::max(highest, recno);
      }
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_GT(highest, 65535u);
    ASSERT_EQ(index_refresh(index_, 0, 1), 0);
    EXPECT_EQ(tag_check(tag_), static_cast<int64_t>(expected.size()));  // links both ways
    EXPECT_EQ(tag_walk(tag_), expected);
  }

  std::string file_;
  IndexFile* index_ = nullptr;
  IndexTag* tag_ = nullptr;
};

TEST_F(SharedNumberTag, WritingProcessesPastSixteenBitRecordNumbersKeepTheTagWhole) {
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = fork();
    if (child == 0) _exit(number_writer(file_, writer));
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  check();
}

// The same work in one fixed interleaving: a handle per writer (each with its own node
// cache, as a process has), one step of each in turn.
TEST_F(SharedNumberTag, WritersTakingTurnsPastSixteenBitRecordNumbersKeepTheTagWhole) {
  std::vector<EngineSettings> settings_of(kWriters);
  std::vector<IndexFile*> handles(kWriters);
  std::vector<IndexTag*> tags(kWriters);
  std::vector<WriterPlan> plans;
  for (int writer = 0; writer < kWriters; ++writer) {
    settings_init(&settings_of[writer]);
    tags[writer] = open_number_tag(&settings_of[writer], file_, &handles[writer]);
    plans.emplace_back(writer);
  }
  std::string failed;
  for (int writer = 0; writer < kWriters; ++writer)
    if (!tags[writer]) failed = "open of writer " + std::to_string(writer);
  for (int i = 0; i < kSteps && failed.empty(); ++i) {
    for (int writer = 0; writer < kWriters && failed.empty(); ++writer) {
      const WriterPlan::Step step = plans[writer].step();
      if (write_step(handles[writer], tags[writer], step) == 0)
        plans[writer].done(step);
      else
        failed = "step " + std::to_string(i) + " of writer " + std::to_string(writer) + ": " +
                 std::to_string(engine_get_error(&settings_of[writer]));
    }
  }
  for (int writer = 0; writer < kWriters; ++writer) {
    cdx_close_file(handles[writer]);
    settings_release(&settings_of[writer]);
  }
  ASSERT_EQ(failed, "");
  check();
}

}  // namespace
