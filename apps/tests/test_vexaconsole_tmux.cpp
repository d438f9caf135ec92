// vexaconsole as a user meets it: tmux at 80 x 25 (TERM=screen) attached to a real vexad
// by its IPC key. Menu and status line, the logins switch refusing a client, the
// connections list and Ctrl-K (a live worker ends, a stale slot gets no signal), browse,
// drop, create through the designer with every field type and a tag, Modify structure
// (records, memos and deleted marks kept; a tag made unique refusing duplicates; refused
// while a client holds the table), Reindex and New index, Exchange and Add new alias,
// opened tables with the structure view and the connection info, a procedure call,
// shutdown and quit; a master killed while a dialog is open (the console says so and
// offers to quit from inside it) and writes after the kill refused, the file unchanged. Files are
// checked with python3-dbf, dbfread and the engine's tag walk. Skipped without tmux.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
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
#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "apps/tests/people_table.h"
#include "server/tests/server_harness.h"

namespace {

using tmuxtest::dump;
using tmuxtest::run;

bool create_people(const std::string& home, const std::string& name = "people") {
  return peopletest::create_people(home, name, peopletest::kNameAgeNotes);
}

class Console : public ::testing::Test {
 protected:
  std::unique_ptr<harness::Server> server;
  tmuxtest::Session tmux{"vexaconsole", 150};
  int conn = -1;

  void SetUp() override {
    if (!tmuxtest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    std::string user = harness::current_user();
    server = std::make_unique<harness::Server>(
        "alias = people data/people.dbf\n"
        "alias = fresh data/fresh.dbf\n"
        "procedure = echo, echo\n"
        "create_allow = " +
        user +
        "\n"
        "drop_allow = " +
        user +
        "\n"
        "exchange_allow = " +
        user +
        "\n"
        "trust_allow = " +
        user + "@localhost\n");
    ASSERT_TRUE(create_people(server->home()));
    FILE* f = std::fopen((server->home() + "/etc/vexa.sl").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("define echo() { vexaStr2Result(\"got \" + vexaParamStr); }\n", f);
    std::fclose(f);
    ASSERT_TRUE(server->start()) << server->log_text();
    setenv("VEXAHOST", "127.0.0.1", 1);
    setenv("VEXAPORT", std::to_string(server->port()).c_str(), 1);
    conn = vexaConnect(nullptr);
    ASSERT_GT(conn, 0) << vexaErr_Text(vexaErrno());
    ClientTable* t = vexaOpen(conn, "people", 0);
    ASSERT_NE(t, nullptr);
    for (const char* name : {"Smith", "Adams"}) {
      vexaBlank(t);
      vexaAssign(vexaField(t, "NAME"), name);
      ASSERT_EQ(vexaAppend(t), 0);
    }
    vexaClose(t);
  }
  void TearDown() override {
    tmux.stop();
    if (conn > 0) vexaShutdown(conn);
    unsetenv("VEXAHOST");
    unsetenv("VEXAPORT");
    server.reset();
  }
  // Variables set for the console ("NAME=value " each), before start_console.
  std::string console_env;
  // The console's temporary directory when not temp_dir().
  std::string console_temp;
  // Starts the console in tmux; `term` replaces TERM=screen, `options` are added.
  void start_console(const std::string& options = "", const std::string& term = "") {
    ASSERT_NO_FATAL_FAILURE(start_console_in(tmux, options, term));
  }
  // The same in another tmux session (a second console beside the first).
  void start_console_in(tmuxtest::Session& session, const std::string& options = "",
                        const std::string& term = "") {
    mkdir(temp_dir().c_str(), 0700);
    ASSERT_TRUE(session.start((term.empty() ? "" : "TERM=" + term + " ") + console_env +
                              "VEXAHOME=" + server->home() + " VEXATMP=" +
                              (console_temp.empty() ? temp_dir() : console_temp) +
                              " " VEXACONSOLE_PATH " -i" + std::to_string(server->key()) +
                              (options.empty() ? "" : " " + options)));
    session.wait_for("About  Status  Table  Misc  Configure  Quit");
  }
  // Kills the server's master with SIGKILL and waits until it is gone; its workers
  // and the shared objects stay behind for a while.
  void kill_master() {
    pid_t master = server->master();
    ASSERT_GT(master, 0);
    kill(master, SIGKILL);
    ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 10000));
    server->forget_master();
  }
  // The bytes of a file ("" when it cannot be read).
  static std::string file_bytes(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    }
    return bytes;
  }
  // The records of the people table as python3-dbf reads them: the deleted mark and
  // the name, one line each in record order.
  std::string people_rows() {
    return python(
        "import dbf\n"
        "t = dbf.Table('" +
        data("people.dbf") +
        "')\n"
        "t.open(dbf.READ_ONLY)\n"
        "for r in t:\n"
        "    print(('*' if dbf.is_deleted(r) else ' ') + r['name'].strip())\n");
  }
  std::vector<std::string> screen() { return tmux.screen(); }
  bool shows(const std::string& what) { return tmux.shows(what); }
  std::vector<std::string> wait_for(const std::string& what, int ms = 8000) {
    return tmux.wait_for(what, ms);
  }
  void keys(const std::string& k) { tmux.keys(k); }
  // Chooses a menu item by the first letters of the bar entry and of the item.
  void menu(const char* entry, const char* item) {
    keys(std::string("F10 ") + entry);
    keys(item);
  }
  // The console's temporary directory (VEXATMP).
  std::string temp_dir() const { return server->home() + "/tmp"; }
  std::string data(const std::string& name) const { return server->home() + "/data/" + name; }
  // The names left in the console's temporary directory.
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> names;
    std::string out = run("ls -A '" + temp_dir() + "'");
    size_t start = 0;
    for (size_t i = 0; i < out.size(); i++)
      if (out[i] == '\n') {
        names.push_back(out.substr(start, i - start));
        start = i + 1;
      }
    return names;
  }
  // Runs a python3 script; its output.
  std::string python(const std::string& script) {
    std::string path = server->home() + "/check.py";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return "";
    std::fputs(script.c_str(), f);
    std::fclose(f);
    return run("/usr/bin/python3 " + path + " 2>&1");
  }
  // The values of `field` in the order of the tag (trimmed), by the engine's tag walk;
  // "<no tag>" when the table has no such tag.
  static std::vector<std::string> tag_walk(const std::string& file, const char* tag,
                                           const char* field) {
    std::vector<std::string> values;
    EngineSettings settings;
    settings_init(&settings);
    index_module_install();
    Table* t = table_open(&settings, file.c_str());
    IndexTag* it = t ? table_find_tag(t, tag) : nullptr;
    engine_set_error(&settings, 0);
    if (!it) {
      values.push_back("<no tag>");
    } else {
      table_set_tag(t, it);
      for (int r = table_top(t); r == 0 && !table_eof(t); r = table_skip(t, 1)) {
        FieldDesc* f = field_by_name(t, field);
        std::string v(field_ptr(f), static_cast<size_t>(f->length));
        v.erase(v.find_last_not_of(' ') + 1);
        v.erase(
            0, v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
        values.push_back(v);
      }
    }
    if (t) table_close(t);
    settings_release(&settings);
    return values;
  }
  // Moves the list's current row to the row of slot n (rows are in slot order).
  void down_to_slot(const harness::SharedView& view, int n) {
    std::string k;
    for (int i = 1; i < n; i++)
      if (view.slot(i).pid > 0) k += " Down";
    if (!k.empty()) keys(k);
  }
  // The pid of a process's parent, or 0.
  static pid_t parent_of(pid_t pid) {
    std::string stat = run("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(stat.c_str() + paren + 4));
  }
  // The console's process: the one slot not served by a worker of the master, or 0.
  pid_t console_pid(const harness::SharedView& view) const {
    const pid_t master = static_cast<pid_t>(server->read_pid_file()[0]);
    pid_t found = 0;
    for (int i = 1; i < view.info().slots; i++)
      if (view.slot(i).pid > 0 && parent_of(view.slot(i).pid) != master) found = view.slot(i).pid;
    return found;
  }
  // Ends the round's terminal; the next round's starts once its tmux server is gone.
  void end_terminal() {
    tmux.stop();
    const std::string ask = "tmux -L " + tmux.sock + " list-sessions >/dev/null 2>&1";
    ASSERT_TRUE(harness::wait_until([&] { return std::system(ask.c_str()) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

TEST_F(Console, MenuStatusLineAndTheLoginsSwitch) {
  start_console();
  auto rows = wait_for("Logins: Enabled");
  EXPECT_NE(rows.back().find("Status:WAITING"), std::string::npos) << dump(rows);
  menu("m", "d");  // Misc > Disable/Enable logins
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
  if (other > 0) vexaShutdown(other);
}

TEST_F(Console, ConnectionsListAndCtrlKEndsTheClientsWorker) {
  start_console();
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server->key()));
  menu("s", "c");  // Status > Connections
  auto rows = wait_for("Current logged in users");
  auto pids = view.used_pids();
  ASSERT_EQ(pids.size(), 2u) << "the console and the client";
  // The client's slot is the one served by a worker of the master.
  pid_t master = static_cast<pid_t>(server->read_pid_file()[0]);
  int client_slot = 0;
  for (int i = 1; i < view.info().slots; i++)
    if (view.slot(i).pid > 0 && parent_of(view.slot(i).pid) == master) client_slot = i;
  ASSERT_GT(client_slot, 0) << dump(rows);
  pid_t worker = view.slot(client_slot).pid;
  // Rows are in slot order; move to the client's row.
  int row = 0;
  for (int i = 1; i < client_slot; i++)
    if (view.slot(i).pid > 0) row++;
  std::string k;
  for (int i = 0; i < row; i++) k += " Down";
  if (!k.empty()) keys(k);
  keys("C-k");
  EXPECT_TRUE(harness::wait_until([&] { return view.slot(client_slot).pid != worker; }, 8000))
      << "the slot is freed\n"
      << dump(screen());
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(worker); }, 8000));
  EXPECT_TRUE(harness::process_alive(server->read_pid_file()[0])) << "the server runs on";
}

TEST_F(Console, BrowseShowsTheRowsAndDropNeedsYes) {
  vexaShutdown(conn);  // the table must not be open elsewhere for the drop
  conn = -1;
  start_console();
  menu("t", "b");  // Table > Browse
  wait_for("Aliases");
  keys("Enter");
  auto rows = wait_for("Smith");
  EXPECT_TRUE(shows("NAME                |AGE|")) << dump(rows);
  EXPECT_TRUE(shows(" Adams ")) << dump(rows);
  keys("C-x C-x");
  menu("t", "d");  // Table > Drop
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
  EXPECT_TRUE(harness::wait_until([&] { return access(file.c_str(), F_OK) != 0; }, 8000))
      << dump(screen());
}

TEST_F(Console, CreateBuildsTheTableOfAnAliasWithoutFile) {
  start_console();
  menu("t", "c");  // Table > Create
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
  ASSERT_TRUE(harness::wait_until([&] { return access(file.c_str(), F_OK) == 0; }, 8000))
      << dump(screen());
  std::string out = run("/usr/bin/python3 -c \"import dbf; t = dbf.Table('" + file +
                        "'); t.open(); print(';'.join(t.structure()))\" 2>&1");
  EXPECT_EQ(out, "title C(12)\n");
}

TEST_F(Console, CallShowsTheResultList) {
  start_console();
  menu("m", "c");  // Misc > Call stored procedure
  wait_for("Proceduress");
  keys("Enter");
  wait_for("Enter parameter for procedure:");
  keys("h i Enter");
  auto rows = wait_for("got hi");
  EXPECT_TRUE(shows("Records")) << dump(rows);
}

TEST_F(Console, ShutdownStopsTheServer) {
  start_console();
  pid_t master = static_cast<pid_t>(server->read_pid_file()[0]);
  menu("m", "s");  // Misc > Shutdown
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 10000))
      << dump(screen());
  wait_for("EXIT=1");
}

TEST_F(Console, QuitRestoresTheTerminalAndFreesTheSlot) {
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

TEST_F(Console, DesignerCreatesEveryFieldTypeAndATag) {
  start_console();
  menu("t", "c");  // Table > Create
  wait_for("Create table");
  keys("Enter");
  wait_for("INS(Ctrl-N) - Add");
  // Name, then the type popup (Enter opens it, Down picks, Enter chooses), then length
  // and decimals as the type allows, then the button.
  const struct {
    const char *keys, *row;
  } fields[] = {
      {"N A M E Enter Enter Enter 1 5 Enter Enter", "NAME | C |  15"},
      {"A M O U N T Enter Enter Down Enter 8 Enter 2 Enter Enter", "AMOUNT | N |   8 |  2"},
      {"B O R N Enter Enter Down Down Enter Enter Enter", "BORN | D |   8"},
      {"N O T E S Enter Enter Down Down Down Enter Enter Enter", "NOTES | M |  10"},
      {"O K Enter Enter Down Down Down Down Enter Enter Enter", "OK | L |   1"},
  };
  for (const auto& f : fields) {
    keys("IC");
    wait_for("Field name:");
    keys(f.keys);
    wait_for(f.row);
  }
  keys("Tab IC");  // the tag list
  wait_for("Tag name  :");
  keys("B Y N A M E Enter N A M E Tab Tab Tab Enter");
  wait_for("BYNAME | NAME |");
  keys("Tab Enter");  // Create
  std::string file = data("fresh.dbf");
  ASSERT_TRUE(harness::wait_until([&] { return access(file.c_str(), F_OK) == 0; }, 8000))
      << dump(screen());
  std::string out = python(
      "import dbfread\n"
      "t = dbfread.DBF('" +
      file +
      "')\n"
      "print(';'.join('%s %s %d %d' % (f.name, f.type, f.length, f.decimal_count) for f in "
      "t.fields))\n");
  EXPECT_EQ(out, "NAME C 15 0;AMOUNT N 8 2;BORN D 8 0;NOTES M 10 0;OK L 1 0\n");
  // Records written through the server follow the tag in the engine's walk.
  ClientTable* t = vexaOpen(conn, "fresh", 0);
  ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
  for (const char* name : {"Walker", "Baker", "Mason"}) {
    vexaBlank(t);
    vexaAssign(vexaField(t, "NAME"), name);
    vexaAssign(vexaField(t, "AMOUNT"), "12.50");
    vexaAssign(vexaField(t, "BORN"), "20240229");
    vexaAssign_char(vexaField(t, "OK"), 'T');
    ASSERT_EQ(vexaAppend(t), 0) << vexaErr_Text(vexaErrno());
  }
  vexaClose(t);
  EXPECT_EQ(tag_walk(file, "BYNAME", "NAME"),
            (std::vector<std::string>{"Baker", "Mason", "Walker"}));
  out = python(
      "import dbfread\n"
      "for r in dbfread.DBF('" +
      file +
      "'):\n"
      "    print(r['NAME'], r['AMOUNT'], r['BORN'], r['OK'])\n");
  EXPECT_EQ(
      out, "Walker 12.5 2024-02-29 True\nBaker 12.5 2024-02-29 True\nMason 12.5 2024-02-29 True\n");
}

// Smith with a memo, Adams deleted: the records the structure change must keep.
void mark_people(int conn) {
  ClientTable* t = vexaOpen(conn, "people", 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(vexaGo(t, 1), 0);
  const std::string memo = "Smith's notes, " + std::string(700, 'n');
  ASSERT_GE(vexaReplaceMemo(t, "NOTES", memo.c_str(), static_cast<int32_t>(memo.size())), 0)
      << vexaErr_Text(vexaErrno());
  ASSERT_EQ(vexaGo(t, 2), 0);
  ASSERT_EQ(vexaDelete(t), 0);
  vexaClose(t);
}

TEST_F(Console, ModifyStructureKeepsLiveRecordsMemosAndDeletedMarks) {
  mark_people(conn);
  start_console();
  menu("t", "m");  // Table > Modify structure
  wait_for("Modify structure");
  keys("Enter");
  auto rows = wait_for("Modification of people");
  EXPECT_TRUE(shows("NAME | C |  20 |  0")) << dump(rows);
  EXPECT_TRUE(shows("NOTES | M |  10 |  0")) << dump(rows);
  EXPECT_TRUE(shows("NAME | NAME |")) << dump(rows);
  keys("IC");
  wait_for("Field name:");
  keys("C I T Y Enter Enter Enter 8 Enter Enter");
  wait_for("CITY | C |   8");
  keys("Tab Tab Enter");  // Modify
  ASSERT_TRUE(
      harness::wait_until([&] { return access(data("people.bak").c_str(), F_OK) == 0; }, 8000))
      << dump(screen());
  wait_for("About  Status  Table  Misc  Configure  Quit");
  std::string out = python(
      "import dbf\n"
      "t = dbf.Table('" +
      data("people.dbf") +
      "')\n"
      "t.open()\n"
      "print(';'.join(t.structure()))\n"
      "for r in t:\n"
      "    print(('*' if dbf.is_deleted(r) else ' ') + r['name'].strip() + '|' + "
      "str(len(r['notes'])) + '|' + r['notes'][:14] + '|' + r['city'].strip())\n");
  EXPECT_EQ(out,
            "name C(20);city C(8);age N(3,0);notes M\n"
            " Smith|715|Smith's notes,|\n"
            "*Adams|0||\n");
  EXPECT_EQ(tag_walk(data("people.dbf"), "NAME", "NAME"),
            (std::vector<std::string>{"Adams", "Smith"}));
  EXPECT_TRUE(temp_entries().empty()) << "the work directory is gone: " << temp_entries().size();
  // The console gave the table back: a client opens it and reads the memo.
  ClientTable* t = vexaOpen(conn, "people", 0);
  ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
  ASSERT_EQ(vexaGo(t, 1), 0);
  int32_t length = 0;
  const char* memo = vexaMemoValue(t, "NOTES", &length);
  EXPECT_EQ(length, 715);
  EXPECT_EQ(std::string(memo ? memo : "", 14), "Smith's notes,");
  vexaClose(t);
}

TEST_F(Console, ModifyWithATagMadeUniqueRefusesDuplicatesAndKeepsTheTable) {
  ClientTable* t = vexaOpen(conn, "people", 0);
  ASSERT_NE(t, nullptr);
  vexaBlank(t);
  vexaAssign(vexaField(t, "NAME"), "Smith");
  ASSERT_EQ(vexaAppend(t), 0);
  vexaClose(t);
  std::string before = run("md5sum < '" + data("people.dbf") + "'");
  start_console();
  menu("t", "m");
  wait_for("Modify structure");
  keys("Enter");
  wait_for("Modification of people");
  keys("Tab Enter");  // the tag row, changed in the tag form
  wait_for("Tag name  :");
  keys("Tab Tab Tab Space Tab Enter");  // "Unique" checked, Update
  auto rows = wait_for("Modification of people");
  EXPECT_EQ(tmux.screen()[5].find("NAME | NAME |"), std::string::npos)
      << "Update changes the row, adds none\n"
      << dump(rows);
  keys("Tab Enter");  // Modify
  wait_for("Error during copying records:");
  keys("Space");
  rows = wait_for("Modification of people");
  EXPECT_TRUE(shows("NAME | C |  20 |  0")) << "the designer keeps its rows\n" << dump(rows);
  EXPECT_EQ(run("md5sum < '" + data("people.dbf") + "'"), before);
  EXPECT_NE(access(data("people.bak").c_str(), F_OK), 0) << "nothing was backed up";
  EXPECT_TRUE(temp_entries().empty());
  EXPECT_EQ(tag_walk(data("people.dbf"), "NAME", "NAME"),
            (std::vector<std::string>{"Adams", "Smith", "Smith"}));
}

TEST_F(Console, AFailedModifyKeepsTheDesignerAndCancelGivesTheTableBack) {
  start_console();
  menu("t", "m");
  wait_for("Modify structure");
  keys("Enter");
  wait_for("Modification of people");
  keys("DC");  // remove the field NAME: the tag NAME now names a field that is gone
  wait_for("Remove field?");
  keys("Enter");
  keys("Tab Tab Enter");  // Modify
  auto rows = wait_for("Cannot create table:-");
  EXPECT_TRUE(shows("Unrecognized field name")) << "the code's text beside its number\n"
                                                << dump(rows);
  keys("Space");
  rows = wait_for("Modification of people");
  EXPECT_TRUE(shows("AGE | N |   3 |  0")) << dump(rows);
  EXPECT_FALSE(shows("NAME | C |  20")) << "the rows stay as they were typed\n" << dump(rows);
  // The designer still holds the table; Cancel gives it back to the other connections.
  keys("Tab Enter");
  wait_for("About  Status  Table  Misc  Configure  Quit");
  ClientTable* t = nullptr;
  ASSERT_TRUE(
      harness::wait_until([&] { return (t = vexaOpen(conn, "people", 0)) != nullptr; }, 8000))
      << vexaErr_Text(vexaErrno()) << "\n"
      << dump(screen());
  vexaClose(t);
}

// Every way out of Modify structure gives the table back: Ctrl-X out of the designer, and
// the console ended with the designer open (SIGKILL, SIGHUP, SIGTERM). Another client's
// OPEN is refused while the designer holds the table and goes through within seconds after.
TEST_F(Console, EveryWayOutOfModifyStructureGivesTheTableBack) {
  const struct {
    const char* way;
    int signal;  // 0: the keys
  } ways[] = {{"Ctrl-X", 0}, {"SIGKILL", SIGKILL}, {"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM}};
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server->key()));
  auto console_pid = [&] { return Console::console_pid(view); };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    // The console of the round before has let its slot go.
    ASSERT_TRUE(harness::wait_until([&] { return console_pid() == 0; }));
    start_console();
    menu("t", "m");
    wait_for("Modify structure");
    keys("Enter");
    wait_for("Modification of people");
    EXPECT_EQ(vexaOpen(conn, "people", 0), nullptr) << "the designer holds the table";
    EXPECT_EQ(vexaErrno(), ERR_OPENED_BY_ANOTHER);
    if (w.signal == 0) {
      keys("C-x");
      wait_for("About  Status  Table  Misc  Configure  Quit");
    } else {
      const pid_t console = console_pid();
      ASSERT_GT(console, 0);
      kill(console, w.signal);
      ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(console); }, 8000));
    }
    ClientTable* t = nullptr;
    ASSERT_TRUE(
        harness::wait_until([&] { return (t = vexaOpen(conn, "people", 0)) != nullptr; }, 5000))
        << vexaErr_Text(vexaErrno()) << "\n"
        << dump(screen());
    vexaClose(t);
    ASSERT_NO_FATAL_FAILURE(end_terminal());
  }
}

TEST_F(Console, AConsoleWhoseMasterEndedStopsWritingAndOffersToQuit) {
  start_console();
  vexaShutdown(conn);  // the test's own connection goes before the server does
  conn = -1;
  pid_t master = server->master();
  ASSERT_GT(master, 0);
  kill(master, SIGKILL);
  ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 10000));
  server->forget_master();
  auto rows = wait_for("The server's master has ended. Quit the console?", 15000);
  EXPECT_TRUE(shows("the console writes nothing")) << dump(rows);
  keys("Enter");  // Quit
  wait_for("EXIT=");
}

// A dialog running its own loop when the master is killed: the check runs from the idle
// tick there, the console says the master has ended and offers to quit from inside it.
// Quit ends the console; Stay keeps the dialog, and what it does then writes nothing.
struct Step {
  const char* keys;
  const char* shown;  // what the console answers them
};

struct DialogCase {
  const char* term;
  const char* open;  // menu entry and item letters, then keys to reach the dialog
  const char* item;
  const char* reach;
  const char* shown;   // a text of the dialog
  Step after_stay[3];  // keys that would write, after Stay (null keys: none)
};

class ConsoleDialog : public Console, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(ConsoleDialog, TheMasterKilledInsideADialogIsSeenThereAndNothingIsWritten) {
  const DialogCase& c = GetParam();
  vexaShutdown(conn);  // the drop needs the table closed elsewhere; the test's worker goes
  conn = -1;
  start_console("-t1", c.term);
  menu(c.open, c.item);
  wait_for("Aliases");
  keys("Enter");
  if (*c.reach) {
    wait_for("Smith");
    keys(c.reach);
  }
  wait_for(c.shown);
  const std::string before = file_bytes(data("people.dbf"));
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(kill_master());
  auto rows = wait_for("The server's master has ended. Quit the console?", 15000);
  EXPECT_TRUE(shows("the console writes nothing")) << dump(rows);
  keys("Tab Enter");  // Stay: the dialog is there again
  wait_for(c.shown);
  EXPECT_FALSE(shows("Quit the console?")) << dump(screen());
  for (const Step& step : c.after_stay)
    if (step.keys) {
      keys(step.keys);
      wait_for(step.shown);
    }
  EXPECT_EQ(file_bytes(data("people.dbf")), before) << dump(screen());
  EXPECT_EQ(access(data("people.bak").c_str(), F_OK), -1) << "nothing was rebuilt";
  EXPECT_EQ(people_rows(), " Smith\n Adams\n");
}

// The refusal as the grid's wait window shows it (cut to 57 characters).
const char kRefused[] = ":-1078 Server's master has ended";

const DialogCase kDialogs[] = {
    // Drop's confirmation (a message box); Yes after Stay drops nothing.
    {"screen",
     "t",
     "d",
     "",
     "Do you want drop this table?",
     {{"Enter", "Error droping table:-1078 Server's master has ended"}, {}, {}}},
    // The browse form (a modal form) with Goto's input box open; after Stay the box is
    // left and DEL with Yes marks nothing.
    {"xterm",
     "t",
     "b",
     "C-g",
     "Enter record number:",
     {{"C-x DC", "Do you want delete record?"}, {"Enter", "Cannot delete"}, {}}},
    // The designer of Modify structure (a modal form): a field added after Stay, and its
    // Modify rebuilds nothing.
    {"vt100",
     "t",
     "m",
     "",
     "Modification of people",
     {{"IC", "Field name:"},
      {"C I T Y Enter Enter Enter 8 Enter Enter", "CITY | C |   8"},
      {"Tab Tab Enter", "Cannot modify table:-1078 Server's master has ended"}}},
};

INSTANTIATE_TEST_SUITE_P(Dialogs, ConsoleDialog, ::testing::ValuesIn(kDialogs));

TEST_P(ConsoleDialog, QuitFromInsideTheDialogEndsTheConsole) {
  const DialogCase& c = GetParam();
  vexaShutdown(conn);
  conn = -1;
  start_console("-t1", c.term);
  menu(c.open, c.item);
  wait_for("Aliases");
  keys("Enter");
  if (*c.reach) {
    wait_for("Smith");
    keys(c.reach);
  }
  wait_for(c.shown);
  ASSERT_NO_FATAL_FAILURE(kill_master());
  wait_for("The server's master has ended. Quit the console?", 15000);
  keys("Enter");  // Quit
  wait_for("EXIT=1");
}

// Writes of the console's own between the kill and the next idle tick (a minute away
// here): each checks the master first and is refused with its registered text; the file
// stays as it was.
class ConsoleWrites : public Console, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConsoleWrites, AWriteAfterTheMasterWasKilledIsRefusedBeforeTheIdleTick) {
  vexaShutdown(conn);
  conn = -1;
  start_console("-t600", GetParam());
  menu("t", "b");
  wait_for("Aliases");
  keys("Enter");
  wait_for("Smith");
  const std::string before = file_bytes(data("people.dbf"));
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(kill_master());
  keys("DC");
  wait_for("Do you want delete record?");
  keys("Enter");
  auto rows = wait_for(std::string("Cannot delete record") + kRefused);
  EXPECT_FALSE(shows("*Smith")) << dump(rows);
  keys("Space");
  keys("Enter");
  wait_for("Field Value:");
  keys("Enter End BSpace BSpace BSpace BSpace BSpace B a k e r Enter Enter");
  wait_for(std::string("Cannot change record") + kRefused);
  keys("Space");
  EXPECT_EQ(file_bytes(data("people.dbf")), before) << dump(screen());
  EXPECT_EQ(people_rows(), " Smith\n Adams\n");
  EXPECT_FALSE(shows("The server's master has ended. Quit the console?"))
      << "no idle tick came between";
}

INSTANTIATE_TEST_SUITE_P(Terminals, ConsoleWrites, ::testing::Values("screen", "xterm", "vt100"));

TEST_F(Console, ModifyIsRefusedWhileAClientHoldsTheTable) {
  ClientTable* held = vexaOpen(conn, "people", 0);
  ASSERT_NE(held, nullptr);
  start_console();
  menu("t", "m");
  wait_for("Modify structure");
  keys("Enter");
  // Refused with a message, whoever holds it (a client, another console's Modify).
  wait_for("Cannot modify table");
  EXPECT_FALSE(shows("Modification of")) << dump(screen());
  vexaClose(held);
}

// Two administrators change one table's structure: the second console's Modify is refused
// with a message while the first one's designer holds the table; once the first has
// changed it, the second's change is refused while the first one's backups stand, so the
// table keeps the first change and the backups stay the table before it.
TEST_F(Console, TwoConsolesModifyingOneTableNeverUndoEachOther) {
  tmuxtest::Session second{"vexaconsole2", 150};
  start_console();
  ASSERT_NO_FATAL_FAILURE(start_console_in(second));
  const std::string before = people_rows();
  menu("t", "m");
  wait_for("Modify structure");
  keys("Enter");
  wait_for("Modification of people");
  // The second console while the first one's designer holds the table.
  second.keys("F10 t");
  second.keys("m");
  second.wait_for("Modify structure");
  second.keys("Enter");
  auto rows = second.wait_for("Cannot modify table");
  EXPECT_FALSE(second.shows("Modification of")) << dump(rows);
  second.keys("Space");
  second.keys("C-x");
  second.wait_for("About  Status  Table  Misc  Configure  Quit");
  // The first adds CITY.
  keys("IC");
  wait_for("Field name:");
  keys("C I T Y Enter Enter Enter 8 Enter Enter");
  wait_for("CITY | C |   8");
  keys("Tab Tab Enter");  // Modify
  ASSERT_TRUE(
      harness::wait_until([&] { return access(data("people.bak").c_str(), F_OK) == 0; }, 8000))
      << dump(screen());
  wait_for("About  Status  Table  Misc  Configure  Quit");
  const std::string first_backup = file_bytes(data("people.bak"));
  // The second now gets the designer (on the new structure) and adds ZIP: refused.
  second.keys("F10 t");
  second.keys("m");
  second.wait_for("Modify structure");
  second.keys("Enter");
  rows = second.wait_for("Modification of people");
  EXPECT_NE(dump(rows).find("CITY | C |   8"), std::string::npos) << dump(rows);
  second.keys("IC");
  second.wait_for("Field name:");
  second.keys("Z I P Enter Enter Enter 5 Enter Enter");
  second.wait_for("ZIP | C |   5");
  second.keys("Tab Tab Enter");  // Modify
  rows = second.wait_for("Cannot modify table:-1079");
  EXPECT_NE(dump(rows).find("Backups of an earlier change"), std::string::npos)
      << dump(rows);
  second.keys("Space");
  second.wait_for("Modification of people");
  second.keys("Tab Enter");  // Cancel
  second.wait_for("About  Status  Table  Misc  Configure  Quit");
  EXPECT_EQ(file_bytes(data("people.bak")), first_backup) << "the first change's backup stays";
  const std::string fields = python(
      "import dbf\n"
      "for name in ('" +
      data("people.dbf") +
      "',):\n"
      "    t = dbf.Table(name)\n"
      "    t.open(dbf.READ_ONLY)\n"
      "    print(' '.join(t.field_names))\n");
  EXPECT_EQ(fields, "name city age notes\n");
  EXPECT_EQ(people_rows(), before);
}

// A client opens and writes in a loop while the console modifies the table (held in its
// install for a while): no OPEN gets in before the files are exchanged, and every write
// answered done is in the new table, none in the backup.
TEST_F(Console, ModifyKeepsTheTableUntilItsFilesAreExchanged) {
  ClientTable* t = vexaOpen(conn, "people", 0);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 3000; i++) {
    vexaBlank(t);
    vexaAssign(vexaField(t, "NAME"), ("Old" + std::to_string(i)).c_str());
    ASSERT_EQ(vexaAppend(t), 0);
  }
  vexaClose(t);
  const std::string hold = server->home() + "/modify.hold";
  FILE* h = std::fopen(hold.c_str(), "w");
  ASSERT_NE(h, nullptr);
  std::fclose(h);
  console_env = "VEXA_MODIFY_HOLD_FILE=" + hold + " ";
  start_console();
  menu("t", "m");
  wait_for("Modify structure");
  keys("Enter");
  wait_for("Modification of people");
  keys("IC");
  wait_for("Field name:");
  keys("C I T Y Enter Enter Enter 8 Enter Enter");
  wait_for("CITY | C |   8");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::string> done;  // names whose APPEND was answered done (the writer's)
  std::thread writer([&] {
    const int c = vexaConnect(nullptr);
    if (c <= 0) return;
    for (int round = 0; !stop.load(); round++) {
      ClientTable* w = vexaOpen(c, "people", 0);
      if (!w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const std::string name = "W" + std::to_string(round);
      vexaBlank(w);
      vexaAssign(vexaField(w, "NAME"), name.c_str());
      if (vexaAppend(w) == 0) {
        done.push_back(name);
        answered++;
      }
      vexaClose(w);
    }
    vexaShutdown(c);
  });
  keys("Tab Tab Enter");  // Modify
  // The console holds the table in its install while the hold file exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  unlink(hold.c_str());
  wait_for("About  Status  Table  Misc  Configure  Quit", 20000);
  // The writer goes on in the new table for a few writes.
  const int before = answered.load();
  EXPECT_TRUE(harness::wait_until([&] { return answered.load() >= before + 3; }, 10000));
  stop = true;
  writer.join();
  const std::string rows = people_rows();
  // The reader takes a table by its .dbf and .fpt names: the backup is read as a copy.
  const std::string copy = server->home() + "/backup";
  const std::string backup = python(
      "import dbf, shutil\n"
      "shutil.copy('" +
      data("people.bak") + "', '" + copy +
      ".dbf')\n"
      "shutil.copy('" +
      data("people.bpt") + "', '" + copy +
      ".fpt')\n"
      "t = dbf.Table('" +
      copy +
      ".dbf')\n"
      "t.open(dbf.READ_ONLY)\n"
      "print(len(t))\n");
  EXPECT_EQ(backup, "3002\n") << "a write went into the backup";
  for (const std::string& name : done)
    EXPECT_NE(rows.find(" " + name + "\n"), std::string::npos) << name << " answered done, lost";
  EXPECT_NE(rows.find(" Old2999\n"), std::string::npos);
}

// The terminal going away (SIGHUP) or a kill (SIGTERM) while Modify exchanges the files
// ends the console only once the exchange is done: the table is the new one, whole, with
// every record, and another client opens it as soon as the console is gone.
TEST_F(Console, ASignalDuringTheExchangeOfModifyWaitsForItsEnd) {
  const struct {
    const char* field;
    const char* keys;
    int signal;
  } rounds[] = {{"CITY", "C I T Y Enter Enter Enter 8 Enter Enter", SIGHUP},
                {"ZIP", "Z I P Enter Enter Enter 5 Enter Enter", SIGTERM}};
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server->key()));
  auto console_pid = [&] { return Console::console_pid(view); };
  const std::string hold = server->home() + "/modify.hold";
  console_env = "VEXA_MODIFY_HOLD_FILE=" + hold + " ";
  const std::string before = people_rows();
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.field);
    ASSERT_TRUE(harness::wait_until([&] { return console_pid() == 0; }));
    FILE* h = std::fopen(hold.c_str(), "w");
    ASSERT_NE(h, nullptr);
    std::fclose(h);
    start_console();
    menu("t", "m");
    wait_for("Modify structure");
    keys("Enter");
    wait_for("Modification of people");
    keys("IC");
    wait_for("Field name:");
    keys(r.keys);
    wait_for(std::string(r.field) + " | C |");
    const pid_t console = console_pid();
    ASSERT_GT(console, 0);
    keys("Tab Tab Enter");  // Modify: the install holds while the file exists
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(console, r.signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(harness::process_alive(console)) << "ended in the middle of the exchange";
    unlink(hold.c_str());
    ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(console); }, 15000));
    const std::string fields = python(
        "import dbf\n"
        "t = dbf.Table('" +
        data("people.dbf") +
        "')\n"
        "t.open(dbf.READ_ONLY)\n"
        "print(' '.join(t.field_names))\n");
    std::string lower = r.field;
    for (char& c : lower) c = (char)std::tolower((unsigned char)c);
    EXPECT_NE(fields.find(lower), std::string::npos) << fields;
    EXPECT_EQ(people_rows(), before);
    ClientTable* t = nullptr;
    ASSERT_TRUE(
        harness::wait_until([&] { return (t = vexaOpen(conn, "people", 0)) != nullptr; }, 8000))
        << vexaErr_Text(vexaErrno());
    EXPECT_NE(vexaField(t, r.field), nullptr) << "the new field is there";
    vexaClose(t);
    ASSERT_NO_FATAL_FAILURE(end_terminal());
    // The next change needs the backup names free: they are moved away as by hand.
    ASSERT_EQ(rename(data("people.bak").c_str(), data(std::string("bak-") + r.field).c_str()), 0);
    ASSERT_EQ(rename(data("people.bpt").c_str(), data(std::string("bpt-") + r.field).c_str()), 0);
  }
}

// The console killed outright (SIGKILL: nothing deferred, nothing undone) in the middle of
// Modify's exchange, held before one of its moves, with its work directory beside the data
// and on a tmpfs: the server's next OPEN finds the new table (stopped once the new files
// were complete beside the table) or the old one (stopped while they were copied there),
// whole, and nothing of the swap is left in data/.
TEST_F(Console, AConsoleKilledInTheExchangeLeavesATableTheServerOpens) {
  const struct {
    int step;  // the move the exchange is held before
    bool tmpfs;
    const char* field;
    const char* keys;
    const char* reached;  // in data/ once the exchange is held there
    bool installed;
  } rounds[] = {{5, false, "CITY", "C I T Y Enter Enter Enter 8 Enter Enter", "people.bak", true},
                {2, true, "ZIP", "Z I P Enter Enter Enter 5 Enter Enter", "people.dbf.swapin",
                 false}};
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server->key()));
  auto console_pid = [&] { return Console::console_pid(view); };
  const std::string hold = server->home() + "/modify.hold";
  const std::string before = people_rows();
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.field);
    std::string shm;
    if (r.tmpfs) {
      char tmpl[] = "/dev/shm/vexaconsoleXXXXXX";
      struct stat home {}, there {};
      if (!mkdtemp(tmpl)) continue;
      shm = tmpl;
      if (stat(server->home().c_str(), &home) != 0 || stat(shm.c_str(), &there) != 0 ||
          home.st_dev == there.st_dev) {
        rmdir(shm.c_str());
        continue;  // no tmpfs on another file system: the round cannot be made here
      }
      console_temp = shm;
    }
    ASSERT_TRUE(harness::wait_until([&] { return console_pid() == 0; }));
    FILE* h = std::fopen(hold.c_str(), "w");
    ASSERT_NE(h, nullptr);
    std::fclose(h);
    console_env = "VEXA_MODIFY_HOLD_FILE=" + hold +
                  " VEXA_MODIFY_HOLD_STEP=" + std::to_string(r.step) + " ";
    start_console();
    menu("t", "m");
    wait_for("Modify structure");
    keys("Enter");
    wait_for("Modification of people");
    keys("IC");
    wait_for("Field name:");
    keys(r.keys);
    wait_for(std::string(r.field) + " | C |");
    const pid_t console = console_pid();
    ASSERT_GT(console, 0);
    keys("Tab Tab Enter");  // Modify
    ASSERT_TRUE(
        harness::wait_until([&] { return access(data(r.reached).c_str(), F_OK) == 0; }, 10000))
        << dump(screen());
    kill(console, SIGKILL);
    ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(console); }, 10000));
    unlink(hold.c_str());
    ClientTable* t = nullptr;
    ASSERT_TRUE(
        harness::wait_until([&] { return (t = vexaOpen(conn, "people", 0)) != nullptr; }, 8000))
        << vexaErr_Text(vexaErrno());
    EXPECT_EQ(vexaField(t, r.field) != nullptr, r.installed);
    vexaClose(t);
    EXPECT_EQ(run("ls -A '" + server->home() + "/data' | grep -e swap -e copy"), "");
    EXPECT_EQ(people_rows(), before);
    ASSERT_NO_FATAL_FAILURE(end_terminal());
    console_temp.clear();
    if (!shm.empty()) std::system(("rm -rf '" + shm + "'").c_str());
    rename(data("people.bak").c_str(), data(std::string("bak-") + r.field).c_str());
    rename(data("people.bpt").c_str(), data(std::string("bpt-") + r.field).c_str());
  }
}

TEST_F(Console, ReindexAndNewIndexActOnTheIndexFile) {
  // A record written past the index (production index not opened): the tag misses it.
  {
    EngineSettings settings;
    settings_init(&settings);
    index_module_install();
    settings.open_production_index = 0;
    Table* t = table_open(&settings, data("people.dbf").c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "NAME"), "Baker");
    field_assign_str(field_by_name(t, "AGE"), "7");
    ASSERT_EQ(table_append(t), 0);
    // A second index file with the tag AGE, for New index.
    const TagDef tags[] = {{"AGE", "AGE", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    IndexFile* ix = index_create(t, data("byage.cdx").c_str(), tags);
    ASSERT_NE(ix, nullptr);
    index_close(ix);
    table_close(t);
    settings_release(&settings);
  }
  ASSERT_EQ(tag_walk(data("people.dbf"), "NAME", "NAME"),
            (std::vector<std::string>{"Adams", "Smith"}));
  start_console();
  menu("t", "r");  // Table > Reindex
  wait_for("Reindex table");
  keys("Enter");
  wait_for("Successfully reindexed.");
  EXPECT_EQ(tag_walk(data("people.dbf"), "NAME", "NAME"),
            (std::vector<std::string>{"Adams", "Baker", "Smith"}));
  keys("C-x");
  menu("t", "n");  // Table > New index
  wait_for("New Index");
  keys("Enter");
  wait_for("Enter path to new index:");
  keys(data("byage.cdx") + " Enter");
  ASSERT_TRUE(
      harness::wait_until([&] { return access(data("byage.cdx").c_str(), F_OK) != 0; }, 8000))
      << dump(screen());
  EXPECT_EQ(tag_walk(data("people.dbf"), "NAME", "NAME"), std::vector<std::string>{"<no tag>"});
  EXPECT_EQ(tag_walk(data("people.dbf"), "AGE", "NAME"),
            (std::vector<std::string>{"Smith", "Adams", "Baker"}))
      << "blank ages first, in record order";
}

TEST_F(Console, ExchangeAndAddAliasAreSeenByANewLogin) {
  ASSERT_TRUE(create_people(server->home(), "other"));
  ASSERT_TRUE(create_people(server->home(), "extra"));
  {
    EngineSettings settings;
    settings_init(&settings);
    Table* t = table_open(&settings, data("other.dbf").c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "NAME"), "Other");
    ASSERT_EQ(table_append(t), 0);
    table_close(t);
    settings_release(&settings);
  }
  start_console();
  menu("t", "a");  // Table > Add new alias
  wait_for("Add new alias");
  keys("e x t r a Tab " + data("extra.dbf") + " Tab Enter");
  wait_for("About  Status  Table  Misc  Configure  Quit");
  menu("t", "e");  // Table > Exchange
  wait_for("Exchange table");
  keys("Enter");
  wait_for("Enter path to new table:");
  keys(data("other.dbf") + " Enter");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int other = vexaConnect(nullptr);
  ASSERT_GT(other, 0);
  struct Logout {
    int socket;
    ~Logout() { vexaShutdown(socket); }
  } logout{other};
  ClientTable* t = vexaOpen(other, "people", 0);
  ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
  ASSERT_EQ(vexaGo(t, 1), 0);
  EXPECT_EQ(std::string(vexaStr(vexaField(t, "NAME"))).substr(0, 6), "Other ")
      << "people stands for other.dbf";
  ClientTable* extra = vexaOpen(other, "extra", 0);
  ASSERT_NE(extra, nullptr) << "the added alias opens for a new login: "
                            << vexaErr_Text(vexaErrno());
  EXPECT_EQ(vexaReccount(extra), 0);
}

TEST_F(Console, OpenedTablesStructureAndConnectionInfoShowAClientsTable) {
  ClientTable* held = vexaOpen(conn, "people", 0);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(vexaTop(held), 0);
  start_console();
  menu("s", "o");  // Status > Opened tables
  auto rows = wait_for("Current opened tables");
  EXPECT_TRUE(shows("people")) << dump(rows);
  EXPECT_TRUE(shows("Normal")) << dump(rows);
  keys("Enter");
  rows = wait_for("Structure of table");
  EXPECT_TRUE(shows("Data File: people")) << dump(rows);
  EXPECT_TRUE(shows("Number of Records: 2")) << dump(rows);
  EXPECT_TRUE(shows("Number of Fields : 3")) << dump(rows);
  EXPECT_TRUE(shows(" 0  | NAME        |    C    |   20  |    0  |")) << dump(rows);
  EXPECT_TRUE(shows(" 2  | NOTES       |    M    |   10  |    0  |")) << dump(rows);
  keys("C-x C-x");
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server->key()));
  pid_t master = static_cast<pid_t>(server->read_pid_file()[0]);
  int client_slot = 0;
  for (int i = 1; i < view.info().slots; i++)
    if (view.slot(i).pid > 0 && parent_of(view.slot(i).pid) == master) client_slot = i;
  ASSERT_GT(client_slot, 0);
  menu("s", "c");  // Status > Connections
  wait_for("Current logged in users");
  down_to_slot(view, client_slot);
  keys("Enter");
  rows = wait_for("Connection info");
  EXPECT_TRUE(shows("Last command:")) << dump(rows);
  EXPECT_TRUE(shows("vexaTop")) << dump(rows);
  EXPECT_TRUE(shows("in table:")) << dump(rows);
  EXPECT_TRUE(shows("1|people")) << dump(rows);
  vexaClose(held);
}

TEST_F(Console, CtrlKOnAStaleSlotSendsNoSignal) {
  pid_t bystander = fork();
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(bystander, 0);
  start_console();
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server->key()));
  // A slot that names a process which is no worker of this server (a pid reused after
  // the worker ended looks the same).
  int id = shmget(server->key(), 0, 0);
  ASSERT_GE(id, 0);
  auto* segment = static_cast<unsigned char*>(shmat(id, nullptr, 0));
  ASSERT_NE(segment, reinterpret_cast<unsigned char*>(-1));
  int stale = 0;
  for (int i = view.info().slots - 1; i > 0 && !stale; i--)
    if (view.slot(i).pid == 0) stale = i;
  ASSERT_GT(stale, 0);
  auto* slot = reinterpret_cast<ConnectionSlot*>(segment + static_cast<size_t>(stale) *
                                                               sizeof(ConnectionSlot));
  std::snprintf(slot->user, sizeof slot->user, "stale");
  slot->last_activity = static_cast<int32_t>(time(nullptr));
  slot->pid = bystander;
  menu("s", "c");
  auto rows = wait_for("stale");
  down_to_slot(view, stale);
  keys("C-k");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  int status = 0;
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the bystander got no signal";
  EXPECT_TRUE(shows("Current logged in users")) << "the console runs on\n" << dump(screen());
  slot->pid = 0;
  shmdt(segment);
  kill(bystander, SIGKILL);
  waitpid(bystander, &status, 0);
}

TEST_F(Console, WithoutAServerItStartsWhenTheConfigurationExists) {
  std::string out =
      run("VEXAHOME=" + server->home() + " " VEXACONSOLE_PATH " -i" +
          std::to_string(harness::free_ipc_key()) + " -snothing </dev/null 2>&1; echo status=$?");
  EXPECT_NE(out.find("Cannot connect to vexa server:-1028:"), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  out = run("VEXAHOME=/nonexistent/bin/ " VEXACONSOLE_PATH " -i" +
            std::to_string(harness::free_ipc_key()) + " </dev/null 2>&1; echo status=$?");
  EXPECT_NE(out.find("Cannot find /nonexistent/etc/vexa.conf"), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

}  // namespace

#else
TEST(Console, NeedsTheServerAndTheConsole) { GTEST_SKIP() << "vexad or vexaconsole not built"; }
#endif
