// The demo on a real terminal: tmux at 80 x 25 (TERM=screen) draws the desktop, the form
// and the menus, answers keys, repaints after a resize and ends cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tui/tests/tmux_session.h"

namespace {

using tmuxtest::dump;
using tmuxtest::run;

class Demo : public ::testing::Test {
 protected:
  tmuxtest::Session tmux{"vexademo"};

  void SetUp() override {
    if (!tmuxtest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(tmux.start(VEXADEMO_PATH));
  }

  std::vector<std::string> screen() { return tmux.screen(); }
  std::vector<std::string> wait_for(const std::string& what, int ms = 8000) {
    return tmux.wait_for(what, ms);
  }
  void keys(const std::string& k) { tmux.keys(k); }
};

}  // namespace

TEST_F(Demo, DrawsTheDesktopTheFormAndEveryWidgetAt80x25) {
  auto rows = wait_for("vexademo: F10 menu");
  ASSERT_EQ(rows.size(), 25u) << dump(rows);
  EXPECT_EQ(rows[0], " File  Help");
  EXPECT_EQ(rows[1], std::string(80, 'a'))
      << "desktop shading";              // line-drawing set shown as letters
  EXPECT_EQ(rows[2].substr(4, 1), "l");  // form corner through the line set
  EXPECT_NE(rows[2].find("Widgets"), std::string::npos);
  EXPECT_NE(rows[7].find("Date:    /  /"), std::string::npos);
  EXPECT_NE(rows[11].find("lFruitqqq"), std::string::npos);
  EXPECT_NE(rows[11].find("[ ] Fresh"), std::string::npos);
  EXPECT_NE(rows[11].find("(*) Small"), std::string::npos);
  EXPECT_NE(rows[15].find("xRed"), std::string::npos);
  EXPECT_NE(rows[18].find("< Ok >"), std::string::npos);
  EXPECT_NE(rows[20].find("Tab - next, Ctrl-X - close"), std::string::npos);
  // Typing reaches the focused field; the required field keeps the focus on Tab.
  keys("Tab");
  wait_for("The name is required");
  keys("B o b Tab 0 1 0 2 9 9");
  rows = wait_for("Date:  01/02/99");
  EXPECT_NE(rows[5].find("Name:  Bob"), std::string::npos) << dump(rows);
}

TEST_F(Demo, MenuAndDialogWork) {
  wait_for("vexademo: F10 menu");
  keys("F10 Enter");
  auto rows = wait_for("Message box");
  EXPECT_NE(rows[3].find("Input box"), std::string::npos) << dump(rows);
  keys("Down Enter");
  wait_for("Name:");
  keys("A n n Enter");
  wait_for("Input box 1: [Ann]");
  keys("F10 Right Enter");
  rows = wait_for("About");
  keys("Down Enter");
  rows = wait_for("Deeper");
  keys("Enter");
  rows = wait_for("one widget of each kind");
  keys("Enter");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys("F10 f q");  // first letters: File, then Quit
  wait_for("EXIT=0");
}

TEST_F(Demo, MemoEditorEditsSearchesAndCloses) {
  wait_for("vexademo: F10 menu");
  keys("F10 Enter");
  wait_for("Memo editor");
  keys("Down Down Down Enter");
  auto rows = wait_for("Ctrl-W search");
  EXPECT_NE(rows[4].find("The memo editor."), std::string::npos) << dump(rows);
  keys("Down End Enter H e l l o Space w o r l d");
  rows = wait_for("Memo line 3 column 12");
  EXPECT_NE(rows[6].find("xHello world"), std::string::npos) << dump(rows);
  // A global search for "MEMO" without the case-sensitive option finds "memo" in line 1.
  keys("C-w");
  wait_for("Search Text:");
  keys("M E M O Tab Down Space Enter");  // Space on the last option moves to the button
  rows = wait_for("Memo line 1 column 5");
  keys("C-x");
  rows = wait_for("Widgets");
  EXPECT_EQ(rows[4].find("Hello world"), std::string::npos) << dump(rows);
  keys("F10 f q");
  wait_for("EXIT=0");
}

TEST_F(Demo, RepaintsAfterResizeAndEndsCleanly) {
  wait_for("vexademo: F10 menu");
  tmux.resize(100, 30);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::vector<std::string> rows;
  do {
    rows = screen();
    if (rows.size() == 30 && rows[28] == std::string(100, 'a')) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[1], std::string(100, 'a')) << dump(rows);
  EXPECT_EQ(rows[28], std::string(100, 'a')) << dump(rows);
  EXPECT_NE(rows[2].find("Widgets"), std::string::npos) << dump(rows);
  keys("C-x");
  keys("C-x");
  wait_for("EXIT=0");
}

TEST_F(Demo, QuitFromTheDesktopWhileTheFormIsOpenEndsCleanly) {
  // F10 gives the desktop the focus; Ctrl-X there destroys every registered form, the
  // Widgets form included, and the program must not destroy it a second time.
  wait_for("vexademo: F10 menu");
  keys("F10");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  keys("C-x");
  wait_for("EXIT=0");
}

TEST(DemoKeys, EditingKeysActOnEveryTerminalAndBackspaceDeletesInTheMemo) {
  if (!tmuxtest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // tmux sends what a screen terminal sends: Home ESC [ 1 ~, Delete ESC [ 3 ~, F10
  // ESC [ 21 ~, Backspace DEL. None of it may be typed into a field, whatever TERM says.
  for (const char* term : {"vt100", "xterm", "screen"}) {
    SCOPED_TRACE(term);
    tmuxtest::Session tmux{std::string("vexademo_keys_") + term};
    ASSERT_TRUE(tmux.start(std::string("TERM=") + term + " " + VEXADEMO_PATH));
    tmux.wait_for("vexademo: F10 menu");
    tmux.keys("B o b Home Delete End BSpace x");
    auto rows = tmux.wait_for("Name:  ox");
    EXPECT_EQ(rows[5].find('~'), std::string::npos) << dump(rows);
    // The memo editor: Backspace at the end of the first line deletes.
    tmux.keys("F10 Enter");
    tmux.wait_for("Memo editor");
    tmux.keys("Down Down Down Enter");
    tmux.wait_for("Ctrl-W search");
    tmux.keys("End BSpace BSpace");
    rows = tmux.wait_for("Memo line 1 column 15");
    EXPECT_NE(rows[4].find("xThe memo edito "), std::string::npos) << dump(rows);
    // A control byte takes one cell: the frame stays where it is and the cursor moves one.
    tmux.keys("C-_");
    rows = tmux.wait_for("Memo line 1 column 16");
    ASSERT_GT(rows[4].size(), 40u) << dump(rows);
    EXPECT_NE(rows[4].find("xThe memo edito? "), std::string::npos) << dump(rows);
    EXPECT_EQ(rows[4].substr(40), rows[5].substr(40)) << dump(rows);
    tmux.keys("C-x");
    tmux.wait_for("Widgets");
    tmux.keys("F10");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tmux.keys("C-x");
    tmux.wait_for("EXIT=0");
  }
}

TEST(DemoWithoutTerminal, SaysSoAndExitsNonZero) {
  std::string out = run("TERM=screen " VEXADEMO_PATH " </dev/null 2>&1 >/dev/null; echo status=$?");
  EXPECT_NE(out.find("cannot start the terminal"), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}
