// Reading etc/vexa.conf: the server-start and login passes, aliases, procedures, events,
// the temporary directory, and the malformed files that must stop the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_config_home.h"

using vexatest::TempHome;

namespace {

// Alias names in the order alias_list holds them.
std::vector<std::string> alias_names() {
  std::vector<std::string> names;
  for (void* p = list_first(&alias_list); p; p = list_next(&alias_list, p))
    names.push_back(static_cast<AliasEntry*>(p)->name);
  return names;
}

// -1 when no entry exists (never defined, or hidden from this user); an entry that is only marked
// has index 0.
int alias_handle(const char* name) {
  AliasEntry* e = find_alias(name);
  return e ? e->index : -1;
}

bool has_procedure(const char* name) {
  for (void* p = list_first(&procedure_list); p; p = list_next(&procedure_list, p))
    if (std::string(static_cast<ProcedureEntry*>(p)->name) == name) return true;
  return false;
}

// ---- settings from a table of cases ------------------------------------------------------

struct SettingCase {
  const char* what;
  const char* conf;
  // The pass given to read_conf: 0 is the server-start pass, 10 a login pass, and 1 a login pass
  // that does not compile rules.
  int mode;
  // A pointer to the ConfigSettings member the case checks.
  int32_t ConfigSettings::*field;  // null: check log_level
  int32_t expected;
};

// Where a case expects 1 for flush_count, the line was skipped and the value stays as it was
// before the line. Login-pass cases carry access_allow=joe so the login itself is accepted.
TEST(ConfigSettingsTable, EachLineSetsWhatItSays) {
  const SettingCase cases[] = {
      {"number after = with blanks", "flush_count = 7\naccess_allow=joe\n", 10,
       &ConfigSettings::flush_count, 7},
      {"number after = without blanks", "flush_count=9\naccess_allow=joe\n", 10,
       &ConfigSettings::flush_count, 9},
      {"number without = reads 0", "flush_count 9\naccess_allow=joe\n", 10,
       &ConfigSettings::flush_count, 0},
      {"comments and blank lines are skipped",
       "# flush_count = 5\n\n   # flush_count = 6\n   \nflush_count = 4\naccess_allow=joe\n", 10,
       &ConfigSettings::flush_count, 4},
      {"debug_log 0 still switches tracing on", "debug_log = 0\naccess_allow=joe\n", 10,
       &ConfigSettings::debug_log, 1},
      {"optimize", "optimize=1\naccess_allow=joe\n", 10, &ConfigSettings::optimize, 1},
      {"empty_tts", "empty_tts = 0\naccess_allow=joe\n", 10, &ConfigSettings::empty_tts, 0},
      {"log_level in the login pass", "log_level = 6\naccess_allow=joe\n", 10, nullptr, 6},
      {"log_level in the server pass", "log_level = 2\n", 0, nullptr, 2},
      {"server keys are skipped by the login pass", "shadow = 1\naccess_allow=joe\n", 10,
       &ConfigSettings::shadow, 0},
      {"shadow in the server pass", "shadow = 1\n", 0, &ConfigSettings::shadow, 1},
      {"use_fsync", "use_fsync = 1\n", 0, &ConfigSettings::use_fsync, 1},
      {"replica_close", "replica_close=1\n", 0, &ConfigSettings::replica_close, 1},
      {"login keys are skipped by the server pass", "flush_count = 8\n", 0,
       &ConfigSettings::flush_count, 1},
      {"unknown keys are ignored", "no_such_key = 3\nflush_count=2\naccess_allow=joe\n", 10,
       &ConfigSettings::flush_count, 2},
      {"a key is a whole word, not a prefix", "flush_count_x = 3\naccess_allow=joe\n", 10,
       &ConfigSettings::flush_count, 1},
      // Mode 1: a login pass that does not compile the rules.
      {"a multi-line rule body is not read as keys",
       "after_update in t call p.sl {\nflush_count = 5\n}\naccess_allow=joe\n", 1,
       &ConfigSettings::flush_count, 1},
      {"a line merely containing a rule key does not start a rule",
       "my_after_update_note = 1\nflush_count = 5\naccess_allow=joe\n", 1,
       &ConfigSettings::flush_count, 5},
      {"trailing CR of a DOS line is ignored", "flush_count = 3\r\naccess_allow=joe\r\n", 10,
       &ConfigSettings::flush_count, 3},
  };
  for (const SettingCase& c : cases) {
    // A fresh home for every case, so one case's file and settings cannot leak into the next.
    TempHome home;
    home.write_conf(c.conf);
    vexatest::read_conf(c.mode);
    // Only a login pass answers the login (Command 0 for accepted); the server pass leaves the
    // verdict it had.
    if (c.mode != 0) {
      EXPECT_EQ(test_pkt.h.Command, 0) << c.what;
    }
    // -1027 is the answer to a malformed file, as the ConfigMalformed tests show.
    EXPECT_NE(test_pkt.h.Parm1, -1027) << c.what;
    int32_t got = c.field ? server_config.*(c.field) : log_level;
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// schedule_interval 0 is read as 3 and group_allow 1 gives a segment mode of 0660 (2 gives 0600
// below). The first replica_server line wins and the second only draws a warning. The test expects
// 30 for the interval written "0.5", and empty_tts at 0.
TEST(ConfigServerPass, ScheduleIntervalGroupAllowAndReplica) {
  TempHome home;
  home.write_conf(
      "schedule_interval = 0\ngroup_allow = 1\n"
      "replica_server = replica.example, 7000, 0.5\nreplica_server = other.example\n");
  vexatest::read_conf(0);
  EXPECT_EQ(test_pkt.h.Parm1, -1001);  // the server pass leaves the refused-login verdict
  EXPECT_EQ(schedule_interval, 3);
  EXPECT_EQ(shm.mode, 0660);
  EXPECT_STREQ(server_config.replica_host, "replica.example");
  EXPECT_EQ(server_config.replica_port, 7000);
  EXPECT_EQ(server_config.replica_interval, 30);
  EXPECT_EQ(server_config.empty_tts, 0);
  EXPECT_NE(home.log().find("WARNING: Replica option may be specified only once"),
            std::string::npos);
}

// With only a host, the replica port defaults to 7979 and the interval to 1.
TEST(ConfigServerPass, ReplicaWithHostOnlyGetsDefaultPortAndOneSecond) {
  TempHome home;
  home.write_conf("schedule_interval=5\nreplica_server = replica.example\ngroup_allow = 2\n");
  vexatest::read_conf(0);
  EXPECT_EQ(schedule_interval, 5);
  EXPECT_EQ(shm.mode, 0600);
  EXPECT_EQ(server_config.replica_port, 7979);
  EXPECT_EQ(server_config.replica_interval, 1);
}

// The server pass names an unknown key in a warning, while the login pass ignores it silently (see
// the table above).
TEST(ConfigServerPass, UnknownKeyIsWarnedAboutAtStart) {
  TempHome home;
  home.write_conf("flush_cuont = 3\n");
  vexatest::read_conf(0);
  EXPECT_EQ(test_pkt.h.Parm1, -1001);
  EXPECT_NE(home.log().find("Unknown key 'flush_cuont'"), std::string::npos);
}

// ---- malformed files -------------------------------------------------------------------

TEST(ConfigMalformed, BadLinesStopTheServerStartWithTheirLineNumber) {
  struct Case {
    const char* what;
    const char* line;
  } cases[] = {
      {"a number beyond 32 bits", "flush_count = 99999999999"},
      {"a control character", "access_allow = joe\x01"},
      {"an alias without a data file", "alias customers"},
      {"an alias name that does not fit", "alias a_very_long_alias_name = data/x.dbf"},
      {"a restriction without patterns", "open_deny = secret"},
      {"a restriction whose name does not fit", "read_only = a_very_long_alias_name, joe"},
      {"a replica port that is no port", "replica_server = host, 99999"},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.write_conf(std::string("# settings\nlog_level = 1\n") + c.line + "\n");
    vexatest::read_conf(0);
    EXPECT_EQ(test_pkt.h.Command, -1) << c.what;
    EXPECT_EQ(test_pkt.h.Parm1, -1027) << c.what;
    EXPECT_NE(home.log().find("etc/vexa.conf line"), std::string::npos) << c.what;
  }
}

// A number followed by text reads as the number (no digits: 0), with a warning naming the
// line; the login still works.
TEST(ConfigNumbers, TextAfterANumberIsWarnedAboutAndReadUpToIt) {
  // The server-pass case checks schedule_interval because flush_count is a login key that the
  // server pass skips.
  struct Case {
    const char* line;
    int mode;
    int32_t expected;
  } cases[] = {
      {"flush_count = 5x", 10, 5},      {"flush_count = 12 writes", 10, 12},
      {"flush_count = many", 10, 0},    {"flush_count = -3y", 10, -3},
      {"schedule_interval = 7x", 0, 7},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.write_conf(std::string("# settings\nlog_level = 1\n") + c.line + "\naccess_allow=joe\n");
    vexatest::read_conf(c.mode);
    EXPECT_NE(test_pkt.h.Parm1, -1027) << c.line;
    if (c.mode != 0) {
      EXPECT_EQ(test_pkt.h.Command, 0) << c.line;
      EXPECT_EQ(server_config.flush_count, c.expected) << c.line;
    } else {
      EXPECT_EQ(schedule_interval, c.expected) << c.line;
    }
    EXPECT_NE(home.log().find(
                  std::string("WARNING: Text after the number in etc/vexa.conf line 3: ") + c.line),
              std::string::npos)
        << c.line << "\n"
        << home.log();
  }
}

// A broken line refuses the login even after access_allow has admitted the user.
TEST(ConfigMalformed, LoginPassRefusesOnABrokenFile) {
  TempHome home;
  home.write_conf("access_allow = joe\nalias customers\n");
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Command, -1);
  EXPECT_EQ(test_pkt.h.Parm1, -1027);
}

// No vexa.conf is written at all; the login is refused with -1018 and the log names the file.
TEST(ConfigMalformed, MissingFileIsRefusedWith1018) {
  TempHome home;
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Command, -1);
  EXPECT_EQ(test_pkt.h.Parm1, -1018);
  EXPECT_NE(home.log().find("ERROR: Cannot open etc/vexa.conf"), std::string::npos);
}

// ---- aliases ------------------------------------------------------------------------------

TEST(ConfigAliases, HandlesFollowTheAliasLinesAndDbfIsAppended) {
  // Only cust.dbf exists. orders gets its handle anyway and is flagged missing_file. Paths get
  // ".dbf" appended unless they already end in it, and quotes let a path hold a blank.
  TempHome home;
  home.write("cust.dbf", "");
  home.write_conf(
      "access_allow = joe\nalias cust = cust\nalias orders=orders.dbf\n"
      "alias spaced = \"my data/items\"\n");
  // log_level 6 makes the "added" INFO line reach the log.
  log_level = 6;
  vexatest::read_conf(10);
  ASSERT_EQ(test_pkt.h.Command, 0);
  EXPECT_EQ(alias_handle("cust"), 1);
  EXPECT_EQ(alias_handle("orders"), 2);
  EXPECT_EQ(alias_handle("spaced"), 3);
  EXPECT_STREQ(find_alias("cust")->path, "cust.dbf");
  EXPECT_EQ(find_alias("cust")->missing_file, 0);
  EXPECT_STREQ(find_alias("orders")->path, "orders.dbf");
  EXPECT_EQ(find_alias("orders")->missing_file, 1);
  EXPECT_STREQ(find_alias("spaced")->path, "my data/items.dbf");
  std::string log = home.log();
  EXPECT_NE(log.find("WARNING: Data file 'orders.dbf' does not exist for alias 'orders'"),
            std::string::npos);
  EXPECT_NE(log.find("INFO: Alias cust(1):cust.dbf added"), std::string::npos);
}

// The ignored duplicate takes no handle, so b gets 2 and not 3.
TEST(ConfigAliases, DuplicateAliasKeepsTheFirstAndItsHandle) {
  TempHome home;
  home.write_conf("access_allow=joe\nalias a=a\nalias a=other\nalias b=b\n");
  vexatest::read_conf(10);
  EXPECT_STREQ(find_alias("a")->path, "a.dbf");
  EXPECT_EQ(alias_handle("b"), 2);
  EXPECT_NE(home.log().find("WARNING: Duplicate alias definition:a, ignored"), std::string::npos);
}

TEST(ConfigAliases, AliasesBeyondTheTableLimitAreIgnored) {
  TempHome home;
  // A limit of 3 leaves handles 1 and 2 for a and b; c, d and e get no entry.
  limits.tables = 3;  // handles 1 and 2
  home.write_conf("access_allow=joe\nalias a=a\nalias b=b\nalias c=c\nalias d=d\nalias e=e\n");
  vexatest::read_conf(10);
  EXPECT_EQ(alias_handle("b"), 2);
  EXPECT_EQ(find_alias("c"), nullptr);
  EXPECT_EQ(find_alias("e"), nullptr);
  // One warning for the pass, not one for every alias it leaves out.
  const std::string log = home.log();
  const size_t first = log.find("Max databases:3");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Max databases:3", first + 1), std::string::npos);
  // d was never added, so defining it at run time meets the same limit.
  EXPECT_EQ(define_alias("d", "d"), nullptr);  // a run-time alias beyond the limit
}

// The same alias gets the same handle for every user, whatever marks their lines set.
TEST(ConfigAliases, PerUserMarksNeverShiftHandles) {
  // read_only marks c for joe only. open_deny names x, which has no alias line. open_deny_except
  // hides b from everyone but admin even though it stands after b's alias line.
  const char* conf =
      "access_allow = joe, bob, admin\n"
      "read_only = c, joe\n"
      "open_deny = x, bob\n"
      "alias a = a\nalias b = b\nalias c = c\n"
      "open_deny_except = b, admin\n"
      "alias d = d\n";
  for (const char* user : {"joe", "bob", "admin"}) {
    TempHome home;
    TempHome::set_peer(user, "localhost", "0.0.0.0");
    home.write_conf(conf);
    vexatest::read_conf(10);
    ASSERT_EQ(test_pkt.h.Command, 0) << user;
    EXPECT_EQ(alias_handle("a"), 1) << user;
    EXPECT_EQ(alias_handle("c"), 3) << user;
    EXPECT_EQ(alias_handle("d"), 4) << user;
    // A hidden alias still takes its place, so c stays 3 and d stays 4 for every user.
    EXPECT_EQ(alias_handle("b"), std::string(user) == "admin" ? 2 : -1) << user;
    // The test expects the ALIAS_READ_ONLY bit to read as 2 when set.
    EXPECT_EQ(find_alias("c")->marks & ALIAS_READ_ONLY, std::string(user) == "joe" ? 2 : 0) << user;
  }
}

// read_only names an alias before any alias line defines it, which creates an entry that carries
// the mark but no handle.
TEST(ConfigAliases, RunTimeAliasTakesTheNextHandleAndKeepsEarlierMarks) {
  TempHome home;
  home.write_conf("access_allow = joe\nread_only = later, joe\nalias a = a\n");
  vexatest::read_conf(10);
  AliasEntry* later = find_alias("later");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->index, 0);  // marked, not defined
  AliasEntry* e = define_alias("later", "data/later");
  ASSERT_NE(e, nullptr);
  // a holds handle 1, so the run-time alias gets the next one, 2, and keeps the mark set earlier.
  EXPECT_EQ(e->index, 2);
  EXPECT_EQ(e->marks & ALIAS_READ_ONLY, ALIAS_READ_ONLY);
  // Defining an existing alias again returns the same entry and leaves its path unchanged.
  EXPECT_EQ(define_alias("later", "elsewhere"), e);  // a defined alias keeps its path
  EXPECT_STREQ(e->path, "data/later.dbf");
}

TEST(ConfigAliases, ListsAreEmptiedByEveryLoginPass) {
  TempHome home;
  home.write_conf("access_allow = joe\nalias a = a\nevent ev\nprocedure p = p.sl\n");
  home.write("p.sl", "");
  vexatest::read_conf(10);
  // Each login pass starts the lists empty, so the second file's b gets handle 1, and its
  // procedure and event lists read 0.
  EXPECT_EQ(alias_list.count, 1);
  home.write_conf("access_allow = joe\nalias b = b\n");
  vexatest::read_conf(10);
  EXPECT_EQ(alias_names(), std::vector<std::string>{"b"});
  EXPECT_EQ(alias_handle("b"), 1);
  EXPECT_EQ(procedure_list.count, 0);
  EXPECT_EQ(event_list.count, 0);
}

// ---- events and procedures --------------------------------------------------------------

TEST(ConfigEvents, DuplicatesAndTheLimitAreWarnedAbout) {
  // Both "event = name" and "event name" forms are read. The second one is warned about as a
  // duplicate, and the log names the event limit.
  TempHome home;
  limits.events = 2;
  home.write_conf("access_allow=joe\nevent = one\nevent one\nevent=two\nevent = three\n");
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Command, 0);
  EXPECT_EQ(event_list.count, 2);
  std::string log = home.log();
  EXPECT_NE(log.find("WARNING: Duplicate event name:one, ignored"), std::string::npos);
  EXPECT_NE(log.find("Max events:1"), std::string::npos);
}

TEST(ConfigProcedures, ScriptFileTargetsMustExist) {
  TempHome home;
  home.write("proc.sl", "");
  // Both "procedure = name, file" and "procedure name file" forms are read, and a repeated name is
  // ignored with a warning.
  home.write_conf(
      "access_allow=joe\nprocedure = p1, proc.sl\nprocedure = p1, proc.sl\n"
      "procedure p3 proc.sl\n");
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Command, 0);
  EXPECT_TRUE(has_procedure("p1"));
  EXPECT_TRUE(has_procedure("p3"));
  EXPECT_NE(home.log().find("WARNING: Duplicate procedure name:p1, ignored"), std::string::npos);

  // A procedure whose script file is missing stops the pass with -1027; the alias line after it is
  // never reached.
  home.write_conf("access_allow=joe\nprocedure = p2, missing.sl\nalias a=a\n");
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Command, -1);
  EXPECT_EQ(test_pkt.h.Parm1, -1027);
  EXPECT_EQ(find_alias("a"), nullptr);  // the rest of the file is not read
  EXPECT_NE(home.log().find("ERROR: Procedure p2(missing.sl) does not exist."), std::string::npos);
}

// A target without a script file name is looked up among the functions that etc/vexa.sl defines.
// An undefined function refuses the file with -1027.
TEST(ConfigProcedures, FunctionTargetsMustBeDefinedByTheServersScript) {
  TempHome home;
  home.write("etc/vexa.sl", "define vexa_test_proc() { return; }\n");
  home.write_conf("access_allow=joe\nprocedure = f, vexa_test_proc\n");
  vexatest::read_conf(10);
  ASSERT_EQ(test_pkt.h.Command, 0);
  ASSERT_TRUE(has_procedure("f"));
  auto* f = static_cast<ProcedureEntry*>(list_first(&procedure_list));
  EXPECT_NE(f->function, nullptr);
  home.write_conf("access_allow=joe\nprocedure = g, vexa_no_such_function\n");
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Parm1, -1027);
}

// A restriction must not depend on where it stands relative to the line it restricts.
TEST(ConfigProcedures, CallDenyWorksBeforeOrAfterTheProcedureLine) {
  // For joe, p is hidden by call_deny_except and q by call_deny, while r stays. Both line orders
  // must give the same result.
  for (const char* order : {"before", "after"}) {
    TempHome home;
    home.write("proc.sl", "");
    std::string deny = "call_deny_except = p, admin\ncall_deny = q, joe\n";
    std::string procs = "procedure = p, proc.sl\nprocedure = q, proc.sl\nprocedure = r, proc.sl\n";
    home.write_conf("access_allow = joe\n" +
                    (std::string(order) == "before" ? deny + procs : procs + deny));
    vexatest::read_conf(10);
    EXPECT_FALSE(has_procedure("p")) << order;
    EXPECT_FALSE(has_procedure("q")) << order;
    EXPECT_TRUE(has_procedure("r")) << order;
  }
}

// The deny-except line comes before the alias it hides, and secret still holds handle 1 so pub
// gets 2.
TEST(ConfigAliases, OpenDenyExceptWorksBeforeTheAliasLine) {
  TempHome home;
  home.write_conf(
      "access_allow = joe\nopen_deny_except = secret, admin\nalias secret = s\n"
      "alias pub = p\n");
  vexatest::read_conf(10);
  EXPECT_EQ(find_alias("secret"), nullptr);
  EXPECT_EQ(alias_handle("pub"), 2);  // the hidden alias still holds its handle
}

// ---- long lines ----------------------------------------------------------------------------

TEST(ConfigLongLines, LongAccessLinesAreReadWhole) {
  // 300 names make lines of a few thousand characters, and joe stands last, so he is found only if
  // each line is read whole.
  std::string many;
  for (int i = 0; i < 300; i++) many += "user" + std::to_string(i) + ", ";
  TempHome home;
  home.write_conf("access_allow = " + many + "joe\nopen_deny = secret, " + many +
                  "joe\nalias secret = s\n");
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Command, 0);
  ASSERT_NE(find_alias("secret"), nullptr);
  EXPECT_EQ(find_alias("secret")->marks & ALIAS_OPEN_DENIED, ALIAS_OPEN_DENIED);
}

TEST(ConfigLongLines, ALongLineIsOneLine) {
  TempHome home;
  // 100 characters: a cut at 79 would make "flush_count = 4" of the tail a line of its own.
  std::string comment = "# " + std::string(77, 'x') + "flush_count = 4" + std::string(6, 'y');
  ASSERT_EQ(comment.size(), 100u);
  home.write_conf(comment + "\naccess_allow = joe\n");
  vexatest::read_conf(10);
  // flush_count keeps 1 because the text inside the comment is never read as a key.
  EXPECT_EQ(server_config.flush_count, 1);
}

// ---- the temporary directory -----------------------------------------------------------------

TEST(ConfigTempDir, VexatmpIsTakenWhenItIsADirectory) {
  // A trailing slash is dropped. A missing directory, an overlong path or an empty value falls
  // back to /tmp.
  TempHome home;
  home.write_conf("access_allow = joe\n");
  std::filesystem::create_directories(home.dir() + "/tmpdir");
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {home.dir() + "/tmpdir/", home.dir() + "/tmpdir"},
      {home.dir() + "/tmpdir", home.dir() + "/tmpdir"},
      {home.dir() + "/missing", "/tmp"},
      {"/" + std::string(200, 'a'), "/tmp"},
      {"", "/tmp"},
  };
  for (const Case& c : cases) {
    setenv("VEXATMP", c.value.c_str(), 1);
    // read_conf runs again for each value before temp_directory() is asked.
    vexatest::read_conf(10);
    EXPECT_EQ(std::string(temp_directory()), c.expected) << c.value;
  }
  // Removed so that later tests do not inherit the last value.
  unsetenv("VEXATMP");
}

}  // namespace
