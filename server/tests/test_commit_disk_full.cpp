// Commits on a full data disk. A transfer (two updates of `acct`, an append to `hist`)
// whose writes meet the full disk is never half applied and never loses what was
// acknowledged: the COMMIT sets the space of its writes aside before its mark, so on a
// full disk it is refused (-125, nothing applied, the level open for ABORT or another
// try); a commit whose writes cannot be finished after its mark (its process killed,
// and the finisher meeting the full disk) keeps its slot, guards and record locks until
// the server has finished it whole once space returns: no other commit writes those
// tables before, and its append lands where it recorded it. Every client keeps a ledger
// of the commits the server acknowledged; the tables are checked against it while the
// disk is full, after space returns, after a clean restart and after a crash. The full
// disk is the file layer's full-disk seam (test builds only), and a real small tmpfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/file_fault.h"
#include "tts_fixture.h"
#include "util/vexaerr_codes.h"

using namespace vexatest;

namespace {

constexpr int kAccounts = 8;
constexpr int kOpening = 500;
constexpr const char* kConf =
    "alias = acct data/acct.dbf\nalias = hist data/hist.dbf\nuse_fsync = 1\n";

int32_t balance_of(const std::string& image) {
  return image.size() >= 24 ? std::atoi(image.substr(21, 3).c_str()) : -1;
}

std::string history_row(int n) {
  return event_record("T" + std::to_string(n), "20240301", n % 1000);
}

struct Transfer {
  int n;
  int32_t from, to;
};

// The acknowledged transfers and the checks of the tables against them.
struct Ledger {
  std::vector<Transfer> acknowledged;
  std::mutex m;

  void add(const Transfer& t) {
    std::lock_guard<std::mutex> g(m);
    acknowledged.push_back(t);
  }
  // The tables as the server left them (read with the engine in this process).
  void check(const ServerHome& server, const char* when) {
    SCOPED_TRACE(when);
    std::map<int32_t, int32_t> expected;
    for (int i = 1; i <= kAccounts; i++) expected[i] = kOpening;
    for (const Transfer& t : acknowledged) expected[t.from]--, expected[t.to]++;
    const auto accounts = table_images(server.path("data/acct.dbf"));
    ASSERT_EQ(accounts.size(), (size_t)kAccounts);
    for (int i = 1; i <= kAccounts; i++)
      EXPECT_EQ(balance_of(accounts[(size_t)i - 1]), expected[i]) << "account " << i;
    const auto history = table_images(server.path("data/hist.dbf"));
    std::multiset<std::string> rows(history.begin(), history.end());
    for (const Transfer& t : acknowledged)
      EXPECT_EQ(rows.count(history_row(t.n)), 1u) << "transfer " << t.n;
    EXPECT_EQ(history.size(), acknowledged.size()) << "one history row per acknowledged transfer";
  }
  // The same through the server (while it runs): balances and history count.
  void check_live(RawClient& c, const char* when) {
    SCOPED_TRACE(when);
    std::map<int32_t, int32_t> expected;
    for (int i = 1; i <= kAccounts; i++) expected[i] = kOpening;
    std::lock_guard<std::mutex> g(m);
    for (const Transfer& t : acknowledged) expected[t.from]--, expected[t.to]++;
    for (int i = 1; i <= kAccounts; i++)
      EXPECT_EQ(balance_of(c.request(CMD_GOTO, 1, i).data), expected[i]) << "account " << i;
    EXPECT_EQ(c.request(CMD_RECORD_COUNT, 2).h.Parm2, (int32_t)acknowledged.size());
  }
};

void connect(RawClient& c, const ServerHome& server) {
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "acct").h.Command, 1);
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "hist").h.Command, 2);
}

// The journal writes of one transfer; 0 or the refusal's code.
int32_t transfer_writes(RawClient& c, const Transfer& t) {
  Reply r = c.request(CMD_BEGIN, 0);
  if (r.h.Command != 1) return r.ok ? r.h.Parm1 : -1;
  for (int32_t rec : {std::min(t.from, t.to), std::max(t.from, t.to)}) {
    r = c.request(CMD_LOCK, 1, rec);
    if (r.h.Command != 0) return r.ok ? r.h.Parm1 : -1;
  }
  const int32_t a = balance_of(c.request(CMD_GOTO, 1, t.from).data),
                b = balance_of(c.request(CMD_GOTO, 1, t.to).data);
  for (const Reply& w :
       {c.request(CMD_UPDATE, 1, t.from, 0, "",
                  person_record("ACCT" + std::to_string(t.from), a - 1)),
        c.request(CMD_UPDATE, 1, t.to, 0, "", person_record("ACCT" + std::to_string(t.to), b + 1)),
        c.request(CMD_APPEND, 2, 0, 0, "", history_row(t.n))})
    if (w.h.Command != 0) return w.ok ? w.h.Parm1 : -1;
  return 0;
}

// One whole transfer; the outcome's code (0 acknowledged). A refused one is aborted, and
// the transfer returns once the server has handled the abort and the unlock (they have no
// reply), so the next transfer of another client never meets this one's locks.
int32_t transfer(RawClient& c, const Transfer& t, Ledger& ledger) {
  int32_t code = transfer_writes(c, t);
  if (code == 0) {
    const Reply r = c.request(CMD_COMMIT, 0);
    code = !r.ok ? -1 : r.h.Command == 0 ? 0 : r.h.Parm1;
  }
  if (code == 0 || code == ERR_COMMIT_UNFINISHED)
    ledger.add(t);  // committed: the server finishes it
  else if (code != -1)
    c.request(CMD_ABORT, 0, 0, 0, "", "", false);
  c.request(CMD_UNLOCK_ALL, 1, 0, 0, "", "", false);
  c.sync();
  return code;
}

std::vector<Person> accounts() {
  std::vector<Person> rows;
  for (int i = 1; i <= kAccounts; i++) rows.push_back({"ACCT" + std::to_string(i), kOpening});
  return rows;
}

// Restarts the server cleanly, then after a crash, checking the ledger after each.
void restart_and_crash(ServerHome& server, Ledger& ledger) {
  ASSERT_TRUE(server.stop());
  ledger.check(server, "after a clean stop");
  const size_t log_from = server.log_text().size();
  ASSERT_TRUE(server.start()) << server.log_text();
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(connect(c, server));
    ledger.check_live(c, "after a restart");
    ASSERT_EQ(transfer(c, {9000, 5, 6}, ledger), 0);
  }
  crash_server(server);
  ASSERT_TRUE(server.start()) << server.log_text();
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(connect(c, server));
    ledger.check_live(c, "after a crash");
  }
  ASSERT_TRUE(server.stop());
  ledger.check(server, "after the crash and a clean stop");
  EXPECT_EQ(server.log_text().find("Error occured during rollforwarding", log_from),
            std::string::npos)
      << server.log_text();
}

class SeamDiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_fault_available()) GTEST_SKIP() << "this build has no full-disk seam";
    char name[] = "/tmp/vexafaultsXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    control_ = name;
    ASSERT_EQ(0, file_fault_create(control_.c_str()));
  }
  void TearDown() override {
    file_fault_disarm();
    server_.reset();
    if (!control_.empty()) unlink(control_.c_str());
  }
  void start(std::map<std::string, std::string> env = {}) {
    env[FILE_FAULT_ENV] = control_;
    server_ = std::make_unique<TtsHome>(kConf, env);
    ASSERT_TRUE(make_people(server_->path("data/acct.dbf"), accounts()));
    ASSERT_TRUE(make_events(server_->path("data/hist.dbf"), {}));
    ASSERT_TRUE(server_->start());
  }
  std::unique_ptr<TtsHome> server_;
  std::string control_;
  Ledger ledger_;
};

// On a full disk every transfer is refused before its mark with the full disk's code and
// nothing of it applied; the server log names the file once; when space returns the same
// transfers go through.
TEST_F(SeamDiskFull, TransfersAreRefusedWholeWithTheDiskFullCode) {
  ASSERT_NO_FATAL_FAILURE(start());
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(connect(a, *server_));
  ASSERT_NO_FATAL_FAILURE(connect(b, *server_));
  ASSERT_EQ(transfer(a, {0, 1, 2}, ledger_), 0);
  file_fault_arm(0);
  int n = 1;
  const int64_t failures_before = file_fault_failures();
  // The space set aside ahead of need runs out after some transfers.
  for (int tries = 0; tries < 3000 && file_fault_failures() == failures_before; tries++, n++) {
    const int32_t code = transfer(a, {n, n % 2 ? 2 : 3, n % 2 ? 3 : 2}, ledger_);
    ASSERT_TRUE(code == 0 || code == ERR_DISK_FULL) << code;
  }
  ASSERT_GT(file_fault_failures(), failures_before) << "the disk never filled";
  for (int i = 0; i < 10; i++, n++) {
    EXPECT_EQ(transfer(i % 2 ? a : b, {n, 3 + i % 2, 5 + i % 3}, ledger_), ERR_DISK_FULL);
    ledger_.check_live(a, "while the disk is full");
  }
  const std::string log = server_->log_text();
  size_t lines = 0;
  for (size_t at = log.find("Disk full:"); at != std::string::npos;
       at = log.find("Disk full:", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << "one line for the episode: " << log;
  EXPECT_NE(log.find("data/"), std::string::npos) << "the line names the file";
  file_fault_disarm();
  for (int i = 0; i < 5; i++, n++)
    EXPECT_EQ(transfer(b, {n, 3, 4}, ledger_), 0) << "after space returned";
  ledger_.check_live(a, "after space returned");
  EXPECT_TRUE(server_->log_has("Space returned"));
  a.close_socket();
  b.close_socket();
  ASSERT_NO_FATAL_FAILURE(restart_and_crash(*server_, ledger_));
}

bool level_marked(const ServerHome& server) {
  for (const auto& l : read_log(server.path("etc/vexalog.tts")))
    if (l.rec.Pid > 0 && l.rec.Connection == l.rec.Pid) return true;
  return false;
}

// A commit killed after its mark while the disk is full: the server's finisher cannot
// apply it, says so, and keeps trying; meanwhile no other commit writes its tables (its
// record locks and its append guard stay), and once space returns it is finished whole,
// its append where it recorded it, within seconds.
TEST_F(SeamDiskFull, CommitKilledAfterItsMarkIsFinishedWholeOnceSpaceReturns) {
  ASSERT_NO_FATAL_FAILURE(
      start({{"VEXA_TTS_GAP_PAUSE_MS", "3000"}, {"VEXA_CHECKPOINT_IDLE_MS", "600000"}}));
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(connect(a, *server_));
  ASSERT_NO_FATAL_FAILURE(connect(b, *server_));
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server_->key()));
  const std::vector<pid_t> before = view.used_pids();
  const Transfer killed{0, 1, 2};
  ASSERT_EQ(transfer_writes(a, killed), 0);
  ASSERT_TRUE(a.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
  ASSERT_TRUE(harness::wait_until([&] { return level_marked(*server_); }, 5000));
  // The mark is durable: the transfer is committed, whatever becomes of its process.
  ledger_.add(killed);
  file_fault_arm(0);
  // a's worker: the slot whose commit state shows it applying.
  pid_t worker = 0;
  for (int i = 1; i < view.info().slots; i++)
    if (view.slot(i).pid > 0 && view.slot(i).commit_state == COMMIT_APPLYING)
      worker = view.slot(i).pid;
  ASSERT_GT(worker, 0);
  kill(worker, SIGKILL);
  ASSERT_TRUE(server_->log_has("Error occured during rollforwarding", 15000))
      << server_->log_text();
  // Other transfers wait for it: refused, nothing of them applied.
  for (const Transfer& t : {Transfer{1, 3, 4}, Transfer{2, 2, 5}}) {
    const int32_t code = transfer(b, t, ledger_);
    EXPECT_NE(code, 0) << "transfer " << t.n << " went through before the unfinished commit";
    EXPECT_NE(code, ERR_COMMIT_UNFINISHED);
  }
  EXPECT_EQ(b.request(CMD_RECORD_COUNT, 2).h.Parm2, 0) << "nothing was appended to hist";
  file_fault_disarm();
  // Within seconds the finisher's next try finishes it.
  EXPECT_TRUE(
      harness::wait_until([&] { return b.request(CMD_RECORD_COUNT, 2).h.Parm2 == 1; }, 20000))
      << server_->log_text();
  EXPECT_EQ(table_images(server_->path("data/hist.dbf")).at(0), history_row(killed.n))
      << "landed where recorded";
  ASSERT_TRUE(harness::wait_until([&] { return transfer(b, {3, 3, 4}, ledger_) == 0; }, 10000));
  ledger_.check_live(b, "after space returned");
  a.close_socket();
  b.close_socket();
  (void)before;
  ASSERT_NO_FATAL_FAILURE(restart_and_crash(*server_, ledger_));
}

// A commit whose log sync fails (the device refuses its write-back) is never answered as
// done: its mark may not be on disk. It is answered as recorded and left to the server,
// which finishes it once syncs go through again; nothing of it is lost or doubled, after a
// restart and after a crash too.
TEST_F(SeamDiskFull, ACommitWhoseLogSyncFailsIsNotAnsweredAsDone) {
  ASSERT_NO_FATAL_FAILURE(start());
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(connect(a, *server_));
  ASSERT_NO_FATAL_FAILURE(connect(b, *server_));
  ASSERT_EQ(transfer(a, {0, 1, 2}, ledger_), 0);
  file_fault_fail_every_sync(true);
  EXPECT_EQ(transfer(a, {1, 3, 4}, ledger_), ERR_COMMIT_UNFINISHED);
  EXPECT_TRUE(server_->log_has("the log's sync failed")) << server_->log_text();
  file_fault_fail_every_sync(false);
  // The server finishes it: b sees it whole within seconds.
  EXPECT_TRUE(harness::wait_until(
      [&] {
        return b.request(CMD_RECORD_COUNT, 2).h.Parm2 == 2 &&
               balance_of(b.request(CMD_GOTO, 1, 4).data) == kOpening + 1;
      },
      20000))
      << server_->log_text();
  ASSERT_TRUE(harness::wait_until([&] { return transfer(b, {2, 5, 6}, ledger_) == 0; }, 10000));
  ledger_.check_live(b, "after syncs went through again");
  a.close_socket();
  b.close_socket();
  ASSERT_NO_FATAL_FAILURE(restart_and_crash(*server_, ledger_));
}

// ---- a real small file system ------------------------------------------------------------

bool private_mounts() {
  static const bool ok =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// Several clients transfer while data/ (a 320 KiB tmpfs) fills up: every COMMIT either
// goes through or is refused with the full disk's code; the ledgers agree with the
// tables while the disk is full, after space returns, after a restart and after a crash.
TEST(RealDiskFull, ConcurrentTransfersOnAFullFileSystemKeepTheLedger) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (needs CAP_SYS_ADMIN)";
  ServerHome server(kConf);
  const std::string data = server.path("data");
  if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=320k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{data};
  ASSERT_TRUE(make_people(server.path("data/acct.dbf"), accounts()));
  ASSERT_TRUE(make_events(server.path("data/hist.dbf"), {}));
  ASSERT_TRUE(server.start());
  Ledger ledger;
  constexpr int kClients = 4;
  std::atomic<int> full{0}, other{0}, next{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; k++)
    threads.emplace_back([&, k] {
      RawClient c;
      connect(c, server);
      for (int i = 0; i < 4000 && full.load() < 40; i++) {
        const int n = next++;
        // Each client its own two accounts, back and forth: no record lock is refused.
        const int32_t from = 2 * k + 1 + i % 2, to = 2 * k + 2 - i % 2;
        const int32_t code = transfer(c, {n, from, to}, ledger);
        if (code == ERR_DISK_FULL)
          full++;
        else if (code != 0 && other++ < 5)
          std::fprintf(stderr, "client %d: transfer %d refused with %d\n", k, n, code);
      }
    });
  for (std::thread& t : threads) t.join();
  ASSERT_GE(full.load(), 40) << "the file system never filled";
  EXPECT_EQ(other.load(), 0) << "refusals other than the full disk's: " << server.log_text();
  {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(connect(c, server));
    ledger.check_live(c, "while the disk is full");
    ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(transfer(c, {next++, 1, 2}, ledger), 0) << "after space returned";
    ledger.check_live(c, "after space returned");
  }
  ASSERT_NO_FATAL_FAILURE(restart_and_crash(server, ledger));
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/acct.dbf"), &why)) << why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/hist.dbf"), &why)) << why;
}

// Fills the file system of `dir` with a file of its own; false when it could not.
bool fill_up(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
  return true;
}

// The transaction log (etc/, a tmpfs) fills up while data/ has room: a transaction's
// write is refused with the full disk's code and nothing of it stays, the server log
// names the log file once, and once space returns transfers go through.
TEST(RealDiskFull, AFullTransactionLogRefusesWritesAndSaysSo) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (needs CAP_SYS_ADMIN)";
  ServerHome server(kConf);
  const std::string etc = server.path("etc");
  if (mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{etc};
  server.write_conf(kConf);
  ASSERT_TRUE(make_people(server.path("data/acct.dbf"), accounts()));
  ASSERT_TRUE(make_events(server.path("data/hist.dbf"), {}));
  ASSERT_TRUE(server.start()) << server.log_text();
  Ledger ledger;
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(connect(c, server));
  ASSERT_EQ(transfer(c, {0, 1, 2}, ledger), 0);
  ASSERT_TRUE(fill_up(etc));
  // The log's last page of the file system still takes some records.
  int n = 1;
  for (int32_t code = 0; code == 0 && n < 400; n++) {
    code = transfer(c, {n, n % 2 ? 2 : 3, n % 2 ? 3 : 2}, ledger);
    ASSERT_TRUE(code == 0 || code == ERR_DISK_FULL) << code;
  }
  ASSERT_LT(n, 400) << "the log never filled";
  for (int i = 0; i < 5; i++, n++)
    EXPECT_EQ(transfer(c, {n, 2, 3}, ledger), ERR_DISK_FULL) << "transfer " << n;
  ledger.check_live(c, "while the log's disk is full");
  // One line per episode: a smaller record that still fits the log's last page ends one.
  const std::string log = server.log_text();
  auto count = [&](const std::string& what) {
    size_t lines = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) lines++;
    return lines;
  };
  EXPECT_GE(count("Disk full:"), 1u) << log;
  EXPECT_LE(count("Disk full:"), count("Space returned") + 1) << log;
  EXPECT_NE(log.find("vexalog.tts"), std::string::npos) << "the line names the log file: " << log;
  ASSERT_EQ(unlink((etc + "/filler").c_str()), 0);
  for (int i = 0; i < 3; i++, n++)
    EXPECT_EQ(transfer(c, {n, 3, 4}, ledger), 0) << "after space returned";
  ledger.check_live(c, "after space returned");
  EXPECT_TRUE(server.log_has("Space returned"));
  c.close_socket();
  ASSERT_NO_FATAL_FAILURE(restart_and_crash(server, ledger));
}

}  // namespace
