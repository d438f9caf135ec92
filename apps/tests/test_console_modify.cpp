// The rebuild behind the console's Modify structure, on real table files: the record copy
// (live records, memos, deleted marks, blank new fields, a unique tag refusing a
// duplicate), the exchange of the files with its undo after a failed move at every
// step, and the private work directory whose removal leaves other files alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/console_modify.h"
#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "util/vexaerr.h"

namespace {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/vexamodifyXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string text_of(Table* t, const char* name) {
  FieldDesc* f = field_by_name(t, name);
  if (!f) return "<no field>";
  if (f->memo) {
    const char* v = memo_value(f);
    return v ? std::string(v, static_cast<size_t>(memo_length(f))) : "<unreadable>";
  }
  std::string s(field_ptr(f), static_cast<size_t>(f->length));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

class Copy : public ::testing::Test {
 protected:
  Scratch scratch;
  EngineSettings settings{};

  void SetUp() override {
    settings_init(&settings);
    index_module_install();
  }
  void TearDown() override { settings_release(&settings); }

  // old: NAME C(10), AGE N(3), NOTES M; three records, the second deleted.
  Table* make_old() {
    const FieldDef fields[] = {
        {"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
    Table* t = table_create(&settings, scratch.path("old.dbf").c_str(), fields, nullptr);
    if (!t) return nullptr;
    const struct {
      const char *name, *age;
      std::string notes;
    } rows[] = {{"Smith", "42", "first memo"},
                {"Adams", "30", std::string(1500, 'x')},
                {"Jones", "55", ""}};
    for (const auto& r : rows) {
      EXPECT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "NAME"), r.name);
      field_assign_str(field_by_name(t, "AGE"), r.age);
      EXPECT_EQ(memo_assign(field_by_name(t, "NOTES"), r.notes.data(),
                            static_cast<int32_t>(r.notes.size())),
                0);
      EXPECT_EQ(table_append(t), 0);
    }
    EXPECT_EQ(table_goto(t, 2), 0);
    table_delete(t);
    EXPECT_EQ(table_flush(t), 0);
    return t;
  }
};

TEST_F(Copy, KeepsLiveRecordsMemosDeletedMarksAndLeavesNewFieldsBlank) {
  Table* old = make_old();
  ASSERT_NE(old, nullptr);
  // NAME wider, AGE with decimals, NOTES kept, EXTRA a memo without a namesake, CITY new.
  const FieldDef fields[] = {{"name", 'C', 12, 0},  {"AGE", 'N', 6, 1},  {"EXTRA", 'M', 10, 0},
                             {"NOTES", 'M', 10, 0}, {"CITY", 'C', 8, 0}, {nullptr, 0, 0, 0}};
  Table* fresh = table_create(&settings, scratch.path("fresh.dbf").c_str(), fields, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(modify_copy_records(old, fresh), ENG_EOF);
  ASSERT_EQ(table_close(fresh), 0);
  ASSERT_EQ(table_close(old), 0);

  Table* t = table_open(&settings, scratch.path("fresh.dbf").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_reccount(t), 3);
  const struct {
    const char *name, *age;
    std::string notes;
    int deleted;
  } want[] = {{"Smith", "42.0", "first memo", 0},
              {"Adams", "30.0", std::string(1500, 'x'), 1},
              {"Jones", "55.0", "", 0}};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(table_goto(t, i + 1), 0);
    EXPECT_EQ(text_of(t, "NAME"), want[i].name) << i;
    EXPECT_EQ(text_of(t, "AGE"), want[i].age) << i;
    EXPECT_EQ(text_of(t, "NOTES"), want[i].notes) << i;
    EXPECT_EQ(text_of(t, "EXTRA"), "")
        << "a memo field without a namesake stays empty, record " << i + 1;
    EXPECT_EQ(text_of(t, "CITY"), "") << i;
    EXPECT_EQ(table_deleted(t), want[i].deleted) << "the deleted mark of record " << i + 1;
  }
  table_close(t);
}

TEST_F(Copy, AUniqueTagRefusesADuplicateAndTheCopyStops) {
  Table* old = make_old();
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(table_goto(old, 3), 0);
  field_assign_str(field_by_name(old, "NAME"), "Smith");
  ASSERT_EQ(table_flush(old), 0);
  const FieldDef fields[] = {{"NAME", 'C', 10, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, ENG_UNIQUE_REJECT, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  Table* fresh = table_create(&settings, scratch.path("fresh.dbf").c_str(), fields, tags);
  ASSERT_NE(fresh, nullptr);
  int32_t r = modify_copy_records(old, fresh);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, ENG_EOF);
  engine_set_error(&settings, 0);
  table_close(fresh);
  table_close(old);
}

// ---- the exchange of the files ----

int fail_at = 0;    // the move that fails (1-based), 0 none
int fail_from = 0;  // every move from this one on fails (undo failing too), 0 none
int moves = 0;

int counting_move(const char* from, const char* to) {
  ++moves;
  if (moves == fail_at || (fail_from && moves >= fail_from)) return -1;
  return rename(from, to) == 0 ? 0 : -1;
}

class Install : public ::testing::Test {
 protected:
  Scratch scratch;
  ModifyWork work;
  std::string table;

  void SetUp() override {
    fail_at = fail_from = moves = 0;
    mkdir(scratch.path("data").c_str(), 0700);
    table = scratch.path("data/people.dbf");
    write_file(scratch.path("data/people.dbf"), "old dbf");
    write_file(scratch.path("data/people.fpt"), "old fpt");
    write_file(scratch.path("data/people.cdx"), "old cdx");
    ASSERT_EQ(modify_work_create(&work, scratch.dir().c_str()), 0);
    write_file(work.base + ".dbf", "new dbf");
    write_file(work.base + ".fpt", "new fpt");
    write_file(work.base + ".cdx", "new cdx");
  }
  void TearDown() override { modify_work_remove(&work); }
  std::string file(const char* extension) {
    return read_file(scratch.path(std::string("data/people.") + extension));
  }
};

TEST_F(Install, PutsTheNewFilesInPlaceAndKeepsBackups) {
  ASSERT_EQ(modify_install(table.c_str(), &work, counting_move), 0);
  EXPECT_EQ(file("dbf"), "new dbf");
  EXPECT_EQ(file("fpt"), "new fpt");
  EXPECT_EQ(file("cdx"), "new cdx");
  EXPECT_EQ(file("bak"), "old dbf");
  EXPECT_EQ(file("bpt"), "old fpt");
  EXPECT_FALSE(exists(work.dir + "/old.cdx"))
      << "the old index is not kept once the new one is in place";
}

TEST_F(Install, NoTagsLeft_NoStaleIndexStays_NoMemosLeft_NoStaleMemoStays) {
  unlink((work.base + ".cdx").c_str());
  unlink((work.base + ".fpt").c_str());
  ASSERT_EQ(modify_install(table.c_str(), &work, counting_move), 0);
  EXPECT_EQ(file("dbf"), "new dbf");
  EXPECT_EQ(file("cdx"), "<missing>");
  EXPECT_EQ(file("fpt"), "<missing>");
  EXPECT_EQ(file("bpt"), "old fpt");
}

TEST_F(Install, ATableWithoutMemoFileBacksUpOnlyItsDataFile) {
  unlink(scratch.path("data/people.fpt").c_str());
  unlink((work.base + ".fpt").c_str());
  ASSERT_EQ(modify_install(table.c_str(), &work, counting_move), 0);
  EXPECT_EQ(file("bak"), "old dbf");
  EXPECT_EQ(file("bpt"), "<missing>");
  EXPECT_EQ(file("fpt"), "<missing>");
}

TEST_F(Install, AFailedMoveAtAnyStepRestoresTheOriginalTable) {
  // Six moves: dbf->bak, fpt->bpt, cdx aside, then the three new files.
  for (int step = 1; step <= 6; step++) {
    SCOPED_TRACE("failing move " + std::to_string(step));
    fail_at = step;
    moves = 0;
    EXPECT_EQ(modify_install(table.c_str(), &work, counting_move), ERR_MODIFY_INSTALL);
    EXPECT_EQ(file("dbf"), "old dbf") << "never left only as .bak";
    EXPECT_EQ(file("fpt"), "old fpt");
    EXPECT_EQ(file("cdx"), "old cdx");
    EXPECT_EQ(file("bak"), "<missing>");
    EXPECT_EQ(file("bpt"), "<missing>");
    EXPECT_EQ(read_file(work.base + ".dbf"), "new dbf")
        << "the new table stays in the work directory";
    EXPECT_EQ(read_file(work.base + ".cdx"), "new cdx");
  }
}

TEST_F(Install, AnUndoThatFailsTooIsReportedAndTheBackupsRemain) {
  fail_from = 4;  // the first new file cannot be moved, nor anything after
  EXPECT_EQ(modify_install(table.c_str(), &work, counting_move), ERR_MODIFY_RESTORE);
  EXPECT_EQ(file("bak"), "old dbf");
  EXPECT_EQ(file("bpt"), "old fpt");
}

TEST(ModifyWork, IsPrivateAndItsRemovalTouchesOnlyItsOwnFiles) {
  Scratch scratch;
  ModifyWork work;
  ASSERT_EQ(modify_work_create(&work, scratch.dir().c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(work.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(work.dir.rfind(scratch.dir() + "/modi", 0), 0u);
  EXPECT_EQ(work.base, work.dir + "/modi" + std::to_string(getpid()));
  // Files of another process whose names begin the same way, beside the work directory
  // and inside it, survive the clean-up.
  std::string beside = scratch.path("modi" + std::to_string(getpid()) + "7.dbf");
  write_file(beside, "someone else's");
  write_file(work.base + ".dbf", "ours");
  write_file(work.base + ".cdx", "ours");
  write_file(work.dir + "/foreign.dbf", "not ours");
  std::string dir = work.dir;
  modify_work_remove(&work);
  EXPECT_EQ(read_file(beside), "someone else's");
  EXPECT_EQ(read_file(dir + "/foreign.dbf"), "not ours");
  EXPECT_FALSE(exists(dir + "/modi" + std::to_string(getpid()) + ".dbf"));
  EXPECT_FALSE(exists(dir + "/modi" + std::to_string(getpid()) + ".cdx"));
  unlink((dir + "/foreign.dbf").c_str());
  ModifyWork again;
  ASSERT_EQ(modify_work_create(&again, scratch.dir().c_str()), 0);
  std::string dir2 = again.dir;
  modify_work_remove(&again);
  EXPECT_FALSE(exists(dir2)) << "an emptied work directory goes";
}

TEST(ModifyWork, AnUnusableTemporaryDirectoryIsReported) {
  ModifyWork work;
  EXPECT_EQ(modify_work_create(&work, "/nonexistent/dir"), ERR_MODIFY_WORK);
  EXPECT_TRUE(work.dir.empty());
  modify_work_remove(&work);  // nothing to remove, nothing removed
}

}  // namespace
