// Reporting a broken invariant (util/invariant.h).
#include "util/invariant.h"

#include <cstdio>
#include <cstdlib>

extern "C" void vexa_invariant_failed(const char* file, int line, const char* condition,
                                      const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, what, condition);
  // Flushed explicitly because abort ends the process without being required to flush open
  // streams.
  std::fflush(stderr);
  std::abort();
}
