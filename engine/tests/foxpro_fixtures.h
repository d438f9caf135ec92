// The FoxPro reference tables (written by another FoxPro-compatible implementation, with
// dumps of their records and tags) lie beside the checkout and may be absent: the tests
// that compare with them then skip and name what is missing. VEXA_FOXPRO_FIXTURES names
// another folder (an empty one shows the skips).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string foxpro_fixtures() {
  const char* dir = std::getenv("VEXA_FOXPRO_FIXTURES");
  return dir && *dir ? dir : VEXA_FIXTURES_DIR;
}

// Skips the running test when the fixture file is absent.
#define SKIP_WITHOUT_FOXPRO_FIXTURE(file)                                                  \
  if (!std::filesystem::exists(foxpro_fixtures() + "/" + (file)))                          \
  GTEST_SKIP() << "optional FoxPro fixture absent: " << foxpro_fixtures() << "/" << (file) \
               << " (the comparison with it is not made)"
