// Installing signal dispositions without SA_RESTART surprises.
#pragma once

#include <sys/types.h>

#include <csignal>

// Installs `handler` for `sig` with `flags` (SA_RESTART, ...), blocking `also_block` (0 for
// none) while it runs. 0 or -1.
int install_signal(int sig, void (*handler)(int), int flags, int also_block = 0);
// Sets a disposition (SIG_IGN / SIG_DFL).
int set_disposition(int sig, void (*disposition)(int));
// The terminating-signal handler shared by master and worker: records the first signal in
// termination_signal (and the master's self-pipe when one is set). Async-signal-safe.
void record_termination(int sig);
// Write end of the master's self-pipe, or -1.
extern volatile int self_pipe_write;

// In a process forked by the master: SIGTERM arrives when the master ends, so no process
// serves on after the master (and its shared objects) are gone. When the master ended
// before the call, SIGTERM is raised at once. `parent` is the forking process's pid, taken
// before the fork.
void set_parent_death_signal(pid_t parent);
// Whether the process that was the parent at set_parent_death_signal has ended.
bool parent_ended();
