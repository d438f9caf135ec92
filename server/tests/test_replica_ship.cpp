// Replica shipping between two real servers on loopback: a primary whose etc/vexa.conf
// names the replica, and the replica. After the primary's transactions the replica's
// table and every tag equal the primary's and every shipped log record is marked
// replicated; the same while the shipper is killed at random moments, while the replica
// is stopped and started again, and while the replica raises events.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "tts_fixture.h"

using namespace vexatest;

namespace {

const std::vector<Person> kStart = {{"SMITH", 20}, {"JONES", 40}};

// Record numbers of every tag, in tag order.
std::vector<std::vector<int32_t>> tag_orders(const std::string& path) {
  std::vector<std::vector<int32_t>> orders;
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, path.c_str());
  if (t) {
    for (IndexTag* tag = table_next_tag(t, nullptr); tag; tag = table_next_tag(t, tag)) {
      table_set_tag(t, tag);
      std::vector<int32_t> order;
      for (int rc = table_top(t); rc == 0 && !table_at_end(t); rc = table_skip(t, 1))
        order.push_back(table_recno(t));
      orders.push_back(order);
    }
    table_close(t);
  }
  settings_release(&s);
  return orders;
}

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    replica_ = std::make_unique<ServerHome>("alias = people data/people.dbf\nevent = ping\n", false,
                                            replica_env_);
    ASSERT_TRUE(make_people(replica_->path("data/people.dbf"), kStart));
    ASSERT_TRUE(replica_->start()) << replica_->log_text();
    primary_ = std::make_unique<ServerHome>(
        "alias = people data/people.dbf\nuse_fsync = 1\nreplica_server = 127.0.0.1," +
        std::to_string(replica_->port()) + ",0.02\n");
    ASSERT_TRUE(make_people(primary_->path("data/people.dbf"), kStart));
    ASSERT_TRUE(primary_->start()) << primary_->log_text();
  }
  void TearDown() override {
    primary_.reset();
    replica_.reset();
  }

  void open_client(RawClient& c) {
    ASSERT_NO_FATAL_FAILURE(log_in(c, *primary_));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
  static int32_t ok(const Reply& r) {
    return r.ok ? (r.h.Command == REPLY_ERROR ? r.h.Parm1 : 0) : -1009;
  }
  static void begin(RawClient& c) { ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0); }
  static void commit(RawClient& c) { ASSERT_EQ(ok(c.request(CMD_COMMIT, 0)), 0); }
  static void abort_level(RawClient& c) {
    c.request(CMD_ABORT, 0, 0, 0, "", "", false);
    ASSERT_TRUE(c.sync());
  }
  static void append(RawClient& c, const std::string& name, int age) {
    ASSERT_EQ(ok(c.request(CMD_APPEND, 1, 0, 0, "", person_record(name, age))), 0);
  }
  static void update(RawClient& c, int32_t recno, const std::string& name, int age) {
    ASSERT_EQ(ok(c.request(CMD_UPDATE, 1, recno, 0, "", person_record(name, age))), 0);
  }
  static void mark(RawClient& c, int32_t command, int32_t recno) {
    ASSERT_EQ(ok(c.request(command, 1, recno)), 0);
  }

  std::string log_path() const { return primary_->path("etc/vexalog.tts"); }

  // Waits until everything committed is shipped, then compares the two tables.
  void expect_replica_equal(int wait_ms = 40000) {
    std::string why;
    ASSERT_TRUE(harness::wait_until([&] { return all_shipped(log_path(), &why); }, wait_ms))
        << why << "\n--- primary log\n"
        << primary_->log_text() << "\n--- replica log\n"
        << replica_->log_text();
    const auto p = table_images(primary_->path("data/people.dbf"));
    const auto r = table_images(replica_->path("data/people.dbf"));
    ASSERT_EQ(p.size(), r.size());
    for (size_t i = 0; i < p.size(); i++) EXPECT_EQ(p[i], r[i]) << "record " << i + 1;
    EXPECT_EQ(tag_orders(primary_->path("data/people.dbf")),
              tag_orders(replica_->path("data/people.dbf")));
    std::string rebuilt;
    EXPECT_TRUE(tags_equal_rebuild(replica_->path("data/people.dbf"), &rebuilt)) << rebuilt;
  }

  pid_t shipper_pid() const {
    harness::SharedView view;
    if (!view.attach(primary_->key())) return 0;
    return view.info().service_pids[0];
  }

  std::map<std::string, std::string> replica_env_;  // extra environment of the replica
  std::unique_ptr<ServerHome> replica_;
  std::unique_ptr<ServerHome> primary_;
};

TEST_F(Replication, CommittedWritesArriveOnceInTheirPrimaryOrder) {
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  ASSERT_NO_FATAL_FAILURE(open_client(b));
  // Flat: append and update.
  begin(a);
  append(a, "BROWN", 30);
  update(a, 1, "SMYTHE", 21);
  commit(a);
  // Aborted: nothing of it arrives.
  begin(a);
  append(a, "GHOST", 99);
  update(a, 2, "GHOST", 98);
  abort_level(a);
  // Nested: the inner level is applied (and shipped) first; the outer abort of a second
  // nest leaves its inner commit standing.
  begin(a);
  update(a, 2, "OUTER", 41);
  begin(a);
  append(a, "INNER", 50);
  update(a, 1, "INNER", 42);
  commit(a);
  commit(a);
  begin(a);
  begin(a);
  append(a, "KEPT", 60);
  commit(a);
  append(a, "DROPPED", 61);
  abort_level(a);
  // Two connections: the one that began first commits last, so its append lands after.
  begin(a);
  append(a, "FIRSTBEGUN", 70);
  begin(b);
  append(b, "FIRSTDONE", 71);
  commit(b);
  commit(a);
  // Delete and recall.
  begin(b);
  mark(b, CMD_DELETE, 3);
  mark(b, CMD_DELETE, 1);
  commit(b);
  begin(b);
  mark(b, CMD_RECALL, 1);
  commit(b);
  expect_replica_equal();
  const auto images = table_images(replica_->path("data/people.dbf"));
  ASSERT_GE(images.size(), 7u);
  EXPECT_EQ(images[1], person_record("OUTER", 41));
  EXPECT_EQ(images[5], person_record("FIRSTDONE", 71));
  EXPECT_EQ(images[6], person_record("FIRSTBEGUN", 70));
}

TEST_F(Replication, ShipperKilledAtRandomMomentsLosesNothingAndRepeatsNothing) {
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  std::atomic<bool> done{false};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    std::mt19937 rng(12345);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 900));
      const pid_t pid = shipper_pid();
      if (pid > 0 && kill(pid, SIGKILL) == 0) kills++;
    }
  });
  for (int i = 0; i < 60; i++) {
    begin(a);
    append(a, std::string("K").append(std::to_string(i)), i);
    if (i % 3 == 0) update(a, 1 + i % 2, std::string("U").append(std::to_string(i)), i);
    commit(a);
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  done = true;
  killer.join();
  EXPECT_GT(kills.load(), 0);
  expect_replica_equal();
}

// The shipper syncs its marks once per cycle, so a crash of the primary's machine can lose
// the marks made since its last sync, and the writes they stood for are sent again. It
// syncs before a write of a record already written since then, so what comes again never
// writes one record twice: here the marks of the second and third transactions are lost
// (the first, an APPEND of record 3, was synced before the UPDATE of record 3 went). A new
// shipper sends those writes again; the replica ends as the primary, with no refusal.
TEST_F(Replication, WritesSentAgainAfterTheirMarksWereLostLeaveTheReplicaAsThePrimary) {
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  begin(a);
  append(a, "NEW", 3);
  commit(a);
  ASSERT_NO_FATAL_FAILURE(expect_replica_equal());
  const size_t kept = read_log(log_path()).size();
  begin(a);
  update(a, 3, "NEWER", 4);
  update(a, 1, "SMYTHE", 21);
  commit(a);
  begin(a);
  mark(a, CMD_DELETE, 2);
  commit(a);
  ASSERT_NO_FATAL_FAILURE(expect_replica_equal());

  // The shipper stops where a crash would have stopped it; its unsynced marks go.
  const pid_t shipper = shipper_pid();
  ASSERT_GT(shipper, 0);
  ASSERT_EQ(kill(shipper, SIGSTOP), 0);
  const auto records = read_log(log_path());
  ASSERT_GT(records.size(), kept);
  const int fd = open(log_path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (size_t i = kept; i < records.size(); i++) {
    ASSERT_EQ(records[i].rec.Mode, TTS_MODE_REPLICATED);
    ASSERT_EQ(tts_write_mode(fd, records[i].offset, TTS_MODE_COMPLETED), 0);
  }
  ASSERT_EQ(write_tts_header(fd, 0), 0);
  close(fd);
  ASSERT_EQ(kill(shipper, SIGKILL), 0);
  ASSERT_TRUE(harness::wait_until(
      [&] {
        const pid_t p = shipper_pid();
        return p > 0 && p != shipper;
      },
      30000))
      << primary_->log_text();

  ASSERT_NO_FATAL_FAILURE(expect_replica_equal());
  EXPECT_EQ(primary_->log_text().find("Replica refused"), std::string::npos)
      << primary_->log_text();
  EXPECT_EQ(replica_->log_text().find("refused"), std::string::npos) << replica_->log_text();
}

TEST_F(Replication, ReplicaStoppedAndStartedMidStream) {
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  for (int i = 0; i < 10; i++) {
    begin(a);
    append(a, std::string("BEFORE").append(std::to_string(i)), i);
    commit(a);
  }
  ASSERT_TRUE(replica_->stop());
  for (int i = 0; i < 10; i++) {
    begin(a);
    append(a, std::string("WHILEDOWN").append(std::to_string(i)), i);
    update(a, 2, std::string("DOWN").append(std::to_string(i)), i);
    commit(a);
  }
  std::string why;
  EXPECT_FALSE(all_shipped(log_path(), &why));
  EXPECT_TRUE(primary_->log_has("Cannot connect to replica server", 10000)) << primary_->log_text();
  EXPECT_FALSE(all_shipped(log_path(), &why));
  ASSERT_TRUE(replica_->start()) << replica_->log_text();
  for (int i = 0; i < 10; i++) {
    begin(a);
    append(a, std::string("AFTER").append(std::to_string(i)), i);
    commit(a);
  }
  expect_replica_equal();
}

TEST_F(Replication, EventsRaisedOnTheReplicaDoNotDesynchroniseTheShipper) {
  RawClient raiser;
  ASSERT_NO_FATAL_FAILURE(log_in(raiser, *replica_));
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  std::atomic<bool> done{false};
  std::thread events([&] {
    while (!done) {
      raiser.request(CMD_RAISE_EVENT, 0, 0, 0, "ping", "", false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int i = 0; i < 40; i++) {
    begin(a);
    append(a, std::string("E").append(std::to_string(i)), i);
    commit(a);
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  done = true;
  events.join();
  expect_replica_equal();
}

// A transaction that stays open does not hold back what others committed, and is shipped
// once it commits (never skipped for good).
TEST_F(Replication, OpenTransactionIsShippedWhenItCommitsLater) {
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  ASSERT_NO_FATAL_FAILURE(open_client(b));
  begin(a);
  append(a, "LATE", 1);
  begin(b);
  append(b, "EARLY", 2);
  commit(b);
  ASSERT_TRUE(harness::wait_until(
      [&] { return table_images(replica_->path("data/people.dbf")).size() == kStart.size() + 1; },
      20000))
      << primary_->log_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two more cycles
  commit(a);
  expect_replica_equal();
  const auto images = table_images(replica_->path("data/people.dbf"));
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[2], person_record("EARLY", 2));
  EXPECT_EQ(images[3], person_record("LATE", 1));
}

// One step of a transaction on one connection: 'B' begin, 'C' commit, 'A' abort, 'U'
// update record `recno` (relative to the case's own record) to `name`, 'N' append `name`.
struct Step {
  char op;
  std::string name = "";
};

struct NestedCase {
  const char* what;
  std::vector<Step> steps;
  std::string expect;  // the case's record on the primary afterwards
};

// Levels of a nested transaction that write one record and are all complete before the
// shipper looks: the replica keeps the version the primary applied last, whatever order
// the levels logged their writes in.
TEST_F(Replication, NestedLevelsWritingOneRecordArriveInTheOrderTheyWereApplied) {
  const std::vector<NestedCase> cases = {
      {"outer logs first, inner applied first",
       {{'B'}, {'U', "OUTER"}, {'B'}, {'U', "INNER"}, {'C'}, {'C'}},
       "OUTER"},
      {"inner logs and applies first",
       {{'B'}, {'B'}, {'U', "INNER"}, {'C'}, {'U', "OUTER"}, {'C'}},
       "OUTER"},
      {"three levels",
       {{'B'}, {'U', "L1"}, {'B'}, {'U', "L2"}, {'B'}, {'U', "L3"}, {'C'}, {'C'}, {'C'}},
       "L1"},
      {"outer before and after the inner",
       {{'B'}, {'U', "FIRST"}, {'B'}, {'U', "INNER"}, {'C'}, {'U', "LAST"}, {'C'}},
       "LAST"},
      {"inner aborted", {{'B'}, {'U', "OUTER"}, {'B'}, {'U', "INNER"}, {'A'}, {'C'}}, "OUTER"},
      {"two nests in a row",
       {{'B'},
        {'U', "X"},
        {'B'},
        {'U', "Y"},
        {'C'},
        {'C'},
        {'B'},
        {'U', "Z"},
        {'B'},
        {'U', "W"},
        {'C'},
        {'C'}},
       "Z"},
      {"outer level applied twice over an inner one",
       {{'B'}, {'U', "A1"}, {'U', "A2"}, {'B'}, {'U', "B1"}, {'C'}, {'C'}},
       "A2"},
  };
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  ASSERT_NO_FATAL_FAILURE(open_client(b));
  // Each case gets a record of its own.
  const int32_t base = (int32_t)kStart.size() + 1;
  begin(a);
  for (size_t i = 0; i < cases.size(); i++)
    append(a, std::string("CASE").append(std::to_string(i)), (int)i);
  commit(a);
  expect_replica_equal();
  // The replica is down while the levels commit, so one cycle finds them all complete.
  ASSERT_TRUE(replica_->stop());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    const int32_t recno = base + (int32_t)i;
    for (const Step& s : cases[i].steps) {
      switch (s.op) {
        case 'B':
          begin(a);
          break;
        case 'C':
          commit(a);
          break;
        case 'A':
          abort_level(a);
          break;
        case 'U':
          update(a, recno, s.name, (int)i);
          break;
      }
    }
    // Another connection's write of a neighbour in between: its own order is kept too.
    begin(b);
    update(b, 1, std::string("OTHER").append(std::to_string(i)), (int)i);
    commit(b);
  }
  // Nested appends: the inner append is applied first and lands first.
  begin(a);
  append(a, "OUTERAPP", 1);
  begin(a);
  append(a, "INNERAPP", 2);
  commit(a);
  commit(a);
  ASSERT_TRUE(replica_->start()) << replica_->log_text();
  expect_replica_equal();
  const auto images = table_images(replica_->path("data/people.dbf"));
  ASSERT_EQ(images.size(), kStart.size() + cases.size() + 2);
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(images[base - 1 + i], person_record(cases[i].expect, (int)i)) << cases[i].what;
  EXPECT_EQ(images[images.size() - 2], person_record("INNERAPP", 2));
  EXPECT_EQ(images[images.size() - 1], person_record("OUTERAPP", 1));
}

// The replica's worker of a shipper connection is held up with a request (an UPDATE) while
// the shipper is killed; the restarted shipper sends the UPDATE again and then a later
// UPDATE of the same record. Held inside the replica lock, the old worker finishes first
// and the repeat finds its marker; held before the lock, the old worker finds its sender
// gone and applies nothing. Either way the later UPDATE is what stays.
class ReplicationHeldWorker : public Replication,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  static constexpr int kHoldMs = 5000;
  void SetUp() override {
    char tmpl[] = "/tmp/vexaholdXXXXXX";
    hold_dir_ = mkdtemp(tmpl);
    hold_file_ = hold_dir_ + "/hold";
    replica_env_ = {{"VEXA_REPLICA_HOLD_FILE", hold_file_},
                    {"VEXA_REPLICA_HOLD_MS", std::to_string(kHoldMs)},
                    {"VEXA_REPLICA_HOLD_AT", GetParam()}};
    Replication::SetUp();
  }
  void TearDown() override {
    Replication::TearDown();
    unlink(hold_file_.c_str());
    rmdir(hold_dir_.c_str());
  }
  std::string hold_dir_, hold_file_;
};

TEST_P(ReplicationHeldWorker, WriteRepeatedAfterAShipperKillIsAppliedOnceAndNeverLate) {
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  // The first write that the shipper sends is held (before the worker opens the table).
  { std::ofstream(hold_file_) << "hold"; }
  begin(a);
  update(a, 1, "HELD", 2);
  commit(a);
  // The replica's worker took the UPDATE and is held.
  ASSERT_TRUE(harness::wait_until([&] { return access(hold_file_.c_str(), F_OK) != 0; }, 20000))
      << primary_->log_text();
  const auto held_at = std::chrono::steady_clock::now();
  const pid_t old_shipper = shipper_pid();
  ASSERT_GT(old_shipper, 0);
  ASSERT_EQ(kill(old_shipper, SIGKILL), 0);
  begin(a);
  update(a, 1, "CHANGED", 3);
  commit(a);
  // A new shipper sends both writes; the held worker goes on only after that.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        const pid_t p = shipper_pid();
        return p > 0 && p != old_shipper;
      },
      20000));
  std::this_thread::sleep_until(held_at + std::chrono::milliseconds(kHoldMs + 1500));
  expect_replica_equal();
  const auto images = table_images(replica_->path("data/people.dbf"));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], person_record("CHANGED", 3));
}

INSTANTIATE_TEST_SUITE_P(HeldWhere, ReplicationHeldWorker, ::testing::Values("lock", "before"));

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Memo texts are written outside transactions; with a replica configured each is logged
// and shipped, so the replica's memo file and the memo pointers in its records equal the
// primary's.
TEST_F(Replication, MemoTextsArriveWithTheirRecords) {
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  ASSERT_EQ(ok(a.request(CMD_SETMEMO, 1, 1, 0, "NOTES", "first note of smith")), 0);
  ASSERT_EQ(ok(a.request(CMD_SETMEMO, 1, 2, 0, "NOTES", std::string(700, 'j'))), 0);
  // An update made from the record as read keeps its memo pointer.
  Reply one = a.request(CMD_GOTO, 1, 1);
  ASSERT_EQ(one.data.size(), (size_t)PEOPLE_RECLEN);
  std::string image = one.data;
  image.replace(1, 20, pad("SMITHSON", 20));
  begin(a);
  ASSERT_EQ(ok(a.request(CMD_UPDATE, 1, 1, 0, "", image)), 0);
  append(a, "NEWBIE", 5);
  commit(a);
  ASSERT_EQ(ok(a.request(CMD_SETMEMO, 1, 3, 0, "NOTES", "note of the new record")), 0);
  ASSERT_EQ(ok(a.request(CMD_SETMEMO, 1, 1, 0, "NOTES", std::string(1500, 's'))), 0);
  expect_replica_equal();
  EXPECT_EQ(file_bytes(primary_->path("data/people.fpt")),
            file_bytes(replica_->path("data/people.fpt")));
  RawClient r;
  ASSERT_NO_FATAL_FAILURE(log_in(r, *replica_));
  ASSERT_EQ(r.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(r.request(CMD_GETMEMO, 1, 1, 0, "NOTES").data, std::string(1500, 's'));
  EXPECT_EQ(r.request(CMD_GETMEMO, 1, 2, 0, "NOTES").data, std::string(700, 'j'));
  EXPECT_EQ(r.request(CMD_GETMEMO, 1, 3, 0, "NOTES").data, "note of the new record");
}

// A log left by earlier runs: a committed transaction of process 4242 with ID 1, then an
// aborted one of a later process that got the same pid and ID. Only the committed write
// reaches the replica; the voided one is never taken for the committed transaction.
TEST(ReplicationLog, VoidedRecordReusingAPidAndIdIsNeverShipped) {
  ServerHome replica("alias = people data/people.dbf\n");
  ASSERT_TRUE(make_people(replica.path("data/people.dbf"), kStart));
  ASSERT_TRUE(replica.start()) << replica.log_text();
  ServerHome primary("alias = people data/people.dbf\nreplica_server = 127.0.0.1," +
                     std::to_string(replica.port()) + ",0.02\n");
  ASSERT_TRUE(make_people(primary.path("data/people.dbf"), kStart));
  {
    const int fd = open(primary.path("etc/vexalog.tts").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    ASSERT_GE(fd, 0);
    const char zero[TTS_HEADER_SIZE] = {};
    ASSERT_EQ(write(fd, zero, sizeof zero), (ssize_t)sizeof zero);
    auto add = [&](int32_t connection, int32_t recno, const std::string& image) {
      LogRecord rec{};
      rec.Mode = TTS_MODE_COMPLETED;
      rec.ID = 1;
      rec.Connection = connection;
      rec.Pid = 4242;
      std::memcpy(rec.Alias, "people", 7);
      rec.Command = CMD_UPDATE;
      rec.Recno = recno;
      rec.TableNo = 1;
      rec.Length = (int32_t)image.size();
      rec.Time = (int32_t)time(nullptr);
      ASSERT_GT(tts_append(fd, rec, image.data(), nullptr), 0);
    };
    add(4242, 1, person_record("COMMITTED", 1));              // the commit mark
    add(TTS_VOID_CONNECTION, 2, person_record("VOIDED", 2));  // aborted later process
    close(fd);
  }
  // The primary's own table already holds the committed write.
  {
    RawClient c;
    ASSERT_TRUE(primary.start()) << primary.log_text();
    ASSERT_NO_FATAL_FAILURE(log_in(c, primary));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(c.request(CMD_UPDATE, 1, 1, 0, "", person_record("COMMITTED", 1)).h.Command, 0);
  }
  std::string why;
  ASSERT_TRUE(harness::wait_until(
      [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 30000))
      << why << primary.log_text();
  const auto images = table_images(replica.path("data/people.dbf"));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], person_record("COMMITTED", 1));
  EXPECT_EQ(images[1], person_record("JONES", 40));
  const auto log = read_log(primary.path("etc/vexalog.tts"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rec.Mode, TTS_MODE_REPLICATED);
  EXPECT_EQ(log[1].rec.Mode, TTS_MODE_COMPLETED);
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// With replica_close the shipper leaves the replica after each cycle and logs in again for
// the next one; without it one login serves every cycle. Either way the writes arrive, and
// the replica keeps no more than one marker file.
TEST(ReplicationConnection, ReplicaCloseLogsInOncePerCycle) {
  struct Case {
    int close;
    int min_logins, max_logins;  // logins seen on the replica over about five cycles
  };
  for (const Case c : {Case{0, 1, 1}, Case{1, 3, 100}}) {
    SCOPED_TRACE(std::string("replica_close ").append(std::to_string(c.close)));
    ServerHome replica("alias = people data/people.dbf\n");
    ASSERT_TRUE(make_people(replica.path("data/people.dbf"), kStart));
    ASSERT_TRUE(replica.start()) << replica.log_text();
    const int before = count_of(replica.log_text(), "logged in");  // the start's own check
    ServerHome primary("alias = people data/people.dbf\nreplica_server = 127.0.0.1," +
                       std::to_string(replica.port()) +
                       ",0.02\nreplica_close = " + std::to_string(c.close) + "\n");
    ASSERT_TRUE(make_people(primary.path("data/people.dbf"), kStart));
    ASSERT_TRUE(primary.start()) << primary.log_text();
    RawClient a;
    ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
    ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    for (int i = 0; i < 3; i++) {
      ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
      ASSERT_EQ(a.request(CMD_APPEND, 1, 0, 0, "",
                          person_record(std::string("C").append(std::to_string(i)), i))
                    .h.Command,
                0);
      ASSERT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    std::string why;
    ASSERT_TRUE(harness::wait_until(
        [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 20000))
        << why;
    EXPECT_EQ(table_images(replica.path("data/people.dbf")),
              table_images(primary.path("data/people.dbf")));
    const int logins = count_of(replica.log_text(), "logged in") - before;
    EXPECT_GE(logins, c.min_logins) << replica.log_text();
    EXPECT_LE(logins, c.max_logins) << replica.log_text();
    // A marker guards the last write of a live connection only: a shipper that said goodbye
    // leaves none behind.
    int markers = 0;
    for (const auto& e : std::filesystem::directory_iterator(replica.path("tts")))
      if (e.path().filename().string().rfind("reP", 0) == 0) markers++;
    EXPECT_LE(markers, 1);
  }
}

// empty_tts on with a replica configured: a start's rollforward keeps the records the
// replica has not received, and empties the log only once everything is shipped.
TEST(ReplicationLog, EmptyTtsNeverDropsRecordsNotYetShipped) {
  ServerHome replica("alias = people data/people.dbf\n");
  ASSERT_TRUE(make_people(replica.path("data/people.dbf"), kStart));
  ServerHome primary("alias = people data/people.dbf\nreplica_server = 127.0.0.1," +
                     std::to_string(replica.port()) + ",0.02\nempty_tts = 1\n");
  ASSERT_TRUE(make_people(primary.path("data/people.dbf"), kStart));
  ASSERT_TRUE(primary.start()) << primary.log_text();
  const std::string log = primary.path("etc/vexalog.tts");
  {
    RawClient a;
    ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
    ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    for (int i = 0; i < 3; i++) {
      ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
      ASSERT_EQ(a.request(CMD_APPEND, 1, 0, 0, "",
                          person_record(std::string("E").append(std::to_string(i)), i))
                    .h.Command,
                0);
      ASSERT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
    }
  }
  ASSERT_EQ(read_log(log).size(), 3u);
  // The replica is down: a restart's rollforward must keep all three.
  ASSERT_TRUE(primary.stop());
  ASSERT_TRUE(primary.start()) << primary.log_text();
  EXPECT_EQ(read_log(log).size(), 3u);
  ASSERT_TRUE(replica.start()) << replica.log_text();
  std::string why;
  ASSERT_TRUE(harness::wait_until([&] { return all_shipped(log, &why); }, 30000))
      << why << primary.log_text();
  EXPECT_EQ(table_images(replica.path("data/people.dbf")),
            table_images(primary.path("data/people.dbf")));
  // Everything shipped: the next start empties the log.
  ASSERT_TRUE(primary.stop());
  ASSERT_TRUE(primary.start()) << primary.log_text();
  EXPECT_TRUE(harness::wait_until([&] { return read_log(log).empty(); }, 10000))
      << read_log(log).size();
}

}  // namespace

// A replica whose processes are stopped while the shipper sends it a memo larger than the
// socket's buffers: the shipper waits for room, but a SIGTERM of the primary ends it with
// the primary, and the primary started again runs one shipper, which catches up once the
// replica runs again.
TEST_F(Replication, AShipperStuckOnAStalledReplicaEndsWithItsServer) {
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_client(a));
  ASSERT_EQ(ok(a.request(CMD_SETMEMO, 1, 1, 0, "NOTES", "before the stall")), 0);
  expect_replica_equal();
  std::vector<pid_t> stopped;
  {
    harness::SharedView view;
    ASSERT_TRUE(view.attach(replica_->key()));
    stopped = view.used_pids();
  }
  stopped.push_back(replica_->master());
  for (pid_t pid : stopped) kill(pid, SIGSTOP);
  struct Resume {
    std::vector<pid_t>& pids;
    ~Resume() {
      for (pid_t pid : pids) kill(pid, SIGCONT);
    }
  } resume{stopped};

  const std::string big(15 * 1024 * 1024, 'm');
  ASSERT_EQ(ok(a.request(CMD_SETMEMO, 1, 2, 0, "NOTES", big)), 0);
  const pid_t shipper = shipper_pid();
  ASSERT_GT(shipper, 0);
  // The shipper is in the middle of the memo: its send has no room left.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  a.close_socket();
  ASSERT_TRUE(primary_->stop()) << primary_->log_text();
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(shipper); }, 10000))
      << "the shipper outlived its server";

  ASSERT_TRUE(primary_->start()) << primary_->log_text();
  for (pid_t pid : stopped) kill(pid, SIGCONT);
  expect_replica_equal(90000);
  EXPECT_EQ(file_bytes(primary_->path("data/people.fpt")),
            file_bytes(replica_->path("data/people.fpt")));
}

// The primary is killed right after two committed levels that wrote one record (one client,
// then two clients taking turns), before any checkpoint completed them, and started again:
// its start replays both, and the replica gets them in the order they were applied, so it
// ends as the primary does.
TEST(ReplicationOrder, LevelsReplayedAfterAPrimaryCrashArriveInTheOrderTheyWereApplied) {
  for (int clients : {1, 2}) {
    SCOPED_TRACE(std::to_string(clients) + " clients");
    ServerHome replica("alias = people data/people.dbf\n");
    ASSERT_TRUE(make_people(replica.path("data/people.dbf"), kStart));
    ASSERT_TRUE(replica.start()) << replica.log_text();
    // No checkpoint of the timer or of an idle connection: the levels stay pending.
    ServerHome primary(
        "alias = people data/people.dbf\nuse_fsync = 1\nreplica_server = 127.0.0.1," +
            std::to_string(replica.port()) + ",0.02\n",
        false, {{"VEXA_CHECKPOINT_IDLE_MS", "600000"}, {"VEXA_CHECKPOINT_INTERVAL_MS", "600000"}});
    ASSERT_TRUE(make_people(primary.path("data/people.dbf"), kStart));
    ASSERT_TRUE(primary.start()) << primary.log_text();
    RawClient a, b;
    for (RawClient* c : {&a, &b}) {
      ASSERT_NO_FATAL_FAILURE(log_in(*c, primary));
      ASSERT_EQ(c->request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    }
    auto level = [](RawClient& c, const std::string& name, int32_t mark_command) {
      ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0);
      ASSERT_EQ(c.request(CMD_UPDATE, 1, 1, 0, "", person_record(name, 1)).h.Command, 0);
      ASSERT_EQ(c.request(mark_command, 1, 2).h.Command, 0);
      ASSERT_EQ(c.request(CMD_COMMIT, 0).h.Command, 0);
    };
    ASSERT_NO_FATAL_FAILURE(level(a, "FIRST", CMD_DELETE));
    ASSERT_NO_FATAL_FAILURE(level(clients == 1 ? a : b, "SECOND", CMD_RECALL));
    // Every process of the primary at once: no worker's end runs a checkpoint.
    {
      harness::SharedView view;
      ASSERT_TRUE(view.attach(primary.key()));
      for (pid_t pid : view.used_pids()) kill(pid, SIGKILL);
      for (int32_t pid : view.info().service_pids)
        if (pid > 0) kill(pid, SIGKILL);
    }
    crash_server(primary);
    a.close_socket();
    b.close_socket();
    ASSERT_TRUE(primary.start()) << primary.log_text();
    std::string why;
    ASSERT_TRUE(harness::wait_until(
        [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 40000))
        << why << "\n"
        << primary.log_text() << "\n--- replica\n"
        << replica.log_text();
    const auto p = table_images(primary.path("data/people.dbf"));
    ASSERT_EQ(p.size(), kStart.size());
    EXPECT_EQ(p[0].substr(1, 6), "SECOND");
    EXPECT_EQ(p[1][0], ' ') << "record 2 recalled last";
    EXPECT_EQ(table_images(replica.path("data/people.dbf")), p);
  }
}
