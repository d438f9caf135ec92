// Start-up of vexad.
#include "util/vexaerr_codes.h"
#include "server/daemon/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/table_swap.h"
#include "server/config/alias_config.h"
#include "server/config/config.h"
#include "server/session/conn_util.h"
#include "server/base/log.h"
#include "server/daemon/master.h"
#include "server/daemon/schedule.h"
#include "server/base/options.h"
#include "server/packet.h"
#include "server/session/rollforward.h"
#include "server/base/tts_log.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/script/config_check.h"
#include "server/script/scripting.h"

namespace {

constexpr size_t ARG_MAX_CHARS = 255;
const char* const PID_PATH = "etc/vexa.pid";

int number_or(const char* text, int fallback) {
  int v = atoi(text);
  return v == 0 ? fallback : v;
}

// Start-up failures before the log is open go to the system log and standard error.
[[noreturn]] void fail_early(const char* text) {
  syslog(LOG_ERR, "%s", text);
  fputs(text, stderr);
  exit(0);
}

int env_number(const char* name, int fallback, int low, int high) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  int n = atoi(v);
  if (n < low) return low;
  if (n > high) return high;
  return n;
}

// The daemon's side of the pipe to the process that started it, until the start is past
// its configuration (-1 then).
int starter_pipe = -1;

// The starting process waits until the daemon has read its configuration: the daemon
// then lets go of the starter's standard streams and says so (one byte), and the starter
// exits 0. A daemon that ends before (a refused configuration) leaves the starter its
// exit status, so whoever started the server learns of the refusal.
void daemonize() {
  fflush(nullptr);
  int word[2];
  if (pipe2(word, O_CLOEXEC) != 0) word[0] = word[1] = -1;
  pid_t pid = fork();
  if (pid != 0) {  // the parent (and a failed fork) leaves; buffers were flushed
    if (pid < 0 || word[0] < 0) _exit(0);
    close(word[1]);
    char ready = 0;
    ssize_t n;
    while ((n = read(word[0], &ready, 1)) < 0 && errno == EINTR) {
    }
    int status = 0;
    if (n == 1 || waitpid(pid, &status, 0) != pid) _exit(0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  if (word[0] >= 0) close(word[0]);
  starter_pipe = word[1];
  setsid();
}

// Past the configuration: standard input, output and error go to /dev/null (the log has
// every later message), so a caller reading the starter's output through a pipe sees its
// end, and the starter is told to exit 0.
void release_starter() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
    if (null > 2) close(null);
  }
  if (starter_pipe >= 0) {
    const char ready = 1;
    while (write(starter_pipe, &ready, 1) < 0 && errno == EINTR) {
    }
    close(starter_pipe);
    starter_pipe = -1;
  }
}

// True when the process looks like a server master: a pid that the system reuses for an
// unrelated program does not keep the objects alive.
bool looks_like_server(pid_t pid) {
  char path[64], text[32] = {};
  snprintf(path, sizeof path, "/proc/%ld/cmdline", (long)pid);
  FILE* f = fopen(path, "r");
  if (!f)
    return errno != ENOENT && errno != ESRCH;  // gone: not a server; cannot tell: assume it is
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  if (n == 0) return true;
  return strncmp(text, "VEXA", 4) == 0;
}

// Whether the status segment `id` belongs to a master that still runs.
bool server_alive(int id) {
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return true;  // not ours to judge
  pid_t pid = static_cast<const ServerInfo*>(p)->pid;
  shmdt(p);
  if (pid > 0) return process_running(pid) && looks_like_server(pid);
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch > 0;
}

void remove_stale_objects(int id) {
  shmctl(id, IPC_RMID, nullptr);
  int locks = shmget(ipc_key + 1, 0, 0);
  if (locks >= 0) shmctl(locks, IPC_RMID, nullptr);
  int sems = semget(ipc_key + 2, 0, 0);
  if (sems >= 0) semctl(sems, 0, IPC_RMID);
  if (!unix_socket_disabled) remove_stale_socket(vexa_socket_path());
  log_printf("Removed the shared objects of a server that is no longer running %s", time_text());
  log_flush();
}

// Processes attached to the status segment `id` and the lock table of the key.
int attachments(int id) {
  int n = 0;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) == 0) n += (int)ds.shm_nattch;
  const int locks = shmget(ipc_key + 1, 0, 0);
  if (locks >= 0 && shmctl(locks, IPC_STAT, &ds) == 0) n += (int)ds.shm_nattch;
  return n;
}

// The live processes named in the slots of status segment `id`, as text.
std::string attached_pids(int id) {
  std::string out;
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return out;
  const auto* info = static_cast<const ServerInfo*>(p);
  const auto* slots = static_cast<const ConnectionSlot*>(p);
  const int n =
      info->slots > 0 && info->slots <= MAX_CONNECTION_SLOTS ? info->slots + TASK_SLOTS : 0;
  for (int i = 1; i < n; i++)
    if (slots[i].pid > 0 && process_running(slots[i].pid)) {
      if (!out.empty()) out += ',';
      out += std::to_string(slots[i].pid);
    }
  shmdt(p);
  return out;
}

// Seconds start-up waits for the processes of an ended master to leave its objects (they
// get SIGTERM when the master ends and finish the request in hand).
constexpr int STALE_ATTACH_WAIT_SECONDS = 10;

void refuse_second_instance() {
  int id = probe_running(ipc_key);
  if (id < 0) return;
  if (!server_alive(id)) {
    // Never remove the objects from under processes that still use them.
    for (int waited = 0; attachments(id) > 0 && waited < STALE_ATTACH_WAIT_SECONDS * 10; waited++)
      usleep(100 * 1000);
    if (const int n = attachments(id); n > 0) {
      log_printf(
          "Shared objects of IPC key %d are still in use by %d attachments (processes %s) "
          "of a server that is no longer running: not removed, start refused %s",
          ipc_key, n, attached_pids(id).c_str(), time_text());
      log_flush();
      syslog(LOG_ERR, "VEXAD:shared objects still in use, start refused\n");
      exit(0);
    }
    remove_stale_objects(id);
    return;
  }
  log_printf("vexad already running!!!\n");
  log_flush();
  syslog(LOG_ERR, "VEXAD:vexad already running!!!\n");
  exit(0);
}

// Opens (or creates as an empty log) the transaction log; its size, or exits.
off_t prepare_transaction_log() {
  int fd = open(TTS_FILE_PATH, O_RDWR, 0660);
  if (fd < 0) {
    fd = open(TTS_FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0660);
    static const char empty[TTS_HEADER_SIZE] = {};
    if (fd < 0 || write(fd, empty, sizeof empty) != (ssize_t)sizeof empty) {
      log_printf("Cannot create transaction log file:%d!!!\n", errno);
      log_flush();
      syslog(LOG_ERR, "VEXAD:Cannot create transaction log file!!!\n");
      exit(0);
    }
    sync_file(fd);
  }
  struct stat st;
  off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
  close(fd);
  return size;
}

void write_process_file() {
  FILE* f = fopen(PID_PATH, "w");
  if (!f) {
    log_printf("Cannot write %s:%d\n", PID_PATH, errno);
    return;
  }
  fprintf(f, "%ld,%ld,%ld,%ld\n", (long)getpid(), (long)shm.status_id, (long)shm.locks_id,
          (long)shm.sem_id);
  fclose(f);
}

void fill_server_header() {
  ServerInfo* h = shm.info;
  h->pid = getpid();
  h->port = tcp_port;
  h->slots = shm.slots;
  h->max_tables = shm.max_tables;
  h->max_locks = shm.max_locks;
  h->max_rules = shm.max_rules;
  h->max_events = shm.max_events;
  h->ipc_key = shm.key;
  h->start_time = (int32_t)server_start_time;
  snprintf(h->home, sizeof h->home, "%s", home_dir);
  snprintf(h->version, sizeof h->version, "%s %s", VEXA_VERSION_TEXT, VEXA_PLATFORM_TEXT);
  // Testing: VEXA_ALIAS_GENERATION_START=n starts the alias generation at n, so that a test
  // can drive it past the end of a narrower count. Unset in normal operation (0).
  if (const char* start = getenv("VEXA_ALIAS_GENERATION_START"); start && *start)
    h->alias_generation = strtoull(start, nullptr, 0);
}

// Testing: VEXA_TTS_LOG_START=n starts an empty transaction log at offset n: one voided,
// completed record whose data (a hole in the file) fills the log up to n, so that a test
// reaches the log's limit after a few records. Unset in normal operation.
void start_log_at_test_offset() {
  const char* v = getenv("VEXA_TTS_LOG_START");
  const long long at = v && *v ? strtoll(v, nullptr, 0) : 0;
  if (at <= TTS_HEADER_SIZE + TTS_RECORD_SIZE || at > TTS_MAX_OFFSET) return;
  const int fd = open(TTS_FILE_PATH, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size == TTS_HEADER_SIZE) {
    LogRecord filler{};
    filler.Connection = TTS_VOID_CONNECTION;
    filler.Length = (int32_t)(at - TTS_HEADER_SIZE - TTS_RECORD_SIZE);
    unsigned char head[TTS_RECORD_SIZE];
    tts_encode(filler, head);
    if (pwrite(fd, head, sizeof head, TTS_HEADER_SIZE) != (ssize_t)sizeof head ||
        ftruncate(fd, (off_t)at) != 0)
      log_printf("Cannot start the transaction log at %lld:%d\n", at, errno);
  }
  close(fd);
}

// The whole check of etc/vexa.conf that vexacompile and the HTTP administration run too
// (rules compiled, etc/vexa.sl loaded, procedures and scheduled tasks defined): a file
// that would refuse every login does not start the server. Each fault is logged.
bool configuration_usable() {
  std::ifstream in("etc/vexa.conf", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<ConfigFault> faults = check_configuration_apart(text, false);
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  for (const ConfigFault& f : faults) {
    if (f.line <= 0 || (size_t)f.line > lines.size())
      log_printf("ERROR: %s\n", f.problem.c_str());
    else
      log_printf("ERROR: %s in etc/vexa.conf line %d: %s\n", f.problem.c_str(), f.line,
                 config_trim(lines[(size_t)f.line - 1]).c_str());
  }
  log_flush();
  return faults.empty();
}

// A swap of a configured table's files that a process left half done (a worker killed
// in REINDEX, a console killed in Modify) is finished or undone from what is on disk
// before any client, and before the rollforward, opens a table (engine/table_swap.h).
// A swap whose process still runs (a console's) is left to it.
void finish_stopped_swaps() {
  for (const auto& [alias, path] : configured_aliases()) {
    if (!table_swap_marked(path.c_str())) continue;
    const int r = table_swap_recover(path.c_str());
    if (r < 0)
      log_printf("Cannot finish the swap of the files of %s (alias %s) %s", path.c_str(),
                 alias.c_str(), time_text());
    else if (r == 0)
      log_printf("The swap of the files of %s (alias %s) left by a stopped process is settled %s",
                 path.c_str(), alias.c_str(), time_text());
  }
  log_flush();
}

[[noreturn]] void netmain() {
  server_start_time = time(nullptr);
  refuse_second_instance();
  set_master_signals();
  off_t tts_size = prepare_transaction_log();
  limits = read_config_area();
  install_scripting();  // every process forked from here has the interpreter's hooks
  const ConfigVerdict start = start_config_pass();
  if (start.code < 0 && start.code != ERR_CONNECTION_REFUSED) {
    // The caller's standard error is still this process's: one line there, the rest in the log.
    fprintf(stderr, "VEXAD:Configuration refused (%d), see %s/log/vexa.log\n", start.code,
            home_dir);
    exit(1);
  }
  if (!configuration_usable()) {
    fprintf(stderr, "VEXAD:Configuration refused, see %s/log/vexa.log\n", home_dir);
    exit(1);
  }
  release_starter();
  log_printf("%s %s started with %d connections (pid=%ld) %s", VEXA_VERSION_TEXT,
             VEXA_PLATFORM_TEXT, connection_slots - 1, (long)getpid(), time_text());
  log_flush();
  if (init_msg(IPC_CREAT | IPC_EXCL) != 0 || attach_shm() != 0) on_shutdown_signal(SIGTERM);
  if (initServer() != 0) on_shutdown_signal(-1);
  log_flush();
  write_process_file();
  memset(&conn.image, 0, sizeof conn.image);
  memset(shm.info, 0, status_segment_bytes(shm.slots));
  memset(shm.locks, 0, lock_table_bytes(shm.max_tables, shm.max_locks));
  fill_server_header();
  finish_stopped_swaps();
  if (tts_size > TTS_HEADER_SIZE) check_incomplete();
  start_log_at_test_offset();
  accept_loop();
}

void set_initial_title(char* argv0) {
  size_t len = strlen(argv0);
  title_buffer = argv0;
  title_size = len + 1;
  set_process_title(len >= 12 ? "VEXA server" : "VEXA");
  prctl(PR_SET_NAME, len >= 12 ? "VEXA server" : "VEXA", 0, 0, 0);
}

}  // namespace

ConfigVerdict start_config_pass() {
  const ConfigHooks hooks{nullptr, ParseSchedule};
  return read_config(0, nullptr, &hooks);
}

StartOptions parse_command_line(int argc, char** argv, bool clear) {
  StartOptions o{};
  o.port = VEXA_DEFAULT_PORT;
  o.ipc_key = DEFAULT_IPC_KEY;
  for (int i = 1; i < argc; i++) {
    size_t len = strlen(argv[i]);
    if (len > ARG_MAX_CHARS) {
      o.bad = 1;
      if (clear) memset(argv[i], 0, len);
      continue;
    }
    char copy[ARG_MAX_CHARS + 1];
    memcpy(copy, argv[i], len + 1);
    if (clear) memset(argv[i], 0, len);
    const char* value = len >= 2 ? copy + 2 : "";
    if (strstr(copy, "-u")) o.no_unix = 1;
    if (strstr(copy, "-l")) o.log_level = atoi(value);
    if (strstr(copy, "-c")) snprintf(o.home, sizeof o.home, "%s", value);
    if (strstr(copy, "-p")) o.port = number_or(value, VEXA_DEFAULT_PORT);
    if (strstr(copy, "-i")) o.ipc_key = number_or(value, DEFAULT_IPC_KEY);
  }
  return o;
}

void trim_home_directory(char* home) {
  size_t n = strlen(home);
  if (n > 0 && home[n - 1] == '/') home[--n] = '\0';
  if (n >= 4 && strcmp(home + n - 4, "/bin") == 0) home[n - 4] = '\0';
}

int server_main(int argc, char** argv) {
  set_initial_title(argv[0]);
  umask(007);
  server_start_time = time(nullptr);
  char home[256] = {};
  if (!getcwd(home, sizeof home)) home[0] = '\0';
  if (const char* env = getenv("VEXAHOME")) snprintf(home, sizeof home, "%s", env);
  StartOptions o = parse_command_line(argc, argv, true);
  if (o.bad) fail_early("VEXAD:An argument is too long\n");
  if (o.home[0]) snprintf(home, sizeof home, "%s", o.home);
  tcp_port = o.port;
  ipc_key = o.ipc_key;
  log_level = o.log_level;
  unix_socket_disabled = o.no_unix;
  connection_slots = env_number("VEXASLOTS", DEFAULT_SLOTS, 2, MAX_CONNECTION_SLOTS);
  reap_seconds = env_number("VEXAREAP", DEFAULT_REAP_SECONDS, 1, 24 * 3600);
  trim_home_directory(home);
  char msg[512];
  if (strlen(home) > (size_t)HOME_DIR_MAX || chdir(home) != 0) {
    snprintf(msg, sizeof msg, "VEXAD:Cannot chdir to directory %s:%s\n", home,
             strlen(home) > (size_t)HOME_DIR_MAX ? strerror(ENAMETOOLONG) : strerror(errno));
    fail_early(msg);
  }
  memcpy(home_dir, home, strlen(home) + 1);  // fits: checked against HOME_DIR_MAX above
  mkdir("log", 0770);
  mkdir("tts", 0770);  // the replica-peer markers
  if (open_server_log() != 0) {
    snprintf(msg, sizeof msg,
             "VEXAD:Cannot create log file %s/log/vexa.log.Check pathnames and permissions!!!\n",
             home);
    fail_early(msg);
  }
  daemonize();
  netmain();
}
