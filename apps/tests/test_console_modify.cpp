// The rebuild behind the console's Modify structure, on real table files: the record copy
// (live records, memos, deleted marks, blank new fields, a unique tag refusing a
// duplicate), the exchange of the files with its undo after a failed move at every
// step, and the private work directory whose removal leaves other files alone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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
#include "engine/table_swap.h"
#include "engine/table.h"
#include "engine/table_swap.h"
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

// The names in `directory` other than a table "people" and its backups, sorted and
// separated by blanks.
std::string foreign_names(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = opendir(directory.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool own = false;
      for (const char* table :
           {"people.dbf", "people.fpt", "people.cdx", "people.bak", "people.bpt"})
        if (name == table) own = true;
      if (!own) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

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
  // The names in data/ other than the table's and its backups, space-separated.
  std::string leftovers() { return foreign_names(scratch.path("data")); }
};

TEST_F(Install, PutsTheNewFilesInPlaceAndKeepsBackups) {
  ASSERT_EQ(modify_install(table.c_str(), &work, counting_move), 0);
  EXPECT_EQ(file("dbf"), "new dbf");
  EXPECT_EQ(file("fpt"), "new fpt");
  EXPECT_EQ(file("cdx"), "new cdx");
  EXPECT_EQ(file("bak"), "old dbf");
  EXPECT_EQ(file("bpt"), "old fpt");
  for (const char* ours : {"people.cdx.swapout", "people.swap", "people.dbf.swapin",
                           "people.fpt.swapin", "people.cdx.swapin"})
    EXPECT_FALSE(exists(scratch.path(std::string("data/") + ours)))
        << ours << ": the old index and the swap's own names do not stay";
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

// A table whose files are named in upper case (as the configuration names "data/PEOPLE.DBF")
// keeps the case of its names: the new files and the backups take the table's own names.
TEST_F(Install, ATableNamedInUpperCaseKeepsTheCaseOfItsNames) {
  for (const char* extension : {"dbf", "fpt", "cdx"})
    unlink(scratch.path(std::string("data/people.") + extension).c_str());
  if (exists(scratch.path("data/people.dbf")))
    GTEST_SKIP() << "the file system ignores case";
  write_file(scratch.path("data/PEOPLE.DBF"), "old dbf");
  write_file(scratch.path("data/PEOPLE.fpt"), "old fpt");
  write_file(scratch.path("data/PEOPLE.cdx"), "old cdx");
  ASSERT_EQ(modify_install(scratch.path("data/PEOPLE.DBF").c_str(), &work, counting_move), 0);
  const struct {
    const char* name;
    const char* text;
  } expected[] = {{"PEOPLE.DBF", "new dbf"}, {"PEOPLE.fpt", "new fpt"}, {"PEOPLE.cdx", "new cdx"},
                  {"PEOPLE.bak", "old dbf"}, {"PEOPLE.bpt", "old fpt"}};
  for (const auto& e : expected)
    EXPECT_EQ(read_file(scratch.path(std::string("data/") + e.name)), e.text) << e.name;
  std::vector<std::string> names;
  if (DIR* d = opendir(scratch.path("data").c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PEOPLE.DBF", "PEOPLE.bak", "PEOPLE.bpt",
                                             "PEOPLE.cdx", "PEOPLE.fpt"}))
      << "no other name, no lower-case one, stays";
  // A second change is refused while these backups stand.
  EXPECT_FALSE(modify_backups_free(scratch.path("data/PEOPLE.DBF").c_str()));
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
  // Nine moves: the three new files beside the table, dbf->bak, fpt->bpt, cdx aside, then
  // the three new files into their names.
  for (int step = 1; step <= 9; step++) {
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
    EXPECT_EQ(leftovers(), "") << "the swap's own names go with its undo";
  }
}

TEST_F(Install, AnUndoThatFailsTooIsReportedAndTheBackupsRemain) {
  fail_from = 7;  // the first new file cannot take its name, nor anything be moved after
  EXPECT_EQ(modify_install(table.c_str(), &work, counting_move), ERR_MODIFY_RESTORE);
  EXPECT_EQ(file("bak"), "old dbf");
  EXPECT_EQ(file("bpt"), "old fpt");
}

// An undo that fails leaves the swap to the next open, which makes one table whole from
// what is on disk: the new one once the marker said "install" (the old one in the
// backups), the old one, untouched, before. Every move from `from` on fails, the undo's too.
TEST_F(Install, AnUndoThatFailsLeavesTheNextOpenOneWholeTable) {
  const struct {
    int from;
    const char* dbf;
    const char* fpt;
    const char* cdx;
    const char* bak;
  } cases[] = {{2, "old dbf", "old fpt", "old cdx", "<missing>"},
               {3, "old dbf", "old fpt", "old cdx", "<missing>"},
               {4, "old dbf", "old fpt", "old cdx", "<missing>"},
               {5, "new dbf", "new fpt", "new cdx", "old dbf"},
               {6, "new dbf", "new fpt", "new cdx", "old dbf"},
               {7, "new dbf", "new fpt", "new cdx", "old dbf"},
               {8, "new dbf", "new fpt", "new cdx", "old dbf"},
               {9, "new dbf", "new fpt", "new cdx", "old dbf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("moves fail from " + std::to_string(c.from));
    for (const char* name : {"dbf", "fpt", "cdx"})
      write_file(scratch.path(std::string("data/people.") + name), std::string("old ") + name);
    for (const char* name : {"bak", "bpt"})
      unlink(scratch.path(std::string("data/people.") + name).c_str());
    for (const char* name : {"dbf", "fpt", "cdx"})
      write_file(work.base + "." + name, std::string("new ") + name);
    moves = 0;
    fail_from = c.from;
    EXPECT_EQ(modify_install(table.c_str(), &work, counting_move), ERR_MODIFY_RESTORE);
    fail_from = 0;
    EXPECT_EQ(table_swap_recover(table.c_str()), 0) << "what the next open does first";
    EXPECT_EQ(file("dbf"), c.dbf);
    EXPECT_EQ(file("fpt"), c.fpt);
    EXPECT_EQ(file("cdx"), c.cdx);
    EXPECT_EQ(file("bak"), c.bak);
    EXPECT_EQ(leftovers(), "") << "nothing of the swap stays";
  }
}

// Two changes in a row: the second is refused while the first one's backups stand (either
// of them), and they stay the table before the first change.
TEST_F(Install, ALaterChangeNeverTakesTheBackupNamesOfAnEarlierOne) {
  ASSERT_EQ(modify_install(table.c_str(), &work, counting_move), 0);
  write_file(work.base + ".dbf", "newer dbf");
  write_file(work.base + ".fpt", "newer fpt");
  const std::string aside = scratch.path("aside");
  for (const std::string moved_away : {"", "bak", "bpt"}) {
    SCOPED_TRACE("backup moved away: " + moved_away);
    const std::string backup = scratch.path("data/people." + moved_away);
    if (!moved_away.empty()) {
      ASSERT_EQ(rename(backup.c_str(), aside.c_str()), 0);
    }
    EXPECT_FALSE(modify_backups_free(table.c_str()));
    moves = 0;
    EXPECT_EQ(modify_install(table.c_str(), &work, counting_move), ERR_MODIFY_BACKUP);
    EXPECT_EQ(moves, 0) << "nothing was moved";
    EXPECT_EQ(file("dbf"), "new dbf");
    EXPECT_EQ(file("fpt"), "new fpt");
    EXPECT_EQ(read_file(work.base + ".dbf"), "newer dbf");
    EXPECT_EQ(leftovers(), "");
    if (!moved_away.empty()) {
      ASSERT_EQ(rename(aside.c_str(), backup.c_str()), 0);
    }
  }
  EXPECT_EQ(file("bak"), "old dbf");
  EXPECT_EQ(file("bpt"), "old fpt");
  // Once they are removed (or moved away) by hand, the next change has the names.
  unlink(scratch.path("data/people.bak").c_str());
  unlink(scratch.path("data/people.bpt").c_str());
  EXPECT_TRUE(modify_backups_free(table.c_str()));
  ASSERT_EQ(modify_install(table.c_str(), &work, counting_move), 0);
  EXPECT_EQ(file("dbf"), "newer dbf");
  EXPECT_EQ(file("bak"), "new dbf");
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

// ---- a swap stopped anywhere: the next open finds the old table or the new one ----

int pause_at = 0;          // the move before which (or in whose copy) the swap pauses
bool pause_in_copy = false;
int moves_made = 0;
int to_parent = -1, from_parent = -1;

// Tells the test that the swap stands still, then waits until the test lets it go on.
void pause_here() {
  const char c = 'p';
  if (write(to_parent, &c, 1) != 1) _exit(3);
  char b;
  while (read(from_parent, &b, 1) > 0) {
  }
}

int pausing_move(const char* from, const char* to) {
  if (++moves_made == pause_at) {
    if (pause_in_copy)
      file_move_copy_hook = pause_here;
    else
      pause_here();
  }
  const int r = file_move(from, to);
  file_move_copy_hook = nullptr;
  return r;
}

struct StopCase {
  const char* name;
  bool other_file_system;  // the work directory on a tmpfs, the table on disk
};

class StoppedSwap : public ::testing::TestWithParam<StopCase> {
 protected:
  EngineSettings settings{};
  std::string work_parent;

  void SetUp() override {
    settings_init(&settings);
    index_module_install();
    work_parent = scratch.dir();
    if (GetParam().other_file_system) {
      char tmpl[] = "/dev/shm/vexamodifyXXXXXX";
      if (mkdtemp(tmpl)) shm_dir = tmpl;
      struct stat data_dir {}, shm {};
      if (shm_dir.empty() || stat(scratch.dir().c_str(), &data_dir) != 0 ||
          stat(shm_dir.c_str(), &shm) != 0 || data_dir.st_dev == shm.st_dev)
        GTEST_SKIP() << "no tmpfs on another file system than " << scratch.dir();
      work_parent = shm_dir;
    }
  }
  void TearDown() override {
    settings_release(&settings);
    if (!shm_dir.empty()) std::system(("rm -rf '" + shm_dir + "'").c_str());
  }

  Scratch scratch;
  std::string shm_dir;

  std::string data(const std::string& name) { return scratch.path("data/" + name); }

  // The old table: NAME, AGE, NOTES (memo), tag NAME, 40 records; the rebuilt one in `work`
  // adds CITY. 0 when both are made.
  bool make_tables(ModifyWork* work) {
    std::system(("rm -rf '" + scratch.path("data") + "'").c_str());
    mkdir(scratch.path("data").c_str(), 0700);
    const FieldDef fields[] = {
        {"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
    const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    Table* old = table_create(&settings, data("people.dbf").c_str(), fields, tags);
    if (!old) return false;
    for (int i = 0; i < 40; i++) {
      table_begin_append(old, 0);
      table_blank(old);
      field_assign_str(field_by_name(old, "NAME"), ("N" + std::to_string(i)).c_str());
      field_assign_str(field_by_name(old, "AGE"), std::to_string(i).c_str());
      const std::string memo(3000, char('a' + i % 26));
      memo_assign(field_by_name(old, "NOTES"), memo.data(), (int32_t)memo.size());
      if (table_append(old) != 0) return false;
    }
    if (modify_work_create(work, work_parent.c_str()) != 0) return false;
    const FieldDef wider[] = {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0},
                              {"CITY", 'C', 8, 0},  {nullptr, 0, 0, 0}};
    Table* fresh = table_create(&settings, (work->base + ".dbf").c_str(), wider, tags);
    if (!fresh) return false;
    const int32_t copied = modify_copy_records(old, fresh);
    const bool closed = table_close(fresh) == 0 && table_close(old) == 0;
    engine_set_error(&settings, 0);
    return copied == ENG_EOF && closed;
  }

  // What the engine's open (the server's OPEN) finds: "new", "old", or why not.
  std::string opened() {
    Table* t = table_open(&settings, data("people.dbf").c_str());
    if (!t) {
      const int32_t e = engine_get_error(&settings);
      engine_set_error(&settings, 0);
      return "not opened: " + std::to_string(e);
    }
    std::string what = field_by_name(t, "CITY") ? "new" : "old";
    engine_set_error(&settings, 0);
    int32_t walked = 0;
    if (IndexTag* tag = table_find_tag(t, "NAME")) {
      table_set_tag(t, tag);
      for (int r = table_top(t); r == 0 && !table_eof(t); r = table_skip(t, 1)) walked++;
    }
    if (table_reccount(t) != 40 || walked != 40)
      what += " with " + std::to_string(walked) + " of " + std::to_string(table_reccount(t)) +
              " records";
    table_close(t);
    engine_set_error(&settings, 0);
    return what;
  }

  // The independent readers' view: dbfread's field names and record count, python3-dbf's
  // count and the last record's memo length.
  std::string read_independently() {
    const std::string script = scratch.path("check.py");
    write_file(script,
               "import sys, dbf, dbfread\n"
               "p = sys.argv[1]\n"
               "r = dbfread.DBF(p, char_decode_errors='replace')\n"
               "rows = list(r)\n"
               "t = dbf.Table(p)\n"
               "t.open(dbf.READ_ONLY)\n"
               "print(' '.join(r.field_names), len(rows), len(t), len(t[39].notes))\n");
    const std::string command = "/usr/bin/python3 " + script + " " + data("people.dbf") + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  }
};

// Stops the swap's process (SIGKILL, or SIGHUP, which the console defers while it swaps)
// before each of its moves, and in the copy of each new file when the work directory is on
// another file system. While it stands still the table cannot be opened (its swap is
// under way); once it is gone the next open finds the old table (stopped before the marker
// said "install") or the new one (after), whole with its index, nothing of the swap left
// beside it, and the independent readers agree.
TEST_P(StoppedSwap, LeavesTheOldTableOrTheNewOneWhole) {
  const bool python = access("/usr/bin/python3", X_OK) == 0 &&
                      std::system("/usr/bin/python3 -c 'import dbf, dbfread' 2>/dev/null") == 0;
  struct Point {
    int move;
    bool in_copy;
  };
  std::vector<Point> points;
  for (int m = 1; m <= 9; m++) points.push_back({m, false});
  if (GetParam().other_file_system)
    for (int m = 1; m <= 3; m++) points.push_back({m, true});
  for (const int sig : {SIGKILL, SIGHUP}) {
    for (const Point& point : points) {
      SCOPED_TRACE("signal " + std::to_string(sig) + ", move " + std::to_string(point.move) +
                   (point.in_copy ? " (in its copy)" : ""));
      ModifyWork work;
      ASSERT_TRUE(make_tables(&work));
      int up[2], down[2];
      ASSERT_EQ(pipe(up), 0);
      ASSERT_EQ(pipe(down), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(up[0]);
        close(down[1]);
        to_parent = up[1];
        from_parent = down[0];
        pause_at = point.move;
        pause_in_copy = point.in_copy;
        moves_made = 0;
        int32_t r;
        {
          ModifySignalsDeferred deferred;  // as the console swaps
          r = modify_install(data("people.dbf").c_str(), &work, pausing_move);
        }
        _exit(r == 0 ? 0 : 1);
      }
      close(up[1]);
      close(down[0]);
      struct pollfd wait_pause {up[0], POLLIN, 0};
      char c = 0;
      const bool paused = poll(&wait_pause, 1, 20000) == 1 && read(up[0], &c, 1) == 1;
      EXPECT_TRUE(paused) << "the swap never reached its pause";
      if (paused) {
        EXPECT_EQ(opened(), "not opened: " + std::to_string(ERR_LOCK)) << "a swap under way";
      }
      kill(child, sig);
      close(down[1]);  // lets it go on, if it still lives
      int status = 0;
      pid_t ended = 0;
      for (int i = 0; i < 2000 && (ended = waitpid(child, &status, WNOHANG)) == 0; i++)
        usleep(10000);
      ASSERT_EQ(ended, child) << "the swap's process did not end";
      close(up[0]);
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), sig);
      // SIGHUP waits for the end of the swap; SIGKILL finds the new table only once the
      // marker said "install" (from the fourth move on).
      const bool installed = sig == SIGHUP || (point.move >= 4 && !point.in_copy);
      EXPECT_EQ(opened(), installed ? "new" : "old");
      EXPECT_EQ(foreign_names(scratch.path("data")), "") << "nothing of the swap is left";
      EXPECT_EQ(exists(data("people.bak")), installed);
      if (python) {
        EXPECT_EQ(read_independently(), installed ? "NAME AGE NOTES CITY 40 40 3000\n"
                                                  : "NAME AGE NOTES 40 40 3000\n");
      }
      modify_work_remove(&work);
    }
  }
  if (!python) GTEST_SKIP() << "python3-dbf or dbfread missing: checked by the engine only";
}

INSTANTIATE_TEST_SUITE_P(
    WorkDirectory, StoppedSwap,
    ::testing::Values(StopCase{"BesideTheTable", false}, StopCase{"OnAnotherFileSystem", true}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
