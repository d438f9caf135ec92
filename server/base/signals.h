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

// A process the server forks for a part of its work (a connection's worker, the replica
// shipper, the checkpoint process, a rollforward). Every signal is blocked across the fork,
// so that neither process handles one before it is set up.
struct ChildStart {
  // In the child, with every signal still blocked: `mask` is the mask as it was before the
  // fork (the child puts it back once its handlers are in place), `parent` the forking
  // process's pid taken before the fork. Never returns.
  void (*child)(void* context, const sigset_t& mask, pid_t parent);
  // In the forking process, signals still blocked, with the child's pid or -1 when no
  // child was made: the child is booked before its end can be reaped. May be null.
  void (*booked)(void* context, pid_t pid);
  void* context;
  // The log's line when no child can be made.
  const char* failure;
  // fork(2) when null (tests put a failing one in its place).
  pid_t (*make)();
};
// Flushes the log (the child must not write the parent's buffered lines again), forks, and
// runs `start`'s parts. The child's pid, or -1 (logged) when none was made.
pid_t fork_child(const ChildStart& start);
