// An administrator's environment must not change how a tool's engine works:
// the engine's caching test setting is read by the engine's test programs only.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/settings.h"

namespace {

TEST(ToolEngine, CacheTestSettingInTheEnvironmentLeavesTheCacheOff) {
  ASSERT_EQ(setenv("VEXA_ENGINE_CACHE", "1", 1), 0);
  EngineSettings s;
  settings_init(&s);
  EXPECT_EQ(s.cache.running, 0);
  EXPECT_EQ(s.data_cache_mode, -1);
  EXPECT_EQ(s.cache_mode, -1);
  settings_release(&s);
  unsetenv("VEXA_ENGINE_CACHE");
}

}  // namespace
