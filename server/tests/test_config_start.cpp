// A server whose etc/vexa.conf is malformed does not start, and says why in its log.
#include <gtest/gtest.h>

#include <string>

#include "server_harness.h"

namespace {

TEST(ConfigStart, MalformedFileStopsTheStartWithTheLineInTheLog) {
  harness::Server server("flush_count = 99999999999\n");
  EXPECT_EQ(server.run(), 0);  // the starter returns once the server detached
  EXPECT_TRUE(server.log_has("ERROR: Number out of range in etc/vexa.conf line 3: flush_count = 99999999999"));
  EXPECT_TRUE(harness::wait_until([&] { return !server.ipc_exists(); }));
  harness::Client c;
  EXPECT_FALSE(c.connect_tcp(server.port()));
}

// An administrator's typo in a number neither stops the server nor locks anyone out.
TEST(ConfigStart, TextAfterANumberStartsTheServerAndLetsClientsIn) {
  harness::Server server("flush_count = 5x\nschedule_interval = 3 minutes\n");
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.log_has("WARNING: Text after the number in etc/vexa.conf line 4: schedule_interval = 3 minutes"));
  harness::Client c;
  ASSERT_TRUE(c.connect_tcp(server.port()));
  EXPECT_EQ(c.login(), 0);
  EXPECT_TRUE(server.log_has("WARNING: Text after the number in etc/vexa.conf line 3: flush_count = 5x"));
}

}  // namespace
