// The bytes a field stores for a typed text (see field_type.h).
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/date.h"
#include "util/field_type.h"
#include "util/vexaerr_codes.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Right-aligns a signed decimal in a blank-filled field of width bytes; an empty text stores
// blanks. Example: width 6, decimals 2 and "-3.5" need 1 + 1 + 3 = 5 bytes and give " -3.50".
int32_t number_value(int32_t width, int32_t decimals, const char* text, size_t n, char* out) {
  std::memset(out, ' ', static_cast<size_t>(width));
  out[width] = 0;
  if (n == 0) return 0;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
  size_t int_from = i;
  while (i < n && digit(text[i])) i++;
  size_t int_len = i - int_from;
  size_t frac_from = i, frac_len = 0;
  if (i < n && text[i] == '.') {
    frac_from = ++i;
    while (i < n && digit(text[i])) i++;
    frac_len = i - frac_from;
  }
  // Refuses anything after the digits and texts with no digit at all, such as "-", "." or "+.".
  if (i != n || int_len + frac_len == 0) return ERR_VALUE_NUMBER;
  // More decimals than the field keeps would be cut: refused like a number too wide.
  for (size_t k = static_cast<size_t>(decimals < 0 ? 0 : decimals); k < frac_len; k++)
    if (text[frac_from + k] != '0') return ERR_VALUE_FIT;
  // Drops leading zeros but keeps one, so "007" stores as "7" and "000" as "0".
  while (int_len > 1 && text[int_from] == '0') {
    int_from++;
    int_len--;
  }
  // sign, integer digits (at least "0"), point and exactly `decimals` digits
  size_t need = (negative ? 1 : 0) + (int_len ? int_len : 1) +
                (decimals > 0 ? 1 + static_cast<size_t>(decimals) : 0);
  if (need > static_cast<size_t>(width)) return ERR_VALUE_FIT;
  char* p = out + width - need;
  if (negative) *p++ = '-';
  // A text with no integer digits, such as ".5", gets a leading zero: "0.5".
  if (int_len == 0) *p++ = '0';
  std::memcpy(p, text + int_from, int_len);
  p += int_len;
  if (decimals > 0) {
    *p++ = '.';
    for (int32_t k = 0; k < decimals; k++)
      *p++ = static_cast<size_t>(k) < frac_len ? text[frac_from + static_cast<size_t>(k)] : '0';
  }
  return 0;
}

// Trims spaces (only spaces, not tabs) from both ends, then picks the form by the type's value
// kind; memo types and letters without a row end in ERR_FIELD_TYPE.
int32_t convert(char type, int32_t width, int32_t decimals, const char* text, char* out) {
  if (!text || !out || width < 1) return ERR_VALUE_FIT;
  while (*text == ' ') text++;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') n--;
  const FieldTypeInfo* t = field_type_info(type);
  if (!t) return ERR_FIELD_TYPE;
  switch (t->value) {
    case FIELD_VALUE_TEXT:
      if (n > static_cast<size_t>(width)) return ERR_VALUE_FIT;
      std::memset(out, ' ', static_cast<size_t>(width));
      std::memcpy(out, text, n);
      out[width] = 0;
      return 0;
    case FIELD_VALUE_NUMBER:
      return number_value(width, decimals, text, n, out);
    case FIELD_VALUE_DATE: {
      if (width != 8) return ERR_VALUE_DATE;
      std::memset(out, ' ', 8);
      out[8] = 0;
      if (n == 0) return 0;
      // Blanks are the empty date; otherwise exactly eight digits, which vexadate must turn into a
      // positive day number.
      if (n != 8) return ERR_VALUE_DATE;
      for (size_t i = 0; i < 8; i++)
        if (!digit(text[i])) return ERR_VALUE_DATE;
      std::memcpy(out, text, 8);
      return vexadate(out) > 0 ? 0 : ERR_VALUE_DATE;
    }
    case FIELD_VALUE_LOGIC: {
      std::memset(out, ' ', static_cast<size_t>(width));
      out[width] = 0;
      if (n == 0) return 0;
      // Only a one-character text is tried; c is then non-zero, which matters because strchr given
      // 0 would find the terminator.
      const char c = n == 1 ? text[0] : 0;
      const char* at = c ? std::strchr("TtFfYyNn?", c) : nullptr;
      if (!at) return ERR_VALUE_LOGIC;
      out[0] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      return 0;
    }
    case FIELD_VALUE_MEMO:
      break;
  }
  return ERR_FIELD_TYPE;
}

}  // namespace

extern "C" int32_t field_value_from_text(char type, int32_t width, int32_t decimals,
                                         const char* text, char* out) {
  int32_t r = convert(type, width, decimals, text, out);
  // What the form stores passes the record rule the server applies to every write.
  if (r == 0 && !field_value_allowed(type, out, width)) r = ERR_FIELD_VALUE;
  return r;
}

extern "C" int32_t field_value_from_number(char type, int32_t width, int32_t decimals, double value,
                                           char* out) {
  if (!field_type_is_numeric(type)) return ERR_FIELD_TYPE;
  const int places = decimals > 0 ? decimals : 0;
  // Measures the text first so any magnitude fits, e.g. 1e300 with no decimals prints 301 digits;
  // an infinity or NaN prints as letters that number_value refuses with ERR_VALUE_NUMBER.
  const int n = std::snprintf(nullptr, 0, "%.*f", places, value);
  if (n < 0) return ERR_VALUE_NUMBER;
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::snprintf(text.data(), text.size(), "%.*f", places, value);
  // A negative number that rounds to zero is zero.
  if (text[0] == '-' && std::strspn(text.data() + 1, "0.") == static_cast<size_t>(n) - 1)
    text.erase(text.begin());
  // The rounded text follows the typed-text path, so a number too wide for width is refused with
  // ERR_VALUE_FIT; e.g. -0.004 at 2 decimals prints "-0.00" and arrives as "0.00" once the sign is
  // dropped.
  return field_value_from_text(type, width, decimals, text.data(), out);
}
