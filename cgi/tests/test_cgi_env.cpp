// Capture of the CGI environment: bounded buffers, refused over-long values that steer
// the request, the POST body read once and only when its length checks out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi_request.h"

namespace {

// The order here must match the layer's cgi_variables table entry by entry, since the first test
// compares them by index (QUERY_STRING is index 13); fresh_request unsets each of these names.
const char* all_names[] = {
    "HTTP_USER_AGENT", "AUTH_TYPE",      "HTTP_ACCEPT",     "REMOTE_HOST",     "REMOTE_ADDR",
    "REMOTE_USER",     "REQUEST_METHOD", "SERVER_PORT",     "SERVER_PROTOCOL", "GATEWAY_INTERFACE",
    "SERVER_SOFTWARE", "CONTENT_LENGTH", "PATH_TRANSLATED", "QUERY_STRING",    "SCRIPT_NAME"};

// Clears the environment and the layer's state; stdin holds body.
void fresh_request(const std::string& body) {
  // Every name the layer reads is unset, so a value set by an earlier test cannot reach the next
  // capture.
  for (const char* name : all_names) unsetenv(name);
  // The decoded form values of the previous test are freed, and cgi_body_read is cleared so the
  // new request's body can be read again.
  cgi_free_values(&cgi_values);
  cgi_body_read = 0;
  // The body goes through a temporary file that stdin is reopened onto, so the layer reads it from
  // stdin just as it would from a web server; binary modes keep every byte as written.
  std::string path = ::testing::TempDir() + "cgi_env_body";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
}

}  // namespace

TEST(CaptureEnvironment, TableMatchesTheBuffers) {
  // Equal counts keep the loop below inside all_names.
  ASSERT_EQ(sizeof all_names / sizeof *all_names, static_cast<size_t>(CGI_VARIABLE_COUNT));
  for (int i = 0; i < CGI_VARIABLE_COUNT; i++)
    EXPECT_STREQ(cgi_variables[i].env_name, all_names[i]);
  // Entry 13 points at the query string buffer itself and carries the whole array size, so the
  // length checks made through the table hold for that buffer.
  EXPECT_EQ(cgi_variables[13].text, cgi_query_string);
  EXPECT_EQ(cgi_variables[13].capacity, sizeof cgi_query_string);
}

TEST(CaptureEnvironment, UnsetStaysEmptyAndValuesAreCopied) {
  fresh_request("");
  setenv("QUERY_STRING", "report?x=1", 1);
  setenv("REQUEST_METHOD", "GET", 1);
  ASSERT_EQ(capture_cgi_environment(), CGI_OK);
  EXPECT_STREQ(cgi_query_string, "report?x=1");
  EXPECT_STREQ(cgi_request_method, "GET");
  // An unset variable leaves its buffer as the empty string.
  EXPECT_STREQ(cgi_remote_user, "");
  EXPECT_EQ(cgi_values, nullptr);  // a GET's query is not decoded into form values
}

TEST(CaptureEnvironment, LongDescriptiveHeaderIsCut) {
  fresh_request("");
  // A descriptive header that is too long is cut to fit, not refused: 500 bytes become the buffer
  // size minus one, leaving room for the NUL.
  setenv("HTTP_USER_AGENT", std::string(500, 'u').c_str(), 1);
  ASSERT_EQ(capture_cgi_environment(), CGI_OK);
  EXPECT_EQ(std::strlen(cgi_user_agent), sizeof cgi_user_agent - 1);
}

TEST(CaptureEnvironment, OverLongSteeringValueIsRefused) {
  // A value exactly as long as its cap is refused because it leaves no room for the NUL; the run
  // after the loop shows that cap minus one is accepted.
  struct Case {
    const char* name;
    size_t length;
  } cases[] = {{"QUERY_STRING", CGI_QUERY_STRING_CAP}, {"QUERY_STRING", 1 << 20},
               {"PATH_TRANSLATED", CGI_PATH_CAP},      {"SCRIPT_NAME", CGI_PATH_CAP},
               {"REMOTE_USER", CGI_NAME_CAP},          {"REMOTE_HOST", CGI_NAME_CAP},
               {"CONTENT_LENGTH", CGI_NAME_CAP}};
  for (const Case& c : cases) {
    fresh_request("");
    // Digits are used so that CONTENT_LENGTH is still a number and is refused only for its length.
    setenv(c.name, std::string(c.length, '7').c_str(), 1);
    EXPECT_EQ(capture_cgi_environment(), CGI_TOO_LONG) << c.name << " " << c.length;
    // cgi_capture_failed names the variable that stopped the capture.
    EXPECT_STREQ(cgi_capture_failed, c.name);
    // Even after a refusal, every buffer holds a terminated string within its capacity.
    for (const CgiVariable& v : cgi_variables) EXPECT_LT(std::strlen(v.text), v.capacity);
  }
  fresh_request("");
  setenv("QUERY_STRING", std::string(CGI_QUERY_STRING_CAP - 1, 'q').c_str(), 1);
  setenv("REMOTE_USER", std::string(CGI_NAME_CAP - 1, 'u').c_str(), 1);
  EXPECT_EQ(capture_cgi_environment(), CGI_OK);
  EXPECT_EQ(std::strlen(cgi_query_string), (size_t)CGI_QUERY_STRING_CAP - 1);
  EXPECT_EQ(std::strlen(cgi_remote_user), (size_t)CGI_NAME_CAP - 1);
}

TEST(CaptureEnvironment, PostBodyIsParsedOnce) {
  // "a=1&a=2&b=x+y" is 13 bytes, matching the CONTENT_LENGTH set below.
  fresh_request("a=1&a=2&b=x+y");
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_LENGTH", "13", 1);
  ASSERT_EQ(capture_cgi_environment(), CGI_OK);
  EXPECT_STREQ(find_value(cgi_values, "a"), "2");
  // A '+' decodes to a blank.
  EXPECT_STREQ(find_value(cgi_values, "b"), "x y");
  EXPECT_EQ(cgi_read_form_body(stdin), CGI_OK);  // already read: nothing more
  int pairs = 0;
  for (CgiValue* p = cgi_values; p; p = p->next) pairs++;
  // Both "a" pairs stay in the list next to "b": 3 pairs, so the second read added none.
  EXPECT_EQ(pairs, 3);
}

// 100 promises more than the 3-byte body holds; "-1" and "abc" are not lengths; 1099511627776
// (2^40) is over the limit; an unset length is its own error; "0" reads nothing and succeeds.
TEST(CaptureEnvironment, HostilePostLengths) {
  struct Case {
    const char* length;  // null: unset
    const char* body;
    int status;
  } cases[] = {
      {"100", "a=1", CGI_SHORT_BODY},          {"-1", "a=1", CGI_BAD_LENGTH},
      {"1099511627776", "a=1", CGI_TOO_LARGE}, {"abc", "a=1", CGI_BAD_LENGTH},
      {nullptr, "a=1", CGI_NO_LENGTH},         {"0", "a=1", CGI_OK},
  };
  for (const Case& c : cases) {
    fresh_request(c.body);
    setenv("REQUEST_METHOD", "POST", 1);
    if (c.length) setenv("CONTENT_LENGTH", c.length, 1);
    EXPECT_EQ(capture_cgi_environment(), c.status) << (c.length ? c.length : "unset");
    // No form values are left in any case, not even for "0" with a body waiting on stdin.
    EXPECT_EQ(cgi_values, nullptr);
  }
}

TEST(CaptureEnvironment, LowerCasePostAndOtherMethodsWaitForTheMain) {
  fresh_request("k=v");
  // The method is matched case-sensitively: "post" is not read at capture, and the body waits for
  // an explicit cgi_read_form_body call.
  setenv("REQUEST_METHOD", "post", 1);
  setenv("CONTENT_LENGTH", "3", 1);
  ASSERT_EQ(capture_cgi_environment(), CGI_OK);
  EXPECT_EQ(cgi_values, nullptr);
  ASSERT_EQ(cgi_read_form_body(stdin), CGI_OK);
  EXPECT_STREQ(find_value(cgi_values, "k"), "v");

  fresh_request("k=v");
  setenv("REQUEST_METHOD", "PUT", 1);
  // Capture ignores the length of a method other than POST, and the later read is the step that
  // rejects it.
  setenv("CONTENT_LENGTH", "-3", 1);
  ASSERT_EQ(capture_cgi_environment(), CGI_OK);
  EXPECT_EQ(cgi_read_form_body(stdin), CGI_BAD_LENGTH);
  EXPECT_EQ(cgi_values, nullptr);

  fresh_request("");
  setenv("REQUEST_METHOD", "GET", 1);
  ASSERT_EQ(capture_cgi_environment(), CGI_OK);
  EXPECT_EQ(cgi_read_form_body(stdin), CGI_OK);  // no length: no body
}
