// What a COMMIT forces to disk with use_fsync: one log sync, shared by the commits that
// ask at the same time, and no table file: the commit's records stay pending until a
// checkpoint syncs its tables and completes them. A write outside the log runs that
// checkpoint first for its table (every table a pending level of it wrote, and the log
// before and after the completions); a write outside the log made by a rule during a
// commit is synced before the commit is answered. Without use_fsync nothing is synced.
// Counted with the server's sync counters in the status segment; the idle checkpoint is
// put off, so that none runs between the steps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/tts_sync.h"
#include "script_fixture.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

constexpr const char* kConf = "alias = people data/people.dbf\nalias = events data/events.dbf\n";

enum Op { kBegin, kCommit, kAbort, kUpdatePeople, kUpdateEvents, kAppendEvents };
struct Step {
  Op op;
  int32_t recno;
  std::string image;
};
struct Case {
  const char* what;
  std::vector<Step> steps;
  uint32_t log_syncs;    // with use_fsync = 1; none without
  uint32_t table_syncs;  // of table files, with use_fsync = 1
};

// No idle checkpoint while a test runs its steps.
const std::map<std::string, std::string> kNoIdleCheckpoint{{"VEXA_CHECKPOINT_IDLE_MS", "600000"}};

std::vector<Case> cases() {
  const std::string smith = person_record("SMITH", 20);  // the record as it is: keys unchanged
  return {
      {"commit of an update that keeps the keys: the log only",
       {{kBegin}, {kUpdatePeople, 1, smith}, {kCommit}},
       1,
       0},
      {"commit of an update that changes a key: the log only",
       {{kBegin}, {kUpdatePeople, 1, person_record("SMYTHE", 21)}, {kCommit}},
       1,
       0},
      {"commit of an append: the log only (landing place included)",
       {{kBegin}, {kAppendEvents, 0, event_record("PARTY", "20240301", 7)}, {kCommit}},
       1,
       0},
      {"commit over two tables and three writes: still one log sync",
       {{kBegin},
        {kUpdatePeople, 2, person_record("JONES", 40)},
        {kUpdatePeople, 3, person_record("BROWN", 30)},
        {kUpdateEvents, 1, event_record("OPENING", "20240105", 10)},
        {kCommit}},
       1,
       0},
      {"plain update after the commits: a checkpoint (.dbf, .fpt, .cdx of people and .dbf, .cdx of "
       "events, "
       "which a level of people wrote too; the log before and after the completions), then the "
       ".dbf",
       {{kUpdatePeople, 1, person_record("SMYTHE", 21)}},
       2,
       6},
      {"second plain update: the .dbf alone",
       {{kUpdatePeople, 1, person_record("SMYTHE", 21)}},
       0,
       1},
      {"aborted level: nothing",
       {{kBegin}, {kUpdatePeople, 2, person_record("X", 1)}, {kAbort}},
       0,
       0},
      {"plain update after an abort: the .dbf alone",
       {{kUpdatePeople, 2, person_record("JONES", 40)}},
       0,
       1},
      {"commit of a level that wrote nothing: nothing", {{kBegin}, {kCommit}}, 0, 0},
      {"commit of an update of events alone: the log only",
       {{kBegin}, {kUpdateEvents, 1, event_record("OPENING", "20240106", 11)}, {kCommit}},
       1,
       0},
      {"plain update of people while events has a pending level: no checkpoint of events, the .dbf",
       {{kUpdatePeople, 2, person_record("JONES", 40)}},
       0,
       1},
  };
}

uint32_t server_syncs(const harness::Server& server) {
  harness::SharedView view;
  return view.attach(server.key()) ? __atomic_load_n(&view.info().syncs, __ATOMIC_SEQ_CST) : 0;
}

uint32_t server_log_syncs(const harness::Server& server) {
  harness::SharedView view;
  return view.attach(server.key()) ? __atomic_load_n(&view.info().log_syncs, __ATOMIC_SEQ_CST) : 0;
}

void run_case(RawClient& c, const Case& k) {
  for (const Step& s : k.steps) {
    Reply r;
    switch (s.op) {
      case kBegin:
        r = c.request(CMD_BEGIN, 0);
        ASSERT_GT(r.h.Command, 0) << k.what;
        continue;
      case kCommit:
        r = c.request(CMD_COMMIT, 0);
        break;
      case kAbort:
        c.request(CMD_ABORT, 0, 0, 0, "", "", false);
        ASSERT_TRUE(c.sync());
        continue;
      case kUpdatePeople:
        r = c.request(CMD_UPDATE, 1, s.recno, 0, "", s.image);
        break;
      case kUpdateEvents:
        r = c.request(CMD_UPDATE, 2, s.recno, 0, "", s.image);
        break;
      case kAppendEvents:
        r = c.request(CMD_APPEND, 2, 0, 0, "", s.image);
        break;
    }
    ASSERT_EQ(r.h.Command, 0) << k.what << ": refused with " << r.h.Parm1;
  }
}

void check_syncs(bool use_fsync) {
  ServerHome server(std::string(kConf) + "use_fsync = " + (use_fsync ? "1" : "0") + "\n", false,
                    kNoIdleCheckpoint);
  ASSERT_TRUE(
      make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
  ASSERT_TRUE(
      make_events(server.path("data/events.dbf"), {event_record("OPENING", "20240105", 10)}));
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "events").h.Command, 2);
  for (const Case& k : cases()) {
    const uint32_t before = server_syncs(server), log_before = server_log_syncs(server);
    ASSERT_NO_FATAL_FAILURE(run_case(c, k));
    const uint32_t log_syncs = server_log_syncs(server) - log_before;
    EXPECT_EQ(log_syncs, use_fsync ? k.log_syncs : 0u) << k.what;
    EXPECT_EQ(server_syncs(server) - before - log_syncs, use_fsync ? k.table_syncs : 0u) << k.what;
  }
  c.close_socket();
  server.stop();
  // Every committed record was completed (the last checkpoint ran when the connection
  // ended), nothing was left pending.
  for (const auto& l : read_log(server.path("etc/vexalog.tts"))) EXPECT_EQ(l.rec.Mode, 0);
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/events.dbf"), &why)) << why;
  EXPECT_EQ(table_images(server.path("data/events.dbf")).size(), 2u) << "the append was made once";
}

TEST(CommitSync, CommitSyncsTheLogOnceAndOnlyTheFilesItChanged) { check_syncs(true); }

TEST(CommitSync, WithoutUseFsyncNothingIsSynced) { check_syncs(false); }

// A rule's write made while a COMMIT applies its writes is not in the log: its table goes
// to disk before the commit is answered; the commit's own table waits for a checkpoint.
TEST(CommitSync, WriteOfARuleDuringACommitIsSyncedWithIt) {
  ScriptServer server(
      "alias = people data/people.dbf\nalias = audit data/audit.dbf\nuse_fsync = 1\n"
      "after_append in people call audit_it { 1 }\n",
      "define audit_it() {\n"
      "  vexaBlank(\"audit\");\n"
      "  vexaReplace(\"audit\", \"NAME\", vexaStr(\"people\", \"NAME\"));\n"
      "  vexaAppend(\"audit\");\n"
      "}\n",
      kNoIdleCheckpoint);
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(make_people(server.path("data/audit.dbf"), {}));
  ASSERT_TRUE(server.start()) << server.log_text();
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  const uint32_t before = server_syncs(server);
  ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(c.request(CMD_APPEND, 1, 0, 0, "", person_record("ADAMS", 50)).h.Command, 0);
  ASSERT_EQ(c.request(CMD_COMMIT, 0).h.Command, 0);
  EXPECT_EQ(read_records(server.path("data/audit.dbf")).size(), 1u) << "the rule ran";
  EXPECT_EQ(server_syncs(server) - before, 3u) << "the log, and .dbf and .cdx of audit";
}

// Commits of several connections on one table take its whole-file lock in turn; none
// syncs a table file before it is answered, the log syncs never outnumber the commits,
// and when the connections end every record is completed and on disk.
TEST(CommitSync, ConcurrentCommitsOnOneTableEachSyncTheFilesTheyChanged) {
  constexpr int kClients = 4, kCommits = 8;
  ServerHome server(std::string(kConf) + "use_fsync = 1\n", false, kNoIdleCheckpoint);
  std::vector<Person> rows;
  for (int i = 0; i < kClients * kCommits; i++)
    rows.push_back({std::string("P").append(std::to_string(i)), i});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), rows));
  ASSERT_TRUE(make_events(server.path("data/events.dbf"), {}));
  ASSERT_TRUE(server.start());
  std::vector<RawClient> clients(kClients);
  for (RawClient& c : clients) {
    ASSERT_NO_FATAL_FAILURE(log_in(c, server));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server.key()));
  auto counters = [&] {
    return std::make_pair(__atomic_load_n(&view.info().syncs, __ATOMIC_SEQ_CST),
                          __atomic_load_n(&view.info().log_syncs, __ATOMIC_SEQ_CST));
  };
  const auto before = counters();
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; k++)
    threads.emplace_back([&, k] {
      RawClient& c = clients[(size_t)k];
      for (int i = 0; i < kCommits; i++) {
        const int32_t recno = k * kCommits + i + 1;
        bool ok = c.request(CMD_BEGIN, 0).h.Command > 0 &&
                  c.request(CMD_UPDATE, 1, recno, 0, "",
                            person_record(std::string("C").append(std::to_string(recno)), recno))
                          .h.Command == 0;
        for (int attempt = 0; ok; attempt++) {
          const Reply r = c.request(CMD_COMMIT, 0);
          if (r.h.Command == 0) break;
          ok = r.h.Parm1 == ERR_LOCKED && attempt < 200;  // another commit holds the table
        }
        if (!ok) refused++;
      }
    });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(refused.load(), 0);
  const auto after = counters();
  const uint32_t log_syncs = after.second - before.second;
  const uint32_t table_syncs = (after.first - before.first) - log_syncs;
  EXPECT_EQ(table_syncs, 0u) << "no table file is synced on the way of a commit";
  EXPECT_GE(log_syncs, 1u);
  EXPECT_LE(log_syncs, (uint32_t)(kClients * kCommits));
  for (auto& c : clients) c.close_socket();
  server.stop();
  for (const auto& l : read_log(server.path("etc/vexalog.tts")))
    EXPECT_EQ(l.rec.Mode, 0) << "completed at the end";
  const auto images = table_images(server.path("data/people.dbf"));
  ASSERT_EQ(images.size(), (size_t)(kClients * kCommits));
  for (int r = 1; r <= kClients * kCommits; r++)
    EXPECT_EQ(images[(size_t)r - 1], person_record(std::string("C").append(std::to_string(r)), r))
        << "record " << r;
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
}

// The group sync in one home: a status segment of our own, the log a temporary file.
class LogSync : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, sizeof(ServerInfo), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    info_ = static_cast<ServerInfo*>(p);
    saved_info_ = shm.info;
    shm.info = info_;
    saved_fsync_ = server_config.use_fsync;
    server_config.use_fsync = 1;
    char tmpl[] = "/tmp/vexalogsyncXXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    shm.info = saved_info_;
    server_config.use_fsync = saved_fsync_;
    munmap(info_, sizeof(ServerInfo));
    unlink(path_.c_str());
  }
  int open_log() const { return open(path_.c_str(), O_RDWR); }
  uint32_t syncs() const { return __atomic_load_n(&info_->syncs, __ATOMIC_SEQ_CST); }
  // Takes (F_WRLCK) or gives back (F_UNLCK) the sync leader's lock through `fd`.
  static bool leader_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = TTS_SYNC_LEADER_BYTE;
    fl.l_len = 1;
    return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
  }
  // Forks four committers: each writes its record and asks for a log sync, then exits 0
  // when the sync succeeded. Their pids.
  std::vector<pid_t> start_committers() const {
    std::vector<pid_t> children;
    for (int i = 0; i < 4; i++) {
      const pid_t pid = fork();
      if (pid == 0) {
        const int fd = open_log();
        const bool ok = fd >= 0 && pwrite(fd, "record", 6, 6 * i) == 6 && tts_log_sync(fd) == 0;
        _exit(ok ? 0 : 1);
      }
      children.push_back(pid);
    }
    return children;
  }

  ServerInfo* info_ = nullptr;
  ServerInfo* saved_info_ = nullptr;
  int32_t saved_fsync_ = 0;
  std::string path_;
};

// Four processes commit while a fifth makes a sync: when it ends, one of them syncs for
// all four (they took their tickets after their writes), the others find theirs covered.
TEST_F(LogSync, ConcurrentCommitsShareOneLogSync) {
  const int leader = open_log();
  ASSERT_GE(leader, 0);
  ASSERT_TRUE(leader_lock(leader, F_WRLCK));
  const std::vector<pid_t> children = start_committers();
  ASSERT_TRUE(harness::wait_until(
      [&] { return __atomic_load_n(&info_->log_sync_tickets, __ATOMIC_SEQ_CST) == 4; }));
  usleep(100000);  // every one of them waits for the lock's holder by now
  EXPECT_EQ(syncs(), 0u) << "nobody syncs while the lock is held";
  ASSERT_TRUE(leader_lock(leader, F_UNLCK));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(syncs(), 1u) << "one sync covered the four commits";
  EXPECT_EQ(info_->log_synced_ticket, 4u);
  close(leader);
}

// A leader that dies in its sync gives its lock back with its process but wakes nobody:
// the waiters look again on their own, one of them syncs for all, and none is left
// waiting.
TEST_F(LogSync, WaitersGoOnWhenTheLeaderDiesMidSync) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t leader = fork();
  if (leader == 0) {
    const bool ok = leader_lock(open_log(), F_WRLCK);
    if (write(ready[1], ok ? "y" : "n", 1) != 1) _exit(1);
    pause();  // "syncing" until it is killed
    _exit(0);
  }
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  const std::vector<pid_t> children = start_committers();
  ASSERT_TRUE(harness::wait_until(
      [&] { return __atomic_load_n(&info_->log_sync_tickets, __ATOMIC_SEQ_CST) == 4; }));
  usleep(50000);
  EXPECT_EQ(syncs(), 0u) << "nobody syncs while the dying leader holds the lock";
  kill(leader, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  for (pid_t pid : children) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(syncs(), 1u) << "one sync covered the four commits";
  EXPECT_EQ(info_->log_synced_ticket, 4u);
  close(ready[0]);
  close(ready[1]);
}

// A write outside the log syncs the log only while a registered change may not be on
// disk; tickets wrap around without losing that.
TEST_F(LogSync, PendingChangesAreSyncedOnceAndOnlyThen) {
  const int fd = open_log();
  ASSERT_GE(fd, 0);
  for (uint32_t start : {0u, 0xFFFFFFFEu}) {
    info_->log_sync_tickets = info_->log_synced_ticket = start;
    const uint32_t base = syncs();
    EXPECT_EQ(tts_log_sync_pending(fd), 0);
    EXPECT_EQ(syncs() - base, 0u) << "nothing registered: no sync";
    tts_log_changed();
    tts_log_changed();
    EXPECT_EQ(tts_log_sync_pending(fd), 0);
    EXPECT_EQ(syncs() - base, 1u) << "registered changes: one sync";
    EXPECT_EQ(tts_log_sync_pending(fd), 0);
    EXPECT_EQ(syncs() - base, 1u) << "already on disk: no second sync";
    EXPECT_EQ(tts_log_sync(fd), 0);
    EXPECT_EQ(syncs() - base, 2u) << "an explicit sync always covers its own ticket";
  }
  server_config.use_fsync = 0;
  const uint32_t base = syncs();
  tts_log_changed();
  EXPECT_EQ(tts_log_sync(fd), 0);
  EXPECT_EQ(tts_log_sync_pending(fd), 0);
  EXPECT_EQ(syncs(), base) << "without use_fsync the log is never synced";
  close(fd);
}

}  // namespace
