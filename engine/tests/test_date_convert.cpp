/*
 * Checks the date and number-text helpers. Day numbers, their inverse and weekdays are compared
 * with std::chrono's proleptic Gregorian calendar over years 1 to 9999. Fixed cases cover invalid
 * and blank dates, date pictures in both directions, integer and double text with widths and
 * overflow, case and trimming helpers, and the forms of today's date and the time of day.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "util/convert.h"
#include "util/words.h"
#include "util/date.h"

namespace {

// Eight digits CCYYMMDD, the form vexadate reads and vexadate_assign writes.
std::string ymd_text(int y, unsigned m, unsigned d) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", y, m, d);
  return buffer;
}

TEST(Dates, AgreeWithProlepticGregorianOverYears1To9999) {
  using namespace std::chrono;
  const sys_days start = year{1} / January / 1;
  const sys_days end = year{9999} / December / 31;
  // Every day where calendar rules bite (early years, the Gregorian switch, the
  // 20th/21st centuries, the last years), every 13th day elsewhere.
  auto dense = [](int y) { return y <= 500 || (y >= 1580 && y <= 2100) || y >= 9500; };
  for (sys_days day = start; day <= end;) {
    const year_month_day ymd{day};
    // The step comes from this day's year before moving on; from 9500 it is 1, so the loop reaches
    // 31 Dec 9999 exactly and stops after it.
    day += days{dense(int(ymd.year())) ? 1 : 13};
    const std::string text = ymd_text(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    const sys_days current{ymd};
    // sys_days counts from 1970-01-01, which the engine numbers 2440588; e.g. 2000-02-29 is 11016
    // days later, so 2451604. Days before 1970 give negative counts and still add up.
    const int32_t expected = static_cast<int32_t>(current.time_since_epoch().count() + 2440588);
    ASSERT_EQ(vexadate(text.c_str()), expected) << text;
    char back[9] = {};
    vexadate_assign(back, expected);
    ASSERT_EQ(std::string(back, 8), text) << expected;
    const weekday wd{current};
    // c_encoding counts Sunday as 0, so vexadow numbers Sunday 1 through Saturday 7; 1970-01-01, a
    // Thursday, is 5.
    ASSERT_EQ(vexadow(text.c_str()), static_cast<int32_t>(wd.c_encoding()) + 1) << text;
  }
}

TEST(Dates, InvalidAndBlankDates) {
  EXPECT_EQ(vexadate("19700101"), 2440588);
  EXPECT_EQ(vexadate("20000229"), 2451604);
  // 1900 is not a leap year, so 29 Feb 1900 is invalid and gives -1, as does month 13; eight
  // spaces, a blank date, give 0.
  EXPECT_EQ(vexadate("19000229"), -1);
  EXPECT_EQ(vexadate("20261301"), -1);
  EXPECT_EQ(vexadate("        "), 0);
  EXPECT_EQ(vexadow("19700101"), 5);
  // For an invalid date vexadow gives 0; for a blank one it gives 2.
  EXPECT_EQ(vexadow("19000229"), 0);
  EXPECT_EQ(vexadow("        "), 2);
  EXPECT_STREQ(date_cdow("19700101"), "Thursday");
  EXPECT_STREQ(vexacmonth("20260901"), "September");
  EXPECT_STREQ(vexacmonth("20261301"), "");
  char out[9] = {};
  vexadate_assign(out, 0);
  EXPECT_EQ(std::string(out, 8), "        ");
  // Day of the year: 31 January days plus 29 make 60, and 2023 has no 29 Feb.
  EXPECT_EQ(vexaJulian(2024, 2, 29), 60);
  EXPECT_EQ(vexaJulian(2023, 2, 29), -1);
  int32_t m = 9, d = 9;
  // Day 366 of a non-leap year fails, and the month and day outputs are set to 0 rather than left
  // at 9.
  EXPECT_EQ(vexamon_dy(2023, 366, &m, &d), -1);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(d, 0);
}

TEST(Dates, PicturesFormat) {
  struct Case {
    const char* picture;
    const char* expected;
  } cases[] = {
      {"DD.MM.CCYY", "01.12.2026"}, {"MMM DD", "Dec 01"},     {"MMMMMMMMMMMM", "December    "},
      {"MM/DD/YY", "12/01/26"},     {"mm/dd/yy", "12/01/26"},
  };
  // CCYY is the four-digit year, YY two digits, MMM the short month name and twelve M's the full
  // name padded to twelve; lower-case letters act the same. Each picture is first copied into a
  // writable array.
  for (const auto& c : cases) {
    char picture[32];
    std::strcpy(picture, c.picture);
    char out[32];
    date_format("20261201", out, picture);
    EXPECT_STREQ(out, c.expected) << c.picture;
  }
  char picture[] = "MMM DD";
  char out[16];
  // A blank date formats as spaces, as many as the picture is long: six for 'MMM DD'.
  date_format("        ", out, picture);
  EXPECT_STREQ(out, "      ");
}

TEST(Dates, PicturesParse) {
  struct Case {
    const char* text;
    const char* picture;
    const char* expected;
  } cases[] = {
      {"12/01/26", "MM/DD/YY", "19261201"}, {"Dec 01, 2026", "MMM DD, CCYY", "20261201"},
      {"        ", "MM/DD/YY", "        "}, {"Xyz 01, 2026", "MMM DD, CCYY", "20260001"},
      {"2026", "CCYY", "20260101"},
  };
  // A two-digit year is read as 19xx, an unknown month name gives month 00, a picture without
  // month or day fills in 01, and blank text stays blank; out has a ninth byte for the NUL that
  // STREQ relies on.
  for (const auto& c : cases) {
    char picture[32];
    std::strcpy(picture, c.picture);
    char out[9];
    vexadate_init(out, c.text, picture);
    EXPECT_STREQ(out, c.expected) << c.text << " / " << c.picture;
  }
}

TEST(Conversions, LongToTextWidthsAndOverflow) {
  struct Case {
    int32_t value;
    int32_t width;
    const char* expected;
  } cases[] = {
      {7, 3, "  7"},      {7, -3, "007"},  {-12, 3, "-12"},
      {-123, 3, "***"},   {0, 4, "   0"},  {-5, 4, "  -5"},
      {12345, 4, "****"}, {-5, -3, "***"}, {INT32_MIN, 11, "-2147483648"},
  };
  // A positive width pads with spaces on the left, a negative one with zeros to its absolute size;
  // a value that does not fit fills the width with '*', and so does a negative value with zero
  // padding, as -5 in -3 shows.
  for (const auto& c : cases) {
    char out[16] = {};
    vexaltoa_n(c.value, out, c.width);
    EXPECT_EQ(std::string(out, std::abs(c.width)), c.expected) << c.value << "/" << c.width;
  }
}

TEST(Conversions, NumbersTextsAndCase) {
  char out[8] = {};
  vexadtoa(3.14159, out, 6, 2);
  // Width 6 with 2 decimals: 3.14159 rounds to 3.14 behind two spaces; 123456 needs six places,
  // more than 4, so it gives asterisks.
  EXPECT_EQ(std::string(out, 6), "  3.14");
  vexadtoa(123456.0, out, 4, 0);
  EXPECT_EQ(std::string(out, 4), "****");
  // Leading spaces are skipped and reading stops at the first non-digit; a value above INT32_MAX
  // is clamped to it, and length 0 gives 0.
  EXPECT_EQ(vexaatol("  42xyz", 7), 42);
  EXPECT_EQ(vexaatol("99999999999", 11), INT32_MAX);
  EXPECT_EQ(vexaatol("", 0), 0);
  EXPECT_DOUBLE_EQ(text_to_double(" -1.5   ", 8), -1.5);
  char a[] = "abc   ";
  // The length bounds what is trimmed: 10 exceeds the string and its trailing spaces go, while 3
  // leaves 'ab'.
  trim_right(a, 10);
  EXPECT_STREQ(a, "abc");
  char b[] = "abc   ";
  trim_right(b, 3);
  EXPECT_STREQ(b, "ab");
  char c[] = "MiXeD_9";
  ascii_lower(c);
  EXPECT_STREQ(c, "mixed_9");
  ascii_upper(c);
  EXPECT_STREQ(c, "MIXED_9");
  EXPECT_EQ(text_compare_nocase("abc", "ABD", 3), -1);
  EXPECT_EQ(text_compare_nocase("abc", "ABC", 10), 0);
  // Comparison stops at the end of the shorter text, so 'ab' equals the start of 'ABC'.
  EXPECT_EQ(text_compare_nocase("ab", "ABC", 10), 0);
  EXPECT_EQ(is_ident_char('_'), 1);
  EXPECT_EQ(is_ident_char('.'), 0);
  // Floor of log2: 1023 lies below 2^10, so 9.
  EXPECT_EQ(log2_floor(1), 0);
  EXPECT_EQ(log2_floor(1024), 10);
  EXPECT_EQ(log2_floor(1023), 9);
}

TEST(Dates, TodayAndTimeHaveTheirForms) {
  char today[9] = {};
  vexatoday(today);
  EXPECT_GT(vexadate(today), 2440588);
  uint8_t ymd[3];
  today_ymd(ymd);
  // today_ymd stores the year as years since 1900 in a byte, then the month.
  EXPECT_EQ(vexayear(today) - 1900, ymd[0]);
  EXPECT_EQ(vexamonth(today), ymd[1]);
  char now[9] = {};
  vexatime_now(now);
  // The time reads HH:MM:SS, with colons at 2 and 5 and an hour below 24.
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
  EXPECT_LT(vexaatol(now, 2), 24);
}

}  // namespace
