// URL decoding, form pairs and lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/cgi_request.h"
#include "util/memory.h"

namespace {

// The counted form is used so the text is never read past its size; a null result becomes
// "<null>", which shows up as a mismatch instead of building a std::string from a null pointer.
std::string decoded(const std::string& text) {
  char* out = url_decode_n(text.data(), text.size());
  std::string s = out ? out : "<null>";
  vexaFree(out);
  return s;
}

// Owns a form value list and frees it when the test scope ends.
struct Pairs {
  CgiValue* head = nullptr;
  ~Pairs() { cgi_free_values(&head); }
  std::vector<std::pair<std::string, std::string>> in_order() const {
    std::vector<std::pair<std::string, std::string>> v;
    // Inserting at the front reverses the list, which the layer keeps newest first, so the vector
    // comes back in body order.
    for (const CgiValue* p = head; p; p = p->next) v.insert(v.begin(), {p->name, p->value});
    return v;
  }
};

}  // namespace

TEST(UrlDecode, CaseTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%20c", "a b c"}, {"%41%4", "A%4"}, {"%4", "%4"},
      {"%", "%"},           {"%zz", ""},  // non-hex digits read as 0: the NUL ends the text
      {"ab%zzcd", "ab"},    {"%3c%3E", "<>"}, {"%C3%A9", "\xC3\xA9"},
      {"plain", "plain"},   {"", ""},         {"++", "  "},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.in;
}

TEST(UrlDecode, NeverReadsPastTheGivenLength) {
  // "%4" at the end of a counted piece must not borrow the byte after the piece.
  const char text[] = "x=%4&y=1";
  // text + 2 starts at "%4&y=1", and a length of 2 covers only "%4", so the '&' after it must not
  // be taken as a hex digit.
  char* out = url_decode_n(text + 2, 2);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "%4");
  vexaFree(out);
}

// Both letter cases are accepted, and any other character gives 0; this is why "%zz" decodes to a
// NUL that ends the text.
TEST(UrlDecode, HexValueTable) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), 0);
  EXPECT_EQ(hex_value('%'), 0);
}

// Pieces without '=' are dropped, empty pieces between '&' are skipped, an empty name or value is
// kept, only the first '=' splits, and both sides are decoded.
TEST(FormText, PairsInBodyOrderNewestFirst) {
  struct Case {
    const char* body;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"x&b=2", {{"b", "2"}}},
      {"b=2&x", {{"b", "2"}}},
      {"=v", {{"", "v"}}},
      {"k=", {{"k", ""}}},
      {"&&k=1&&", {{"k", "1"}}},
      {"n%61me=v%61l+ue", {{"name", "val ue"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Pairs p;
    ASSERT_EQ(parse_form_text(&p.head, c.body, std::strlen(c.body)), CGI_OK);
    EXPECT_EQ(p.in_order(), c.pairs) << c.body;
  }
}

// The list is newest first, so find_value meets the later "a=2" before "a=1".
TEST(FormText, LastOccurrenceWins) {
  Pairs p;
  const char body[] = "a=1&b=x&a=2";
  ASSERT_EQ(parse_form_text(&p.head, body, std::strlen(body)), CGI_OK);
  EXPECT_STREQ(find_value(p.head, "a"), "2");
  EXPECT_STREQ(find_value(p.head, "b"), "x");
}

// A missing name gives a non-null pointer to one shared empty string, the same one for a null list
// and a null name, so callers can print the result without checking it but must never free it or
// write to it.
TEST(FormText, AbsentNameGivesTheSharedEmptyText) {
  Pairs p;
  const char* v = find_value(p.head, "missing");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "");
  EXPECT_EQ(v, find_value(nullptr, nullptr));
}

// Only the first 256 characters are compared, so stem+"A" and stem+"B" are one name; 255 'n's
// differ at the 256th character, where 'n' meets the NUL.
TEST(FormText, NamesEqualInFirst256CharactersAreOneName) {
  Pairs p;
  std::string stem(256, 'n');
  std::string body = stem + "A=1";
  ASSERT_EQ(parse_form_text(&p.head, body.data(), body.size()), CGI_OK);
  EXPECT_STREQ(find_value(p.head, (stem + "B").c_str()), "1");
  EXPECT_STREQ(find_value(p.head, stem.substr(1).c_str()), "");
}

TEST(FormText, EmbeddedNulByteDoesNotEndTheBody) {
  Pairs p;
  const char body[] = "a=1\0&b=2";
  // sizeof body - 1 is 8 bytes and includes the NUL after "1", so the counted length carries
  // parsing on to "b=2"; read as a C string, the value of "a" is "1".
  ASSERT_EQ(parse_form_text(&p.head, body, sizeof body - 1), CGI_OK);
  EXPECT_STREQ(find_value(p.head, "a"), "1");
  EXPECT_STREQ(find_value(p.head, "b"), "2");
}

TEST(FormText, EqualNChars) {
  // Only the first n characters are compared; two null pointers count as equal and one null as
  // unequal.
  EXPECT_EQ(equal_n_chars("abc", "abd", 2), 1);
  EXPECT_EQ(equal_n_chars("abc", "abd", 3), 0);
  EXPECT_EQ(equal_n_chars(nullptr, "a", 3), 0);
  EXPECT_EQ(equal_n_chars(nullptr, nullptr, 3), 1);
  char* copy = dup_string("xy");
  EXPECT_STREQ(copy, "xy");
  vexaFree(copy);
  EXPECT_EQ(dup_string(nullptr), nullptr);
}
