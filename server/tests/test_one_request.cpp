// Table handlers one request at a time in the test process (one_request.h): OPEN's
// answer, TOP/BOTTOM/GOTO and SEEK, each request running exactly its handler, with no
// server and no worker process. The same cases run against a server in
// test_open_requests.cpp and test_nav_requests.cpp.
#include <gtest/gtest.h>

#include "nav_people.h"
#include "one_request.h"

using namespace vexatest;

namespace {

class OneRequestTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_nav_people(one_.path("data/people.dbf")));
    ASSERT_TRUE(one_.start());
  }
  // Opens people as handle 1.
  void open_people() {
    OneRequest::Answer a = one_.run(CMD_OPEN, 0, 0, 0, "people");
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(a.h.Command, 1) << a.h.Parm1 << "\n" << one_.home().log();
  }
  // The NAME field of a record reply.
  static std::string name_of(const OneRequest::Answer& a) {
    if (a.data.size() < 21) return "";
    const std::string name = a.data.substr(1, 20);
    return name.substr(0, name.find(' '));
  }
  OneRequest one_{"alias = people data/people.dbf\n"};
};

TEST_F(OneRequestTables, OpenAnswersHandleLengthCountAndFieldList) {
  OneRequest::Answer a = one_.run(CMD_OPEN, 0, 0, 0, "people");
  ASSERT_EQ(a.result, 0);
  EXPECT_EQ(a.h.Command, 1);  // the alias's index in the configuration
  EXPECT_EQ(a.h.Parm1, PEOPLE_RECLEN);
  EXPECT_EQ(a.h.Parm2, 5);
  EXPECT_EQ(a.h.Recno, -1);
  ASSERT_EQ(a.h.PktLen, 3 * 28);
  struct Field {
    const char* name;
    char type;
    int32_t offset;
  } fields[] = {{"NAME", 'C', 1}, {"AGE", 'N', 21}, {"NOTES", 'M', 24}};
  const auto* d = reinterpret_cast<const unsigned char*>(a.data.data());
  for (int i = 0; i < 3; i++) {
    FieldListEntry e;
    field_entry_from_wire(d + 28 * i, &e);
    EXPECT_STREQ(e.name, fields[i].name);
    EXPECT_EQ(e.type, fields[i].type) << fields[i].name;
    EXPECT_EQ(e.offset, fields[i].offset) << fields[i].name;
    EXPECT_EQ(e.handle, 1) << fields[i].name;
  }
}

TEST_F(OneRequestTables, TopBottomGotoAnswerRecords) {
  ASSERT_NO_FATAL_FAILURE(open_people());
  for (const NavCase& c : kTopBottomGotoCases) {
    OneRequest::Answer a = one_.run(c.command, 1, c.recno, 0, c.tag);
    ASSERT_EQ(a.h.Command, 0) << c.command << c.tag;
    EXPECT_EQ(a.h.Parm1, PEOPLE_RECLEN);
    EXPECT_EQ(a.h.PktLen, PEOPLE_RECLEN);
    EXPECT_EQ(name_of(a), c.name) << c.command << " " << c.tag;
  }
}

TEST_F(OneRequestTables, SeekFindsPositionsAfterAndFails) {
  ASSERT_NO_FATAL_FAILURE(open_people());
  struct Case {
    const char* tag;
    const char* key;
    int32_t command;  // 0 found, 2 positioned after, -1 refused
    int32_t recno_or_code;
  } cases[] = {{"NAME", "JONES", 0, 2},
               {"NAME", "MIL \r\n", 0, 5},  // key prefix, trailing blanks and line ends dropped
               {"NAME", "C", 2, 2},         // between BROWN and JONES: at JONES
               {"NAME", "ZZZ", -1, -103},
               {"NOSUCH", "A", -1, -330}};
  for (const Case& c : cases) {
    OneRequest::Answer a = one_.run(CMD_SEEK, 1, 0, 0, c.tag, c.key);
    ASSERT_EQ(a.result, 0) << c.key;
    EXPECT_EQ(a.h.Command, c.command) << c.key;
    EXPECT_EQ(c.command < 0 ? a.h.Parm1 : a.h.Recno, c.recno_or_code) << c.key;
  }
}

}  // namespace
