// Delivery of a posted event to the connection's client.
#pragma once

// The handler of the event notice (602) that check_event runs through the dispatcher:
// with a client socket, the current packet goes to the client as an EventPacket (PktLen
// 0). No further reply.
int event_request(int reply_switch);
