// Timing helpers of the benchmark programs: every result is a ratio against a baseline
// measured in the same run, so the numbers compare across machines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

// Iteration multiplier from the first argument or VEXA_BENCH_SCALE (default 1).
inline double scale(int argc, char** argv) {
  const char* s = argc > 1 ? argv[1] : std::getenv("VEXA_BENCH_SCALE");
  const double v = s ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

// Nanoseconds per call of f over n calls, best of three rounds.
template <class F>
double ns_per_op(long n, F&& f) {
  double best = 0;
  for (int round = 0; round < 3; round++) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++) f(i);
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(n);
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

// One line: the candidate's time as a ratio of the baseline's (below 1.0 is faster).
inline void report(const char* what, const char* baseline, double ns, double base_ns) {
  std::printf("%-34s vs %-22s ratio %6.3f  (%.1f ns vs %.1f ns per call)\n", what, baseline,
              ns / base_ns, ns, base_ns);
}

// Keeps the optimiser from dropping results.
inline volatile unsigned long sink;
inline void consume(const char* p) { sink = sink + static_cast<unsigned char>(p[0]); }

// The rounds a benchmark measures each figure in (VEXA_BENCH_ROUNDS, at least 1; 3 unset).
inline int rounds() {
  const char* e = std::getenv("VEXA_BENCH_ROUNDS");
  return e ? std::max(1, std::atoi(e)) : 3;
}

// The median of `v` (the mean of the middle two of an even count; 0 when empty).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
