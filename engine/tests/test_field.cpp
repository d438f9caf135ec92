/*
 * Exercises field access on one table holding character, numeric, date and logical fields. The
 * tests cover name and number lookup, numeric formatting and overflow, dates stored as day
 * numbers, string assignment and copy-out, copying between fields, and setters ignored while an
 * error is pending. The fixture leaves a blank appended record that each test writes into.
 */
#include "engine_test_util.h"

namespace {

class Fields : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t_ = create("f", {{"NAME", 'C', 5, 0},
                      {"SHORT", 'C', 3, 0},
                      {"N4", 'N', 4, 0},
                      {"N6", 'N', 6, 2},
                      {"N5", 'N', 5, 1},
                      {"BORN", 'D', 8, 0},
                      {"OK", 'L', 1, 0},
                      {"OTHER", 'L', 1, 0}});
    ASSERT_NE(t_, nullptr);
    ASSERT_EQ(table_begin_append(t_, 0), 0);
    // Blanking fills every field with spaces, which the tests compare against as untouched.
    table_blank(t_);
  }
  FieldDesc* f(const char* name) { return field_by_name(t_, name); }
  std::string text(const char* name) { return field_string(t_, name); }
  Table* t_ = nullptr;
};

TEST_F(Fields, NameLookupIsCaseInsensitiveAndExact) {
  // Case and trailing spaces are ignored; a leading space or an overlong name is a miss.
  EXPECT_EQ(field_number(t_, "name  "), 1);
  EXPECT_EQ(field_number(t_, "Born"), 6);
  // With report_field_name off, a miss returns -1 and sets no error. With it on, a miss sets
  // ERR_FIELD_NAME, which engine_set_error hands back as the old code while clearing it.
  s_.report_field_name = 0;
  EXPECT_EQ(field_number(t_, " NAME"), -1);
  EXPECT_EQ(field_number(t_, "NAMEXXXXXXX"), -1);
  EXPECT_EQ(engine_get_error(&s_), 0);
  s_.report_field_name = 1;
  EXPECT_EQ(field_by_name(t_, "nope"), nullptr);
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_FIELD_NAME);
  // Field numbers run from 1 to 8, so 0 and 9 both fail. A null table gives 0.
  EXPECT_EQ(field_by_number(t_, 0), nullptr);
  EXPECT_EQ(field_by_number(t_, 9), nullptr);
  EXPECT_EQ(field_number(nullptr, "x"), 0);
}

TEST_F(Fields, LongsAndDoublesFitTheirFields) {
  struct Case {
    const char* field;
    int32_t value;
    const char* expected;
  } longs[] = {{"N4", 12345, "****"}, {"N4", -5, "  -5"}, {"N4", 0, "   0"}, {"N6", 7, "  7.00"}};
  for (const auto& c : longs) {
    field_put_long(f(c.field), c.value);
    EXPECT_EQ(text(c.field), c.expected) << c.value;
  }
  field_put_double(f("N6"), 3.14159);
  EXPECT_EQ(text("N6"), "  3.14");
  EXPECT_EQ(text("N5"), "     ");  // the next field is untouched
  field_put_double(f("N6"), 12345678.9);
  EXPECT_EQ(text("N6"), "******");
  EXPECT_EQ(text("N5"), "     ");
  // The asterisk-filled field reads back as 0.0.
  EXPECT_DOUBLE_EQ(field_get_double(f("N6")), 0.0);
  field_put_double(f("N6"), -1.5);
  EXPECT_DOUBLE_EQ(field_get_double(f("N6")), -1.5);
}

TEST_F(Fields, DatesAsDayNumbers) {
  // Day number 2440588 is written as 19700101. Zero writes blanks and reads back as 0, while the
  // impossible date 19000229 reads as -1.0.
  field_put_long(f("BORN"), 2440588);
  EXPECT_EQ(text("BORN"), "19700101");
  EXPECT_EQ(field_get_long(f("BORN")), 2440588);
  field_put_long(f("BORN"), 0);
  EXPECT_EQ(text("BORN"), "        ");
  EXPECT_EQ(field_get_long(f("BORN")), 0);
  field_assign_str(f("BORN"), "19000229");
  EXPECT_DOUBLE_EQ(field_get_double(f("BORN")), -1.0);
}

TEST_F(Fields, AssignCopyOutAndText) {
  field_assign_str(f("NAME"), "abcdefgh");
  EXPECT_EQ(text("NAME"), "abcde");
  field_assign(f("NAME"), "ab", 2);
  EXPECT_EQ(text("NAME"), "ab   ");
  char small[3];
  // A 3-byte buffer receives "ab" and a NUL, and the call returns 2. A size of 0 copies nothing.
  EXPECT_EQ(field_copy_out(f("NAME"), small, sizeof small), 2);
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(field_copy_out(f("NAME"), small, 0), 0);
  EXPECT_STREQ(field_text(f("NAME")), "ab   ");
  EXPECT_EQ(t_->changed, 1);
}

TEST_F(Fields, CopyBetweenTypes) {
  field_assign_str(f("NAME"), "abc");
  field_copy(f("SHORT"), f("NAME"));
  EXPECT_EQ(text("SHORT"), "abc");
  field_put_double(f("N5"), 12.5);
  // Copying between numeric fields reformats to the target's decimals: 12.5 becomes " 12.50".
  field_copy(f("N6"), f("N5"));
  EXPECT_EQ(text("N6"), " 12.50");
  field_assign_str(f("OK"), "T");
  field_copy(f("OTHER"), f("OK"));
  EXPECT_EQ(text("OTHER"), "T");
  // Logical and date targets keep their value when the source is a character field.
  field_copy(f("OTHER"), f("NAME"));  // not from other types
  EXPECT_EQ(text("OTHER"), "T");
  field_assign_str(f("BORN"), "20260101");
  field_copy(f("BORN"), f("NAME"));
  EXPECT_EQ(text("BORN"), "20260101");
}

TEST_F(Fields, SettersDoNothingWhileAnErrorIsPending) {
  FieldDesc* n4 = f("N4");
  FieldDesc* name = f("NAME");
  // While ERR_READ is pending, the setters leave the blank bytes alone and field_text returns
  // nullptr. The error is cleared at the end so it does not leak past the test.
  engine_error(&s_, ERR_READ, nullptr);
  field_put_long(n4, 12);
  field_assign_str(name, "zz");
  EXPECT_EQ(std::string(field_ptr(n4), 4), "    ");
  EXPECT_EQ(std::string(field_ptr(name), 5), "     ");
  EXPECT_EQ(field_text(name), nullptr);
  engine_set_error(&s_, 0);
}

}  // namespace
