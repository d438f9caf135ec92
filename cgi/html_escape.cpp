// HTML escaping of values written into pages and tags.
#include "cgi/cgi_request.h"

#include <cstring>

#include "util/memory.h"

namespace {

// The reference that replaces c, or null when c stands for itself.
const char* entity_of(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" {

size_t html_escape(const char* text, char* out, size_t size) {
  size_t needed = 0;   // length of the whole escaped text
  size_t written = 0;  // bytes in out, always < size
  bool cut = false;
  for (const char* p = text ? text : ""; *p != '\0'; p++) {
    const char* entity = entity_of(*p);
    size_t n = entity ? std::strlen(entity) : 1;
    needed += n;
    if (!cut && size > 0 && written + n < size) {
      if (entity)
        std::memcpy(out + written, entity, n);
      else
        out[written] = *p;
      written += n;
    } else {
      cut = true;
    }
  }
  if (size > 0) out[written] = '\0';
  return needed;
}

char* html_escape_dup(const char* text) {
  size_t n = html_escape(text, nullptr, 0);
  auto* out = static_cast<char*>(vexaAlloc(n + 1));
  if (out != nullptr) html_escape(text, out, n + 1);
  return out;
}

}  // extern "C"
