// Event requests of a client (REGISTER_EVENT 539, RAISE_EVENT 540) and the replicated
// writes of a replica peer (1306, 1307, 1316, 1317). Handlers follow the dispatch result
// rule of server/dispatch.h.
#pragma once

struct Request;

int register_event_request(Request& rq);  // 539, no reply
int raise_event_request(Request& rq);     // 540, no reply
int replica_write_request(Request& rq);   // 1306, 1307, 1316, 1317, 1351
// Removes the marker of the connection's last replicated write, which guards nothing once
// its peer has read the write's reply and marked the write: when the peer sends its next
// request (DISCONNECT included), and when this server ends the connection after answering.
void forget_replica_marker();
