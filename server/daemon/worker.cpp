// The worker's request loop: one forked process per accepted connection reads requests
// from its socket, runs them and writes the replies, refreshing its heartbeat while idle.
//
// Signals: terminating signals only record themselves (termination_signal); every wait
// of the loop and of the packet transport is interruptible and then runs the close path
// (close_connection), outside the handler. SIGUSR1 stays blocked except while the loop
// waits for the client, so an event is never delivered in the middle of a request; the
// own event area is looked at again once the wait sees a request, so an event posted
// before the request was sent is delivered before it runs.
//
// A request costs the loop one receive and one send when the client sends it within
// SERVED_WAIT_MS of its last reply: that wait is a blocking receive on the socket (its
// receive time-out set once), and only after it the loop waits with SIGUSR1 let through.
#include "server/daemon/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include "server/base/heap_pages.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/base/signals.h"
#include "server/base/termination.h"
#include "server/config/config.h"
#include "server/packet.h"
#include "server/session/connection.h"
#include "server/session/dispatch.h"
#include "server/session/event_requests.h"
#include "server/session/events.h"
#include "server/session/login.h"
#include "server/session/tts_checkpoint.h"

static ConnectionSlot* own_slot() {
  if (!shm.slot || conn.slot < 1 || conn.slot >= shm.slots + TASK_SLOTS) return nullptr;
  return &shm.slot[conn.slot];
}

// Seconds the loop waits for the client before refreshing the heartbeat: short enough
// that the master's reaper never fires for a healthy idle connection.
static int heartbeat_wait() {
  int wait = reap_seconds / 3;
  if (wait > WORKER_WAIT_SECONDS) wait = WORKER_WAIT_SECONDS;
  return wait < 1 ? 1 : wait;
}

static void transport_close(int sig) { close_connection(sig); }

// Whole seconds left until `deadline`, rounded up; 0 once it has passed.
static int seconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left <= 0 ? 0 : (int)((left + 999) / 1000);
}

// The master's end reaches the worker as the parent-death signal; the look at the parent's
// id is a second check and costs a system call, so it is made at most once a second.
static bool master_gone() {
  static time_t last_look = 0;
  const time_t now = time(nullptr);
  if (now == last_look) return false;
  last_look = now;
  return parent_ended();
}

// The signal mask while the loop waits for the client: the worker's mask with SIGUSR1 let
// through. Taken once; nothing changes the worker's mask while it serves.
static sigset_t waiting_mask() {
  sigset_t during;
  sigprocmask(SIG_SETMASK, nullptr, &during);
  sigdelset(&during, SIGUSR1);
  return during;
}

// A terminating signal that lands between the loop's check and its wait must still end
// the wait: the handler (record_termination) writes a byte into this pipe, which the wait
// watches beside the socket.
static int termination_pipe[2] = {-1, -1};

static void open_termination_pipe() {
  if (pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) == 0) self_pipe_write = termination_pipe[1];
}

// Waits for the client with SIGUSR1 let through, so a posted event wakes the wait. A byte
// in the termination pipe counts as an interruption (-1): the loop top acts on the signal.
static int wait_for_client(int s, int seconds, const sigset_t* during, int max_ms = -1) {
  struct pollfd p[2] = {{s, POLLIN, 0}, {termination_pipe[0], POLLIN, 0}};
  struct timespec ts = {seconds, 0};
  if (max_ms >= 0 && (int64_t)seconds * 1000 > max_ms)
    ts = {max_ms / 1000, (long)(max_ms % 1000) * 1000000L};
  int r = ppoll(p, termination_pipe[0] >= 0 ? 2 : 1, &ts, during);
  if (r > 0 && (p[1].revents & POLLIN)) {
    char drain[16];
    while (read(termination_pipe[0], drain, sizeof drain) > 0) {
    }
    return -1;
  }
  return r;
}

void serve_connection(int s, int n) {
  open_server_log();
  conn.sock = s;
  conn.slot = n;
  packet_log_slot = n;
  conn.started = time(nullptr);
  if (ConnectionSlot* slot = own_slot()) slot->pid = getpid();
  transport_failure_hook = transport_close;
  // The transport's packet: each request arrives in it and its reply leaves from it.
  static Packet pkt{};  // static: the close path leaves with _exit, never returning here
  if (init_session() != 0 || check_pkt(pkt, PKT_INITIAL_CAPACITY) != 0) {
    shutdown(s, SHUT_RDWR);
    close(s);
    return;
  }
  const int wait = heartbeat_wait();
  // The whole login (its first byte, the login packet and the check) is due within
  // login_timeout, and never later than one wait: a client that stalls or dribbles cannot
  // hold a connection slot longer.
  const auto login_deadline = std::chrono::steady_clock::now() +
                              std::chrono::seconds(std::min(login_timeout_seconds(), wait));
  const sigset_t during = waiting_mask();
  open_termination_pipe();
  // Without the receive time-out a blocking receive could outlast every event: not used.
  const bool brief_wait = packet_set_receive_wait(s, SERVED_WAIT_MS) == 0;
  heap_pages_start();
  for (;;) {
    if (termination_signal) close_connection(termination_signal);
    if (master_gone()) close_connection(SIGTERM);  // the master is gone: serve no more
    if (ConnectionSlot* slot = own_slot()) slot->last_activity = (int32_t)time(nullptr);
    conn.written = 0;
    memset(&pkt.h, 0, sizeof pkt.h);
    check_event();
    const int login_left = logged_in ? wait : seconds_until(login_deadline);
    if (login_left <= 0) close_connection(0);  // no login within the wait: closed
    // A request that came in behind the last one is already read: no wait for it.
    // Committed records this connection left pending go to their tables' files once it
    // has been idle for a moment (a checkpoint).
    const bool owed = checkpoint_owed();
    int r = packet_pending(s) ? 1 : 0;
    // A client that is being served sends its next request soon after its reply: the
    // loop first waits for it in one blocking receive, bounded by a short time-out, with
    // SIGUSR1 still blocked (a terminating signal ends that wait). Only then does it wait
    // with SIGUSR1 let through: an event posted meanwhile waits at most that moment, and
    // is still taken before a request that comes in (the look after the wait). A
    // connection that owes a checkpoint (use_fsync: every one that commits) waits the same
    // way; the receive counts toward the idle time after which the checkpoint runs, and
    // an idle time shorter than the receive's leaves the receive out.
    int idle_ms = owed ? checkpoint_idle_ms() : -1;
    if (r == 0 && brief_wait && logged_in && !events_to_post() &&
        (!owed || idle_ms > SERVED_WAIT_MS)) {
      r = packet_receive_waiting(s);
      if (r < 0) continue;  // a signal: the loop top handles it
      if (owed) idle_ms -= SERVED_WAIT_MS;
    }
    // Raised events waiting in this worker's outbox are posted again soon: their
    // receivers make room whenever they take an event, and nobody tells the poster.
    int wait_ms = idle_ms;
    if (events_to_post() && (wait_ms < 0 || wait_ms > events_retry_ms()))
      wait_ms = events_retry_ms();
    if (r == 0) r = wait_for_client(s, login_left, &during, wait_ms);
    if (r == 0 && owed && wait_ms == idle_ms) {
      checkpoint_own_pending();
      continue;
    }
    if (r == 0 && !logged_in) close_connection(0);
    if (r <= 0) continue;  // time-out, event signal or termination: the loop top handles it
    // An event posted after the check above, while the request came in, goes first: the
    // poster had posted it before it answered its own client, so a request sent after that
    // answer must see its effect (a reopen notice: the new index, never the replaced one).
    // The wait saw the request and not the signal, which stays pending.
    check_event();
    // A request that has begun to arrive is due whole within request_timeout: a client
    // that sends it a byte at a time cannot hold the worker.
    const int due = logged_in ? request_timeout_seconds() : seconds_until(login_deadline);
    if (readPkt_within(s, pkt, due) < 0) close_connection(SIGPIPE);
    // A request that follows a replicated write shows that its sender has read the write's
    // reply and marked the write shipped: the write's marker guards nothing any more.
    forget_replica_marker();
    if (settle_replica_writes(pkt.h) != 0) close_connection(SIGPIPE);
    RequestState state{};
    if (command(pkt, 1, &state) == 0) {
      if (pkt.h.Command == REPLY_ERROR) pkt.h.Parm2 = state.failed_operation;
      writePkt(s, pkt);
    }
    shrink_pkt(pkt);
    heap_pages_advise();  // after the reply: the advice costs the client no wait
  }
}
