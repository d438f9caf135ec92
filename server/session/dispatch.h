// The command dispatch frame: every request, from the socket, a posted event or the
// in-process API, runs through command().
//
// A handler takes the request (server/session/request.h: its packet, the header as it
// arrived, a copy of its data) and works on it and on the connection state (conn); it
// returns the dispatch result: 0 when the caller writes the request's packet as the
// reply, anything else when no reply is to be written (the handler wrote it already, or
// the command has none). Handlers are found in one routing table in dispatch.cpp, one row
// per command of the registry (proto/commands.h) with the handler bound to its code; a
// code whose handler is not in this build is answered with -1011 (or, for a command that
// has no reply, logged and dropped).
#pragma once

#include <cstdint>

#include "server/packet.h"
#include "server/session/request.h"

struct Table;

// Runs the request in `pkt` (whose owner keeps the buffer); the reply is left in `pkt`.
// reply_switch is set when the request came from the connection's socket. `state`, when
// given, is the state the request starts with (the operation its caller recorded) and
// receives the request's state when it ends (left as it was when the request check
// refuses the request). Returns 0 when the caller writes `pkt` as the reply, anything else
// when no reply is to be written.
int command(Packet& pkt, int reply_switch, RequestState* state = nullptr);
// The request check: 0 when the request may run, 1 when it was refused (the refusal is
// in the packet and, with the switch on and a command that has replies, already written).
int validate_pkt(Request& rq);
// Runs the handler of the request (the result rule above).
int dispatch(Request& rq);
// The after-command step: after SEEK, SKIP, TOP and BOTTOM (`request` as it arrived)
// moves past records that the connection does not want to see (deleted ones with option
// bit 2, those the handle's filter rejects). Returns `result`.
int post_process(Request& rq, const PacketHeader& request, int result);

// The request that runs now (innermost), or null: for the crash report only, which runs in
// a signal handler and has no other way to the request's header and state.
extern const Request* running_request;

// One command log line when the log level is at least `level`:
// "Command:%s Connection:%d What:%s %s Recno:%ld Status:%d:%d:%d", the command named by
// the registry's log name of the request's code (as it arrived), or by `name`.
void LOGGER(const Request& rq, int level, int handle, int32_t recno, const char* text);
void LOGGER(const Request& rq, int level, const char* name, int handle, int32_t recno,
            const char* text);

// Makes the named tag the table's current tag; an empty name (first byte 0 or 0x80 and
// above) selects record order. An unknown name selects record order and leaves the
// engine's unknown-tag error for the command that follows.
void select_tag(Table* table, const char* name);
// Makes the request's packet a record reply for `table`: a clear header, Recno the current
// record, Parm1 and PktLen the record length, the data a copy of the record (by length).
// Without a table only the header is cleared. 0, or -1 when the buffer could not grow.
int copy_record(Request& rq, Table* table);

// Puts `handler` in the routing table for a known command code and returns the handler
// it replaces (null when there was none or the code is unknown).
CommandHandler set_command_handler(int32_t code, CommandHandler handler);

// The handler the routing table holds for a command code (null for an unknown code or a
// command not in this build): a replica form runs its plain command's handler.
CommandHandler command_handler(int32_t code);

// Is the command code one that only the server's own processes may send (never accepted
// from a socket)?
bool is_internal_command(int32_t code);
