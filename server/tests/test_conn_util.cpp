// The connection's small routines: file moves, text copies, tag counts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "server/session/conn_util.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ConnUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexaconnutilXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE();
  }
  std::string dir_;
};

TEST_F(ConnUtil, MoveReplacesTheDestinationAndRefusesAMissingSource) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  std::ofstream(a) << "new";
  std::ofstream(b) << "old";
  EXPECT_EQ(0, move_file(a.c_str(), b.c_str()));
  EXPECT_EQ("new", read_file(b));
  EXPECT_NE(0, access(a.c_str(), F_OK));
  EXPECT_EQ(-1, move_file(a.c_str(), b.c_str()));
  EXPECT_EQ("new", read_file(b));
}

TEST_F(ConnUtil, MoveAcrossFileSystemsCopiesThenRemoves) {
  // /dev/shm is a separate file system on Linux; skip where it is not.
  char tmpl[] = "/dev/shm/vexamoveXXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  close(fd);
  std::ofstream(tmpl) << "payload";
  std::string dest = dir_ + "/moved";
  EXPECT_EQ(0, move_file(tmpl, dest.c_str()));
  EXPECT_EQ("payload", read_file(dest));
  EXPECT_NE(0, access(tmpl, F_OK));
  EXPECT_EQ(std::vector<std::string>{"moved"}, names_in(dir_));
}

// A copy across file systems that fails midway (here: the source is a directory, whose
// read fails) leaves the destination as it was, and no temporary file beside it; a copy
// straight onto the destination's name truncated it and then removed it.
TEST_F(ConnUtil, AFailedMoveAcrossFileSystemsKeepsTheDestination) {
  char tmpl[] = "/dev/shm/vexamovedirXXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  const std::string dest = dir_ + "/table.dbf";
  std::ofstream(dest) << "old table";
  EXPECT_EQ(-1, move_file(tmpl, dest.c_str()));
  EXPECT_EQ("old table", read_file(dest));
  EXPECT_EQ(std::vector<std::string>{"table.dbf"}, names_in(dir_));
  rmdir(tmpl);
}

// A process killed at any moment of a move across file systems leaves the destination's
// name on the old file or on the whole new one, never on a part of the copy. Each round
// kills the mover a little later into its copy.
TEST_F(ConnUtil, AMoveAcrossFileSystemsKilledMidwayLeavesTheOldFileOrTheNew) {
  char probe[] = "/dev/shm/vexamovekillXXXXXX";
  if (!mkdtemp(probe)) GTEST_SKIP() << "no /dev/shm";
  const std::string source = std::string(probe) + "/new.dbf";
  const std::string dest = dir_ + "/table.dbf";
  const std::string old_text(4096, 'o');
  const std::string new_text(16 << 20, 'n');
  for (int round = 0; round < 8; round++) {
    std::ofstream(dest, std::ios::trunc) << old_text;
    std::ofstream(source, std::ios::trunc) << new_text;
    const pid_t mover = fork();
    ASSERT_GE(mover, 0);
    if (mover == 0) _exit(move_file(source.c_str(), dest.c_str()) == 0 ? 0 : 1);
    usleep(useconds_t(round * 3000));
    kill(mover, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(mover, &status, 0), mover);
    const std::string now = read_file(dest);
    EXPECT_TRUE(now == old_text || now == new_text)
        << "round " << round << ": the table's name holds " << now.size() << " bytes";
  }
  unlink(source.c_str());
  rmdir(probe);
}

TEST_F(ConnUtil, TagsOfAllIndexFilesAreCounted) {
  EngineSettings s;
  settings_init(&s);
  index_module_install();
  const FieldDef fields[] = {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0},
                         {"AGE", "AGE", nullptr, 0, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s, (dir_ + "/people.dbf").c_str(), fields, tags);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(2, count_tags(t));
  index_flush(t);  // writes back without disturbing the table
  EXPECT_EQ(0, engine_get_error(&s));
  EXPECT_EQ(0, count_tags(nullptr));
  settings_release(&s);
}

// A server start asks whether the master named in old shared objects still runs: an ended
// process must never count as running, whether its parent has reaped it or not yet.
TEST(ProcessRunning, OnlyAProcessThatHasNotEndedRuns) {
  EXPECT_TRUE(process_running(getpid()));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(-1));
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_running(child));
  kill(child, SIGKILL);
  siginfo_t info{};
  // Waits for the end without reaping: the child stays a zombie.
  ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_running(child)) << "a zombie has ended";
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_running(child)) << "a reaped process has ended";
}

}  // namespace
