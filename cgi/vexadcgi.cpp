// vexadcgi: the gateway that works on tables in its own process through the server's
// in-process request API. Scripts see the server's "vexa" table and the "vexa_cgi" rows.
// VEXAKEY names the IPC key of the server that vexaConnect attaches (default 1970).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/cgi_intrinsics.h"
#include "cgi/cgi_log.h"
#include "cgi/cgi_main.h"
#include "cgi/cgi_request.h"
#include "engine/field.h"
#include "intrinsics/shared_rows.h"
#include "engine/table.h"
#include "server/config/access.h"
#include "server/inprocess.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/script/scripting.h"
#include "server/script/script_runtime.h"

namespace {

bool field_names(const char* alias, std::vector<std::string>* names) {
  Table* t = local_table(alias);
  if (!t) return false;
  for (int32_t n = 1; n <= table_field_count(t); n++)
    if (FieldDesc* f = field_by_number(t, n)) names->push_back(f->name);
  return true;
}

// The web client as an access-list peer; the connection's own identity is left alone.
int check_remote(const char* entry) {
  in_addr addr{};
  AccessPeer peer{cgi_remote_user, cgi_remote_host,
                  inet_pton(AF_INET, cgi_remote_addr, &addr) == 1 ? addr.s_addr : 0};
  return match_access_peer(entry, &peer);
}

// The in-process disconnect frees the slot and its locks and ends the process here.
[[noreturn]] void exit_after_close(int) {
  std::fflush(stdout);
  std::exit(0);
}

void shutdown_connection() {
  if (!is_connected()) return;
  set_local_exit(exit_after_close);
  start_request(CMD_DISCONNECT);
  local_packet().h.Parm1 = (int32_t)getuid();
  run_request();
  std::exit(0);
}

[[noreturn]] void shutdown_row() {
  shutdown_connection();
  std::exit(1);
}

// From the first CGI log line on, the in-process log goes to the CGI log.
void adopt_cgi_log(FILE* log) {
  if (server_log && server_log != log) close_server_log();
  server_log = log;
}

// The login of vexaConnect sets the server's scripting up again, which puts the server's
// error hooks back: the gateway's go back in place after it.
int connect_row(char* host) {
  int slot = vexaConnect(host);
  SLang_Error_Hook = cgi_error_hook;
  SLang_Dump_Routine = cgi_dump_hook;
  return slot;
}

bool setup() {
  if (!init_scripting()) return false;
  std::vector<SLang_Intrin_Var_Type> vars = cgi_variable_rows();
  std::vector<SLang_Intrin_Fun_Type> funs = cgi_function_rows();
  funs.push_back(MAKE_INTRINSIC_1("vexaConnect", connect_row, SLANG_INT_TYPE, SLANG_STRING_TYPE));
  if (register_intrinsic_table(funs, vars, "vexa_cgi") != 0) return false;
  return true;
}

int level() { return log_level; }

void log_line(const char* text) {
  log_printf("%s", text);
  log_flush();
}

void end() {
  shutdown_connection();
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* key = std::getenv("VEXAKEY")) set_server_key(std::atoi(key));
  cgi_gateway.program = "vexadcgi";
  cgi_gateway.field_names = field_names;
  cgi_gateway.check_remote = check_remote;
  cgi_gateway.shutdown = shutdown_row;
  cgi_gateway.port = nullptr;
  cgi_log_hooks.script_errno = &vexaerrno;
  cgi_log_hooks.log_opened = adopt_cgi_log;
  cgi_log_hooks.last_command = &failed_operation;
  cgi_log_hooks.crash_release = release_slot_after_crash;
  CgiProgram program;
  program.setup = setup;
  program.log_level = level;
  program.log = log_line;
  program.end = end;
  return cgi_main(argc, argv, program);
}
