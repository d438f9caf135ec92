// The library against a real vexad, over TCP and over the UNIX-domain socket: a table the
// engine created (with a memo, a C(300) field and a production index), every field type
// written and read back, from this process and from a second one, tags, seeks, locks and
// memos. Requests the server does not offer yet (-1011) skip their part.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "client/vexa.h"
#include "engine/cdx_index.h"
#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/table.h"

#ifdef VEXAD_PATH
#include "server/tests/server_harness.h"
#include "server/tests/syscall_count.h"

namespace {

const char* const kConf =
    "alias = people data/people.dbf\n"
    "alias = fresh data/fresh.dbf\n"
    "event = PRICES\n";

// people: every field type and a production index with the tags NAME and AGE.
bool create_people(const std::string& home) {
  mkdir((home + "/data").c_str(), 0700);
  EngineSettings settings;
  settings_init(&settings);
  index_module_install();
  const FieldDef fields[] = {{"NAME", 'C', 20, 0},  {"AGE", 'N', 3, 0},    {"PRICE", 'N', 8, 2},
                             {"RATE", 'F', 10, 3},  {"BORN", 'D', 8, 0},   {"OK", 'L', 1, 0},
                             {"NOTES", 'M', 10, 0}, {"WIDE", 'C', 300, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0},
                         {"AGE", "AGE", nullptr, 0, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&settings, (home + "/data/people.dbf").c_str(), fields, tags);
  bool ok = t != nullptr;
  if (!t) std::fprintf(stderr, "cannot create people: %d\n", engine_get_error(&settings));
  if (t) table_close(t);
  settings_release(&settings);
  return ok;
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<harness::Server>(
        kConf + std::string("create_allow = ") + harness::current_user() + "\n", true);
    ASSERT_TRUE(create_people(server_->home()));
    ASSERT_TRUE(server_->start()) << server_->log_text();
    use_tcp();
  }
  void TearDown() override {
    unsetenv("VEXAHOST");
    unsetenv("VEXAPORT");
    unsetenv("VEXASOCKET");
    server_.reset();
  }
  void use_tcp() {
    setenv("VEXAHOST", "127.0.0.1", 1);
    setenv("VEXAPORT", std::to_string(server_->port()).c_str(), 1);
  }
  void use_unix() {
    unsetenv("VEXAHOST");
    setenv("VEXASOCKET", server_->socket_path().c_str(), 1);
  }
  std::unique_ptr<harness::Server> server_;
};

void fill_person(ClientTable* t, const char* name, int age) {
  vexaBlank(t);
  vexaAssign(vexaField(t, "NAME"), name);
  vexaAssign_long(vexaField(t, "AGE"), age);
  vexaAssign_double(vexaField(t, "PRICE"), 12.5);
  vexaAssign_double(vexaField(t, "RATE"), -0.125);
  vexaAssign(vexaField(t, "BORN"), "19991231");
  vexaAssign_char(vexaField(t, "OK"), 'T');
  std::string wide(300, 'w');
  wide[299] = 'Z';
  vexaAssign(vexaField(t, "WIDE"), wide.c_str());
}

TEST_F(RealServer, WritesEveryFieldTypeAndReadsItBackFromASecondProcess) {
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0) << vexaErr_Text(vexaErrno());
  ClientTable* t = vexaOpen(s, "people", 0);
  ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
  EXPECT_EQ(t->reclen, 1 + 20 + 3 + 8 + 10 + 8 + 1 + 10 + 300);
  EXPECT_EQ(vexaField(t, "WIDE")->length, 300);
  EXPECT_EQ(t->reccount, 0);

  const struct {
    const char* name;
    int age;
  } people[] = {{"Smith", 42}, {"Adams", 30}, {"Jones", 55}};
  for (const auto& p : people) {
    fill_person(t, p.name, p.age);
    ASSERT_EQ(vexaAppend(t), 0) << vexaErr_Text(vexaErrno());
  }
  EXPECT_EQ(t->recno, 3);
  EXPECT_EQ(vexaReccount(t), 3);
  const char memo[] = "first line\nsecond line";
  ASSERT_EQ(vexaGo(t, 1), 0);
  ASSERT_GE(vexaReplaceMemo(t, "NOTES", memo, sizeof memo - 1), 0) << vexaErr_Text(vexaErrno());
  vexaShutdown(s);

  pid_t child = fork();
  if (child == 0) {
    // A second process with its own connection: exit status 0 when all reads back.
    int c = vexaConnect(nullptr);
    ClientTable* r = c > 0 ? vexaOpen(c, "people", 0) : nullptr;
    if (!r || vexaGo(r, 1) != 0) _exit(10);
    if (std::string(vexaStr(vexaField(r, "NAME"))) != "Smith               ") _exit(11);
    if (vexaLong(vexaField(r, "AGE")) != 42) _exit(12);
    if (vexaDouble(vexaField(r, "PRICE")) != 12.5) _exit(13);
    if (vexaDouble(vexaField(r, "RATE")) != -0.125) _exit(14);
    if (vexaLong(vexaField(r, "BORN")) != vexaLong(vexaField(r, "BORN")) ||
        std::string(vexaStr(vexaField(r, "BORN"))) != "19991231")
      _exit(15);
    if (vexaChar(vexaField(r, "OK")) != 'T') _exit(16);
    std::string wide = vexaStr(vexaField(r, "WIDE"));
    if (wide.size() != 300 || wide[299] != 'Z') _exit(17);
    int32_t len = 0;
    const char* m = vexaMemoValue(r, "NOTES", &len);
    if (!m || std::string(m, len) != "first line\nsecond line") _exit(18);
    vexaShutdown(c);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RealServer, TagsSeeksAndLocksOverTheUnixSocket) {
  use_unix();
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0) << vexaErr_Text(vexaErrno());
  ClientTable* t = vexaOpen(s, "people", 0);
  ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
  for (auto [name, age] : {std::pair{"Smith", 42}, {"Adams", 30}, {"Jones", 55}}) {
    fill_person(t, name, age);
    ASSERT_EQ(vexaAppend(t), 0) << vexaErr_Text(vexaErrno());
  }
  TagSpec* tags = vexaTaginfo(t);
  ASSERT_NE(tags, nullptr) << vexaErr_Text(vexaErrno());
  ASSERT_EQ(t->ntags, 2);
  EXPECT_EQ(std::string(tags[0].name) + "," + tags[1].name, "AGE,NAME");  // directory order
  EXPECT_STREQ(tags[1].expr, "NAME");
  EXPECT_EQ(tags[2].name[0], '\0');

  EXPECT_EQ(vexaSeek(t, "Jones"), -1);
  EXPECT_EQ(vexaErrno(), -330);
  vexaSetTag(t, "NAME");
  ASSERT_EQ(vexaTop(t), 0);
  EXPECT_EQ(std::string(vexaStr(vexaField(t, "NAME"))).substr(0, 5), "Adams");
  ASSERT_EQ(vexaSkip(t, 1), 0);
  EXPECT_EQ(std::string(vexaStr(vexaField(t, "NAME"))).substr(0, 5), "Jones");
  EXPECT_EQ(vexaSeek(t, "Smith"), 0);
  EXPECT_EQ(t->recno, 1);
  EXPECT_EQ(vexaSeek(t, "Brown"), 2);  // positioned after the key, on Jones
  EXPECT_EQ(t->recno, 3);
  EXPECT_EQ(vexaSkip(t, 1), 0);
  EXPECT_EQ(vexaSkip(t, 1), -1);
  EXPECT_EQ(vexaErrno(), -103);

  // A record lock keeps another connection from writing the record.
  EXPECT_EQ(vexaLock(t, 2), 0);
  // The other connection is a raw client: in this process both would share one handle.
  harness::Client raw;
  ASSERT_TRUE(raw.connect_unix(server_->socket_path()));
  ASSERT_EQ(raw.login(), 0);
  ASSERT_EQ(raw.request(CMD_OPEN, 0, "people").h.Command, t->handle);
  PacketHeader h{};
  h.Command = CMD_LOCK;
  h.Parm1 = t->handle;
  h.Recno = 2;
  ASSERT_TRUE(raw.send(h, ""));
  harness::Reply refused = raw.receive();
  EXPECT_EQ(refused.h.Command, -1);
  EXPECT_EQ(refused.h.Parm1, -50);
  EXPECT_EQ(vexaUnlock(t, 2), 0);
  vexaShutdown(s);
}

// One exchange on the fast path is one send and one recv over TCP: no poll before the
// request, none for the reply, no second read for the reply's data. Over the UNIX socket the
// reply is waited for with a poll and then received (3 calls): a receive that slept there
// would be woken for nothing when the server reads the request. Either way an exchange
// sleeps at most once (the child's voluntary context switches, counted without the tracer).
TEST_F(RealServer, ASeekCostsTheLibraryItsSystemCallsAndOneSleepAtMost) {
  const struct {
    const char* via;
    bool unix_socket;
    long calls_per_seek;
  } cases[] = {{"tcp", false, 2}, {"unix", true, 3}};
  bool untraced = false;  // strace is not installed or may not attach: calls not counted
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    if (c.unix_socket)
      use_unix();
    else
      use_tcp();
    constexpr int kSeeks = 200;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int s = vexaConnect(nullptr);
      ClientTable* t = s > 0 ? vexaOpen(s, "people", 0) : nullptr;
      bool ok = t != nullptr;
      if (ok) {
        fill_person(t, "Smith", 42);
        vexaSetTag(t, "NAME");
        ok = vexaSeek(t, "Smith") == 0 || (vexaAppend(t) == 0 && vexaSeek(t, "Smith") == 0);
      }
      // The sleeps of kSeeks exchanges, untraced: voluntary context switches.
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      for (int i = 0; ok && i < kSeeks; i++) ok = vexaSeek(t, "Smith") == 0;
      getrusage(RUSAGE_SELF, &after);
      const long sleeps = after.ru_nvcsw - before.ru_nvcsw;
      char b = ok ? 1 : 0;
      if (write(ready[1], &b, 1) != 1 || write(ready[1], &sleeps, sizeof sleeps) != sizeof sleeps ||
          !ok || read(go[0], &b, 1) != 1)
        _exit(1);
      for (int i = 0; i < kSeeks; i++)
        if (vexaSeek(t, "Smith") != 0) _exit(2);
      if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) _exit(3);
      vexaShutdown(s);
      _exit(0);
    }
    char b = 0;
    long sleeps = -1;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(read(ready[0], &sleeps, sizeof sleeps), (ssize_t)sizeof sleeps);
    ASSERT_EQ(b, 1) << "the child could not connect, append and seek";
    vexatest::SyscallCounter counter;
    const bool counting = counter.start(child);
    ASSERT_EQ(write(go[1], &b, 1), 1);
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    const long total = counting ? counter.stop() : -1;
    ASSERT_EQ(write(go[1], &b, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    close(go[1]);
    // At most one sleep per exchange (the wait for the reply), with a little room for a
    // page fault or a timer; a receive woken for nothing sleeps twice.
    EXPECT_LE(sleeps, kSeeks + kSeeks / 4) << sleeps << " sleeps in " << kSeeks << " exchanges";
    if (!counting) {
      untraced = true;
      continue;
    }
    ASSERT_GT(total, 0);
    // One more each for the child's read of `go` and its write of `ready`.
    EXPECT_LE(counter.without_memory_management(), c.calls_per_seek * kSeeks + 4)
        << counter.summary();
  }
  if (untraced) GTEST_SKIP() << "strace is not installed or may not attach";
}

TEST_F(RealServer, InsertModifyAndDeleteThroughTheLibrary) {
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaInsert(s, "people", "NAME,AGE,PRICE,OK", "Lee,33,9.99,F");
  ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
  ASSERT_EQ(vexaErrno(), 0) << vexaErr_Text(vexaErrno());
  int32_t recno = t->recno;
  ASSERT_EQ(vexaGo(t, recno), 0);
  EXPECT_EQ(vexaLong(vexaField(t, "AGE")), 33);
  EXPECT_EQ(vexaModify(s, "people", "AGE", "34"), t);
  ASSERT_EQ(vexaGo(t, recno), 0);
  EXPECT_EQ(vexaLong(vexaField(t, "AGE")), 34);
  EXPECT_EQ(vexaDelete(t), 0);
  ASSERT_EQ(vexaGo(t, recno), 0);
  EXPECT_EQ(vexaDeleted(t), 1);
  EXPECT_EQ(vexaRecall(t, recno), 0);
  ASSERT_EQ(vexaGo(t, recno), 0);
  EXPECT_EQ(vexaDeleted(t), 0);
  EXPECT_STREQ(vexaAliasList(s), " people, fresh, ");
  vexaShutdown(s);
}

TEST_F(RealServer, CreateByTextAndEventsBetweenTwoClients) {
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  // A key longer than 240 bytes is refused, with nothing left behind.
  EXPECT_EQ(vexaCreateDBF(s, "fresh", "NAME(C:255)", "BYNAME(NAME)"), nullptr);
  EXPECT_EQ(vexaErrno(), -910);
  ClientTable* t =
      vexaCreateDBF(s, "fresh", "NAME(C:255);AGE(N:3);BORN(D);OK(L);NOTES(M)", "BYAGE(AGE)");
  if (!t && vexaErrno() == -1011) {
    vexaShutdown(s);
    GTEST_SKIP() << "the server does not create tables yet";
  }
  ASSERT_NE(t, nullptr) << vexaErr_Text(vexaErrno());
  EXPECT_EQ(vexaField(t, "NAME")->length, 255);
  EXPECT_EQ(vexaField(t, "BORN")->length, 8);
  EXPECT_EQ(vexaField(t, "NOTES")->offset, 1 + 255 + 3 + 8 + 1);
  fill_person(t, "Created", 1);
  EXPECT_EQ(vexaAppend(t), 0) << vexaErr_Text(vexaErrno());

  static std::vector<std::string> seen;
  seen.clear();
  vexaEventHandler([](const char* name, const char*) { seen.emplace_back(name); });
  int other = vexaConnect(nullptr);
  ASSERT_GT(other, 0);
  EXPECT_EQ(vexaRegisterEvent(other, "PRICES"), 0);
  EXPECT_EQ(vexaRaiseEvent(s, "PRICES", "up"), 0);
  for (int i = 0; i < 500 && seen.empty(); i++) {
    vexaCheckEvent(other);
    usleep(10000);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "PRICES");
  vexaShutdown(other);
  vexaShutdown(s);
}

TEST_F(RealServer, TransactionCommitsItsWrites) {
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "people", 0);
  ASSERT_NE(t, nullptr);
  int32_t depth = vexaBegin(s);
  if (depth < 0 && vexaErrno() == -1011) {
    vexaShutdown(s);
    GTEST_SKIP() << "the server has no transactions yet";
  }
  ASSERT_EQ(depth, 1) << vexaErr_Text(vexaErrno());
  fill_person(t, "Pending", 7);
  ASSERT_EQ(vexaAppend(t), 0) << vexaErr_Text(vexaErrno());
  ASSERT_EQ(vexaCommit(s), 0) << vexaErr_Text(vexaErrno());
  EXPECT_EQ(vexaReccount(t), 1);
  vexaShutdown(s);
}

// The worker serving a connection killed while the client appends and seeks through its
// handles, at several points of the exchange, round after round: every call answers success
// or the lost connection (-1009, or -1030 once the socket is closed), never "table not
// opened"; the handles of the lost connection keep answering -1030 until vexaShutdown, and a
// new connection opens the table afresh and appends.
TEST_F(RealServer, AWorkerKilledDuringAppendsLeavesOnlyTheLostConnectionCode) {
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server_->key()));
  const int delays_us[] = {0, 200, 1000, 3000, 8000, 20000};
  int lost_rounds = 0;
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server_->wait_no_connections());
    int s = vexaConnect(nullptr);
    ASSERT_GT(s, 0) << vexaErrno();
    ClientTable* t = vexaOpen(s, "people", 0);
    ASSERT_NE(t, nullptr) << vexaErrno();
    std::vector<pid_t> workers;
    ASSERT_TRUE(harness::wait_until([&] { return (workers = view.used_pids()).size() == 1; }));
    const pid_t worker = workers[0];
    std::atomic<bool> go{false};
    std::thread killer([&] {
      while (!go.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(delays_us[round % 6]));
      kill(worker, SIGKILL);
    });
    go = true;
    int32_t code = 0;
    for (int n = 0; n < 100000 && code == 0; n++) {
      fill_person(t, "Killed", n % 100);
      if (vexaAppend(t) != 0) code = vexaErrno();
      if (code == 0 && n % 3 == 0) {
        vexaSetTag(t, "NAME");
        if (vexaSeek(t, "Killed") < 0 && vexaErrno() != 0) code = vexaErrno();
      }
    }
    killer.join();
    EXPECT_TRUE(code == ERR_CONNECTION_RESET || code == ERR_NOT_CONNECTED)
        << code << " " << vexaErr_Text(code);
    if (code != 0) lost_rounds++;
    // The handle of the lost connection stays valid and answers "not connected".
    EXPECT_NE(vexaAppend(t), 0);
    EXPECT_EQ(vexaErrno(), ERR_NOT_CONNECTED);
    EXPECT_NE(vexaGo(t, 1), 0);
    EXPECT_EQ(vexaErrno(), ERR_NOT_CONNECTED);
    vexaShutdown(s);
    // A new connection (often with the same descriptor number) opens its own handle.
    int again = vexaConnect(nullptr);
    ASSERT_GT(again, 0) << vexaErrno();
    ClientTable* fresh = vexaOpen(again, "people", 0);
    ASSERT_NE(fresh, nullptr) << vexaErrno();
    fill_person(fresh, "After", round);
    EXPECT_EQ(vexaAppend(fresh), 0) << vexaErrno() << " " << vexaErr_Text(vexaErrno());
    vexaShutdown(again);
  }
  EXPECT_EQ(lost_rounds, 12);
}

#ifdef MISUSE_REAL_PATH
// The misuse cases of tests/misuse_real.c, a C program, against this server over TCP.
TEST_F(RealServer, TheCProgramOfMisuseCasesPasses) {
  std::string out;
  FILE* p = popen(MISUSE_REAL_PATH " 2>&1", "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("0 failures"), std::string::npos) << out;
}
#endif

}  // namespace

#else
TEST(RealServer, NeedsTheServerProgram) { GTEST_SKIP() << "vexad is not part of this build"; }
#endif
