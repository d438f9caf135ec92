// vexasetup in tmux on a copy of the built vexad: the stored limits shown, out-of-range
// values refused with the focus kept, the save, and then that copy started on a private
// home showing the new limits in its status segment. Also the refusals before the form:
// no program, no marker, a marker twice, and a running program (text file busy).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"
#include "tui/tests/tmux_session.h"

// The harness starts whichever program this names: here the copy the tool changed.
static std::string vexad_under_test = VEXAD_PATH;
static const std::string built_vexad = VEXAD_PATH;
#undef VEXAD_PATH
#define VEXAD_PATH vexad_under_test.c_str()
#include "server/tests/server_harness.h"
#include "util/byteorder.h"

using namespace tooltest;

namespace {

const std::string MARKER("configVEXAarea:\0", 16);

// The four stored values after the marker (which must stand once).
std::vector<int32_t> stored_limits(const std::string& path) {
  const std::string b = read_file(path);
  size_t at = b.find(MARKER);
  if (at == std::string::npos || b.find(MARKER, at + 1) != std::string::npos || at + 32 > b.size())
    return {};
  std::vector<int32_t> v;
  for (int i = 0; i < 4; i++) v.push_back((int32_t)get_le32(b.data() + at + 16 + 4 * i));
  return v;
}

class Setup : public ::testing::Test {
 protected:
  TempDir dir_;
  std::unique_ptr<tmuxtest::Session> tmux_;

  void SetUp() override {
    if (!tmuxtest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_EQ(run("cp '" + built_vexad + "' '" + dir_.path("vexad") + "'").status, 0);
    ASSERT_EQ(stored_limits(dir_.path("vexad")), (std::vector<int32_t>{41, 21, 21, 300}));
    tmux_ = std::make_unique<tmuxtest::Session>("vexasetup");
    ASSERT_TRUE(
        tmux_->start("cd " + dir_.dir() + " && env -u VEXASLOTS TERM=screen " + tool("vexasetup")));
  }

  std::vector<std::string> screen() { return tmux_->screen(); }
  static std::string dump(const std::vector<std::string>& rows) { return tmuxtest::dump(rows); }
  std::vector<std::string> wait_for(const std::string& what, int ms = 8000) {
    return tmux_->wait_for(what, ms);
  }
  void keys(const std::string& k) { tmux_->keys(k); }
  // Clears the focused field and types the digits; Enter leaves a field not filled up
  // (a full field moves on by itself).
  void type(const std::string& digits, int width) {
    std::string k = "Home DC DC DC DC";
    for (char c : digits) k += std::string(" ") + c;
    if ((int)digits.size() < width) k += " Enter";
    keys(k);
  }
  // The text of the input after its label on the screen.
  static std::string field(const std::vector<std::string>& rows, const std::string& label) {
    for (const auto& r : rows) {
      size_t at = r.find(label);
      if (at == std::string::npos) continue;
      std::string v = r.substr(at + label.size(), 4);
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of(' ') + 1);
      return v;
    }
    return "?";
  }
  int cursor_row() {
    return std::atoi(
        run("tmux -L " + tmux_->sock + " display -p '#{cursor_y}'", false).out.c_str());
  }
};

}  // namespace

TEST_F(Setup, ShowsRefusesSavesAndTheServerStartsWithTheNewLimits) {
  auto rows = wait_for("vexa Setup");
  rows = wait_for("Shared memory size:  68900");  // 41 * (4 * 300 + 4) + 592 * 33
  const std::string all = dump(rows);
  EXPECT_NE(all.find("Max tables            : 40"), std::string::npos) << all;
  EXPECT_NE(all.find("Max rules             : 20"), std::string::npos) << all;
  EXPECT_NE(all.find("Max events            : 20"), std::string::npos) << all;
  EXPECT_NE(all.find("Max locks for table   : 300"), std::string::npos) << all;
  EXPECT_NE(all.find("Ctrl-X - Quit"), std::string::npos) << all;
  EXPECT_EQ(cursor_row(), 6) << "the focus starts in Max tables";

  // Out of range: the notice, and the focus stays in the field.
  type("0", 3);
  wait_for("Max databases must be in 1..255");
  EXPECT_EQ(cursor_row(), 6);
  type("256", 3);
  wait_for("Max databases must be in 1..255");
  EXPECT_EQ(cursor_row(), 6);
  // Raising the tables changes the estimate at once.
  type("100", 3);
  wait_for("Shared memory size: 141140");  // 101 * 1204 + 592 * 33
  EXPECT_EQ(cursor_row(), 8) << "on to Max rules";
  type("129", 3);
  wait_for("Max databases must be in 1..128");
  EXPECT_EQ(cursor_row(), 8);
  type("50", 3);
  wait_for("Max events");
  EXPECT_EQ(cursor_row(), 10);
  EXPECT_EQ(field(screen(), "Max rules             :"), "50");
  type("129", 3);
  wait_for("Max databases must be in 1..128");
  EXPECT_EQ(cursor_row(), 10);
  type("10", 3);
  EXPECT_EQ(cursor_row(), 12);
  EXPECT_EQ(field(screen(), "Max events            :"), "10");
  type("99", 4);
  wait_for("Max databases must be in 100..500");
  EXPECT_EQ(cursor_row(), 12);
  type("200", 4);
  wait_for("Shared memory size: 100740");  // 101 * (4 * 200 + 4) + 592 * 33
  keys("Enter");                           // the Save button has the focus now
  wait_for("Configuration written succesfully");
  EXPECT_EQ(stored_limits(dir_.path("vexad")), (std::vector<int32_t>{101, 51, 11, 200}));
  keys("C-x");
  wait_for("EXIT=0");

  // That copy of vexad, started on a private home, runs with the new limits.
  vexad_under_test = dir_.path("vexad");
  harness::Server server;
  ASSERT_TRUE(server.start()) << server.log_text();
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server.key()));
  EXPECT_EQ(view.info().max_tables, 101);
  EXPECT_EQ(view.info().max_rules, 51);
  EXPECT_EQ(view.info().max_events, 11);
  EXPECT_EQ(view.info().max_locks, 200);
  // While it runs its program file cannot be changed.
  Outcome busy = run(dir_.in(tool("vexasetup")));
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.out.find("vexad is running (text file busy)"), std::string::npos) << busy.out;
  EXPECT_TRUE(server.stop());
  vexad_under_test = built_vexad;
}

TEST(SetupRefusals, NoProgramNoMarkerTwoMarkersAndABusyProgram) {
  TempDir d;
  Outcome r = run(d.in(tool("vexasetup") + " </dev/null"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot find vexad\n");

  write_file(d.path("vexad"), "no setup area in here");
  r = run(d.in(tool("vexasetup") + " </dev/null"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot find setup information in this vexad file\n");

  std::string area = MARKER + std::string("\x29\0\0\0\x15\0\0\0\x15\0\0\0\x2c\x01\0\0", 16);
  const std::string twice = "head" + area + "middle" + area + "tail";
  write_file(d.path("vexad"), twice);
  r = run(d.in(tool("vexasetup") + " </dev/null"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Setup information stands 2 times in this vexad file"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(d.path("vexad")), twice);

  // A running program: a copy of sleep with a setup area after its image.
  unlink(d.path("vexad").c_str());
  ASSERT_EQ(run("cp /bin/sleep '" + d.path("vexad") + "'").status, 0);
  {
    std::ofstream out(d.path("vexad"), std::ios::binary | std::ios::app);
    out << area;
  }
  pid_t child = fork();
  if (child == 0) {
    execl(d.path("vexad").c_str(), "vexad", "30", nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  ASSERT_TRUE(harness::wait_until(
      [&] { return run("readlink " + exe, false).out.find(d.dir()) != std::string::npos; }, 5000))
      << run("readlink " + exe).out << " " << run("ls -l " + d.dir()).out;
  r = run(d.in(tool("vexasetup") + " </dev/null"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("vexad is running (text file busy)"), std::string::npos) << r.out;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
