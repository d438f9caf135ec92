// The server's in-process API for programs beside the server (console, CGI gateways,
// tools): vexaConnect attaches a running server by its IPC key (set_server_key) and logs
// in as the process's own user; the local_* routines and the request helpers of
// server/session/local_requests.h then run requests through the dispatcher by function call.
// Link the library vexaserver.
#pragma once

#include "server/session/local_requests.h"

// Becomes a connection of the running server with the interpreter plugged in (rules and
// stored procedures work as in a worker); the slot number, or -1 with vexaerrno set
// (-1028 no server, -1001 no free slot, -1007 no account, or the login's refusal).
// Inside a connection process it returns the connection's own slot.
// The same name and C linkage as the client library's call, so a program includes either
// header (or both) and links one of the two.
extern "C" int vexaConnect(const char* host);
