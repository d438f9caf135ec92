// CONTENT_LENGTH checks and bounded reading of a request body; the status texts.
#include "cgi/cgi_request.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/memory.h"

namespace {

// More digits than this cannot be a body anybody accepts (and could overflow a long).
constexpr int MAX_LENGTH_DIGITS = 18;

// Only space and tab count as blanks, so a trailing newline or other whitespace leaves the length
// invalid.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" {

// The ceiling cgi_read_body applies to every body; it is separate from the limit passed to
// cgi_content_length.
long cgi_body_limit = CGI_DEFAULT_BODY_LIMIT;

const char* cgi_status_text(int status) {
  switch (status) {
    case CGI_OK:
      return "No error";
    case CGI_NO_LENGTH:
      return "Content length missing";
    case CGI_BAD_LENGTH:
      return "Content length is not a number";
    case CGI_TOO_LARGE:
      return "Request body too large";
    case CGI_SHORT_BODY:
      return "Request body shorter than its content length";
    case CGI_NO_MEMORY:
      return "Out of memory";
    case CGI_TOO_LONG:
      return "Request variable too long";
    default:
      return "Unknown request error";
  }
}

// Accepts plain decimal digits with optional blanks around them; a sign, no digits or trailing
// text gives CGI_BAD_LENGTH. For example, " 42 " with limit 100 stores 42, while "" or all blanks
// gives CGI_NO_LENGTH.
int cgi_content_length(const char* text, long limit, long* length) {
  if (text == nullptr) return CGI_NO_LENGTH;
  while (is_blank(*text)) text++;
  if (*text == '\0') return CGI_NO_LENGTH;
  long value = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    // At most 18 digits keeps the value below 10^18, so it fits a 64-bit long.
    if (++digits > MAX_LENGTH_DIGITS) return CGI_BAD_LENGTH;
    value = value * 10 + (*text - '0');
  }
  while (is_blank(*text)) text++;
  if (digits == 0 || *text != '\0') return CGI_BAD_LENGTH;
  if (value > limit) return CGI_TOO_LARGE;
  // A null length only validates the text.
  if (length != nullptr) *length = value;
  return CGI_OK;
}

// *body stays null on every failure; on success the caller gets a NUL-terminated buffer from
// vexaAlloc.
int cgi_read_body(FILE* stream, long length, char** body) {
  if (body == nullptr) return CGI_NO_MEMORY;
  *body = nullptr;
  if (length < 0) return CGI_BAD_LENGTH;
  if (length > cgi_body_limit) return CGI_TOO_LARGE;
  auto* buffer = static_cast<char*>(vexaAlloc(static_cast<size_t>(length) + 1));
  if (buffer == nullptr) return CGI_NO_MEMORY;
  size_t got = 0;
  // A null stream reads nothing, so a positive length ends in CGI_SHORT_BODY while length 0
  // succeeds.
  while (stream != nullptr && got < static_cast<size_t>(length)) {
    size_t n = std::fread(buffer + got, 1, static_cast<size_t>(length) - got, stream);
    if (n == 0) {
      // An interrupted read is retried after its error flag is cleared; end of file or any other
      // error stops the loop.
      if (std::ferror(stream) && errno == EINTR) {
        std::clearerr(stream);
        continue;
      }
      break;
    }
    got += n;
  }
  buffer[got] = '\0';
  if (got < static_cast<size_t>(length)) {
    vexaFree(buffer);
    return CGI_SHORT_BODY;
  }
  *body = buffer;
  return CGI_OK;
}

}  // extern "C"
