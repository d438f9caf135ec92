// Events between connections: posting into other connections' slots (send_event,
// declared with the connection state in server/session/connection.h), taking and
// delivering the own slot's event (check_event), and the handler of the event notice.
#pragma once

struct Request;

// How long, in all, a poster waits for receivers to take the event still waiting in
// their areas before it gives up on them (and logs each one it could not serve).
constexpr int EVENT_POST_WAIT_SECONDS = 5;

// The handler of the event notice (602) that check_event runs through the dispatcher:
// with a client socket, the notice's packet goes to the client as an EventPacket (PktLen
// 0). No further reply.
int event_request(Request& rq);
