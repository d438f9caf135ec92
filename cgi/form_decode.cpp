// URL decoding and the CgiValue list: decoding pairs of form text, lookup, release.
#include "cgi/cgi_request.h"

#include <cstring>

#include "util/memory.h"

namespace {

// Names are the same name when equal in their first this many characters.
constexpr size_t NAME_COMPARE_LENGTH = 256;

// The one shared empty text: find_value returns it for a missing name, and url_decode_n decodes it
// in place of a null text.
const char EMPTY_TEXT[] = "";

// Decoded length of text[0, end).
size_t decoded_length(const char* text, const char* end) {
  size_t count = 0;
  // Counts one output character per url_decode_char step, so "%41b" gives 2 and url_decode_n can
  // size its block exactly.
  for (const char* cursor = text; cursor < end; count++) url_decode_char(&cursor, end);
  return count;
}

// Adds one decoded pair at the head of the list; false when memory runs out.
bool add_pair(CgiValue** head, const char* name, size_t name_length, const char* value,
              size_t value_length) {
  auto* pair = static_cast<CgiValue*>(vexaAlloc(sizeof(CgiValue)));
  if (pair == nullptr) return false;
  pair->name = url_decode_n(name, name_length);
  pair->value = url_decode_n(value, value_length);
  // The pair is linked only after both copies exist, so a failure leaves the list as it was.
  if (pair->name == nullptr || pair->value == nullptr) {
    vexaFree(pair->name);
    vexaFree(pair->value);
    vexaFree(pair);
    return false;
  }
  pair->next = *head;
  *head = pair;
  return true;
}

}  // namespace

extern "C" {

CgiValue* cgi_values = nullptr;

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // A non-hex digit counts as 0, so "%G1" decodes to 1.
  return 0;
}

int url_decode_char(const char** cursor, const char* end) {
  const char* p = *cursor;
  // With an end, reading stops before it; without one, it stops at the NUL. Either way a "%4" at
  // the end stays a literal '%'.
  auto available = [&](const char* q) { return end ? q < end : *q != '\0'; };
  if (*p == '%' && available(p + 1) && available(p + 2)) {
    *cursor = p + 3;
    return hex_value(static_cast<unsigned char>(p[1])) * 16 +
           hex_value(static_cast<unsigned char>(p[2]));
  }
  *cursor = p + 1;
  // Returned as unsigned char, so bytes from 0x80 up are not negative.
  return *p == '+' ? ' ' : static_cast<unsigned char>(*p);
}

char* url_decode_n(const char* text, size_t length) {
  if (text == nullptr) length = 0, text = EMPTY_TEXT;
  const char* end = text + length;
  auto* out = static_cast<char*>(vexaAlloc(decoded_length(text, end) + 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (const char* cursor = text; cursor < end;)
    out[n++] = static_cast<char>(url_decode_char(&cursor, end));
  out[n] = '\0';
  return out;
}

char* url_decode(const char* text) { return url_decode_n(text, text ? std::strlen(text) : 0); }

int parse_form_text(CgiValue** head, const char* text, size_t length) {
  if (text == nullptr) return CGI_OK;
  const char* end = text + length;
  const char* piece = text;
  while (piece < end) {
    // Both searches stay inside the current piece, so "a=b=c" gives name "a" and value "b=c", and
    // the empty piece between "&&" adds nothing.
    const char* amp = static_cast<const char*>(std::memchr(piece, '&', end - piece));
    const char* piece_end = amp ? amp : end;
    const char* eq = static_cast<const char*>(std::memchr(piece, '=', piece_end - piece));
    if (eq != nullptr && !add_pair(head, piece, eq - piece, eq + 1, piece_end - (eq + 1)))
      return CGI_NO_MEMORY;
    // A trailing "&" also ends the loop, since piece then reaches end.
    if (amp == nullptr) break;
    piece = amp + 1;
  }
  return CGI_OK;
}

int parse_form_data(long length, FILE* stream) {
  char* body = nullptr;
  int status = cgi_read_body(stream, length, &body);
  if (status != CGI_OK) return status;
  // The pairs go into a private list first, so a failure adds nothing to cgi_values.
  CgiValue* pairs = nullptr;
  // length is non-negative here, because cgi_read_body refuses a negative one.
  status = parse_form_text(&pairs, body, static_cast<size_t>(length));
  vexaFree(body);
  if (status != CGI_OK) {
    cgi_free_values(&pairs);
    return status;
  }
  // Put the new pairs in front of the old ones, keeping newest-first order.
  if (pairs != nullptr) {
    // Walks to the tail of the new pairs to hang the old list after it; bodies "a=1" then "a=3"
    // leave a=3 in front.
    CgiValue* last = pairs;
    while (last->next != nullptr) last = last->next;
    last->next = cgi_values;
    cgi_values = pairs;
  }
  return CGI_OK;
}

int equal_n_chars(const char* a, const char* b, size_t n) {
  // A null text equals only another null.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strncmp(a, b, n) == 0;
}

char* dup_string(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(vexaAlloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

const char* find_value(const CgiValue* head, const char* name) {
  if (name == nullptr) return EMPTY_TEXT;
  for (const CgiValue* pair = head; pair != nullptr; pair = pair->next)
    if (equal_n_chars(pair->name, name, NAME_COMPARE_LENGTH)) return pair->value;
  return EMPTY_TEXT;
}

void cgi_free_values(CgiValue** head) {
  if (head == nullptr) return;
  for (CgiValue* pair = *head; pair != nullptr;) {
    // next is read before the pair is freed.
    CgiValue* next = pair->next;
    vexaFree(pair->name);
    vexaFree(pair->value);
    vexaFree(pair);
    pair = next;
  }
  *head = nullptr;
}

}  // extern "C"
