// The worker's request loop over the connection's socket.
#pragma once

// Default worker heartbeat wait (seconds); the wait is shortened when the master reaps
// sooner (VEXAREAP), so a healthy idle connection is never reaped.
constexpr int WORKER_WAIT_SECONDS = 60;

// Milliseconds the worker waits for the next request in one blocking receive, with
// SIGUSR1 blocked, before it waits with events let through: the most an event posted to
// a connection whose client has just been answered waits before it is delivered.
constexpr int SERVED_WAIT_MS = 20;

// The worker's main routine; returns only when the connection state could not be set up.
void serve_connection(int s, int slot);
