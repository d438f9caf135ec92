/*
 * Reads a decimal integer in two steps: scan_decimal takes the white space, one optional sign and
 * the digit run, recording where it ends; decimal_value turns that run into a 64-bit value.
 */
#include "util/decimal.h"

#include <limits>

namespace vexa_util {

namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

DecimalText scan_decimal(std::string_view text) {
  DecimalText d;
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) i++;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  const size_t first = i;
  while (i < text.size() && is_digit(text[i])) i++;
  d.digits = text.substr(first, i - first);
  d.end = i;
  return d;
}

int64_t decimal_value(const DecimalText& d) {
  constexpr uint64_t limit = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t v = 0;
  for (char c : d.digits) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Stops before v * 10 + digit could pass 2^63. For 9223372036854775808, v reaches exactly
    // 2^63, which is INT64_MIN when negative and clamps to INT64_MAX otherwise; one more digit
    // saturates.
    if (v > (limit - digit) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + digit;
  }
  if (d.negative)
    return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return v >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

}  // namespace vexa_util
