#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A copy must own its bytes: later changes to the source (a reused packet buffer, a form's
// edit line) must not show through, and an empty text still yields a terminated block.
TEST(CopyText, CopyOwnsItsBytesAndEmptyTextIsNotNull) {
  char source[] = "alias";
  char* copy = vexaCopyText(source);
  ASSERT_NE(nullptr, copy);
  std::memset(source, 'x', 5);
  EXPECT_STREQ("alias", copy);
  vexaFree(copy);

  char* empty = vexaCopyText("");
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ('\0', empty[0]);
  vexaFree(empty);

  EXPECT_EQ(nullptr, vexaCopyText(nullptr));
}

}  // namespace
