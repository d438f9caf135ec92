// A connection's state: set-up, the one close path and the signal dispositions of a
// connection process (the worker's request loop is server/daemon/worker.cpp).
//
// Signals: terminating signals only record themselves (termination_signal); every wait
// of the loop and of the packet transport is interruptible and then runs the close path
// here, outside the handler. SIGUSR1 stays blocked except while the loop waits for the
// client, so an event is never delivered in the middle of a request. A crash writes its
// report with write(2), attempts the close notice and leaves at once; the master, which
// reaps every worker, then frees the slot and its record locks.
#include "server/session/connection.h"
#include "server/session/event_requests.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "engine/index_table.h"
#include "engine/cache.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/events.h"
#include "server/base/log.h"
#include "server/session/local_requests.h"
#include "server/session/login.h"
#include "server/base/options.h"
#include "server/packet.h"
#include "server/base/signals.h"
#include "server/base/termination.h"
#include "server/session/alias_moves.h"
#include "server/session/tts_checkpoint.h"

Connection conn = [] {
  Connection c{};
  c.sock = -1;
  c.tts_fd = -1;
  c.level_ids.assign(1, 0);
  c.session_uid = (uid_t)-1;
  c.session_gid = (gid_t)-1;
  return c;
}();
volatile sig_atomic_t event_signalled;
bool close_quietly = false;
void (*connection_exit_hook)(int sig);

static ConnectionSlot* own_slot() {
  if (!shm.slot || conn.slot < 1 || conn.slot >= shm.slots + TASK_SLOTS) return nullptr;
  return &shm.slot[conn.slot];
}

void apply_login_settings() {
  if (server_config.optimize) {
    conn.settings.data_cache_mode = 1;
    conn.settings.cache_mode = 1;
    cache_enable(&conn.settings);  // without the cache the connection still works
  } else {
    conn.settings.data_cache_mode = 0;
    cache_stop(&conn.settings);  // a later login turned it off: everything is written back
  }
}

int init_session() {
  alias_generation_note_start();  // before the login reads the configuration
  memset(&conn.pending_writes, 0, sizeof conn.pending_writes);
  memset(&conn.results, 0, sizeof conn.results);
  settings_init(&conn.settings);
  index_module_install();             // tables open with their index files and keep their tags
  conn.settings.data_cache_mode = 0;  // the login pass decides (apply_login_settings)
  conn.settings.lock_on_read = 0;
  conn.settings.lock_tries = 3;
  conn.settings.safety = 0;
  int n = shm.max_tables > 0 ? shm.max_tables : limits.tables;
  if (n < 2) n = 2;
  conn.max_tables = n;
  conn.tables = static_cast<Table**>(calloc((size_t)n, sizeof(Table*)));
  conn.read_only = static_cast<uint8_t*>(calloc((size_t)n, 1));
  conn.pending = static_cast<char*>(calloc((size_t)n, 1));
  conn.filters = static_cast<Expr**>(calloc((size_t)n, sizeof(Expr*)));
  conn.session = static_cast<SessionTable*>(calloc((size_t)n, sizeof(SessionTable)));
  if (!conn.tables || !conn.read_only || !conn.pending || !conn.filters || !conn.session) return -1;
  return 0;
}

// Frees the own slot and this connection's record locks, but only while the slot still
// names this process: after the master has reaped a stale slot it may serve another
// connection whose locks carry the same slot number.
static int free_own_slot() {
  ConnectionSlot* slot = own_slot();
  if (!slot) return 0;
  int32_t pid = slot->pid;
  if (held_semaphore) {
    semUnlock(shm.sem_id, held_semaphore - 1);
    held_semaphore = 0;
  }
  if (pid == getpid() || pid == SLOT_SETTING_UP) {
    if (shm.locks) clear_lock(0, 0);
    memset(slot, 0, sizeof *slot);
  }
  return pid;
}

static void send_close_notice() {
  Packet notice{};
  char tag[32];
  snprintf(tag, sizeof tag, "shutdown %d", (int)conn.image.client_socket);
  make_event_packet(&notice.h, conn.written, 0, 0, tag);
  packet_write(conn.sock, &notice, 5);
}

void close_connection(int sig) {
  set_disposition(SIGSEGV, SIG_IGN);
  set_disposition(SIGPIPE, SIG_IGN);
  set_disposition(SIGBUS, SIG_IGN);
  transport_failure_hook = nullptr;
  termination_signal = 0;
  // Committed records this connection left pending reach their tables' files now, and so
  // do those of the tables it was the last to have open.
  checkpoint_at_connection_end();
  events_at_end();
  int32_t pid = free_own_slot();
  detach_shm();
  if (!close_quietly)
    log_printf("Connection %d (%s:%s) closed %d (%ld) %s", conn.slot, conn.image.user,
               conn.image.host, sig, (long)getpid(), time_text());
  log_flush();
  if (conn.tts_fd >= 0) close(conn.tts_fd);
  conn.tts_fd = -1;
  // Ended by this server (its shutdown, between requests): the reply to the last
  // replicated write has gone out whole and its sender reads it before the close, so the
  // write's marker guards nothing. A peer that went away (SIGPIPE) may not have read it:
  // the marker stays for the first write of its successor, unless the write is safe to
  // apply again (it carries its record's check or its place). The successor's first write
  // removes what is left of its primary's markers.
  if (sig != SIGPIPE || conn.replica_marker_repeatable) forget_replica_marker();
  // A reply cut off in the middle keeps its stream: the notice would land inside its data.
  if (sig != 0 && sig != SIGPIPE && sig != CMD_DISCONNECT && pid > 0 && conn.sock > 0 &&
      !packet_write_unfinished)
    send_close_notice();
  if (conn.sock >= 0) {
    shutdown(conn.sock, SHUT_RDWR);
    close(conn.sock);
  }
  if (connection_exit_hook) connection_exit_hook(sig);
  close_server_log();
  _exit(1);
}

// ---- signal dispositions -----------------------------------------------------------------

static void on_event_signal(int) { event_signalled = 1; }

// A second terminating signal while the first waits for the loop (a request that does not
// end): leave at once; the master frees the slot and the locks.
static void on_terminate(int sig) {
  if (termination_signal) _exit(1);
  record_termination(sig);
}

// Async-signal-safe: crash report, close notice built by hand, leave.
static void on_crash(int sig) {
  // The operation named is that of the innermost request, else the one the last in-process
  // call recorded.
  const Request* r = running_request;
  write_crash_report(sig, r ? &r->pkt.h : nullptr, conn.settings.last_errno,
                     r ? r->state.failed_operation : failed_operation);
  if (conn.sock > 0 && own_slot() && !packet_write_unfinished) {
    PacketHeader h;
    memset(&h, 0, sizeof h);
    h.Command = CMD_EVENT;
    h.Parm1 = conn.written;
    memcpy(h.Tag, "shutdown ", 9);
    int v = conn.image.client_socket, i = 9;
    char digits[12];
    int d = 0;
    if (v < 0) v = 0;
    do {
      digits[d++] = (char)('0' + v % 10);
      v /= 10;
    } while (v && d < 6);
    while (d > 0 && i < PKT_TAG_CHARS) h.Tag[i++] = digits[--d];
    unsigned char raw[PKT_HEADER_SIZE];
    header_to_wire(&h, raw);
    ssize_t ignored = send(conn.sock, raw, sizeof raw, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  // The status tells the master, which reaps this process and frees its slot and locks,
  // which signal ended it (128 + signal, as shells report it).
  _exit(128 + sig);
}

void set_worker_signals() {
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS}) install_signal(sig, on_crash, SA_RESETHAND);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) install_signal(sig, on_terminate, 0);
  // Writes use MSG_NOSIGNAL; a SIGPIPE from elsewhere ends the connection like a broken one.
  install_signal(SIGPIPE, on_terminate, 0);
  set_disposition(SIGINT, SIG_IGN);
  set_disposition(SIGCHLD, SIG_DFL);
  set_disposition(SIGALRM, SIG_DFL);
  install_signal(SIGUSR1, on_event_signal, SA_RESTART, SIGUSR1);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, nullptr);
}

void enter_internal_connection(const sigset_t& mask, const char* user, int slot) {
  set_worker_signals();
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  std::memset(&conn.image, 0, sizeof conn.image);
  std::snprintf(conn.image.user, sizeof conn.image.user, "%s", user);
  std::snprintf(conn.image.host, sizeof conn.image.host, "%s", "localhost");
  conn.slot = slot;
  conn.sock = -1;
  packet_log_slot = slot;
  conn.started = time(nullptr);
}
