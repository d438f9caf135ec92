// HTML escaping: markup in stored values never reaches a page as markup, and the
// bounded form never overruns or splits an entity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cgi/cgi_request.h"
#include "util/memory.h"

TEST(HtmlEscape, CaseTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><b>", "&quot;&gt;&lt;b&gt;"},
      {"a&b", "a&amp;b"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"\xE9t\xE9", "\xE9t\xE9"},
  };
  for (const Case& c : cases) {
    char* out = html_escape_dup(c.in);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(html_escape(c.in, nullptr, 0), std::string(c.out).size());
    vexaFree(out);
  }
}

TEST(HtmlEscape, CutsAtWholeEntities) {
  char out[8];
  std::memset(out, 'X', sizeof out);
  size_t needed = html_escape("ab<cd", out, 6);  // "ab&lt;cd" needs 8
  EXPECT_EQ(needed, 8u);
  EXPECT_STREQ(out, "ab");  // "&lt;" does not fit in 3 bytes
  EXPECT_EQ(out[7], 'X');
  EXPECT_EQ(html_escape("abc", out, 4), 3u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(html_escape(nullptr, out, 4), 0u);
  EXPECT_STREQ(out, "");
}
