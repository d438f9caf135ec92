#include "util/convert.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string ltoa(int32_t value, int width) {
  std::vector<char> buf(static_cast<size_t>(std::abs(width)) + 1, 'x');  // exact size
  EXPECT_EQ(vexaltoa(value, buf.data(), width), buf.data());
  EXPECT_EQ(buf.back(), '\0');
  return buf.data();
}

std::string dtoa(double value, int length, int decimals) {
  std::vector<char> buf(static_cast<size_t>(length) + 1, '#');
  vexadtoa(value, buf.data(), length, decimals);
  EXPECT_EQ(buf.back(), '#') << "wrote past the field";
  return std::string(buf.data(), static_cast<size_t>(length));
}

std::string stars(int n) { return std::string(static_cast<size_t>(n), '*'); }

TEST(Ltoa, FieldLayouts) {
  EXPECT_EQ(ltoa(42, 5), "   42");
  EXPECT_EQ(ltoa(42, -5), "00042");
  EXPECT_EQ(ltoa(-42, 5), "  -42");
  EXPECT_EQ(ltoa(-42, -5), "*****");
  EXPECT_EQ(ltoa(123456, 5), "*****");
  EXPECT_EQ(ltoa(0, 3), "  0");
  EXPECT_EQ(ltoa(-12, 2), "**");
  EXPECT_EQ(ltoa(-12, 3), "-12");
  EXPECT_EQ(ltoa(INT32_MIN, 11), "-2147483648");
  EXPECT_EQ(ltoa(INT32_MIN, 10), "**********");
  EXPECT_EQ(ltoa(7, 0), "");
}

TEST(Ltoa, AgreesWithPrintfOrOverflowsToStars) {
  const int32_t values[] = {0,     1,      -1,     9,         10,        -10,        99,        100,
                            12345, -12345, 999999, INT32_MAX, INT32_MIN, 1000000000, -999999999};
  for (int32_t v : values) {
    for (int width = 1; width <= 12; width++) {
      SCOPED_TRACE(std::to_string(v) + " width " + std::to_string(width));
      char expect[32];
      std::snprintf(expect, sizeof expect, "%*d", width, v);
      EXPECT_EQ(ltoa(v, width), static_cast<int>(strlen(expect)) > width ? stars(width) : expect);
      std::snprintf(expect, sizeof expect, "%0*d", width, v);
      const bool fits = v >= 0 && static_cast<int>(strlen(expect)) <= width;
      EXPECT_EQ(ltoa(v, -width), fits ? expect : stars(width));
    }
  }
}

TEST(Dtoa, FieldLayouts) {
  EXPECT_EQ(dtoa(12.5, 6, 2), " 12.50");
  EXPECT_EQ(dtoa(-1.5, 6, 2), " -1.50");
  EXPECT_EQ(dtoa(1234.5, 6, 2), "******");
  EXPECT_EQ(dtoa(0.5, 5, 2), " 0.50");
  EXPECT_EQ(dtoa(42, 4, 0), "  42");
  EXPECT_EQ(dtoa(42, 4, -3), "  42");
  EXPECT_EQ(dtoa(1.0 / 3, 30, 20), "             0.333333333333333");
  for (double v : {0.0, 1.0, -1.0, 0.001}) EXPECT_EQ(dtoa(v, 3, 2), "***");
  EXPECT_EQ(dtoa(-99, 3, 0), "-99");
  EXPECT_EQ(dtoa(-100, 3, 0), "***");
  EXPECT_EQ(dtoa(NAN, 4, 1), "****");
  EXPECT_EQ(dtoa(INFINITY, 4, 1), "****");
  EXPECT_EQ(dtoa(-0.001, 4, 2), "0.00");  // a value that rounds to zero has no sign
}

TEST(Dtoa, AgreesWithPrintfOrOverflowsToStars) {
  const double values[] = {0,       1,       -1,      12.5,   -1.5,
                           1234.5,  0.5,     0.125,   2.675,  99.995,
                           -99.995, 9.9999,  1e15,    -1e15,  123456789.987654321,
                           1e20,    1e300,   -1e300,  5e-324, 0.005,
                           0.015,   1.0 / 3, -2.0 / 3};
  for (double v : values) {
    for (int length = 1; length <= 24; length++) {
      for (int decimals : {0, 1, 2, 4, 15}) {
        SCOPED_TRACE(std::to_string(v) + " " + std::to_string(length) + "," +
                     std::to_string(decimals));
        const int d = std::min(decimals, length - 1);
        char expect[400];
        std::snprintf(expect, sizeof expect, "%.*f", d, std::fabs(v));
        const bool zero = std::string(expect).find_first_not_of("0.") == std::string::npos;
        std::snprintf(expect, sizeof expect, "%*.*f", length, d, zero ? 0.0 : v);
        const bool fits = (decimals == 0 || d > 0) && static_cast<int>(strlen(expect)) <= length;
        EXPECT_EQ(dtoa(v, length, decimals), fits ? expect : stars(length));
      }
    }
  }
}

TEST(Atoi, ReadsFixedWidthFields) {
  EXPECT_EQ(vexaatoi(" 42999", 3), 42);
  EXPECT_EQ(vexaatoi("     ", 5), 0);
  EXPECT_EQ(vexaatoi("-17xy", 5), -17);
  EXPECT_EQ(vexaatoi("+8", 2), 8);
  EXPECT_EQ(vexaatoi("\t 9", 3), 9);
  EXPECT_EQ(vexaatoi("12", 0), 0);
  EXPECT_EQ(vexaatol("4\0"
                     "99",
                     4),
            4);  // a NUL ends the field
  EXPECT_EQ(vexaatol(nullptr, 4), 0);
}

TEST(Atoi, NegativeLengthReadsNothing) {
  // The caller's text is only 3 bytes: any read beyond them is caught by ASan.
  std::vector<char> text{'1', '2', '3'};
  EXPECT_EQ(vexaatoi(text.data(), -1), 0);
  EXPECT_EQ(vexaatol(text.data(), INT_MIN), 0);
  EXPECT_EQ(vexaatod(text.data(), -5), 0.0);
}

TEST(Atoi, ClampsToThe32BitRange) {
  EXPECT_EQ(vexaatol("2147483647", 10), INT32_MAX);
  EXPECT_EQ(vexaatol("2147483648", 10), INT32_MAX);
  EXPECT_EQ(vexaatol("-2147483648", 11), INT32_MIN);
  EXPECT_EQ(vexaatol("-2147483649", 11), INT32_MIN);
  EXPECT_EQ(vexaatol("99999999999999999999999999", 26), INT32_MAX);
  EXPECT_EQ(vexaatoi("-99999999999999999999999999", 27), INT32_MIN);
}

TEST(Atoi, LengthIsCappedAt127) {
  std::string text(126, ' ');
  text += "12";
  EXPECT_EQ(vexaatol(text.c_str(), 128), 1);
  EXPECT_EQ(vexaatol(text.c_str(), 1000), 1);
}

TEST(Atof, Values) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"12", 12.0},       {"12.25", 12.25},
      {"-1.5", -1.5},     {"-0.5", -0.5},
      {"1.50", 1.5},      {"1.5  ", 1.5},
      {"  7.125", 7.125}, {"+3.5", 3.5},
      {"", 0.0},          {"abc", 0.0},
      {".5", 0.5},        {"-.25", -0.25},
      {"12.3", 12.3},     {"0.1", 0.1},
      {"1.", 1.0},        {"12345678901234567890.5", 12345678901234567890.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c4atof(c.text), c.value);
  }
  EXPECT_EQ(c4atof(nullptr), 0.0);
}

TEST(Atod, ReadsAtMost49Bytes) {
  EXPECT_EQ(vexaatod(" 12.50xyz", 6), 12.5);
  EXPECT_EQ(vexaatod(" 12.50", 3), 12.0);
  std::string text(48, ' ');
  text += "12";
  EXPECT_EQ(vexaatod(text.c_str(), 60), 1.0);
  EXPECT_EQ(vexaatod(text.c_str(), 50), 1.0);
}

TEST(Encode, MovesDateCharactersBetweenPictures) {
  const struct {
    const char *data, *target, *data_picture, *expect;
  } cases[] = {
      {"19991231", "MM/DD/YY", "CCYYMMDD", "12/31/99"},
      {"19991231", "DD.MM.YYYY", "CCYYMMDD", "31.12.99YY"},
      {"19991231", "DD.MM.CCYY", "CCYYMMDD", "31.12.1999"},
      {"12/31/99", "CCYYMMDD", "MM/DD/YY", "CC991231"},
      {"1999", "MM/DD/YY", "CCYYMMDD", "MM/DD/99"},  // data ends early
      {"19991231", "", "CCYYMMDD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    char out[32];
    EXPECT_EQ(vexaencode(out, c.data, c.target, c.data_picture), out);
    EXPECT_STREQ(out, c.expect);
  }
}

TEST(Encode, BoundedFormRefusesASmallBuffer) {
  char out[8];
  EXPECT_EQ(vexaencode_n(out, sizeof out, "19991231", "MM/DD/YYYY", "CCYYMMDD"), nullptr);
  EXPECT_EQ(vexaencode_n(out, sizeof out, "19991231", "MM/DD/Y", "CCYYMMDD"), out);
  EXPECT_STREQ(out, "12/31/9");
}

}  // namespace

// to_chars leaves no NUL: the sign decision must look only at the text just written,
// not at what a longer earlier text left in the same stack buffer.
TEST(Dtoa, SignIgnoresTextLeftByAnEarlierCall) {
  const struct {
    double first;
    int first_length, first_decimals;
    double value;
    int length, decimals;
    const char* expect;
  } cases[] = {
      {0.0001, 10, 4, -0.4, 3, 0, "  0"},
      {0.000001, 12, 8, -0.001, 6, 2, "  0.00"},
      {100.0, 12, 6, -0.4, 3, 0, "  0"},
  };
  for (const auto& c : cases) {
    char buffer[32];
    vexadtoa(c.first, buffer, c.first_length, c.first_decimals);
    std::memset(buffer, '#', sizeof buffer);
    vexadtoa(c.value, buffer, c.length, c.decimals);
    EXPECT_EQ(std::string(buffer, (size_t)c.length), c.expect) << c.value;
    EXPECT_EQ(buffer[c.length], '#');
  }
}

TEST(Dtoa, ValuesThatRoundToZeroHaveNoSign) {
  char buffer[8] = {};
  for (double v : {-0.001, -0.0049, -0.0, -1e-300}) {
    vexadtoa(v, buffer, 6, 2);
    EXPECT_EQ(std::string(buffer, 6), "  0.00") << v;
  }
  vexadtoa(-0.005000001, buffer, 6, 2);
  EXPECT_EQ(std::string(buffer, 6), " -0.01");
}

TEST(Ltoa, FieldFormWritesNoNul) {
  char buffer[6];
  std::memset(buffer, '#', sizeof buffer);
  vexaltoa_n(-42, buffer, 5);
  EXPECT_EQ(std::string(buffer, 6), "  -42#");
  vexaltoa_n(7, buffer, -3);
  EXPECT_EQ(std::string(buffer, 6), "00742#");
}
