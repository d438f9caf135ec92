// Writing numbers into fixed-width fields.
#include "util/convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_decimals = 15;
// Room for the integer digits of the largest double, the point and the decimals.
constexpr size_t fixed_text_size = 400;

void fill_stars(char* buffer, size_t n) { std::memset(buffer, '*', n); }

}  // namespace

extern "C" {

char* vexaltoa(int32_t value, char* buffer, int width) {
  vexaltoa_n(value, buffer, width);
  buffer[std::llabs(static_cast<long long>(width))] = '\0';
  return buffer;
}

void vexaltoa_n(int32_t value, char* buffer, int width) {
  const size_t w = static_cast<size_t>(std::llabs(static_cast<long long>(width)));
  if (w == 0) return;
  uint32_t rest = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  for (size_t i = w; i-- > 0;) {
    buffer[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  if (rest != 0) {
    fill_stars(buffer, w);
    return;
  }
  size_t first_digit = 0;
  if (width > 0) {
    // Leading zeros become blanks; the last position keeps its digit so 0 prints as 0.
    while (first_digit + 1 < w && buffer[first_digit] == '0') buffer[first_digit++] = ' ';
  }
  if (value >= 0) return;
  if (first_digit == 0)  // no blank left for the sign (or zero padding was asked for)
    fill_stars(buffer, w);
  else
    buffer[first_digit - 1] = '-';
}

void vexadtoa(double value, char* buffer, int length, int decimals) {
  if (length <= 0) return;
  const size_t len = static_cast<size_t>(length);
  const bool has_point = decimals > 0;
  const int d = has_point ? std::min({decimals, max_decimals, length - 1}) : 0;
  const size_t w = has_point ? len - static_cast<size_t>(d) - 1 : len;
  if (!std::isfinite(value)) {
    fill_stars(buffer, len);
    return;
  }

  // Exactly rounded fixed-point text of the magnitude, as printf would give it.
  char text[fixed_text_size];
  const auto res =
      std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::fixed, d);
  if (res.ec != std::errc{}) {
    fill_stars(buffer, len);
    return;
  }
  const size_t text_len = static_cast<size_t>(res.ptr - text);
  const size_t int_len = d > 0 ? text_len - static_cast<size_t>(d) - 1 : text_len;
  // A value that rounds to zero is written without a sign. to_chars ends the text
  // without a NUL: only its own text_len bytes are looked at, never what an earlier
  // call left further on in the buffer.
  const bool negative =
      value < 0 && std::any_of(text, text + text_len, [](char c) { return c != '0' && c != '.'; });
  if (int_len + (negative ? 1 : 0) > w) {
    fill_stars(buffer, len);
    return;
  }
  std::memset(buffer, ' ', w - int_len);
  std::memcpy(buffer + (w - int_len), text, int_len);
  if (negative) buffer[w - int_len - 1] = '-';
  if (has_point) {
    buffer[w] = '.';
    std::memcpy(buffer + w + 1, text + int_len + 1, static_cast<size_t>(d));
  }
}

}  // extern "C"
