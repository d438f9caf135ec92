// The master's checkpoints (use_fsync): committed records that stay pending because their
// connections stay busy, or died, are completed on a timer; and once more at a clean
// shutdown, after the connections are gone.
//
// The master never runs a checkpoint itself: a checkpoint waits for the log's semaphore
// and the checkpoint lock, and syncs table files, which may take long on a slow or full
// disk. It forks a process that takes no slot (the task slots stay the scheduler's) and
// does not log in: it opens the log, runs the checkpoint and ends; the master only looks at
// the checkpoint start in the status segment and at that process's service pid, so its
// accept loop never waits on a lock that a worker holds, and a worker that waits on the
// master never waits on a checkpoint.
#pragma once

#include <sys/types.h>

// Milliseconds until the master's loop should look again (the interval while use_fsync is
// on), or -1 when checkpoints are not the master's concern.
int checkpoint_timer_wait_ms();

// From the master's loop: starts a checkpoint process when records have been pending for
// the interval and none is running.
void check_checkpoint_timer();

// From the shutdown, once the connections and service processes have ended: a checkpoint
// of every pending record, waited for at most a few seconds.
void checkpoint_at_shutdown();
