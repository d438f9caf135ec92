// Scanning of decimal integers as the C library's integer conversions read them
// (leading white space, optional sign, digits), without their overflow behaviour.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa_util {

struct DecimalText {
  bool negative = false;    // a '-' sign was read
  std::string_view digits;  // the digits after the sign, possibly empty
  size_t end = 0;           // index just past the digits
};

DecimalText scan_decimal(std::string_view text);

// The digits' value, saturated to the 64-bit range; the sign applied.
int64_t decimal_value(const DecimalText& d);

}  // namespace vexa_util
