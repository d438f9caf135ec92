// The sortable 8-byte form of a double used by numeric and date keys.
#include <cstdint>

#include "engine/cdx_format.h"
#include "engine/expr.h"

// Negative zero is folded into zero first: both must give the same key, or a
// seek for 0 would miss a record holding -0.00.
void double_to_key(double value, uint8_t* key8) {
  cdx_double_to_key(value == 0.0 ? 0.0 : value, key8);
}

double key_to_double(const uint8_t* key8) { return cdx_key_to_double(key8); }
