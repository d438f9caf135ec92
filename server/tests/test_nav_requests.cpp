// TOP, BOTTOM, GOTO, SKIP, SEEK, GETPOSITION, SETPOSITION and LOCATE against a real
// server, with the after-command skipping of deleted and filtered records.
#include <gtest/gtest.h>

#include "nav_people.h"

using namespace vexatest;

namespace {

class NavRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerHome("alias = people data/people.dbf\nalias = ids data/ids.dbf\n");
    ASSERT_TRUE(make_nav_people(server_->path("data/people.dbf")));
    // Record order: 1 ID 560000, 2 ID 7, 3 ID 1234567; the tag's keys begin with blanks.
    const FieldDef fields[] = {{"ID", 'N', 7, 0}, {nullptr, 0, 0, 0}};
    const TagDef tags[] = {{"IDSTR", "STR(ID,10)", nullptr, 0, 0},
                           {nullptr, nullptr, nullptr, 0, 0}};
    ASSERT_TRUE(
        make_table(server_->path("data/ids.dbf"), fields, tags,
                   {" " + rpad_num(560000, 7), " " + rpad_num(7, 7), " " + rpad_num(1234567, 7)}));
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(log_in(c_, *server_));
    ASSERT_EQ(c_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
  // The NAME field of a record reply.
  static std::string name_of(const Reply& r) {
    return r.data.size() >= 21 ? r.data.substr(1, 20).substr(0, r.data.substr(1, 20).find(' '))
                               : std::string();
  }
  static ServerHome* server_;
  RawClient c_;
};
ServerHome* NavRequests::server_ = nullptr;

TEST_F(NavRequests, TopBottomGotoAnswerRecords) {
  for (const NavCase& c : kTopBottomGotoCases) {
    Reply r = c_.request(c.command, 1, c.recno, 0, c.tag);
    ASSERT_EQ(r.h.Command, 0) << c.command << c.tag;
    EXPECT_EQ(r.h.Parm1, PEOPLE_RECLEN);
    EXPECT_EQ(r.h.PktLen, PEOPLE_RECLEN);
    EXPECT_EQ(name_of(r), c.name) << c.command << " " << c.tag;
  }
}

TEST_F(NavRequests, SkipMovesInOrderAndStopsAtTheEnds) {
  Reply r = c_.request(CMD_TOP, 1, 0, 0, "NAME");  // ADAMS(4)
  r = c_.request(CMD_SKIP, 1, r.h.Recno, 1, "NAME");
  EXPECT_EQ(name_of(r), "BROWN");
  r = c_.request(CMD_SKIP, 1, r.h.Recno, 0, "NAME");
  EXPECT_EQ(name_of(r), "BROWN");  // a count of 0 answers the current record
  r = c_.request(CMD_SKIP, 1, r.h.Recno, 2, "NAME");
  EXPECT_EQ(name_of(r), "MILLER");
  // The client names its record: SKIP starts there even when the table stands elsewhere.
  r = c_.request(CMD_SKIP, 1, 1, -1, "");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -104);
  r = c_.request(CMD_SKIP, 1, 5, 1, "");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -103);
}

TEST_F(NavRequests, SeekFindsPositionsAfterAndFails) {
  Reply r = c_.request(CMD_SEEK, 1, 0, 0, "NAME", "JONES");
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 2);
  r = c_.request(CMD_SEEK, 1, 0, 0, "NAME", "C");  // between BROWN and JONES
  EXPECT_EQ(r.h.Command, 2);
  EXPECT_EQ(name_of(r), "JONES");
  r = c_.request(CMD_SEEK, 1, 0, 0, "NAME", "ZZZ");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -103);
  r = c_.request(CMD_SEEK, 1, 0, 0, "NOSUCH", "A");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -330);
}

// Trailing blanks and line ends are dropped from a SEEK key, leading blanks are part of a
// character key; numeric keys ignore blanks on either side.
TEST_F(NavRequests, SeekKeepsLeadingBlanksOfCharacterKeys) {
  ASSERT_EQ(c_.request(CMD_OPEN, 0, 0, 0, "ids").h.Command, 2);
  struct Case {
    int handle;
    const char* tag;
    const char* key;
    int32_t command;
    int32_t recno;
  };
  const Case cases[] = {
      {2, "IDSTR", "    560000", 0, 1},       // the whole key, leading blanks and all
      {2, "IDSTR", "    560000 \r\n", 0, 1},  // trailing blanks and line ends dropped
      {2, "IDSTR", "   1234", 0, 3},          // a partial key with leading blanks
      {2, "IDSTR", "         7", 0, 2},
      {1, "NAME", "MILLER", 0, 5},    // a plain name key
      {1, "NAME", "MIL \r\n", 0, 5},  // a partial key ending in blanks
      {1, "NAME", "  MIL", 2, 4},     // leading blanks sort before every name: ADAMS
      {1, "AGE", "  35 \r\n", 0, 5},  // numbers ignore surrounding blanks
  };
  for (const Case& c : cases) {
    Reply r = c_.request(CMD_SEEK, c.handle, 0, 0, c.tag, c.key);
    EXPECT_EQ(r.h.Command, c.command) << c.tag << " [" << c.key << "]";
    EXPECT_EQ(r.h.Recno, c.recno) << c.tag << " [" << c.key << "]";
  }
  // Without its leading blanks the key sorts after every stored key.
  Reply r = c_.request(CMD_SEEK, 2, 0, 0, "IDSTR", "560000");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -103);
}

TEST_F(NavRequests, PositionsInPercent) {
  Reply r = c_.request(CMD_GETPOSITION, 1, 3, 0, "");
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.PktLen, 0);
  EXPECT_EQ(r.h.Recno, 50);
  r = c_.request(CMD_SETPOSITION, 1, 100, 0, "");
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 5);
  r = c_.request(CMD_SETPOSITION, 1, 0, 0, "NAME");
  EXPECT_EQ(name_of(r), "ADAMS");
  // A tag name that does not exist keeps record order without an error.
  r = c_.request(CMD_GETPOSITION, 1, 1, 0, "NOSUCH");
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Recno, 0);
}

TEST_F(NavRequests, LocateFirstAndNext) {
  Reply r = c_.request(CMD_LOCATE_FIRST, 1, 0, 0, "", "||AGE > 30");
  ASSERT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Parm1, 0);
  EXPECT_EQ(r.h.Recno, 2);
  r = c_.request(CMD_LOCATE_NEXT, 1, 0, 0, "", "|AGE > 30");
  EXPECT_EQ(r.h.Recno, 2);  // the current record is tested first
  r = c_.request(CMD_SKIP, 1, 2, 1, "");
  r = c_.request(CMD_LOCATE_NEXT, 1, 0, 0, "", "|AGE > 30");
  EXPECT_EQ(r.h.Recno, 4);
  // Start key in a tag, literals in single quotes and brackets.
  r = c_.request(CMD_LOCATE_FIRST, 1, 0, 0, "NAME", "B|AGE < 45|NAME = 'MILLER'");
  EXPECT_EQ(r.h.Recno, 5);
  r = c_.request(CMD_LOCATE_FIRST, 1, 0, 0, "NAME", "B|AGE < 35|NAME = [MILLER]");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -105);  // JONES (40) ends the while condition
  r = c_.request(CMD_LOCATE_FIRST, 1, 0, 0, "", "||AGE > 99");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -103);
  EXPECT_EQ(r.h.PktLen, 0);
  r = c_.request(CMD_LOCATE_FIRST, 1, 0, 0, "", "||AGE >");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -490);  // the compiler's own code
  EXPECT_EQ(c_.request(CMD_LOCATE_NEXT, 1, 0, 0, "", "|").h.Parm1, -410);  // no condition
}

TEST_F(NavRequests, AfterCommandSkipsDeletedRecordsWhenAsked) {
  ASSERT_EQ(c_.request(CMD_DELETE, 1, 2).h.Command, 0);  // JONES
  Reply r = c_.request(CMD_SKIP, 1, 1, 1, "");
  EXPECT_EQ(r.h.Recno, 2);  // shown without the option
  c_.request(CMD_ONOFF, OPTION_SKIP_DELETED, 0, 1, "", "", false);
  r = c_.request(CMD_SKIP, 1, 1, 1, "");
  EXPECT_EQ(r.h.Recno, 3);
  r = c_.request(CMD_SKIP, 1, 3, -1, "");
  EXPECT_EQ(r.h.Recno, 1);
  r = c_.request(CMD_GOTO, 1, 2);  // GOTO answers what it reached
  EXPECT_EQ(r.h.Recno, 2);
  EXPECT_EQ(r.data[0], '*');
  c_.request(CMD_ONOFF, OPTION_SKIP_DELETED, 0, 0, "", "", false);
  ASSERT_EQ(c_.request(CMD_RECALL, 1, 2).h.Command, 0);
}

TEST_F(NavRequests, AfterCommandStopsAtTheEndWithAFilter) {
  ASSERT_EQ(c_.request(CMD_SET_FILTER, 1, 0, 0, "", "AGE < 35").h.Command, 0);
  Reply r = c_.request(CMD_TOP, 1, 0, 0, "");
  EXPECT_EQ(r.h.Recno, 1);
  r = c_.request(CMD_SKIP, 1, 1, 1, "");
  EXPECT_EQ(r.h.Recno, 3);
  r = c_.request(CMD_SKIP, 1, 3, 1, "");
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -103);
  r = c_.request(CMD_BOTTOM, 1, 0, 0, "");
  EXPECT_EQ(r.h.Recno, 3);
  c_.request(CMD_SET_FILTER, 1);
}

}  // namespace
