// How a checkpoint reads the log beside the commits (use_fsync on): the checkpoint start
// never passes a committed record that a commit marked while the log was being read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "checkpoint_fixture.h"

using namespace vexatest;

namespace {

std::string log_path(const ServerHome& server) { return server.path("etc/vexalog.tts"); }

// Four connections commit on two tables while the master's timer runs a checkpoint every
// few milliseconds beside them, reading the log as commits mark their levels: no level
// is passed over by the checkpoint start, so the clean stop's checkpoint completes every
// record, and every record holds its last committed image.
TEST(CheckpointReading, CommitsMarkedWhileCheckpointsReadAreAllCompleted) {
  constexpr int kClients = 4;
  ServerHome server(kConf, false,
                    {{"VEXA_CHECKPOINT_IDLE_MS", "600000"}, {"VEXA_CHECKPOINT_INTERVAL_MS", "20"}});
  ASSERT_TRUE(
      make_people(server.path("data/people.dbf"), {{"P1", 1}, {"P2", 2}, {"P3", 3}, {"P4", 4}}));
  ASSERT_TRUE(make_events(server.path("data/events.dbf"),
                          {event_record("E1", "20240101", 1), event_record("E2", "20240102", 2),
                           event_record("E3", "20240103", 3), event_record("E4", "20240104", 4)}));
  ASSERT_TRUE(server.start());
  std::vector<RawClient> clients(kClients);
  for (RawClient& c : clients) ASSERT_NO_FATAL_FAILURE(open_both(c, server));
  std::atomic<int> refused{0};
  std::vector<int> last(kClients, -1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; k++)
    threads.emplace_back([&, k] {
      RawClient& c = clients[(size_t)k];
      for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
        const bool ok =
            c.request(CMD_BEGIN, 0).h.Command == 1 &&
            c.request(CMD_UPDATE, 1, k + 1, 0, "",
                      person_record(std::string("C").append(std::to_string(i)), k))
                    .h.Command == 0 &&
            c.request(CMD_UPDATE, 2, k + 1, 0, "",
                      event_record(std::string("E").append(std::to_string(i)), "20240201", k))
                    .h.Command == 0 &&
            c.request(CMD_COMMIT, 0).h.Command == 0;
        if (!ok) {
          refused++;
          return;
        }
        last[(size_t)k] = i;
      }
    });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(refused.load(), 0);
  for (RawClient& c : clients) c.close_socket();
  server.stop();
  EXPECT_EQ(pending_records(log_path(server)), 0) << server.log_text();
  const auto people = table_images(server.path("data/people.dbf"));
  const auto events = table_images(server.path("data/events.dbf"));
  ASSERT_EQ(people.size(), (size_t)kClients);
  ASSERT_EQ(events.size(), (size_t)kClients);
  for (int k = 0; k < kClients; k++) {
    ASSERT_GE(last[(size_t)k], 0);
    EXPECT_EQ(people[(size_t)k],
              person_record(std::string("C").append(std::to_string(last[(size_t)k])), k))
        << k;
    EXPECT_EQ(events[(size_t)k],
              event_record(std::string("E").append(std::to_string(last[(size_t)k])), "20240201", k))
        << k;
  }
}

}  // namespace
