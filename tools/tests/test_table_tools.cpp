// tagmaker, vexapack and vexareindex run as programs on real tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

namespace fs = std::filesystem;

// Runs index_module_install once while the program starts, before any test body; the comma
// expression gives the bool a value so the call can stand at namespace scope.
const bool module_ready = (index_module_install(), true);

// VEXA_BINARY_DIR comes from the build, so every tool is run from the build tree's tools directory
// and not from PATH.
std::string tool(const char* name) { return std::string(VEXA_BINARY_DIR) + "/tools/" + name; }

// status is the exit code, or -1 when popen failed or the command did not end by exiting. out
// holds stdout and stderr merged.
struct Outcome {
  int status;
  std::string out;
};

// The command goes through the shell with 2>&1 appended, so the tools' error messages land in out.
// Output is read in 4096-byte chunks until end of file, then pclose waits for the shell. For a
// pipeline such as index_dump | awk, the status is that of the last command.
Outcome run(const std::string& command) {
  Outcome r{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  int rc = pclose(pipe);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// Each test gets a new directory from mkdtemp and its own EngineSettings. TearDown removes the
// directory with every file the tools made in it.
class TableTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/vexa-tools-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_init(&s_);
  }
  void TearDown() override {
    // Several tests expect failures and can leave an error in s_, so it is reset to 0 before the
    // settings are released.
    engine_set_error(&s_, 0);
    settings_release(&s_);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // emp: NAME C(10), AGE N(3), NOTES M; ten records, NAME "E<n>", AGE 20 + n.
  Table* make_emp(int records = 10) {
    // The field list ends at the entry whose name is nullptr.
    std::vector<FieldDef> fields = {
        {"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
    // A nullptr tag list makes no production index. The loop checks t, so a failed create appends
    // nothing and returns nullptr for the caller's ASSERT.
    Table* t = table_create(&s_, path("emp").c_str(), fields.data(), nullptr);
    for (int i = 1; t && i <= records; ++i) {
      EXPECT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "NAME"),
                       (std::string("E").append(std::to_string(i))).c_str());
      // AGE is assigned as text: record 3 gets "23", record 10 gets "30".
      field_assign_str(field_by_name(t, "AGE"), std::to_string(20 + i).c_str());
      std::string memo = std::string("memo of ").append(std::to_string(i));
      memo_assign(field_by_name(t, "NOTES"), memo.c_str(), static_cast<int32_t>(memo.size()));
      EXPECT_EQ(table_append(t), 0);
    }
    // The table is returned still open and the caller must close it. Several tests keep it open so
    // that it counts as another process's open for the tools.
    return t;
  }

  // Selects the tag, then goes from the top and skips forward while the engine returns 0,
  // collecting record numbers in the tag's order.
  std::vector<int32_t> walk(Table* t, const char* tag) {
    std::vector<int32_t> out;
    table_set_tag(t, table_find_tag(t, tag));
    for (int r = table_top(t); r == 0; r = table_skip(t, 1)) out.push_back(table_recno(t));
    return out;
  }

  EngineSettings s_;
  std::string dir_;
};

TEST_F(TableTools, TagmakerCreatesAndExtendsTheProductionIndex) {
  Table* t = make_emp();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_close(t), 0);
  // tagmaker takes table, tag name, key expression, filter, then two 1s, which the checks below
  // read back as unique and descending. The filter AGE>25 keeps records 6..10 (ages 26..30), and
  // descending order lists them 10 down to 6.
  Outcome r = run(tool("tagmaker") + " " + path("emp") + " emp_30_and_more AGE \"AGE>25\" 1 1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Tag added successfuly"), std::string::npos);
  // One tag per line, as a name and an expression, either of them optionally quoted. ENAME sorts
  // NAME as text, so "E10" comes between "E1" and "E2".
  std::ofstream(path("tags.txt")) << "ename NAME\n\"byage\" \"STR(AGE,3)+NAME\"\n";
  r = run(tool("tagmaker") + " " + path("emp") + " @" + path("tags.txt"));
  EXPECT_EQ(r.status, 0) << r.out;
  t = table_open(&s_, path("emp").c_str());
  ASSERT_NE(t, nullptr);
  IndexTag* first = table_find_tag(t, "EMP_30_AND");  // cut to 10 characters
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(tag_unique(first));
  EXPECT_TRUE(tag_descending(first));
  EXPECT_EQ(walk(t, "EMP_30_AND"), (std::vector<int32_t>{10, 9, 8, 7, 6}));
  EXPECT_EQ(walk(t, "ENAME"), (std::vector<int32_t>{1, 10, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(walk(t, "BYAGE").size(), 10u);
  ASSERT_EQ(table_close(t), 0);

  // Each refusal must fail with the same message and leave emp.cdx byte for byte as it was.
  // AGE-AGE gives every record the key 0, which a unique tag (empty filter, then 1) cannot hold.
  struct Refusal {
    const char* why;
    std::string args;
  } refusals[] = {
      {"existing tag name", " ename AGE"},
      {"expression that does not compile", " bad NOSUCH+"},
      {"unique tag over repeated keys", " uage \"AGE-AGE\" \"\" 1"},
  };
  std::string before = run("md5sum " + path("emp.cdx")).out;
  for (const Refusal& x : refusals) {
    r = run(tool("tagmaker") + " " + path("emp") + x.args);
    EXPECT_NE(r.status, 0) << x.why << r.out;
    EXPECT_NE(r.out.find("Cannot create new tag for"), std::string::npos) << x.why << r.out;
  }
  EXPECT_EQ(run("md5sum " + path("emp.cdx")).out, before);
  // A tag file line whose expression runs to 200 characters must be refused with a message naming
  // the length limit.
  std::ofstream(path("long.txt")) << "x " << std::string(200, 'A') << "\n";
  r = run(tool("tagmaker") + " " + path("emp") + " @" + path("long.txt"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("longer than"), std::string::npos) << r.out;
  // A table alone, with no tag or tag file, is a usage error.
  r = run(tool("tagmaker") + " " + path("emp"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Usage:tagmaker"), std::string::npos);
}

TEST_F(TableTools, ToolsRefuseATableAnotherProcessHasOpen) {
  Table* t = make_emp();
  ASSERT_NE(t, nullptr);  // held open by this process
  // tagmaker needs a tag to make, so it gets " x NAME"; pack and reindex take the table alone.
  // emp.cdx still being absent afterwards shows that the refused tagmaker wrote nothing.
  for (const char* name : {"tagmaker", "vexapack", "vexareindex"}) {
    Outcome r =
        run(tool(name) + " " + path("emp") + (std::string(name) == "tagmaker" ? " x NAME" : ""));
    EXPECT_NE(r.status, 0) << name;
    EXPECT_NE(r.out.find("in use by another process"), std::string::npos) << name << r.out;
  }
  EXPECT_FALSE(fs::exists(path("emp.cdx")));
  ASSERT_EQ(table_close(t), 0);
  // Opened exclusively (as a server does for a client that asks for it) the
  // table is just as much in use: a pack under it would cut its writes off.
  s_.exclusive = 1;
  t = table_open(&s_, path("emp").c_str());
  s_.exclusive = 0;
  ASSERT_NE(t, nullptr);
  for (const char* name : {"tagmaker", "vexapack", "vexareindex"}) {
    Outcome r =
        run(tool(name) + " " + path("emp") + (std::string(name) == "tagmaker" ? " x NAME" : ""));
    EXPECT_NE(r.status, 0) << name;
    EXPECT_NE(r.out.find("in use by another process"), std::string::npos) << name << r.out;
  }
  ASSERT_EQ(table_close(t), 0);
}

// Tags go into an existing production index while others have the table open
// shared (they take locks), never beside an exclusive open (which takes none);
// pack and reindex still need sole use.
TEST_F(TableTools, TagmakerAddsBesideSharedOpensOnly) {
  Table* t = make_emp();
  ASSERT_NE(t, nullptr);
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  // The table stays open shared in this process, with a production index holding NAME, while
  // tagmaker adds AGE from another process.
  ASSERT_NE(index_create(t, nullptr, tags.data()), nullptr);
  Outcome r = run(tool("tagmaker") + " " + path("emp") + " age AGE");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Tag added successfuly\n");
  for (const char* name : {"vexapack", "vexareindex"}) {
    r = run(tool(name) + " " + path("emp"));
    EXPECT_NE(r.status, 0) << name;
    EXPECT_NE(r.out.find("in use by another process"), std::string::npos) << name << r.out;
  }
  // This process sees the new tag, and keeps it up to date.
  ASSERT_EQ(table_goto(t, 3), 0);
  field_assign_str(field_by_name(t, "AGE"), "99");
  ASSERT_EQ(table_write_pending(t, 1), 0);
  EXPECT_EQ(walk(t, "AGE"), (std::vector<int32_t>{1, 2, 4, 5, 6, 7, 8, 9, 10, 3}));
  ASSERT_EQ(table_close(t), 0);

  // Under an exclusive open, tagmaker must refuse with exactly this one line.
  s_.exclusive = 1;
  t = table_open(&s_, path("emp").c_str());
  s_.exclusive = 0;
  ASSERT_NE(t, nullptr);
  r = run(tool("tagmaker") + " " + path("emp") + " name2 NAME");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "Table " + path("emp") + " is in use by another process\n");
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(TableTools, PackKeepsOrderAndMemosAndRenumbersTheTags) {
  Table* t = make_emp();
  ASSERT_NE(t, nullptr);
  // The fifth TagDef member is 1 for AGE, which the walk below shows as descending order.
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0},
                              {"AGE", "AGE", nullptr, 0, 1},
                              {nullptr, nullptr, nullptr, 0, 0}};
  ASSERT_NE(index_create(t, nullptr, tags.data()), nullptr);
  for (int32_t n : {3, 7}) {
    ASSERT_EQ(table_goto(t, n), 0);
    table_delete(t);
    ASSERT_EQ(table_write_pending(t, 1), 0);
  }
  ASSERT_EQ(table_close(t), 0);
  // The pack runs after this process closed the table; records 3 and 7 carry deletion marks.
  Outcome r = run(tool("vexapack") + " " + path("emp"));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string bytes;
  {
    std::ifstream in(path("emp.dbf"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  t = table_open(&s_, path("emp").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_reccount(t), 8);
  // table_record_offset(t, 9) is where a ninth record would begin. The file must end right after
  // record 8 plus the 0x1A end byte.
  EXPECT_EQ(bytes.size(), static_cast<size_t>(table_record_offset(t, 9) + 1));
  EXPECT_EQ(bytes.back(), '\x1A');
  // kept maps each new record number to the old one whose name and memo it must carry: new 3 is
  // old 4.
  const int kept[] = {1, 2, 4, 5, 6, 8, 9, 10};
  for (int32_t n = 1; n <= 8; ++n) {
    ASSERT_EQ(table_goto(t, n), 0);
    std::string want = std::string("E").append(std::to_string(kept[n - 1]));
    EXPECT_EQ(std::string(field_text(field_by_name(t, "NAME"))),
              want + std::string(10 - want.size(), ' '));
    std::string memo = std::string("memo of ").append(std::to_string(kept[n - 1]));
    EXPECT_EQ(
        std::string(memo_value(field_by_name(t, "NOTES")), memo_length(field_by_name(t, "NOTES"))),
        memo);
  }
  // Descending AGE: new 8 (old 10, age 30) comes first, down to new 1 (old 1, age 21). NAME order
  // E1, E10, E2, E4, E5, E6, E8, E9 gives new 1,8,2,3,4,5,6,7.
  EXPECT_EQ(walk(t, "AGE"), (std::vector<int32_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(walk(t, "NAME"), (std::vector<int32_t>{1, 8, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(table_close(t), 0);

  // Reindex rebuilds the same tags.
  std::string cdx_before;
  {
    std::ifstream in(path("emp.cdx"), std::ios::binary);
    cdx_before.assign(std::istreambuf_iterator<char>(in), {});
  }
  r = run(tool("vexareindex") + " " + path("emp"));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string cdx_after;
  {
    std::ifstream in(path("emp.cdx"), std::ios::binary);
    cdx_after.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Everything after the first 16 bytes of emp.cdx must be the same after the rebuild; those
  // leading bytes are left out of the comparison.
  EXPECT_EQ(cdx_before.substr(16), cdx_after.substr(16));
  EXPECT_NE(run(tool("vexapack") + " " + path("nosuch")).status, 0);
}

// A pack that stops after the packed data took the table's name but before the
// index was rebuilt (here: the file-size limit stops the index growing) must
// not leave an index whose keys lead to the wrong records; the reindex tool
// brings the index back.
TEST_F(TableTools, InterruptedPackNeverLeavesAStaleIndexInUse) {
  std::vector<FieldDef> fields = {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {nullptr, 0, 0, 0}};
  Table* t = table_create(&s_, path("big").c_str(), fields.data(), nullptr);
  ASSERT_NE(t, nullptr);
  constexpr int kRecords = 3000;
  for (int i = 1; i <= kRecords; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    char name[16];
    // Names are i times a constant modulo another, printed as ten digits, so NAME order differs
    // from record order. For i = 1: 2654435761 − 2 × 1000000007 = 654435747, printed "0654435747".
    std::snprintf(name, sizeof name, "%010u",
                  (static_cast<unsigned>(i) * 2654435761u) % 1000000007u);
    field_assign_str(field_by_name(t, "NAME"), name);
    field_assign_str(field_by_name(t, "AGE"), "0");
    ASSERT_EQ(table_append(t), 0);
  }
  // Long keys behind a filter no record passes yet: the index stays tiny.
  std::vector<TagDef> tags = {{"LONG", "NAME+NAME+NAME+NAME", "AGE>0", 0, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  ASSERT_NE(index_create(t, nullptr, tags.data()), nullptr);
  ASSERT_EQ(table_goto(t, 1), 0);
  // Deleting record 1 gives the pack work: 2999 records remain.
  table_delete(t);
  ASSERT_EQ(table_close(t), 0);
  // Every record comes to pass the filter behind the index's back, so that the
  // rebuild must grow the index file well beyond the data file.
  s_.open_production_index = 0;
  t = table_open(&s_, path("big").c_str());
  ASSERT_NE(t, nullptr);
  for (int r = table_top(t); r == 0; r = table_skip(t, 1))
    field_assign_str(field_by_name(t, "AGE"), "1");
  ASSERT_EQ(table_close(t), 0);
  s_.open_production_index = 1;
  const auto data_size = fs::file_size(path("big.dbf"));
  // Before the pack, the .cdx is smaller than the .dbf. A size limit just above the data file then
  // lets the packed data be written but not the rebuilt index: about 2999 × 40 bytes of keys
  // against 3000 × 14-byte records.
  ASSERT_LT(fs::file_size(path("big.cdx")), data_size);

  // The pack runs in a child process so that the file-size limit and its failure stay out of the
  // test process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of killing the
    // child, so table_pack can return its failure.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{data_size + 1024, data_size + 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    EngineSettings s;
    settings_init(&s);
    s.exclusive = 1;
    Table* packed = table_open(&s, path("big").c_str());
    // The child exits 0 only if the open succeeded and the pack reported failure. _exit skips the
    // test framework's exit handlers, which belong to the parent.
    _exit(packed != nullptr && table_pack(packed) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pack was expected to stop";

  // After the stopped pack the open may fail. If it succeeds, it must see the packed 2999 records
  // and no index attached.
  t = table_open(&s_, path("big").c_str());
  if (t != nullptr) {
    EXPECT_EQ(table_reccount(t), kRecords - 1);
    EXPECT_EQ(table_index_count(t), 0) << "the half-rebuilt index is in use";
    ASSERT_EQ(table_close(t), 0);
  }
  // Clears the error the open above may have left in s_.
  engine_set_error(&s_, 0);

  // The reindex rebuilds LONG in full. Its key is NAME repeated four times, so walking the tag
  // must give strictly increasing names over all 2999 records.
  Outcome r = run(tool("vexareindex") + " " + path("big"));
  ASSERT_EQ(r.status, 0) << r.out;
  t = table_open(&s_, path("big").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_NE(table_find_tag(t, "LONG"), nullptr);
  std::vector<int32_t> order = walk(t, "LONG");
  EXPECT_EQ(order.size(), static_cast<size_t>(kRecords - 1));
  std::string previous;
  for (int32_t n : order) {
    ASSERT_EQ(table_goto(t, n), 0);
    std::string name(field_text(field_by_name(t, "NAME")));
    EXPECT_LT(previous, name);
    previous = name;
  }
  ASSERT_EQ(table_close(t), 0);
}

// A table that belongs to another account (the server's, say) stays its own after
// a tool recreated or added files: owner, group and mode of the table.
TEST_F(TableTools, RecreatedAndNewFilesKeepTheTablesOwnerGroupAndMode) {
  // chown to another account needs root. Without it the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const uid_t other_uid = 65534;  // nobody
  const gid_t other_gid = 65534;  // nogroup
  Table* t = make_emp();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_goto(t, 2), 0);
  table_delete(t);
  ASSERT_EQ(table_close(t), 0);
  // Only the .dbf and .fpt are given away: the .cdx does not exist yet, and the first tagmaker
  // must create it with the table's owner, group and mode.
  for (const char* name : {"emp.dbf", "emp.fpt"}) {
    ASSERT_EQ(chown(path(name).c_str(), other_uid, other_gid), 0);
    ASSERT_EQ(chmod(path(name).c_str(), 0660), 0);
  }
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  auto expect_owned = [&](const char* name, const char* after) {
    struct stat st {};
    ASSERT_EQ(stat(path(name).c_str(), &st), 0) << name << " after " << after;
    EXPECT_EQ(st.st_uid, other_uid) << name << " after " << after;
    EXPECT_EQ(st.st_gid, other_gid) << name << " after " << after;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name << " after " << after;
  };
  struct Step {
    std::string args;
    std::vector<const char*> files;
  } steps[] = {
      {"tagmaker " + path("emp") + " name NAME", {"emp.dbf", "emp.fpt", "emp.cdx"}},
      {"tagmaker " + path("emp") + " age AGE", {"emp.dbf", "emp.fpt", "emp.cdx"}},
      {"vexapack " + path("emp"), {"emp.dbf", "emp.fpt", "emp.cdx"}},
      {"vexareindex " + path("emp"), {"emp.dbf", "emp.fpt", "emp.cdx"}},
  };
  // All three files are checked after every step. The pack removes the deleted record 2, leaving 9
  // records.
  for (const Step& step : steps) {
    Outcome r = run(std::string(VEXA_BINARY_DIR) + "/tools/" + step.args);
    ASSERT_EQ(r.status, 0) << step.args << r.out;
    for (const char* name : step.files) expect_owned(name, step.args.c_str());
  }
  t = table_open(&s_, path("emp").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reccount(t), 9);
  EXPECT_EQ(walk(t, "AGE").size(), 9u);
  ASSERT_EQ(table_close(t), 0);
}

// An index with an owner and mode of its own (a group that may write it) keeps them
// when a tool rebuilds it beside the table and renames it in.
TEST_F(TableTools, RebuiltIndexKeepsItsOwnOwnerGroupAndMode) {
  Table* t = make_emp();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_goto(t, 3), 0);
  table_delete(t);
  ASSERT_EQ(table_close(t), 0);
  Outcome first = run(tool("tagmaker") + " " + path("emp") + " name NAME");
  ASSERT_EQ(first.status, 0) << first.out;
  // The index is given mode 0664 and the table 0644. As root the two files also get different
  // owners, so that a rebuild copying the table's owner, group or mode onto the index shows up.
  ASSERT_EQ(chmod(path("emp.dbf").c_str(), 0644), 0);
  ASSERT_EQ(chmod(path("emp.cdx").c_str(), 0664), 0);
  const bool root = geteuid() == 0;
  // Without root the owners stay this process's, and only the modes are checked apart.
  const uid_t index_uid = root ? 65534 : geteuid();  // nobody
  const gid_t index_gid = root ? 65534 : getegid();  // nogroup
  if (root) {
    ASSERT_EQ(chown(path("emp.dbf").c_str(), 0, 0), 0);
    ASSERT_EQ(chown(path("emp.cdx").c_str(), index_uid, index_gid), 0);
  }
  // tagmaker adds to the index, while reindex and pack rebuild it and rename it into place. After
  // each one the index must keep its own owner and mode, and the table its own.
  for (const std::string& args :
       {tool("tagmaker") + " " + path("emp") + " age AGE", tool("vexareindex") + " " + path("emp"),
        tool("vexapack") + " " + path("emp")}) {
    Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << args << r.out;
    struct stat index {
    }, table{};
    ASSERT_EQ(stat(path("emp.cdx").c_str(), &index), 0);
    ASSERT_EQ(stat(path("emp.dbf").c_str(), &table), 0);
    EXPECT_EQ(index.st_mode & 07777, 0664u) << args;
    EXPECT_EQ(index.st_uid, index_uid) << args;
    EXPECT_EQ(index.st_gid, index_gid) << args;
    EXPECT_EQ(table.st_mode & 07777, 0644u) << args;
    EXPECT_EQ(table.st_uid, root ? 0u : geteuid()) << args;
  }
  t = table_open(&s_, path("emp").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reccount(t), 9);
  EXPECT_EQ(walk(t, "AGE").size(), 9u);
  ASSERT_EQ(table_close(t), 0);
}

// Every failure message of the tools says why: the error table's text, and the
// file with the system's error where a system call failed.
TEST_F(TableTools, FailureMessagesSayWhy) {
  Table* t = make_emp();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_close(t), 0);
  // The text is long enough for a header to be read, yet it is no table.
  std::ofstream(path("junk.dbf"))
      << "not a table at all, but long enough to hold a header ..........";
  struct Case {
    const char* what;
    std::string command;
    std::string message;
  } cases[] = {
      {"pack of a missing table", tool("vexapack") + " " + path("nosuch.dbf"),
       "Cannot open " + path("nosuch.dbf") +
           ": Could not open file, check permissions or file is corrupted (" + path("nosuch.dbf") +
           ": No such file or directory)\n"},
      {"reindex of a missing table", tool("vexareindex") + " " + path("nosuch"),
       "Cannot open " + path("nosuch") +
           " : Could not open file, check permissions or file is corrupted (" + path("nosuch.dbf") +
           ": No such file or directory)\n"},
      {"tagmaker on a missing table", tool("tagmaker") + " " + path("nosuch") + " x NAME",
       "Cannot open database " + path("nosuch") +
           ": Could not open file, check permissions or file is corrupted (" + path("nosuch.dbf") +
           ": No such file or directory)\n"},
      {"pack of a file that is no table", tool("vexapack") + " " + path("junk.dbf"),
       "Cannot open " + path("junk.dbf") + ": File is not a table"},
      {"tagmaker with an unknown field", tool("tagmaker") + " " + path("emp") + " x NOSUCHFIELD+1",
       "Cannot create new tag for " + path("emp") + ":Unrecognized value (NOSUCHFIELD)\n"},
      {"tagmaker with an unclosed bracket",
       tool("tagmaker") + " " + path("emp") + " x \"SUBSTR(NAME,1\"",
       "Cannot create new tag for " + path("emp") + ":Right bracket missing (SUBSTR(NAME,1)\n"},
      {"tagmaker with a name taken", tool("tagmaker") + " " + path("emp") + " age NAME",
       "Cannot create new tag for " + path("emp") + ":Incorrect index file (age)\n"},
  };
  // A tag to collide with.
  ASSERT_EQ(run(tool("tagmaker") + " " + path("emp") + " age AGE").status, 0);
  // Only a prefix is compared, so text after the expected message is allowed. The junk case
  // expects no newline and may be followed by more.
  for (const Case& c : cases) {
    Outcome r = run(c.command);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_EQ(r.out.substr(0, c.message.size()), c.message) << c.what;
  }
  // The tag file that cannot be read names the system's reason too.
  Outcome r = run(tool("tagmaker") + " " + path("emp") + " @" + path("nosuch.txt"));
  // A tag file that cannot be opened must give exactly this one line.
  EXPECT_EQ(r.out, "Cannot open tagfile " + path("nosuch.txt") + "\n");
}

// A production index that the header marks and that is missing or cannot be read: pack and
// reindex refuse and say which command makes it anew, and tagmaker makes it anew in its
// place, after which every tool works on the table again and the tags hold every record.
TEST_F(TableTools, ALostOrDamagedProductionIndexIsMadeAnewByTagmaker) {
  const struct Case {
    const char* what;
    int kind;  // 0 removed, 1 cut, 2 and 3: first tag header's key length
    int key_length;
  } cases[] = {
      {"removed", 0, 0},
      {"cut to 700 bytes", 1, 0},
      {"tag header of key length 0", 2, 0},
      {"tag header of key length 300", 2, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the files of the previous case so that make_emp creates the table and memo file anew.
    for (const char* ext : {".dbf", ".cdx", ".fpt"}) fs::remove(path("emp") + ext);
    Table* t = make_emp(30);
    ASSERT_NE(t, nullptr);
    std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0},
                                {"AGE", "AGE", nullptr, 0, 1},
                                {nullptr, nullptr, nullptr, 0, 0}};
    ASSERT_NE(index_create(t, nullptr, tags.data()), nullptr);
    ASSERT_EQ(table_close(t), 0);
    if (c.kind == 0) {
      fs::remove(path("emp.cdx"));
    } else if (c.kind == 1) {
      fs::resize_file(path("emp.cdx"), 700);
    } else {
      std::fstream f(path("emp.cdx"), std::ios::in | std::ios::out | std::ios::binary);
      // The key length is written low byte first at 1024 + 12. For 300 that is 0x2C then 0x01.
      f.seekp(1024 + 12);
      const char length[2] = {static_cast<char>(c.key_length & 0xFF),
                              static_cast<char>(c.key_length >> 8)};
      f.write(length, 2);
    }
    // Both tools must refuse and name the tagmaker command that makes the index anew.
    for (const char* name : {"vexareindex", "vexapack"}) {
      Outcome r = run(tool(name) + " " + path("emp"));
      EXPECT_NE(r.status, 0) << name;
      EXPECT_NE(r.out.find("tagmaker " + path("emp") + " tag_name tag_expression"),
                std::string::npos)
          << name << ": " << r.out;
    }
    // tagmaker builds a new production index in place of the lost or damaged one. The second tag
    // is descending; the 30 ages are distinct, so the unique flag holds.
    Outcome r = run(tool("tagmaker") + " " + path("emp") + " name NAME");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Tag added successfuly\n");
    r = run(tool("tagmaker") + " " + path("emp") + " age AGE \"\" 1 1");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* name : {"vexareindex", "vexapack"}) {
      r = run(tool(name) + " " + path("emp"));
      EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    }
    t = table_open(&s_, path("emp").c_str());
    ASSERT_NE(t, nullptr);
    std::vector<int32_t> by_name, by_age;
    // Ages 21..50 walked in descending order give records 30 down to 1. by_name is NAME in text
    // order, from "E1", "E10".."E19" through "E9".
    for (int32_t n = 1; n <= 30; ++n) by_age.push_back(31 - n);
    by_name = {1,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2, 20, 21, 22,
               23, 24, 25, 26, 27, 28, 29, 3,  30, 4,  5,  6, 7,  8,  9};
    EXPECT_EQ(walk(t, "NAME"), by_name);
    EXPECT_EQ(walk(t, "AGE"), by_age);
    ASSERT_EQ(table_close(t), 0);
    // If index_dump is installed, it reads the NAME tag as an independent reader. awk prints each
    // line's last column, which must match by_name's record numbers in order.
    if (access("/usr/bin/index_dump", X_OK) == 0) {
      r = run("/usr/bin/index_dump --type=char " + path("emp.cdx") + " NAME | awk '{print $NF}'");
      std::string want;
      for (int32_t n : by_name) want += std::to_string(n) + "\n";
      EXPECT_EQ(r.out, want);
    }
  }
}

// A rebuild of a table past the record count where a C(5) key's leaf would need more than
// 32 record bits (opt-in: set VEXA_BIG_TABLE_TEST=1; the table is a sparse file of 2^26
// records, whose rebuild sorts 2^26 keys): the new tag seeks and walks.
TEST_F(TableTools, ReindexPastTwoToTheTwentySixRecordsOfAShortKey) {
  // This test is opt-in: it runs only when VEXA_BIG_TABLE_TEST is exactly "1".
  const char* wanted = std::getenv("VEXA_BIG_TABLE_TEST");
  if (wanted == nullptr || std::string(wanted) != "1")
    GTEST_SKIP() << "rebuilds 2^26 keys: set VEXA_BIG_TABLE_TEST=1";
  std::vector<FieldDef> fields = {{"K", 'C', 5, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"K", "K", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("wide").c_str(), fields.data(), tags.data());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_begin_append(t, 0), 0);
  table_blank(t);
  field_assign_str(field_by_name(t, "K"), "aaaaa");
  ASSERT_EQ(table_append(t), 0);
  // Records are 6 bytes each, a deletion byte plus K's 5, and record 1 begins at header.
  const int64_t header = table_record_offset(t, 1);
  ASSERT_EQ(table_close(t), 0);
  constexpr int32_t kBefore = (1 << 26) - 1;  // the records past the first read as zero bytes
  {
    FILE* f = std::fopen(path("wide.dbf").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // end is just past record kBefore. Truncating to end + 1 and writing 0x1A at end extends the
    // file sparsely, and the records between read as zero bytes.
    const int64_t end = header + int64_t{kBefore} * 6;
    ASSERT_EQ(ftruncate(fileno(f), end + 1), 0);
    ASSERT_EQ(pwrite(fileno(f), "\x1A", 1, end), 1);
    std::fclose(f);
  }
  t = table_open(&s_, path("wide").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_begin_append(t, 0), 0);
  table_blank(t);
  field_assign_str(field_by_name(t, "K"), "xxxxx");
  // The append after the sparse records is record kBefore + 1, which is 2^26 = 67108864, as the
  // seek below confirms.
  ASSERT_EQ(table_append(t), 0);
  ASSERT_EQ(table_close(t), 0);

  Outcome r = run(tool("vexareindex") + " " + path("wide"));
  ASSERT_EQ(r.status, 0) << r.out;
  t = table_open(&s_, path("wide").c_str());
  ASSERT_NE(t, nullptr);
  table_set_tag(t, table_find_tag(t, "K"));
  EXPECT_EQ(table_seek_string(t, "aaaaa"), 0);
  EXPECT_EQ(table_recno(t), 1);
  EXPECT_EQ(table_seek_string(t, "xxxxx"), 0);
  EXPECT_EQ(table_recno(t), kBefore + 1);
  std::vector<int32_t> backward;
  // From the bottom: "xxxxx" is the highest key, then "aaaaa". Next come the zero-byte keys, which
  // sort below "a"; among those equal keys the backward walk meets record kBefore first.
  for (int rc = table_bottom(t); rc == 0 && backward.size() < 3; rc = table_skip(t, -1))
    backward.push_back(table_recno(t));
  EXPECT_EQ(backward, (std::vector<int32_t>{kBefore + 1, 1, kBefore}));
  ASSERT_EQ(table_close(t), 0);
  // (index_dump holds a whole tag in memory: the independent reader reads these layouts
  // in the engine's test of each key length's boundary, engine_test_index_record_bits.)
}

}  // namespace
