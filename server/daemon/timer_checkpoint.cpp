// The master's checkpoints (see timer_checkpoint.h).
//
// The master keeps, across passes of its loop: since when it has seen records pending
// with the same checkpoint start in the status segment, and the process and slot of the
// checkpoint it started last. A new one starts only when that one's slot no longer names
// it (it ended, or was reaped), so at most one runs at a time.
#include "server/base/test_pause.h"
#include "server/daemon/timer_checkpoint.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/base/log.h"
#include "server/base/options.h"
#include "server/base/signals.h"
#include "server/daemon/master.h"
#include "server/daemon/schedule.h"
#include "server/ipc/shm.h"
#include "server/packet.h"
#include "server/session/connection.h"
#include "server/session/local_requests.h"
#include "server/session/login.h"
#include "server/session/tts_checkpoint.h"
#include "util/vexaerr_codes.h"

namespace {

int64_t pending_since_ms;  // 0: no records seen pending
int32_t seen_from;         // the checkpoint start then
pid_t running_pid;
int running_slot = -1;

// How long the shutdown waits for its checkpoint.
constexpr int SHUTDOWN_CHECKPOINT_WAIT_MS = 10000;

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Test seam: VEXA_CHECKPOINT_TIMER_PAUSE_MS holds the timer's checkpoint that long after
// it has synced the tables and before it completes a record, so a test can end the
// server in the middle of one. Unset in normal operation.
TestPause midway_pause{"VEXA_CHECKPOINT_TIMER_PAUSE_MS"};

void pause_midway() { test_pause(midway_pause, "Checkpoint process"); }

[[noreturn]] void run_checkpoint_process(int slot, const sigset_t& mask, pid_t master,
                                         bool at_shutdown) {
  set_worker_signals();
  if (!at_shutdown) set_parent_death_signal(master);  // ends with the master
  if (title_size > 9) set_process_title("VEXA checkpoint");
  const int32_t refused = enter_task_slot(slot, mask);
  if (refused != 0) {
    log_printf("Cannot run a checkpoint due to fatal errors(%d)\n", refused);
    log_flush();
    close_connection(CMD_DISCONNECT);
  }
  ConnectionSlot& own = shm.slot[slot];
  std::snprintf(own.host, sizeof own.host, "%s", "localhost");
  std::snprintf(own.user, sizeof own.user, "%s", "Checkpoint");
  conn.image = own;
  // Its end is logged only at log level 3 and above (like the replica shipper's start); a
  // failure is logged whatever the level.
  close_quietly = log_level < 3;
  if (!at_shutdown) checkpoint_midway_hook = pause_midway;
  if (checkpoint_all_pending() != 0)
    log_printf("%s checkpoint failed: committed records stay pending %s",
               at_shutdown ? "Shutdown" : "Timer", time_text());
  log_flush();
  close_connection(CMD_DISCONNECT);
}

// Forks the checkpoint process into `slot`. Its pid, or -1 (the slot is freed).
pid_t start_checkpoint_process(int slot, bool at_shutdown) {
  log_flush();
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  const pid_t master = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close_master_descriptors();
    run_checkpoint_process(slot, old, master, at_shutdown);
  }
  if (pid < 0) {
    shm.slot[slot].pid = SLOT_FREE;
    log_printf("Cannot create process for a checkpoint\n");
  } else {
    note_service_child(slot, pid);
    int32_t expected = SLOT_SETTING_UP;
    __atomic_compare_exchange_n(&shm.slot[slot].pid, &expected, (int32_t)pid, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

bool checkpoint_running() {
  if (running_pid <= 0 || running_slot < 0 || !shm.slot) return false;
  const int32_t pid = __atomic_load_n(&shm.slot[running_slot].pid, __ATOMIC_ACQUIRE);
  if (pid == running_pid || pid == SLOT_SETTING_UP) return true;
  running_pid = 0;
  running_slot = -1;
  return false;
}

}  // namespace

int checkpoint_timer_wait_ms() {
  if (!checkpoints_defer_completion()) return -1;
  const int interval = checkpoint_interval_ms();
  if (pending_since_ms == 0) return interval;
  const int64_t left = pending_since_ms + interval - now_ms();
  return left < 10 ? 10 : left > interval ? interval : (int)left;
}

void check_checkpoint_timer() {
  if (!checkpoints_defer_completion() || !shm.slot) return;
  const int32_t from = __atomic_load_n(&shm.info->checkpoint_from, __ATOMIC_ACQUIRE);
  if (from == 0) {
    pending_since_ms = 0;
    return;
  }
  const int64_t now = now_ms();
  // A checkpoint start that moved shows the connections' own checkpoints at work: the
  // timer counts from the last move.
  if (pending_since_ms == 0 || from != seen_from) {
    pending_since_ms = now;
    seen_from = from;
    return;
  }
  if (now - pending_since_ms < checkpoint_interval_ms() || checkpoint_running()) return;
  const int slot = take_task_slot();
  if (slot < 0) return;  // every task slot is busy: the next pass tries again
  const pid_t pid = start_checkpoint_process(slot, false);
  if (pid > 0) {
    running_pid = pid;
    running_slot = slot;
  }
  pending_since_ms = now;
}

void checkpoint_at_shutdown() {
  if (!shm.info || !shm.slot || shm.info->pid != getpid() || !checkpoints_defer_completion() ||
      !checkpoint_records_pending())
    return;
  // The connections and tasks were stopped: a task slot that still names one of them is
  // stale (a process still ending holds no lock the checkpoint cannot wait for).
  int slot = take_task_slot();
  if (slot < 0) {
    slot = shm.slots;
    std::memset(&shm.slot[slot], 0, sizeof shm.slot[slot]);
    shm.slot[slot].pid = SLOT_SETTING_UP;
  }
  const pid_t pid = start_checkpoint_process(slot, true);
  if (pid <= 0) return;
  int status = 0;
  for (int waited = 0; waited < SHUTDOWN_CHECKPOINT_WAIT_MS; waited += 20) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    usleep(20 * 1000);
  }
  log_printf("The checkpoint at shutdown did not finish: committed records stay pending %s",
             time_text());
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
