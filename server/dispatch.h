// The command dispatch frame: every request, from the socket, a posted event or the
// in-process API, runs through command().
#pragma once

// Runs the current packet as a request. reply_switch is set when the request came from
// the connection's socket. Returns 0 when the caller writes the current packet as the
// reply, anything else when no reply is to be written.
int command(int reply_switch);
