// The S-Lang interpreter of a server process: set-up, the error hook, the server's own
// script file, function look-up, and the request context that scripts run inside.
//
// Error rules: S-Lang 2 keeps an error pending until it is cleared; every path that runs
// a script ends by clearing it (report_script_error or clear_script_error), so one failed
// script never stops the next. The hook guards itself against re-entry: logging can fail
// and the interpreter may report again from inside it.
#include "server/script/scripting.h"

#include "server/script/slang_api.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/local_requests.h"
#include "server/session/login.h"
#include "server/base/log.h"
#include "server/script/procedures.h"
#include "server/script/rules.h"
#include "server/script/script_runtime.h"
#include "server/session/script_hooks.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"
#include "util/invariant.h"
#include "util/vexaerr.h"

namespace {

constexpr const char* SCRIPT_FILE = "etc/vexa.sl";

bool initialised = false;
bool hook_busy = false;
// The location of the current error has been logged (only the first one is).
bool location_logged = false;
// An error was reported through the hook and not cleared yet.
bool error_flag = false;

void on_error(SLFUTURE_CONST char* message) { c_error(message); }

// Location lines ("file:line:function:kind") and the traceback come through here.
void on_dump(SLFUTURE_CONST char* text) {
  if (hook_busy || !text || !*text) return;
  hook_busy = true;
  if (std::strncmp(text, "Traceback", 9) != 0 && !location_logged) {
    location_logged = true;
    log_printf("VEXA:Error:%s%s", text, text[std::strlen(text) - 1] == '\n' ? "" : "\n");
    if (vexaerrno < 0) log_printf("VEXA:Info:%s\n", vexaErr_Text(vexaerrno));
  }
  hook_busy = false;
}

}  // namespace

ScriptConnectionState& script_connection_state() {
  if (!conn.script_state) conn.script_state = new ScriptConnectionState();
  return *static_cast<ScriptConnectionState*>(conn.script_state);
}

void c_error(const char* message) {
  if (hook_busy) return;
  hook_busy = true;
  error_flag = true;
  if (message && *message) log_printf("VEXA:Error:%s\n", message);
  log_flush();
  hook_busy = false;
}

bool script_error_pending() { return error_flag || SLang_get_error() != 0; }

void drop_script_stack() {
  int depth = SLstack_depth();
  if (depth > 0) SLdo_pop_n((unsigned int)depth);
}

void clear_script_error() {
  if (SLang_get_error() != 0) SLang_restart(1);
  SLang_set_error(0);
  drop_script_stack();
  error_flag = false;
  location_logged = false;
}

int32_t report_script_error(const char* message) {
  if (!script_error_pending()) return 0;
  if (message && *message) log_printf("%s\n", message);
  log_flush();
  const int32_t code = vexaerrno < 0 ? vexaerrno : ERR_SCRIPT;
  clear_script_error();
  return code;
}

int init_scripting() {
  SLang_Error_Hook = on_error;
  SLang_Dump_Routine = on_dump;
  if (initialised) return 1;
  if (SLang_init_slang() != 0 || SLang_init_slmath() != 0 || SLang_init_stdio() != 0 ||
      SLang_init_posix_dir() != 0 || SLang_init_posix_io() != 0 ||
      register_vexa_intrinsics() != 0) {
    log_printf("SLang language disabled due to initialization error\n");
    return 0;
  }
  if (init_rules() != 0) {
    log_printf("Rule system disabled due to memory allocation error\n");
    return 0;
  }
  check_rules_hook = check_rules;
  bind_rules_hook = bind_rules;
  initialised = true;
  return 1;
}

int load_script_file(const char* path) {
  if (!initialised || !path) return -1;
  clear_script_error();
  int rc = SLang_load_file(path);
  bool failed = rc != 0 || script_error_pending();
  if (failed) log_printf("Cannot load script %s\n", path);
  clear_script_error();
  return failed ? -1 : 0;
}

void* script_function(const char* name) {
  if (!initialised || !name || !*name) return nullptr;
  // Only functions written in S-Lang are procedures: an intrinsic is never one.
  if (SLang_is_defined(name) != 2) return nullptr;
  return SLang_get_function(name);
}

namespace {

// The login's start of the interpreter: set it up and load etc/vexa.sl when there is one.
int start_for_login() {
  if (!init_scripting()) return 0;
  struct stat st;
  if (stat(SCRIPT_FILE, &st) == 0) load_script_file(SCRIPT_FILE);
  return 1;
}

}  // namespace

void install_scripting() {
  script_hooks.start = start_for_login;
  script_hooks.function = script_function;
  script_hooks.load_rules = load_rules;
  set_command_handler(CMD_CALL, call_request);
  set_command_handler(CMD_LOCAL_CALL, call_request);
}

// ---- the request context -----------------------------------------------------------------

void save_request_context(RequestContext* ctx) {
  ctx->tts_depth = conn.tts_depth;
  ctx->tts_floor = conn.tts_floor;
  conn.tts_floor = conn.tts_depth;
  ctx->tables.clear();
  for (int h = 1; h < conn.max_tables && conn.tables; h++) {
    Table* t = conn.tables[h];
    if (!t) continue;
    TablePosition p;
    p.handle = h;
    p.tag = table_current_tag(t);
    table_save_place(t, &p.place);
    ctx->tables.push_back(std::move(p));
  }
}

namespace {

// A script that opened transaction levels and left them open has them aborted: the
// request around it must find the depth it had.
void close_script_transactions(int depth) {
  for (int guard = 0; conn.tts_depth > depth && guard < 64; guard++) {
    StackPacket abort;
    abort.h.Command = CMD_ABORT;
    abort.h.Aux = conn.slot;
    int before = conn.tts_depth;
    command(abort, 0);
    if (conn.tts_depth >= before) break;
  }
  if (conn.tts_depth != depth) {
    log_printf("Script left transaction depth %d (expected %d), connection %d\n", conn.tts_depth,
               depth, conn.slot);
    conn.tts_depth = depth;
  }
}

void restore_table(const TablePosition& p) {
  Table* t = (p.handle < conn.max_tables) ? conn.tables[p.handle] : nullptr;
  if (!t || (size_t)table_record_length(t) != p.place.record.size()) return;
  if (table_current_tag(t) != p.tag) table_set_tag(t, static_cast<IndexTag*>(p.tag));
  table_restore_place(t, p.place);  // whatever a script left unwritten in the buffer is dropped
}

}  // namespace

void restore_request_context(const RequestContext& ctx) {
  if (conn.tts_depth > ctx.tts_depth) close_script_transactions(ctx.tts_depth);
  VEXA_INVARIANT(conn.tts_depth == ctx.tts_depth,
                 "a script finds its caller's transaction level and leaves it as it was");
  for (const TablePosition& p : ctx.tables) restore_table(p);
  engine_set_error(&conn.settings, 0);
}

void leave_request_context(const RequestContext& ctx) { conn.tts_floor = ctx.tts_floor; }

ConfigVerdict check_login_configuration(int (*start)()) {
  install_scripting();
  script_hooks.start = start;
  script_hooks.load_rules = nullptr;  // the configuration check compiles every rule
  const passwd* pw = getpwuid(getuid());
  std::snprintf(conn.image.user, sizeof conn.image.user, "%s", pw ? pw->pw_name : "");
  std::snprintf(conn.image.host, sizeof conn.image.host, "%s", "localhost");
  conn.image.peer.sin_family = AF_INET;
  conn.image.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return login_config_pass(2);
}
