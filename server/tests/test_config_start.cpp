// A server whose etc/vexa.conf is malformed does not start, and says why in its log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server_harness.h"

namespace {

TEST(ConfigStart, MalformedFileStopsTheStartWithTheLineInTheLog) {
  harness::Server server("flush_count = 99999999999\n");
  EXPECT_EQ(server.run(), 0);  // the starter returns once the server detached
  EXPECT_TRUE(server.log_has(
      "ERROR: Number out of range in etc/vexa.conf line 3: flush_count = 99999999999"));
  EXPECT_TRUE(harness::wait_until([&] { return !server.ipc_exists(); }));
  harness::Client c;
  EXPECT_FALSE(c.connect_tcp(server.port()));
}

// An administrator's typo in a number neither stops the server nor locks anyone out.
TEST(ConfigStart, TextAfterANumberStartsTheServerAndLetsClientsIn) {
  harness::Server server("flush_count = 5x\nschedule_interval = 3 minutes\n");
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.log_has(
      "WARNING: Text after the number in etc/vexa.conf line 4: schedule_interval = 3 minutes"));
  harness::Client c;
  ASSERT_TRUE(c.connect_tcp(server.port()));
  EXPECT_EQ(c.login(), 0);
  EXPECT_TRUE(
      server.log_has("WARNING: Text after the number in etc/vexa.conf line 3: flush_count = 5x"));
}

// VEXALISTEN names the one address to bind. A value that is no IPv4 address stops the
// start with the reason in the log, rather than opening every interface.
TEST(ConfigStart, VexalistenBindsItsAddressOnlyAndAnythingElseStopsTheStart) {
  for (const char* bad : {"localhost", "127.1", "::1", "127.0.0.1 ", "0.0.0.0.0"}) {
    SCOPED_TRACE(bad);
    harness::Server server("", false, {{"VEXALISTEN", bad}});
    EXPECT_EQ(server.run(), 0);
    EXPECT_TRUE(server.log_has(std::string("VEXALISTEN ") + bad + " is no IPv4 address"));
    EXPECT_TRUE(harness::wait_until([&] { return !server.ipc_exists(); }));
    harness::Client c;
    EXPECT_FALSE(c.connect_tcp(server.port()));
  }
  harness::Server server("", false, {{"VEXALISTEN", "127.0.0.2"}});
  EXPECT_EQ(server.run(), 0);
  ASSERT_TRUE(server.adopt_master());
  auto reaches = [&](const char* address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    inet_pton(AF_INET, address, &a.sin_addr);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  EXPECT_TRUE(harness::wait_until([&] { return reaches("127.0.0.2"); }));
  EXPECT_FALSE(reaches("127.0.0.1"));
  EXPECT_TRUE(server.stop());
}

}  // namespace
