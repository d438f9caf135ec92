// vexareindex, vexapack and tagmaker killed (SIGKILL) at random points, the table then
// checked by readers that share no code with the engine (check_killed_table.py: the data
// file's bytes, dbfread for the memos, Perl XBase's index_dump for every tag), before and
// after the next run has finished or undone what the killed one left. Also: packing and
// reindexing through symbolic links, and a pack where the directory takes no new file.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tooltest::run;
using tooltest::tool;

const bool module_ready = (index_module_install(), true);

constexpr int kRecords = 6000;
const char* const kChecker = VEXA_SOURCE_DIR "/tools/tests/check_killed_table.py";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The table of the checker: ID 1..n, NAME with repeats, CITY, VAL (negative ones too),
// NOTES "memo of <ID>"; every seventh record deleted; tags ID, NAME, CITYNAME and VAL.
void make_table(const std::string& base, int n = kRecords) {
  EngineSettings s;
  settings_init(&s);
  std::vector<FieldDef> fields = {{"ID", 'N', 8, 0},   {"NAME", 'C', 20, 0},  {"CITY", 'C', 12, 0},
                                  {"VAL", 'N', 10, 2}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
  Table* t = table_create(&s, base.c_str(), fields.data(), nullptr);
  ASSERT_NE(t, nullptr);
  const char* cities[] = {"Oslo", "Lima", "Quito", "Accra", "Hanoi"};
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    char text[64];
    std::snprintf(text, sizeof text, "%d", i);
    field_assign_str(field_by_name(t, "ID"), text);
    std::snprintf(text, sizeof text, "N%05d", (i * 7919) % 997);
    field_assign_str(field_by_name(t, "NAME"), text);
    field_assign_str(field_by_name(t, "CITY"), cities[(i * 31) % 5]);
    std::snprintf(text, sizeof text, "%.2f", ((i * 37) % 1000) - 500 + 0.25);
    field_assign_str(field_by_name(t, "VAL"), text);
    std::string memo = "memo of " + std::to_string(i);
    memo_assign(field_by_name(t, "NOTES"), memo.c_str(), static_cast<int32_t>(memo.size()));
    ASSERT_EQ(table_append(t), 0);
  }
  const TagDef tags[] = {{"ID", "ID", nullptr, 0, 0},
                         {"NAME", "NAME", nullptr, 0, 0},
                         {"CITYNAME", "CITY+NAME", nullptr, 0, 0},
                         {"VAL", "VAL", nullptr, 0, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  ASSERT_NE(index_create(t, nullptr, tags), nullptr);
  for (int i = 7; i <= n; i += 7) {
    ASSERT_EQ(table_goto(t, i), 0);
    table_delete(t);
    ASSERT_EQ(table_write_pending(t, 1), 0);
  }
  ASSERT_EQ(table_close(t), 0);
  settings_release(&s);
}

// The tags as the engine reads them ("NAME=EXPRESSION|..."), empty when the table or its
// index does not open. The production index is opened whether the header marks it or not.
std::string engine_tags(const std::string& base) {
  EngineSettings s;
  settings_init(&s);
  s.exclusive = 1;
  s.open_production_index = 0;
  std::string out;
  if (Table* t = table_open(&s, base.c_str())) {
    if (index_open(t, nullptr)) {
      for (IndexTag* tag = table_next_tag(t, nullptr); tag; tag = table_next_tag(t, tag))
        out += std::string(out.empty() ? "" : "|") + tag_name(tag) + "=" + tag_key_expression(tag);
    }
    table_close(t);
  }
  engine_set_error(&s, 0);
  settings_release(&s);
  return out;
}

// The independent check; "" when all agrees, else its findings.
std::string check(const std::string& dir, const std::string& base) {
  const std::string stem = dir + "/" + base;
  tooltest::Outcome r =
      run("/usr/bin/python3 " + quoted(kChecker) + " " + quoted(stem + ".dbf") + " " +
          quoted(stem + ".cdx") + " " + std::to_string(kRecords) + " " + quoted(engine_tags(stem)));
  return r.status == 0 ? std::string() : r.out + " (status " + std::to_string(r.status) + ")";
}

std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("temp", 0) == 0 || name.find(".cdx.") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

bool header_marked(const std::string& dbf) {
  std::string bytes = tooltest::read_file(dbf);
  return bytes.size() > 28 && (bytes[28] & 1) != 0;
}

void copy_table(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const char* ext : {".dbf", ".fpt", ".cdx"})
    fs::copy_file(from + "/emp" + ext, to + "/emp" + ext);
}

// Starts `argv` and returns its pid.
pid_t start(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int finish(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class ToolKills : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/index_dump", X_OK) != 0 ||
        run("/usr/bin/python3 -c 'import dbfread'").status != 0)
      GTEST_SKIP() << "needs /usr/bin/python3 with dbfread and Perl XBase's index_dump";
    fs::create_directories(dir_.path("pristine"));
    make_table(dir_.path("pristine/emp"));
    ASSERT_EQ(check(dir_.path("pristine"), "emp"), "");
    tooltest::write_file(dir_.path("tags.txt"), "nameid \"NAME+STR(ID,8)\"\ncity CITY\n");
  }
  tooltest::TempDir dir_;
};

struct Operation {
  const char* what;
  std::vector<std::string> args;  // after the program; the table comes first
};

TEST_F(ToolKills, AKilledRunLeavesTheOldFilesOrTheNewOnesAndTheNextRunFinishes) {
  const std::string work = dir_.path("work");
  const Operation operations[] = {
      {"vexareindex", {}},
      {"vexapack", {}},
      {"tagmaker", {"@" + dir_.path("tags.txt")}},
  };
  std::mt19937 random(20261215);
  for (const Operation& op : operations) {
    auto command = [&] {
      std::vector<std::string> args = {tool(op.what), work + "/emp"};
      args.insert(args.end(), op.args.begin(), op.args.end());
      return args;
    };
    // One whole run first: how long it takes sets the range of the kill points.
    copy_table(dir_.path("pristine"), work);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(finish(start(command())), 0) << op.what;
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - begun)
                           .count();
    ASSERT_EQ(check(work, "emp"), "") << op.what << " (whole run)";
    EXPECT_TRUE(header_marked(work + "/emp.dbf")) << op.what;
    EXPECT_EQ(temp_files(work), std::vector<std::string>{}) << op.what;
    for (int round = 0; round < 6; ++round) {
      copy_table(dir_.path("pristine"), work);
      const long delay = static_cast<long>(random() % static_cast<unsigned>(whole + 1));
      const pid_t pid = start(command());
      timespec pause{delay / 1000000, (delay % 1000000) * 1000};
      nanosleep(&pause, nullptr);
      kill(pid, SIGKILL);
      finish(pid);
      SCOPED_TRACE(std::string(op.what) + " killed after " + std::to_string(delay) + " us of " +
                   std::to_string(whole));
      // As the kill left it: old or new, and a marked index agrees with its records.
      EXPECT_EQ(check(work, "emp"), "");
      // The next run (here the reindex tool) finishes or undoes the killed one.
      tooltest::Outcome again = run(tool("vexareindex") + " " + quoted(work + "/emp"));
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_TRUE(header_marked(work + "/emp.dbf"));
      EXPECT_EQ(check(work, "emp"), "");
      EXPECT_EQ(temp_files(work), std::vector<std::string>{});
    }
  }
}

// The table's files are links into another directory: the tools work on the files the
// links stand for, and the links stay links.
TEST_F(ToolKills, PackAndReindexThroughLinksWorkOnTheRealFiles) {
  copy_table(dir_.path("pristine"), dir_.path("real"));
  fs::create_directories(dir_.path("links"));
  for (const char* ext : {".dbf", ".fpt", ".cdx"})
    fs::create_symlink(dir_.path("real/emp") + ext, dir_.path("links/emp") + ext);
  for (const char* name : {"vexapack", "vexareindex", "vexapack"}) {
    tooltest::Outcome r = run(tool(name) + " " + quoted(dir_.path("links/emp")));
    ASSERT_EQ(r.status, 0) << name << r.out;
    for (const char* ext : {".dbf", ".fpt", ".cdx"})
      EXPECT_TRUE(fs::is_symlink(dir_.path("links/emp") + ext)) << name << ext;
    EXPECT_EQ(check(dir_.path("real"), "emp"), "") << name;
    EXPECT_TRUE(header_marked(dir_.path("real/emp.dbf"))) << name;
    EXPECT_EQ(temp_files(dir_.path("real")), std::vector<std::string>{}) << name;
    EXPECT_EQ(temp_files(dir_.path("links")), std::vector<std::string>{}) << name;
  }
  // Packed: the kept records only.
  EXPECT_EQ(
      fs::file_size(dir_.path("real/emp.dbf")),
      fs::file_size(dir_.path("pristine/emp.dbf")) - (kRecords / 7) * (1 + 8 + 20 + 12 + 10 + 10));
}

// Where the table's directory takes no new file (the user may write the table, not the
// directory), the pack still packs: in place, the index built anew and marked.
TEST_F(ToolKills, PackWhereTheDirectoryIsNotWritablePacksInPlace) {
  const std::string locked = dir_.path("locked");
  copy_table(dir_.path("pristine"), locked);
  std::string as_user;
  if (geteuid() == 0) {
    // Root may write anywhere: the tools run as nobody, owner of the files only.
    for (const char* ext : {".dbf", ".fpt", ".cdx"})
      ASSERT_EQ(chown((locked + "/emp" + ext).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir_.dir().c_str(), 0755), 0);
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  for (const char* name : {"vexapack", "vexareindex"}) {
    tooltest::Outcome r = run(as_user + tool(name) + " " + quoted(locked + "/emp"));
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(check(locked, "emp"), "") << name;
    EXPECT_TRUE(header_marked(locked + "/emp.dbf")) << name;
  }
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(fs::file_size(locked + "/emp.dbf"), fs::file_size(dir_.path("pristine/emp.dbf")) -
                                                    (kRecords / 7) * (1 + 8 + 20 + 12 + 10 + 10));
}

// Temporary files of processes that no longer run go at the next run; those of a running
// process stay.
TEST_F(ToolKills, StaleTemporaryFilesOfDeadProcessesGo) {
  const std::string work = dir_.path("work");
  copy_table(dir_.path("pristine"), work);
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  finish(dead);
  const std::string stale = work + "/temp0001_" + std::to_string(dead) + ".tmp";
  const std::string live = work + "/temp0002_" + std::to_string(getpid()) + ".tmp";
  const std::string other = work + "/temp0003_x.tmp";
  for (const std::string& f : {stale, live, other}) tooltest::write_file(f, "partial");
  for (const char* name : {"vexareindex", "vexapack", "tagmaker"}) {
    tooltest::write_file(stale, "partial");
    tooltest::Outcome r = run(tool(name) + " " + quoted(work + "/emp") +
                              (std::string(name) == "tagmaker" ? " city CITY" : ""));
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_FALSE(tooltest::exists(stale)) << name;
    EXPECT_TRUE(tooltest::exists(live)) << name;
    EXPECT_TRUE(tooltest::exists(other)) << name;
  }
  EXPECT_EQ(check(work, "emp"), "");
}

}  // namespace
