// The command dispatch frame: the request check, the slot bookkeeping, the routing table,
// the permission checks, the after-command step and the command log.
//
// The door rules live in validate_pkt: until the connection has logged in only the login
// and the disconnect are served (anything else is answered with -1030 and ends the
// connection), and the codes that only the server's own processes send (the notices
// between workers and the in-process forms, which skip the read-only, deny and journal
// checks) are refused when they arrive on a socket.
#include "server/session/dispatch.h"

#include <array>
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
#include "server/session/alias_moves.h"
#include "server/session/event_requests.h"
#include "server/session/transactions.h"
#include "server/session/connection.h"

const Request* running_request;

namespace {

// The handler of every command code; what else the dispatcher knows of a command (its
// log name, whether it names a table, its flags and permission) comes from the command
// registry (proto/commands.h). A null handler is plugged in at run time (through
// set_command_handler).
struct Binding {
  int32_t code;
  CommandHandler handler;
};

constexpr Binding kBindings[] = {
    // login, disconnect and server control
    {CMD_LOGIN, login_request},
    {CMD_DISCONNECT, disconnect_request},
    {CMD_SHUTDOWN, shutdown_request},
    {CMD_ONOFF, onoff_request},
    {CMD_NOOP, noop_request},
    // open, close and table information
    {CMD_OPEN, open_request},
    {CMD_LOCAL_OPEN, open_request},
    {CMD_CLOSE, close_request},
    {CMD_CLOSE_ALL, close_all_request},
    {CMD_TAG_LIST, tag_list_request},
    {CMD_FIELD_LIST, field_list_request},
    {CMD_ALIAS_LIST, alias_list_request},
    {CMD_RECORD_COUNT, record_count_request},
    {CMD_SET_FILTER, set_filter_request},
    {CMD_FLUSH, flush_request},
    // navigation and search
    {CMD_TOP, top_request},
    {CMD_BOTTOM, bottom_request},
    {CMD_GOTO, goto_request},
    {CMD_SKIP, skip_request},
    {CMD_SEEK, seek_request},
    {CMD_LOCAL_SEEK, seek_request},
    {CMD_GETPOSITION, getposition_request},
    {CMD_SETPOSITION, setposition_request},
    {CMD_LOCATE_FIRST, locate_first_request},
    {CMD_LOCATE_NEXT, locate_next_request},
    // writes, locks and memos
    {CMD_APPEND, append_request},
    {CMD_LOCAL_APPEND, append_request},
    {CMD_UPDATE, update_request},
    {CMD_LOCAL_UPDATE, update_request},
    {CMD_DELETE, delete_request},
    {CMD_LOCAL_DELETE, delete_request},
    {CMD_RECALL, recall_request},
    {CMD_LOCAL_RECALL, recall_request},
    {CMD_LOCK, lock_request},
    {CMD_UNLOCK, unlock_request},
    {CMD_UNLOCK_ALL, unlock_all_request},
    {CMD_SETMEMO, setmemo_request},
    {CMD_GETMEMO, getmemo_request},
    {CMD_ZAP, zap_request},
    // table administration
    {CMD_CREATE, create_request},
    {CMD_LOCAL_CREATE, create_request},
    {CMD_DROP, drop_request},
    {CMD_EXCHANGE, exchange_request},
    {CMD_REINDEX, reindex_request},
    {CMD_NEW_ALIAS, new_alias_request},
    {CMD_NEW_ALIAS_NOTICE, new_alias_notice},
    {CMD_REOPEN, reopen_request},
    // transactions, procedures, events and replica-peer writes
    {CMD_BEGIN, begin_request},
    {CMD_COMMIT, commit_request},
    {CMD_ABORT, abort_request},
    // CALL's handler comes with the script library (install_scripting).
    {CMD_CALL, nullptr},
    {CMD_LOCAL_CALL, nullptr},
    {CMD_REGISTER_EVENT, register_event_request},
    {CMD_RAISE_EVENT, raise_event_request},
    {CMD_EVENT, event_request},
    {CMD_REPLICA_APPEND, replica_write_request},
    {CMD_REPLICA_UPDATE, replica_write_request},
    {CMD_REPLICA_DELETE, replica_write_request},
    {CMD_REPLICA_RECALL, replica_write_request},
    {CMD_REPLICA_SETMEMO, replica_write_request},
    {CMD_REPLICA_CREATE, replica_write_request},
    {CMD_REPLICA_DROP, replica_write_request},
    {CMD_REPLICA_EXCHANGE, replica_write_request},
    {CMD_REPLICA_NEW_ALIAS, replica_write_request},
};

constexpr int bindings_of(int32_t code) {
  int n = 0;
  for (const Binding& b : kBindings) n += b.code == code;
  return n;
}

constexpr CommandHandler bound_handler(int32_t code) {
  for (const Binding& b : kBindings)
    if (b.code == code) return b.handler;
  return nullptr;
}

// Every registry code has exactly one binding, and every binding a registry code.
constexpr bool bindings_match_registry() {
#define REGISTRY_CODE(code, name, log, table, flags, permission, traits, request, reply) code,
  constexpr int32_t codes[] = {VEXA_COMMAND_LIST(REGISTRY_CODE)};
#undef REGISTRY_CODE
  for (int32_t code : codes)
    if (bindings_of(code) != 1) return false;
  for (const Binding& b : kBindings) {
    bool known = false;
    for (int32_t code : codes) known = known || code == b.code;
    if (!known) return false;
  }
  return true;
}
static_assert(bindings_match_registry(), "every command has one handler binding");

struct CommandRoute {
  int32_t code;
  const char* name;
  CommandHandler handler;  // null: not in this build
  uint8_t needs;           // 1: Parm1 is a table handle that must be open
  uint8_t flags;           // CommandFlag bits
  uint8_t permission;      // a CommandPermission
};

// The routing table: one row per registry row.
#define ROUTE_ROW(code, name, log, table, flags, permission, traits, request, reply) \
  {code, log, bound_handler(code), table, flags, permission},
CommandRoute kRoutes[] = {VEXA_COMMAND_LIST(ROUTE_ROW)};
#undef ROUTE_ROW

// The row of each code in the routing table, found in one step (every request looks its
// command up more than once): -1 for a code without a row.
constexpr int32_t kRouteCodes = 2048;  // every registry code is below this

#define REGISTRY_CODE(code, name, log, table, flags, permission, traits, request, reply) code,
constexpr int32_t kRegistryCodes[] = {VEXA_COMMAND_LIST(REGISTRY_CODE)};
#undef REGISTRY_CODE

constexpr bool registry_codes_indexable() {
  for (int32_t code : kRegistryCodes)
    if (code < 0 || code >= kRouteCodes) return false;
  return sizeof kRegistryCodes / sizeof kRegistryCodes[0] <= 0x7fff;
}
static_assert(registry_codes_indexable(), "every registry code has a place in the index");

constexpr std::array<int16_t, kRouteCodes> route_index() {
  std::array<int16_t, kRouteCodes> index{};
  for (int16_t& row : index) row = -1;
  int16_t row = 0;
  for (int32_t code : kRegistryCodes) index[(size_t)code] = row++;
  return index;
}
constexpr std::array<int16_t, kRouteCodes> kRouteIndex = route_index();

CommandRoute* find_route(int32_t code) {
  if (code < 0 || code >= kRouteCodes) return nullptr;
  const int16_t row = kRouteIndex[(size_t)code];
  return row < 0 ? nullptr : &kRoutes[row];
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
             pkt.h.Command, conn.slot, pkt.h.PktLen, tag, pkt.h.Parm1, (long)pkt.h.Recno,
             (long)pkt.h.Parm2, (int)len, pkt.data ? pkt.data : "");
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
    case PERMIT_CREATE:
      return server_config.create_allow != 0;
    case PERMIT_DROP:
      return server_config.drop_allow != 0;
    case PERMIT_EXCHANGE:
      return server_config.exchange_allow != 0;
    default:
      return true;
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

CommandHandler command_handler(int32_t code) {
  const CommandRoute* r = find_route(code);
  return r ? r->handler : nullptr;
}

bool is_internal_command(int32_t code) {
  const CommandRoute* r = find_route(code);
  return r && (r->flags & COMMAND_INTERNAL);
}

int validate_pkt(Request& rq) {
  set_current_function("validate_pkt");
  int32_t code = rq.pkt.h.Command;
  if (!logged_in && code != CMD_LOGIN && code != CMD_DISCONNECT) return refuse_before_login(rq);
  const CommandRoute* r = find_route(code);
  if (!r || (rq.reply_switch && (r->flags & COMMAND_INTERNAL)))
    return refuse(rq, ERR_UNKNOWN_COMMAND);
  if (r->needs && !handle_is_open(rq.pkt.h.Parm1)) return refuse(rq, ERR_BAD_PARAMETERS);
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
  if (!(r->flags & COMMAND_POSITIONING)) {
    record_request(rq, slot);
    copy_request_data(rq);
  }
  if (!permitted(r->permission)) {
    set_error_reply(rq.pkt.h, ERR_NOT_PRIVILEGED);
    rq.pkt.h.PktLen = 0;
    return 0;
  }
  if (r->permission == PERMIT_EXCLUSIVE && slot->open_mode[rq.pkt.h.Parm1] != OPEN_MODE_EXCLUSIVE) {
    set_error_reply(rq.pkt.h, ERR_OPENED_BY_ANOTHER);
    rq.pkt.h.PktLen = 0;
    return 0;
  }
  // A request through a handle whose alias moved since it was last found named, and whose
  // reopen notice has not moved it (a notice not taken yet), reads nothing from the old
  // file: it is refused as a write would be, nothing read or written, and the handle
  // follows the move at once, as the notice would have made it. A handle whose table only
  // got a new production index follows it and the request runs. A shared-memory read of
  // the alias generation while nothing moved (alias_moves.h). CLOSE, FLUSH and UNLOCK (no
  // reply) go through on the old handle.
  if (r->needs && !(r->flags & (COMMAND_INTERNAL | COMMAND_NO_REPLY))) {
    const int32_t h = rq.pkt.h.Parm1;
    if (const int32_t moved = follow_table_rebuild(h)) {
      set_error_reply(rq.pkt.h, moved);
      rq.pkt.h.PktLen = 0;
      return 0;
    }
  }
  if (!r->handler) {
    log_printf("Command %d (%s) is not available in this server\n", r->code, r->name);
    if (r->flags & COMMAND_NO_REPLY) return 1;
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
      (request.Command == CMD_BOTTOM || (request.Command == CMD_SKIP && request.Parm2 < 0)) ? -1
                                                                                            : 1;
  const int32_t from = table_recno(table);
  select_tag(table, request.Tag);  // the walk goes in the request's order
  int steps = 0;
  const int rc = skip_hidden(h, direction, image, &steps);
  if (steps == 0) return result;
  // A key that was not found stays "positioned after" whatever record the walk ends on.
  const bool positioned_after = rq.pkt.h.Command == ENG_AFTER;
  if (rc != 0) {
    set_error_reply(rq.pkt.h, engine_failure_code(rc));
    rq.pkt.h.PktLen = 0;
  } else if (copy_record(rq, table) == 0 && positioned_after) {
    rq.pkt.h.Command = ENG_AFTER;
  }
  LOGGER(rq, 4, command_name(CMD_SKIP), h, from, nullptr);
  return result;
}

int command(Packet& pkt, int reply_switch, RequestState* state) {
  set_current_function("command");
  if (server_config.debug_log) trace_request(pkt);
  ConnectionSlot* slot = own_slot_record();
  slot->last_activity = (int32_t)time(nullptr);
  if (!pkt.data) check_pkt(pkt, PKT_INITIAL_CAPACITY);  // handlers may count on a buffer
  const PacketHeader request = pkt.h;
  Request rq{pkt, pkt.h, nullptr, reply_switch};
  if (state) rq.state = *state;
  if (validate_pkt(rq)) return 1;

  // The frame's own state goes however the request ends (a close path may unwind it).
  struct Frame {
    const Request* outer = running_request;
    char* scratch = nullptr;
    ~Frame() {
      std::free(scratch);
      running_request = outer;
    }
  } frame;
  running_request = &rq;
  // A copy of this request's data: its own length, not the buffer's (which may have grown
  // for an earlier request). The data of most requests are short: their copy lives on the
  // stack, and only a longer one costs an allocation.
  const int32_t data_length = pkt.h.PktLen > 0 && pkt.h.PktLen <= pkt.capacity ? pkt.h.PktLen : 0;
  const size_t scratch_size = (size_t)data_length + 2;
  char short_scratch[256];
  if (scratch_size <= sizeof short_scratch) {
    std::memset(short_scratch, 0, scratch_size);
    rq.scratch = short_scratch;
  } else {
    frame.scratch = static_cast<char*>(std::calloc(scratch_size, 1));
    rq.scratch = frame.scratch;
  }
  engine_set_error(&conn.settings, 0);
  rq.state.error = 0;
  int result = dispatch(rq);
  slot = own_slot_record();  // the login may have attached the connection's own slot
  if (request.Command != CMD_DISCONNECT) slot->last_command = request.Command;
  post_process(rq, request, result);
  if (pkt.h.Command == REPLY_ERROR) {
    pkt.h.Recno = conn.settings.last_errno;
    rq.state.error = pkt.h.Parm1;
  }
  if (state) *state = rq.state;
  return result;
}

void LOGGER(const Request& rq, int level, const char* name, int handle, int32_t recno,
            const char* text) {
  set_current_function("LOGGER");
  if (log_level < level) return;
  const char* alias = "";
  if (handle > 0 && handle < conn.max_tables && conn.session && conn.tables && conn.tables[handle])
    alias = conn.session[handle].alias;
  int32_t error = rq.pkt.h.Command == REPLY_ERROR ? rq.pkt.h.Parm1 : 0;
  log_printf("Command:%s Connection:%d What:%s %s Recno:%ld Status:%d:%d:%d\n", name ? name : "",
             conn.slot, alias, text ? text : "", (long)recno, rq.pkt.h.Command, error,
             conn.settings.last_errno);
  log_flush();
}

void LOGGER(const Request& rq, int level, int handle, int32_t recno, const char* text) {
  if (log_level < level) return;  // before the name is looked up: most requests log nothing
  LOGGER(rq, level, command_name(rq.saved.Command), handle, recno, text);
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
  const size_t length = strnlen(name, sizeof wanted - 1);  // no formatting on every request
  std::memcpy(wanted, name, length);
  wanted[length] = '\0';
  IndexTag* current = table_current_tag(table);
  if (current && strcasecmp(tag_name(current), wanted) == 0) return;
  table_set_tag(table, table_find_tag(table, wanted));
}
