// The master killed with SIGKILL: its workers stop serving within a few seconds, and a new
// start never removes the shared objects from under a process still attached to them.
#include <gtest/gtest.h>

#include <signal.h>

#include "tts_fixture.h"

using namespace vexatest;

namespace {

pid_t worker_of(const harness::Server& server) {
  harness::SharedView view;
  if (!view.attach(server.key())) return 0;
  auto pids = view.used_pids();
  return pids.empty() ? 0 : pids[0];
}

void kill_master(harness::Server& server) {
  const pid_t master = server.master();
  ASSERT_GT(master, 0);
  kill(master, SIGKILL);
  ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 10000));
  server.forget_master();
}

TEST(MasterDeath, WorkersStopServingWhenTheMasterIsKilled) {
  ServerHome server("alias = people data/people.dbf\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  const pid_t worker = worker_of(server);
  ASSERT_GT(worker, 0);
  kill_master(server);
  EXPECT_TRUE(c.closed_by_server(5000)) << "the worker went on serving without its master";
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(worker); }, 5000));
  // Nobody is attached any more: the next start takes the objects over.
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.log_has("Removed the shared objects of a server that is no longer running"));
}

TEST(MasterDeath, StartIsRefusedWhileAProcessOfTheOldServerIsAttached) {
  ServerHome server("alias = people data/people.dbf\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  const pid_t worker = worker_of(server);
  ASSERT_GT(worker, 0);
  kill(worker, SIGSTOP);  // a worker that cannot act on the master's death
  kill_master(server);
  ASSERT_EQ(server.run(), 0);
  const bool refused = server.log_has("still in use", 20000);
  const std::string log = server.log_text();
  kill(worker, SIGCONT);
  EXPECT_TRUE(refused) << log;
  EXPECT_EQ(log.find("Removed the shared objects"), std::string::npos);
  EXPECT_NE(log.find(std::to_string(worker)), std::string::npos) << "the message names the process";
  EXPECT_TRUE(server.ipc_exists());
  // Let go, the worker leaves and the server starts.
  ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(worker); }, 5000));
  ASSERT_TRUE(server.start());
}

}  // namespace
