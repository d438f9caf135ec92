// A program may include the client library's header and the in-process API's header in
// one translation unit: one ResultItem, one vexaConnect with one linkage.
#include "client/vexa.h"
#include "server/session/local_requests.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(HeadersTogether, OneResultItemAndOneVexaConnect) {
  // Both headers name the same function: the in-process one is what this program links.
  int (*connect)(const char*) = &vexaConnect;
  EXPECT_NE(connect, nullptr);
  ResultItem item{};
  item.length = 3;
  EXPECT_EQ(offsetof(ResultItem, node), 0u);
  EXPECT_TRUE((std::is_same_v<decltype(item.node), ListNode>));
}

}  // namespace
