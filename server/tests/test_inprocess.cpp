// The in-process request API against a real server: a process attaches by IPC key, takes
// a slot under semaphore 2, logs in without a socket, runs requests with the same effects
// as a worker, keeps its heartbeat and frees its slot when it ends or is killed. Every
// in-process connection runs in a child process, so the test process never holds a slot.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "script_fixture.h"
#include "server/session/dispatch.h"
#include "server/inprocess.h"
#include "server/script/slang_api.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"

using namespace vexatest;

namespace {

// Runs `body` in a child; its return value is the child's exit status.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class InProcess : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    server_ =
        std::make_unique<ScriptServer>("alias = people data/people.dbf\nevent ping\n", "", env);
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}}));
    ASSERT_TRUE(server_->start());
  }
  std::unique_ptr<ScriptServer> server_;
};

TEST_F(InProcess, AttachesRunsRequestsAndFreesItsSlot) {
  start();
  const int key = server_->key();
  int status = in_child([key] {
    set_server_key(key);
    const int slot = vexaConnect("ignored");
    if (slot < 1) {
      std::fprintf(stderr, "vexaConnect: %d\n", vexaerrno);
      return 1;
    }
    if (vexaConnect("") != slot) return 2;  // a second connect takes no second slot
    if (shm.slot[slot].pid != getpid() || std::strcmp(shm.slot[slot].host, "localhost") != 0)
      return 3;
    const int h = local_open("people", 0);
    if (h < 1 || local_open("people", 4) != h) return 4;
    Table* t = local_table("people");
    table_blank(t);
    const std::string rec = person_record("INPROC", 44);
    start_request(CMD_APPEND);
    local_packet().h.Parm1 = h;
    set_request_data(rec.data(), (int32_t)rec.size());
    if (run_request() != 0 || local_packet().h.Command != 0) return 5;
    if (shm.slot[slot].open_mode[h] != OPEN_MODE_OPEN) return 6;
    if (local_field_number("people", "AGE") != 2 || local_field_number("people", "NOPE") != -1 ||
        vexaerrno != -210)
      return 7;
    const FieldListEntry* f = local_field_info(h, 1);
    if (!f || std::strcmp(f->name, "NAME") != 0 || f->length != 20 || f->handle != h) return 8;
    int32_t len = 0;
    if (!local_field_list("people", &len) || len < 3 * 28) return 9;
    if (run_command(CMD_UNLOCK_ALL, "nosuchalias", 0, 0, nullptr) != -930) return 10;
    shm.slot[slot].last_activity = 1;
    keepalive_alarm(SIGALRM);
    if (shm.slot[slot].last_activity < (int32_t)time(nullptr) - 5) return 11;
    local_disconnect();
    return 0;
  });
  EXPECT_EQ(status, 0);
  auto rows = read_records(server_->path("data/people.dbf"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], person_record("INPROC", 44));
  harness::SharedView view;
  ASSERT_TRUE(view.attach(server_->key()));
  EXPECT_TRUE(view.used_pids().empty());
}

// The program's request check sees each request's command before the dispatcher: a
// refused write answers the check's code and reaches no file; what it lets pass runs.
int32_t refuse_writes(int32_t command) { return command == CMD_GOTO ? 0 : ERR_MASTER_ENDED; }

TEST_F(InProcess, ARequestTheProgramsCheckRefusesReachesNoTable) {
  start();
  const int key = server_->key();
  int status = in_child([key] {
    set_server_key(key);
    if (vexaConnect("") < 1) return 1;
    const int h = local_open("people", 0);
    if (h < 1) return 2;
    set_request_check(refuse_writes);
    const std::string rec = person_record("REFUSED", 33);
    for (int32_t command : {CMD_APPEND, CMD_UPDATE, CMD_DELETE}) {
      start_request(command);
      local_packet().h.Parm1 = h;
      local_packet().h.Recno = 1;
      set_request_data(rec.data(), (int32_t)rec.size());
      if (run_request() != ERR_MASTER_ENDED || local_packet().h.Command != REPLY_ERROR ||
          local_packet().h.Parm1 != ERR_MASTER_ENDED)
        return 3;
    }
    // What the check lets pass runs.
    if (run_command(CMD_GOTO, "people", 1, 0, nullptr) != 0) return 4;
    set_request_check(nullptr);
    start_request(CMD_APPEND);
    local_packet().h.Parm1 = h;
    set_request_data(rec.data(), (int32_t)rec.size());
    if (run_request() != 0) return 5;
    local_disconnect();
    return 0;
  });
  EXPECT_EQ(status, 0);
  auto rows = read_records(server_->path("data/people.dbf"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], person_record("SMITH", 20));
  EXPECT_EQ(rows[1], person_record("REFUSED", 33));
}

TEST_F(InProcess, SlotOfAKilledProcessIsFreedByTheMaster) {
  start({{"VEXAREAP", "2"}});
  const int key = server_->key();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    set_server_key(key);
    const pid_t parent = getppid();
    int slot = vexaConnect("");
    ssize_t w = write(ready[1], &slot, sizeof slot);
    (void)w;
    // Waits to be killed, but never outlives the test or a minute.
    for (int i = 0; i < 600 && slot > 0 && getppid() == parent; i++) usleep(100000);
    _exit(0);
  }
  int slot = 0;
  ASSERT_EQ(read(ready[0], &slot, sizeof slot), (ssize_t)sizeof slot);
  close(ready[0]);
  close(ready[1]);
  ASSERT_GT(slot, 0);
  harness::SharedView view;
  ASSERT_TRUE(view.attach(key));
  EXPECT_EQ(view.slot(slot).pid, pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(harness::wait_until([&] { return view.slot(slot).pid == 0; }, 15000));
}

TEST_F(InProcess, RefusalsLeaveNoSlotTaken) {
  start({{"VEXASLOTS", "2"}});
  RawClient holder;  // takes the only client slot once the start-up check has left it
  ASSERT_TRUE(harness::wait_until([&] {
    holder.close_socket();
    return holder.connect_tcp(server_->port()) && holder.login() == 0;
  }));
  const int key = server_->key();
  harness::SharedView view;
  ASSERT_TRUE(view.attach(key));
  const std::string header_before(reinterpret_cast<const char*>(view.raw()), sizeof(ServerInfo));
  EXPECT_EQ(in_child([key] {
              set_server_key(key);
              return vexaConnect("") == -1 && vexaerrno == -1001 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.raw()), sizeof(ServerInfo)),
            header_before);
  EXPECT_EQ(in_child([key] {
              set_server_key(key + 64);  // nobody there
              return vexaConnect("") == -1 && vexaerrno == -1028 ? 0 : 1;
            }),
            0);
}

// A script's direct reads meet a move like a request does: through a handle whose alias
// another connection moved (its notice not taken yet), the look-up is refused once with
// the moved code, nothing read from the old file, and the next one reads the new file.
TEST_F(InProcess, DirectReadsThroughAMovedAliasReadTheNewFile) {
  server_ = std::make_unique<ScriptServer>(
      "alias = people data/people.dbf\nexchange_allow = " + current_user() + "\n", "");
  ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(make_people(server_->path("data/third.dbf"), {{"THIRD", 30}, {"FOURTH", 40}}));
  ASSERT_TRUE(server_->start());
  const int key = server_->key();
  const int port = server_->port();
  const int status = in_child([key, port] {
    set_server_key(key);
    if (vexaConnect("") < 1) return 1;
    if (local_open("people", 0) < 1 || !local_table("people")) return 2;
    if (table_reccount(local_table("people")) != 1) return 3;
    RawClient mover;
    if (!mover.connect_tcp(port) || mover.login(current_user()) != 0) return 4;
    const Reply moved = mover.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/third.dbf");
    if (moved.h.Command != CMD_REOPEN) {
      std::fprintf(stderr, "EXCHANGE: %d %d\n", moved.h.Command, moved.h.Parm1);
      return 5;
    }
    if (local_table("people") != nullptr || vexaerrno != ERR_HANDLE_MOVED) return 6;
    Table* t = local_table("people");
    if (!t || table_reccount(t) != 2) return 7;
    local_disconnect();
    return 0;
  });
  EXPECT_EQ(status, 0) << server_->log_text();
}

TEST_F(InProcess, RaisedEventDoesNotEndAnInProcessConnection) {
  start();
  const int key = server_->key();
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    set_server_key(key);
    int slot = vexaConnect("");
    if (slot < 0) slot = vexaerrno;
    ssize_t w = write(to_parent[1], &slot, sizeof slot);
    char go = 0;
    ssize_t r = read(to_child[0], &go, 1);  // the event has been raised meanwhile
    (void)w;
    (void)r;
    int h = local_open("people", 0);  // takes the pending event first, then runs
    w = write(to_parent[1], &h, sizeof h);
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  int slot = 0;
  ASSERT_EQ(read(to_parent[0], &slot, sizeof slot), (ssize_t)sizeof slot);
  if (slot <= 0) close(to_child[1]);  // lets the child end
  ASSERT_GT(slot, 0) << server_->log_text();
  RawClient raiser;
  ASSERT_TRUE(raiser.connect_tcp(server_->port()));
  ASSERT_EQ(raiser.login(), 0);
  raiser.request(CMD_RAISE_EVENT, 0, 0, 0, "ping", "", false);
  ASSERT_TRUE(raiser.sync());
  harness::SharedView view;
  ASSERT_TRUE(view.attach(key));
  harness::wait_until([&] { return view.slot(slot).event_pending == 1; }, 3000);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int h = 0;
  EXPECT_EQ(read(to_parent[0], &h, sizeof h), (ssize_t)sizeof h);
  EXPECT_GT(h, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  close(to_child[1]);
  close(to_parent[0]);
}

TEST_F(InProcess, ScriptShutDownEndsTheProcessAndKillServerStopsTheServer) {
  start();
  const int key = server_->key();
  int slot_seen = 0;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const int status = in_child([&] {
    set_server_key(key);
    int slot = vexaConnect("");
    ssize_t w = write(ready[1], &slot, sizeof slot);
    (void)w;
    SLang_load_string("vexaShutDown();");
    return 42;  // never reached: the disconnect ends the process
  });
  ASSERT_EQ(read(ready[0], &slot_seen, sizeof slot_seen), (ssize_t)sizeof slot_seen);
  close(ready[0]);
  close(ready[1]);
  EXPECT_GT(slot_seen, 0);
  EXPECT_NE(status, 42);
  harness::SharedView view;
  ASSERT_TRUE(view.attach(key));
  EXPECT_EQ(view.slot(slot_seen).pid, 0);

  // The shutdown also ends every connection, this one included (SIGTERM), so only a
  // refusal (status 2) or a failed attach (1) count as failures.
  const pid_t master = server_->master();
  const int killer = in_child([key] {
    set_server_key(key);
    if (vexaConnect("") < 1) return 1;
    SLang_load_string("vexaServerID(5); vexaKillServer();");
    return vexaerrno == 0 ? 0 : 2;
  });
  EXPECT_TRUE(killer == 0 || killer == 100 + SIGTERM) << killer;
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 15000));
}

}  // namespace
