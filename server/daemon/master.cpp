// The master's accept loop, reaping and shutdown.
//
// Signal rules: handlers only record (termination_signal, the self-pipe); the loop reaps
// ended children with waitpid, frees their slots and record locks, and runs the shutdown.
// Only a crash of the master itself is handled inside its handler, with async-signal-safe
// calls. Signals are blocked around fork; the child installs the worker's dispositions
// before it unblocks them.
#include "server/daemon/master.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "server/session/conn_util.h"
#include "server/session/rollforward.h"
#include "server/config/config.h"
#include "server/base/config_keys.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/base/tts_log.h"
#include "server/session/tts_sync.h"
#include "server/packet.h"
#include "server/daemon/replica.h"
#include "server/daemon/schedule.h"
#include "server/daemon/timer_checkpoint.h"
#include "server/ipc/shm.h"
#include "server/base/signals.h"
#include "server/base/termination.h"
#include "server/daemon/worker.h"
#include "server/session/connection.h"
#include "server/session/tts_sync.h"
#include "server/base/tts_log.h"

int tcp_listener = -1;
int unix_listener = -1;

namespace {

// Set when this process created the socket file (it removes it at shutdown).
bool unix_socket_created;
char unix_socket_path[sizeof(sockaddr_un::sun_path)];
int self_pipe[2] = {-1, -1};

// The master's own bookkeeping per slot: which child serves it, when the reaper last
// signalled it, whether its record locks still wait to be cleared, and the connection
// process that ended in the middle of a commit (its level is being finished, and the
// slot keeps its locks and guards until that is done) with the time of the next try.
struct SlotBook {
  pid_t child;
  time_t signalled;
  bool locks_pending;
  pid_t unfinished;
  time_t retry_at;
  int64_t ended_at;  // the log's length when the unfinished process was found ended
};
SlotBook book[MAX_CONNECTION_SLOTS + TASK_SLOTS];

// An accept that fails for want of a resource (descriptors, kernel memory or buffers)
// leaves the listener readable: polling it again at once would spin. The loop then leaves
// the listeners alone for a while, a pending connection is dropped when a descriptor can be
// found for it (the spare one), and one log line marks the start and one the end of each
// such episode.
struct AcceptShortage {
  bool short_now;       // the last accept failed for want of a resource
  long long resume_ms;  // the listeners are polled again from this time (monotonic ms) on
  int spare_fd;         // a descriptor kept open to be given up for dropping a connection
};
AcceptShortage shortage = {false, 0, -1};
constexpr int kAcceptBackoffMs = 1000;

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool resource_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void keep_spare_fd() {
  if (shortage.spare_fd < 0) shortage.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int all_slots() { return shm.slots + TASK_SLOTS; }

bool is_child(pid_t pid) {
  for (int i = 1; i < all_slots(); i++)
    if (book[i].child == pid) return true;
  return false;
}

// Semaphore operations of the master never wait for long: a stopped process that holds
// a semaphore must not stop the accept loop.
constexpr int MASTER_SEM_WAIT = 3;

// Frees a slot whose process has ended: locks first, then the slot itself.
void free_slot(int i) {
  if (shm.locks && clear_locks_of_slot(i, MASTER_SEM_WAIT) != 0) {
    book[i].locks_pending = true;
    return;
  }
  book[i] = SlotBook{};
  memset(&shm.slot[i], 0, sizeof(ConnectionSlot));
}

void log_closed(int i, pid_t pid, int status) {
  ConnectionSlot& s = shm.slot[i];
  // A worker that ended on a crash leaves with 128 + the signal's number.
  int sig = WIFSIGNALED(status)                              ? WTERMSIG(status)
            : WIFEXITED(status) && WEXITSTATUS(status) > 128 ? WEXITSTATUS(status) - 128
                                                             : 0;
  char user[17] = {}, host[81] = {};
  memcpy(user, s.user, 16);
  memcpy(host, s.host, 80);
  log_printf("Connection %d (%s:%s) closed %d (%ld) %s", i, user, host, sig, (long)pid,
             time_text());
}

// Seconds between two tries to finish a commit whose finishing failed.
constexpr int FINISH_RETRY_SECONDS = 5;

// Starts the process that finishes the commit left in slot i; the slot stays taken.
void start_finisher(int i, time_t now) {
  book[i].retry_at = now + FINISH_RETRY_SECONDS;
  const pid_t f =
      finish_commit_of(i, book[i].unfinished, book[i].ended_at, close_master_descriptors);
  if (f > 0) book[i].child = f;
}

// Milliseconds until the next try to finish a commit left unfinished is due (0 when it is
// due now), or -1 when none waits: the accept loop wakes for it, so that a commit is
// finished within seconds of the moment it can be (space returned on a full disk).
int finisher_wait_ms(time_t now) {
  int wait = -1;
  for (int i = 1; i < all_slots(); i++) {
    if (!book[i].unfinished || book[i].child != 0) continue;
    const int ms = book[i].retry_at > now ? (int)(book[i].retry_at - now) * 1000 : 0;
    if (wait < 0 || ms < wait) wait = ms;
  }
  return wait;
}

// The log's length now (0 when it cannot be told): a process found ended wrote its records
// below it, and a later process that the system gives the same id writes only above it.
int64_t log_length_now() {
  if (const int32_t* end = shared_log_end(); end && __atomic_load_n(end, __ATOMIC_ACQUIRE) > 0)
    return __atomic_load_n(end, __ATOMIC_ACQUIRE);
  struct stat st;
  return stat(TTS_FILE_PATH, &st) == 0 ? (int64_t)st.st_size : 0;
}

// Whether the process of slot i ended with something of its transactions left in the log:
// in the middle of a commit, or with a level open (its records are voided at once, so
// that no later process with its id meets them).
bool left_levels(int i) {
  return shm.slot[i].commit_state == COMMIT_APPLYING || shm.slot[i].tts_depth > 0;
}

// Has the levels that the process of slot i left finished (committed) or voided by a
// process that takes the slot over; the slot stays taken until that is done.
void finish_levels_of(int i, pid_t pid, time_t now) {
  book[i].unfinished = pid;
  book[i].ended_at = log_length_now();
  start_finisher(i, now);
}

// Reaps every ended child at once; a slot that still names it was not freed by the
// worker's own close path (killed, crashed): free it with its locks, unless the process
// ended in the middle of a commit: then the commit is finished first, under the slot's
// locks and guards, by a process that takes the slot over.
void reap_children() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (!shm.slot) continue;
    for (int i = 1; i < all_slots(); i++) {
      if (book[i].child == pid) book[i].child = 0;
      if (shm.slot[i].pid == pid) {
        log_closed(i, pid, status);
        if (left_levels(i)) {
          const time_t now = time(nullptr);
          if (book[i].unfinished == 0)
            finish_levels_of(i, pid, now);
          else if (now >= book[i].retry_at)
            start_finisher(i, now);
          continue;
        }
        free_slot(i);
      } else if (book[i].unfinished && book[i].child == 0 && shm.slot[i].pid == SLOT_FREE) {
        book[i] = SlotBook{};  // the finisher finished and freed the slot
      }
    }
    for (int32_t& service : shm.info->service_pids)
      if (service == pid) service = 0;
  }
  log_flush();
}

// Sends SIGTERM to the process of slot i: to our own child at once, to another process
// (an in-process connection of the console or a CGI program) only while it lives and the
// slot still names it.
void terminate_slot_process(int i, pid_t pid) {
  if (is_child(pid)) {
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);  // a stopped worker acts on it
  } else if (process_running(pid) && shm.slot[i].pid == pid) {
    kill(pid, SIGTERM);
  }
}

// Slots whose heartbeat is older than the reaping interval. Our own children get SIGTERM
// (SIGKILL when they ignored it for another interval) and are freed when reaped; a slot of
// another process is freed here with its locks.
void reap_silent_slots(time_t now) {
  for (int i = 1; i < all_slots(); i++) {
    ConnectionSlot& s = shm.slot[i];
    if (book[i].unfinished) {
      if (book[i].child == 0 && now >= book[i].retry_at) start_finisher(i, now);
      continue;
    }
    if (book[i].locks_pending && s.pid > 0 && !process_running(s.pid)) {
      book[i].locks_pending = false;
      free_slot(i);
      continue;
    }
    pid_t pid = s.pid;
    if (pid <= 0 || now - s.last_activity <= reap_seconds) continue;
    if (is_child(pid)) {
      if (book[i].signalled == 0) {
        log_printf("It seems %d connection (%ld) is no longer alive (%s),clear it. %s", i,
                   (long)pid, ctime_text_bare(s.last_activity), time_text());
        terminate_slot_process(i, pid);
        book[i].signalled = now;
      } else if (now - book[i].signalled > reap_seconds) {
        kill(pid, SIGKILL);
      }
      continue;
    }
    log_printf("It seems %d connection (%ld) is no longer alive (%s),clear it. %s", i, (long)pid,
               ctime_text_bare(s.last_activity), time_text());
    terminate_slot_process(i, pid);
    free_slot(i);
  }
  log_flush();
}

// Slots whose process is gone without giving them back (an in-process connection of a
// gateway or the console that crashed or was killed): freed with their locks now rather
// than at the reaper's next pass; one that ended in the middle of a commit has the commit
// finished first, as reap_children does for a worker. Our own children are left to
// reap_children. True when any slot was freed.
bool free_abandoned_slots() {
  bool freed = false;
  for (int i = 1; i < shm.slots; i++) {
    const pid_t pid = shm.slot[i].pid;
    if (pid <= 0 || is_child(pid) || book[i].unfinished || process_running(pid)) continue;
    log_printf("Connection %d (%ld) ended without closing, its slot is freed %s", i, (long)pid,
               time_text());
    if (left_levels(i)) {
      finish_levels_of(i, pid, time(nullptr));
      continue;
    }
    free_slot(i);
    freed = freed || shm.slot[i].pid == SLOT_FREE;
  }
  return freed;
}

// How often the loop looks for slots of in-process connections whose process has gone, so
// that their record locks and slots outlive them by seconds, not by the reaper's interval.
constexpr int ABANDONED_CHECK_SECONDS = 2;

// Whether slot i serves a connection from `peer` that has not logged in yet (its user is
// set by the login; UNIX-socket connections, without an address, count as one host).
bool unlogged_from(const ConnectionSlot& slot, const sockaddr_in& peer) {
  return slot.pid != SLOT_FREE && slot.user[0] == '\0' && slot.peer.sin_family == peer.sin_family &&
         slot.peer.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Takes the first free client slot (pid 0) under semaphore 2 and marks it being set up,
// with the peer's address. -1 when none is free, -2 when the peer's host holds its share of
// slots not logged in already: a host that opens connections and never logs in (or
// dribbles its login) fills at most half of the client slots, and the others stay
// for other hosts; its connections are closed at their login deadline.
int take_free_slot(time_t now, const sockaddr_in& peer) {
  if (sem_take_timed(SEM_SLOTS, MASTER_SEM_WAIT) != 0) return -1;
  const int share = std::max(1, (shm.slots - 1) / 2);
  int waiting = 0;
  for (int i = 1; i < shm.slots; i++)
    if (unlogged_from(shm.slot[i], peer)) waiting++;
  int found = waiting >= share ? -2 : -1;
  for (int i = 1; found == -1 && i < shm.slots; i++) {
    if (shm.slot[i].pid == SLOT_FREE && !book[i].locks_pending && !book[i].unfinished) {
      found = i;
      shm.slot[i].pid = SLOT_SETTING_UP;
      shm.slot[i].last_activity = (int32_t)now;
      shm.slot[i].peer = peer;
    }
  }
  semUnlock(shm.sem_id, SEM_SLOTS);
  return found;
}

void drop_socket(int s) {
  shutdown(s, SHUT_RDWR);
  close(s);
}

// In the worker, before it serves: the peer's host name. A TCP peer whose address has no
// name is refused. The lookup runs here, not in the master, so a slow resolver delays
// only this connection.
bool settle_peer_host(int s, int slot) {
  if (conn.image.peer.sin_family != AF_INET) {
    strcpy(conn.image.host, "localhost");
    return true;
  }
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&conn.image.peer), sizeof conn.image.peer, host,
                  sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    log_printf("Cannot get host by address for %s %s", inet_ntoa(conn.image.peer.sin_addr),
               time_text());
    log_flush();
    ConnectionSlot& own = shm.slot[slot];
    if (own.pid == getpid() || own.pid == SLOT_SETTING_UP) memset(&own, 0, sizeof own);
    drop_socket(s);
    return false;
  }
  // The slot's field holds 79 characters: a longer name is cut.
  size_t n = strnlen(host, sizeof conn.image.host - 1);
  memcpy(conn.image.host, host, n);
  conn.image.host[n] = '\0';
  return true;
}

[[noreturn]] void run_worker(int s, int slot, bool local, pid_t master) {
  set_worker_signals();
  set_parent_death_signal(master);
  close_master_descriptors();
  termination_signal = 0;
  sigset_t none;
  sigemptyset(&none);
  sigaddset(&none, SIGUSR1);  // stays blocked but while waiting for the client
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (title_buffer && title_size >= 10) {
    char title[32];
    snprintf(title, sizeof title, "VEXA #%d", slot);
    set_process_title(title);
  }
  open_server_log();
  (void)local;
  if (settle_peer_host(s, slot)) {
    ConnectionSlot& own = shm.slot[slot];
    own.pid = getpid();
    memcpy(own.host, conn.image.host, sizeof own.host);
    own.peer = conn.image.peer;
    serve_connection(s, slot);
    close_connection(SIGABRT);
  }
  close_server_log();
  _exit(1);
}

void accept_connection(int listener, bool local) {
  set_current_function("netmain - accept");
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s = local ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                : accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (s < 0) {
    const int err = errno;
    if (resource_shortage(err)) {
      if (!shortage.short_now)
        log_printf("VEXADNET:Cannot accept connections (%s): waiting for the resource %s",
                   strerror(err), time_text());
      log_flush();
      shortage.short_now = true;
      shortage.resume_ms = monotonic_ms() + kAcceptBackoffMs;
      // Out of descriptors: the spare one makes room to take the waiting connection and
      // close it, so that its client is told at once instead of waiting in the backlog.
      if ((err == EMFILE || err == ENFILE) && shortage.spare_fd >= 0) {
        close(shortage.spare_fd);
        shortage.spare_fd = -1;
        const int dropped = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) close(dropped);
        keep_spare_fd();
      }
    } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      log_printf("VEXADNET:Error in accept\n");
    }
    return;
  }
  if (shortage.short_now) {
    shortage.short_now = false;
    keep_spare_fd();
    log_printf("VEXADNET:Accepting connections again %s", time_text());
    log_flush();
  }
  if (shm.info->logins_disabled) {
    drop_socket(s);
    return;
  }
  memset(&conn.image, 0, sizeof conn.image);
  if (!local && peer.sin_family == AF_INET) conn.image.peer = peer;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // A reply goes out as header and data writes; without this the data would wait for the
  // client's delayed acknowledgement of the header (tens of milliseconds per request).
  if (!local) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  time_t now = time(nullptr);
  int slot = take_free_slot(now, conn.image.peer);
  if (slot == -1 && free_abandoned_slots()) slot = take_free_slot(now, conn.image.peer);
  if (slot < 0) {
    log_printf("Connection from %s refused,too many connections%s %s",
               local ? "localhost" : inet_ntoa(peer.sin_addr),
               slot == -2 ? " not logged in from that host" : "", time_text());
    log_flush();
    drop_socket(s);
    return;
  }
  struct Worker {
    int s, slot;
    bool local;
  } worker{s, slot, local};
  char failure[64];
  std::snprintf(failure, sizeof failure, "Cannot create process for connection %d\n", slot);
  ChildStart start{};
  start.child = [](void* w, const sigset_t&, pid_t master) {
    const Worker& c = *static_cast<Worker*>(w);
    run_worker(c.s, c.slot, c.local, master);
  };
  start.booked = [](void* w, pid_t pid) {
    const int n = static_cast<Worker*>(w)->slot;
    if (pid < 0) {
      shm.slot[n].pid = SLOT_FREE;
      return;
    }
    book[n] = SlotBook{pid, 0, false, 0, 0};
    // The child writes the same value; whichever comes first, the slot names the child.
    int32_t expected = SLOT_SETTING_UP;
    __atomic_compare_exchange_n(&shm.slot[n].pid, &expected, (int32_t)pid, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  };
  start.context = &worker;
  start.failure = failure;
  fork_child(start);
  close(s);
}

void drain_self_pipe() {
  char buf[64];
  while (read(self_pipe[0], buf, sizeof buf) > 0) {
  }
}

int loop_timeout_ms() {
  int seconds = schedule_interval * 60;
  if (seconds <= 0) seconds = DEFAULT_SCHEDULE_INTERVAL * 60;
  if (reap_seconds < seconds) seconds = reap_seconds > 1 ? reap_seconds / 2 : 1;
  // A replica shipper that ended is started again within its interval.
  if (server_config.replica_host[0] && server_config.replica_interval > 0 &&
      server_config.replica_interval < seconds)
    seconds = server_config.replica_interval;
  return seconds * 1000;
}

void on_master_signal(int sig) { record_termination(sig); }
void on_child_signal(int) {
  int saved = errno;
  int fd = self_pipe_write;
  if (fd >= 0) {
    char b = 0;
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

// The service processes (replica shipper and the like) that the master started: each gets
// SIGTERM, like the workers. Only the master's own children are signalled, so a stale pid
// in the header never reaches another process. Async-signal-safe.
void signal_service_processes_on_crash() {
  if (!shm.info) return;
  for (int32_t pid : shm.info->service_pids)
    if (pid >= 1 && waitpid(pid, nullptr, WNOHANG) == 0) kill(pid, SIGTERM);
}

// A crash of the master: only async-signal-safe calls. Stop the workers, remove the
// socket file and the IPC objects, leave.
void on_master_crash(int sig) {
  static const PacketHeader no_request{};  // the master serves no requests
  write_crash_report(sig, &no_request, 0, 0);
  write_shutdown_line_safe(sig);
  if (unix_socket_created) unlink(unix_socket_path);
  if (shm.slot) {
    for (int i = 1; i < all_slots(); i++)
      if (book[i].child > 0) kill(book[i].child, SIGTERM);
  }
  signal_service_processes_on_crash();
  if (shm.status_id >= 0) shmctl(shm.status_id, IPC_RMID, nullptr);
  if (shm.locks_id >= 0) shmctl(shm.locks_id, IPC_RMID, nullptr);
  if (shm.sem_id >= 0) semctl(shm.sem_id, 0, IPC_RMID);
  _exit(1);
}

}  // namespace

void close_master_descriptors() {
  if (self_pipe[0] >= 0) close(self_pipe[0]);
  if (self_pipe[1] >= 0) close(self_pipe[1]);
  self_pipe[0] = self_pipe[1] = -1;
  self_pipe_write = -1;
  if (tcp_listener >= 0) close(tcp_listener);
  if (unix_listener >= 0) close(unix_listener);
  tcp_listener = unix_listener = -1;
}

void note_service_child(int slot, pid_t pid) {
  if (slot > 0 && slot < all_slots()) book[slot] = SlotBook{pid, 0, false};
}

int remove_stale_socket(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  int r = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(s);
  if (r == 0 || err != ECONNREFUSED) return 0;
  return unlink(path) == 0 ? 1 : 0;
}

void set_master_signals() {
  for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGUSR1}) set_disposition(sig, SIG_IGN);
  install_signal(SIGCHLD, on_child_signal, SA_RESTART | SA_NOCLDSTOP);
  for (int sig : {SIGTERM, SIGQUIT}) install_signal(sig, on_master_signal, 0);
  prepare_crash_clock();
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) install_signal(sig, on_master_crash, SA_RESETHAND);
}

static void log_listener_error(const char* text) {
  syslog(LOG_ERR, "%s", text);
  log_printf("%s", text);
  log_flush();
}

int create_tcp(int port) {
  set_current_function("create_tcp");
  char msg[256];
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    snprintf(msg, sizeof msg, "VEXAD:Can't start server : IP Socket %d %s", errno, time_text());
    log_listener_error(msg);
    return -1;
  }
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    snprintf(msg, sizeof msg, "VEXAD:Can't set socket options %d %s", errno, time_text());
    log_listener_error(msg);
    close(s);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // VEXALISTEN names the one address to bind; one that is no IPv4 address stops the start
  // rather than opening every interface.
  const char* listen_on = getenv("VEXALISTEN");
  if (listen_on && *listen_on && inet_pton(AF_INET, listen_on, &addr.sin_addr) != 1) {
    snprintf(msg, sizeof msg, "VEXAD:Can't start server : VEXALISTEN %s is no IPv4 address %s",
             listen_on, time_text());
    log_listener_error(msg);
    close(s);
    return -1;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 5) != 0) {
    snprintf(msg, sizeof msg, "VEXAD:Can't start server : IP Bind %d %d %s", port, errno,
             time_text());
    log_listener_error(msg);
    close(s);
    return -1;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  return s;
}

static void create_unix_listener() {
  snprintf(unix_socket_path, sizeof unix_socket_path, "%s", vexa_socket_path());
  struct stat st;
  if (lstat(unix_socket_path, &st) == 0) {
    log_printf("VEXAD:%s already exists, UNIX Domain sockets are disabled.\n", unix_socket_path);
    unix_socket_disabled = 1;
    return;
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 1) {
    log_printf("VEXAD:Can't set UNIX socket options %d %s", errno, time_text());
  } else {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_socket_path);
    umask(0);  // every local user may connect
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      log_printf("VEXAD:Can't bind : UNIX Bind %d %s", errno, time_text());
      close(s);
    } else {
      unix_socket_created = true;
      if (listen(s, 5) == 0) {
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        unix_listener = s;
      } else {
        close(s);
      }
    }
    umask(007);
  }
  if (unix_listener < 0)
    log_printf("VEXAD: Connections via UNIX domain socket are disabled due to errors\n");
}

int initServer() {
  set_current_function("initServer");
  if (!unix_socket_disabled) create_unix_listener();
  tcp_listener = create_tcp(tcp_port);
  return tcp_listener < 0 ? -1 : 0;
}

// At a clean shutdown of a server without a replica, a log whose records are all completed
// is emptied, as the next start would empty it: a copy of the home taken now (to set up a
// replica from it) carries no history that a shipper would send again. A record still
// pending (a commit that the checkpoint could not complete) keeps the whole log for the
// start's rollforward.
// empty_tts is read by the logins, not by the master: the file says whether it is off.
bool empty_tts_in_file() {
  std::ifstream conf("etc/vexa.conf");
  std::string line;
  int32_t on = config_default("empty_tts");
  while (std::getline(conf, line))
    if (config_word(line, 1, " =") == "empty_tts" && !config_int(config_word(line, 2, " ="), &on))
      on = 0;
  return on != 0;
}

void empty_completed_log_at_shutdown() {
  if (server_config.replica_host[0] || !empty_tts_in_file()) return;
  const int fd = open(TTS_FILE_PATH, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (sem_take_alone(SEM_TTS) == 0) {
    bool completed = true;
    LogRecord rec{};
    int64_t pos = TTS_HEADER_SIZE, next;
    for (; completed && (next = read_tts_rec(fd, pos, &rec, nullptr)) > 0; pos = next)
      completed = rec.Mode <= TTS_MODE_COMPLETED;
    struct stat st;
    // Only a log read to its very end: a record that cannot be read keeps it.
    if (completed && fstat(fd, &st) == 0 && pos == (int64_t)st.st_size && pos > TTS_HEADER_SIZE) {
      if (ftruncate(fd, TTS_HEADER_SIZE) == 0 && write_tts_header(fd, 0) == 0) sync_file(fd);
      tts_forget_end(shared_log_end());
    }
    sem_release(SEM_TTS);
  }
  close(fd);
}

void on_shutdown_signal(int sig) {
  if (unix_listener >= 0) close(unix_listener);
  unix_listener = -1;
  if (unix_socket_created) unlink(unix_socket_path);
  unix_socket_created = false;
  log_printf("%s %s shutdown signal %d (%ld) %s", VEXA_VERSION_TEXT, VEXA_PLATFORM_TEXT, sig,
             (long)getpid(), time_text());
  log_flush();
  if (shm.info) {
    for (int i = 1; i < all_slots(); i++)
      if (shm.slot[i].pid >= 1) terminate_slot_process(i, shm.slot[i].pid);
    for (int32_t pid : shm.info->service_pids)
      if (pid >= 1 && (is_child(pid) || process_running(pid))) kill(pid, SIGTERM);
    // Give the connections and the service processes (the replica shipper) a moment to
    // close cleanly (close notice, own locks), then make sure no child outlives the shared
    // objects: a shipper left behind would ship beside the next start's.
    auto service_alive = [](int32_t pid) {
      return pid >= 1 && waitpid(pid, nullptr, WNOHANG) == 0;
    };
    for (int tries = 0; tries < 30; tries++) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      bool any = false;
      for (int i = 1; i < all_slots(); i++)
        if (book[i].child > 0 && kill(book[i].child, 0) == 0) any = true;
      for (int32_t pid : shm.info->service_pids)
        if (service_alive(pid)) any = true;
      if (!any) break;
      usleep(100 * 1000);
    }
    for (int i = 1; i < all_slots(); i++)
      if (book[i].child > 0) kill(book[i].child, SIGKILL);
    for (int32_t pid : shm.info->service_pids)
      if (service_alive(pid)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Records that connections left pending (killed ones, busy ones that ended before
    // their own checkpoint) reach their tables before the server is gone.
    checkpoint_at_shutdown();
    empty_completed_log_at_shutdown();
  }
  close_server_log();
  detach_shm();
  remove_ipc_objects();
  if (tcp_listener >= 0) close(tcp_listener);
  _exit(1);
}

void accept_loop() {
  if (pipe2(self_pipe, O_CLOEXEC | O_NONBLOCK) == 0) self_pipe_write = self_pipe[1];
  keep_spare_fd();
  time_t last_schedule = time(nullptr);
  time_t last_abandoned_check = last_schedule;
  for (;;) {
    set_current_function("netmain - loop");
    if (termination_signal) on_shutdown_signal(termination_signal);
    // While a shortage lasts the listeners wait out their back-off (a negative descriptor
    // is left out by poll), and the loop wakes when it ends.
    const long long backoff = shortage.short_now ? shortage.resume_ms - monotonic_ms() : 0;
    const bool listen_now = backoff <= 0;
    struct pollfd fds[3];
    int n = 0;
    fds[n++] = {listen_now ? tcp_listener : -1, POLLIN, 0};
    int unix_at = -1;
    if (unix_listener >= 0) {
      unix_at = n;
      fds[n++] = {listen_now ? unix_listener : -1, POLLIN, 0};
    }
    int pipe_at = -1;
    if (self_pipe[0] >= 0) {
      pipe_at = n;
      fds[n++] = {self_pipe[0], POLLIN, 0};
    }
    int timeout = std::min(loop_timeout_ms(), ABANDONED_CHECK_SECONDS * 1000);
    const int checkpoint_wait = checkpoint_timer_wait_ms();
    if (checkpoint_wait >= 0 && checkpoint_wait < timeout) timeout = checkpoint_wait;
    const int finisher_wait = finisher_wait_ms(time(nullptr));
    if (finisher_wait >= 0 && finisher_wait < timeout) timeout = std::max(finisher_wait, 100);
    if (!listen_now && backoff < timeout) timeout = (int)backoff;
    int r = poll(fds, (nfds_t)n, timeout);
    if (termination_signal) on_shutdown_signal(termination_signal);
    if (pipe_at >= 0 && (fds[pipe_at].revents & POLLIN)) drain_self_pipe();
    reap_children();
    time_t now = time(nullptr);
    reap_silent_slots(now);
    if (now - last_abandoned_check >= ABANDONED_CHECK_SECONDS) {
      last_abandoned_check = now;
      free_abandoned_slots();
      log_flush();
    }
    if (r > 0) {
      if (unix_at >= 0 && (fds[unix_at].revents & POLLIN)) accept_connection(unix_listener, true);
      if (fds[0].revents & POLLIN) accept_connection(tcp_listener, false);
    }
    now = time(nullptr);
    CheckTasks(last_schedule, now);
    last_schedule = now;
    check_replica();
    check_checkpoint_timer();
  }
}
