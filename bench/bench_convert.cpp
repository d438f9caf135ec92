// The fixed-width converters against the C library routines they stand in for.
#include "bench.h"

#include "util/convert.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Each benchmark below picks case i % n_cases, so every value runs n/8 times in each round;
// -2147483647 fills all eleven characters of the width used for it.
const int32_t longs[] = {0, 7, -42, 1234, 99999, -2147483647, 20260101, 314159};
const double doubles[] = {0.0, 12.5, -1.5, 1234.5678, 0.001, 99999.99, -7.25, 3.14159265};
// Each field is exactly ten characters, the length vexaatol is given; strtol reads the same text
// and stops at the first character that is not part of the number, such as the trailing spaces of
// "     -7   ".
const char* const fields[] = {"        42", "   -123456", "1234567890", "         0",
                              "  20261214", "     -7   ", "    314159", "     99999"};
const char* const decimal_fields[] = {"     12.50", "   -1.5000", " 1234.5678", "      0.00",
                                      "  99999.99", "    -7.250", "    3.1416", "     0.001"};
// Must match the length of all four arrays above, or i % n_cases reads past the shorter ones.
constexpr size_t n_cases = 8;

}  // namespace

int main(int argc, char** argv) {
  // 2,000,000 calls per round at scale 1; a scale of 0.5 gives 1,000,000.
  const long n = static_cast<long>(2'000'000 * bench::scale(argc, argv));
  char buf[64];

  // The 11 passed to vexaltoa sits beside the %11d of its baseline, and both write into the same
  // buf.
  const double ltoa_ns =
      bench::ns_per_op(n, [&](long i) { bench::consume(vexaltoa(longs[i % n_cases], buf, 11)); });
  const double ltoa_base = bench::ns_per_op(n, [&](long i) {
    std::snprintf(buf, sizeof buf, "%11d", longs[i % n_cases]);
    bench::consume(buf);
  });
  bench::report("vexaltoa(width 11)", "snprintf(\"%11d\")", ltoa_ns, ltoa_base);

  // The return value is dropped and the first byte of buf is consumed instead, as the snprintf
  // side does.
  const double dtoa_ns = bench::ns_per_op(n, [&](long i) {
    vexadtoa(doubles[i % n_cases], buf, 12, 3);
    bench::consume(buf);
  });
  const double dtoa_base = bench::ns_per_op(n, [&](long i) {
    std::snprintf(buf, sizeof buf, "%12.3f", doubles[i % n_cases]);
    bench::consume(buf);
  });
  bench::report("vexadtoa(length 12, 3 decimals)", "snprintf(\"%12.3f\")", dtoa_ns, dtoa_base);

  const double atol_ns = bench::ns_per_op(n, [&](long i) {
    // Adding the parsed value into the volatile sink keeps the call from being optimised away.
    bench::sink = bench::sink + static_cast<unsigned long>(vexaatol(fields[i % n_cases], 10));
  });
  const double atol_base = bench::ns_per_op(n, [&](long i) {
    bench::sink =
        bench::sink + static_cast<unsigned long>(std::strtol(fields[i % n_cases], nullptr, 10));
  });
  bench::report("vexaatol(10-byte field)", "strtol", atol_ns, atol_base);

  const double atod_ns = bench::ns_per_op(n, [&](long i) {
    bench::sink =
        bench::sink + static_cast<unsigned long>(vexaatod(decimal_fields[i % n_cases], 10));
  });
  const double atod_base = bench::ns_per_op(n, [&](long i) {
    bench::sink =
        bench::sink + static_cast<unsigned long>(std::strtod(decimal_fields[i % n_cases], nullptr));
  });
  bench::report("vexaatod(10-byte field)", "strtod", atod_ns, atod_base);
  return 0;
}
