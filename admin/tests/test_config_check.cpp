// One check of etc/vexa.conf for the server's start, vexacompile and the HTTP
// administration: every bad configuration of one table is refused by all three (vexacompile
// and the forms naming its line and key), and a good one passes all three.
#include <gtest/gtest.h>

#include "admin_harness.h"

using namespace admintest;

namespace {

const char* const SCRIPT = "define tick() { }\n";

// The configuration after the two lines that admit the current user (line 3 on).
std::string admitted(const std::string& rest) {
  const std::string user = harness::current_user();
  return "access_allow = " + user + "\ntrust_allow = " + user + "@127.0.0.1\n" + rest;
}

struct Verdicts {
  bool server_refused;
  bool compile_refused;
  std::string compile_said;
  bool admin_refused;
  std::string admin_said;
  bool admin_kept_file;
};

Verdicts judge(const std::string& rest) {
  Verdicts v{};
  // vexad.
  harness::Server server(rest);
  write_file(server.home() + "/etc/vexa.sl", SCRIPT);
  mkdir((server.home() + "/data").c_str(), 0700);
  server.run();
  // The start pass reports what it cannot read in its own words, the check the rest with
  // the line.
  const std::string started = " started with ", refused = "ERROR";
  harness::wait_until([&] {
    const std::string log = server.log_text();
    return log.find(started) != std::string::npos || log.find(refused) != std::string::npos;
  });
  if (server.log_text().find(started) != std::string::npos) {
    server.adopt_master();
    server.stop();
  } else {
    v.server_refused = server.log_text().find(refused) != std::string::npos &&
                       harness::wait_until([&] { return !server.ipc_exists(); });
  }
  // vexacompile in the same home.
  int status = 0;
  v.compile_said = run_output("cd '" + server.home() + "' && VEXAHOME='" + server.home() + "' " +
                                  VEXACOMPILE_PATH + " 2>&1",
                              &status);
  v.compile_refused = status != 0;
  // vexaadmin writing the same text.
  Home home;
  const std::string text = admitted(rest);
  write_file(home.path("etc/vexa.conf"), text);
  write_file(home.path("etc/vexa.sl"), SCRIPT);
  Admin admin(home);
  if (!admin.up()) return v;
  RawAnswer a = admin.post("/7", "file=");
  v.admin_refused = a.status_line() == "HTTP/1.0 400 Bad Request";
  v.admin_said = a.body();
  v.admin_kept_file =
      read_file(home.path("etc/vexa.conf")) == text && !file_exists(home.path("etc/vexa.conf.OLD"));
  return v;
}

}  // namespace

TEST(OneConfigurationCheck, EveryBadConfigurationIsRefusedByAllThreeWithItsLine) {
  struct Case {
    const char* what;
    std::string line;  // line 4, after the alias
    const char* key;
  } cases[] = {
      {"a rule that does not compile", "append_deny in people { ( }", "append_deny"},
      {"an after-rule whose procedure does not exist",
       "after_append in people call nowhere_fn { 1 }", "after_append"},
      {"a procedure that does not exist", "procedure = p, nowhere_fn", "procedure"},
      {"a schedule at minute 61", "schedule_task = 61 * * * * tick", "schedule_task"},
      {"a schedule of a function that is not defined", "schedule_task = 0 0 * * * nowhere_fn",
       "schedule_task"},
      {"a replica port past 65535", "replica_server = backup,70000", "replica_server"},
      {"a replica interval that is no number", "replica_server = backup,7979,abc",
       "replica_server"},
      {"a replica host of 90 characters", "replica_server = " + std::string(90, 'h'),
       "replica_server"},
      {"a number beyond 32 bits", "flush_count = 99999999999", "flush_count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Verdicts v = judge("alias people data/people.dbf\n" + c.line + "\n");
    EXPECT_TRUE(v.server_refused);
    EXPECT_TRUE(v.compile_refused) << v.compile_said;
    EXPECT_NE(v.compile_said.find(std::string("etc/vexa.conf line 4: ") + c.key + ":"),
              std::string::npos)
        << v.compile_said;
    EXPECT_TRUE(v.admin_refused) << v.admin_said;
    EXPECT_NE(v.admin_said.find(std::string("line 4 (") + c.key + ")"), std::string::npos)
        << v.admin_said;
    EXPECT_TRUE(v.admin_kept_file);
  }
  // A rule whose condition never holds, and a task of a defined function, pass all three.
  Verdicts good = judge(
      "alias people data/people.dbf\nappend_deny in people { 1 == 0 }\n"
      "schedule_task = 0 0 * * * tick\n");
  EXPECT_FALSE(good.server_refused);
  EXPECT_FALSE(good.compile_refused) << good.compile_said;
  EXPECT_FALSE(good.admin_refused) << good.admin_said;
}

// The rule form: a condition that does not compile is kept out of the file; one that
// compiles is written.
TEST(OneConfigurationCheck, TheRuleFormStoresOnlyARuleThatCompiles) {
  Home home;
  const std::string text = admitted("alias people data/people.dbf\n");
  write_file(home.path("etc/vexa.conf"), text);
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  ASSERT_EQ(admin.post("/9?e", "data0=people&data1=%7B+%28+%7D").status_line(), "HTTP/1.0 200 OK");
  RawAnswer refused = admin.post("/7", "file=");
  EXPECT_EQ(refused.status_line(), "HTTP/1.0 400 Bad Request");
  EXPECT_NE(refused.body().find("line 4 (append_deny): the rule does not compile"),
            std::string::npos)
      << refused.body();
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")), text);
  EXPECT_FALSE(file_exists(home.path("etc/vexa.conf.OLD")));

  Home fresh;
  write_file(fresh.path("etc/vexa.conf"), text);
  Admin second(fresh);
  ASSERT_TRUE(second.up());
  ASSERT_EQ(second.post("/9?e", "data0=people&data1=%7B+1+%3D%3D+0+%7D").status_line(),
            "HTTP/1.0 200 OK");
  RawAnswer written = second.post("/7", "file=");
  EXPECT_EQ(written.status_line(), "HTTP/1.0 200 OK") << written.body();
  EXPECT_EQ(read_file(fresh.path("etc/vexa.conf")), text + "append_deny in people { 1 == 0 }\n");
}
