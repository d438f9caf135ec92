// The CGI form decoder: the input is a URL-encoded body, read from a stream as a gateway
// reads it (with a CONTENT_LENGTH taken from its first line when there is one), decoded
// into pairs, looked up and escaped for a page.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi/cgi_request.h"
#include "fuzz/fuzz_common.h"
#include "util/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Straight from the text.
  CgiValue* head = nullptr;
  auto text = fuzz::c_string(data, size);
  parse_form_text(&head, text.get(), size);
  for (const CgiValue* v = head; v != nullptr; v = v->next) {
    char escaped[64];
    const size_t need = html_escape(v->value, escaped, sizeof escaped);
    if (need < sizeof escaped && std::strlen(escaped) != need) std::abort();
    char* copy = html_escape_dup(v->name);
    vexaFree(copy);
    (void)find_value(head, v->name);
  }
  (void)find_value(head, "name");
  cgi_free_values(&head);

  char* decoded = url_decode_n(text.get(), size);
  vexaFree(decoded);

  // As a body: the first line is the CONTENT_LENGTH text, the rest the stream.
  const void* nl = std::memchr(data, '\n', size);
  if (nl != nullptr) {
    const size_t line = static_cast<size_t>(static_cast<const uint8_t*>(nl) - data);
    auto length_text = fuzz::c_string(data, line);
    long length = 0;
    if (cgi_content_length(length_text.get(), cgi_body_limit, &length) == CGI_OK) {
      const size_t rest = size - line - 1;
      auto body = fuzz::c_string(data + line + 1, rest);
      FILE* stream = rest > 0 ? fmemopen(body.get(), rest, "r") : std::fopen("/dev/null", "r");
      if (stream != nullptr) {
        parse_form_data(length, stream);
        std::fclose(stream);
      }
      cgi_free_values(&cgi_values);
    }
  }
  return 0;
}
