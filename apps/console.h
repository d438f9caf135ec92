// The console's shared state and screens (vexaconsole): start-up and menu
// (vexaconsole.cpp), the server monitor (console_monitor.cpp) and the table actions
// (console_actions.cpp).
#pragma once

#include "tui/vexawidget.h"

namespace console {

// Menu command codes.
enum Command {
  kOpenedTables = 1000,
  kConnections = 1001,
  kCall = 1002,
  kReindex = 1003,
  kExchange = 1004,
  kLogins = 1005,
  kShutdown = 1006,
  kAbout = 1008,
  kBrowse = 1009,
  kNewIndex = 1011,
  kDrop = 1012,
  kCreate = 1013,
  kModify = 1016,
  kAddAlias = 1017
};

extern char home[180];

// Ends the console: restores the terminal, frees the slot and its locks, exit status 1.
[[noreturn]] void admin_exit(int code);

// ---- monitor ----
void show_server_status();
// True once, when the attached server's master is found gone: the console has left the
// server then (nothing more is written) and the status line says so.
bool server_master_ended();
// True when the attached server's master is gone (found now or before); nothing checks
// the slot or disconnects here, so it may run inside a request.
bool master_gone();
// The check before every request and every write of the console's own: 0 while the
// master runs, else ERR_MASTER_ENDED.
int32_t master_check();
// The console's check of its own in-process requests (set_request_check): a request that
// may write is refused with ERR_MASTER_ENDED once the master is gone; reads pass.
int32_t request_check(int32_t command);
vexaForm* opened_tables_form();
vexaForm* users_form();
vexaForm* about_form();
void toggle_logins();
void shutdown_server();
// 1 when pid is a live worker of the attached server holding slot n: the slot names it,
// the process exists and its parent is the server's master.
bool is_server_worker(int n, int pid);

// ---- table actions ----
vexaForm* alias_picker_form(vexaFormProc action, const char* title, const char* hint, int kind);
void browse_action(vexaForm* form, vexaEvent* event);
void exchange_action(vexaForm* form, vexaEvent* event);
void drop_action(vexaForm* form, vexaEvent* event);
void create_action(vexaForm* form, vexaEvent* event);
void modify_action(vexaForm* form, vexaEvent* event);
void new_index_action(vexaForm* form, vexaEvent* event);
void reindex_action(vexaForm* form, vexaEvent* event);
vexaForm* procedures_form();
vexaForm* add_alias_form();

// ---- designer (console_designer.cpp) ----
// The designer's modification form over the table of handle h (open exclusively in the
// console's session), its rows filled from the table; null when h names no open table.
vexaForm* designer_modify_form(int32_t h, const char* alias);

}  // namespace console
