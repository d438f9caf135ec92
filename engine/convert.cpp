// Fixed-width number conversions, case mapping and trimming of the engine.
#include "engine/convert.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies at most `limit` characters of a fixed-width field and terminates them.
void copy_field(char* out, size_t out_size, const char* text, int32_t length) {
  // A negative length copies nothing, and the copy also stops at the first NUL, so a field that
  // ends early gives a shorter string.
  size_t n = length < 0 ? 0 : static_cast<size_t>(length);
  // The cap leaves room for the terminator, so out_size must be at least 1. With text_to_long's
  // 128-byte buffer, a 200-character field is read only to its 127th character.
  if (n > out_size - 1) n = out_size - 1;
  size_t i = 0;
  if (text != nullptr) {
    for (; i < n && text[i] != '\0'; i++) out[i] = text[i];
  }
  out[i] = '\0';
}

}  // namespace

int32_t text_to_long(const char* text, int32_t length) {
  char buffer[128];
  copy_field(buffer, sizeof buffer, text, length);
  // strtoll skips leading blanks and stops at the first non-digit, so "  42  " gives 42 and text
  // without digits gives 0. Values beyond 32 bits are clamped, so "99999999999" becomes INT32_MAX.
  const long long value = std::strtoll(buffer, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t text_to_int(const char* text, int32_t length) { return text_to_long(text, length); }

double text_to_double(const char* text, int32_t length) {
  char buffer[50];
  copy_field(buffer, sizeof buffer, text, length);
  return std::strtod(buffer, nullptr);
}

void long_to_text(int32_t value, char* destination, int32_t width) {
  const int32_t w = width < 0 ? -width : width;
  if (w == 0) return;
  // Negating in long long keeps INT32_MIN's magnitude representable.
  long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
  // Digits are written right to left over exactly w bytes, zero-filled: 42 in width 5 gives
  // "00042".
  for (int32_t i = w - 1; i >= 0; i--) {
    destination[i] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  // Digits left over mean the number is wider than the field, which then becomes all '*'.
  if (magnitude != 0) {
    std::memset(destination, '*', w);
    return;
  }
  // A positive width blanks leading zeros but keeps the last digit ("00042" becomes "   42"); a
  // negative width keeps the zeros.
  if (width > 0) {
    for (int32_t i = 0; i < w - 1 && destination[i] == '0'; i++) destination[i] = ' ';
  }
  if (value >= 0) return;
  // The minus sign goes into the blank just left of the first digit: -42 in width 5 gives "  -42".
  // With no blank there (zero-filled form, or digits filling the width) the field becomes '*'.
  if (width > 0 && destination[0] == ' ') {
    int32_t i = 0;
    while (i + 1 < w && destination[i + 1] == ' ') i++;
    destination[i] = '-';
  } else {
    std::memset(destination, '*', w);
  }
}

void number_to_text(double value, char* destination, int32_t width, int32_t decimals) {
  if (width <= 0) return;
  if (decimals < 0) decimals = 0;
  if (value == 0.0) value = 0.0;  // no "-0.00" for a negative zero
  char buffer[400];
  int n = -1;
  // "%*.*f" pads on the left to width: 3.14159 in width 6 with 2 decimals gives "  3.14".
  // Infinite, NaN or huge values are not formatted and end up as '*', as does any text longer than
  // width.
  if (std::isfinite(value) && std::fabs(value) < 1e300) {
    n = std::snprintf(buffer, sizeof buffer, "%*.*f", static_cast<int>(width),
                      static_cast<int>(decimals), value);
  }
  if (n < 0 || n > width) {
    std::memset(destination, '*', width);
    return;
  }
  std::memcpy(destination, buffer, width);
}

void trim_right(char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  size_t n = 0;
  while (n < size - 1 && text[n] != '\0') n++;
  text[n] = '\0';
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

void ascii_lower(char* text) {
  for (; text != nullptr && *text != '\0'; text++) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + ('a' - 'A'));
  }
}

void ascii_upper(char* text) {
  for (; text != nullptr && *text != '\0'; text++) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - ('a' - 'A'));
  }
}

int text_compare_nocase(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (a[i] == '\0' || b[i] == '\0') return 0;
    // Clearing bit 0x20 makes ASCII letters match either case; other byte pairs differing only in
    // that bit also match, such as '@' and '`'. The result is 0 at the first NUL in either string,
    // so "AB" and "ABC" compare equal.
    const unsigned char x = static_cast<unsigned char>(a[i]) & ~0x20u;
    const unsigned char y = static_cast<unsigned char>(b[i]) & ~0x20u;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int is_ident_char(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Counts halvings: 10 gives 3 (10, 5, 2, 1), and any value of 1 or less gives 0.
int32_t log2_floor(int64_t value) {
  int32_t n = 0;
  while (value > 1) {
    value /= 2;
    n++;
  }
  return n;
}
