#include "util/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Compiled {
  std::vector<unsigned char> code;
  RegexpPattern re{};
  int status = 0;
  Compiled(const char* pattern, bool case_sensitive = true, size_t size = 512) : code(size) {
    re.pattern = pattern;
    re.code = code.data();
    re.code_size = static_cast<int32_t>(size);
    re.case_sensitive = case_sensitive;
    status = vexaregexpcompile(&re);
  }
  // Offset of the first match, or -1.
  int find(const std::string& text) {
    const char* m = vexaregexpmatch(text.data(), static_cast<int32_t>(text.size()), &re);
    return m ? static_cast<int>(m - text.data()) : -1;
  }
  std::string group(const std::string& text, int n) const {
    if (re.group_start[n] < 0) return "<none>";
    return text.substr(static_cast<size_t>(re.group_start[n]),
                       static_cast<size_t>(re.group_length[n]));
  }
};

TEST(RegexpMatch, PositionsOfTheWrapper) {
  EXPECT_EQ(vexaregexp_match("file.dbf", "\\.dbf$"), 5);
  EXPECT_EQ(vexaregexp_match("file.dbf", "^f"), 1);
  EXPECT_EQ(vexaregexp_match("file.dbf", "x"), 0);
  EXPECT_EQ(vexaregexp_match("", "^"), 0);
  EXPECT_EQ(vexaregexp_match("abc", "\\("), 0);  // does not compile
  EXPECT_EQ(vexaregexp_match(nullptr, "a"), 0);
  EXPECT_EQ(vexaregexp_match("FILE.DBF", "\\.dbf$"), 0);  // case-sensitive
}

struct MatchCase {
  const char* pattern;
  const char* text;
  int offset;       // -1: no match
  int length = -1;  // of the whole match, when checked
};

TEST(RegexpMatch, TableOfPatterns) {
  const MatchCase cases[] = {
      // literals, '.', anchors
      {"abc", "xxabcxx", 2, 3},
      {"a.c", "abc", 0, 3},
      {"a.c", "a\nc", -1},
      {"^abc", "xabc", -1},
      {"^abc", "abcx", 0, 3},
      {"c$", "abc", 2, 1},
      {"b$", "ab\ncd", 1, 1},
      {"b$", "abc", -1},
      {"a$b", "xa$b", 1, 3},  // '$' not last is a literal
      {"a^b", "a^b", 0, 3},   // '^' not first is a literal
      // classes
      {"[0-9][a-c]", "x7b", 1, 2},
      {"[^a]", "a\nb", 2, 1},  // never LF
      {"[]x]", "a]", 1, 1},
      {"[^]x]", "]xy", 2, 1},
      {"[a-]", "-", 0, 1},
      {"[\\t]", "a\tb", 1, 1},
      {"[\\]]", "]", 0, 1},
      // repetitions
      {"ab*c", "ac", 0, 2},
      {"ab*c", "abbbc", 0, 5},
      {"ab+c", "ac", -1},
      {"ab+c", "abbc", 0, 4},
      {"ab?c", "abc", 0, 3},
      {"ab?c", "abbc", -1},
      {"a.*b", "xaxxbxxb", 1, 7},  // greedy with backtracking
      {"[0-9]+x", "a123x", 1, 4},
      {"\\d\\d*", "ab42", 2, 2},
      {"*a", "x*a", 1, 2},   // '*' without an item is a literal
      {"a**", "a**", 0, 2},  // second '*' is a literal: "a*" then '*'
      {"+", "1+1", 1, 1},
      // counted repetitions
      {"a\\{2,3\\}", "a", -1},
      {"^a\\{2,3\\}$", "aa", 0, 2},
      {"^a\\{2,3\\}$", "aaa", 0, 3},
      {"^a\\{2,3\\}$", "aaaa", -1},
      {"^a\\{2\\}$", "aa", 0, 2},
      {"^a\\{2,\\}$", "aaaaaa", 0, 6},
      {"a\\{1,3\\}a", "aaa", 0, 3},      // gives characters back
      {"^[0-9]\\{3\\}-", "123-", 0, 4},  // on a class
      {"^.\\{2\\}$", "xy", 0, 2},        // on '.'
      {"\\{2\\}", "{2}", 0, 3},          // nothing to repeat: literal braces
      {"x\\d\\{0,1\\}y", "xy", 0, 2},
      // groups and back-references
      {"\\(ab\\)\\1", "xabab", 1, 4},
      {"\\(a*\\)b\\1", "aabaa", 0, 5},
      {"\\(a*\\)b\\1$", "baa", -1},
      {"\\(x*\\)y\\1", "y", 0, 1},           // empty group matches the empty text
      {"\\(ab\\)\\1*c", "ababababc", 0, 9},  // repeated back-reference
      {"\\(ab\\)\\1\\{2\\}c", "abababc", 0, 7},
      // escapes and literals
      {"\\e", "\x1b", 0, 1},
      {"a\\tb", "a\tb", 0, 3},
      {"\\.", "a.b", 1, 1},
      {"\\(*\\)", "*", 0, 1},  // '*' after '\(' is a literal
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    Compiled re(c.pattern);
    ASSERT_EQ(re.status, 0);
    EXPECT_EQ(re.find(c.text), c.offset);
    if (c.offset >= 0 && c.length >= 0) {
      EXPECT_EQ(re.re.group_length[0], c.length);
    }
  }
}

TEST(RegexpMatch, GroupSlotsHoldOffsetsAndLengths) {
  Compiled re("\\([a-z]*\\)=\\([0-9]*\\)");
  ASSERT_EQ(re.status, 0);
  const std::string text = "  key=123;";
  EXPECT_EQ(re.find(text), 2);
  EXPECT_EQ(re.group(text, 0), "key=123");
  EXPECT_EQ(re.group(text, 1), "key");
  EXPECT_EQ(re.group(text, 2), "123");
  EXPECT_EQ(re.re.group_start[3], -1);
}

TEST(RegexpCompile, RejectsBadPatterns) {
  const char* bad[] = {
      "\\(\\(a\\)\\)",  // nested group
      "a\\)",           // close without open
      "\\(a",           // never closed
      "\\1",            // back-reference before its group closed
      "\\(a\\1\\)",     // back-reference inside its own group
      "[abc",           // class without ']'
      "[a\\",           // backslash at the end inside a class
      "a\\",            // backslash at the end
      "a\\{\\}",        // no least count
      "a\\{3,2\\}",     // least above most
      "a\\{2",          // unterminated count
      "a\\{256\\}",     // counts are single bytes
      "\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\(j\\)",  // ten groups
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    Compiled re(p);
    EXPECT_NE(re.status, 0);
    EXPECT_EQ(re.find("aaa"), -1) << "failed compilation leaves code that matches";
  }
  Compiled nine("\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\9");
  EXPECT_EQ(nine.status, 0);
  EXPECT_EQ(nine.find("abcdefghii"), 0);
}

TEST(RegexpCompile, PatternLargerThanTheCodeBufferFailsCleanly) {
  const std::string long_pattern(600, 'a');
  Compiled re(long_pattern.c_str());  // 512 bytes of code: ASan catches an overrun
  EXPECT_NE(re.status, 0);
  for (size_t size : {0, 1, 2, 3, 4, 20, 34, 35, 36, 37}) {
    SCOPED_TRACE(size);
    Compiled cls("[a-z]x", true, size);
    EXPECT_EQ(cls.status == 0, size >= 1 + 32 + 2 + 1 + 2);  // class, literal, end, spare
  }
  EXPECT_EQ(vexaregexp_match("aaa", long_pattern.c_str()), 0);
}

TEST(RegexpCompile, FlagsLiteralAndMinimumLength) {
  Compiled plain("hello");
  EXPECT_EQ(plain.re.literal_only, 1);
  EXPECT_EQ(plain.re.must_match, 1);
  EXPECT_STREQ(plain.re.literal, "hello");
  EXPECT_EQ(plain.re.min_length, 5);
  EXPECT_EQ(plain.re.anchored, 0);

  Compiled mixed("^ab.cdef*g");
  EXPECT_EQ(mixed.re.anchored, 1);
  EXPECT_EQ(mixed.re.literal_only, 0);
  EXPECT_STREQ(mixed.re.literal, "cde");
  EXPECT_EQ(mixed.re.min_length, 7);

  Compiled counted("xa\\{0,3\\}");
  EXPECT_EQ(counted.re.min_length, 1);
  EXPECT_EQ(counted.find("x"), 0);

  Compiled longer("0123456789abcdefghij");
  EXPECT_STREQ(longer.re.literal, "0123456789abcde");

  Compiled none("[ab]*");
  EXPECT_EQ(none.re.must_match, 0);
  EXPECT_EQ(none.re.min_length, 0);
}

TEST(RegexpMatch, EmptyTextMatchesOnlyAnchoredPatterns) {
  Compiled star("a*");
  EXPECT_EQ(star.find(""), -1);
  Compiled anchored("^a*");
  EXPECT_EQ(anchored.find(""), 0);
  EXPECT_EQ(anchored.re.group_length[0], 0);
}

TEST(RegexpMatch, CaseInsensitive) {
  Compiled re("\\Cabc");
  ASSERT_EQ(re.status, 0);
  EXPECT_EQ(re.find("xABC"), 1);
  EXPECT_EQ(re.find("abc"), 0);
  EXPECT_EQ(re.find("aBc"), 0);

  Compiled flag("abc", /*case_sensitive=*/false);
  EXPECT_EQ(flag.find("ABC"), 0);

  Compiled cls("\\C[a-c]+");
  EXPECT_EQ(cls.find("xAbC"), 1);
  EXPECT_EQ(cls.re.group_length[0], 3);

  Compiled negated("\\C[^a]");
  EXPECT_EQ(negated.find("Ab"), 1);

  // Counted repetitions follow the case mode like every other item.
  Compiled counted("\\Ca\\{2\\}");
  EXPECT_EQ(counted.find("AA"), 0);
  EXPECT_EQ(counted.find("aa"), 0);
  EXPECT_EQ(counted.find("aA"), 0);

  // \c turns exact comparison back on in the middle of a pattern.
  Compiled mixed("\\Cab\\ccd");
  EXPECT_EQ(mixed.find("ABcd"), 0);
  EXPECT_EQ(mixed.find("ABCD"), -1);

  // Back-references compare exactly.
  Compiled backref("\\C\\(a\\)\\1");
  EXPECT_EQ(backref.find("aA"), -1);
  EXPECT_EQ(backref.find("AA"), 0);
}

TEST(RegexpMatch, Latin1LetterPairs) {
  for (int upper = 192; upper <= 221; upper++) {
    const char pattern[] = {'\\', 'C', static_cast<char>(upper), '\0'};
    Compiled re(pattern);
    const std::string lower(1, static_cast<char>(upper + 32));
    SCOPED_TRACE(upper);
    EXPECT_EQ(re.find(lower), upper == 215 ? -1 : 0);
  }
  EXPECT_EQ(ChUcase[222], 222);
  EXPECT_EQ(ChLcase[222], 222);
  EXPECT_EQ(ChUcase[255], 255);
  EXPECT_EQ(ChUcase[247], 247);
  EXPECT_EQ(ChUcase[static_cast<unsigned char>('q')], 'Q');
  EXPECT_EQ(ChLcase[static_cast<unsigned char>('Q')], 'q');
}

TEST(RegexpMatch, LengthLimitsTheSearch) {
  Compiled re("cd");
  const char text[] = "abcdef";
  EXPECT_EQ(vexaregexpmatch(text, 3, &re.re), nullptr);
  EXPECT_EQ(vexaregexpmatch(text, 4, &re.re), text + 2);
  EXPECT_EQ(vexaregexpmatch(text, -1, &re.re), nullptr);
  Compiled eol("c$");
  EXPECT_EQ(vexaregexpmatch(text, 3, &eol.re), text + 2);  // end of the given length
}

}  // namespace

// Patterns that make a plain backtracker try every way of splitting the text between the
// repetitions (30 'a's against the first took 10 s): each must settle well within the
// step budget, so the search neither gives up nor runs long.
struct HeavyCase {
  std::string pattern;
  std::string text;
  int offset;  // -1: no match
};

TEST(RegexpMatch, NestedRepetitionsDoNotTakeExponentialTime) {
  const std::string a30(30, 'a'), a200(200, 'a');
  const HeavyCase cases[] = {
      {"a*a*a*a*a*a*a*a*b", a30, -1},
      {"a*a*a*a*a*a*a*a*b", a30 + "b", 0},
      {"a*a*a*a*a*a*a*a*b", a200, -1},
      {"^a*a*a*a*a*a*a*a*a*a*a*a*$", a200 + "x", -1},
      {".*.*.*.*.*.*.*.*=", std::string(300, 'x'), -1},
      {"[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*\\d", a200 + "5", 0},
      {"a\\{0,\\}a*a*a*a*a*c", a30, -1},
      {"\\(a*\\)a*a*a*a*a*a*a*\\1b", a30, -1},
      {"\\(a*\\)a*a*a*a*a*\\1x",
       "aaaa"
       "x",
       0},
  };
  for (const HeavyCase& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + std::to_string(c.text.size()) + " bytes");
    Compiled re(c.pattern.c_str());
    ASSERT_EQ(re.status, 0);
    EXPECT_EQ(re.find(c.text), c.offset);
    EXPECT_NE(re.re.group_start[0], VEXA_REGEXP_GAVE_UP);
  }
  EXPECT_EQ(vexaregexp_match(a30.c_str(), "a*a*a*a*a*a*a*a*b"), 0);
}

// The captures of the earlier groups are part of the state a back-reference reads, so
// remembering failures cannot help here: the search gives up after its step budget and
// says so instead of running for minutes.
TEST(RegexpMatch, SearchBeyondTheStepBudgetGivesUpCleanly) {
  Compiled re(
      "\\(a*\\)\\(a*\\)\\(a*\\)\\(a*\\)\\(a*\\)\\(a*\\)\\(a*\\)\\(a*\\)\\(a*\\)"
      "\\9\\8\\7\\6\\5\\4\\3\\2\\1b");
  ASSERT_EQ(re.status, 0);
  const std::string text(40, 'a');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(re.find(text), -1);
  EXPECT_EQ(re.re.group_start[0], VEXA_REGEXP_GAVE_UP);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The same record still searches normally afterwards.
  EXPECT_EQ(re.find("b"), 0);
  EXPECT_EQ(re.re.group_start[0], 0);
}
