// The master killed with SIGKILL: its workers stop serving within a few seconds, and a new
// start never removes the shared objects from under a process still attached to them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "server/base/signals.h"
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

// The end of the master (a crash, SIGSEGV, or SIGKILL) stops its service processes within
// a few seconds: the replica shipper, here waiting for a replica that accepted but never
// answers, and a scheduled task whose script is busy for half a minute and never comes back
// to a loop; the next start then works.
void master_end_stops_the_shipper_and_running_tasks(int signal) {
  // A "replica" that accepts connections (the kernel does) and never answers.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  // The schedule runs a little ahead, so that a minute begins a few seconds from now.
  const long shift = (55 - (long)(time(nullptr) % 60) + 60) % 60;
  ServerHome server("replica_server = 127.0.0.1," + std::to_string(ntohs(addr.sin_port)) +
                        ",0.02\nschedule_interval = 1\nschedule_task = * * * * * busy\n",
                    false, {{"VEXA_SCHEDULE_SHIFT", std::to_string(shift)}});
  {
    std::ofstream sl(server.path("etc/vexa.sl"));
    sl << "define busy() {\n"
          "  variable t = _time();\n"
          "  while (_time() < t + 30) { }\n"
          "}\n";
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  // The view is detached before the next start: an attached process keeps that start out.
  auto view = std::make_unique<harness::SharedView>();
  ASSERT_TRUE(view->attach(server.key()));
  pid_t task = 0;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        for (int i = view->info().slots; i < view->info().slots + TASK_SLOTS; i++)
          if (view->slot(i).pid > 0 && std::string(view->slot(i).user) == "Scheduler")
            task = view->slot(i).pid;
        return task > 0;
      },
      70000))
      << server.log_text();
  pid_t shipper = 0;
  ASSERT_TRUE(
      harness::wait_until([&] { return (shipper = view->info().service_pids[0]) > 0; }, 10000));
  // The shipper has logged in to the silent replica and waits for the answer.
  int taken = -1;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        sockaddr_in peer{};
        socklen_t n = sizeof peer;
        const int s = taken >= 0 ? taken
                                 : accept4(silent, reinterpret_cast<sockaddr*>(&peer), &n,
                                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) return false;
        taken = s;
        char b[64];
        bool got = false;
        for (int i = 0; i < 100 && !got; i++) {
          got = recv(s, b, sizeof b, MSG_DONTWAIT) > 0;
          if (!got) usleep(20000);
        }
        // Kept open: the shipper keeps waiting for its reply.
        return got;
      },
      10000));
  const pid_t master = server.master();
  ASSERT_EQ(kill(master, signal), 0);
  ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 10000));
  server.forget_master();
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(shipper); }, 5000))
      << "the shipper outlived the crashed master";
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(task); }, 5000))
      << "the task outlived the crashed master";
  if (harness::process_alive(shipper)) kill(shipper, SIGKILL);
  if (harness::process_alive(task)) kill(task, SIGKILL);
  if (taken >= 0) close(taken);
  close(silent);
  view.reset();
  EXPECT_TRUE(server.start()) << server.log_text();
}

TEST(MasterDeath, CrashOfTheMasterStopsTheShipperAndRunningTasks) {
  master_end_stops_the_shipper_and_running_tasks(SIGSEGV);
}

TEST(MasterDeath, KillOfTheMasterStopsTheShipperAndRunningTasks) {
  master_end_stops_the_shipper_and_running_tasks(SIGKILL);
}

}  // namespace

// A process forked by a parent that ended before the child armed its death signal is
// adopted by whoever reaps orphans, which in a container or under a service manager is a
// subreaper, not pid 1. The child must still notice and stop at once.
TEST(MasterDeath, ChildAdoptedByASubreaperBeforeArmingStops) {
  const pid_t tester = fork();  // the subreaper, so that the test process stays as it is
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(10);
    int gate[2];
    if (pipe(gate) != 0) _exit(11);
    const pid_t parent = fork();
    if (parent == 0) {
      const pid_t self = getpid();
      const pid_t child = fork();
      if (child == 0) {
        char b;
        close(gate[1]);
        if (read(gate[0], &b, 1) != 0) _exit(12);  // until the parent has gone
        signal(SIGTERM, SIG_DFL);
        set_parent_death_signal(self);
        _exit(0);  // reached only when no SIGTERM came
      }
      _exit(child > 0 ? 0 : 13);
    }
    close(gate[0]);
    int status = 0;
    if (parent < 0 || waitpid(parent, &status, 0) != parent) _exit(14);
    close(gate[1]);  // the parent has been reaped: now the child arms its signal
    const pid_t adopted = wait(&status);
    if (adopted <= 0) _exit(15);
    _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-15: set-up failed, 16: the adopted child ran on";
}
