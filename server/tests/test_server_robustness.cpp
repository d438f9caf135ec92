// One misbehaving client or one killed process must never take the server down: bad
// packets, stalled clients, killed workers holding locks or semaphores; and events posted
// by one connection reach every other exactly once.
#include <gtest/gtest.h>

#include "server/base/options.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server_harness.h"

using harness::Client;
using harness::Server;
using harness::SharedView;
using harness::wait_until;

namespace {

PacketHeader noop_header() {
  PacketHeader h{};
  h.Command = CMD_NOOP;
  return h;
}

TEST(ServerRobustness, BadPacketsCloseOnlyTheirOwnConnection) {
  Server s("", false, {{"VEXAREAP", "2"}});
  ASSERT_TRUE(s.start());
  Client healthy = s.connect_logged_in();
  ASSERT_TRUE(healthy.alive());

  struct Case {
    const char* name;
    std::function<void(Client&)> misbehave;
  } cases[] = {
      {"negative length",
       [](Client& c) {
         PacketHeader h = noop_header();
         h.PktLen = -40;
         c.send_header(h);
       }},
      {"huge length",
       [](Client& c) {
         PacketHeader h = noop_header();
         h.PktLen = 0x7FFFFFFF;
         c.send_header(h);
       }},
      {"garbage header", [](Client& c) { c.send_raw(std::string(40, '\xAB').data(), 40); }},
      {"truncated data then close",
       [](Client& c) {
         PacketHeader h = noop_header();
         h.PktLen = 100;
         c.send_header(h, std::string(10, 'x'));
         shutdown(c.fd(), SHUT_WR);
       }},
      {"half a header then silence",
       [](Client& c) { c.send_raw(std::string(20, '\0').data(), 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client bad = s.connect_logged_in();
    c.misbehave(bad);
    EXPECT_TRUE(bad.closed_by_server(20000));
    EXPECT_TRUE(healthy.alive());
    EXPECT_TRUE(harness::process_alive(s.master()));
  }
  EXPECT_TRUE(s.log_has("Bad packet length"));

  // A Tag without NUL is read as 15 characters; an unknown command is refused and the
  // connection goes on.
  Client tagged = s.connect_logged_in();
  PacketHeader h = noop_header();
  std::memset(h.Tag, 'T', 16);
  ASSERT_TRUE(tagged.send_header(h));
  harness::Reply r = tagged.receive();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(15, 'T') + '\0', std::string(r.h.Tag, 16));
  r = tagged.request(3, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(REPLY_ERROR, r.h.Command);
  EXPECT_EQ(-1011, r.h.Parm1);
  EXPECT_TRUE(tagged.alive());

  // Every slot of the bad clients was freed.
  SharedView v;
  ASSERT_TRUE(v.attach(s.key()));
  EXPECT_TRUE(wait_until([&] { return v.used_pids().size() == 2; }));
}

// The test process joins the running server as an in-process connection would.
class JoinedServer {
 public:
  explicit JoinedServer(int key) { ok_ = open_existing_ipc(key) == 0 && attach_shm() == 0; }
  ~JoinedServer() {
    if (conn.slot > 0 && shm.slot && shm.slot[conn.slot].pid == getpid())
      std::memset(&shm.slot[conn.slot], 0, sizeof(ConnectionSlot));
    conn.slot = 0;
    detach_shm();
    shm.status_id = shm.locks_id = shm.sem_id = -1;
  }
  bool ok() const { return ok_; }
  // Takes a free client slot under semaphore 2, as the console does.
  int take_slot() {
    if (sem_take(SEM_SLOTS) != 0) return 0;
    int found = 0;
    for (int i = 1; i < shm.slots && !found; i++) {
      if (shm.slot[i].pid == 0) {
        shm.slot[i].pid = getpid();
        shm.slot[i].last_activity = (int32_t)time(nullptr);
        found = i;
      }
    }
    sem_release(SEM_SLOTS);
    conn.slot = found;
    return found;
  }

 private:
  bool ok_ = false;
};

bool row_holds(int handle, LockEntry entry) {
  const LockEntry* row = shm.locks + (size_t)(handle - 1) * shm.max_locks;
  for (int i = 0; i < shm.max_locks && row[i] != LOCK_END; i++)
    if (row[i] == entry) return true;
  return false;
}

TEST(ServerRobustness, KilledWorkerLosesItsLocksAndSlotAndOthersGoOn) {
  Server s;
  ASSERT_TRUE(s.start());
  Client victim = s.connect_logged_in();
  Client other = s.connect_logged_in();
  JoinedServer joined(s.key());
  ASSERT_TRUE(joined.ok());
  int victim_slot = 0;
  ASSERT_TRUE(wait_until([&] {
    for (int i = 1; i < shm.slots; i++)
      if (shm.slot[i].pid > 0 && shm.slot[i].client_socket == victim.fd()) victim_slot = i;
    return victim_slot > 0;
  }));
  pid_t victim_pid = shm.slot[victim_slot].pid;
  // The worker's lock on record 7 of table 1, entered as its own set_lock would.
  conn.slot = victim_slot;
  ASSERT_EQ(0, set_lock(1, 7));
  conn.slot = 0;
  ASSERT_TRUE(row_holds(1, lock_entry(victim_slot, 7)));

  // Another process dies holding semaphores 0 and 2: nothing stays blocked.
  pid_t holder = fork();
  if (holder == 0) {
    sem_take(SEM_LOCKS);
    sem_take(SEM_SLOTS);
    pause();
    _exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return semctl(shm.sem_id, SEM_SLOTS, GETVAL) == 0; }));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  kill(victim_pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !row_holds(1, lock_entry(victim_slot, 7)); }));
  EXPECT_TRUE(wait_until([&] { return shm.slot[victim_slot].pid == 0; }));
  EXPECT_TRUE(other.alive());
  Client fresh = s.connect_logged_in();
  EXPECT_TRUE(fresh.alive());
}

TEST(ServerRobustness, PostedEventReachesEveryOtherConnectionOnce) {
  Server s("event = ev1\n");
  ASSERT_TRUE(s.start());
  std::vector<Client> clients;
  for (int i = 0; i < 3; i++) clients.push_back(s.connect_logged_in());
  for (auto& c : clients) ASSERT_TRUE(c.alive());
  JoinedServer joined(s.key());
  ASSERT_TRUE(joined.ok());
  int raiser = joined.take_slot();
  ASSERT_GT(raiser, 0);

  PacketHeader notice{};
  notice.Command = CMD_EVENT;
  notice.Parm1 = 5;
  notice.Recno = 9;
  header_set_tag(&notice, "ev1");
  send_event(notice, "data that is not delivered");

  for (auto& c : clients) {
    harness::Reply r = c.receive();
    ASSERT_TRUE(r.ok) << s.log_text();
    EXPECT_EQ(CMD_EVENT, r.h.Command);
    EXPECT_STREQ("ev1", r.h.Tag);
    EXPECT_EQ(5, r.h.Parm1);
    EXPECT_EQ(9, r.h.Recno);
    EXPECT_EQ(0, r.h.PktLen);
  }
  for (auto& c : clients) EXPECT_TRUE(c.silent(300));  // exactly once
  EXPECT_EQ(0, shm.slot[raiser].event_pending);        // the raiser gets nothing
  for (auto& c : clients) EXPECT_TRUE(c.alive());      // and the stream is in step
}

// Connections that never log in are closed at the login deadline, and those of one host
// hold at most half the slots meanwhile: other hosts (here the UNIX socket) log in at once,
// the same host as soon as its silent connections are gone. The deadline is long enough
// for a slow master to accept half the slots' worth of connections before the first of
// them is closed, so the host's share is reached however loaded the machine is.
TEST(ServerRobustness, SilentConnectionsDoNotLockOthersOut) {
  Server s("login_timeout = 6\n", true);
  ASSERT_TRUE(s.start());
  std::vector<Client> silent(40);
  for (auto& c : silent) ASSERT_TRUE(c.connect_tcp(s.port()));
  EXPECT_TRUE(s.log_has("not logged in from that host"));
  Client local;
  ASSERT_TRUE(local.connect_unix(s.socket_path()));
  EXPECT_EQ(local.login(), 0);
  EXPECT_TRUE(local.alive());
  for (auto& c : silent) EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(wait_until([&] {
    Client c;
    return c.connect_tcp(s.port()) && c.login() == 0;
  }));
}

// A request that has begun to arrive must arrive whole within request_timeout: a client
// sending one byte a second loses its connection, and its slot serves others again.
TEST(ServerRobustness, ARequestDribbledAByteASecondIsCutOff) {
  Server s("request_timeout = 2\n");
  ASSERT_TRUE(s.start());
  Client slow = s.connect_logged_in();
  ASSERT_TRUE(slow.alive());
  unsigned char wire[PKT_HEADER_SIZE];
  const PacketHeader h = noop_header();
  header_to_wire(&h, wire);
  bool cut = false;
  for (size_t i = 0; i < sizeof wire && !cut; i++) {
    if (!slow.send_raw(wire + i, 1)) break;
    cut = slow.closed_by_server(1000);
  }
  EXPECT_TRUE(cut || slow.closed_by_server());
  Client other = s.connect_logged_in();
  EXPECT_TRUE(other.alive());
}

TEST(ServerRobustness, LoginsDisabledClosesNewConnectionsOnly) {
  Server s;
  ASSERT_TRUE(s.start());
  Client existing = s.connect_logged_in();
  ASSERT_TRUE(existing.alive());
  JoinedServer joined(s.key());
  ASSERT_TRUE(joined.ok());
  shm.info->logins_disabled = 1;
  Client refused;
  ASSERT_TRUE(refused.connect_tcp(s.port()));
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_TRUE(existing.alive());
  shm.info->logins_disabled = 0;
  Client later = s.connect_logged_in();
  EXPECT_TRUE(later.alive());
}

TEST(ServerRobustness, CrashedWorkerReportsSendsTheNoticeAndIsCleanedUp) {
  Server s;
  ASSERT_TRUE(s.start());
  Client victim;
  ASSERT_TRUE(victim.connect_tcp(s.port()));
  ASSERT_EQ(0, victim.login(harness::current_user(), 4444));
  Client other = s.connect_logged_in();
  SharedView v;
  ASSERT_TRUE(v.attach(s.key()));
  pid_t pid = 0;
  for (int i = 1; i < v.info().slots; i++)
    if (v.slot(i).pid > 0 && v.slot(i).client_socket == 4444) pid = v.slot(i).pid;
  ASSERT_GT(pid, 0);
  kill(pid, SIGSEGV);
  harness::Reply notice = victim.receive();
  ASSERT_TRUE(notice.ok) << s.log_text();
  EXPECT_EQ(CMD_EVENT, notice.h.Command);
  EXPECT_STREQ("shutdown 4444", notice.h.Tag);
  EXPECT_TRUE(victim.closed_by_server());
  EXPECT_TRUE(s.log_has("Internal error"));
  EXPECT_TRUE(s.log_has("Dump:"));
  EXPECT_TRUE(s.log_has(") closed 11 (")) << s.log_text();
  EXPECT_TRUE(wait_until([&] { return v.slot_of(pid) == 0; }));
  EXPECT_TRUE(other.alive());
}

// A crash of the master itself leaves the same shutdown line as a stop, stops the workers
// and removes the IPC objects.
TEST(ServerRobustness, CrashedMasterWritesTheShutdownLineAndCleansUp) {
  Server s;
  ASSERT_TRUE(s.start());
  Client c = s.connect_logged_in();
  ASSERT_TRUE(c.alive());
  const pid_t master = s.master();
  ASSERT_EQ(kill(master, SIGSEGV), 0);
  EXPECT_TRUE(s.log_has("Internal error: signal 11"));
  EXPECT_TRUE(s.log_has("VEXA 1.0 (beta2) (Linux ,Intel, ELF)  shutdown signal 11 (" +
                        std::to_string(master) + ") "))
      << s.log_text();
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(wait_until([&] { return !s.ipc_exists(); }));
  // The time is in the ctime form, like the line of an ordinary stop.
  const std::string log = s.log_text();
  const size_t at = log.find("shutdown signal 11 (");
  ASSERT_NE(at, std::string::npos);
  const std::string rest = log.substr(log.find(") ", at) + 2, 25);
  EXPECT_EQ(rest.size(), 25u);
  EXPECT_EQ(rest[3], ' ');
  EXPECT_EQ(rest[13], ':');
  EXPECT_EQ(rest[24], '\n') << rest;
  s.forget_master();
}

volatile sig_atomic_t terminations;
void count_termination(int) { terminations = terminations + 1; }

TEST(ServerRobustness, SilentSlotOfAnotherProcessIsFreedWithItsLocks) {
  Server s("", false, {{"VEXAREAP", "2"}});
  ASSERT_TRUE(s.start());
  JoinedServer joined(s.key());
  ASSERT_TRUE(joined.ok());
  struct sigaction old {
  }, count{};
  count.sa_handler = count_termination;
  sigaction(SIGTERM, &count, &old);
  terminations = 0;
  int mine = joined.take_slot();
  ASSERT_GT(mine, 0);
  ASSERT_EQ(0, set_lock(2, 11));
  shm.slot[mine].last_activity = (int32_t)time(nullptr) - 100;  // silent for long
  EXPECT_TRUE(wait_until([&] { return shm.slot[mine].pid == 0; }));
  EXPECT_FALSE(row_holds(2, lock_entry(mine, 11)));
  EXPECT_TRUE(wait_until([&] { return terminations > 0; }));  // alive and named: told to end
  sigaction(SIGTERM, &old, nullptr);
  conn.slot = 0;
  EXPECT_TRUE(s.connect_logged_in().alive());
}

}  // namespace
