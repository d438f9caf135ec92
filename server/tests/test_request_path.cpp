// The request path of a worker: what a SEEK costs in system calls when nothing changed on
// disk, that a change made meanwhile by another connection or by another process is still
// seen by the next SEEK, GOTO and record count, and that requests sent back to back
// (behind one that gets no reply) are all served.
#include <gtest/gtest.h>

#include "syscall_count.h"
#include "table_fixture.h"

using namespace vexatest;

namespace {

class RequestPath : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = people data/people.dbf\n");
    std::vector<Person> rows;
    for (int i = 0; i < 300; i++)
      rows.push_back({std::string("P").append(std::to_string(1000 + i)), i % 90});
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), rows));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
    ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
  static std::string name_of(const Reply& r) {
    return r.data.size() >= 21 ? r.data.substr(1, 20) : "";
  }
};

TEST_F(RequestPath, SeekCostsTheWorkerAtMostThreeSystemCallsWhenNothingChanged) {
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server_->key()));
  std::vector<pid_t> workers = view.used_pids();
  ASSERT_EQ(workers.size(), 2u);
  const pid_t worker_a = std::min(workers[0], workers[1]);  // A logged in first
  const int kKeys = 20, kSeeks = 200;
  for (int i = 0; i < kKeys; i++)  // every node on the way is read once
    ASSERT_EQ(a_.request(CMD_SEEK, 1, 0, 0, "NAME",
                         std::string("P").append(std::to_string(1000 + i * 15)))
                  .h.Command,
              0);
  SyscallCounter counter;
  if (!counter.start(worker_a)) GTEST_SKIP() << "strace is not installed or may not attach";
  for (int i = 0; i < kSeeks; i++) {
    // Header and key in one write, as libvexa sends them.
    const std::string key = std::string("P").append(std::to_string(1000 + (i % kKeys) * 15));
    PacketHeader h{};
    h.Command = CMD_SEEK;
    h.Parm1 = 1;
    h.PktLen = (int32_t)key.size();
    header_set_tag(&h, "NAME");
    unsigned char wire[PKT_HEADER_SIZE];
    header_to_wire(&h, wire);
    const std::string request = std::string(reinterpret_cast<char*>(wire), sizeof wire) + key;
    ASSERT_TRUE(a_.send_raw(request.data(), request.size()));
    Reply r = a_.receive(10000);
    ASSERT_EQ(r.h.Command, 0);
  }
  ASSERT_GT(counter.stop(), 0);
  const long calls = counter.without_memory_management();
  // Each SEEK: one recv, which is also the wait for it, the record's pread, one sendmsg;
  // the version word and the nodes come from memory. A few more go to the tracer's attach
  // and detach and to the once-a-second look at the master, and two (a receive that timed
  // out, then the wait with events let through) to a request this client sent later than
  // the worker's short wait, as a busy machine may make it: at most one in ten.
  EXPECT_LE(calls, 3L * kSeeks + kSeeks / 5 + 8)
      << calls << " system calls for " << kSeeks << " SEEKs\n"
      << counter.summary();
}

TEST_F(RequestPath, WriteOfAnotherConnectionIsSeenByTheNextSeekGotoAndCount) {
  // A has read the tree, the record and the count before B changes them.
  EXPECT_EQ(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "ZED").h.Command, -1);
  EXPECT_EQ(a_.request(CMD_RECORD_COUNT, 1).h.Parm2, 300);
  EXPECT_EQ(name_of(a_.request(CMD_GOTO, 1, 1)), pad("P1000", 20));
  ASSERT_EQ(b_.request(CMD_APPEND, 1, 0, 0, "", person_record("ZED", 7)).h.Command, 0);
  ASSERT_EQ(b_.request(CMD_LOCK, 1, 1).h.Command, 0);
  ASSERT_EQ(b_.request(CMD_UPDATE, 1, 1, 0, "", person_record("AARON", 1)).h.Command, 0);
  b_.request(CMD_UNLOCK, 1, 1, 0, "", "", false);
  ASSERT_TRUE(b_.sync());

  Reply seek = a_.request(CMD_SEEK, 1, 0, 0, "NAME", "ZED");
  EXPECT_EQ(seek.h.Command, 0);
  EXPECT_EQ(seek.h.Recno, 301);
  EXPECT_EQ(a_.request(CMD_RECORD_COUNT, 1).h.Parm2, 301);
  EXPECT_EQ(name_of(a_.request(CMD_GOTO, 1, 1)), pad("AARON", 20));
  EXPECT_EQ(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "AARON").h.Recno, 1);
  EXPECT_NE(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "P1000").h.Command, 0);
}

TEST_F(RequestPath, WriteOfAnotherProcessIsSeenByTheNextSeek) {
  EXPECT_EQ(a_.request(CMD_SEEK, 1, 0, 0, "NAME", "ZOUTSIDER").h.Command, -1);
  // The engine in this process writes the table and its index, beside the server.
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, server_->path("data/people.dbf").c_str());
  ASSERT_NE(t, nullptr);
  table_begin_append(t, 0);
  table_blank(t);
  const std::string rec = person_record("ZOUTSIDER", 3);
  std::string full = rec;  // blanks after a short image
  full.resize((size_t)table_record_length(t), ' ');
  table_set_record(t, full.data(), 1);
  EXPECT_EQ(table_append(t), 0);
  table_flush_unlock(t);
  table_close(t);
  settings_release(&s);

  Reply seek = a_.request(CMD_SEEK, 1, 0, 0, "NAME", "ZOUTSIDER");
  EXPECT_EQ(seek.h.Command, 0);
  EXPECT_EQ(seek.h.Recno, 301);
  EXPECT_EQ(a_.request(CMD_RECORD_COUNT, 1).h.Parm2, 301);
}

TEST_F(RequestPath, RequestsSentBackToBackInOneWriteAreAllServed) {
  // UNLOCK gets no reply: a client may send the next request right behind it, and both
  // may arrive in one segment.
  ASSERT_EQ(a_.request(CMD_LOCK, 1, 2).h.Command, 0);
  std::string both;
  for (auto [command, recno, key] :
       {std::tuple{CMD_UNLOCK, 2, ""}, {CMD_SEEK, 0, "P1005"}, {CMD_NOOP, 0, ""}}) {
    PacketHeader h{};
    h.Command = command;
    h.Parm1 = command == CMD_NOOP ? 0 : 1;
    h.Recno = recno;
    if (command == CMD_SEEK) header_set_tag(&h, "NAME");
    h.PktLen = (int32_t)std::strlen(key);
    unsigned char wire[PKT_HEADER_SIZE];
    header_to_wire(&h, wire);
    both += std::string(reinterpret_cast<char*>(wire), sizeof wire) + key;
  }
  ASSERT_TRUE(a_.send_raw(both.data(), both.size()));
  Reply seek = a_.receive(5000);
  ASSERT_TRUE(seek.ok);
  EXPECT_EQ(seek.h.Command, 0);
  EXPECT_EQ(seek.h.Recno, 6);
  EXPECT_TRUE(a_.receive(5000).ok);  // the NOOP
  // The lock was given back: B may take it.
  EXPECT_EQ(b_.request(CMD_LOCK, 1, 2).h.Command, 0);
}

}  // namespace
