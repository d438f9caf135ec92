// Rollforward at start-up: re-applies the committed transactions that the previous run of
// the server left not fully applied in the transaction log, voids what never committed,
// and (with empty_tts) empties the log.
#pragma once

// Forks the rollforward process and waits for it in the master.
void check_incomplete();

#include <sys/types.h>

#include <cstdint>

// Forks a process that takes over slot `slot` of the ended connection process `ended`
// (with its record locks and commit guards), finishes that process's committed levels,
// voids its uncommitted records, and frees the slot. `ended_at` is the log's length when
// the process was found ended (0 unknown): records from there on are not its. Returns the
// new process's pid, or -1.
// When it cannot finish, it ends leaving the slot's commit state set. `in_child` (when
// given) runs first in the new process: the master closes its own descriptors there (the
// listening sockets), so that a finisher that outlives its master holds no port.
pid_t finish_commit_of(int slot, pid_t ended, int64_t ended_at, void (*in_child)() = nullptr);

// Runs the replay of the log open on fd in the current, logged-in session (the
// rollforward process's work after its login; also for tests and fuzzing): re-applies
// the committed levels, completes their marks, voids what never committed and cuts a
// torn tail. 0, or -1 with the failure in the current packet's Command and Parm1.
int rollforward_replay(int fd);
