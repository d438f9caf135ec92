// The leftovers of a stopped move across file systems and of a stopped swap: a copy
// "<name>.copy<pid>" goes only when its process is gone and nobody holds it locked (a
// process id can come round again), other names stay; a swap marker that a live process
// holds keeps the table from being opened, one left by a process that ended is finished.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/settings.h"
#include "engine/table.h"
#include "engine/table_swap.h"
#include "util/vexaerr.h"

namespace {

class SwapScratch : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/vexaswapXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
};

// A process id that no process has now: a child that has ended and been reaped.
pid_t gone_pid() {
  const pid_t p = fork();
  if (p == 0) _exit(0);
  int status = 0;
  waitpid(p, &status, 0);
  return p;
}

TEST_F(SwapScratch, ACopyGoesOnlyWhenItsProcessIsGoneAndNobodyHoldsIt) {
  const std::string dead = std::to_string(gone_pid());
  const std::string live = std::to_string(getppid());
  const struct {
    std::string name;
    bool locked;
    bool removed;
  } rows[] = {
      {"people.dbf.copy" + dead, false, true},         // a stopped copy of the table
      {"people.dbf.swapin.copy" + dead, false, true},  // of a staged file of a swap
      {"people.cdx.new.copy" + dead, false, true},     // of REINDEX's staged index
      {"people.swap.copy" + dead, false, true},        // a marker never put in place
      {"people.fpt.copy" + dead, true, false},         // its id gone, but held: in use
      {"people.dbf.copy" + live, false, false},        // a live process's
      {"notes.txt.copy" + dead, false, false},         // not a table's file
      {"people.dbf.copy" + dead + "x", false, false},  // not a process id
  };
  int held = -1;
  for (const auto& r : rows) {
    write(r.name, "part of a copy");
    if (r.locked) {
      held = open(path(r.name).c_str(), O_RDONLY);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
  }
  EXPECT_EQ(copy_leftovers_sweep(dir.c_str()), 4);
  for (const auto& r : rows) EXPECT_EQ(exists(r.name), !r.removed) << r.name;
  close(held);
}

TEST_F(SwapScratch, AMarkerHeldByALiveSwapRefusesTheOpenOneLeftIsFinished) {
  EngineSettings settings;
  settings_init(&settings);
  const FieldDef fields[] = {{"NAME", 'C', 10, 0}, {nullptr, 0, 0, 0}};
  Table* t = table_create(&settings, path("people.dbf").c_str(), fields, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_close(t), 0);
  // A swap of this process that is under way: another open (a descriptor of its own,
  // as another process has) is refused as locked and changes nothing.
  TableSwap swap;
  ASSERT_EQ(table_swap_begin(&swap, path("people.dbf").c_str()), 0);
  EXPECT_TRUE(exists("people.swap"));
  write("people.dbf.swapin", "not complete");
  EXPECT_EQ(table_swap_recover(path("people.dbf").c_str()), 1);
  EXPECT_EQ(table_open(&settings, path("people.dbf").c_str()), nullptr);
  EXPECT_EQ(engine_get_error(&settings), ERR_LOCK);
  engine_set_error(&settings, 0);
  EXPECT_TRUE(exists("people.dbf.swapin"));
  // Its descriptor closed without an end, as a killed process's is: "stage" is undone.
  close(swap.fd);
  t = table_open(&settings, path("people.dbf").c_str());
  EXPECT_NE(t, nullptr);
  if (t) table_close(t);
  EXPECT_FALSE(exists("people.swap"));
  EXPECT_FALSE(exists("people.dbf.swapin"));
  EXPECT_TRUE(exists("people.dbf"));
  EXPECT_FALSE(exists("people.bak"));
  settings_release(&settings);
}

}  // namespace
