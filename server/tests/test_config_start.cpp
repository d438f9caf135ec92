// A server whose etc/vexa.conf is malformed does not start, and says why in its log.
#include <gtest/gtest.h>

#include <string>

#include "server_harness.h"

namespace {

TEST(ConfigStart, MalformedFileStopsTheStartWithTheLineInTheLog) {
  harness::Server server("flush_count = lots\n");
  EXPECT_EQ(server.run(), 0);  // the starter returns once the server detached
  EXPECT_TRUE(server.log_has("ERROR: Not a number in etc/vexa.conf line 3: flush_count = lots"));
  EXPECT_TRUE(harness::wait_until([&] { return !server.ipc_exists(); }));
  harness::Client c;
  EXPECT_FALSE(c.connect_tcp(server.port()));
}

}  // namespace
