// The master's checkpoints (see timer_checkpoint.h).
//
// The master keeps, across passes of its loop: since when it has seen records pending
// with the same checkpoint start in the status segment, and the process of the checkpoint
// it started last. That process takes no connection slot (the task slots are the
// scheduler's): its pid is the second service pid of the status segment, which the
// master clears when it reaps it. A new one starts only when that one has ended, so at
// most one runs at a time.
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

// The checkpoint's entry among the service pids of the status segment (the first is the
// replica shipper's).
constexpr int CHECKPOINT_SERVICE = 1;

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

// The checkpoint process: an internal connection of the server without a slot (it serves
// no requests and takes no record locks); its login reads the aliases and opens the log.
[[noreturn]] void run_checkpoint_process(const sigset_t& mask, pid_t master, bool at_shutdown) {
  enter_internal_connection(mask, "Checkpoint", 0);
  if (!at_shutdown) set_parent_death_signal(master);  // ends with the master
  if (title_size > 9) set_process_title("VEXA checkpoint");
  // Its end is logged only at log level 3 and above (like the replica shipper's start); a
  // failure is logged whatever the level.
  close_quietly = log_level < 3;
  if (init_session() != 0) close_connection(CMD_DISCONNECT);
  internal_login = 1;
  start_request(CMD_LOGIN);
  run_request();
  const PacketHeader& login = local_packet().h;
  if ((login.Command == REPLY_ERROR && login.Parm1 != ERR_CONNECTION_REFUSED) || conn.tts_fd < 0) {
    log_printf("Cannot run a checkpoint due to fatal errors(%d)\n",
               login.Command == REPLY_ERROR ? login.Parm1 : ERR_TTS_DISABLED);
    log_flush();
    close_quietly = false;
    close_connection(CMD_DISCONNECT);
  }
  if (!at_shutdown) checkpoint_midway_hook = pause_midway;
  if (checkpoint_all_pending() != 0)
    log_printf("%s checkpoint failed: committed records stay pending %s",
               at_shutdown ? "Shutdown" : "Timer", time_text());
  log_flush();
  close_connection(CMD_DISCONNECT);
}

// Forks the checkpoint process. Its pid, or -1.
pid_t start_checkpoint_process(bool at_shutdown) {
  int32_t* service = &shm.info->service_pids[CHECKPOINT_SERVICE];
  __atomic_store_n(service, -1, __ATOMIC_SEQ_CST);
  ChildStart start{};
  start.child = [](void* shutdown, const sigset_t& mask, pid_t master) {
    close_master_descriptors();
    run_checkpoint_process(mask, master, *static_cast<bool*>(shutdown));
  };
  start.booked = [](void*, pid_t pid) {
    int32_t* service = &shm.info->service_pids[CHECKPOINT_SERVICE];
    if (pid < 0) {
      __atomic_store_n(service, 0, __ATOMIC_SEQ_CST);
      return;
    }
    int32_t expected = -1;
    __atomic_compare_exchange_n(service, &expected, (int32_t)pid, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  };
  start.context = &at_shutdown;
  start.failure = "Cannot create process for a checkpoint\n";
  return fork_child(start);
}

// Whether the checkpoint process started last still runs (the master clears its service
// pid when it reaps it).
bool checkpoint_running() {
  if (running_pid <= 0 || !shm.info) return false;
  const int32_t pid =
      __atomic_load_n(&shm.info->service_pids[CHECKPOINT_SERVICE], __ATOMIC_ACQUIRE);
  if (pid == running_pid || pid == -1) return true;
  running_pid = 0;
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
  const pid_t pid = start_checkpoint_process(false);
  if (pid > 0) running_pid = pid;
  pending_since_ms = now;
}

void checkpoint_at_shutdown() {
  if (!shm.info || !shm.slot || shm.info->pid != getpid() || !checkpoints_defer_completion() ||
      !checkpoint_records_pending())
    return;
  const pid_t pid = start_checkpoint_process(true);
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
