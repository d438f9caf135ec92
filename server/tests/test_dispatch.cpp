// The dispatch frame: requests before login, codes that only the server's own processes may
// send, bad table handles, permissions, slot bookkeeping, the error reply, the command log,
// the after-command step, select_tag and copy_record.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/expr.h"
#include "util/vexaerr.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table.h"
#include "server/session/hidden_records.h"
#include "server/session/local_requests.h"
#include "proto/commands.h"
#include "test_config_home.h"
#include "test_login_packets.h"

using vexatest::TempHome;

namespace {

struct Outcome {
  bool replied = false;
  PacketHeader reply{};
  int status = -1;  // the worker's exit status: 1 when it ended the connection
};

// Runs one request from a socket in a forked worker, as the worker loop does: the frame,
// then the reply when the frame leaves it to the caller.
Outcome from_socket(const PacketHeader& h, bool logged_in_before, const std::string& data = "") {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  log_flush();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    conn.sock = fds[0];
    logged_in = logged_in_before ? 1 : 0;
    vexatest::load_request(h, data);
    if (command(test_pkt, 1) == 0) writePkt(conn.sock, test_pkt);
    log_flush();
    _exit(0);
  }
  close(fds[0]);
  Outcome o;
  std::string reply_data;
  o.replied = vexatest::read_reply(fds[1], &o.reply, &reply_data, 5000);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(fds[1]);
  return o;
}

PacketHeader request(int32_t command, int32_t parm1 = 0, int32_t parm2 = 0, int32_t recno = 0,
                     const char* tag = "") {
  PacketHeader h{};
  h.Command = command;
  h.Parm1 = parm1;
  h.Parm2 = parm2;
  h.Recno = recno;
  header_set_tag(&h, tag);
  return h;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.write_conf("access_allow = joe\n"); }
  void TearDown() override {
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it)
      set_command_handler(it->first, it->second);
  }
  void install(int32_t code, CommandHandler h) {
    installed_.emplace_back(code, set_command_handler(code, h));
  }
  TempHome home_;
  std::vector<std::pair<int32_t, CommandHandler>> installed_;
};

TEST_F(DispatchTest, BeforeLoginOnlyLoginAndDisconnectAreServed) {
  for (int32_t code : {(int32_t)CMD_ALIAS_LIST, (int32_t)CMD_OPEN, (int32_t)CMD_NOOP,
                       (int32_t)CMD_UNLOCK, (int32_t)CMD_SHUTDOWN, 3}) {
    Outcome o = from_socket(request(code, 1), false);
    ASSERT_TRUE(o.replied) << code;
    EXPECT_EQ(o.reply.Command, -1) << code;
    EXPECT_EQ(o.reply.Parm1, -1030) << code;
    EXPECT_EQ(o.status, 1) << code;  // the connection ended
  }
  Outcome o = from_socket(request(CMD_DISCONNECT), false);
  EXPECT_FALSE(o.replied);
  EXPECT_EQ(o.status, 1);
}

TEST_F(DispatchTest, UnknownCodeIsAnsweredAndLoggedAndTheConnectionGoesOn) {
  Outcome o = from_socket(request(3, 77), true);
  ASSERT_TRUE(o.replied);
  EXPECT_EQ(o.reply.Command, -1);
  EXPECT_EQ(o.reply.Parm1, -1011);
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(home_.log().find("Wrong packet from client (0):3:77"), std::string::npos);
}

TEST_F(DispatchTest, CodesOfTheServersOwnProcessesAreRefusedFromASocket) {
  // The in-process forms skip the read-only, deny and journal checks: answered -1011.
  for (int32_t code : {102, 104, 106, 107, 115, 116, 117, 129}) {
    Outcome o = from_socket(request(code, 1), true);
    ASSERT_TRUE(o.replied) << code;
    EXPECT_EQ(o.reply.Parm1, -1011) << code;
    EXPECT_EQ(o.status, 0) << code;
  }
  // The notices between workers have no reply: dropped, and the connection goes on.
  for (int32_t code : {549, 601, 602}) {
    Outcome o = from_socket(request(code, 1), true);
    EXPECT_FALSE(o.replied) << code;
    EXPECT_EQ(o.status, 0) << code;
  }
}

TEST_F(DispatchTest, BadTableHandlesAreRefusedWith1012) {
  for (int32_t handle : {0, -1, 5, 100000}) {
    Outcome o = from_socket(request(CMD_SKIP, handle, 1), true);
    ASSERT_TRUE(o.replied) << handle;
    EXPECT_EQ(o.reply.Parm1, -1012) << handle;
  }
  // UNLOCK has no reply: a bad handle is dropped without a reply or a log line.
  Outcome o = from_socket(request(CMD_UNLOCK, 5), true);
  EXPECT_FALSE(o.replied);
  EXPECT_EQ(home_.log().find(":529:"), std::string::npos);
}

int fake_calls;
PacketHeader fake_saved;  // the header as the frame kept it for the handler
int fake_handler(Request& rq) {
  fake_calls++;
  fake_saved = rq.saved;
  rq.pkt.h.Command = 99;
  return 0;
}

TEST_F(DispatchTest, CreateDropAndExchangeNeedTheirPermission) {
  logged_in = 1;
  struct Case {
    int32_t code;
    int32_t ConfigSettings::*right;
  } cases[] = {{CMD_CREATE, &ConfigSettings::create_allow},
               {CMD_NEW_ALIAS, &ConfigSettings::create_allow},
               {CMD_DROP, &ConfigSettings::drop_allow},
               {CMD_EXCHANGE, &ConfigSettings::exchange_allow}};
  for (const Case& c : cases) {
    install(c.code, fake_handler);
    fake_calls = 0;
    server_config.*(c.right) = 0;
    vexatest::load_request(request(c.code), "");
    command(test_pkt, 0);
    EXPECT_EQ(test_pkt.h.Command, -1) << c.code;
    EXPECT_EQ(test_pkt.h.Parm1, -1013) << c.code;
    EXPECT_EQ(fake_calls, 0) << c.code;
    server_config.*(c.right) = 1;
    vexatest::load_request(request(c.code), "");
    command(test_pkt, 0);
    EXPECT_EQ(test_pkt.h.Command, 99) << c.code;
    EXPECT_EQ(fake_calls, 1) << c.code;
  }
}

TEST_F(DispatchTest, MissingHandlerGivesAClearError) {
  logged_in = 1;
  install(CMD_BEGIN, nullptr);
  install(CMD_ABORT, nullptr);
  vexatest::load_request(request(CMD_BEGIN), "");
  EXPECT_EQ(command(test_pkt, 0), 0);
  EXPECT_EQ(test_pkt.h.Command, -1);
  EXPECT_EQ(test_pkt.h.Parm1, -1011);
  vexatest::load_request(request(CMD_ABORT), "");  // no reply: nothing to answer
  EXPECT_NE(command(test_pkt, 0), 0);
  EXPECT_EQ(set_command_handler(12345, fake_handler), nullptr);
}

TEST_F(DispatchTest, ServerControlRequests) {
  logged_in = 1;
  // 54 echoes the request.
  vexatest::load_request(request(CMD_NOOP, 7, 8, 9, "tag"), "");
  EXPECT_EQ(command(test_pkt, 0), 0);
  EXPECT_EQ(test_pkt.h.Command, CMD_NOOP);
  EXPECT_EQ(test_pkt.h.Parm1, 7);
  // ONOFF sets and clears option bits and has no reply.
  vexatest::load_request(request(CMD_ONOFF, OPTION_SKIP_DELETED | 8, 1), "");
  EXPECT_NE(command(test_pkt, 0), 0);
  EXPECT_EQ(conn.image.options, OPTION_SKIP_DELETED | 8);
  vexatest::load_request(request(CMD_ONOFF, 8, 0), "");
  EXPECT_NE(command(test_pkt, 0), 0);
  EXPECT_EQ(conn.image.options, OPTION_SKIP_DELETED);
}

TEST_F(DispatchTest, SlotBookkeepingSkipsThePositioningRequests) {
  logged_in = 1;
  install(CMD_SKIP, fake_handler);
  install(CMD_NOOP, fake_handler);
  conn.image = ConnectionSlot{};
  vexatest::load_request(request(CMD_NOOP, 3, 7, 9, "abc"), "");
  command(test_pkt, 0);
  EXPECT_EQ(conn.image.last_command, CMD_NOOP);
  EXPECT_EQ(conn.image.parm1, 3);
  EXPECT_EQ(conn.image.parm2, 7);
  EXPECT_EQ(conn.image.recno, 9);
  EXPECT_STREQ(conn.image.tag, "abc");
  EXPECT_EQ(conn.image.requests, 1.0);
  EXPECT_EQ(fake_saved.Parm2, 7);
  // A SKIP (needs an open handle) records only the handle and the command code.
  std::vector<Table*> tables(8, nullptr);
  conn.tables = tables.data();
  conn.max_tables = 8;
  tables[2] = reinterpret_cast<Table*>(&tables);  // never dereferenced by the fake handler
  conn.image.open_mode[2] = OPEN_MODE_OPEN;
  vexatest::load_request(request(CMD_SKIP, 2, -1, 44, "zz"), "");
  command(test_pkt, 0);
  EXPECT_EQ(conn.image.last_command, CMD_SKIP);
  EXPECT_EQ(conn.image.parm1, 2);
  EXPECT_EQ(conn.image.parm2, 7);
  EXPECT_EQ(conn.image.recno, 9);
  EXPECT_STREQ(conn.image.tag, "abc");
  EXPECT_EQ(conn.image.requests, 1.0);
  // ZAP needs the table opened exclusively.
  install(CMD_ZAP, fake_handler);
  vexatest::load_request(request(CMD_ZAP, 2), "");
  command(test_pkt, 0);
  // Refused as a table held by others would be, and reported with that text (the code
  // once shared the stored-procedure code and showed its text).
  EXPECT_EQ(test_pkt.h.Parm1, ERR_OPENED_BY_ANOTHER);
  EXPECT_STREQ(vexaErr_Text(test_pkt.h.Parm1), "table opened by another");
  conn.image.open_mode[2] = OPEN_MODE_EXCLUSIVE;
  vexatest::load_request(request(CMD_ZAP, 2), "");
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Command, 99);
  conn.tables = nullptr;
  conn.max_tables = 0;
}

int failing_handler(Request& rq) {
  set_error_reply(rq.pkt.h, -1024);
  return 0;
}

TEST_F(DispatchTest, ErrorReplyCarriesLastErrnoAndSetsTheRequestsError) {
  logged_in = 1;
  install(CMD_BEGIN, failing_handler);
  conn.settings.last_errno = 13;
  vexatest::load_request(request(CMD_BEGIN, 0, 0, 5), "");
  RequestState state{};
  command(test_pkt, 0, &state);
  EXPECT_EQ(test_pkt.h.Recno, 13);
  EXPECT_EQ(state.error, -1024);
  install(CMD_COMMIT, fake_handler);
  vexatest::load_request(request(CMD_COMMIT), "");
  command(test_pkt, 0, &state);
  EXPECT_EQ(state.error, 0);
}

int state_handler(Request& rq) {
  rq.state.error = ERR_NO_PROCEDURE;
  rq.state.failed_operation = CMD_APPEND;
  rq.pkt.h.Command = 0;
  return 0;
}

// A request's state is its own: it starts from the state its caller gives (the operation
// recorded for it), the handler and the dispatcher set it, a request the check refuses
// leaves it as it was, and none of this touches the in-process API's error state.
TEST_F(DispatchTest, EachRequestKeepsItsOwnState) {
  logged_in = 1;
  vexaerrno = -77;
  failed_operation = 5;
  install(CMD_BEGIN, failing_handler);
  install(CMD_COMMIT, state_handler);
  struct Case {
    PacketHeader request;
    RequestState start, end;
  } cases[] = {
      {request(CMD_BEGIN), {-5, CMD_UPDATE}, {-1024, CMD_UPDATE}},
      {request(CMD_COMMIT), {-5, 0}, {ERR_NO_PROCEDURE, CMD_APPEND}},
      {request(CMD_SKIP, 7, 1), {-9, 3}, {-9, 3}},  // handle 7 is not open: refused
  };
  for (const Case& c : cases) {
    vexatest::load_request(c.request, "");
    RequestState state = c.start;
    command(test_pkt, 0, &state);
    EXPECT_EQ(state.error, c.end.error) << c.request.Command;
    EXPECT_EQ(state.failed_operation, c.end.failed_operation) << c.request.Command;
  }
  EXPECT_EQ(test_pkt.h.Parm1, ERR_BAD_PARAMETERS);
  EXPECT_EQ(vexaerrno, -77);
  EXPECT_EQ(failed_operation, 5);
  vexaerrno = 0;
  failed_operation = 0;
}

TEST_F(DispatchTest, LoggerWritesOnlyUpToTheLogLevel) {
  log_level = 3;
  Request rq{test_pkt, test_pkt.h, nullptr, 0};
  LOGGER(rq, 3, "BEGIN", 0, 0, nullptr);
  LOGGER(rq, 4, "OPEN", 0, 0, "data/x.dbf");
  std::string log = home_.log();
  EXPECT_NE(log.find("Command:BEGIN Connection:0 What:  Recno:0 Status:"), std::string::npos);
  EXPECT_EQ(log.find("Command:OPEN"), std::string::npos);
}

// The routing table is the command registry's: every registered code is routed (its
// handler bound, but for CALL's forms, whose handler comes with the script library) and
// treated as the registry says; no other code is routed.
TEST_F(DispatchTest, EveryRegisteredCommandIsRoutedAndNoOtherCode) {
  int routed = 0;
  for (int32_t code = -2; code <= 2000; code++) {
    const CommandInfo* c = command_info(code);
    const CommandHandler old = set_command_handler(code, fake_handler);
    const CommandHandler now = set_command_handler(code, old);
    if (!c) {
      EXPECT_EQ(old, nullptr) << code;
      EXPECT_EQ(now, nullptr) << code << " is routed but not registered";
      EXPECT_FALSE(is_internal_command(code)) << code;
      continue;
    }
    routed++;
    EXPECT_EQ(now, fake_handler) << c->name << " has no route";
    if (code != CMD_CALL && code != CMD_LOCAL_CALL) {
      EXPECT_NE(old, nullptr) << c->name << " has no handler";
    }
    EXPECT_EQ(is_internal_command(code), (c->flags & COMMAND_INTERNAL) != 0) << c->name;
  }
  size_t registered = 0;
  command_rows(&registered);
  EXPECT_EQ((size_t)routed, registered);
}

int logging_handler(Request& rq) {
  rq.pkt.h = PacketHeader{};  // the reply no longer holds the request's code
  LOGGER(rq, 1, 0, 5, "what");
  return 0;
}

// A handler's log line names the command by the registry's log name of the request's
// code, whichever form of the command it was.
TEST_F(DispatchTest, LoggerNamesTheRequestByItsCode) {
  logged_in = 1;
  log_level = 4;
  const struct {
    int32_t code;
    const char* line;
  } cases[] = {
      {CMD_BEGIN, "Command:BEGIN Connection:0 What: what Recno:5 Status:0:0:"},
      {CMD_LOCAL_CALL, "Command:CALL Connection:0 What: what Recno:5 Status:0:0:"},
      {CMD_NEW_ALIAS_NOTICE, "Command:NEW_ALIAS Connection:0 What: what Recno:5 Status:0:0:"},
      {CMD_REPLICA_NEW_ALIAS, "Command:NEW_ALIAS Connection:0 What: what Recno:5 Status:0:0:"},
      {CMD_ALIAS_LIST, "Command:ALIAS_LIST Connection:0 What: what Recno:5 Status:0:0:"},
  };
  for (const auto& c : cases) {
    install(c.code, logging_handler);
    vexatest::load_request(request(c.code), "");
    EXPECT_EQ(command(test_pkt, 0), 0) << c.code;
    EXPECT_NE(home_.log().find(c.line), std::string::npos) << c.line;
  }
}

TEST_F(DispatchTest, TraceNeverShowsALoginPassword) {
  server_config.debug_log = 1;
  vexatest::LoginPacket p = vexatest::make_login("joe", 101, "topsecret");
  std::string plain = p.data;
  login_scramble_data(&p.h, plain.data(), (int32_t)plain.size());
  ASSERT_EQ(plain, "topsecret");
  vexatest::load_request(request(CMD_NOOP), "visible data");
  logged_in = 1;
  command(test_pkt, 0);
  logged_in = 0;
  vexatest::load_request(p.h, p.data);
  password_lookup = [](const char*, int, PasswordAccount*) { return 0; };
  command(test_pkt, 0);
  std::string log = home_.log();
  EXPECT_NE(log.find("visible data"), std::string::npos);
  EXPECT_EQ(log.find(p.data), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
}

// A handler per place in the registry, each telling which it is: a request that reached
// another code's row would run another code's handler.
int routed_row = -1;
template <size_t I>
int row_handler(Request&) {
  routed_row = (int)I;
  return 1;  // no reply and no after-command step: the handle below is not a real table
}
template <size_t... I>
constexpr std::array<CommandHandler, sizeof...(I)> row_handlers(std::index_sequence<I...>) {
  return {row_handler<I>...};
}
constexpr auto kRowHandlers = row_handlers(std::make_index_sequence<128>{});

// A request reaches the handler of its own code, and a request with a code that the
// registry does not name (between its codes, negative, past the last, huge) none: it is
// refused.
TEST_F(DispatchTest, EachRequestReachesTheHandlerOfItsOwnCodeAndNoOtherCodeAny) {
  logged_in = 1;
  server_config.create_allow = server_config.drop_allow = server_config.exchange_allow = 1;
  Table** const tables_before = conn.tables;
  const int max_before = conn.max_tables;
  std::vector<Table*> tables(8, nullptr);
  conn.tables = tables.data();
  conn.max_tables = 8;
  tables[2] = reinterpret_cast<Table*>(&tables);  // never dereferenced by the handlers
  conn.image.open_mode[2] = OPEN_MODE_EXCLUSIVE;
#define REGISTRY_CODE(code, name, log, table, flags, permission, traits, request, reply) code,
  const int32_t codes[] = {VEXA_COMMAND_LIST(REGISTRY_CODE)};
#undef REGISTRY_CODE
  static_assert(std::size(codes) <= kRowHandlers.size());
  for (size_t i = 0; i < std::size(codes); i++) install(codes[i], kRowHandlers[i]);
  for (size_t i = 0; i < std::size(codes); i++) {
    routed_row = -1;
    vexatest::load_request(request(codes[i], 2), "");
    EXPECT_EQ(command(test_pkt, 0), 1) << codes[i];
    EXPECT_EQ(routed_row, (int)i) << codes[i];
  }
  for (int32_t code : {INT32_MIN, -1011, -1, 0, 1, 3, 11, 13, 600, 603, 1842, 2047, 2048, 4096,
                       65536, INT32_MAX}) {
    routed_row = -1;
    vexatest::load_request(request(code, 2), "");
    EXPECT_EQ(command(test_pkt, 0), 1) << code;
    EXPECT_EQ(routed_row, -1) << code;
    EXPECT_EQ(test_pkt.h.Command, -1) << code;
    EXPECT_EQ(test_pkt.h.Parm1, -1011) << code;
    EXPECT_EQ(set_command_handler(code, kRowHandlers[0]), nullptr) << code;
    EXPECT_FALSE(is_internal_command(code)) << code;
  }
  conn.tables = tables_before;
  conn.max_tables = max_before;
}

std::string scratch_seen;
int scratch_handler(Request& rq) {
  const int32_t len = rq.saved.PktLen;
  // The copy and the two zero bytes after it.
  scratch_seen = rq.scratch ? std::string(rq.scratch, (size_t)len + 2) : "(none)";
  return 1;
}

// A handler finds the request's data copied, with two zero bytes after them, whatever their
// length (short data are copied on the stack, longer ones into an allocation), also after a
// longer request left more bytes in the buffer.
TEST_F(DispatchTest, TheScratchCopyHoldsTheRequestDataAndTwoZeros) {
  logged_in = 1;
  install(CMD_NOOP, scratch_handler);
  for (size_t len : {70000, 0, 1, 100, 253, 254, 255, 256, 300, 5000, 2}) {
    std::string data(len, 'x');
    for (size_t i = 0; i < len; i++) data[i] = (char)('a' + i % 26);
    vexatest::load_request(request(CMD_NOOP), data);
    EXPECT_EQ(command(test_pkt, 0), 1) << len;
    EXPECT_EQ(scratch_seen, data + std::string(2, '\0')) << len;
  }
}

// ---- the after-command step, on a real table -------------------------------------------

class AfterCommand : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    logged_in = 1;
    settings_init(&conn.settings);
    FieldDef fields[] = {{"N", 'N', 3, 0}, {nullptr, 0, 0, 0}};
    table_ = table_create(&conn.settings, "t.dbf", fields, nullptr);
    ASSERT_NE(table_, nullptr);
    for (int i = 1; i <= 6; i++) {
      ASSERT_EQ(table_begin_append(table_, 0), 0);
      table_blank(table_);
      field_put_long(field_by_name(table_, "N"), i);
      ASSERT_EQ(table_append(table_), 0);
    }
    for (int r : {2, 3, 6}) {  // deleted records
      ASSERT_EQ(table_goto(table_, r), 0);
      table_delete(table_);
    }
    ASSERT_EQ(table_flush(table_), 0);
    tables_.assign(8, nullptr);
    tables_[1] = table_;
    filters_.assign(8, nullptr);
    conn.tables = tables_.data();
    conn.filters = filters_.data();
    conn.max_tables = 8;
    conn.image.open_mode[1] = OPEN_MODE_OPEN;
    install(CMD_TOP, move_handler);
    install(CMD_SKIP, move_handler);
  }
  void TearDown() override {
    conn.tables = nullptr;
    conn.filters = nullptr;
    conn.max_tables = 0;
    conn.image.options = 0;
    table_close(table_);
    settings_release(&conn.settings);
    DispatchTest::TearDown();
  }

  // TOP and SKIP in record order with the reply that the real handlers give.
  static int move_handler(Request& rq) {
    Table* t = conn.tables[rq.pkt.h.Parm1];
    int rc = rq.pkt.h.Command == CMD_TOP ? table_top(t) : table_skip(t, rq.pkt.h.Parm2);
    if (rc != 0) {
      set_error_reply(rq.pkt.h, rc == 3 ? -103 : -104);
      rq.pkt.h.PktLen = 0;
      return 0;
    }
    copy_record(rq, t);
    return 0;
  }

  int32_t reply_value() { return std::atoi(std::string(test_pkt.data + 1, 3).c_str()); }

  Table* table_ = nullptr;
  std::vector<Table*> tables_;
  std::vector<Expr*> filters_;
};

TEST_F(AfterCommand, SkipsDeletedRecordsOnlyWhenAsked) {
  vexatest::load_request(request(CMD_SKIP, 1, 1), "");
  table_goto(table_, 1);
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Recno, 2);  // deleted, but the connection did not ask to skip

  conn.image.options = OPTION_SKIP_DELETED;
  table_goto(table_, 1);
  vexatest::load_request(request(CMD_SKIP, 1, 1), "");
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Command, 0);
  EXPECT_EQ(test_pkt.h.Recno, 4);
  EXPECT_EQ(reply_value(), 4);

  vexatest::load_request(request(CMD_SKIP, 1, -1), "");  // backwards from 4: 3, 2 deleted
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Recno, 1);

  table_goto(table_, 5);
  vexatest::load_request(request(CMD_SKIP, 1, 1), "");  // 6 deleted, then the end
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Command, -1);
  EXPECT_EQ(test_pkt.h.Parm1, -103);
}

TEST_F(AfterCommand, FilterThatNoRecordPassesEndsAtTheEnd) {
  Expr* none = expr_compile(table_, "N > 100");
  ASSERT_NE(none, nullptr);
  filters_[1] = none;
  vexatest::load_request(request(CMD_TOP, 1), "");
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Command, -1);
  EXPECT_EQ(test_pkt.h.Parm1, -103);
  Expr* odd = expr_compile(table_, "N > 4");
  filters_[1] = odd;
  vexatest::load_request(request(CMD_TOP, 1), "");
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Recno, 5);
  filters_[1] = nullptr;
  expr_free(none);
  expr_free(odd);
}

// A seek that did not find its key and stands on record 2 (deleted) after it.
int seek_after_handler(Request& rq) {
  Table* t = conn.tables[rq.pkt.h.Parm1];
  table_goto(t, 2);
  copy_record(rq, t);
  rq.pkt.h.Command = 2;
  return 0;
}

TEST_F(AfterCommand, PositionedAfterStaysPositionedAfterWhenDeletedRecordsAreSkipped) {
  install(CMD_SEEK, seek_after_handler);
  conn.image.options = OPTION_SKIP_DELETED;
  vexatest::load_request(request(CMD_SEEK, 1), "2");
  command(test_pkt, 0);
  EXPECT_EQ(test_pkt.h.Recno, 4);
  EXPECT_EQ(test_pkt.h.Command, 2);
}

// The after-command step of a request and the in-process walk (the scripts' TOP, SKIP and
// SEEK) move past the same records: every case runs through both and must end alike.
TEST_F(AfterCommand, RequestAndInProcessPathsSkipTheSameHiddenRecords) {
  // Records 1..6 hold N = 1..6; 2, 3 and 6 are deleted.
  struct Case {
    const char* what;
    int32_t options;
    const char* filter;
    int32_t start;  // the record a SKIP starts from; 0: TOP
    int32_t step;   // SKIP count
    int32_t recno;  // where both paths end (0: they fail)
    int32_t error;  // the request's error code when they fail
  } cases[] = {
      {"deleted ones skipped forwards", OPTION_SKIP_DELETED, nullptr, 1, 1, 4, 0},
      {"deleted ones skipped backwards", OPTION_SKIP_DELETED, nullptr, 4, -1, 1, 0},
      {"deleted ones kept when not asked", 0, nullptr, 1, 1, 2, 0},
      {"TOP past deleted and filtered ones", OPTION_SKIP_DELETED, "N > 3", 0, 0, 4, 0},
      {"filter alone", 0, "N > 4", 0, 0, 5, 0},
      {"filter alone keeps deleted ones", 0, "N > 5", 0, 0, 6, 0},
      {"the last visible record, then the end", OPTION_SKIP_DELETED, nullptr, 5, 1, 0, ERR_EOF},
      {"backwards into the beginning", OPTION_SKIP_DELETED, "N <> 1", 4, -1, 0, ERR_BOF},
      {"a filter nobody passes", 0, "N > 100", 0, 0, 0, ERR_EOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expr* filter = c.filter ? expr_compile(table_, c.filter) : nullptr;
    ASSERT_EQ(filter != nullptr, c.filter != nullptr);
    filters_[1] = filter;
    conn.image.options = c.options;
    const int32_t direction = c.start == 0 || c.step > 0 ? 1 : -1;

    // Through the dispatcher, as a client's request.
    if (c.start) table_goto(table_, c.start);
    vexatest::load_request(c.start ? request(CMD_SKIP, 1, c.step, c.start) : request(CMD_TOP, 1),
                           "");
    command(test_pkt, 0);
    if (c.recno) {
      EXPECT_EQ(test_pkt.h.Command, 0);
      EXPECT_EQ(test_pkt.h.Recno, c.recno);
      EXPECT_EQ(reply_value(), c.recno);
    } else {
      EXPECT_EQ(test_pkt.h.Command, REPLY_ERROR);
      EXPECT_EQ(test_pkt.h.Parm1, c.error);
    }

    // In-process, as the scripts' positioning calls do it.
    engine_set_error(&conn.settings, 0);
    if (c.start) table_goto(table_, c.start);
    int rc = c.start ? table_skip(table_, c.step) : table_top(table_);
    if (rc == 0) rc = skip_hidden(1, direction);
    if (c.recno) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(table_recno(table_), c.recno);
    } else {
      EXPECT_EQ(ch_error(rc), c.error);
    }
    filters_[1] = nullptr;
    expr_free(filter);
    engine_set_error(&conn.settings, 0);
  }
}

// A seek that found nothing at all stands after the last record: there is no record there
// to hide, so the step leaves the "positioned after" answer as it is, filter or not.
int seek_to_end_handler(Request& rq) {
  Table* t = conn.tables[rq.pkt.h.Parm1];
  table_go_end(t);
  copy_record(rq, t);
  rq.pkt.h.Command = 2;
  return 0;
}

TEST_F(AfterCommand, PositionAfterTheLastRecordHasNothingToHide) {
  install(CMD_SEEK, seek_to_end_handler);
  Expr* none = expr_compile(table_, "N > 100");
  ASSERT_NE(none, nullptr);
  for (Expr* filter : {static_cast<Expr*>(nullptr), none}) {
    filters_[1] = filter;
    conn.image.options = OPTION_SKIP_DELETED;
    vexatest::load_request(request(CMD_SEEK, 1), "99");
    command(test_pkt, 0);
    EXPECT_EQ(test_pkt.h.Command, 2) << (filter ? "with a filter" : "without");
    EXPECT_EQ(test_pkt.h.Recno, 7);
    EXPECT_EQ(skip_hidden(1, 1), 0);
    EXPECT_EQ(table_recno(table_), 7);
  }
  filters_[1] = nullptr;
  expr_free(none);
}

TEST_F(AfterCommand, CopyRecordCopiesByLengthNotAsText) {
  ASSERT_EQ(table_goto(table_, 4), 0);
  std::string with_nul(table_record_bytes(table_), (size_t)table_record_length(table_));
  with_nul[1] = '\0';  // a NUL inside the record image
  table_set_record(table_, with_nul.data(), table_changed(table_));
  Request rq{test_pkt, test_pkt.h, nullptr, 0};
  ASSERT_EQ(copy_record(rq, table_), 0);
  EXPECT_EQ(test_pkt.h.PktLen, table_record_length(table_));
  EXPECT_EQ(test_pkt.h.Parm1, table_record_length(table_));
  EXPECT_EQ(test_pkt.h.Recno, 4);
  EXPECT_EQ(std::string(test_pkt.data, (size_t)test_pkt.h.PktLen),
            std::string(table_record_bytes(table_), (size_t)table_record_length(table_)));
  EXPECT_EQ(copy_record(rq, nullptr), 0);
  EXPECT_EQ(test_pkt.h.PktLen, 0);
}

TEST_F(AfterCommand, SelectTagWithoutANameSelectsRecordOrder) {
  select_tag(table_, "");
  EXPECT_EQ(table_current_tag(table_), nullptr);
  const char high[] = {(char)0x80, 'X', 0};
  select_tag(table_, high);
  EXPECT_EQ(table_current_tag(table_), nullptr);
  select_tag(table_, "NOSUCHTAG");
  EXPECT_EQ(table_current_tag(table_), nullptr);
}

}  // namespace
