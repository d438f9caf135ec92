// Events between connections: posting into other connections' slots (send_event,
// declared with the connection state in server/session/connection.h), taking and
// delivering the own slot's event (check_event), and the handler of the event notice.
#pragma once

struct Request;

// Events a poster keeps for one receiver whose area is full (a burst of raises outruns
// even a receiver that takes each at once); more are dropped.
constexpr int EVENT_OUTBOX_PER_RECEIVER = 1024;
// The longest a worker with raised events in its outbox waits before it looks for room
// again while its client is quiet.
constexpr int EVENT_OUTBOX_RETRY_MS = 20;

// At the end of a connection, before its slot goes: posts what fits of the outbox once
// more and logs how many events it leaves undelivered (one line).
void events_at_end();
// 1 while events wait in this process's outbox for their receivers to make room.
int events_to_post();
// Milliseconds until the outbox is worth another look: 1 while receivers make room,
// doubling up to EVENT_OUTBOX_RETRY_MS while none does.
int events_retry_ms();
// Posts what the outbox holds into the areas that have room now, in order (check_event
// does it first).
void post_waiting_events();

// The handler of the event notice (602) that check_event runs through the dispatcher:
// with a client socket, the notice's packet goes to the client as an EventPacket (PktLen
// 0). No further reply.
int event_request(Request& rq);
