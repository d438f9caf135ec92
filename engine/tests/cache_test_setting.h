// The test setting VEXA_ENGINE_CACHE=1 runs the engine's tests (and the
// enginectl processes they start) with the block cache on in every settings
// block. Only test programs read it: the engine itself never looks at the
// environment.
#pragma once

#include <cstdlib>

#include "engine/cache.h"

inline void apply_cache_test_setting() {
  const char* value = std::getenv("VEXA_ENGINE_CACHE");
  if (value != nullptr && std::atoi(value) != 0) cache_set_default(1);
}
