// The in-process request API: a process outside the server (console, engine CGI program)
// becomes a connection of a running server and runs requests through the dispatcher by a
// function call; inside a server connection process (worker, rollforward, scheduled task)
// the same routines use the connection that is already there.
#pragma once

#include <cstdint>

#include "util/list.h"
#include "server/packet.h"

struct Table;
struct EngineSettings;
struct RequestState;

// The error state of the in-process API, kept as the C library keeps errno: the error
// number of the last in-process request or call (0 when it succeeded) and the operation
// code it recorded (0 when none). A request publishes its own state (request.h) here when
// it ends; a rule or procedure starts from the state of the request it runs in.
extern int32_t vexaerrno;
extern int failed_operation;
// Makes `state` the in-process error state.
void publish_request_state(const RequestState& state);

// The connection's procedure result list (conn.results; its `current` is the fetch
// cursor) holds ResultItems (proto/protocol.h).

// Sets the IPC key that vexaConnect attaches (ignored while attached; 0 is ignored).
void set_server_key(int key);
// Becomes a connection of the running server; the slot number, or -1 with vexaerrno set
// (-1028 no server, -1001 no free slot, -1007 no account, or the login's refusal).
// Inside a connection process it returns the connection's own slot. The login needs the
// interpreter's hooks (vexaConnect in server/inprocess.h installs them first).
int connect_in_process(const char* host);
// 1 while the process is attached and holds a slot.
int is_connected();
// Ends an in-process connection taken by vexaConnect (frees the slot and its locks,
// detaches); nothing for a server connection process.
void local_disconnect();
// For a crash handler of a process that took its slot with vexaConnect: frees the slot
// and its record locks with async-signal-safe steps only (a bounded wait for the lock
// table's semaphore; when that cannot be had, the slot is marked silent so that the
// server frees it with its locks). A slot in the middle of a commit is left to the
// server. Nothing for a server connection process.
void release_slot_after_crash();
// Ends the process as its connection's end does (close_connection in connection.h).
[[noreturn]] void local_close_connection();
// Sets what the connection's end calls in place of the process's exit (the gateway's own
// ending after an in-process DISCONNECT).
void set_local_exit(void (*exit_hook)(int sig));
// Sets the signal handling of a connection process (a program that connects in process).
void local_connection_signals();
// SIGALRM handler: refreshes the slot's heartbeat and arms the next alarm.
void keepalive_alarm(int sig);

// The packet of the in-process requests: start_request and set_request_data fill it,
// run_request leaves the reply in it (valid until the next request of this level).
Packet& local_packet();
// A check run with the command code before each in-process request but a login (the
// console's: a write while its server's master is gone); a non-zero result is a negative
// code that refuses the request as the reply's error before the dispatcher sees it.
// Null (the default): none.
void set_request_check(int32_t (*check)(int32_t command));
// Runs the in-process packet (already filled) as a request: Aux becomes the own slot; the
// reply is in local_packet() and the request's state is published (a failure's Parm1 in
// vexaerrno). Returns vexaerrno.
int32_t run_request();
// Clears the request header and sets Command (the recorded operation code too).
void start_request(int32_t command);
// Sets the request data (PktLen bytes); -1 when the buffer cannot grow.
int set_request_data(const void* data, int32_t length);

// Runs a table request for an alias; returns vexaerrno (-930 when the alias cannot be
// opened, -1030 without a connection). recno -1 means the table's current record.
int32_t run_command(int32_t command, const char* alias, int32_t recno, int32_t parm2,
                    const char* name);
// The connection's handle of the alias, opening it (mode: Parm2 of OPEN) when needed;
// -1 with vexaerrno set when it cannot be opened.
int local_open(const char* alias, int32_t mode);
// The open table of the alias (opened with mode 0 when needed), or null.
Table* local_table(const char* alias, int* handle_out = nullptr);
// Creates a table through the CREATE request; the reply's Command (0 on success).
int32_t local_create(const char* name, const FieldSpec* fields, const TagSpec* tags);
// 1-based field number; 0 when the alias cannot be opened; -1 (-210) for an unknown name.
int32_t local_field_number(const char* alias, const char* name);
// The n-th (1-based) field of the handle's table in host order, or null (-230).
const FieldListEntry* local_field_info(int handle, int32_t n);
// The data of a tag-list / field-list reply for the alias (valid until the next request),
// or null; *length_out gets PktLen.
const char* local_tag_list(const char* alias, int32_t* length_out = nullptr);
const char* local_field_list(const char* alias, int32_t* length_out = nullptr);
// After a positioning call, skip_hidden (hidden_records.h) moves past the records the
// connection does not see.

// ---- what the connection holds ----
// The connection's own slot number; 0 when none.
int local_slot();
// The connection's engine settings block (its error state included).
EngineSettings* local_settings();
// The handle of an alias the connection holds open, or 0 (nothing is opened).
int local_handle(const char* alias);
// The open table of a handle, or null.
Table* local_handle_table(int handle);
// Of an open handle: its alias, its data-file path, the Parm2 of its OPEN and its record
// length; "" and 0 for a handle that is not open.
const char* local_handle_alias(int handle);
const char* local_handle_path(int handle);
int32_t local_handle_mode(int handle);
int32_t local_handle_reclen(int handle);
// Moves a file (a copy and a removal across file systems); 0 or -1.
int local_move_file(const char* source, const char* destination);
// Replaces the files of the table that the connection holds exclusively through `handle`
// while it still holds it, as REINDEX does (replace_table_files, alias_moves.h): no other
// connection opens the table between the check and the end of the swap, the alias
// generation counts the change, and every connection that had the table is sent its
// reopen notice once `swap` succeeded. 0, `swap`'s result, or ERR_NOT_OPEN (the handle is
// not held exclusively) with nothing done. The handle still holds the old files
// afterwards: the caller closes it.
int32_t local_replace_table_files(int handle, int32_t (*swap)(void* context), void* context);

// ---- the procedure result list ----
// Appends an item (value copied, `length` bytes); -920 in vexaerrno when memory runs out.
void result_append(const char* name, int32_t recno, const char* value, int32_t length);
int32_t result_count();
// The first item and the one after `item` (null at the end); the fetch cursor stays.
const ResultItem* result_first();
const ResultItem* result_next(const ResultItem* item);
// Frees every item and resets the fetch cursor.
void free_result_list();
