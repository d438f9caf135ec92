/*
 * Tests the text helpers. trim strips blanks, CR and LF from both ends but keeps tabs. wordcnt,
 * wordpos and getword split text on any of the delimiter characters: a run of delimiters counts as
 * one, and double quotes join characters into one word without the quotes themselves. The three
 * functions must agree on each word's count, start and copy, and getword_n additionally bounds the
 * copy.
 */
#include "util/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// trim needs a writable, NUL-terminated buffer, and its result is copied into the returned string
// before buf is destroyed.
std::string trimmed(std::string s) {
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  return trim(buf.data());
}

TEST(Trim, RemovesBlanksAndLineEndsButKeepsTabs) {
  EXPECT_EQ(trimmed("   "), "");
  EXPECT_EQ(trimmed("  ab \r\n"), "ab");
  EXPECT_EQ(trimmed("a\tb"), "a\tb");
  EXPECT_EQ(trimmed("\tab"), "\tab");
  EXPECT_EQ(trimmed(""), "");
  EXPECT_EQ(trimmed(" \r\n \n"), "");
  EXPECT_EQ(trimmed("  a b  "), "a b");
  EXPECT_EQ(trim(nullptr), nullptr);
}

struct WordCase {
  const char* text;
  const char* delims;
  int count;
  std::vector<std::string> words;
};

TEST(Words, CountPositionAndCopyAgree) {
  const WordCase cases[] = {
      {"", ",", 0, {}},
      {",,a,,b,,", ",", 2, {"a", "b"}},
      {"a,\"b,c\",d", ",", 3, {"a", "b,c", "d"}},
      {"one two\tthree", " \t", 3, {"one", "two", "three"}},
      {"a \"b c", " ", 2, {"a", "b c"}},  // unmatched quote: the rest is one word
      {"x\"y z\"w v", " ", 2, {"xy zw", "v"}},
      {"abc", "", 1, {"abc"}},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wordcnt(c.text, c.delims), c.count);
    for (size_t i = 0; i < c.words.size(); i++) {
      char out[64];
      EXPECT_EQ(getword(static_cast<int>(i + 1), c.text, c.delims, out), out);
      EXPECT_EQ(std::string(out), c.words[i]);
      EXPECT_GE(wordpos(static_cast<int>(i + 1), c.text, c.delims), 0);
    }
    // Asking for one word past the count gives -1, so the count and the positions agree.
    EXPECT_EQ(wordpos(c.count + 1, c.text, c.delims), -1);
  }
}

TEST(Words, PositionsAndMissingWords) {
  // Positions are 0-based offsets of a word's first character: in ",,a,,b,," the word a starts at
  // 2 and b at 5.
  EXPECT_EQ(wordpos(1, ",,a,,b,,", ","), 2);
  EXPECT_EQ(wordpos(2, ",,a,,b,,", ","), 5);
  EXPECT_EQ(wordpos(3, ",,a,,b,,", ","), -1);
  EXPECT_EQ(wordpos(0, "a", ","), -1);
  EXPECT_EQ(wordpos(-1, "a", ","), -1);
  EXPECT_EQ(wordpos(1, nullptr, ","), -1);
  EXPECT_EQ(wordpos(1, "a", nullptr), -1);
  EXPECT_EQ(wordcnt(nullptr, ","), 0);
  EXPECT_EQ(wordcnt("a", nullptr), 0);
  char out[8] = "junk";
  // An index outside 1 to the count writes an empty string over the old contents of out.
  EXPECT_STREQ(getword(0, "a,b", ",", out), "");
  strcpy(out, "junk");
  EXPECT_STREQ(getword(3, "a,b", ",", out), "");
  EXPECT_EQ(getword(1, "a", ",", nullptr), nullptr);
}

TEST(Words, BoundedCopyNeverWritesPastTheBuffer) {
  const char* text = "short,averyveryverylongword";
  for (size_t size = 1; size <= 24; size++) {
    std::vector<char> out(size);  // exact size: ASan catches any overrun
    getword_n(2, text, ",", out.data(), size);
    // The copy is cut to size - 1 characters and always ends with a NUL.
    EXPECT_EQ(std::string(out.data()), std::string("averyveryverylongword").substr(0, size - 1));
  }
  char untouched = 'x';
  // Size 0 writes nothing at all and returns the buffer unchanged.
  EXPECT_EQ(getword_n(1, text, ",", &untouched, 0), &untouched);
  EXPECT_EQ(untouched, 'x');
}

}  // namespace
