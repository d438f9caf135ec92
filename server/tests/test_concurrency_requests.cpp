// Eight client processes lock, update and append on the same table at once. Afterwards
// every append is there exactly once, every counter equals the increments its clients saw
// succeed (no lost update), and every tag lists the records in the order a rebuild gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "table_fixture.h"

using namespace vexatest;

namespace {

// Each client is a forked process with its own connection, so the server sees eight separate
// sessions working on the same table at once.
constexpr int kClients = 8;
constexpr int kRounds = 8;
constexpr int kShared = 4;  // records 1..4 are counters every client increments

// What one client saw succeed, sent back to the parent through a pipe.
struct ClientResult {
  // Indexed by record number, so element 0 is never used and the array needs kShared + 1 slots.
  int increments[kShared + 1];  // index = record number
  int own_increments;
  int appends;
  int refused_updates;  // updates refused with -150 (allowed: they leave no trace)
  int failures;         // anything else: the test fails
};

// The record image has the deletion flag at offset 0, NAME in bytes 1..20 (as the name checks read
// it) and AGE as three characters from offset 21.
int age_of(const std::string& rec) { return std::atoi(rec.substr(21, 3).c_str()); }

// Increments the AGE of record r under LOCK. 1 when the update went through.
int locked_increment(RawClient& c, int32_t r, ClientResult& out) {
  // A LOCK refused with -50 means another client holds the record, so it is retried every 500 µs;
  // a dead connection or any other refusal counts as a failure and leaves without updating.
  for (int tries = 0; tries < 4000; tries++) {
    Reply l = c.request(CMD_LOCK, 1, r);
    if (!l.ok) return out.failures++, 0;
    if (l.h.Command == 0) break;
    if (l.h.Parm1 != -50) return out.failures++, 0;
    usleep(500);
  }
  // The record is read only after the lock is held, so the read, the +1 and the write form one
  // step. Without the lock, two clients could read the same AGE and one increment would be lost.
  Reply g = c.request(CMD_GOTO, 1, r);
  if (g.h.Command != 0) return out.failures++, 0;
  std::string rec = g.data;
  rec.replace(21, 3, rpad_num(age_of(rec) + 1, 3));
  Reply u = c.request(CMD_UPDATE, 1, r, 0, "", rec);
  int done = 0;
  if (u.h.Command == 0)
    done = 1;
  else if (u.h.Parm1 == -150)
    out.refused_updates++;
  else
    out.failures++;
  // The lock is given back whether the update went through or not; the reply to UNLOCK is not
  // looked at.
  c.request(CMD_UNLOCK, 1, r, 0, "", "", false);
  return done;
}

// Runs in the forked child and ends with _exit, so the child never returns into the test runner.
// Its only output is the ClientResult written to `fd`.
void run_client(int port, int k, int fd) {
  ClientResult out{};
  RawClient c;
  // A child that cannot connect, log in or open the table reports 1000 failures, which the
  // parent's failures == 0 check catches.
  if (!c.connect_tcp(port) || c.login() != 0 ||
      c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1) {
    out.failures = 1000;
  } else {
    // Each client also has a counter of its own right after the shared ones, for example record 8
    // for client 3.
    const int32_t own = kShared + 1 + k;
    for (int i = 0; i < kRounds; i++) {
      // The shared record rotates with the round. Client 0 takes 1, 2, 3, 4, 1, ... and client 1
      // starts at 2, so over eight rounds every client hits each shared record twice and the
      // clients collide on them.
      const int32_t r = 1 + (i + k) % kShared;
      out.increments[r] += locked_increment(c, r, out);
      out.own_increments += locked_increment(c, own, out);
      // Names such as P3_5 are unique per client and round, so the parent can check that each
      // append landed exactly once.
      const std::string name = "P" + std::to_string(k) + "_" + std::to_string(i);
      for (int tries = 0;; tries++) {
        Reply a = c.request(CMD_APPEND, 1, 0, 0, "", person_record(name, k));
        if (a.h.Command == 0) {
          out.appends++;
          break;
        }
        // An append refused with -150 is tried again, up to 52 attempts in all; any other refusal
        // counts as a failure.
        if (a.h.Parm1 != -150 || tries > 50) {
          out.failures++;
          break;
        }
      }
    }
  }
  if (write(fd, &out, sizeof out) != (ssize_t)sizeof out) _exit(2);
  _exit(0);
}

// The record numbers of a tag's walk, and the order a rebuild of that tag gives.
std::vector<int32_t> walk_tag(Table* t, const char* tag) {
  std::vector<int32_t> recnos;
  table_set_tag(t, table_find_tag(t, tag));
  for (int rc = table_top(t); rc == 0 && !table_at_end(t); rc = table_skip(t, 1))
    recnos.push_back(table_recno(t));
  return recnos;
}

std::vector<int32_t> rebuilt_order(const std::vector<std::string>& records, bool by_name) {
  std::vector<int32_t> order(records.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = (int32_t)i + 1;
  // stable_sort keeps records with equal keys in record-number order. For example, the many AGE
  // values equal to 0 or to k stay in ascending record order, which is the order this check
  // expects from the tag.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const std::string& ra = records[(size_t)a - 1];
    const std::string& rb = records[(size_t)b - 1];
    return by_name ? ra.substr(1, 20) < rb.substr(1, 20) : age_of(ra) < age_of(rb);
  });
  return order;
}

TEST(ConcurrentClients, NoLostUpdateNoLostAppendAndTagsMatchARebuild) {
  ServerHome server("alias = people data/people.dbf\n");
  std::vector<Person> rows;
  for (int r = 1; r <= kShared; r++) rows.push_back({"SHARED" + std::to_string(r), 0});
  for (int k = 0; k < kClients; k++) rows.push_back({"OWN" + std::to_string(k), 0});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), rows));
  ASSERT_TRUE(server.start());

  int pipes[kClients][2];
  pid_t pids[kClients];
  for (int k = 0; k < kClients; k++) {
    ASSERT_EQ(pipe(pipes[k]), 0);
    pids[k] = fork();
    ASSERT_GE(pids[k], 0);
    // The child never comes back from run_client. Closing the write end in the parent leaves the
    // child as its only holder.
    if (pids[k] == 0) run_client(server.port(), k, pipes[k][1]);
    close(pipes[k][1]);
  }
  ClientResult total{};
  std::vector<ClientResult> results(kClients);
  for (int k = 0; k < kClients; k++) {
    pollfd pfd{pipes[k][0], POLLIN, 0};
    // Waits up to 300 s for each child's result before the read. A child that hangs fails the test
    // instead of blocking it.
    ASSERT_EQ(poll(&pfd, 1, 300000), 1) << "client " << k << " did not finish";
    ASSERT_EQ(read(pipes[k][0], &results[k], sizeof results[k]), (ssize_t)sizeof results[k]);
    close(pipes[k][0]);
    int status = 0;
    waitpid(pids[k], &status, 0);
    EXPECT_EQ(results[k].failures, 0) << "client " << k;
    EXPECT_EQ(results[k].appends, kRounds) << "client " << k;
    for (int r = 1; r <= kShared; r++) total.increments[r] += results[k].increments[r];
  }

  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  // 4 shared + 8 own + 8 × 8 appends = 76 records.
  const int32_t expected_count = kShared + kClients + kClients * kRounds;
  ASSERT_EQ(c.request(CMD_RECORD_COUNT, 1).h.Parm2, expected_count);
  for (int r = 1; r <= kShared; r++) {
    const std::string rec = c.request(CMD_GOTO, 1, r).data;
    // Only the first 21 characters are compared: the deletion flag and NAME must be unchanged,
    // while AGE is checked against the sum below.
    EXPECT_EQ(rec.substr(0, 21), person_record("SHARED" + std::to_string(r), 0).substr(0, 21));
    // AGE must equal the number of increments all clients saw succeed. A lost update would leave
    // it smaller, and a refused update adds nothing to either side.
    EXPECT_EQ(age_of(rec), total.increments[r]) << "record " << r;
  }
  for (int k = 0; k < kClients; k++)
    EXPECT_EQ(age_of(c.request(CMD_GOTO, 1, kShared + 1 + k).data), results[k].own_increments);

  std::vector<std::string> records;
  std::multiset<std::string> names;
  for (int32_t r = 1; r <= expected_count; r++) {
    records.push_back(c.request(CMD_GOTO, 1, r).data);
    names.insert(records.back().substr(1, 20));
  }
  for (int k = 0; k < kClients; k++)
    for (int i = 0; i < kRounds; i++)
      EXPECT_EQ(names.count(pad("P" + std::to_string(k) + "_" + std::to_string(i), 20)), 1u);

  // The table file is opened directly with the engine to walk its tags, and the walks are compared
  // with the order computed from the records fetched above.
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, server.path("data/people.dbf").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(walk_tag(t, "NAME"), rebuilt_order(records, true));
  EXPECT_EQ(walk_tag(t, "AGE"), rebuilt_order(records, false));
  table_close(t);
  settings_release(&s);
}

}  // namespace
