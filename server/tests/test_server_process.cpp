// A real vexad: start-up, listeners, workers and slots, the shared segment's layout, the
// process file, single instance, shutdown and reaping.
#include <gtest/gtest.h>

#include <fstream>

#include "server_harness.h"

using harness::Client;
using harness::Server;
using harness::SharedView;
using harness::wait_until;

namespace {

// Returns the first NUL-separated argument from /proc/<pid>/cmdline, which is the name a process
// gave itself; a pid with no readable file yields an empty string, so a dead process fails the
// comparisons below.
std::string proc_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s.substr(0, s.find('\0'));
}

// Reads a host-order 32-bit word at a byte offset; memcpy avoids an unaligned load, and the offset
// is not checked against the segment's size.
int32_t word_at(const unsigned char* p, size_t off) {
  int32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}

// The two logins report socket numbers 5 and 6, so each connection's slot can be told apart by the
// number it sent rather than by the order slots were handed out.
TEST(ServerProcess, TcpAndUnixConnectionsGetWorkersAndSlotsAtTheirOffsets) {
  Server s("", /*unix_socket=*/true);
  ASSERT_TRUE(s.start()) << s.log_text();
  Client tcp, local;
  ASSERT_TRUE(tcp.connect_tcp(s.port()));
  ASSERT_EQ(0, tcp.login(harness::current_user(), 5));
  ASSERT_TRUE(local.connect_unix(s.socket_path()));
  ASSERT_EQ(0, local.login(harness::current_user(), 6));
  EXPECT_TRUE(tcp.alive());
  EXPECT_TRUE(local.alive());

  SharedView v;
  ASSERT_TRUE(v.attach(s.key()));
  const unsigned char* raw = v.raw();
  // Word 0 of the header holds the master's pid.
  EXPECT_EQ(s.master(), word_at(raw, 0));
  EXPECT_EQ(33, word_at(raw, 8));    // connection slots
  EXPECT_EQ(41, word_at(raw, 12));   // tables, as delivered in the program file
  EXPECT_EQ(300, word_at(raw, 16));  // locks per table
  EXPECT_EQ(21, word_at(raw, 20));
  EXPECT_EQ(21, word_at(raw, 24));
  EXPECT_EQ(0, raw[29]);
  EXPECT_EQ(s.port(), word_at(raw, 32));
  EXPECT_STREQ(s.home().c_str(), reinterpret_cast<const char*>(raw + 52));
  EXPECT_EQ(s.key(), word_at(raw, 232));
  EXPECT_STREQ("VEXA 1.0 (beta2) (Linux ,Intel, ELF) ", reinterpret_cast<const char*>(raw + 256));

  // Both connections own a slot with the client's socket number, user and host.
  std::vector<int> sockets;
  // Slot 0's place is taken by the header, so client slots run from 1 to 32 at a stride of 592
  // bytes, matching the 33 slots counted at offset 8.
  for (int i = 1; i < 33; i++) {
    const unsigned char* slot = raw + (size_t)i * 592;
    // A pid of zero or less marks a free slot.
    if (word_at(slot, 0) <= 0) continue;
    sockets.push_back(word_at(slot, 28));
    EXPECT_NE(s.master(), word_at(slot, 0));
    EXPECT_STREQ(harness::current_user().c_str(), reinterpret_cast<const char*>(slot + 144));
    EXPECT_STREQ("localhost", reinterpret_cast<const char*>(slot + 64));
    // The slot's activity time must be within the last minute.
    EXPECT_GE(word_at(slot, 4), (int32_t)time(nullptr) - 60);
    // Each worker renames itself after its slot index.
    EXPECT_EQ("VEXA #" + std::to_string(i), proc_cmdline(word_at(slot, 0)));
  }
  // Sorted so the result does not depend on which connection got the lower slot.
  std::sort(sockets.begin(), sockets.end());
  EXPECT_EQ((std::vector<int>{5, 6}), sockets);
  // The TCP peer's IPv4 address sits at offset 164 of its slot.
  bool loopback_seen = false;
  // Only the TCP connection, the one that sent socket number 5, is checked for the loopback
  // address.
  for (int i = 1; i < 33; i++) {
    const unsigned char* slot = raw + (size_t)i * 592;
    if (word_at(slot, 0) > 0 && word_at(slot, 28) == 5)
      loopback_seen = std::memcmp(slot + 164, "\x7f\x00\x00\x01", 4) == 0;
  }
  EXPECT_TRUE(loopback_seen);

  // The process file holds four numbers: the master's pid, the ids of the segments at key and key
  // + 1, and the semaphore set at key + 2. A get with size 0 and no flags returns the id of an
  // existing object.
  std::vector<long> pidfile = s.read_pid_file();
  ASSERT_EQ(4u, pidfile.size());
  EXPECT_EQ(s.master(), pidfile[0]);
  EXPECT_EQ(shmget(s.key(), 0, 0), pidfile[1]);
  EXPECT_EQ(shmget(s.key() + 1, 0, 0), pidfile[2]);
  EXPECT_EQ(semget(s.key() + 2, 0, 0), pidfile[3]);
  EXPECT_EQ("VEXA server", proc_cmdline(s.master()));

  // A fresh home gets an empty transaction log of 8 zero bytes.
  std::ifstream tts(s.home() + "/etc/vexalog.tts", std::ios::binary);
  // The file is read as bytes, so the eight NULs compare exactly.
  std::string bytes((std::istreambuf_iterator<char>(tts)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(8, '\0'), bytes);
}

TEST(ServerProcess, SecondStartOnTheSameKeyIsRefusedAndTheFirstGoesOn) {
  Server s;
  ASSERT_TRUE(s.start());
  // A second server on the same key is expected to return 0 after logging its refusal, while the
  // first keeps serving.
  EXPECT_EQ(0, s.run());
  EXPECT_TRUE(s.log_has("vexad already running!!!"));
  EXPECT_TRUE(harness::process_alive(s.master()));
  Client c = s.connect_logged_in();
  EXPECT_TRUE(c.alive());
}

TEST(ServerProcess, ObjectsLeftByAKilledMasterAreRemovedAtTheNextStart) {
  Server s("", /*unix_socket=*/true);
  ASSERT_TRUE(s.start());
  pid_t old_master = s.master();
  kill(old_master, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !harness::process_alive(old_master); }));
  // The dead pid is dropped from the harness before start runs again on the leftover segments,
  // semaphores and socket file.
  s.forget_master();
  ASSERT_TRUE(s.ipc_exists());
  ASSERT_TRUE(s.start()) << s.log_text();
  EXPECT_NE(old_master, s.master());
  Client local;
  ASSERT_TRUE(local.connect_unix(s.socket_path()));  // the stale socket file was replaced
  EXPECT_EQ(0, local.login());
}

TEST(ServerProcess, SigtermEndsWorkersWithCloseNoticeAndRemovesIpcAndSocket) {
  Server s("", /*unix_socket=*/true);
  ASSERT_TRUE(s.start());
  Client a, b;
  ASSERT_TRUE(a.connect_tcp(s.port()));
  ASSERT_EQ(0, a.login(harness::current_user(), 5));
  ASSERT_TRUE(b.connect_unix(s.socket_path()));
  ASSERT_EQ(0, b.login(harness::current_user(), 9));
  std::vector<pid_t> workers;
  {
    SharedView v;
    ASSERT_TRUE(v.attach(s.key()));
    workers = v.used_pids();
  }
  ASSERT_EQ(2u, workers.size());
  pid_t master = s.master();
  kill(master, SIGTERM);
  // Each worker sends a CMD_EVENT tagged with its client's socket number and no data before the
  // processes end.
  harness::Reply na = a.receive(), nb = b.receive();
  ASSERT_TRUE(na.ok);
  EXPECT_EQ(CMD_EVENT, na.h.Command);
  EXPECT_STREQ("shutdown 5", na.h.Tag);
  EXPECT_EQ(0, na.h.PktLen);
  ASSERT_TRUE(nb.ok);
  EXPECT_STREQ("shutdown 9", nb.h.Tag);
  EXPECT_TRUE(wait_until([&] { return !harness::process_alive(master); }));
  for (pid_t w : workers) EXPECT_TRUE(wait_until([&] { return !harness::process_alive(w); }));
  EXPECT_FALSE(s.ipc_exists());
  EXPECT_NE(0, access(s.socket_path().c_str(), F_OK));
  EXPECT_TRUE(s.log_has("shutdown signal 15"));
  s.forget_master();
}

TEST(ServerProcess, StoppedWorkerIsReapedButAnIdleOneIsNot) {
  // VEXAREAP shortens the reaping interval to a few seconds.
  Server s("", false, {{"VEXAREAP", "2"}});
  ASSERT_TRUE(s.start());
  Client idle = s.connect_logged_in();
  Client stuck = s.connect_logged_in();
  SharedView v;
  ASSERT_TRUE(v.attach(s.key()));
  std::vector<pid_t> pids = v.used_pids();
  ASSERT_EQ(2u, pids.size());
  // The second connection's worker: the slot that names the socket number it sent.
  pid_t victim = 0;
  // The stopped worker is the one whose slot names the socket number its client sent.
  for (int i = 1; i < v.info().slots; i++)
    if (v.slot(i).pid > 0 && v.slot(i).client_socket == stuck.fd()) victim = v.slot(i).pid;
  ASSERT_GT(victim, 0);
  kill(victim, SIGSTOP);
  // The stopped worker loses its slot first, then is killed.
  EXPECT_TRUE(wait_until([&] { return v.slot_of(victim) == 0; }, 20000));
  EXPECT_TRUE(wait_until([&] { return !harness::process_alive(victim); }, 20000));
  EXPECT_TRUE(s.log_has("is no longer alive"));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // well past the reaping interval
  EXPECT_TRUE(idle.alive());
}

TEST(ServerProcess, ConnectionsBeyondTheSlotsAreRefusedAndTheOthersGoOn) {
  // With VEXASLOTS at 4, the three clients below fill every slot left for clients.
  Server s("", false, {{"VEXASLOTS", "4"}});
  ASSERT_TRUE(s.start());
  SharedView v;
  ASSERT_TRUE(v.attach(s.key()));
  // start() logged a probe in and out: wait until its slot is free again.
  ASSERT_TRUE(wait_until([&] { return v.used_pids().empty(); }));
  std::vector<Client> clients(3);
  for (auto& c : clients) {
    ASSERT_TRUE(c.connect_tcp(s.port()));
    ASSERT_EQ(0, c.login());
  }
  // Each extra connection is accepted and then closed by the server, not queued.
  for (int flood = 0; flood < 20; flood++) {
    Client extra;
    ASSERT_TRUE(extra.connect_tcp(s.port()));
    EXPECT_TRUE(extra.closed_by_server());
  }
  EXPECT_TRUE(s.log_has("refused,too many connections"));
  for (auto& c : clients) EXPECT_TRUE(c.alive());
  for (int i = 4; i < 7; i++) EXPECT_EQ(0, v.slot(i).pid);  // the task slots stay free
  // Destroying the last client closes its socket; its slot is freed asynchronously, so the next
  // login is retried until it succeeds.
  clients.pop_back();                                       // frees a slot
  EXPECT_TRUE(wait_until([&] {
    Client c;
    return c.connect_tcp(s.port()) && c.login() == 0;
  }));
}

TEST(ServerProcess, ClientThatClosesIsLoggedWithBrokenPipeAndFreesItsSlot) {
  Server s;
  ASSERT_TRUE(s.start());
  SharedView v;
  ASSERT_TRUE(v.attach(s.key()));
  {
    Client c = s.connect_logged_in();
    ASSERT_TRUE(c.alive());
    ASSERT_EQ(1u, v.used_pids().size());
  }
  EXPECT_TRUE(wait_until([&] { return v.used_pids().empty(); }));
  // The close is logged with 13, the SIGPIPE signal number, matching the broken pipe in the test's
  // name.
  EXPECT_TRUE(s.log_has(") closed 13 ("));
}

}  // namespace
