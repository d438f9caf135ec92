// Termination requests that signal handlers record for the loops to act on.
//
// Handlers only store the signal number here (and, in the master, write a byte to the
// self-pipe); the worker and master loops, and every interrupted wait of the packet
// transport, look at it and run the close or shutdown path outside the handler.
#pragma once

#include <csignal>

// The first terminating signal received (0 none).
extern volatile sig_atomic_t termination_signal;
