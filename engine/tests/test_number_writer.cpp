// One number writer: a number field holds the same bytes whichever side writes it (the
// engine's field write, the client library's assignment, util's writer), and a value that
// rounds to zero is written without a sign.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/expr.h"
#include "engine/field.h"
#include "engine_test_util.h"
#include "util/convert.h"

namespace {

class NumberWriter : public EngineTest {};

struct Case {
  double value;
  int length;
  int decimals;
  const char* text;
};

const Case kCases[] = {
    {-0.001, 6, 2, "  0.00"},  // once " -0.00" from the engine's own writer
    {-0.004999, 6, 2, "  0.00"}, {-0.0, 6, 2, "  0.00"},    {-0.006, 6, 2, " -0.01"},
    {-0.4, 3, 0, "  0"},         {-1.5, 6, 2, " -1.50"},    {12.5, 6, 2, " 12.50"},
    {999.994, 6, 2, "999.99"},   {999.995, 6, 2, "******"}, {-99.99, 6, 2, "-99.99"},
    {-100.0, 6, 2, "******"},    {123456.0, 4, 0, "****"},  {7.0, 8, 3, "   7.000"},
};

TEST_F(NumberWriter, EngineFieldWriteGivesUtilWritersBytes) {
  Table* t = create("n", {{"A", 'N', 6, 2},
                          {"B", 'N', 3, 0},
                          {"C", 'N', 4, 0},
                          {"D", 'N', 8, 3},
                          {"GUARD", 'C', 4, 0}});
  ASSERT_NE(t, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.value) + " N(" + std::to_string(c.length) + "," +
                 std::to_string(c.decimals) + ")");
    const char* name = c.length == 6 ? "A" : c.length == 3 ? "B" : c.length == 4 ? "C" : "D";
    FieldDesc* f = field_by_name(t, name);
    ASSERT_NE(f, nullptr);
    field_assign_str(field_by_name(t, "GUARD"), "abcd");
    field_put_double(f, c.value);
    const std::string engine(field_ptr(f), (size_t)c.length);
    char util[32];
    std::memset(util, '#', sizeof util);
    vexadtoa(c.value, util, c.length, c.decimals);
    EXPECT_EQ(engine, std::string(util, (size_t)c.length));
    EXPECT_EQ(engine, c.text);
    EXPECT_EQ(util[c.length], '#');  // nothing past the field
    EXPECT_EQ(std::string(field_ptr(field_by_name(t, "GUARD")), 4), "abcd");
  }
  table_close(t);
}

// STR() writes what a field write of the same value writes (the Part's cut to the width
// stays for a number wider than it); an index on STR(v,6,2) thus orders as the values do.
TEST_F(NumberWriter, StrGivesTheFieldWritersText) {
  Table* t = create("s", {{"A", 'N', 6, 2}, {"B", 'N', 3, 0}, {"D", 'N', 8, 3}});
  ASSERT_NE(t, nullptr);
  for (const Case& c : kCases) {
    if (c.text[0] == '*') continue;
    char source[64];
    std::snprintf(source, sizeof source, "STR(%.6f,%d,%d)", c.value, c.length, c.decimals);
    SCOPED_TRACE(source);
    Expr* e = expr_compile(t, source);
    ASSERT_NE(e, nullptr);
    const char* result = nullptr;
    ASSERT_EQ(expr_evaluate(e, &result), c.length);
    EXPECT_EQ(std::string(result, static_cast<size_t>(c.length)), c.text);
    expr_free(e);
  }
  Expr* wide = expr_compile(t, "STR(123456,4)");
  ASSERT_NE(wide, nullptr);
  const char* result = nullptr;
  ASSERT_EQ(expr_evaluate(wide, &result), 4);
  EXPECT_EQ(std::string(result, 4), "1234");
  expr_free(wide);
  table_close(t);
}

}  // namespace
