// The in-process request API. A process that is not a server worker attaches the
// server's shared objects by IPC key, takes a slot under semaphore 2 as the master does,
// logs in without a network round trip and runs its requests through command() with the
// reply switch off: the effects on shared memory and files are those of a worker.
#include "server/session/local_requests.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "engine/expr.h"
#include "engine/field.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "server/session/admin_requests.h"
#include "server/session/alias_moves.h"
#include "server/session/dispatch.h"
#include "server/base/log.h"
#include "server/session/login.h"
#include "server/base/options.h"
#include "server/ipc/shm.h"
#include "server/session/conn_util.h"
#include "server/session/connection.h"
#include "server/session/events.h"

int32_t vexaerrno;
int failed_operation;

namespace {

constexpr unsigned KEEPALIVE_SECONDS = 30;
// Seconds a crash handler waits for the lock table before leaving its slot to the server.
constexpr int CRASH_SEM_WAIT = 2;

int server_key = 0;
// The in-process transport's packet: requests are built in it and their replies read from
// it. While a request runs, the requests made inside it go to a packet of their own.
Packet local_storage{};
Packet* local_target = &local_storage;
bool own_connection = false;  // the slot was taken here by connect_in_process
int32_t (*request_check)(int32_t command) = nullptr;  // the program's check of a request

ConnectionSlot* slot_record() {
  return (shm.slot && conn.slot > 0 && conn.slot < shm.slots + TASK_SLOTS) ? &shm.slot[conn.slot]
                                                                           : nullptr;
}

// A slot whose process has ended without giving it back (a gateway or console killed
// outright, or one that left without disconnecting) and that is not in the middle of a
// commit, which the master finishes under the slot's locks.
bool slot_abandoned(const ConnectionSlot& s) {
  return s.pid > 0 && s.commit_state != COMMIT_APPLYING && !process_running(s.pid);
}

// Takes a free client slot, or else the slot of a process that no longer exists (*was then
// names that process). The slot number, or -1.
int take_slot(pid_t* was_out) {
  if (sem_take_alone(SEM_SLOTS) != 0) return -1;
  int found = -1;
  pid_t was = SLOT_FREE;
  for (int i = 1; found < 0 && i < shm.slots; i++)
    if (shm.slot[i].pid == SLOT_FREE) found = i;
  // None free: the slot of a process that no longer exists is taken over before a refusal.
  for (int i = 1; found < 0 && i < shm.slots; i++)
    if (slot_abandoned(shm.slot[i])) {
      found = i;
      was = shm.slot[i].pid;
    }
  if (found > 0) {
    std::memset(&shm.slot[found], 0, sizeof shm.slot[found]);
    shm.slot[found].pid = getpid();
    shm.slot[found].last_activity = (int32_t)time(nullptr);
  }
  sem_release(SEM_SLOTS);
  // The ended process's record locks belong to the slot: they go before the slot serves.
  // When the lock table cannot be had, the slot is left to the master as it was.
  if (found > 0 && was != SLOT_FREE) {
    if (shm.locks && clear_locks_of_slot(found, CRASH_SEM_WAIT) != 0) {
      shm.slot[found].pid = was;
      shm.slot[found].last_activity = 0;
      return -1;
    }
  }
  *was_out = was;
  return found;
}

void release_slot() {
  if (ConnectionSlot* s = slot_record()) {
    if (s->pid == getpid()) {
      if (shm.locks) clear_lock(0, 0);
      std::memset(s, 0, sizeof *s);
    }
  }
  conn.slot = 0;
  detach_shm();
}

void open_log_in_home() {
  if (open_server_log() == 0) return;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) log_printf("Cannot open log/vexa.log under %s\n", cwd);
}

// The login of an in-process connection: the process's own Unix user, no password.
bool build_login(char* user, size_t size) {
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_name) return false;
  std::snprintf(user, size, "%s", pw->pw_name);
  std::random_device rd;
  start_request(CMD_LOGIN);
  local_packet().h.Aux = (int32_t)(rd() & 0x7fffffff);
  local_packet().h.Recno = (int32_t)(((uint32_t)time(nullptr) ^ rd()) & 0x7fffffff);
  local_packet().h.Parm2 = LOGIN_NO_PASSWORD;
  header_set_tag(&local_packet().h, user);
  login_scramble_tag(&local_packet().h);
  return true;
}

// Other connections signal SIGUSR1 when they post an event into our slot; the event is
// taken before our next request, never inside one.
void on_event_signal(int) { event_signalled = 1; }

void install_event_signal() {
  struct sigaction sa {};
  sa.sa_handler = on_event_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
}

// Requests need a session: a client's login, or the internal one of the rollforward and
// the scheduler. A gateway's script before its vexaConnect (or after vexaShutdown) has
// none.
bool has_session() { return conn.tables && (logged_in || internal_login); }

void on_exit_release() {
  if (own_connection) local_disconnect();
}

}  // namespace

void publish_request_state(const RequestState& state) {
  vexaerrno = state.error;
  failed_operation = state.failed_operation;
}

void set_request_check(int32_t (*check)(int32_t command)) { request_check = check; }

void set_server_key(int key) {
  if (key != 0 && !shm.slot) server_key = key;
}

int is_connected() { return (shm.slot && conn.slot > 0 && logged_in) ? 1 : 0; }

void keepalive_alarm(int) {
  if (ConnectionSlot* s = slot_record()) s->last_activity = (int32_t)time(nullptr);
  signal(SIGALRM, keepalive_alarm);
  alarm(KEEPALIVE_SECONDS);
}

int connect_in_process(const char*) {
  vexaerrno = 0;
  if (is_connected()) return conn.slot;
  const int key = server_key ? server_key : DEFAULT_IPC_KEY;
  if (open_existing_ipc(key) != 0 || attach_shm() != 0) {
    vexaerrno = ERR_NO_SERVER;
    return -1;
  }
  limits.tables = shm.max_tables;
  limits.locks = shm.max_locks;
  if (shm.max_rules > 0) limits.rules = shm.max_rules;
  if (init_session() != 0) {
    detach_shm();
    vexaerrno = ERR_MEMORY;
    return -1;
  }
  pid_t taken_over = SLOT_FREE;
  const int slot = take_slot(&taken_over);
  if (slot < 1) {
    detach_shm();
    vexaerrno = ERR_CONNECTION_REFUSED;
    return -1;
  }
  conn.slot = slot;
  conn.sock = -1;
  packet_log_slot = slot;
  conn.started = time(nullptr);
  const char* home = shm.info->home[0] ? shm.info->home : ".";
  if (chdir(home) != 0) log_printf("Cannot change into %s\n", home);
  open_log_in_home();
  if (taken_over != SLOT_FREE)
    log_printf("Connection %d (%ld) ended without closing, its slot is taken over %s", slot,
               (long)taken_over, time_text());

  std::memset(&conn.image, 0, sizeof conn.image);
  std::snprintf(conn.image.host, sizeof conn.image.host, "%s", "localhost");
  conn.image.peer.sin_family = AF_INET;
  conn.image.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char user[64];
  if (!build_login(user, sizeof user)) {
    vexaerrno = ERR_CONNECT;
    release_slot();
    return -1;
  }
  run_request();
  if (local_packet().h.Command == REPLY_ERROR || !logged_in) {
    vexaerrno = local_packet().h.Parm1 < 0 ? local_packet().h.Parm1 : ERR_CONNECT;
    release_slot();
    return -1;
  }
  own_connection = true;
  static bool exit_hook_installed = false;
  if (!exit_hook_installed) exit_hook_installed = std::atexit(on_exit_release) == 0;
  install_event_signal();
  signal(SIGALRM, keepalive_alarm);
  alarm(KEEPALIVE_SECONDS);
  umask(007);
  return conn.slot;
}

void release_slot_after_crash() {
  if (!own_connection) return;
  ConnectionSlot* s = slot_record();
  if (!s || s->pid != getpid() || s->commit_state == COMMIT_APPLYING) return;
  if (shm.locks && clear_locks_of_slot(conn.slot, CRASH_SEM_WAIT) != 0) {
    s->last_activity = 0;
    return;
  }
  std::memset(s, 0, sizeof *s);
}

void local_disconnect() {
  if (!own_connection) return;
  own_connection = false;
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  for (int h = 1; h < conn.max_tables && conn.tables; h++)
    if (conn.tables[h]) {
      table_close(conn.tables[h]);
      conn.tables[h] = nullptr;
    }
  free_result_list();
  events_at_end();
  release_slot();
  logged_in = 0;
}

// ---- requests ------------------------------------------------------------------------------

Packet& local_packet() { return *local_target; }

void start_request(int32_t command) {
  // A connection of its own takes posted events (a table to reopen, an alias to add)
  // between its requests, as a worker does between a client's.
  // Raised events it could not post yet go out then too.
  if (own_connection && (event_signalled || events_to_post())) check_event();
  std::memset(&local_packet().h, 0, sizeof local_packet().h);
  local_packet().h.Command = command;
  failed_operation = command;
  if (local_packet().data) local_packet().data[0] = '\0';
}

int set_request_data(const void* data, int32_t length) {
  if (length < 0 || check_pkt(local_packet(), length) != 0) return -1;
  if (length > 0) std::memcpy(local_packet().data, data, (size_t)length);
  local_packet().data[length] = '\0';
  local_packet().h.PktLen = length;
  return 0;
}

// Answers a request that is refused before the dispatcher: the reply carries the code and
// names the command, and the error number and failed operation say the same.
static int32_t refuse_here(Packet& pkt, int32_t code) {
  const int32_t command = pkt.h.Command;
  set_error_reply(pkt.h, code);
  pkt.h.Parm2 = command;
  pkt.h.PktLen = 0;
  failed_operation = command;
  return vexaerrno = code;
}

int32_t run_request() {
  Packet& pkt = *local_target;
  // A login's Aux is part of its scramble key; every other request names the slot.
  if (pkt.h.Command != CMD_LOGIN) pkt.h.Aux = conn.slot;
  if (pkt.h.PktLen < 0) pkt.h.PktLen = 0;
  if (request_check && pkt.h.Command != CMD_LOGIN) {
    // The program refuses the request (the console: a write once its server's master has
    // ended): the dispatcher is never entered, so nothing reaches a table.
    if (const int32_t refused = request_check(pkt.h.Command)) return refuse_here(pkt, refused);
  }
  // No connection yet (a gateway's script before its vexaConnect): nothing to ask.
  if (!has_session() && pkt.h.Command != CMD_LOGIN) return refuse_here(pkt, ERR_NOT_CONNECTED);
  // Requests made while this one runs (by its rules and procedures) use a packet of their
  // own: this one's request and reply are never touched by them.
  StackPacket nested;
  local_target = &nested;
  // The request starts from the operation recorded for it (and, should the request check
  // refuse it, leaves the error number as it was).
  RequestState state{vexaerrno, failed_operation};
  command(pkt, 0, &state);
  local_target = &pkt;
  publish_request_state(state);
  return vexaerrno;
}

int local_open(const char* alias, int32_t mode) {
  failed_operation = CMD_OPEN;
  if (!has_session()) {
    vexaerrno = ERR_NOT_CONNECTED;
    return -1;
  }
  if (!alias || !*alias) {
    vexaerrno = ERR_PARAMETER;
    return -1;
  }
  char name[PKT_TAG_SIZE];
  std::snprintf(name, sizeof name, "%s", alias);
  // An alias already open needs no request and leaves the error state as it was, unless
  // it moved since: the script's direct reads then meet the move as a request would.
  for (int h = 1; h < conn.max_tables; h++)
    if (conn.tables[h] && std::strcmp(conn.session[h].alias, name) == 0) {
      if (const int32_t moved = follow_table_rebuild(h)) {
        vexaerrno = moved;
        return -1;
      }
      return h;
    }
  engine_set_error(&conn.settings, 0);
  vexaerrno = 0;
  start_request(CMD_LOCAL_OPEN);
  failed_operation = CMD_OPEN;
  header_set_tag(&local_packet().h, name);
  set_request_data(name, (int32_t)std::strlen(name));
  local_packet().h.Parm2 = mode;
  run_request();
  if (local_packet().h.Command > 0) return local_packet().h.Command;
  if (vexaerrno == 0) vexaerrno = local_packet().h.Parm1 < 0 ? local_packet().h.Parm1 : ERR_OPEN;
  return -1;
}

void local_close_connection() { close_connection(0); }

void local_connection_signals() { set_worker_signals(); }

void set_local_exit(void (*exit_hook)(int sig)) { connection_exit_hook = exit_hook; }

int local_slot() { return conn.slot; }

EngineSettings* local_settings() { return &conn.settings; }

int local_handle(const char* alias) {
  if (!alias || !conn.tables) return 0;
  for (int h = 1; h < conn.max_tables; h++)
    if (conn.tables[h] && std::strcmp(conn.session[h].alias, alias) == 0) return h;
  return 0;
}

Table* local_handle_table(int handle) {
  return conn.tables && handle > 0 && handle < conn.max_tables ? conn.tables[handle] : nullptr;
}

const char* local_handle_alias(int handle) {
  return local_handle_table(handle) ? conn.session[handle].alias : "";
}

const char* local_handle_path(int handle) {
  return local_handle_table(handle) ? conn.session[handle].path : "";
}

int32_t local_handle_mode(int handle) {
  return local_handle_table(handle) ? conn.session[handle].open_mode : 0;
}

int32_t local_handle_reclen(int handle) {
  return local_handle_table(handle) ? conn.session[handle].reclen : 0;
}

int local_move_file(const char* source, const char* destination) {
  return move_file(source, destination);
}

int32_t local_replace_table_files(int handle, int32_t (*swap)(void* context), void* context) {
  Table* t = local_handle_table(handle);
  if (!t || !(conn.session[handle].open_mode & OPEN_EXCLUSIVE)) return ERR_NOT_OPEN;
  const int32_t result = replace_table_files(t, swap, context);
  if (result == 0) post_table_notice(CMD_REOPEN, handle, conn.session[handle].alias);
  return result;
}

Table* local_table(const char* alias, int* handle_out) {
  const int h = local_open(alias, 0);
  if (handle_out) *handle_out = h;
  return h > 0 && h < conn.max_tables ? conn.tables[h] : nullptr;
}

int32_t run_command(int32_t command, const char* alias, int32_t recno, int32_t parm2,
                    const char* name) {
  vexaerrno = 0;
  int h = 0;
  Table* t = local_table(alias, &h);
  failed_operation = command;
  // An alias that cannot be opened is -930; without a connection, or through a handle whose
  // alias moved, the call says so.
  if (!t)
    return vexaerrno = vexaerrno == ERR_NOT_CONNECTED || vexaerrno == ERR_HANDLE_MOVED ||
                               vexaerrno == ERR_TABLE_DROPPED
                           ? vexaerrno
                           : ERR_PARAMETER;
  start_request(command);
  local_packet().h.Parm1 = h;
  local_packet().h.Recno = recno == -1 ? table_recno(t) : recno;
  local_packet().h.Parm2 = parm2;
  if (name && *name) header_set_tag(&local_packet().h, name);
  return run_request();
}

int32_t local_create(const char* name, const FieldSpec* fields, const TagSpec* tags) {
  failed_operation = CMD_CREATE;
  vexaerrno = 0;
  if (!fields) return 0;
  int32_t nf = 0, nt = 0;
  while (fields[nf].name[0]) nf++;
  while (tags && tags[nt].name[0]) nt++;
  std::vector<unsigned char> data((size_t)CREATE_SPECS_OFFSET + sizeof(FieldSpec) * (size_t)nf +
                                  sizeof(TagSpec) * (size_t)nt);
  std::snprintf(reinterpret_cast<char*>(data.data()), PKT_TAG_SIZE, "%s", name ? name : "");
  put_le32(data.data() + CREATE_FIELDS_COUNT_OFFSET, nf);
  put_le32(data.data() + CREATE_TAGS_COUNT_OFFSET, nt);
  std::memcpy(data.data() + CREATE_SPECS_OFFSET, fields, sizeof(FieldSpec) * (size_t)nf);
  if (nt)
    std::memcpy(data.data() + CREATE_SPECS_OFFSET + sizeof(FieldSpec) * (size_t)nf, tags,
                sizeof(TagSpec) * (size_t)nt);
  start_request(CMD_LOCAL_CREATE);
  failed_operation = CMD_CREATE;
  header_set_tag(&local_packet().h, name);
  if (set_request_data(data.data(), (int32_t)data.size()) != 0) return vexaerrno = ERR_MEMORY;
  run_request();
  return local_packet().h.Command;
}

int32_t local_field_number(const char* alias, const char* name) {
  Table* t = local_table(alias);
  if (!t) return 0;
  int32_t n = field_number(t, name ? name : "");
  if (n <= 0) {
    vexaerrno = ERR_FIELD_NAME;
    return -1;
  }
  return n;
}

const FieldListEntry* local_field_info(int handle, int32_t n) {
  static FieldListEntry info;
  vexaerrno = ERR_RECORD_LENGTH;
  Table* t =
      (handle > 0 && handle < conn.max_tables && conn.tables) ? conn.tables[handle] : nullptr;
  FieldDesc* f = t ? field_by_number(t, n) : nullptr;
  if (!f) return nullptr;
  std::memset(&info, 0, sizeof info);
  std::snprintf(info.name, sizeof info.name, "%s", f->name);
  info.length = (uint16_t)f->length;
  info.decimals = (uint8_t)f->decimals;
  info.type = (char)f->type;
  info.offset = f->offset;
  info.handle = handle;
  vexaerrno = 0;
  return &info;
}

namespace {
const char* list_request(int32_t command, const char* alias, int32_t* length_out) {
  if (length_out) *length_out = 0;
  int h = 0;
  if (!local_table(alias, &h)) return nullptr;
  start_request(command);
  local_packet().h.Parm1 = h;
  run_request();
  if (local_packet().h.Command == REPLY_ERROR || local_packet().h.PktLen <= 0) return nullptr;
  if (length_out) *length_out = local_packet().h.PktLen;
  return local_packet().data;
}
}  // namespace

const char* local_tag_list(const char* alias, int32_t* length_out) {
  return list_request(CMD_TAG_LIST, alias, length_out);
}
const char* local_field_list(const char* alias, int32_t* length_out) {
  return list_request(CMD_FIELD_LIST, alias, length_out);
}

// ---- the result list -----------------------------------------------------------------------

void result_append(const char* name, int32_t recno, const char* value, int32_t length) {
  if (length < 0) length = 0;
  auto* item = static_cast<ResultItem*>(std::calloc(1, sizeof(ResultItem)));
  char* copy = item ? static_cast<char*>(std::malloc((size_t)length + 1)) : nullptr;
  if (!copy) {
    std::free(item);
    vexaerrno = ERR_MEMORY;
    return;
  }
  if (length > 0 && value) std::memcpy(copy, value, (size_t)length);
  copy[length] = '\0';
  std::snprintf(item->name, sizeof item->name, "%s", name ? name : "");
  item->recno = recno;
  item->length = length;
  item->value = copy;
  ListNode* keep = conn.results.current;
  list_add(&conn.results, item);
  conn.results.current = keep;  // appending never moves the fetch cursor
}

int32_t result_count() { return conn.results.count; }

const ResultItem* result_first() {
  return static_cast<const ResultItem*>(list_first(&conn.results));
}

const ResultItem* result_next(const ResultItem* item) {
  return item ? static_cast<const ResultItem*>(list_next(&conn.results, item)) : nullptr;
}

void free_result_list() {
  while (auto* item = static_cast<ResultItem*>(list_pop(&conn.results))) {
    std::free(item->value);
    std::free(item);
  }
  std::memset(&conn.results, 0, sizeof conn.results);
}
