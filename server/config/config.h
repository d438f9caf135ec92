// The server's configuration file, etc/vexa.conf under the home directory (the server's
// working directory): settings, table aliases, stored procedures, events and access lists.
//
// read_config reads it in one of two passes: the server-start pass (mode 0), run once by the
// master, and the login pass (any other mode), run by every connection while it logs in;
// forked processes start from the master's server-start values. The pass returns its
// verdict: command 0 = login admitted, -1 = refused or failed with the ErrorCode in code.
// Reading the file never starts the interpreter: procedure targets and schedule lines are
// checked through the hooks the caller passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/list.h"
#include "server/config/access.h"

enum {
  ALIAS_NAME_CHARS = 15,         // alias and procedure names
  ALIAS_PATH_CHARS = 122,        // data-file path of an alias, ".dbf" included
  PROCEDURE_TARGET_CHARS = 123,  // file (".sl") or S-Lang function of a procedure
  EVENT_NAME_CHARS = 31,
  TMP_DIR_CHARS = 179,  // longest usable VEXATMP value
  REPLICA_HOST_CHARS = 79,
};

// Access marks of an alias for the logged-in user.
enum { ALIAS_READ_ONLY = 2, ALIAS_OPEN_DENIED = 0x40 };

// One table alias. Its index is the table handle, the same for every connection: aliases
// are numbered in the order of the file's `alias` lines (and, at run time, in the order
// they are defined), never by per-user marks. An entry created only by a mark line has
// index 0 and no path until its `alias` line is read.
struct AliasEntry {
  ListNode link;
  uint8_t missing_file;  // 1 when the data file did not exist when the alias was read
  char name[ALIAS_NAME_CHARS + 1];
  char path[ALIAS_PATH_CHARS + 1];
  int32_t marks;  // ALIAS_READ_ONLY, ALIAS_OPEN_DENIED
  int16_t index;  // table handle; 0 while the alias is not defined
};

// One stored procedure: a ".sl" file, or an S-Lang function defined at login time.
struct ProcedureEntry {
  ListNode link;
  char name[ALIAS_NAME_CHARS + 1];
  char target[PROCEDURE_TARGET_CHARS + 1];
  void* function;  // S-Lang function handle when the target names a function
};

// One event name that connections may raise.
struct EventEntry {
  ListNode link;
  char name[EVENT_NAME_CHARS + 1];
};

// The connection's lists, emptied at the start of every read_config.
extern ListHead alias_list;
extern ListHead procedure_list;
extern ListHead event_list;
// Number of aliases defined so far (the highest table handle given out).
extern int32_t alias_count;

// Settings. log_level and schedule_interval live with the command-line options
// (server/options.h); the IPC creation mode of group_allow lives in shm.mode.
struct ConfigSettings {
  // server-start pass
  int32_t shadow;         // take password hashes from the shadow database
  int32_t use_fsync;      // fsync after every flush of the log, tables and indexes
  int32_t replica_close;  // the shipper disconnects after each cycle
  char replica_host[REPLICA_HOST_CHARS + 1];  // empty: no replica
  int32_t replica_port;
  int32_t replica_interval;  // seconds between shipping cycles
  int32_t group_allow;       // 1: IPC objects with mode 0660
  int32_t login_timeout;     // seconds a connection has to complete its login (0: default)
  int32_t request_timeout;   // seconds a request has to arrive whole once begun (0: default)
  // login pass
  int32_t debug_log;    // request tracing on
  int32_t optimize;     // the engine's caching switch
  int32_t flush_count;  // flush a table after this many writes
  int32_t empty_tts;    // the start-up rollforward empties the log when it succeeds
  // permissions of the connection, switched on by matching patterns
  int32_t create_allow;
  int32_t exchange_allow;
  int32_t drop_allow;
  int32_t trusted;  // a trust_allow pattern admits the user at this host without password
};
extern ConfigSettings server_config;

// The login and request deadlines in seconds: the configured value, or the default.
int32_t login_timeout_seconds();
int32_t request_timeout_seconds();

// Lines read over the life of the process (comments included); quoted by parse errors.
extern int32_t config_line_no;

// The outcome of a pass. The server-start pass and a login that no access line admits
// both leave {-1, -1001}; an admitted login {0, -1001} (code means nothing then).
struct ConfigVerdict {
  int32_t command;  // 0 admitted, -1 refused or failed
  int32_t code;     // the ErrorCode when refused or failed
  bool complete;    // the file was read to its end without a fault
};

// Who logs in, as the access lines of the login pass judge it.
struct ConfigLogin {
  AccessPeer peer;  // user, host name and address of the connection
  bool internal;    // one of the server's own processes: the lists grant it nothing
  int slot;         // the connection's slot, for the log
};

// What the reader asks of the rest of the server. A null hook means "not there".
struct ConfigHooks {
  // The interpreter's function of that name, or null (procedure lines naming functions).
  void* (*procedure_function)(const char* name);
  // Parses the value of a schedule_task line (server-start pass): 0, -1 syntax error,
  // -2 unknown procedure.
  int (*parse_schedule)(const char* text);
};

// Reads etc/vexa.conf: mode 0 the server-start pass, any other mode the login pass of
// `login` (null for the server-start pass). A malformed line is logged with its number
// and ends the pass with code -1027. Rules are compiled by the caller after an admitted
// login pass.
ConfigVerdict read_config(int mode, const ConfigLogin* login, const ConfigHooks* hooks);

// The verdict on a configuration text that is to be written: what the server would refuse
// in it, and the entries it would read. Stricter than the passes: what they only warn about
// (text after a number, a number outside the key's range) is refused here too.
struct ConfigCheck {
  int line = 0;                   // the first refused line (from 1); 0 when none is
  std::string problem;            // why, in the words of the server's log
  std::vector<std::string> keys;  // the key of every entry in order (a rule's continuation
                                  // lines belong to its entry)
  bool open_rule = false;         // the text ends inside a rule: the next line would join it
};
// Checks `text` line by line as read_config reads it, without reading or changing anything
// else (procedure targets and schedule lines are not looked up).
ConfigCheck check_config_text(const std::string& text);

// One fault of a configuration: its line (from 1; 0 for etc/vexa.sl), the key of the
// entry and why it is refused.
struct ConfigFault {
  int line = 0;
  std::string key;
  std::string problem;
};

// What the whole check asks of the interpreter (server/script/config_check.h gives these).
struct ConfigCheckHooks {
  // Sets the interpreter up and loads etc/vexa.sl when there is one: "" or why it failed.
  std::string (*load_script)();
  // Compiles every rule of `text` as a login compiles them and adds a fault for each
  // rule that does not compile or names a procedure that does not exist.
  void (*compile_rules)(const std::string& text, std::vector<ConfigFault>* faults);
  // Whether the interpreter defines a function of that name (after load_script).
  bool (*function_defined)(const char* name);
};

// The whole check of a configuration text, every fault with its line and key: each line
// as the reader reads it (every key's value and range, the replica's host, port and
// interval, a schedule's fields), and with `hooks` also etc/vexa.sl loaded, every rule
// compiled, and every procedure's and scheduled task's target defined (a ".sl" target must
// be a file). With `refuse_warnings` what the reader only warns about (text after a
// number, a number outside its key's range) is a fault too: the check of a text before
// it is used (vexacompile, the HTTP administration); the server's start refuses only what
// it cannot read. Reads nothing else and applies and logs nothing; relative paths are
// taken from the current directory, the home.
std::vector<ConfigFault> check_configuration(const std::string& text, const ConfigCheckHooks* hooks,
                                             bool refuse_warnings);

// Finds the alias entry of that name (exact case) or appends a new, undefined one (index
// 0, no path). Null for an empty or over-long name or when memory runs out.
AliasEntry* add_alias(const char* name);
// Defines an alias: gives it the next table handle and its data-file path (".dbf" appended
// when the text has none). An alias that is already defined keeps its handle and path.
// Null when the name or path is unusable or the handle would exceed the table limit.
AliasEntry* define_alias(const char* name, const char* path);
// The alias entry of that name, or null.
AliasEntry* find_alias(const char* name);
// Highest table handle the limits allow (the ConfigArea table count less one).
int32_t max_alias_handle();

// Rewrites the alias lines of etc/vexa.conf: kind 1 replaces the data file of an existing
// alias, kind 2 adds a new alias line after the last one, kind 3 removes the alias's line
// (NEW_ALIAS taking back the line it added; `file` is not looked at but must be a path the
// file can hold). The caller holds semaphore 2.
// The file is replaced atomically and the previous version kept as etc/vexa.conf.OLD.
// 0, or -1 when nothing was written; `why` (when given) then says what stopped it.
// `before_write` (when given) runs once every check has passed, just before the file is
// replaced: what must count a change before any reader can see it.
enum ModiFailure { MODI_BAD_TEXT = 1, MODI_NO_LINE, MODI_FILE_TAKEN, MODI_NOT_WRITTEN };
int modi_conf(const char* alias, const char* file, int kind, ModiFailure* why = nullptr,
              void (*before_write)() = nullptr);
enum { MODI_CHANGE = 1, MODI_ADD = 2, MODI_REMOVE = 3 };

// True when `text` may be written into the configuration file as an alias name / a path:
// no control characters, quotes or newlines, and within the length limits.
bool config_name_ok(const char* name);
bool config_path_ok(const char* path);

// The directory for the server's own temporary files: VEXATMP when it names a directory,
// else "/tmp". Settled by read_config.
const char* temp_directory();
void settle_temp_directory();

// Empties the three lists.
void free_config_lists();

// ---- line and word helpers (also for the rule reader) ----------------------------------------

// Word n (from 1) of a line, split at any of `delimiters`, double quotes grouping, trimmed.
// Never cut, whatever the line's length.
std::string config_word(const std::string& line, int n, const char* delimiters);
int config_word_count(const std::string& line, const char* delimiters);
// The line without leading blanks and trailing blanks, CR and LF.
std::string config_trim(const std::string& line);
// Strict conversions: the whole (blank-trimmed) text must be the number. false otherwise.
bool config_int(const std::string& text, int32_t* out);
// The decimal integer at the start of the text (blanks skipped, optional sign, no digits:
// 0), whatever follows it; false only when it does not fit 32 bits.
bool config_int_prefix(const std::string& text, int32_t* out);
bool config_double(const std::string& text, double* out);
