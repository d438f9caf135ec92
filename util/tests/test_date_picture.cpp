// date_format moves its digits through vexaencode, the one picture codec, and reads a
// date text only up to its end.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "util/convert.h"
#include "util/date.h"

namespace {

std::string formatted(const char* date, const char* picture) {
  std::string pic(picture);
  std::string out(pic.size() + 1, '\0');
  date_format(date, out.data(), pic.data());
  return out.c_str();
}

TEST(DatePicture, DigitsMoveExactlyAsTheEncoderMovesThem) {
  const char* pictures[] = {"MM/DD/YY",    "DD.MM.CCYY", "CCYYMMDD", "YYYY", "D/M/Y",
                            "YY-MM-DD hh", "CC",         "",         "X",    "DDDD.MM"};
  for (const char* date : {"20261201", "19991231", "        ", "00000000"}) {
    for (const char* picture : pictures) {
      char encoded[32];
      ASSERT_NE(vexaencode_n(encoded, sizeof encoded, date, picture, "CCYYMMDD"), nullptr);
      std::string upper(picture);
      for (char& c : upper) c = (char)std::toupper((unsigned char)c);
      char expected[32];
      vexaencode_n(expected, sizeof expected, date, upper.c_str(), "CCYYMMDD");
      EXPECT_EQ(formatted(date, picture), expected) << date << " / " << picture;
    }
  }
}

TEST(DatePicture, LowerCasePicturesAndMonthNames) {
  EXPECT_EQ(formatted("20261201", "mm/dd/yy"), "12/01/26");
  EXPECT_EQ(formatted("20261201", "MMM DD"), "Dec 01");
  EXPECT_EQ(formatted("20260512", "MMMMMMMMMMM"), "May        ");
}

// The text is copied into a buffer of its exact size: ASan reports any read past it.
TEST(DatePicture, ShortDatesReadAsBlanksAfterTheirEnd) {
  struct Case {
    const char* date;
    const char* picture;
    const char* expected;
  } cases[] = {
      {"", "DD.MM.CCYY", "  .  .    "}, {"2026", "DD.MM.CCYY", "  .  .2026"},
      {"2026", "MMM CCYY", "    2026"}, {"202612", "MMM CCYY", "Dec 2026"},
      {"2026120", "DD MMM", "0  Dec"},
  };
  for (const Case& c : cases) {
    const size_t n = std::strlen(c.date) + 1;
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), c.date, n);
    EXPECT_EQ(formatted(exact.get(), c.picture), c.expected) << c.date << " / " << c.picture;
  }
}

}  // namespace
