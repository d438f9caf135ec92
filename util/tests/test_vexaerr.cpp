/*
 * Checks the error text table and the functions that format it. vexaErr_Text takes a code's text
 * from vexaerr_data, or the bare number right-aligned in ten characters when the table has no text
 * for it. While the global vexa_procedure is nonzero, the name of that command is appended. Every
 * call writes into one shared buffer. The fixture resets vexa_procedure around each test because
 * every call reads it.
 */
#include "util/vexaerr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct VexaErr : ::testing::Test {
  void SetUp() override { vexa_procedure = 0; }
  void TearDown() override { vexa_procedure = 0; }
};

// The codes that command_names gives a non-null name; 37, 56, 535 and 549 are left out because
// they are reported as "; Internal ".
const int32_t named_commands[] = {2,  4,  5,  6,  7,  8,  9,  12,  15,  16,  17,  27,  29, 30,
                                  31, 35, 36, 38, 39, 40, 41, 42,  43,  44,  45,  46,  47, 48,
                                  49, 50, 51, 52, 57, 58, 59, 529, 533, 539, 540, 541, 542};

TEST_F(VexaErr, TableShape) {
  EXPECT_EQ(vexaerr_data[0].code, -1);
  EXPECT_STREQ(vexaerr_data[0].text, "No error");
  std::set<int32_t> codes;
  size_t rows = 1;
  for (; vexaerr_data[rows].text != nullptr; rows++)
    EXPECT_TRUE(codes.insert(vexaerr_data[rows].code).second) << vexaerr_data[rows].code;
  // Row 0, followed by the unique codes of the list, with the {0, null} sentinel at index 145.
  EXPECT_EQ(rows, 145u);
  EXPECT_EQ(vexaerr_data[rows].code, 0);
}

TEST_F(VexaErr, TextsOfCodes) {
  EXPECT_STREQ(vexaErr_Text(-330), "Tag name not found");
  EXPECT_STREQ(vexaErr_Text(-1088), "Lock table is full: too many locks on the table");
  EXPECT_STREQ(vexaErr_Text(-1), "Error during operation or Stack overflow in SLang script");
  EXPECT_STREQ(vexaErr_Text(10), "Unknown object in SLang script");
  // -1015 has no row, so the number itself stands in for the text.
  EXPECT_STREQ(vexaErr_Text(-1015), "     -1015");
  EXPECT_STREQ(vexaErr_Text(2), "         2");
  vexa_procedure = 4;
  // Code 0 never gets a command name, even while vexa_procedure is set.
  EXPECT_STREQ(vexaErr_Text(0), "No error");
  EXPECT_STREQ(vexaErr_Text(-330), "Tag name not found; vexaSeek ");
  EXPECT_STREQ(vexaErr_Text(-1015), "     -1015; vexaSeek ");
  vexa_procedure = 539;
  EXPECT_STREQ(vexaErr_Text(-1009), "Connection reset by peer; vexaRegisterEvent");
  // 37 has no name, so the generic "; Internal " is appended.
  vexa_procedure = 37;
  EXPECT_STREQ(vexaErr_Text(-1009), "Connection reset by peer; Internal ");
}

TEST_F(VexaErr, OneBufferOverwrittenByEachCall) {
  const char* first = vexaErr_Text(-10);
  const char* second = vexaErr_Text(-20);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "Error creating table");
}

TEST_F(VexaErr, LongestTextWithEveryCommandNameStaysInTheBuffer) {
  for (size_t r = 1; vexaerr_data[r].text != nullptr; r++) {
    for (int32_t cmd : named_commands) {
      vexa_procedure = cmd;
      const std::string text = vexaErr_Text(vexaerr_data[r].code);
      ASSERT_LE(text.size(), static_cast<size_t>(VEXA_ERRMSG_LEN));
      EXPECT_EQ(text.rfind(vexaerr_data[r].text, 0), 0u);
    }
  }
  vexa_procedure = 541;
  // The 59-character text plus the 21-character name fills exactly the 80 visible characters.
  EXPECT_STREQ(vexaErr_Text(-170),
               "Could not open file, check permissions or file is corrupted; vexaCreateAliasDef ");
}

TEST_F(VexaErr, CatProcAppendsNamesAndBoundedFormCuts) {
  char text[64] = "x";
  EXPECT_STREQ(vexaCatProc(2, text), "x; vexaOpen ");
  for (size_t size = 1; size <= 16; size++) {
    std::vector<char> buf(size, '\0');  // exact size: ASan catches an overrun
    // With size bytes, only size - 1 characters of the name fit before the NUL; size 1 leaves an
    // empty string.
    vexaCatProc_n(541, buf.data(), size);
    EXPECT_EQ(std::string(buf.data()), std::string("; vexaCreateAliasDef ").substr(0, size - 1));
  }
  EXPECT_EQ(vexaCatProc_n(2, nullptr, 10), nullptr);
}

TEST_F(VexaErr, ChErrorConvertsReportableConditions) {
  const struct {
    int32_t in, out;
  } cases[] = {{3, -103},  {4, -104},  {5, -105}, {50, -150}, {60, -160}, {70, -170},
               {80, -180}, {20, -121}, {0, 0},    {2, 2},     {25, 25},   {-340, -340}};
  // A reportable condition becomes itself plus 100, negated (3 becomes -103), except 20, which
  // becomes -121; any other value, including an existing error code, passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(ch_error(c.in), c.out) << c.in;
}

}  // namespace
