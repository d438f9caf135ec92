// OPEN, close, close all, the tag, field and alias lists, the record count, SET_FILTER and
// flush against a real server.
#include <gtest/gtest.h>

#include <map>

#include "table_fixture.h"

using namespace vexatest;

namespace {

// The aliases take handles in this order: the tests expect OPEN to answer people with 1, ro with 3
// and empty with 4, so adding or moving a line here changes the handle numbers compared below.
const char* kConf =
    "alias = people data/people.dbf\n"
    "alias = hidden data/hidden.dbf\n"
    "alias = ro data/ro.dbf\n"
    "alias = empty data/empty.dbf\n";

class OpenRequests : public ::testing::Test {
 protected:
  // One server serves the whole suite, so each test closes what it opens; a handle left open,
  // above all an exclusive one, would change what later tests' OPEN requests get.
  static void SetUpTestSuite() {
    const std::string user = current_user();
    // The deny and read-only rules name the user running the tests, so they apply to the
    // connections log_in makes: hidden is refused on OPEN and ro is opened without write access.
    server_ = new ServerHome(std::string(kConf) + "open_deny = hidden, " + user + "\n" +
                             "read_only = ro, " + user + "\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"),
                            {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(make_people(server_->path("data/hidden.dbf"), {{"X", 1}}));
    ASSERT_TRUE(make_people(server_->path("data/ro.dbf"), {{"Y", 2}}));
    ASSERT_TRUE(make_people(server_->path("data/empty.dbf"), {}, false));
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each test gets its own connection, logged in before the body runs; ASSERT_NO_FATAL_FAILURE
  // stops the test if the login failed.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(log_in(a_, *server_)); }
  static ServerHome* server_;
  RawClient a_;
};
// The static pointer shared by every test of the suite, null outside it.
ServerHome* OpenRequests::server_ = nullptr;

TEST_F(OpenRequests, OpenAnswersHandleLengthCountAndFieldList) {
  Reply r = a_.request(CMD_OPEN, 0, 0, 0, "people");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.Command, 1);  // the alias's index in the configuration
  EXPECT_EQ(r.h.Parm1, PEOPLE_RECLEN);
  EXPECT_EQ(r.h.Parm2, 3);
  EXPECT_EQ(r.h.Recno, -1);
  // The field list is one 28-byte entry per field in table order, three here.
  ASSERT_EQ(r.h.PktLen, 3 * 28);
  FieldListEntry e;
  const auto* d = reinterpret_cast<const unsigned char*>(r.data.data());
  field_entry_from_wire(d, &e);
  EXPECT_STREQ(e.name, "NAME");
  // The four bytes after the first 12 of the name area carry the field length little-endian (20
  // for NAME), beside the decoded length.
  EXPECT_EQ(get_le32(d + 12), 20);
  EXPECT_EQ(e.length, 20);
  EXPECT_EQ(e.type, 'C');
  // Offsets count from 1 because byte 0 comes before the first field: NAME at 1 with length 20
  // puts AGE at 21, and the memo at 24 leaves AGE three bytes.
  EXPECT_EQ(e.offset, 1);
  EXPECT_EQ(e.handle, 1);
  field_entry_from_wire(d + 28, &e);
  EXPECT_STREQ(e.name, "AGE");
  EXPECT_EQ(e.type, 'N');
  EXPECT_EQ(e.offset, 21);
  field_entry_from_wire(d + 56, &e);
  EXPECT_EQ(e.type, 'M');
  EXPECT_EQ(e.offset, 24);

  // FIELD_LIST on the open handle must give the very bytes OPEN carried.
  Reply f = a_.request(CMD_FIELD_LIST, 1);
  EXPECT_EQ(f.h.Command, CMD_FIELD_LIST);
  EXPECT_EQ(f.data, r.data);
  // Closes are sent with false as the last argument; where a later step depends on the close, the
  // test calls sync first.
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
}

TEST_F(OpenRequests, OpenRefusalsCarryTheirCodes) {
  struct Case {
    const char* alias;
    int32_t mode;
    int32_t code;
  } cases[] = {{"hidden", 0, -1018}, {"nosuch", 0, -1024}, {"", 0, -1024}};
  for (const Case& c : cases) {
    Reply r = a_.request(CMD_OPEN, 0, 0, c.mode, c.alias);
    ASSERT_TRUE(r.ok) << c.alias;
    EXPECT_EQ(r.h.Command, -1) << c.alias;
    EXPECT_EQ(r.h.Parm1, c.code) << c.alias;
    EXPECT_EQ(r.h.PktLen, 0) << c.alias;
  }
}

TEST_F(OpenRequests, ExclusiveOpenConflictsWithOtherConnections) {
  RawClient b;
  ASSERT_NO_FATAL_FAILURE(log_in(b, *server_));
  // While A holds people exclusively, B's ordinary open is refused with -1020, yet a read-only
  // open by B succeeds with the same handle 1.
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "people").h.Command, 1);
  Reply normal = b.request(CMD_OPEN, 0, 0, 0, "people");
  EXPECT_EQ(normal.h.Command, -1);
  EXPECT_EQ(normal.h.Parm1, -1020);
  EXPECT_EQ(b.request(CMD_OPEN, 0, 0, OPEN_READ_ONLY, "people").h.Command, 1);
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  // B holds it now (read-only); an exclusive open by A is refused.
  Reply excl = a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "people");
  EXPECT_EQ(excl.h.Parm1, -1020);
  b.request(CMD_CLOSE_ALL, 0, 0, 0, "", "", false);
  // B's close all has to be handled before A's exclusive open, or that open would still meet B's
  // hold.
  ASSERT_TRUE(b.sync());
  EXPECT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "people").h.Command, 1);
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
}

TEST_F(OpenRequests, ReadOnlyAliasOpensSharedAndRefusesWrites) {
  Reply r = a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "ro");
  // ro asks for exclusive, but the read-only rule opens it shared, so B's plain open also
  // succeeds; an append through it is refused with -1017.
  ASSERT_EQ(r.h.Command, 3);
  RawClient b;
  ASSERT_NO_FATAL_FAILURE(log_in(b, *server_));
  EXPECT_EQ(b.request(CMD_OPEN, 0, 0, 0, "ro").h.Command, 3);  // not opened exclusively
  Reply w = a_.request(CMD_APPEND, 3, 0, 0, "", person_record("Z", 9));
  EXPECT_EQ(w.h.Command, -1);
  EXPECT_EQ(w.h.Parm1, -1017);
  a_.request(CMD_CLOSE_ALL, 0, 0, 0, "", "", false);
}

TEST_F(OpenRequests, TagListCarriesEveryTag) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  Reply r = a_.request(CMD_TAG_LIST, 1);
  EXPECT_EQ(r.h.Command, CMD_TAG_LIST);
  EXPECT_EQ(r.h.Parm2, 2);
  ASSERT_EQ(r.h.PktLen, 2 * 510);
  std::map<std::string, TagSpec> tags;
  for (int i = 0; i < 2; i++) {
    TagSpec spec;
    // Each tag travels as a raw 510-byte TagSpec and Parm2 counts them; tags are looked up by name
    // because their order is not checked.
    std::memcpy(&spec, r.data.data() + 510 * i, sizeof spec);
    tags[spec.name] = spec;
  }
  ASSERT_EQ(tags.count("NAME"), 1u);
  ASSERT_EQ(tags.count("AGE"), 1u);
  EXPECT_STREQ(tags["NAME"].expr, "NAME");
  EXPECT_STREQ(tags["NAME"].filter, "");
  EXPECT_EQ(tags["NAME"].unique, 0);
  EXPECT_EQ(tags["NAME"].descending, 0);
  EXPECT_STREQ(tags["AGE"].expr, "AGE");
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);

  // A table without tags answers with a count of 0 and no data rather than an error.
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "empty").h.Command, 4);
  Reply none = a_.request(CMD_TAG_LIST, 4);
  EXPECT_EQ(none.h.Parm2, 0);
  EXPECT_EQ(none.h.PktLen, 0);
  a_.request(CMD_CLOSE, 4, 0, 0, "", "", false);
}

TEST_F(OpenRequests, AliasListMarksReadOnlyAliases) {
  Reply r = a_.request(CMD_ALIAS_LIST, 0);
  EXPECT_EQ(r.h.Command, CMD_ALIAS_LIST);
  // Each alias follows a space, or an underscore when it is read-only for this user, and ends with
  // a comma; hidden stays listed though it can't be opened.
  EXPECT_EQ(r.data, " people, hidden,_ro, empty, ");
}

TEST_F(OpenRequests, RecordCountAndFlush) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  Reply r = a_.request(CMD_RECORD_COUNT, 1);
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.Parm2, 3);
  // FLUSH is sent without waiting for an answer, so sync confirms it was handled before the close.
  a_.request(CMD_FLUSH, 1, 0, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
}

TEST_F(OpenRequests, ClosedHandleIsRefused) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  // Once closed, handle 1 is refused with -1012.
  Reply r = a_.request(CMD_TOP, 1);
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -1012);
}

TEST_F(OpenRequests, SetFilterHidesRecordsAndRefusesBadExpressions) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  Reply bad = a_.request(CMD_SET_FILTER, 1, 0, 0, "", "AGE >");
  EXPECT_EQ(bad.h.Command, -1);
  EXPECT_EQ(bad.h.Parm1, -490);  // the compiler's own code
  Reply not_logical = a_.request(CMD_SET_FILTER, 1, 0, 0, "", "AGE + 1");
  EXPECT_EQ(not_logical.h.Command, -1);
  // An expression that compiles but doesn't give a logical value is refused with its own code,
  // -460.
  EXPECT_EQ(not_logical.h.Parm1, -460);

  Reply ok = a_.request(CMD_SET_FILTER, 1, 0, 0, "", "AGE > 25");
  EXPECT_EQ(ok.h.Command, 0);
  Reply top = a_.request(CMD_TOP, 1);
  ASSERT_EQ(top.h.Command, 0);
  EXPECT_EQ(top.h.Recno, 2);  // SMITH (20) is filtered out
  Reply none = a_.request(CMD_SET_FILTER, 1, 0, 0, "", "AGE > 90");
  EXPECT_EQ(none.h.Command, 0);
  Reply end = a_.request(CMD_TOP, 1);
  EXPECT_EQ(end.h.Command, -1);
  // When the filter hides every record, TOP fails with -103 instead of landing on a record.
  EXPECT_EQ(end.h.Parm1, -103);
  a_.request(CMD_SET_FILTER, 1);  // clears it
  EXPECT_EQ(a_.request(CMD_TOP, 1).h.Recno, 1);
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
}

TEST_F(OpenRequests, OpeningAnOpenHandleAgainKeepsItUsable) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  // A second OPEN of the same alias on one connection gives back the same handle, and the handle
  // still moves.
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(a_.request(CMD_GOTO, 1, 2).h.Recno, 2);
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
}

}  // namespace
