// What the interpreter set-up shares with the rules, the stored procedures and the "vexa"
// intrinsics: the error state, the request context that a script's own requests must not
// disturb, and the script variables that C sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table.h"
#include "server/packet.h"
#include "server/script/rules.h"

// The interpreter's error hook and the dump routine that carries the error's location.
void c_error(const char* message);
// True while the interpreter has an error pending.
bool script_error_pending();
// Turns a pending interpreter error into the code of a failed reply (the request's error
// code when it is an ErrorCode, else -1025), logs `message` and clears the error so the
// next script runs. 0 when no interpreter error is pending.
int32_t report_script_error(const char* message);
// Clears a pending interpreter error and anything a failed script left on the stack.
void clear_script_error();
// Drops whatever a script left on the interpreter's stack.
void drop_script_stack();

// Registers the "vexa" functions and variables (once per process). 0 or -1.
int register_vexa_intrinsics();

// The script variables that are not intrinsic variables: vexaResultTable is read and
// written by scripts and by C, vexaParamStr and vexaResultData are read-only texts.
void set_result_table(const char* name);
std::string result_table();
void set_param_str(const char* text, size_t length);
void set_result_data(const char* value, int32_t length);
extern int32_t vexa_result_recno;
extern int32_t vexa_result_len;

// What the script library keeps of one connection: its compiled rules and the text a
// "vexa" function last handed to a script. The connection holds it (conn.script_state,
// made at first use); it lasts as long as the process, as the interpreter does, so a
// connection made again in the same process (in-process connections) keeps the rule
// array, whose rules its login compiles afresh.
struct ScriptConnectionState {
  std::vector<Rule> rules;  // capacity = the rule limit; entries [0, used) are compiled
  int used = 0;
  int depth = 0;            // nesting of check_rules
  std::string text_result;  // a text result, until the interpreter has copied it
};
ScriptConnectionState& script_connection_state();

// What a script's own requests change of the connection and the request around it must
// find as it was: the transaction depth and the position, record image and tag of every
// open table. (The scripts' requests run in packets of their own, each with its own error
// state, so the running request's packet and state are never touched.)
struct TablePosition {
  int handle;
  void* tag;
  TablePlace place;
};
// A script works inside the transaction level of the request around it and cannot end it:
// while it runs, COMMIT and ABORT of that level or one below are refused (-1060).
struct RequestContext {
  int tts_depth;
  int tts_floor;  // the floor around the script's caller
  std::vector<TablePosition> tables;
};
void save_request_context(RequestContext* ctx);
// Puts back what the scripts changed (after each script run in the context).
void restore_request_context(const RequestContext& ctx);
// Once the scripts of a saved context are done: the caller's levels may be ended again.
void leave_request_context(const RequestContext& ctx);
