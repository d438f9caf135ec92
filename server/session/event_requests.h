// Event requests of a client (REGISTER_EVENT 539, RAISE_EVENT 540) and the replicated
// writes of a replica peer (1306, 1307, 1316, 1317). Handlers follow the dispatch result
// rule of server/dispatch.h.
#pragma once

struct Request;

int register_event_request(Request& rq);  // 539, no reply
int raise_event_request(Request& rq);     // 540, no reply
int replica_write_request(Request& rq);   // 1306, 1307, 1316, 1317, 1351
// The connection's peer ends it with DISCONNECT, having read every reply: the marker of
// its last replicated write guards nothing any more and goes.
void forget_replica_marker();
