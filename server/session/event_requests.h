// Event requests of a client (REGISTER_EVENT 539, RAISE_EVENT 540) and the replicated
// writes of a replica peer (1306, 1307, 1316, 1317). Handlers follow the dispatch result
// rule of server/dispatch.h.
#pragma once

struct Request;

int register_event_request(Request& rq);  // 539, no reply
int raise_event_request(Request& rq);     // 540, no reply
int replica_write_request(Request& rq);   // 1306, 1307, 1316, 1317, 1351
