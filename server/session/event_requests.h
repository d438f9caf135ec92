// Event requests of a client (REGISTER_EVENT 539, RAISE_EVENT 540) and the replicated
// writes of a replica peer (1306, 1307, 1316, 1317). Handlers follow the dispatch result
// rule of server/dispatch.h.
#pragma once

#include "proto/protocol.h"

struct Request;

int register_event_request(Request& rq);  // 539, no reply
int raise_event_request(Request& rq);     // 540, no reply
int replica_write_request(Request& rq);   // 1306, 1307, 1316, 1317, 1351
// Removes the marker of the connection's last replicated write, which guards nothing once
// its peer has read the write's reply and marked the write: when the peer sends its next
// request (DISCONNECT included), and when this server ends the connection after answering;
// also when the peer went away, if the write is safe to apply again (it carries its check or
// its place).
void forget_replica_marker();
// Before the request `next` runs: unless it is a replicated write whose sync may wait,
// syncs the tables of the earlier writes whose sync waited (REPLICA_SYNC_LATER). -1 when
// one could not be synced (logged): the connection must end unanswered, so that its sender
// sends those writes again.
int settle_replica_writes(const PacketHeader& next);
