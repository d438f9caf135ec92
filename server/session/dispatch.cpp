// The command dispatch frame: the request check, the slot bookkeeping, the routing table,
// the permission checks, the after-command step and the command log.
//
// The door rules live in validate_pkt: until the connection has logged in only the login
// and the disconnect are served (anything else is answered with -1030 and ends the
// connection), and the codes that only the server's own processes send (the notices
// between workers and the in-process forms, which skip the read-only, deny and journal
// checks) are refused when they arrive on a socket.
#include "server/session/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <strings.h>

#include "engine/expr.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "server/config/config.h"
#include "server/session/events.h"
#include "server/session/hidden_records.h"
#include "server/session/table_request_util.h"
#include "server/base/log.h"
#include "server/session/login.h"
#include "server/base/options.h"
#include "server/ipc/shm.h"
#include "server/session/table_requests.h"
#include "server/session/admin_requests.h"
#include "server/session/event_requests.h"
#include "server/session/transactions.h"
#include "server/session/connection.h"

int32_t vexaerrno;
const PacketHeader* running_header;

namespace {


enum Needs : uint8_t { kNone = 0, kTable = 1 };
enum Flags : uint8_t {
  kPositioning = 1,  // skips the slot bookkeeping (the most frequent requests)
  kInternal = 2,     // sent only by the server's own processes, never from a socket
  kNoReply = 4,      // the client waits for no reply
};
enum Permission : uint8_t { kAnyone = 0, kCreate, kDrop, kExchange, kExclusive };

struct CommandRoute {
  int32_t code;
  const char* name;
  CommandHandler handler;  // null: not in this build
  uint8_t needs;
  uint8_t flags;
  uint8_t permission;
};

// The routing table: one row per command code. Handlers of other modules are plugged in
// here as they arrive (or at run time through set_command_handler).
CommandRoute kRoutes[] = {
    // login, disconnect and server control
    {CMD_LOGIN, "LOGIN", login_request, kNone, 0, kAnyone},
    {CMD_DISCONNECT, "DISCONNECT", disconnect_request, kNone, kNoReply, kAnyone},
    {CMD_SHUTDOWN, "SHUTDOWN", shutdown_request, kNone, 0, kAnyone},
    {CMD_ONOFF, "ONOFF", onoff_request, kNone, kNoReply, kAnyone},
    {CMD_NOOP, "NOOP", noop_request, kNone, 0, kAnyone},
    // open, close and table information
    {CMD_OPEN, "OPEN", open_request, kNone, 0, kAnyone},
    {CMD_LOCAL_OPEN, "OPEN", open_request, kNone, kInternal, kAnyone},
    {CMD_CLOSE, "CLOSE", close_request, kTable, kNoReply, kAnyone},
    {CMD_CLOSE_ALL, "CLOSE_ALL", close_all_request, kNone, kNoReply, kAnyone},
    {CMD_TAG_LIST, "TAG_LIST", tag_list_request, kTable, 0, kAnyone},
    {CMD_FIELD_LIST, "FIELD_LIST", field_list_request, kTable, 0, kAnyone},
    {CMD_ALIAS_LIST, "ALIAS_LIST", alias_list_request, kNone, 0, kAnyone},
    {CMD_RECORD_COUNT, "RECCOUNT", record_count_request, kTable, 0, kAnyone},
    {CMD_SET_FILTER, "SET_FILTER", set_filter_request, kTable, 0, kAnyone},
    {CMD_FLUSH, "FLUSH", flush_request, kTable, kNoReply, kAnyone},
    // navigation and search
    {CMD_TOP, "TOP", top_request, kTable, kPositioning, kAnyone},
    {CMD_BOTTOM, "BOTTOM", bottom_request, kTable, kPositioning, kAnyone},
    {CMD_GOTO, "GOTO", goto_request, kTable, kPositioning, kAnyone},
    {CMD_SKIP, "SKIP", skip_request, kTable, kPositioning, kAnyone},
    {CMD_SEEK, "SEEK", seek_request, kTable, kPositioning, kAnyone},
    {CMD_LOCAL_SEEK, "SEEK", seek_request, kTable, kPositioning | kInternal, kAnyone},
    {CMD_GETPOSITION, "GETPOSITION", getposition_request, kTable, 0, kAnyone},
    {CMD_SETPOSITION, "SETPOSITION", setposition_request, kTable, 0, kAnyone},
    {CMD_LOCATE_FIRST, "LOCATE", locate_first_request, kTable, kPositioning, kAnyone},
    {CMD_LOCATE_NEXT, "LOCATE", locate_next_request, kTable, kPositioning, kAnyone},
    // writes, locks and memos
    {CMD_APPEND, "APPEND", append_request, kTable, 0, kAnyone},
    {CMD_LOCAL_APPEND, "APPEND", append_request, kTable, kInternal, kAnyone},
    {CMD_UPDATE, "UPDATE", update_request, kTable, 0, kAnyone},
    {CMD_LOCAL_UPDATE, "UPDATE", update_request, kTable, kInternal, kAnyone},
    {CMD_DELETE, "DELETE", delete_request, kTable, 0, kAnyone},
    {CMD_LOCAL_DELETE, "DELETE", delete_request, kTable, kInternal, kAnyone},
    {CMD_RECALL, "RECALL", recall_request, kTable, 0, kAnyone},
    {CMD_LOCAL_RECALL, "RECALL", recall_request, kTable, kInternal, kAnyone},
    {CMD_LOCK, "LOCK", lock_request, kTable, 0, kAnyone},
    {CMD_UNLOCK, "UNLOCK", unlock_request, kTable, kNoReply, kAnyone},
    {CMD_UNLOCK_ALL, "UNLOCK_ALL", unlock_all_request, kNone, kNoReply, kAnyone},
    {CMD_SETMEMO, "SETMEMO", setmemo_request, kTable, 0, kAnyone},
    {CMD_GETMEMO, "GETMEMO", getmemo_request, kTable, 0, kAnyone},
    {CMD_ZAP, "ZAP", zap_request, kTable, 0, kExclusive},
    // table administration
    {CMD_CREATE, "CREATE", create_request, kNone, 0, kCreate},
    {CMD_LOCAL_CREATE, "CREATE", create_request, kNone, kInternal, kCreate},
    {CMD_DROP, "DROP", drop_request, kNone, 0, kDrop},
    {CMD_EXCHANGE, "EXCHANGE", exchange_request, kNone, 0, kExchange},
    {CMD_REINDEX, "REINDEX", reindex_request, kNone, 0, kAnyone},
    {CMD_NEW_ALIAS, "NEW_ALIAS", new_alias_request, kNone, 0, kCreate},
    {CMD_NEW_ALIAS_NOTICE, "NEW_ALIAS", new_alias_notice, kNone, kInternal, kAnyone},
    {CMD_REOPEN, "REOPEN", reopen_request, kTable, kInternal | kNoReply, kAnyone},
    // transactions, procedures, events and replica-peer writes
    {CMD_BEGIN, "BEGIN", begin_request, kNone, 0, kAnyone},
    {CMD_COMMIT, "COMMIT", commit_request, kNone, 0, kAnyone},
    {CMD_ABORT, "ABORT", abort_request, kNone, kNoReply, kAnyone},
    // CALL's handler comes with the script library (install_scripting).
    {CMD_CALL, "CALL", nullptr, kNone, 0, kAnyone},
    {CMD_LOCAL_CALL, "CALL", nullptr, kNone, kInternal, kAnyone},
    {CMD_REGISTER_EVENT, "REGISTER_EVENT", register_event_request, kNone, kNoReply, kAnyone},
    {CMD_RAISE_EVENT, "RAISE_EVENT", raise_event_request, kNone, kNoReply, kAnyone},
    {CMD_EVENT, "EVENT", event_request, kNone, kInternal | kNoReply, kAnyone},
    {CMD_REPLICA_APPEND, "APPEND", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_UPDATE, "UPDATE", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_DELETE, "DELETE", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_RECALL, "RECALL", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_SETMEMO, "SETMEMO", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_CREATE, "CREATE", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_DROP, "DROP", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_EXCHANGE, "EXCHANGE", replica_write_request, kNone, 0, kAnyone},
    {CMD_REPLICA_NEW_ALIAS, "NEW_ALIAS", replica_write_request, kNone, 0, kAnyone},
};

CommandRoute* find_route(int32_t code) {
  for (CommandRoute& r : kRoutes)
    if (r.code == code) return &r;
  return nullptr;
}

ConnectionSlot* own_slot_record() {
  if (shm.slot && conn.slot > 0 && conn.slot < shm.slots + TASK_SLOTS) return &shm.slot[conn.slot];
  return &conn.image;
}

bool handle_is_open(int32_t h) {
  if (h <= 0 || h >= conn.max_tables || !conn.tables || !conn.tables[h]) return false;
  return own_slot_record()->open_mode[h] != 0;
}

// Data of a request as printable text for the trace (bounded; never a password).
void trace_request(const Packet& pkt) {
  int32_t len = pkt.h.PktLen;
  if (len < 0 || !pkt.data) len = 0;
  if (len > pkt.capacity) len = pkt.capacity;
  if (pkt.h.Command == CMD_LOGIN) len = 0;
  char tag[PKT_TAG_SIZE];
  std::memcpy(tag, pkt.h.Tag, PKT_TAG_CHARS);
  tag[PKT_TAG_CHARS] = '\0';
  if (pkt.h.Command == CMD_LOGIN) tag[0] = '\0';
  log_printf("Command %d Conn=%d PktLen:%d Tag: %s Parm1:%d Recno:%ld Parm2:%ld %.*s\n",
             pkt.h.Command, conn.slot, pkt.h.PktLen, tag, pkt.h.Parm1,
             (long)pkt.h.Recno, (long)pkt.h.Parm2, (int)len,
             pkt.data ? pkt.data : "");
  log_flush();
}

// Refuses the current request with `code`: refusals of commands that have no reply
// (codes above 499) are dropped silently; the others are answered.
int refuse(Request& rq, int32_t code) {
  int32_t command_code = rq.pkt.h.Command;
  int32_t parm1 = rq.pkt.h.Parm1;
  set_error_reply(rq.pkt.h, code);
  if (command_code > CMD_NO_REPLY_ABOVE) return 1;
  rq.pkt.h.PktLen = 0;
  if (rq.reply_switch) writePkt(conn.sock, rq.pkt);
  log_printf("Wrong packet from client (%d):%d:%d\n", conn.slot, command_code, parm1);
  return 1;
}

// A connection that has not logged in gets one answer and is closed.
int refuse_before_login(Request& rq) {
  const int32_t command_code = rq.pkt.h.Command;
  set_error_reply(rq.pkt.h, ERR_NOT_CONNECTED);
  rq.pkt.h.PktLen = 0;
  if (rq.reply_switch) {
    log_printf("Request %d before login refused, connection %d\n", command_code, conn.slot);
    writePkt(conn.sock, rq.pkt);
    close_connection(0);
  }
  return 1;
}

bool permitted(uint8_t permission) {
  switch (permission) {
    case kCreate: return server_config.create_allow != 0;
    case kDrop: return server_config.drop_allow != 0;
    case kExchange: return server_config.exchange_allow != 0;
    default: return true;
  }
}

// Slot bookkeeping of every command but the positioning ones.
void record_request(Request& rq, ConnectionSlot* slot) {
  conn.written = 0;
  conn.replica_batch = 0;
  conn.replica_tts = 0;
  if (rq.pkt.h.Command != CMD_DISCONNECT) slot->last_command = rq.pkt.h.Command;
  slot->tts_depth = (int16_t)conn.tts_depth;
  slot->parm2 = rq.pkt.h.Parm2;
  slot->recno = rq.pkt.h.Recno;
  std::memset(slot->tag, 0, sizeof slot->tag);
  std::memcpy(slot->tag, rq.pkt.h.Tag, strnlen(rq.pkt.h.Tag, PKT_TAG_CHARS));
  slot->requests += 1;
  rq.saved = rq.pkt.h;
}

void copy_request_data(Request& rq) {
  int32_t len = rq.pkt.h.PktLen;
  if (rq.scratch && len > 0 && rq.pkt.data) std::memcpy(rq.scratch, rq.pkt.data, (size_t)len);
}

bool is_after_command_target(int32_t code) {
  return code == CMD_SEEK || code == CMD_SKIP || code == CMD_TOP || code == CMD_BOTTOM;
}

}  // namespace

CommandHandler set_command_handler(int32_t code, CommandHandler handler) {
  CommandRoute* r = find_route(code);
  if (!r) return nullptr;
  CommandHandler old = r->handler;
  r->handler = handler;
  return old;
}

bool is_internal_command(int32_t code) {
  const CommandRoute* r = find_route(code);
  return r && (r->flags & kInternal);
}

int validate_pkt(Request& rq) {
  set_current_function("validate_pkt");
  int32_t code = rq.pkt.h.Command;
  if (!logged_in && code != CMD_LOGIN && code != CMD_DISCONNECT)
    return refuse_before_login(rq);
  const CommandRoute* r = find_route(code);
  if (!r || (rq.reply_switch && (r->flags & kInternal))) return refuse(rq, ERR_UNKNOWN_COMMAND);
  if (r->needs == kTable && !handle_is_open(rq.pkt.h.Parm1)) return refuse(rq, ERR_BAD_PARAMETERS);
  return 0;
}

int dispatch(Request& rq) {
  if (rq.pkt.data) {
    int32_t len = rq.pkt.h.PktLen;
    if (len < 0 || len > rq.pkt.capacity) len = 0;
    rq.pkt.data[len] = '\0';
  }
  ConnectionSlot* slot = own_slot_record();
  slot->parm1 = rq.pkt.h.Parm1;
  const CommandRoute* r = find_route(rq.pkt.h.Command);
  if (!r) {
    set_error_reply(rq.pkt.h, ERR_UNKNOWN_COMMAND);
    rq.pkt.h.PktLen = 0;
    return 0;
  }
  if (!(r->flags & kPositioning)) {
    record_request(rq, slot);
    copy_request_data(rq);
  }
  if (!permitted(r->permission)) {
    set_error_reply(rq.pkt.h, ERR_NOT_PRIVILEGED);
    rq.pkt.h.PktLen = 0;
    return 0;
  }
  if (r->permission == kExclusive && slot->open_mode[rq.pkt.h.Parm1] != OPEN_MODE_EXCLUSIVE) {
    set_error_reply(rq.pkt.h, ERR_OPENED_BY_ANOTHER);
    rq.pkt.h.PktLen = 0;
    return 0;
  }
  if (!r->handler) {
    log_printf("Command %d (%s) is not available in this server\n", r->code, r->name);
    if (r->flags & kNoReply) return 1;
    set_error_reply(rq.pkt.h, ERR_UNKNOWN_COMMAND);
    rq.pkt.h.PktLen = 0;
    return 0;
  }
  return r->handler(rq);
}

int post_process(Request& rq, const PacketHeader& request, int result) {
  set_current_function("post_process");
  if (rq.pkt.h.Command == REPLY_ERROR || result != 0) return result;
  if (!is_after_command_target(request.Command)) return result;
  int32_t h = request.Parm1;
  Table* table = (h > 0 && h < conn.max_tables && conn.tables) ? conn.tables[h] : nullptr;
  if (!table) return result;
  // The answered record is judged by the image in the reply (a SEEK may answer a pending
  // update); a reply without data reads as a record that is not deleted.
  const char* image = rq.pkt.h.PktLen > 0 && rq.pkt.data ? rq.pkt.data : " ";
  if (!record_hidden(h, table, image)) return result;
  int32_t direction =
      (request.Command == CMD_BOTTOM || (request.Command == CMD_SKIP && request.Parm2 < 0)) ? -1 : 1;
  const int32_t from = table_recno(table);
  select_tag(table, request.Tag);  // the walk goes in the request's order
  int steps = 0;
  const int rc = skip_hidden(h, direction, image, &steps);
  if (steps == 0) return result;
  // A key that was not found stays "positioned after" whatever record the walk ends on.
  const bool positioned_after = rq.pkt.h.Command == 2;
  if (rc != 0) {
    set_error_reply(rq.pkt.h, engine_failure_code(rc));
    rq.pkt.h.PktLen = 0;
  } else if (copy_record(rq, table) == 0 && positioned_after) {
    rq.pkt.h.Command = 2;
  }
  LOGGER(rq, 4, "SKIP", h, from, nullptr);
  return result;
}

int command(Packet& pkt, int reply_switch) {
  set_current_function("command");
  if (server_config.debug_log) trace_request(pkt);
  ConnectionSlot* slot = own_slot_record();
  slot->last_activity = (int32_t)time(nullptr);
  if (!pkt.data) check_pkt(pkt, PKT_INITIAL_CAPACITY);  // handlers may count on a buffer
  const PacketHeader request = pkt.h;
  Request rq{pkt, pkt.h, nullptr, reply_switch};
  if (validate_pkt(rq)) return 1;

  // The frame's own state goes however the request ends (a close path may unwind it).
  struct Frame {
    const PacketHeader* outer = running_header;
    char* scratch = nullptr;
    ~Frame() {
      std::free(scratch);
      running_header = outer;
    }
  } frame;
  running_header = &pkt.h;
  // A copy of this request's data: its own length, not the buffer's (which may have grown
  // for an earlier request).
  const int32_t data_length = pkt.h.PktLen > 0 && pkt.h.PktLen <= pkt.capacity ? pkt.h.PktLen : 0;
  frame.scratch = static_cast<char*>(std::calloc((size_t)data_length + 2, 1));
  rq.scratch = frame.scratch;
  engine_set_error(&conn.settings, 0);
  vexaerrno = 0;
  int result = dispatch(rq);
  slot = own_slot_record();  // the login may have attached the connection's own slot
  if (request.Command != CMD_DISCONNECT) slot->last_command = request.Command;
  post_process(rq, request, result);
  if (pkt.h.Command == REPLY_ERROR) {
    pkt.h.Recno = last_errno;
    vexaerrno = pkt.h.Parm1;
  }
  return result;
}

void LOGGER(const Request& rq, int level, const char* name, int handle, int32_t recno, const char* text) {
  set_current_function("LOGGER");
  if (log_level < level) return;
  const char* alias = "";
  if (handle > 0 && handle < conn.max_tables && conn.session && conn.tables && conn.tables[handle])
    alias = conn.session[handle].alias;
  int32_t error = rq.pkt.h.Command == REPLY_ERROR ? rq.pkt.h.Parm1 : 0;
  log_printf("Command:%s Connection:%d What:%s %s Recno:%ld Status:%d:%d:%d\n", name, conn.slot,
             alias, text ? text : "", (long)recno, rq.pkt.h.Command, error, last_errno);
  log_flush();
}

int copy_record(Request& rq, Table* table) {
  set_current_function("copy_record");
  std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h);
  if (!table) return 0;
  int32_t len = table_record_length(table);
  if (check_pkt(rq.pkt, len) != 0) return -1;
  rq.pkt.h.Recno = table_recno(table);
  rq.pkt.h.Parm1 = len;
  std::memcpy(rq.pkt.data, table_record_bytes(table), (size_t)len);
  rq.pkt.data[len] = '\0';
  rq.pkt.h.PktLen = len;
  return 0;
}

void select_tag(Table* table, const char* name) {
  if (!table) return;
  bool no_name = !name || name[0] == '\0' || (unsigned char)name[0] >= 0x80;
  if (no_name) {
    table_set_tag(table, nullptr);
    return;
  }
  char wanted[PKT_TAG_SIZE];
  std::snprintf(wanted, sizeof wanted, "%s", name);
  IndexTag* current = table_current_tag(table);
  if (current && strcasecmp(current->name, wanted) == 0) return;
  table_set_tag(table, table_find_tag(table, wanted));
}
