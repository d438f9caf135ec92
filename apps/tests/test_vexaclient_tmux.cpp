// vexaclient as a user meets it: tmux at 80 x 25 (TERM=screen) against a real vexad over
// TCP (VEXAHOST, VEXAPORT). Browse, change, delete, a refused change under another
// connection's record lock, Create, Drop, Call, Add new alias, resize and quit; the table
// files are checked with python3-dbf. Skipped without tmux or python3-dbf.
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

#if defined(VEXAD_PATH) && defined(VEXACLIENT_PATH)
#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "apps/tests/people_table.h"
#include "server/tests/server_harness.h"

namespace {

// An absolute interpreter path is used both to probe for the dbf module and to run the checking
// scripts, so whichever python3 comes first on PATH plays no part.
const char* const kPython = "/usr/bin/python3";

using tmuxtest::dump;
using tmuxtest::run;

// Both tools are needed: tmux drives the client, and python3 with the dbf module reads the table
// files back. Any nonzero exit from the "import dbf" probe counts as not installed.
bool have_tools() {
  return tmuxtest::have_tmux() &&
         std::system((std::string(kPython) + " -c 'import dbf' >/dev/null 2>&1").c_str()) == 0;
}

// A name other than "people", such as "spare", gives a table file that no alias in the server
// configuration points at.
bool create_people(const std::string& home, const std::string& name = "people") {
  return peopletest::create_people(home, name, peopletest::kEveryType);
}

// Each test gets a fresh server. Its configuration maps people and fresh to files under data,
// registers the procedure echo and lets the current user create and drop tables. SetUp also opens
// its own connection and appends three records, and some tests use that connection as a second
// user.
class Client : public ::testing::Test {
 protected:
  std::unique_ptr<harness::Server> server;
  tmuxtest::Session tmux{"vexaclient", 150};
  // Holds the handle from vexaConnect, or -1 for none. TearDown only shuts down a positive handle,
  // so a test that closes the connection itself sets this back to -1.
  int conn = -1;

  void SetUp() override {
    // A skip here leaves conn at -1 and server empty, which TearDown handles without touching a
    // server.
    if (!have_tools()) GTEST_SKIP() << "tmux or python3-dbf is not installed";
    std::string user = harness::current_user();
    server = std::make_unique<harness::Server>(
        "alias = people data/people.dbf\n"
        "alias = fresh data/fresh.dbf\n"
        "procedure = echo, echo\n"
        "create_allow = " +
        user +
        "\n"
        "drop_allow = " +
        user + "\n");
    // The table file must exist before the server starts, so that the alias people resolves.
    ASSERT_TRUE(create_people(server->home()));
    {
      // Defines echo in etc/vexa.sl under the server home. It returns its string parameter
      // prefixed with "got ", which the Call test looks for.
      FILE* f = std::fopen((server->home() + "/etc/vexa.sl").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("define echo() { vexaStr2Result(\"got \" + vexaParamStr); }\n", f);
      std::fclose(f);
    }
    ASSERT_TRUE(server->start()) << server->log_text();
    // These are set before vexaConnect(nullptr), which is given no host or port of its own.
    setenv("VEXAHOST", "127.0.0.1", 1);
    setenv("VEXAPORT", std::to_string(server->port()).c_str(), 1);
    conn = vexaConnect(nullptr);
    ASSERT_GT(conn, 0) << vexaErr_Text(vexaErrno());
    ClientTable* t = vexaOpen(conn, "people", 0);
    ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
    // Appended in this order, so the grid rows are Smith, Adams, Jones. Tests address them by
    // position: Enter on the first row opens Smith, and Down Enter opens Adams.
    const struct {
      const char* name;
      int age;
    } people[] = {{"Smith", 42}, {"Adams", 30}, {"Jones", 55}};
    for (const auto& p : people) {
      vexaBlank(t);
      vexaAssign(vexaField(t, "NAME"), p.name);
      vexaAssign_long(vexaField(t, "AGE"), p.age);
      vexaAssign(vexaField(t, "BORN"), "19991231");
      vexaAssign_char(vexaField(t, "OK"), 'T');
      ASSERT_EQ(vexaAppend(t), 0) << vexaErr_Text(vexaErrno());
    }
    // Flushed so the three records are in the file before the client browses it or python reads
    // it.
    vexaFlush(t);
  }
  void TearDown() override {
    // The client and this connection are closed before the server goes away.
    tmux.stop();
    if (conn > 0) vexaShutdown(conn);
    unsetenv("VEXAHOST");
    unsetenv("VEXAPORT");
    server.reset();
  }
  void start_client() {
    // Host and port are given on the command line that tmux runs, rather than relying on this
    // process's setenv reaching the session.
    ASSERT_TRUE(tmux.start("VEXAHOST=127.0.0.1 VEXAPORT=" + std::to_string(server->port()) +
                           " " VEXACLIENT_PATH));
    // The menu bar appearing is the sign that the client connected and drew its desktop.
    wait_for(" Table  Misc  Quit");
  }
  std::vector<std::string> screen() { return tmux.screen(); }
  bool shows(const std::string& what) { return tmux.shows(what); }
  std::vector<std::string> wait_for(const std::string& what, int ms = 8000) {
    return tmux.wait_for(what, ms);
  }
  void keys(const std::string& k) { tmux.keys(k); }
  // Table > Browse > people.
  void browse_people() {
    // The Table menu lists Create, Drop and Browse in that order, so two Downs reach Browse. The
    // Enter at the alias list takes the first alias, people.
    keys("F10 Enter");
    wait_for("Browse");
    keys("Down Down Enter");
    wait_for("Aliases");
    keys("Enter");
    wait_for("Ctrl-T - Select Tag");
  }
  // A python3-dbf look at a table: one line per record, "*" first when deleted.
  std::string dbf_records(const std::string& file, const std::string& fields) {
    // Output is one line per record, for example "*Smith\n Adams\n Jones\n" after Smith is deleted
    // when fields is "name".
    std::string script =
        "import dbf\n"
        "t = dbf.Table('" +
        file +
        "')\n"
        "t.open()\n"
        "for r in t:\n"
        "    print(('*' if dbf.is_deleted(r) else ' ') + '|'.join(str(r[f]).strip() for f in '" +
        fields + "'.split(',')))\n";
    std::string path = server->home() + "/check.py";
    FILE* f = std::fopen(path.c_str(), "w");
    // A script file that cannot be written yields "", which fails any comparison against expected
    // records.
    if (!f) return "";
    std::fputs(script.c_str(), f);
    std::fclose(f);
    // stderr is merged into the output, so a python error shows up in the compared string.
    return run(std::string(kPython) + " " + path + " 2>&1");
  }
  std::string people_file() const { return server->home() + "/data/people.dbf"; }
};

TEST_F(Client, BrowseShowsTheHeaderAndTheRows) {
  start_client();
  browse_people();
  auto rows = wait_for("Smith");
  // Column widths follow the field lengths: NAME 20, AGE 3, BORN 8, OK 1.
  EXPECT_TRUE(shows("NAME                |AGE|BORN    |O|NOTES     |")) << dump(rows);
  EXPECT_TRUE(shows(" Smith               | 42|19991231|T|")) << dump(rows);
  EXPECT_TRUE(shows(" Jones               | 55|19991231|T|")) << dump(rows);
  EXPECT_TRUE(shows("people")) << "the form is titled with the alias";
}

TEST_F(Client, ChangeWritesTheFieldToDisk) {
  start_client();
  browse_people();
  keys("Down Enter");
  wait_for("Field Value:");
  // Enter edits the NAME field. End and five BSpaces erase the five letters of "Adams" before
  // "Baker" is typed.
  keys("Enter End BSpace BSpace BSpace BSpace BSpace B a k e r Enter Enter");
  wait_for(" Baker ");
  EXPECT_EQ(dbf_records(people_file(), "name,age"), " Smith|42\n Baker|30\n Jones|55\n");
}

TEST_F(Client, DeleteThenYesMarksTheRecord) {
  start_client();
  browse_people();
  // DC is the Delete key. Enter accepts the default Yes, and the grid marks the deleted row with a
  // leading star.
  keys("DC");
  wait_for("Do you want delete record?");
  keys("Enter");
  wait_for("*Smith");
  EXPECT_EQ(dbf_records(people_file(), "name"), "*Smith\n Adams\n Jones\n");
  // C-r asks to undelete the current record, which is again Smith.
  keys("C-r");
  wait_for("Do you want undelete record?");
  keys("Enter");
  wait_for(" Smith  ");
  EXPECT_EQ(dbf_records(people_file(), "name"), " Smith\n Adams\n Jones\n");
}

TEST_F(Client, ChangeUnderAnotherConnectionsLockIsRefused) {
  // Finds the table that SetUp opened on conn. Locking record 1 (Smith) from this connection makes
  // the client's write fail with -150, which appears in the message.
  ClientTable* t = vexaTableByName("people");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(vexaLock(t, 1), 0) << vexaErr_Text(vexaErrno());
  start_client();
  browse_people();
  keys("Enter");
  wait_for("Field Value:");
  keys("Enter End BSpace BSpace BSpace BSpace BSpace B a k e r Enter Enter");
  auto rows = wait_for("Cannot change record:-150");
  // Space dismisses the message. The short sleep lets the grid repaint before it is checked for
  // the stored value.
  keys("Space");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(shows(" Smith ")) << "the grid shows the stored record\n" << dump(screen());
  EXPECT_FALSE(shows("Baker"));
  EXPECT_EQ(dbf_records(people_file(), "name"), " Smith\n Adams\n Jones\n");
  vexaUnlock(t, 1);
}

// Two users at one record: user 2 opens the change form first, user 1 changes AGE, then
// user 2's change of NAME is refused with a message, its form showing user 1's values,
// and nothing of user 1's change is lost. Changed again from the new values, it is written.
TEST_F(Client, AChangeOverAnotherUsersChangeIsRefusedAndShowsTheNewValues) {
  // User 2 runs in a second tmux session and opens Smith's form first, so that form holds Smith's
  // values from before user 1's change.
  tmuxtest::Session other{"vexaclient2", 150};
  ASSERT_TRUE(other.start("VEXAHOST=127.0.0.1 VEXAPORT=" + std::to_string(server->port()) +
                          " " VEXACLIENT_PATH));
  other.wait_for(" Table  Misc  Quit");
  other.keys("F10 Enter");
  other.wait_for("Browse");
  other.keys("Down Down Enter");
  other.wait_for("Aliases");
  other.keys("Enter");
  other.wait_for("Ctrl-T - Select Tag");
  other.keys("Enter");
  other.wait_for("Field Value:");

  start_client();
  browse_people();
  keys("Enter");
  wait_for("Field Value:");
  // Down moves to the AGE field. Three BSpaces clear its three characters before 77 is typed.
  keys("Down Enter End BSpace BSpace BSpace 7 7 Enter Enter");
  // Waiting until AGE 77 is on disk fixes the order: user 1's write lands before user 2 saves.
  ASSERT_TRUE(harness::wait_until(
      [&] { return dbf_records(people_file(), "name,age") == " Smith|77\n Adams|30\n Jones|55\n"; },
      8000))
      << dbf_records(people_file(), "name,age") << dump(screen());

  other.keys("Enter End BSpace BSpace BSpace BSpace BSpace B e t a Enter Enter");
  // The refusal is reported with -1086. The file still holds Smith|77, so user 1's change
  // survives.
  auto rows = other.wait_for("Cannot change record:-1086");
  EXPECT_EQ(dbf_records(people_file(), "name,age"), " Smith|77\n Adams|30\n Jones|55\n");
  other.keys("Space");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(other.shows("Field Value:")) << "the form stays open\n" << dump(other.screen());
  // C-x leaves the form, and the grid then shows user 1's AGE of 77.
  other.keys("C-x");
  rows = other.wait_for(" Smith               | 77|");
  EXPECT_TRUE(other.shows("Ctrl-T - Select Tag")) << dump(rows);
  other.keys("Enter");
  other.wait_for("Field Value:");
  // Started again from the refreshed values, the same NAME change is written, giving Beta|77.
  other.keys("Enter End BSpace BSpace BSpace BSpace BSpace B e t a Enter Enter");
  EXPECT_TRUE(harness::wait_until(
      [&] { return dbf_records(people_file(), "name,age") == " Beta|77\n Adams|30\n Jones|55\n"; },
      8000))
      << dbf_records(people_file(), "name,age") << dump(other.screen());
  // This session is not the fixture's, so TearDown would not stop it.
  other.stop();
}

TEST_F(Client, CreateMakesATableWithEveryFieldType) {
  start_client();
  keys("F10 Enter");
  wait_for("Create");
  keys("Enter");
  wait_for("Enter name of new table:");
  keys("f r e s h Enter");
  wait_for("INS(Ctrl-N) - Add");
  // name, type (Enter opens the type list, Down moves in it), length, decimals.
  const struct {
    const char* name;
    const char* type_keys;
    const char* length;
    const char* decimals;
  } fields[] = {
      {"T I T L E", "Enter Enter", "3 0", nullptr},
      {"P R I C E", "Enter Down Enter", "8", "2"},
      {"B O R N", "Enter Down Down Enter", "4", nullptr},
      {"N O T E S", "Enter Down Down Down Enter", "9", nullptr},
      {"O K", "Enter Down Down Down Down Enter", "5", nullptr},
  };
  for (const auto& f : fields) {
    keys("IC");
    wait_for("Field name:");
    keys(std::string(f.name) + " Enter");
    keys(f.type_keys);
    // End and three BSpaces clear the proposed length before the typed one. For D, M and L the
    // typed 4, 9 and 5 are not kept: the form shows 8 and 10, and the file holds 8, 10 and 1.
    keys(std::string("End BSpace BSpace BSpace ") + f.length + " Enter");
    // Only PRICE asks for decimals.
    if (f.decimals) keys(std::string(f.decimals) + " Enter");
    keys("Enter");
    // The pause lets the new field row appear before the next IC opens another field form.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto rows = wait_for("OK | L |");
  EXPECT_TRUE(shows("BORN | D |   8")) << dump(rows);
  EXPECT_TRUE(shows("NOTES | M |  10")) << dump(rows);
  keys("Tab Tab Enter");
  std::string file = server->home() + "/data/fresh.dbf";
  // The table file only exists once the structure is confirmed, so its appearance is what the test
  // waits for.
  ASSERT_TRUE(harness::wait_until([&] { return access(file.c_str(), F_OK) == 0; }, 8000))
      << dump(screen());
  std::string script = std::string(kPython) + " -c \"import dbf; t = dbf.Table('" + file +
                       "'); t.open(); "
                       "print(';'.join(t.structure()))\" 2>&1";
  std::string out = run(script);
  EXPECT_EQ(out, "title C(30);price N(8,2);born D;notes M;ok L\n");
  // The lengths on disk: D 8, L 1, M 10.
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // A dBASE header: a 32-byte file header, then one 32-byte descriptor per field. Each descriptor
  // has a NUL-terminated name at offset 0, the type at 11 and the length at 16.
  unsigned char head[32 + 32 * 5];
  size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  ASSERT_EQ(got, sizeof head);
  const struct {
    const char* name;
    char type;
    int length;
  } disk[] = {
      {"TITLE", 'C', 30}, {"PRICE", 'N', 8}, {"BORN", 'D', 8}, {"NOTES", 'M', 10}, {"OK", 'L', 1}};
  for (int i = 0; i < 5; i++) {
    const unsigned char* d = head + 32 + 32 * i;
    EXPECT_STREQ(reinterpret_cast<const char*>(d), disk[i].name);
    EXPECT_EQ(d[11], disk[i].type) << disk[i].name;
    EXPECT_EQ(d[16], disk[i].length) << disk[i].name;
  }
}

TEST_F(Client, DropNeedsAnExplicitYes) {
  start_client();
  keys("F10 Enter");
  wait_for("Drop");
  keys("Down Enter");
  wait_for("Aliases");
  keys("Enter");
  wait_for("Do you want drop this table?");
  // Tab moves to No, and Enter on it must leave people.dbf in place.
  keys("Tab Enter");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(access(people_file().c_str(), F_OK), 0) << "No keeps the table";
  vexaShutdown(conn);  // the table must not be open anywhere
  conn = -1;
  // The second attempt takes the default Yes, and the file must disappear.
  keys("Enter");
  wait_for("Do you want drop this table?");
  keys("Enter");
  ASSERT_TRUE(harness::wait_until([&] { return access(people_file().c_str(), F_OK) != 0; }, 8000))
      << dump(screen());
}

TEST_F(Client, CallShowsTheProcedureResult) {
  start_client();
  // Right moves to the Misc menu, where Call stored procedure is the second item.
  keys("F10 Right Enter");
  wait_for("Call stored procedure");
  keys("Down Enter");
  wait_for("Procedure:");
  // Procedure name echo, parameter hello, then Enter runs the call.
  keys("e c h o Enter h e l l o Enter Enter");
  auto rows = wait_for("got hello");
  EXPECT_TRUE(shows("Records")) << dump(rows);
  // C-x leaves the result view and returns to the Procedure form.
  keys("C-x");
  wait_for("Procedure:");
}

TEST_F(Client, AddedAliasOpensForANewLogin) {
  // A table behind no alias yet: the configuration gives one table one alias only.
  ASSERT_TRUE(create_people(server->home(), "spare"));
  start_client();
  keys("F10 Right Enter");
  wait_for("Add new alias");
  keys("Enter");
  wait_for("Alias:");
  // The alias extra is pointed at data/spare, given without the .dbf extension.
  keys("e x t r a Enter d a t a / s p a r e Enter Enter");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A fresh connection opens the new alias, as a new login would.
  int other = vexaConnect(nullptr);
  ASSERT_GT(other, 0);
  ClientTable* t = vexaOpen(other, "extra", 0);
  EXPECT_NE(t, nullptr) << vexaErr_Text(vexaErrno()) << "\n"
                        << dump(screen()) << server->log_text();
  if (t) {
    // The spare table was created empty, with the same five fields as people.
    EXPECT_EQ(vexaReccount(t), 0);
    EXPECT_EQ(t->nfields, 5);
  }
  vexaShutdown(other);
}

TEST_F(Client, ResizeRepaintsAndQuitRestoresTheTerminal) {
  start_client();
  // The loop polls until the screen has 30 rows and row 28 is filled with 'a' across all 100
  // columns, the desktop fill at the new size.
  tmux.resize(100, 30);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::vector<std::string> rows;
  do {
    rows = screen();
    if (rows.size() == 30 && rows[28] == std::string(100, 'a')) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[28], std::string(100, 'a')) << "the desktop covers the new size\n" << dump(rows);
  EXPECT_NE(rows[0].find("Table  Misc  Quit"), std::string::npos) << dump(rows);
  // Quit is the third menu. The test then waits for EXIT=1 on the screen.
  keys("F10 Right Right Enter");
  rows = wait_for("EXIT=1");
  // The terminal is back in its normal modes: typed text is echoed again.
  keys("r e s t o r e d");
  wait_for("restored");
}

TEST_F(Client, NoServerSaysSoAndExitsWithOne) {
  // free_port gives a port no server listens on. stdin comes from /dev/null, and echo status=$?
  // captures the exit code without tmux.
  std::string out = run("VEXAHOST=127.0.0.1 VEXAPORT=" + std::to_string(harness::free_port()) +
                        " " VEXACLIENT_PATH " </dev/null 2>&1; echo status=$?");
  EXPECT_NE(out.find("Cannot connect to vexa server:"), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

}  // namespace

#else
// Without both program paths built in, this single test reports why nothing else runs.
TEST(Client, NeedsTheServerAndTheClientProgram) { GTEST_SKIP() << "vexad or vexaclient not built"; }
#endif
