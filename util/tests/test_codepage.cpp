/*
 * Tests the code-page converters and case routines byte by byte. Python's codecs serve as the
 * reference when /usr/bin/python3 is executable; otherwise those tests skip. Each Python snippet
 * prints pairs of byte numbers, which are parsed into maps. convert_byte runs a converter in place
 * on a one-byte string. Fixed-byte and round-trip tests run without Python.
 */
#include "util/codepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

using Convert = void (*)(char*);

const char* const python = "/usr/bin/python3";

// Runs a Python snippet and returns its standard output; empty when Python is missing.
std::string run_python(const std::string& code) {
  // The snippet is wrapped in single quotes for the shell, so snippets use only double quotes.
  // stderr is discarded, and a failed run yields empty output, which the size assertions then
  // catch.
  const std::string cmd = std::string(python) + " -c '" + code + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool have_python() { return access(python, X_OK) == 0; }

// Python's mapping of the 64 Russian letters (A..ya without Yo) of one code page to
// another: source byte -> target byte, taken from its codecs.
std::map<int, int> python_letter_map(const char* from, const char* to) {
  // U+0410 to U+044F is 64 letters without Yo. With "replace", bytes a codec does not define
  // decode outside that range and are skipped.
  std::ostringstream code;
  code << "import sys\n"
       << "for b in range(128, 256):\n"
       << "    c = bytes([b]).decode(\"" << from << "\", \"replace\")\n"
       << "    if \"\\u0410\" <= c <= \"\\u044f\":\n"
       << "        print(b, c.encode(\"" << to << "\")[0])\n";
  std::map<int, int> m;
  std::istringstream in(run_python(code.str()));
  int a, b;
  while (in >> a >> b) m[a] = b;
  return m;
}

// Python's case change of the Russian letters of one code page: byte -> byte.
std::map<int, int> python_case_map(const char* codec, const char* method) {
  std::ostringstream code;
  code << "for b in range(128, 256):\n"
       << "    c = bytes([b]).decode(\"" << codec << "\", \"replace\")\n"
       << "    if \"\\u0410\" <= c <= \"\\u044f\":\n"
       << "        print(b, c." << method << "().encode(\"" << codec << "\")[0])\n";
  std::map<int, int> m;
  std::istringstream in(run_python(code.str()));
  int a, b;
  while (in >> a >> b) m[a] = b;
  return m;
}

unsigned char convert_byte(Convert f, int b) {
  char text[2] = {static_cast<char>(b), '\0'};
  f(text);
  return static_cast<unsigned char>(text[0]);
}

// The Ukrainian rows between KOI8 and Windows-1251 (KOI8 byte, Windows-1251 byte).
const std::map<int, int> ukrainian_koi_win = {
    {0xA4, 0xBA}, {0xA6, 0xB3}, {0xA7, 0xBF}, {0xB4, 0xAA},
    {0xB6, 0xB2}, {0xB7, 0xAF}, {0xB1, 0xB4}, {0xB2, 0xA5},
};

// The values of ukrainian_koi_win are distinct, so no key is lost when pairs are swapped.
std::map<int, int> inverted(const std::map<int, int>& m) {
  std::map<int, int> out;
  for (auto [a, b] : m) out[b] = a;
  return out;
}

struct TableCase {
  const char* name;
  Convert convert;
  const char *from, *to;
  std::map<int, int> extra;  // rows beyond the letters
};

TEST(CodePage, TablesMatchPythonCodecsForLettersAndAreIdentityElsewhere) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  const TableCase cases[] = {
      {"koi2win", vexakoi2win, "koi8_r", "cp1251", ukrainian_koi_win},
      {"win2koi", vexawin2koi, "cp1251", "koi8_r", inverted(ukrainian_koi_win)},
      {"koi2alt", vexakoi2alt, "koi8_r", "cp866", {}},
      {"alt2koi", vexaalt2koi, "cp866", "koi8_r", {}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto letters = python_letter_map(c.from, c.to);
    ASSERT_EQ(letters.size(), 64u);
    // Expects the letter mapping first, then the extra Ukrainian rows, and otherwise an unchanged
    // byte.
    for (int b = 0x80; b < 0x100; b++) {
      int expect = b;
      if (auto it = letters.find(b); it != letters.end())
        expect = it->second;
      else if (auto e = c.extra.find(b); e != c.extra.end())
        expect = e->second;
      EXPECT_EQ(convert_byte(c.convert, b), expect) << "byte " << b;
    }
  }
}

TEST(CodePage, UkrainianRowsAreThoseOfPythonCodecs) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  // ie, i, yi and capitals sit where KOI8-U has them; ghe with upturn at 0xB1/0xB2.
  std::istringstream in(
      run_python("for u in \"\\u0454\\u0456\\u0457\\u0404\\u0406\\u0407\":\n"
                 "    print(u.encode(\"koi8_u\")[0], u.encode(\"cp1251\")[0])\n"
                 "print(177, \"\\u0491\".encode(\"cp1251\")[0])\n"
                 "print(178, \"\\u0490\".encode(\"cp1251\")[0])\n"));
  int koi, win, rows = 0;
  while (in >> koi >> win) {
    rows++;
    EXPECT_EQ(convert_byte(vexakoi2win, koi), win) << "koi " << koi;
    EXPECT_EQ(convert_byte(vexawin2koi, win), koi) << "win " << win;
  }
  // Eight rows: the six letters of the snippet plus the two ghe-with-upturn rows.
  EXPECT_EQ(rows, 8);
}

struct CaseCase {
  const char* name;
  Convert upper, lower;
  const char* codec;
};

TEST(CodePage, CaseRoutinesMatchPythonExceptHardSign) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  const CaseCase cases[] = {
      {"cp866", vexaupper, vexalower, "cp866"},
      {"koi8", vexaupperKOI, vexalowerKOI, "koi8_r"},
      {"win1251", vexaupperWIN, vexalowerWIN, "cp1251"},
  };
  for (const CaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = python_case_map(c.codec, "upper");
    auto low = python_case_map(c.codec, "lower");
    ASSERT_EQ(up.size(), 64u);
    // The hard sign keeps its case.
    const std::string hard = run_python(std::string("print(\"\\u044a\".encode(\"") + c.codec +
                                        "\")[0], \"\\u042a\".encode(\"" + c.codec + "\")[0])");
    std::istringstream hs(hard);
    int small_hard, capital_hard;
    ASSERT_TRUE(hs >> small_hard >> capital_hard);
    // Overrides Python so that the small hard sign stays small under upper and the capital stays
    // capital under lower.
    up[small_hard] = small_hard;
    low[capital_hard] = capital_hard;
    for (int b = 1; b < 0x100; b++) {
      int expect_up = b, expect_low = b;
      // ASCII letters change case by 32. Each other byte outside Python's maps is expected to stay
      // unchanged.
      if (b >= 'a' && b <= 'z') expect_up = b - 32;
      if (b >= 'A' && b <= 'Z') expect_low = b + 32;
      if (up.count(b)) expect_up = up[b];
      if (low.count(b)) expect_low = low[b];
      EXPECT_EQ(convert_byte(c.upper, b), expect_up) << "upper " << b;
      EXPECT_EQ(convert_byte(c.lower, b), expect_low) << "lower " << b;
    }
  }
}

TEST(CodePage, Cp866WordRoundTripsThroughCase) {
  char word[] = "\xAF\xE0\xA8\xAC\xA5\xE0";
  // Upper- then lower-casing a cp866 word must restore its original bytes.
  vexaupper(word);
  EXPECT_STREQ(word, "\x8F\x90\x88\x8C\x85\x90");
  vexalower(word);
  EXPECT_STREQ(word, "\xAF\xE0\xA8\xAC\xA5\xE0");
}

TEST(CodePage, KoiAndWinLettersChangeCaseAndHardSignAndYoStay) {
  const struct {
    Convert f;
    unsigned char in, out;
  } cases[] = {
      {vexaupperKOI, 0xC0, 0xE0}, {vexalowerKOI, 0xE0, 0xC0}, {vexaupperWIN, 0xFE, 0xDE},
      {vexalowerWIN, 0xDE, 0xFE}, {vexaupper, 0xEA, 0xEA},    {vexalower, 0x9A, 0x9A},
      {vexaupperKOI, 0xDF, 0xDF}, {vexalowerKOI, 0xFF, 0xFF}, {vexaupperWIN, 0xFA, 0xFA},
      {vexalowerWIN, 0xDA, 0xDA}, {vexaupper, 0xF1, 0xF1},    {vexaupperKOI, 0xA3, 0xA3},
      {vexaupperWIN, 0xB8, 0xB8}, {vexakoi2alt, 0xB3, 0xB3},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_byte(c.f, c.in), c.out) << "byte " << int(c.in);
}

TEST(CodePage, KoiWinRoundTripKeepsLettersAndUkrainianRows) {
  for (int b = 0x80; b < 0x100; b++) {
    // In KOI8, 0xC0 to 0xFF are the Russian letters, so only these and the Ukrainian rows must
    // survive the KOI8 to Windows-1251 round trip.
    const bool letter = b >= 0xC0;
    if (!letter && !ukrainian_koi_win.count(b)) continue;
    EXPECT_EQ(convert_byte(vexawin2koi, convert_byte(vexakoi2win, b)), b) << "koi " << b;
  }
  for (int b = 0xC0; b < 0x100; b++)
    EXPECT_EQ(convert_byte(vexaalt2koi, convert_byte(vexakoi2alt, b)), b) << "koi " << b;
}

TEST(CodePage, AsciiAndEmptyTextsAreUnchanged) {
  const Convert all[] = {vexaalt2koi, vexakoi2alt, vexakoi2win, vexawin2koi};
  for (Convert f : all) {
    std::string ascii;
    for (int b = 1; b < 0x80; b++) ascii += static_cast<char>(b);
    std::string copy = ascii;
    f(copy.data());
    EXPECT_EQ(copy, ascii);
    char empty[1] = {'\0'};
    f(empty);
    EXPECT_EQ(empty[0], '\0');
    // The test passes here as long as the converter returns without crashing on a null pointer.
    f(nullptr);
  }
}

}  // namespace
