// Reading numbers from texts and fixed-width fields.
#include "util/convert.h"

#include "util/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

using vexa_util::decimal_value;
using vexa_util::scan_decimal;

namespace {

constexpr int max_integer_field = 127;
constexpr int max_double_field = 49;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first length bytes of a field, ended early by a NUL; nothing for a negative length.
std::string_view field_view(const char* text, int length, int max_length) {
  if (text == nullptr || length <= 0) return {};
  const size_t n = static_cast<size_t>(std::min(length, max_length));
  return {text, strnlen(text, n)};
}

// Parses "int.frac" exactly rounded; both parts are plain digit strings.
double unsigned_decimal(std::string_view int_digits, std::string_view frac_digits) {
  std::string text;
  text.reserve(int_digits.size() + frac_digits.size() + 3);
  text.append(int_digits.empty() ? "0" : int_digits);
  text.push_back('.');
  text.append(frac_digits.empty() ? "0" : frac_digits);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  return value;
}

double atof_view(std::string_view text) {
  const size_t dot = text.find('.');
  // The integer part stops at its first non-digit, the fraction is the run of digits
  // right after the first point, wherever the integer part stopped.
  const auto whole = scan_decimal(text.substr(0, dot));
  std::string_view frac;
  if (dot != std::string_view::npos) {
    size_t end = dot + 1;
    while (end < text.size() && is_digit(text[end])) end++;
    frac = text.substr(dot + 1, end - dot - 1);
  }
  const double magnitude = unsigned_decimal(whole.digits, frac);
  return whole.negative ? -magnitude : magnitude;
}

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

extern "C" {

double c4atof(const char* text) { return text ? atof_view(text) : 0.0; }

int32_t vexaatol(const char* text, int length) {
  return clamp32(decimal_value(scan_decimal(field_view(text, length, max_integer_field))));
}

int vexaatoi(const char* text, int length) { return vexaatol(text, length); }

double vexaatod(const char* text, int length) {
  return atof_view(field_view(text, length, max_double_field));
}

double text_to_double(const char* text, int32_t length) {
  char buffer[max_double_field + 1];
  const std::string_view field = field_view(text, length, max_double_field);
  if (!field.empty()) std::memcpy(buffer, field.data(), field.size());
  buffer[field.size()] = '\0';
  return std::strtod(buffer, nullptr);
}

int32_t log2_floor(int64_t value) {
  int32_t n = 0;
  while (value > 1) {
    value /= 2;
    n++;
  }
  return n;
}

}  // extern "C"
