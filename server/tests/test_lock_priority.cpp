// Whole-table locks against a stream of record writes, and how soon a lock wait ends once
// the holder lets go, against a real server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <vector>

#include "table_fixture.h"

using namespace vexatest;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

constexpr int kRows = 16;

// What one writing client did, sent back to the test through a pipe.
struct WriterResult {
  int updates;   // updates that went through
  int refused;   // updates refused with -150 while the table was held
  int failures;  // anything else
};

// Updates its own record (and takes and gives back record locks) without pause until
// `end`; the counts go to `fd`.
[[noreturn]] void run_writer(int port, int k, Clock::time_point end, int fd) {
  WriterResult out{};
  RawClient c;
  if (!c.connect_tcp(port) || c.login() != 0 ||
      c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1) {
    out.failures = 1000;
  } else {
    const int32_t r = 1 + k % kRows;
    for (int i = 0; Clock::now() < end; i++) {
      if (i % 4 == 0) {
        Reply l = c.request(CMD_LOCK, 1, r);
        if (!l.ok || (l.h.Command != 0 && l.h.Parm1 != -50)) out.failures++;
        c.request(CMD_UNLOCK, 1, r, 0, "", "", false);
      }
      Reply u = c.request(CMD_UPDATE, 1, r, 0, "",
                          person_record(std::string("W").append(std::to_string(k)), i % 1000));
      if (!u.ok)
        out.failures++;
      else if (u.h.Command == 0)
        out.updates++;
      else if (u.h.Parm1 == -150)
        out.refused++;
      else
        out.failures++;
    }
  }
  if (write(fd, &out, sizeof out) != (ssize_t)sizeof out) _exit(2);
  _exit(0);
}

class LockPriority : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = people data/people.dbf\n");
    std::vector<Person> rows;
    for (int i = 0; i < kRows; i++) rows.push_back({std::string("P").append(std::to_string(i)), i});
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), rows));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
    ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
};

// Twelve connections write records of the table back to back. LOCK -1 used to find the
// file free only by chance and gave up after its lock wait (or took many seconds); with
// its wait mark the record writers hold back and it gets the table within a fraction of
// the lock wait (lock_tries 3: two seconds).
TEST_F(LockPriority, WholeTableLockIsNotStarvedByAStreamOfRecordWrites) {
  constexpr int kWriters = 12;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(4000);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> writers;
  for (int k = 0; k < kWriters; k++) {
    pid_t p = fork();
    if (p == 0) {
      close(fds[0]);
      run_writer(server_->port(), k, end, fds[1]);
    }
    ASSERT_GT(p, 0);
    writers.push_back(p);
  }
  close(fds[1]);
  usleep(400000);  // the writers are at work

  std::vector<double> waits;
  for (int round = 0; round < 5; round++) {
    const Clock::time_point asked = Clock::now();
    Reply l = a_.request(CMD_LOCK, 1, -1);
    waits.push_back(seconds_between(asked, Clock::now()));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.h.Command, 0) << "round " << round << ": " << l.h.Parm1 << " after " << waits.back()
                              << " s";
    usleep(20000);
    a_.request(CMD_UNLOCK, 1, -1, 0, "", "", false);
    ASSERT_TRUE(a_.sync());
    usleep(150000);
  }
  for (size_t i = 0; i < waits.size(); i++) EXPECT_LT(waits[i], 1.0) << "round " << i;

  WriterResult total{};
  for (int k = 0; k < kWriters; k++) {
    WriterResult r{};
    ASSERT_EQ(read(fds[0], &r, sizeof r), (ssize_t)sizeof r);
    total.updates += r.updates;
    total.refused += r.refused;
    total.failures += r.failures;
  }
  close(fds[0]);
  for (pid_t p : writers) waitpid(p, nullptr, 0);
  EXPECT_EQ(total.failures, 0);
  EXPECT_GT(total.updates, 100);  // the writers were served before, between and after
  // The writers only held back while the table was held (20 ms a round).
  EXPECT_EQ(total.refused, 0);
}

// A write that waits for the whole-table lock of another connection goes through soon
// after the holder lets go, not at the next whole second of its wait.
TEST_F(LockPriority, LockWaitEndsSoonAfterTheHolderLetsGo) {
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(a_.request(CMD_LOCK, 1, -1).h.Command, 0);
    PacketHeader h{};
    h.Command = CMD_UPDATE;
    h.Parm1 = 1;
    h.Recno = 2;
    ASSERT_TRUE(b_.send(h, person_record("WAITED", round)));
    usleep(300000 + round * 130000);  // B waits in the middle of its first second
    a_.request(CMD_UNLOCK, 1, -1, 0, "", "", false);
    const Clock::time_point released = Clock::now();
    Reply u = b_.receive(5000);
    const double after = seconds_between(released, Clock::now());
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.h.Command, 0) << u.h.Parm1;
    EXPECT_LT(after, 0.25) << "round " << round;
    ASSERT_TRUE(a_.sync());
  }
  EXPECT_EQ(a_.request(CMD_GOTO, 1, 2).data, person_record("WAITED", 2));
}

}  // namespace
