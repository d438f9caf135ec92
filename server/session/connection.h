// A connection's state: one per connection process (a forked worker, the rollforward, or an
// in-process connection of the console or the CGI gateway). Everything here is
// process-global and private to the connection's process.
#pragma once

#include <signal.h>

#include <sys/types.h>

#include <csignal>
#include <ctime>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "util/list.h"
#include "engine/settings.h"
#include "proto/protocol.h"
#include "server/ipc/shm.h"

struct Table;
struct Expr;

// A connection's record of one table handle.
struct SessionTable {
  char alias[16];     // alias name
  char path[124];     // data-file path
  int32_t writes;     // write counter for flush_count
  int32_t open_mode;  // Parm2 of the OPEN (OPEN_EXCLUSIVE, OPEN_READ_ONLY, ...)
  int32_t n_tags;     // number of tags
  int32_t n_fields;   // number of fields
  int32_t reclen;     // record length
  uint8_t n_rules;    // number of rules bound to the table
  int32_t lock_row;   // the handle whose row of the shared lock table the table's locks
                      // use: the lowest alias naming the same file (0: the handle's own)
};

// A table whose file sync waits for the end of the deferring request (tts_sync.h).
struct DeferredSync {
  int handle;
  bool unlogged;  // written outside the log
};

// An event as the slot's event area holds it (events.h).
struct PostedEvent {
  int32_t command;
  int32_t recno;
  int32_t parm1;
  int32_t parm2;
  char tag[PKT_TAG_SIZE];         // 15 characters, NUL-padded
  char data[EVENT_DATA_MAX + 1];  // at most 95 characters, NUL-terminated
};

// What the next direct UPDATE, DELETE or RECALL does with the record's bytes as it reads
// them under the record's lock, before it changes them (the record check, tts_log.h): a
// logged write's apply records their hash in its log record (the check's `length` bytes of
// data at `at`); a replicated write compares it with the primary's `hash` and is refused
// (-1043, nothing written) when it differs.
struct RecordCheck {
  enum Kind { kNone, kRecord, kCompare } kind = kNone;
  int64_t at = 0;
  int32_t length = 0;
  uint64_t hash = 0;
};

// Per handle: the alias generation and the table last found still named by its alias
// (alias_moves.h).
struct AliasCheck {
  uint64_t generation;
  const Table* table;
};

// Per-connection state. Arrays are indexed by table handle (1 .. max_tables - 1; entry 0
// unused) and sized by the table limit.
struct Connection {
  int slot;                 // own slot number, 0 when none
  int sock;                 // client socket, -1 when in-process
  EngineSettings settings;  // the connection's engine settings block
  Table** tables;           // open Table per handle, or null
  uint8_t* read_only;       // 1 when the handle was opened read-only
  char* pending;            // 'T' while the table has journalled writes in a transaction
  Expr** filters;           // compiled SET_FILTER expression per handle, or null
  SessionTable* session;    // SessionTable per handle
  int max_tables;           // size of the arrays
  ListHead pending_writes;  // PendingWrite entries of the open transaction
  ListHead results;         // procedure result items (current = fetch cursor)
  int tts_depth;            // transaction depth
  int tts_floor;            // levels up to this depth are a running script's caller's
  int32_t tts_seq;          // transaction sequence number
  int written;              // 1 once a write of the current request changed a table
  int32_t replica_batch;    // batch identity of the current replicated request, else 0
  int32_t replica_tts;      // transaction number of the current replicated request
  int tts_fd;               // transaction-log descriptor opened at login, -1 none
  ConnectionSlot image;     // own slot image: the master's copy, completed at login
  time_t started;           // when the worker took the connection

  // Kept between requests by the connection's modules:
  // transactions: the ID of each open level (index = level; entry 0 unused)
  std::vector<int16_t> level_ids;
  // transactions: the IDs that committed levels of this process id still hold in the log
  // (read at the first BEGIN and whenever the ID counter comes round), and the process id
  // they were read for (0 none: a process made by fork reads them for its own id again)
  std::vector<int16_t> held_ids;
  int32_t held_ids_of;
  // checkpoints: this connection committed records that it left pending since its last
  // checkpoint
  bool own_pending;
  // log syncs: the nesting of deferring requests, the tables whose sync waits for the
  // outermost one's end, and whether a logged write happened since the last look
  int deferral_depth;
  std::vector<DeferredSync> deferred_handles;
  bool logged_write;
  // login: the account of the logged-in user, for the shutdown check
  uid_t session_uid;
  gid_t session_gid;
  // alias moves: the generation when the connection began (its alias list is at least
  // that new) and, per handle, the last check of its alias
  uint64_t alias_start_generation;
  bool alias_started;
  std::vector<AliasCheck> alias_checked;
  // names: how deep this process holds the table-names lock (name_lock.h); 0 between
  // requests
  int names_depth;
  // replica peer: the marker file of the last applied write, and the aliases whose
  // refusal was logged (one line per alias, not one per retry of the shipper)
  std::string replica_marker;
  std::set<std::string> replica_refusals_logged;
  // replica peer: whether the marker's write is safe to apply again (it carries its check or
  // its place), and the handles of tables written by writes whose sync waits for the
  // sender's next request that is not such a write
  bool replica_marker_repeatable;
  std::vector<int> replica_unsynced;
  // writes: the record check the next write of a record makes (taken by that write), and
  // the memo block the next SETMEMO writes its text at (a replica's copy of its primary's
  // write; 0 for the usual place; taken by that SETMEMO)
  RecordCheck record_check;
  int32_t memo_place;
  // scripts: the script library's state of the connection (its rules, the text last handed
  // to a script), opaque here; the library makes it at first use (server/script/
  // script_runtime.h)
  void* script_state;
};
extern Connection conn;

// Marks a pending event; set from the SIGUSR1 handler, read by the worker loop.
extern volatile sig_atomic_t event_signalled;

// Sets up the per-connection state (engine settings, per-handle arrays).
// 0, or -1 when an allocation failed.
int init_session();
// Applies the engine settings that the login pass read (the block cache follows the
// optimize key). Runs after every admitted login.
void apply_login_settings();
// Delivers a pending event of the own slot through the dispatcher (no reply).
void check_event();
// Posts the Command, Recno, Parm1, Parm2 and Tag of `h` and `data` (at most 95 characters,
// or none) into every other live slot's event area and signals them.
struct PacketHeader;
void send_event(const PacketHeader& h, const char* data);
// Ends the connection (0 refused login, 528 disconnect, or a signal number); never returns.
[[noreturn]] void close_connection(int sig);
// Installs the worker's signal dispositions.
void set_worker_signals();
// Sets up a server process that runs as an internal connection of its own (the
// rollforward, a checkpoint): the worker's signal dispositions, the signal mask `mask`
// with SIGUSR1 blocked, and a connection image of `user` at localhost in slot `slot`
// (0: none) without a socket.
void enter_internal_connection(const sigset_t& mask, const char* user, int slot);

// The close path writes no "closed" line to the server log: set by the server's own
// short service processes (the master's checkpoints), whose runs are not connections that
// a reader of the log follows. False unless such a process sets it.
extern bool close_quietly;

// Close-path hook: in-process connections (console, CGI) may replace the process exit
// after the slot and locks are freed. Null means exit(1).
extern void (*connection_exit_hook)(int sig);
