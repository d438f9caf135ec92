// Linked into every engine test program: applies the caching test setting
// before any test makes a settings block.
#include "cache_test_setting.h"

namespace {

const bool applied = (apply_cache_test_setting(), true);

}  // namespace
