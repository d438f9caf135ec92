// The replica's marker files ("tts/reP...") guard only a write whose reply its sender may
// not have read: one goes when the sender's next request arrives, when the sender
// disconnects, and when the replica ends the connection after answering (its shutdown).
// None is left once no replica connection is live: after the replica is restarted while
// its shipper is connected, and with two primaries shipping to one replica.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "replica_pair.h"

using namespace vexatest;

namespace {

std::vector<std::string> markers(const ServerHome& replica) {
  std::vector<std::string> found;
  if (DIR* d = opendir(replica.path("tts").c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("reP", 0) == 0) found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

void wait_shipped(const ServerHome& primary, const ServerHome& replica) {
  std::string why;
  ASSERT_TRUE(harness::wait_until(
      [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 30000))
      << why << "\n--- primary\n"
      << primary.log_text() << "\n--- replica\n"
      << replica.log_text();
}

// A few committed writes of the table at `handle`, one transaction each.
void commit_some(RawClient& c, const std::string& name, int32_t handle = 1) {
  for (int i = 0; i < 3; i++)
    ASSERT_NO_FATAL_FAILURE(commit_writes(
        c, {{CMD_APPEND, handle, 0, person_record(name + std::to_string(i), i)},
            {CMD_UPDATE, handle, 1, person_record(name + "U" + std::to_string(i), i)}}));
}

TEST(ReplicaMarkers, NoneIsLeftAfterTheReplicaRestartsUnderItsConnectedShipper) {
  ServerHome replica("alias = people data/people.dbf\n");
  ASSERT_TRUE(make_people(replica.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(replica.start()) << replica.log_text();
  ServerHome primary("alias = people data/people.dbf\nuse_fsync = 1\nreplica_server = 127.0.0.1," +
                     std::to_string(replica.port()) + ",0.02\n");
  ASSERT_TRUE(make_people(primary.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(primary.start()) << primary.log_text();
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(commit_some(a, "R" + std::to_string(round)));
    ASSERT_NO_FATAL_FAILURE(wait_shipped(primary, replica));
    // The shipper stays connected; the replica stops under it.
    ASSERT_TRUE(replica.stop());
    EXPECT_TRUE(markers(replica).empty()) << joined(markers(replica));
    ASSERT_TRUE(replica.start()) << replica.log_text();
  }
  ASSERT_NO_FATAL_FAILURE(commit_some(a, "LAST"));
  ASSERT_NO_FATAL_FAILURE(wait_shipped(primary, replica));
  EXPECT_EQ(table_images(replica.path("data/people.dbf")),
            table_images(primary.path("data/people.dbf")));
  ASSERT_TRUE(primary.stop());
  ASSERT_TRUE(replica.stop());
  EXPECT_TRUE(markers(replica).empty()) << joined(markers(replica));
}

TEST(ReplicaMarkers, NoneIsLeftWithTwoPrimariesShippingToOneReplica) {
  const std::string aliases = "alias = people data/people.dbf\nalias = other data/other.dbf\n";
  ServerHome replica(aliases);
  for (const char* t : {"data/people.dbf", "data/other.dbf"})
    ASSERT_TRUE(make_people(replica.path(t), {{"SMITH", 20}}));
  ASSERT_TRUE(replica.start()) << replica.log_text();
  // Each primary writes a table of its own.
  const std::string shipping = "use_fsync = 1\nreplica_server = 127.0.0.1," +
                               std::to_string(replica.port()) + ",0.02\n";
  ServerHome first(aliases + shipping), second(aliases + shipping);
  for (ServerHome* p : {&first, &second}) {
    for (const char* t : {"data/people.dbf", "data/other.dbf"})
      ASSERT_TRUE(make_people(p->path(t), {{"SMITH", 20}}));
    ASSERT_TRUE(p->start()) << p->log_text();
  }
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(log_in(a, first));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_NO_FATAL_FAILURE(log_in(b, second));
  ASSERT_EQ(b.request(CMD_OPEN, 0, 0, 0, "other").h.Command, 2);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(commit_some(a, "A" + std::to_string(round)));
    ASSERT_NO_FATAL_FAILURE(commit_some(b, "B" + std::to_string(round), 2));
    ASSERT_NO_FATAL_FAILURE(wait_shipped(first, replica));
    ASSERT_NO_FATAL_FAILURE(wait_shipped(second, replica));
    if (round == 1) {
      ASSERT_TRUE(replica.stop());
      EXPECT_TRUE(markers(replica).empty()) << joined(markers(replica));
      ASSERT_TRUE(replica.start()) << replica.log_text();
    }
  }
  EXPECT_EQ(table_images(replica.path("data/people.dbf")),
            table_images(first.path("data/people.dbf")));
  EXPECT_EQ(table_images(replica.path("data/other.dbf")),
            table_images(second.path("data/other.dbf")));
  ASSERT_TRUE(first.stop());
  ASSERT_TRUE(second.stop());
  // Both shippers are gone: their connections have ended.
  ASSERT_TRUE(replica.wait_no_connections(15000));
  EXPECT_TRUE(markers(replica).empty()) << joined(markers(replica));
  ASSERT_TRUE(replica.stop());
  EXPECT_TRUE(markers(replica).empty()) << joined(markers(replica));
}

}  // namespace
