// vexaconsole as a user meets it: tmux at 80 x 25 (TERM=screen) attached to a real vexad
// by its IPC key. Menu and status line, the logins switch refusing a client, the
// connections list and Ctrl-K, browse, drop, create through the designer, a procedure
// call, shutdown and quit. Skipped without tmux.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/vexa.h"
#include "tui/tests/tmux_session.h"

#if defined(VEXAD_PATH) && defined(VEXACONSOLE_PATH)
#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "server/tests/server_harness.h"

namespace {

using tmuxtest::dump;
using tmuxtest::run;

bool create_people(const std::string &home)
{
    mkdir((home + "/data").c_str(), 0700);
    EngineSettings settings;
    settings_init(&settings);
    index_module_install();
    const FieldDef fields[] = {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {nullptr, 0, 0, 0}};
    const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    Table *t = table_create(&settings, (home + "/data/people.dbf").c_str(), fields, tags);
    if (t)
        table_close(t);
    settings_release(&settings);
    return t != nullptr;
}

class Console : public ::testing::Test {
protected:
    std::unique_ptr<harness::Server> server;
    tmuxtest::Session tmux{"vexaconsole", 150};
    int conn = -1;

    void SetUp() override
    {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tmux is not installed";
        std::string user = harness::current_user();
        server = std::make_unique<harness::Server>("alias = people data/people.dbf\n"
                                                   "alias = fresh data/fresh.dbf\n"
                                                   "procedure = echo, echo\n"
                                                   "create_allow = " + user + "\n"
                                                   "drop_allow = " + user + "\n"
                                                   "trust_allow = " + user + "@localhost\n");
        ASSERT_TRUE(create_people(server->home()));
        FILE *f = std::fopen((server->home() + "/etc/vexa.sl").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("define echo() { vexaStr2Result(\"got \" + vexaParamStr); }\n", f);
        std::fclose(f);
        ASSERT_TRUE(server->start()) << server->log_text();
        setenv("VEXAHOST", "127.0.0.1", 1);
        setenv("VEXAPORT", std::to_string(server->port()).c_str(), 1);
        conn = vexaConnect(nullptr);
        ASSERT_GT(conn, 0) << vexaErr_Text(vexaErrno());
        ClientTable *t = vexaOpen(conn, "people", 0);
        ASSERT_NE(t, nullptr);
        for (const char *name : {"Smith", "Adams"}) {
            vexaBlank(t);
            vexaAssign(vexaField(t, "NAME"), name);
            ASSERT_EQ(vexaAppend(t), 0);
        }
        vexaClose(t);
    }
    void TearDown() override
    {
        tmux.stop();
        if (conn > 0)
            vexaShutdown(conn);
        unsetenv("VEXAHOST");
        unsetenv("VEXAPORT");
        server.reset();
    }
    void start_console()
    {
        ASSERT_TRUE(tmux.start("VEXAHOME=" + server->home() + " " VEXACONSOLE_PATH " -i" +
                               std::to_string(server->key())));
        wait_for("About  Status  Table  Misc  Configure  Quit");
    }
    std::vector<std::string> screen() { return tmux.screen(); }
    bool shows(const std::string &what) { return tmux.shows(what); }
    std::vector<std::string> wait_for(const std::string &what, int ms = 8000) { return tmux.wait_for(what, ms); }
    void keys(const std::string &k) { tmux.keys(k); }
    // Chooses a menu item by the first letters of the bar entry and of the item.
    void menu(const char *entry, const char *item)
    {
        keys(std::string("F10 ") + entry);
        keys(item);
    }
    // The pid of a process's parent, or 0.
    static pid_t parent_of(pid_t pid)
    {
        std::string stat = run("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(stat.c_str() + paren + 4));
    }
};

TEST_F(Console, MenuStatusLineAndTheLoginsSwitch)
{
    start_console();
    auto rows = wait_for("Logins: Enabled");
    EXPECT_NE(rows.back().find("Status:WAITING"), std::string::npos) << dump(rows);
    menu("m", "d"); // Misc > Disable/Enable logins
    wait_for("Logins:Disabled");
    harness::SharedView view;
    ASSERT_TRUE(view.attach(server->key()));
    EXPECT_EQ(view.info().logins_disabled, 1);
    EXPECT_LT(vexaConnect(nullptr), 0) << "a login while logins are disabled is refused";
    menu("m", "d");
    wait_for("Logins: Enabled");
    EXPECT_EQ(view.info().logins_disabled, 0);
    int other = vexaConnect(nullptr);
    EXPECT_GT(other, 0);
    if (other > 0)
        vexaShutdown(other);
}

TEST_F(Console, ConnectionsListAndCtrlKEndsTheClientsWorker)
{
    start_console();
    harness::SharedView view;
    ASSERT_TRUE(view.attach(server->key()));
    menu("s", "c"); // Status > Connections
    auto rows = wait_for("Current logged in users");
    auto pids = view.used_pids();
    ASSERT_EQ(pids.size(), 2u) << "the console and the client";
    // The client's slot is the one served by a worker of the master.
    pid_t master = static_cast<pid_t>(server->read_pid_file()[0]);
    int client_slot = 0;
    for (int i = 1; i < view.info().slots; i++)
        if (view.slot(i).pid > 0 && parent_of(view.slot(i).pid) == master)
            client_slot = i;
    ASSERT_GT(client_slot, 0) << dump(rows);
    pid_t worker = view.slot(client_slot).pid;
    // Rows are in slot order; move to the client's row.
    int row = 0;
    for (int i = 1; i < client_slot; i++)
        if (view.slot(i).pid > 0)
            row++;
    std::string k;
    for (int i = 0; i < row; i++)
        k += " Down";
    if (!k.empty())
        keys(k);
    keys("C-k");
    EXPECT_TRUE(harness::wait_until([&] { return view.slot(client_slot).pid != worker; }, 8000))
        << "the slot is freed\n" << dump(screen());
    EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(worker); }, 8000));
    EXPECT_TRUE(harness::process_alive(server->read_pid_file()[0])) << "the server runs on";
}

TEST_F(Console, BrowseShowsTheRowsAndDropNeedsYes)
{
    vexaShutdown(conn); // the table must not be open elsewhere for the drop
    conn = -1;
    start_console();
    menu("t", "b"); // Table > Browse
    wait_for("Aliases");
    keys("Enter");
    auto rows = wait_for("Smith");
    EXPECT_TRUE(shows("NAME                |AGE|")) << dump(rows);
    EXPECT_TRUE(shows(" Adams ")) << dump(rows);
    keys("C-x C-x");
    menu("t", "d"); // Table > Drop
    wait_for("Aliases");
    keys("Enter");
    wait_for("Do you want drop this table?");
    keys("Tab Enter");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string file = server->home() + "/data/people.dbf";
    EXPECT_EQ(access(file.c_str(), F_OK), 0) << "No keeps it";
    keys("Enter");
    wait_for("Do you want drop this table?");
    keys("Enter");
    EXPECT_TRUE(harness::wait_until([&] { return access(file.c_str(), F_OK) != 0; }, 8000)) << dump(screen());
}

TEST_F(Console, CreateBuildsTheTableOfAnAliasWithoutFile)
{
    start_console();
    menu("t", "c"); // Table > Create
    wait_for("Create table");
    EXPECT_TRUE(shows("fresh")) << "only aliases without a data file";
    EXPECT_FALSE(shows("people"));
    keys("Enter");
    wait_for("INS(Ctrl-N) - Add");
    keys("IC");
    wait_for("Field name:");
    keys("T I T L E Enter Enter Enter 1 2 Enter Enter");
    wait_for("TITLE | C |  12");
    keys("Tab Tab Enter");
    std::string file = server->home() + "/data/fresh.dbf";
    ASSERT_TRUE(harness::wait_until([&] { return access(file.c_str(), F_OK) == 0; }, 8000)) << dump(screen());
    std::string out = run("/usr/bin/python3 -c \"import dbf; t = dbf.Table('" + file +
                          "'); t.open(); print(';'.join(t.structure()))\" 2>&1");
    EXPECT_EQ(out, "title C(12)\n");
}

TEST_F(Console, CallShowsTheResultList)
{
    start_console();
    menu("m", "c"); // Misc > Call stored procedure
    wait_for("Proceduress");
    keys("Enter");
    wait_for("Enter parameter for procedure:");
    keys("h i Enter");
    auto rows = wait_for("got hi");
    EXPECT_TRUE(shows("Records")) << dump(rows);
}

TEST_F(Console, ShutdownStopsTheServer)
{
    start_console();
    pid_t master = static_cast<pid_t>(server->read_pid_file()[0]);
    menu("m", "s"); // Misc > Shutdown
    EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 10000)) << dump(screen());
    wait_for("EXIT=1");
}

TEST_F(Console, QuitRestoresTheTerminalAndFreesTheSlot)
{
    start_console();
    harness::SharedView view;
    ASSERT_TRUE(view.attach(server->key()));
    ASSERT_EQ(view.used_pids().size(), 2u);
    keys("F10 q");
    wait_for("EXIT=1");
    EXPECT_TRUE(harness::wait_until([&] { return view.used_pids().size() == 1; }, 8000));
    keys("r e s t o r e d");
    wait_for("restored");
}

TEST_F(Console, WithoutAServerItStartsWhenTheConfigurationExists)
{
    std::string out = run("VEXAHOME=" + server->home() + " " VEXACONSOLE_PATH " -i" +
                          std::to_string(harness::free_ipc_key()) + " -snothing </dev/null 2>&1; echo status=$?");
    EXPECT_NE(out.find("Cannot connect to vexa server:-1028:"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
    out = run("VEXAHOME=/nonexistent/bin/ " VEXACONSOLE_PATH " -i" + std::to_string(harness::free_ipc_key()) +
              " </dev/null 2>&1; echo status=$?");
    EXPECT_NE(out.find("Cannot find /nonexistent/etc/vexa.conf"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

} // namespace

#else
TEST(Console, NeedsTheServerAndTheConsole) { GTEST_SKIP() << "vexad or vexaconsole not built"; }
#endif
