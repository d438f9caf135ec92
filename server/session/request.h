// One request as it runs through the dispatcher.
//
// The packet holds the request when the frame starts and the reply when the handler
// returns: handlers build their replies in place. The packet's buffer belongs to whoever
// made the request: the worker's transport, the in-process API, or, for a nested request
// (a rule, a stored procedure, the commit's replay, the after-command skip, a notice to
// another handler), a StackPacket of the caller. A nested request never touches the
// request that is running, so nothing has to be saved and put back around it.
#pragma once

#include <cstdint>

#include "server/packet.h"

// What a request records besides its reply: its error number (cleared once the request
// check has passed, set by a handler that fails without an error reply, the Parm1 of a
// failed reply) and the operation its error reply names (Parm2 of a failed reply to a
// socket): the code an in-process caller recorded for the request, the plain command of a
// replicated write, else 0. Every request has its own: the requests made while it runs
// (by its rules and procedures) never change it.
struct RequestState {
  int32_t error;
  int32_t failed_operation;
};

struct Request {
  Packet& pkt;         // the request; the reply once the handler returns
  PacketHeader saved;  // the header as the request arrived (after the request check)
  char* scratch;       // a zeroed copy of the request data (PktLen bytes and a NUL)
  int reply_switch;    // the request came from the connection's socket
  RequestState state;  // this request's error state
};

// A packet whose buffer lives as long as the variable (nested requests, notices).
struct StackPacket : Packet {
  StackPacket() : Packet{} {}
  ~StackPacket() { free_pkt(*this); }
  StackPacket(const StackPacket&) = delete;
  StackPacket& operator=(const StackPacket&) = delete;
};

// A handler: the dispatch result is 0 when the caller writes the request's packet as the
// reply, anything else when no reply is to be written.
typedef int (*CommandHandler)(Request& rq);
