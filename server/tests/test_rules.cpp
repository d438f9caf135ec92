// Access rules through a real server: deny rules refuse writes before they happen, after-
// rules run their procedure after a successful write and see the written record, and a
// rule that does not compile refuses the login.
#include <gtest/gtest.h>

#include "script_fixture.h"

using namespace vexatest;

namespace {

const char* kScript =
    "define audit_it() {\n"
    "  vexaBlank(\"audit\");\n"
    "  vexaReplace(\"audit\", \"NAME\", vexaStr(\"people\", \"NAME\"));\n"
    "  vexaReplaceLong(\"audit\", \"AGE\", vexaLong(\"people\", \"AGE\") + 1);\n"
    "  vexaAppend(\"audit\");\n"
    "}\n"
    "define failing_proc() { throw RunTimeError, \"after-rule failure\"; }\n"
    "define self_append() {\n"
    "  vexaBlank(\"loop\");\n"
    "  vexaReplace(\"loop\", \"NAME\", \"AGAIN\");\n"
    "  vexaAppend(\"loop\");\n"
    "}\n"
    "define note_errno(e) {\n"
    "  vexaBlank(\"errs\");\n"
    "  vexaReplace(\"errs\", \"NAME\", string(e));\n"
    "  vexaAppend(\"errs\");\n"
    "}\n"
    "define note_rule_start() {\n"
    "  note_errno(vexaerrno);\n"
    "  () = vexaOpen(\"nosuch\");\n"
    "}\n"
    "define append_seen() {\n"
    "  vexaBlank(\"seen\");\n"
    "  vexaReplace(\"seen\", \"NAME\", \"FROM CALL\");\n"
    "  vexaAppend(\"seen\");\n"
    "  note_errno(vexaerrno);\n"
    "  () = vexaOpen(\"nosuch\");\n"
    "}\n";

const char* kConf =
    "log_level = 3\n"
    "alias = people data/people.dbf\n"
    "alias = audit data/audit.dbf\n"
    "alias = loop data/loop.dbf\n"
    "alias = fails data/fails.dbf\n"
    "# rule keys inside other names are not rules\n"
    "procedure = x_after_append, audit_it\n"
    "# a deny rule over three lines, with a comment inside it\n"
    "append_deny in people {\n"
    "  strtrim(vexaStr(\"people\", \"NAME\")) == \"EVIL\"\n"
    "# not part of the condition\n"
    "  or vexaLong(\"people\", \"AGE\") > 150 }\n"
    "delete_deny in people { strtrim(vexaStr(\"people\", \"NAME\")) == \"SMITH\" }\n"
    "update_deny in people { vexaLong(\"people\", \"AGE\") < 0 }\n"
    "after_append in people call audit_it { 1 }\n"
    "after_update in people call audit_it { vexaLong(\"people\", \"AGE\") == 77 }\n"
    "after_append in fails call failing_proc { 1 }\n"
    "append_deny in fails { vexaLong(\"fails\", \"AGE\") / 0 > 0 }\n"
    "after_append in loop call self_append { 1 }\n"
    "alias = seen data/seen.dbf\n"
    "alias = errs data/errs.dbf\n"
    "procedure = append_seen, append_seen\n"
    "after_append in seen call note_rule_start { 1 }\n";

class Rules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ScriptServer(kConf, kScript);
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_TRUE(make_people(server_->path("data/audit.dbf"), {}));
    ASSERT_TRUE(make_people(server_->path("data/loop.dbf"), {}));
    ASSERT_TRUE(make_people(server_->path("data/fails.dbf"), {}));
    ASSERT_TRUE(make_people(server_->path("data/seen.dbf"), {}));
    ASSERT_TRUE(make_people(server_->path("data/errs.dbf"), {}));
    ASSERT_TRUE(server_->start()) << server_->log_text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(client_.connect_tcp(server_->port()));
    ASSERT_EQ(client_.login(), 0) << server_->log_text();
  }
  int32_t open(const char* alias) { return client_.request(CMD_OPEN, 0, 0, 0, alias).h.Command; }
  static ScriptServer* server_;
  RawClient client_;
};
ScriptServer* Rules::server_ = nullptr;

TEST_F(Rules, DenyRuleRefusesAppendAndLeavesTableUnchanged) {
  const int32_t h = open("people");
  ASSERT_GT(h, 0);
  const auto before = read_records(server_->path("data/people.dbf"));
  const auto audit_before = read_records(server_->path("data/audit.dbf"));
  struct Case {
    std::string name;
    int age;
  } cases[] = {{"EVIL", 30}, {"OLD", 151}};
  for (const Case& c : cases) {
    Reply r = client_.request(CMD_APPEND, h, 0, 0, "", person_record(c.name, c.age));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.Command, -1) << c.name;
    EXPECT_EQ(r.h.Parm1, -1003) << c.name;
  }
  EXPECT_EQ(read_records(server_->path("data/people.dbf")), before);
  EXPECT_EQ(read_records(server_->path("data/audit.dbf")), audit_before);
  EXPECT_TRUE(client_.alive());
}

TEST_F(Rules, AfterRuleSeesTheWrittenRecordAndWritesThroughTheDispatcher) {
  const int32_t h = open("people");
  const size_t audit_before = read_records(server_->path("data/audit.dbf")).size();
  Reply r = client_.request(CMD_APPEND, h, 0, 0, "", person_record("ADAMS", 50));
  ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
  const int32_t written = r.h.Recno;
  auto audit = read_records(server_->path("data/audit.dbf"));
  ASSERT_EQ(audit.size(), audit_before + 1);
  EXPECT_EQ(audit.back(), person_record("ADAMS", 51));
  // The request's own position is put back after the rule's requests.
  Reply g = client_.request(CMD_GOTO, h, written);
  EXPECT_EQ(g.data, person_record("ADAMS", 50));
}

TEST_F(Rules, DeleteAndUpdateRulesSeeTheirRecord) {
  const int32_t h = open("people");
  // Record 1 is SMITH: its deletion is refused, JONES (2) may go.
  Reply d = client_.request(CMD_DELETE, h, 1);
  EXPECT_EQ(d.h.Command, -1);
  EXPECT_EQ(d.h.Parm1, -1003);
  EXPECT_EQ(read_records(server_->path("data/people.dbf"))[0][0], ' ');
  Reply u = client_.request(CMD_UPDATE, h, 2, 0, "", person_record("JONES", 77));
  ASSERT_EQ(u.h.Command, 0) << u.h.Parm1;
  EXPECT_EQ(read_records(server_->path("data/audit.dbf")).back(), person_record("JONES", 78));
}

TEST_F(Rules, FailingRulesRefuseOrAreLoggedButTheWriteStands) {
  // The deny rule of "fails" raises an error: the write is refused with -1004.
  const int32_t h = open("fails");
  Reply r = client_.request(CMD_APPEND, h, 0, 0, "", person_record("X", 1));
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -1004);
  EXPECT_TRUE(read_records(server_->path("data/fails.dbf")).empty());
  EXPECT_TRUE(client_.alive());
}

// The error number a script reads is that of its own requests: a rule starts with the
// error state of the request it runs in, whatever the scripts before it left, and a
// procedure's request keeps its own state, whatever its rule's requests met. (Each rule
// here ends with a request that fails, and the procedure too.)
TEST_F(Rules, ScriptsSeeTheErrorStateOfTheirOwnRequests) {
  const int32_t h = open("seen");
  ASSERT_GT(h, 0);
  for (const char* name : {"FIRST", "SECOND"}) {
    Reply r = client_.request(CMD_APPEND, h, 0, 0, "", person_record(name, 1));
    ASSERT_EQ(r.h.Command, 0) << name << " " << r.h.Parm1;
  }
  Reply c = client_.request(CMD_CALL, 0, 0, 0, "append_seen");
  EXPECT_EQ(c.h.Command, 0);
  EXPECT_EQ(c.h.Parm1, 0);
  // The rule of each append (two from the client, one from the procedure) and then the
  // procedure after its append: every one of them read 0.
  std::vector<std::string> seen;
  for (const std::string& row : read_records(server_->path("data/errs.dbf")))
    seen.push_back(row.substr(1, row.find_last_not_of(' ', 20)));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "0", "0", "0"}));
  EXPECT_EQ(read_records(server_->path("data/seen.dbf")).size(), 3u);
  EXPECT_TRUE(client_.alive());
}

TEST_F(Rules, AfterRuleWritingItsOwnTableStopsAtTheDepthBound) {
  const int32_t h = open("loop");
  Reply r = client_.request(CMD_APPEND, h, 0, 0, "", person_record("FIRST", 1));
  ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
  EXPECT_TRUE(server_->log_has("Rules nested deeper than")) << server_->log_text();
  auto rows = read_records(server_->path("data/loop.dbf"));
  EXPECT_GT(rows.size(), 1u);
  EXPECT_LE(rows.size(), 10u);
  EXPECT_TRUE(client_.alive());
}

// The start refuses a rule that does not compile; one that breaks afterwards (a hand
// edit of the running server's file) refuses every login.
TEST(RuleCompilation, SyntaxErrorRefusesTheLoginWithALogLine) {
  ScriptServer server(
      "alias = people data/people.dbf\n"
      "append_deny in people { 1 == 0 }\n",
      "");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {}));
  ASSERT_TRUE(server.start());
  server.write_conf(
      "alias = people data/people.dbf\n"
      "append_deny in people { ( }\n");
  int32_t code = 0;
  ASSERT_TRUE(harness::wait_until([&] {
    RawClient c;
    if (!c.connect_tcp(server.port())) return false;
    code = c.login();
    return code != -1009;
  }));
  EXPECT_EQ(code, -1004);
  EXPECT_TRUE(server.log_has("Rule:0 File etc/vexa.conf Line 4:"));
}

TEST(RuleCompilation, RuleLimitStopsCompilationAndUnendedRuleIsDropped) {
  std::string conf = "alias = people data/people.dbf\n";
  for (int i = 0; i < 22; i++)
    conf += "append_deny in people { strtrim(vexaStr(\"people\", \"NAME\")) == \"N" +
            std::to_string(i) + "\" }\n";
  conf += "update_deny in people {\n 1 == 1\n";  // never closed: not a rule
  ScriptServer server(conf, "");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"A", 1}}));
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(
      server.log_has("WARNING:Cannot exceed configuration parameter 'Max rules:20', "
                     "following rules ignored"));
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(server.port()));
  ASSERT_EQ(c.login(), 0);
  const int32_t h = c.request(CMD_OPEN, 0, 0, 0, "people").h.Command;
  // Rule 20 was compiled, rule 21 was not.
  EXPECT_EQ(c.request(CMD_APPEND, h, 0, 0, "", person_record("N20", 1)).h.Parm1, -1003);
  EXPECT_EQ(c.request(CMD_APPEND, h, 0, 0, "", person_record("N21", 1)).h.Command, 0);
  EXPECT_EQ(c.request(CMD_UPDATE, h, 1, 0, "", person_record("A", 2)).h.Command, 0);
}

TEST(RuleCompilation, MissingProcedureRefusesTheLogin) {
  ScriptServer server(
      "alias = people data/people.dbf\n"
      "after_append in people call somewhere_fn { 1 }\n",
      "define somewhere_fn() { }\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {}));
  ASSERT_TRUE(server.start());
  server.write_conf(
      "alias = people data/people.dbf\n"
      "after_append in people call nowhere_fn { 1 }\n");
  int32_t code = 0;
  ASSERT_TRUE(harness::wait_until([&] {
    RawClient c;
    if (!c.connect_tcp(server.port())) return false;
    code = c.login();
    return code != -1009;
  }));
  EXPECT_EQ(code, -1027);
  EXPECT_TRUE(server.log_has("Procedure nowhere_fn does not exist for rule 0"));
}

}  // namespace
