// CONTENT_LENGTH checks and body reading: every hostile length is refused before any
// memory is taken, and a short body yields an error, never uninitialised bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cgi/cgi_request.h"
#include "util/memory.h"

namespace {

// A stream holding exactly text.
FILE* stream_of(const std::string& text) {
  // A temporary file rewound to its start, so reads see exactly text and then end of file.
  FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

}  // namespace

TEST(ContentLength, CaseTable) {
  struct Case {
    const char* text;
    int status;
    long length;
  } cases[] = {
      {"12", CGI_OK, 12},
      {" 12 ", CGI_OK, 12},
      {"0", CGI_OK, 0},
      {"1000", CGI_OK, 1000},
      {nullptr, CGI_NO_LENGTH, -1},
      {"", CGI_NO_LENGTH, -1},
      {"   ", CGI_NO_LENGTH, -1},
      {"-5", CGI_BAD_LENGTH, -1},
      {"+5", CGI_BAD_LENGTH, -1},
      {"12abc", CGI_BAD_LENGTH, -1},
      {"abc", CGI_BAD_LENGTH, -1},
      {"0x10", CGI_BAD_LENGTH, -1},
      {"1 2", CGI_BAD_LENGTH, -1},
      {"1001", CGI_TOO_LARGE, -1},
      {"1099511627776", CGI_TOO_LARGE, -1},             // 2^40
      {"99999999999999999999999", CGI_BAD_LENGTH, -1},  // would overflow a long
  };
  for (const Case& c : cases) {
    long length = -1;
    EXPECT_EQ(cgi_content_length(c.text, 1000, &length), c.status) << (c.text ? c.text : "null");
    EXPECT_EQ(length, c.length) << (c.text ? c.text : "null");
  }
}

TEST(ReadBody, ExactBodyIsNulTerminated) {
  FILE* f = stream_of("abcdefXYZ");
  char* body = nullptr;
  // Reads 6 of the 9 bytes and must NUL-terminate after them.
  ASSERT_EQ(cgi_read_body(f, 6, &body), CGI_OK);
  EXPECT_STREQ(body, "abcdef");
  vexaFree(body);
  std::fclose(f);
}

TEST(ReadBody, ShortBodyIsAnErrorAndReturnsNothing) {
  FILE* f = stream_of("abc");
  // A non-null start value proves the call resets body to null on failure.
  char* body = reinterpret_cast<char*>(1);
  EXPECT_EQ(cgi_read_body(f, 12, &body), CGI_SHORT_BODY);
  EXPECT_EQ(body, nullptr);
  std::fclose(f);
}

TEST(ReadBody, LimitAndNegativeLengthRefusedBeforeAllocation) {
  long saved = cgi_body_limit;
  cgi_body_limit = 10;
  FILE* f = stream_of("0123456789ABCDEF");
  char* body = nullptr;
  EXPECT_EQ(cgi_read_body(f, 11, &body), CGI_TOO_LARGE);
  EXPECT_EQ(cgi_read_body(f, -1, &body), CGI_BAD_LENGTH);
  // 2^40 is refused against the limit of 10 before any block is taken.
  EXPECT_EQ(cgi_read_body(f, 1L << 40, &body), CGI_TOO_LARGE);
  EXPECT_EQ(body, nullptr);
  cgi_body_limit = saved;
  std::fclose(f);
}

TEST(ParseFormData, ShortBodyAddsNoPair) {
  // cgi_values is process-wide, so each test empties it first.
  cgi_free_values(&cgi_values);
  FILE* f = stream_of("a=1&b=2");
  EXPECT_EQ(parse_form_data(100, f), CGI_SHORT_BODY);
  EXPECT_EQ(cgi_values, nullptr);
  std::fclose(f);
}

TEST(ParseFormData, PairsJoinTheProcessListNewestFirst) {
  cgi_free_values(&cgi_values);
  FILE* f = stream_of("a=1&b=2");
  ASSERT_EQ(parse_form_data(7, f), CGI_OK);
  std::fclose(f);
  f = stream_of("a=3");
  // The second body's a=3 must shadow the first body's a=1, while b from the first body stays
  // reachable.
  ASSERT_EQ(parse_form_data(3, f), CGI_OK);
  std::fclose(f);
  EXPECT_STREQ(find_value(cgi_values, "a"), "3");
  EXPECT_STREQ(find_value(cgi_values, "b"), "2");
  cgi_free_values(&cgi_values);
}
