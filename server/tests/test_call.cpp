// Stored procedures through CALL on a real server: result items in the reply, the
// parameter text, script-file procedures, script errors, and names that are not
// configured procedures.
#include <gtest/gtest.h>

#include "script_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;

namespace {

// Six procedures are defined here. not_configured has no procedure line in kConf, so CALL must
// refuse it. many appends integer(vexaParamStr) items, so a parameter of "600" yields 600 items.
const char* kScript =
    "define two_items() { vexaStr2Result(\"abc\"); vexaData2Result(\"people\", 7, \"de\", 2); }\n"
    "define echo() { vexaStr2Result(vexaParamStr); }\n"
    "define broken() { vexaStr2Result(\"partial\"); throw RunTimeError, \"boom\"; }\n"
    "define first_person() { vexaTop(\"people\", \"NAME\"); vexaRecord2Result(\"people\"); }\n"
    "define not_configured() { vexaStr2Result(\"never\"); }\n"
    "define many() { variable i; for (i = 0; i < integer(vexaParamStr); i++) "
    "vexaStr2Result(\"x\"); }\n";

// Each procedure line maps a CALL name to a script function, or to a file for from_file.
// SetUpTestSuite writes etc/proc.sl before the server starts.
const char* kConf =
    "alias = people data/people.dbf\n"
    "procedure = two_items, two_items\n"
    "procedure = echo, echo\n"
    "procedure = broken, broken\n"
    "procedure = first_person, first_person\n"
    "procedure = from_file, etc/proc.sl\n"
    "procedure = many, many\n";

struct Item {
  std::string name;
  int32_t recno;
  std::string value;
};

// The reply holds r.h.Command items, each a 24-byte header followed by head.length value bytes.
// For two_items that is 24+3 for "abc" plus 24+2 for "de", 53 bytes in all. Parsing stops early if
// fewer than 24 bytes remain. The name field is 16 bytes, cut at its first NUL, so an unnamed item
// gives "".
std::vector<Item> parse_items(const Reply& r) {
  std::vector<Item> out;
  size_t at = 0;
  for (int32_t i = 0; i < r.h.Command && at + 24 <= r.data.size(); i++) {
    ResultItemWire head;
    result_item_from_wire(reinterpret_cast<const unsigned char*>(r.data.data() + at), &head);
    at += 24;
    out.push_back({std::string(head.name, strnlen(head.name, 16)), head.recno,
                   r.data.substr(at, (size_t)head.length)});
    at += (size_t)head.length;
  }
  return out;
}

class Call : public ::testing::Test {
 protected:
  // One server serves the whole suite. The people table holds SMITH as record 1 and BROWN as
  // record 2. Any ASSERT failure here aborts the suite's setup.
  static void SetUpTestSuite() {
    server_ = new ScriptServer(kConf, kScript);
    server_->write_file("etc/proc.sl", "vexaStr2Result(\"from file \" + vexaParamStr);\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}, {"BROWN", 30}}));
    ASSERT_TRUE(server_->start()) << server_->log_text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each test opens and logs in its own connection, so the tests share no session state.
  void SetUp() override {
    ASSERT_TRUE(client_.connect_tcp(server_->port()));
    ASSERT_EQ(client_.login(), 0);
  }
  // The name and params go as the request's two text fields, with the numeric arguments zero.
  Reply call(const std::string& name, const std::string& params = "") {
    return client_.request(CMD_CALL, 0, 0, 0, name, params);
  }
  static ScriptServer* server_;
  RawClient client_;
};
ScriptServer* Call::server_ = nullptr;

TEST_F(Call, ReplyCarriesEveryResultItemInOrder) {
  Reply r = call("two_items");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.Command, 2);
  EXPECT_EQ(r.h.PktLen, 24 + 3 + 24 + 2);
  auto items = parse_items(r);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "");
  EXPECT_EQ(items[0].value, "abc");
  EXPECT_EQ(items[1].name, "people");
  EXPECT_EQ(items[1].recno, 7);
  EXPECT_EQ(items[1].value, "de");
  // A second call starts from an empty list.
  EXPECT_EQ(call("two_items").h.Command, 2);
}

// A 300-character parameter reaches the script as its first 254 characters. A short one reaches it
// unchanged.
TEST_F(Call, ParameterTextIsCutAt254Characters) {
  const std::string params(300, 'p');
  auto items = parse_items(call("echo", params));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, std::string(254, 'p'));
  items = parse_items(call("echo", "short"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, "short");
}

TEST_F(Call, ScriptFileProcedureAndRecordItems) {
  auto items = parse_items(call("from_file", "x"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, "from file x");
  // vexaTop in NAME order reaches BROWN before SMITH, so the record item carries record 2 and
  // BROWN's full record image.
  items = parse_items(call("first_person"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "people");
  EXPECT_EQ(items[0].recno, 2);
  EXPECT_EQ(items[0].value, person_record("BROWN", 30));
}

// The script adds "partial" before it throws. The two later two_items calls show that neither that
// item nor the error carries over: they give two items and Parm1 0.
TEST_F(Call, ScriptErrorAnswers1025AndTheNextRequestWorks) {
  Reply r = call("broken");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.Command, 1);
  EXPECT_EQ(r.h.Parm1, -1025);
  EXPECT_TRUE(client_.alive());
  EXPECT_EQ(call("two_items").h.Command, 2);
  EXPECT_EQ(call("two_items").h.Parm1, 0);
}

// Each name is refused with -1023 on an answered reply: an unconfigured function, a built-in, the
// empty name, a name with trailing text, and "system". The connection stays up throughout.
TEST_F(Call, OnlyConfiguredProceduresRun) {
  for (const char* name : {"not_configured", "vexaKillServer", "", "echo; x", "system"}) {
    Reply r = call(name);
    ASSERT_TRUE(r.ok) << name;
    EXPECT_EQ(r.h.Command, -1) << name;
    EXPECT_EQ(r.h.Parm1, -1023) << name;
  }
  EXPECT_TRUE(client_.alive());
}

// The item count travels in Command: 601 and 602 are the codes of packets a server sends
// unasked (602 is an event to every client), so a CALL never answers with more than 600
// items; more are refused with an error of their own and the connection goes on.
TEST_F(Call, ItemCountStaysBelowTheReservedCodes) {
  // Each case pairs the item count asked for with the expected Command. Counts up to 600 come back
  // as items; 601 and above get REPLY_ERROR.
  const struct {
    int items;
    int32_t command;
  } cases[] = {{599, 599}, {600, 600}, {601, REPLY_ERROR}, {602, REPLY_ERROR}, {1000, REPLY_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    Reply r = call("many", std::to_string(c.items));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.Command, c.command);
    if (c.command == REPLY_ERROR) {
      EXPECT_EQ(r.h.Parm1, ERR_TOO_MANY_RESULTS);
    } else {
      EXPECT_EQ(parse_items(r).size(), static_cast<size_t>(c.items));
    }
  }
  EXPECT_EQ(call("two_items").h.Command, 2);
}

}  // namespace
