// The demo on a real terminal: tmux at 80 x 25 (TERM=screen) draws the desktop, the form
// and the menus, answers keys, repaints after a resize and ends cleanly.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

class Demo : public ::testing::Test {
protected:
    std::string sock = "vexademo" + std::to_string(getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();

    void SetUp() override
    {
        if (!have_tmux())
            GTEST_SKIP() << "tmux is not installed";
        std::string cmd = "tmux -L " + sock + " -f /dev/null new-session -d -x 80 -y 25 "
                          "'TERM=screen " VEXADEMO_PATH "; echo EXIT=$?; sleep 60'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void TearDown() override { run("tmux -L " + sock + " kill-server 2>/dev/null"); }

    std::vector<std::string> screen()
    {
        std::string text = run("tmux -L " + sock + " capture-pane -p");
        std::vector<std::string> rows;
        size_t start = 0;
        for (size_t i = 0; i < text.size(); i++)
            if (text[i] == '\n') {
                rows.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        return rows;
    }
    // Waits until some row holds the text; returns the screen then.
    std::vector<std::string> wait_for(const std::string &what, int ms = 8000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<std::string> rows;
        do {
            rows = screen();
            for (const std::string &r : rows)
                if (r.find(what) != std::string::npos)
                    return rows;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "never shown: " << what << "\n" << dump(rows);
        return rows;
    }
    static std::string dump(const std::vector<std::string> &rows)
    {
        std::string s;
        for (const auto &r : rows)
            s += "|" + r + "\n";
        return s;
    }
    void keys(const std::string &k) { run("tmux -L " + sock + " send-keys " + k); }
};

} // namespace

TEST_F(Demo, DrawsTheDesktopTheFormAndEveryWidgetAt80x25)
{
    auto rows = wait_for("vexademo: F10 menu");
    ASSERT_EQ(rows.size(), 25u) << dump(rows);
    EXPECT_EQ(rows[0], " File  Help");
    EXPECT_EQ(rows[1], std::string(80, 'a')) << "desktop shading"; // line-drawing set shown as letters
    EXPECT_EQ(rows[2].substr(4, 1), "l");                        // form corner through the line set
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

TEST_F(Demo, MenuAndDialogWork)
{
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
    keys("F10 f q"); // first letters: File, then Quit
    wait_for("EXIT=0");
}

TEST_F(Demo, MemoEditorEditsSearchesAndCloses)
{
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
    keys("M E M O Tab Down Space Enter"); // Space on the last option moves to the button
    rows = wait_for("Memo line 1 column 5");
    keys("C-x");
    rows = wait_for("Widgets");
    EXPECT_EQ(rows[4].find("Hello world"), std::string::npos) << dump(rows);
    keys("F10 f q");
    wait_for("EXIT=0");
}

TEST_F(Demo, RepaintsAfterResizeAndEndsCleanly)
{
    wait_for("vexademo: F10 menu");
    run("tmux -L " + sock + " resize-window -x 100 -y 30");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::vector<std::string> rows;
    do {
        rows = screen();
        if (rows.size() == 30 && rows[28] == std::string(100, 'a'))
            break;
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

TEST(DemoWithoutTerminal, SaysSoAndExitsNonZero)
{
    std::string out = run("TERM=screen " VEXADEMO_PATH " </dev/null 2>&1 >/dev/null; echo status=$?");
    EXPECT_NE(out.find("cannot start the terminal"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}
