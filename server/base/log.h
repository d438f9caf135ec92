// The server log (log/vexa.log under the home directory, the server's working directory),
// the current-function buffer and the crash report shared by every server process.
#pragma once

#include <cstdio>
#include <ctime>

#include "proto/protocol.h"

// The open log stream, or null. Every process opens its own for appending.
extern FILE* server_log;

// Opens "log/vexa.log" (relative to the home directory) for appending, closing an open
// stream first. 0, or -1 when it cannot be opened.
int open_server_log();
// Opens it for writing, which empties it (log_new).
int truncate_server_log();
void close_server_log();
// The log's bound in KiB (log_max_size): a flush that finds the log at or past it moves the
// log to log/vexa.log.1 and starts a new one. 0 or less keeps the bound as it is.
void set_server_log_limit(int32_t kib);
// Appends to the log when it is open (no-op otherwise). Not for signal handlers.
void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// For a warning that a client can cause at will (a refused request): in one process, the
// same `fmt` (a string literal, compared by address) is written once and then held back for
// LOG_REPEAT_SECONDS; the next one written after that says how many were held back. Flushes.
constexpr long LOG_REPEAT_SECONDS = 60;
void log_repeatable(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes what log_printf buffered, then keeps the log within its bound (and follows a log
// that another process moved aside).
void log_flush();

// ctime() form of now / of `t`, ending in a line end; and without the line end.
const char* time_text();
const char* ctime_text(time_t t);
const char* ctime_text_bare(time_t t);

// The name of the server function that runs now, printed by the crash report (its first
// 16 characters). Every request passes several of these marks, so a mark only keeps the
// pointer: `name` must live as long as the process (a string literal).
extern const char* volatile current_function;
inline void set_current_function(const char* name) { current_function = name; }

// Async-signal-safe crash report: the dump line of `h` (null: no request), the engine's
// `engine_errno` (the connection's last_errno) and the operation code `failed_operation`
// written with write(2) to the log's descriptor (fd) when it is open.
void write_crash_report(int sig, const PacketHeader* h, int engine_errno, int failed_operation);
// Keeps the offset of local time from UTC for write_shutdown_line_safe (call outside
// signal handlers, before the handlers are installed).
void prepare_crash_clock();
// Writes the shutdown line ("<version> <platform> shutdown signal <sig> (<pid>) <time>")
// with async-signal-safe calls only: for the master's crash handler.
void write_shutdown_line_safe(int sig);
