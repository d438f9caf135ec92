#include "util/invariant.h"

#include <gtest/gtest.h>

namespace {

int evaluations = 0;
// Only evaluated where invariants are checked (NDEBUG not defined).
[[maybe_unused]] bool counted(bool value) {
  evaluations++;
  return value;
}

TEST(Invariant, AHeldInvariantCostsOneEvaluationInDebugBuilds) {
  evaluations = 0;
  VEXA_INVARIANT(counted(true), "always holds");
#ifndef NDEBUG
  EXPECT_EQ(evaluations, 1);
#else
  EXPECT_EQ(evaluations, 0);
#endif
}

#ifndef NDEBUG
TEST(InvariantDeathTest, ABrokenInvariantNamesItselfAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(VEXA_INVARIANT(1 + 1 == 3, "arithmetic holds"),
               "invariant broken: arithmetic holds \\(1 \\+ 1 == 3\\)");
}
#endif

}  // namespace
