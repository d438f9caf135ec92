// Field access on the record buffer: lookup, getters and setters of every type, bounds,
// field copies, access by alias, the date picture and the date routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/handles.h"
#include "client/transport.h"
#include "client/vexa.h"
#include "fake_server.h"

namespace {

// A handle in `dbs` with these fields, built as an OPEN reply would build it.
ClientTable* local_table(const char* alias, const std::vector<fake::FieldDef>& defs) {
  // The first field starts at record+1, as the lookup test checks, so the length from
  // fake::record_length covers that leading byte as well. load_fields must accept the list built
  // from the same definitions, or every test on this handle fails here.
  ClientTable* t = vexa_client::new_handle(99, 5, fake::record_length(defs), alias);
  std::string list = fake::field_list(defs, 5);
  EXPECT_TRUE(vexa_client::load_fields(t, list.data(), static_cast<int32_t>(list.size())));
  // Each table added to vexa_client::dbs is taken out again before free_handle, in that order, as
  // TearDown and the one-off tables below do.
  list_add(&vexa_client::dbs, t);
  return t;
}

class Fields : public ::testing::Test {
 protected:
  void SetUp() override {
    // The date picture outlives a test: DatesAreDayNumbersAndFollowThePicture changes it, so each
    // test starts again from CCYYMMDD.
    vexaSetDateFormat("CCYYMMDD");
    t = local_table("PEOPLE", {{"NAME", 'C', 5, 0},
                               {"AGE", 'N', 5, 0},
                               {"PRICE", 'N', 6, 2},
                               {"RATE", 'F', 8, 3},
                               {"BORN", 'D', 8, 0},
                               {"OK", 'L', 1, 0},
                               {"NOTES", 'M', 10, 0},
                               {"LAST", 'C', 2, 0}});
  }
  void TearDown() override {
    list_remove(&vexa_client::dbs, t);
    vexa_client::free_handle(t);
  }
  // Copies exactly reclen bytes, the leading byte included, so the terminator at record[reclen] is
  // not compared.
  std::string record() const { return std::string(t->record, t->reclen); }
  ClientField* f(const char* name) { return vexaField(t, name); }
  ClientTable* t = nullptr;
};

// A 20-character name that begins with NAME still finds nothing: it is not matched on its first
// characters.
TEST_F(Fields, LookupIgnoresCaseAndCutsLongNames) {
  EXPECT_EQ(vexaField_number(t, "name"), 1);
  EXPECT_EQ(vexaField_number(t, "Age"), 2);
  EXPECT_EQ(vexaField_number(t, "missing"), -1);
  EXPECT_EQ(vexaField_number(t, nullptr), -1);
  EXPECT_EQ(vexaField_number(t, "NAMEXXXXXXXXXXXXXXXX"), -1);
  // Field numbers run from 1 to the count of fields, so 0 and 9, one past the eighth, give null.
  EXPECT_EQ(vexaField_j(t, 0), nullptr);
  EXPECT_EQ(vexaField_j(t, 9), nullptr);
  EXPECT_STREQ(vexaName(vexaField_j(t, 8)), "LAST");
  EXPECT_EQ(vexaPtr(f("NAME")), t->record + 1);
  EXPECT_EQ(vexaLen(f("PRICE")), 6u);
  EXPECT_EQ(vexaDecimals(f("PRICE")), 2);
  // RATE, an F field, reports 0 here while the N field AGE reports 'N'.
  EXPECT_EQ(vexaType(f("RATE")), 0);
  EXPECT_EQ(vexaType(f("AGE")), 'N');
}

TEST_F(Fields, OpenRecordIsBlankAndNotDeleted) {
  EXPECT_EQ(record(), std::string(t->reclen, ' '));
  // One byte past the record holds a terminator, so the whole record reads as a C string.
  EXPECT_EQ(t->record[t->reclen], '\0');
  EXPECT_EQ(vexaDeleted(t), 0);
}

TEST_F(Fields, TextIsCutOrBlankPaddedToTheField) {
  vexaAssign(f("LAST"), "zz");
  vexaAssign(f("NAME"), "ABC");
  EXPECT_STREQ(vexaStr(f("NAME")), "ABC  ");
  vexaAssign(f("NAME"), "ABCDEFG");
  EXPECT_STREQ(vexaStr(f("NAME")), "ABCDE");
  // At most n bytes are taken: with 2, "XYZ" gives "XY", padded with blanks to the field's 5.
  vexaAssign_n(f("NAME"), "XYZ", 2);
  EXPECT_STREQ(vexaStr(f("NAME")), "XY   ");
  EXPECT_STREQ(vexaStr(f("LAST")), "zz");
  // Any setter that writes marks the table changed.
  EXPECT_EQ(t->changed, 1);
}

// Texts for number, date and logic fields are taken whole in their stored form or refused
// with the field unchanged; a C field keeps its cut.
TEST_F(Fields, TextSettersRefuseWhatTheFieldCannotHold) {
  struct Case {
    const char* field;
    const char* text;
    const char* stored;  // null: refused with `code`, the field unchanged
    int32_t code;
  };
  const Case cases[] = {
      {"AGE", "12", "   12", 0},
      {"AGE", " -7 ", "   -7", 0},
      {"AGE", "123456", nullptr, ERR_VALUE_FIT},
      {"AGE", "1 2", nullptr, ERR_VALUE_NUMBER},
      {"AGE", "--1", nullptr, ERR_VALUE_NUMBER},
      {"PRICE", "1.5", "  1.50", 0},
      {"PRICE", "1.555", nullptr, ERR_VALUE_FIT},
      {"PRICE", "1000.5", nullptr, ERR_VALUE_FIT},
      {"BORN", "20240229", "20240229", 0},
      {"BORN", "20201399", nullptr, ERR_VALUE_DATE},
      {"BORN", "20230229", nullptr, ERR_VALUE_DATE},
      {"BORN", "", "        ", 0},
      {"OK", "t", "T", 0},
      {"OK", "X", nullptr, ERR_VALUE_LOGIC},
      {"OK", "?", "?", 0},
      {"NAME", "ABCDEFG", "ABCDE", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " '" + c.text + "'");
    vexaAssign(f("NOTES"), "0123456789");
    // Each case compares with the value the previous case left: after " -7 " is accepted, "123456"
    // is refused and AGE still reads "   -7".
    const std::string before = vexaStr(f(c.field));
    vexaAssign(f(c.field), c.text);
    EXPECT_EQ(vexaErrno(), c.code);
    EXPECT_STREQ(vexaStr(f(c.field)), c.stored ? c.stored : before.c_str());
  }
  // The single-character setter refuses a letter that a logic field cannot hold with its own code,
  // ERR_FIELD_VALUE, not the text setter's ERR_VALUE_LOGIC.
  vexaAssign(f("OK"), "T");
  vexaAssign_char(f("OK"), 'Q');
  EXPECT_EQ(vexaErrno(), ERR_FIELD_VALUE);
  EXPECT_STREQ(vexaStr(f("OK")), "T");
}

// A number whose digits do not fit its field is refused (never cut, never stars): the
// field keeps its value and vexaErrno says why.
TEST_F(Fields, NumbersAreRightAlignedAndRefusedWhenTheyDoNotFit) {
  struct Case {
    const char* field;
    double value;
    bool as_long;
    const char* text;  // null: refused, the field unchanged
  };
  // Worked cases: -0.001 rounds to zero at two decimals and is stored without a sign as "  0.00",
  // while -0.006 rounds to " -0.01". -9999 fills all five places of AGE, and -10000 needs six, so
  // it is refused.
  const Case cases[] = {
      {"AGE", -42, true, "  -42"},        {"AGE", 123456, true, nullptr},
      {"AGE", 0, true, "    0"},          {"PRICE", 7, true, "  7.00"},
      {"PRICE", 12.5, false, " 12.50"},   {"PRICE", 1234.5, false, nullptr},
      {"RATE", -1.25, false, "  -1.250"}, {"PRICE", -0.001, false, "  0.00"},
      {"PRICE", -0.006, false, " -0.01"}, {"AGE", 99999, true, "99999"},
      {"AGE", -9999, true, "-9999"},      {"AGE", -10000, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + std::string(" ") + (c.text ? c.text : "refused"));
    vexaAssign(f("NOTES"), "0123456789");
    const std::string before = vexaStr(f(c.field));
    // The value goes through int32_t, so the integer setter is tested apart from the double one.
    if (c.as_long)
      vexaAssign_long(f(c.field), static_cast<int32_t>(c.value));
    else
      vexaAssign_double(f(c.field), c.value);
    EXPECT_STREQ(vexaStr(f(c.field)), c.text ? c.text : before.c_str());
    EXPECT_EQ(vexaErrno(), c.text ? 0 : ERR_VALUE_FIT);
    EXPECT_STREQ(vexaStr(f("NOTES")), "0123456789");  // nothing written past a field
  }
  vexaAssign_long(f("AGE"), 42);
  EXPECT_EQ(vexaLong(f("AGE")), 42);
  vexaAssign_double(f("PRICE"), -1.5);
  EXPECT_DOUBLE_EQ(vexaDouble(f("PRICE")), -1.5);
  double d = 0;
  // vexaDouble2 returns 0 and hands the value back through the pointer.
  EXPECT_EQ(vexaDouble2(f("PRICE"), &d), 0);
  EXPECT_DOUBLE_EQ(d, -1.5);
}

TEST_F(Fields, DatesAreDayNumbersAndFollowThePicture) {
  // The fraction of a day number is dropped: 2451545.7 is stored as the date of day 2451545, and
  // vexaLong reads back 2451545.
  vexaAssign_double(f("BORN"), 2451545.7);
  EXPECT_STREQ(vexaStr(f("BORN")), "20000101");
  EXPECT_EQ(vexaLong(f("BORN")), 2451545);
  vexaAssign_long(f("BORN"), 2440588);
  EXPECT_STREQ(vexaStr(f("BORN")), "19700101");
  // Day 0 stores a blank date, and a blank date reads back as 0.
  vexaAssign_long(f("BORN"), 0);
  EXPECT_STREQ(vexaStr(f("BORN")), "        ");
  EXPECT_EQ(vexaLong(f("BORN")), 0);

  vexaSetDateFormat("dd.mm.ccyy");
  vexaAssign(f("BORN"), "31.12.1999");
  EXPECT_EQ(std::string(vexaPtr(f("BORN")), 8), "19991231");
  EXPECT_STREQ(vexaStr(f("BORN")), "31.12.1999");
  EXPECT_STREQ(vexaSetDateFormat(nullptr), "DD.MM.CCYY");
  vexaSetDateFormat("CCYYMMDD");
  EXPECT_STREQ(vexaStr(f("BORN")), "19991231");
}

TEST_F(Fields, LogicalsAndCharacters) {
  vexaAssign_char(f("OK"), 'T');
  EXPECT_EQ(vexaChar(f("OK")), 'T');
  EXPECT_EQ(vexaChar(nullptr), -1);
  EXPECT_STREQ(vexaStr(f("OK")), "T");
}

// With a null field or table the getters return null, -1 or -1.0, and the setters return without
// writing.
TEST_F(Fields, NullArgumentsAreHarmless) {
  EXPECT_EQ(vexaStr(nullptr), nullptr);
  EXPECT_EQ(vexaLong(nullptr), -1);
  EXPECT_DOUBLE_EQ(vexaDouble(nullptr), -1.0);
  vexaAssign(nullptr, "x");
  vexaAssign(f("NAME"), nullptr);
  vexaAssign_long(nullptr, 1);
  vexaAssign_double(nullptr, 1);
  vexaAssign_char(nullptr, 'x');
  vexaAssign_field(nullptr, f("NAME"));
  vexaBlank(nullptr);
  EXPECT_EQ(vexaPtr(nullptr), nullptr);
  EXPECT_EQ(vexaField(nullptr, "NAME"), nullptr);
}

// A copy converts to the destination's type. AGE's stored "   42" is copied as text into the
// 12-byte TEXT field and blank-padded. PRICE 3.25 becomes "    3" in NUM, which has no decimals,
// and stays "  3.25" in SAME, which has the same width and decimals.
TEST_F(Fields, FieldCopiesFollowTheDestinationsType) {
  ClientTable* other = local_table("OTHER", {{"TEXT", 'C', 12, 0},
                                             {"NUM", 'N', 5, 0},
                                             {"WHEN", 'D', 8, 0},
                                             {"FLAG", 'L', 1, 0},
                                             {"SAME", 'N', 6, 2}});
  vexaAssign_long(f("AGE"), 42);
  vexaAssign_double(f("PRICE"), 3.25);
  vexaAssign(f("BORN"), "19991231");
  vexaAssign_char(f("OK"), 'F');
  t->changed = 0;

  vexaAssign_field(vexaField(other, "TEXT"), f("AGE"));
  EXPECT_STREQ(vexaStr(vexaField(other, "TEXT")), "   42       ");
  vexaAssign_field(vexaField(other, "NUM"), f("PRICE"));
  EXPECT_STREQ(vexaStr(vexaField(other, "NUM")), "    3");
  vexaAssign_field(vexaField(other, "SAME"), f("PRICE"));
  EXPECT_STREQ(vexaStr(vexaField(other, "SAME")), "  3.25");
  vexaAssign_field(vexaField(other, "WHEN"), f("BORN"));
  EXPECT_STREQ(vexaStr(vexaField(other, "WHEN")), "19991231");
  vexaAssign_field(vexaField(other, "FLAG"), f("OK"));
  EXPECT_EQ(vexaChar(vexaField(other, "FLAG")), 'F');
  vexaAssign_field(vexaField(other, "WHEN"), f("NAME"));  // not from a character field
  EXPECT_STREQ(vexaStr(vexaField(other, "WHEN")), "19991231");
  EXPECT_EQ(other->changed, 1);
  EXPECT_EQ(t->changed, 0);

  list_remove(&vexa_client::dbs, other);
  vexa_client::free_handle(other);
}

// The field name is matched without regard to case, so "name" finds NAME.
TEST_F(Fields, AccessByAliasFindsOnlyOpenTables) {
  vexaReplace("PEOPLE", "name", "Bob");
  EXPECT_STREQ(vexaValue("PEOPLE", "NAME"), "Bob  ");
  vexaReplaceLong("PEOPLE", "AGE", 7);
  EXPECT_EQ(vexaLongValue("PEOPLE", "AGE"), 7);
  vexaReplaceDouble("PEOPLE", "PRICE", 2.5);
  EXPECT_DOUBLE_EQ(vexaDoubleValue("PEOPLE", "PRICE"), 2.5);
  std::string before = record();
  vexaReplace("NOTOPEN", "NAME", "Eve");
  vexaReplace("PEOPLE", "NOFIELD", "Eve");
  // A call that cannot find its table or field, or this vexaReplaceField call with 9, leaves the
  // record exactly as it was.
  vexaReplaceField("PEOPLE", "NAME", "Eve", 9);
  EXPECT_EQ(record(), before);
  EXPECT_EQ(vexaValue("NOTOPEN", "NAME"), nullptr);
  // An alias that is not open gives 0 and 0.0, not the -1 that the field getters return for a null
  // field.
  EXPECT_EQ(vexaLongValue("NOTOPEN", "AGE"), 0);
  EXPECT_DOUBLE_EQ(vexaDoubleValue("NOTOPEN", "AGE"), 0.0);
}

TEST_F(Fields, BlankFillsTheWholeRecordWithoutTouchingChanged) {
  vexaAssign(f("NAME"), "Bob");
  // The byte before the first field is cleared by vexaBlank along with every field.
  t->record[0] = '*';
  t->changed = 0;
  vexaBlank(t);
  EXPECT_EQ(record(), std::string(t->reclen, ' '));
  EXPECT_EQ(t->changed, 0);
}

TEST(LongFields, WholeTextIsReturnedPastAThousandBytes) {
  ClientTable* t = local_table("WIDE", {{"BIG", 'C', 3000, 0}});
  std::string text(3000, 'x');
  // The last byte differs from the rest, so a value cut short anywhere would fail the comparison.
  text[2999] = 'y';
  vexaAssign(vexaField(t, "BIG"), text.c_str());
  EXPECT_EQ(std::string(vexaStr(vexaField(t, "BIG"))), text);
  list_remove(&vexa_client::dbs, t);
  vexa_client::free_handle(t);
}

TEST(FieldList, FieldOutsideTheRecordRefusesTheReply) {
  ClientTable* t = vexa_client::new_handle(99, 5, 10, "BAD");
  ASSERT_NE(t, nullptr);
  // The leading byte plus two 5-byte fields make 11 bytes, which cannot fit a 10-byte record, so
  // the whole list is refused with -910.
  std::string list = fake::field_list({{"A", 'C', 5, 0}, {"B", 'C', 5, 0}}, 5);  // 11 bytes
  EXPECT_FALSE(vexa_client::load_fields(t, list.data(), static_cast<int32_t>(list.size())));
  EXPECT_EQ(vexaErrno(), -910);
  vexa_client::free_handle(t);
  // A record length of zero or below gives no handle at all.
  EXPECT_EQ(vexa_client::new_handle(99, 5, 0, "ZERO"), nullptr);
  EXPECT_EQ(vexa_client::new_handle(99, 5, -3, "NEG"), nullptr);
}

TEST(Dates, DayNamesAndPictures) {
  EXPECT_STREQ(vexacdow(""), "");
  // A blank date is not refused: its day name comes back as "Monday".
  EXPECT_STREQ(vexacdow("        "), "Monday");
  EXPECT_STREQ(vexacdow("19990101"), "Friday");
  char out[32];
  EXPECT_STREQ(vexadate_format("19991231", out, "MM/DD/YY"), "12/31/99");
  EXPECT_STREQ(vexadate_format("19991231", out, "DD.MM.CCYY"), "31.12.1999");
  const char picture[] = "mm/dd/yy";  // read-only: the caller's text is never changed
  EXPECT_STREQ(vexadate_format("19991231", out, picture), "12/31/99");
  EXPECT_STREQ(picture, "mm/dd/yy");
  EXPECT_STREQ(vexadate_format("19990512", out, "MMM DD, CCYY"), "May 12, 1999");
  // A longer month run keeps the rest of the picture instead of ending at the name.
  EXPECT_STREQ(vexadate_format("19990512", out, "MMMM DD, CCYY"), "May  12, 1999");
  // A month run longer than the name is padded with blanks: "September" is 9 characters, so an
  // 11-character run adds two blanks.
  EXPECT_STREQ(vexadate_format("19990912", out, "MMMMMMMMMMM"), "September  ");
  // Only the first YY is replaced. The rest of "YYYY" is copied as it stands, giving "99YY".
  EXPECT_STREQ(vexadate_format("19991231", out, "YYYY"), "99YY");
}

TEST(Access, EntriesMatchUserAndHost) {
  struct Case {
    const char* entry;
    const char* user;
    const char* host;
    const char* address;
    int expected;
  };
  // An entry's surrounding blanks are ignored, but the user name is compared with its case.
  // "@address" admits any user from that address, and "*." matches any host in that domain. An
  // empty entry or a bare "@" admits no one. An empty host still passes when the address matches.
  const Case cases[] = {
      {"admin", "admin", "anywhere", "10.0.0.1", 1},
      {"admin", "guest", "anywhere", "10.0.0.1", 0},
      {"  admin  ", "admin", "x", "10.0.0.1", 1},
      {"Admin", "admin", "x", "10.0.0.1", 0},
      {"@127.0.0.1", "anyone", "localhost", "127.0.0.1", 1},
      {"@127.0.0.1", "anyone", "elsewhere", "10.1.2.3", 0},
      {"@", "anyone", "localhost", "127.0.0.1", 0},
      {"", "anyone", "localhost", "127.0.0.1", 0},
      {"bob@*.example.org", "bob", "web.example.org", "10.9.9.9", 1},
      {"bob@*.example.org", "bob", "web.example.com", "10.9.9.9", 0},
      {"bob@*.example.org", "eve", "web.example.org", "10.9.9.9", 0},
      {"bob@127.0.0.1", "bob", "", "127.0.0.1", 1},
      {"@localhost", "anyone", "localhost", "127.0.0.1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(CheckAccess(c.entry, c.user, c.host, c.address), c.expected);
  }
}

}  // namespace
