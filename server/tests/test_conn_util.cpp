// The connection's small routines: file moves, text copies, tag counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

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
