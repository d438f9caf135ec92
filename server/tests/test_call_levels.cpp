// A stored procedure works inside its caller's transaction level: vexaCommit and vexaAbort
// of that level are refused with -1060 and the level stays as it was (a level the
// procedure began itself it may end); a procedure that fails leaves nothing of its writes
// in the caller's level, whose own earlier writes stay.
#include <gtest/gtest.h>

#include "script_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;

namespace {

const char* kScript =
    "define result_errno() { vexaStr2Result(string(vexaerrno)); }\n"
    "define abort_caller() { vexaAbort(); result_errno(); }\n"
    "define commit_caller() { vexaCommit(); result_errno(); }\n"
    "define audit_one(name) {\n"
    "  () = vexaOpen(\"audit\");\n"
    "  vexaBlank(\"audit\");\n"
    "  vexaReplace(\"audit\", \"NAME\", name);\n"
    "  vexaAppend(\"audit\");\n"
    "}\n"
    "define own_level() {\n"
    "  vexaBegin(); audit_one(\"OWN\"); vexaCommit(); result_errno();\n"
    "  vexaAbort(); result_errno();\n"
    "}\n"
    "define fails_late() {\n"
    "  audit_one(\"FIRST\"); audit_one(\"SECOND\");\n"
    "  vexaBegin(); audit_one(\"NESTED\");\n"
    "  throw RunTimeError, \"boom\";\n"
    "}\n"
    "define keeps_writes() { audit_one(\"KEPT\"); }\n";

const char* kConf =
    "alias = people data/people.dbf\n"
    "alias = audit data/audit.dbf\n"
    "procedure = abort_caller, abort_caller\n"
    "procedure = commit_caller, commit_caller\n"
    "procedure = own_level, own_level\n"
    "procedure = fails_late, fails_late\n"
    "procedure = keeps_writes, keeps_writes\n";

std::string first_item(const Reply& r) {
  if (r.h.Command < 1 || r.data.size() < 24) return "";
  ResultItemWire head;
  result_item_from_wire(reinterpret_cast<const unsigned char*>(r.data.data()), &head);
  return r.data.substr(24, (size_t)head.length);
}

class CallLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ScriptServer>(kConf, kScript);
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}, {"BROWN", 30}}));
    ASSERT_TRUE(make_people(server_->path("data/audit.dbf"), {}));
    ASSERT_TRUE(server_->start()) << server_->log_text();
    ASSERT_TRUE(c_.connect_tcp(server_->port()));
    ASSERT_EQ(c_.login(), 0);
    ASSERT_EQ(c_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
  size_t people() const { return read_records(server_->path("data/people.dbf")).size(); }
  std::vector<std::string> audit_names() const {
    std::vector<std::string> out;
    for (const std::string& r : read_records(server_->path("data/audit.dbf")))
      out.push_back(r.substr(1, r.find(' ', 1) - 1));
    return out;
  }
  // BEGIN and the caller's own APPEND of a person.
  void begin_with_append() {
    ASSERT_EQ(c_.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(c_.request(CMD_APPEND, 1, 0, 0, "", person_record("CALLER", 1)).h.Command, 0);
  }
  std::unique_ptr<ScriptServer> server_;
  RawClient c_;
};

// vexaAbort and vexaCommit of the caller's level: refused, and the caller's COMMIT (ABORT)
// still has its level to end.
TEST_F(CallLevels, ProcedureCannotEndItsCallersLevel) {
  struct Case {
    const char* procedure;
    bool caller_commits;
  };
  for (const Case& k : {Case{"abort_caller", true}, Case{"commit_caller", true},
                        Case{"abort_caller", false}, Case{"commit_caller", false}}) {
    SCOPED_TRACE(std::string(k.procedure) + (k.caller_commits ? " then COMMIT" : " then ABORT"));
    const size_t before = people();
    ASSERT_NO_FATAL_FAILURE(begin_with_append());
    const Reply r = c_.request(CMD_CALL, 0, 0, 0, k.procedure);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(first_item(r), std::to_string(ERR_CALLERS_LEVEL));
    if (k.caller_commits) {
      const Reply done = c_.request(CMD_COMMIT, 0);
      EXPECT_EQ(done.h.Command, 0) << done.h.Parm1;
      EXPECT_EQ(people(), before + 1) << "the caller's level was still open and is applied";
    } else {
      c_.request(CMD_ABORT, 0, 0, 0, "", "", false);
      EXPECT_TRUE(c_.request(CMD_NOOP, 0).ok);
      EXPECT_EQ(people(), before) << "the caller's level was still open and is aborted";
    }
    EXPECT_EQ(c_.request(CMD_COMMIT, 0).h.Command, 0) << "no level is left open";
  }
}

// A level the procedure began is its own: its COMMIT applies it, and an ABORT after it
// reaches the caller's level again and is refused.
TEST_F(CallLevels, ProcedureEndsTheLevelsItBegan) {
  ASSERT_NO_FATAL_FAILURE(begin_with_append());
  const Reply r = c_.request(CMD_CALL, 0, 0, 0, "own_level");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.h.Command, 2);
  EXPECT_EQ(first_item(r), "0");
  EXPECT_EQ(audit_names(), std::vector<std::string>{"OWN"});
  EXPECT_EQ(c_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(people(), 3u);
}

// A procedure that appends two records in the caller's level (and one in a level of its
// own) and then fails: the CALL answers the script's error, and the caller's COMMIT
// applies only the caller's own write. A procedure that succeeds keeps its writes in the
// caller's level, applied with its COMMIT.
TEST_F(CallLevels, FailedProcedureLeavesNothingInTheCallersLevel) {
  ASSERT_NO_FATAL_FAILURE(begin_with_append());
  const Reply failed = c_.request(CMD_CALL, 0, 0, 0, "fails_late");
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.h.Parm1, ERR_SCRIPT);
  EXPECT_EQ(c_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(people(), 3u) << "the caller's own append stays";
  EXPECT_TRUE(audit_names().empty()) << "none of the failed procedure's writes is applied";

  ASSERT_NO_FATAL_FAILURE(begin_with_append());
  const Reply kept = c_.request(CMD_CALL, 0, 0, 0, "keeps_writes");
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.h.Parm1, 0);
  EXPECT_TRUE(audit_names().empty()) << "applied with the caller's COMMIT, not before";
  EXPECT_EQ(c_.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(people(), 4u);
  EXPECT_EQ(audit_names(), std::vector<std::string>{"KEPT"});
}

}  // namespace
