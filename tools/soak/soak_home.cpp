// The soak's private server home, and starting and stopping the server in it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/file_fault.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "tools/soak/soak.h"
#include "util/byteorder.h"

namespace soak {
namespace {

// Falls back to "root" when the uid has no passwd entry.
std::string user_name() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// Whether nobody holds `port` on the loopback address (a bind of it succeeds); 0 asks the
// system for any free port. The port bound, or 0.
int bind_probe(int port) {
  // A socket that cannot be made reports 0, the same as a busy port. getsockname reads back the
  // port actually bound, which matters when 0 was asked for. The socket is closed at once, so the
  // result holds only at the moment of the probe.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  socklen_t len = sizeof a;
  int got = 0;
  if (bind(s, (sockaddr*)&a, sizeof a) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0)
    got = ntohs(a.sin_port);
  close(s);
  return got;
}

// A loopback port nobody listens on, outside the system's range of ephemeral ports. The
// soak stops and starts its server on this one port again and again: a port of that
// range could meanwhile become the source port of any other program's connection, and
// the server's next start would then fail to bind it. Falls back to any free port.
int free_port() {
  // These defaults stand when the file is missing or does not hold two numbers.
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  // The ports from 20000 up that lie outside that range, tried from a place of this process's own.
  std::vector<int> ports;
  // For example, with a range of 32768..60999 the candidates are 20000..32767 and 61000..65535.
  for (int port = 20000; port <= 65535; port++)
    if (port < low || port > high) ports.push_back(port);
  if (!ports.empty()) {
    // Each pid starts at its own offset into the candidates, so concurrent soaks tend to try
    // different ports first; at most 4096 are tried.
    const size_t start = (size_t)getpid() * 7919u % ports.size();
    for (size_t i = 0; i < ports.size() && i < 4096; i++) {
      const int port = ports[(start + i) % ports.size()];
      if (bind_probe(port) == port) return port;
    }
  }
  // The fallback may land inside the ephemeral range, and it is 0 when even that bind fails.
  return bind_probe(0);
}

// A key stands for three IPC objects: shared memory segments at key and key+1, and a semaphore set
// at key+2. Looking up any one that exists marks the key as taken.
bool key_used(int key) {
  return shmget(key, 0, 0) >= 0 || shmget(key + 1, 0, 0) >= 0 || semget(key + 2, 0, 0) >= 0;
}

int free_key() {
  for (int round = 0; round < 4096; round++) {
    // Keys step by 4, so the three objects of one key never share an id with the next key's. It
    // returns -1 when all 4096 keys are taken.
    const int key = 0x5B000000 + ((getpid() & 0x3FFF) << 8) + round * 4;
    if (!key_used(key)) return key;
  }
  return -1;
}

// Creates items (ID C12, OWNER N4, VAL N10, NOTES M10: 37-byte records with the flag) with three
// tags, and ctr (K N4, CNT N10) with a K tag and its rows prefilled. These are the byte offsets
// check_home reads.
bool make_tables(const std::string& data, std::string* why) {
  EngineSettings s;
  settings_init(&s);
  index_module_install();
  const FieldDef item_fields[] = {{"ID", 'C', 12, 0},
                                  {"OWNER", 'N', 4, 0},
                                  {"VAL", 'N', 10, 0},
                                  {"NOTES", 'M', 10, 0},
                                  {nullptr, 0, 0, 0}};
  const TagDef item_tags[] = {{"ID", "ID", nullptr, 20, 0},
                              {"OWNER", "OWNER", nullptr, 0, 0},
                              {"VAL", "VAL", nullptr, 0, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  const FieldDef ctr_fields[] = {{"K", 'N', 4, 0}, {"CNT", 'N', 10, 0}, {nullptr, 0, 0, 0}};
  const TagDef ctr_tags[] = {{"K", "K", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  bool ok = true;
  Table* items = table_create(&s, (data + "/items.dbf").c_str(), item_fields, item_tags);
  if (!items)
    ok = false;
  else
    table_close(items);
  // ctr.dbf is created only when items.dbf was.
  Table* ctr = ok ? table_create(&s, (data + "/ctr.dbf").c_str(), ctr_fields, ctr_tags) : nullptr;
  if (!ctr) {
    ok = false;
  } else {
    // Every client's own counter exists from the start (room for 256 clients).
    for (int k = 1; k <= kSharedCounters + 256 && ok; k++) {
      char rec[16];
      // For example, k = 7 writes a space flag, "   7" and nine spaces then "0": 15 bytes, with
      // the terminator in the 16th.
      std::snprintf(rec, sizeof rec, " %4d%10d", k, 0);
      table_begin_append(ctr, 0);
      table_set_record(ctr, rec, 1);  // the record is 15 bytes: flag, K, CNT
      if (table_append(ctr) != 0) ok = false;
    }
    // This is called once after all appends, before the table is closed.
    table_flush_unlock(ctr);
    table_close(ctr);
  }
  // The error is read from the settings before they are released.
  if (!ok) *why = "cannot create the tables: error " + std::to_string(engine_get_error(&s));
  settings_release(&s);
  return ok;
}

// The transfers' tables: every account opened with kOpening, no history.
bool make_transfer_tables(const std::string& data, std::string* why) {
  EngineSettings s;
  settings_init(&s);
  index_module_install();
  const FieldDef acct_fields[] = {{"K", 'N', 4, 0}, {"BAL", 'N', 10, 0}, {nullptr, 0, 0, 0}};
  const TagDef acct_tags[] = {{"K", "K", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  const FieldDef hist_fields[] = {{"ID", 'C', 16, 0},
                                  {"SRC", 'N', 4, 0},
                                  {"DST", 'N', 4, 0},
                                  {"AMT", 'N', 6, 0},
                                  {nullptr, 0, 0, 0}};
  const TagDef hist_tags[] = {{"ID", "ID", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  bool ok = true;
  Table* acct = table_create(&s, (data + "/acct.dbf").c_str(), acct_fields, acct_tags);
  if (!acct) {
    ok = false;
  } else {
    // Every account gets BAL kOpening, the starting state compare_transfers rebuilds its expected
    // balances from.
    for (int k = 1; k <= kAccounts && ok; k++) {
      char rec[24];
      // The 24-byte buffer leaves room for the formatted record (flag, K, BAL) and its terminator.
      std::snprintf(rec, sizeof rec, " %4d%10lld", k, (long long)kOpening);
      table_begin_append(acct, 0);
      table_set_record(acct, rec, 1);  // flag, K, BAL: 15 bytes
      if (table_append(acct) != 0) ok = false;
    }
    table_flush_unlock(acct);
    table_close(acct);
  }
  Table* hist =
      ok ? table_create(&s, (data + "/hist.dbf").c_str(), hist_fields, hist_tags) : nullptr;
  if (!hist)
    ok = false;
  else
    table_close(hist);
  if (!ok)
    *why = "cannot create the transfer tables: error " + std::to_string(engine_get_error(&s));
  settings_release(&s);
  return ok;
}

// Reads numbers separated by single characters such as commas. The first is taken as the master's
// pid, and a missing file gives an empty list.
std::vector<long> pid_file(const std::string& home) {
  std::ifstream in(home + "/etc/vexa.pid");
  std::vector<long> v;
  long x;
  char comma;
  while (in >> x) {
    v.push_back(x);
    in >> comma;
  }
  return v;
}

// kill with signal 0 also succeeds for a zombie, so the state letter two characters after the last
// ')' of stat is checked, and 'Z' counts as dead. The last ')' is used because the command name in
// stat may itself contain ')'. An unreadable stat counts as alive.
bool alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// True only when a connection to the loopback port is accepted.
bool serves(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace

// Makes a private temporary home with etc and data (mode 0700), an optional tmpfs on data, the
// config and the tables, then picks the port and IPC key. It returns 0, or -1 with the reason in
// `why`.
int make_home(Setup* setup, const std::string& parent, std::string* why) {
  std::string tmpl = parent + "/vexasoakXXXXXX";
  // mkdtemp fills in the X's in place, so the home is the directory actually created.
  if (!mkdtemp(tmpl.data())) return *why = "cannot make a directory in " + parent, -1;
  setup->home = tmpl;
  mkdir((setup->home + "/etc").c_str(), 0700);
  const std::string data = setup->home + "/data";
  mkdir(data.c_str(), 0700);
  // A tmpfs that cannot be mounted leaves data_mounted false: the caller decides.
  if (!setup->data_tmpfs.empty() &&
      mount("tmpfs", data.c_str(), "tmpfs", 0, setup->data_tmpfs.c_str()) == 0)
    setup->data_mounted = true;
  if (write_conf(*setup) != 0) return *why = "cannot write etc/vexa.conf", -1;
  if (!make_tables(data, why)) return -1;
  if (setup->transfers && !make_transfer_tables(data, why)) return -1;
  setup->port = free_port();
  setup->ipc_key = free_key();
  if (setup->port <= 0 || setup->ipc_key < 0) return *why = "no free port or IPC key", -1;
  return 0;
}

// Truncates and rewrites etc/vexa.conf; setup.conf is appended verbatim after the generated lines.
// It returns -1 when any write or the close failed.
int write_conf(const Setup& setup) {
  std::ofstream conf(setup.home + "/etc/vexa.conf", std::ios::trunc);
  conf << "access_allow = " << user_name() << "\n"
       << "trust_allow = " << user_name() << "@127.0.0.1\n"
       << "alias = items data/items.dbf\n"
       << "alias = ctr data/ctr.dbf\n";
  // The aliases' order gives the handles, and so the order a commit takes its tables in.
  if (setup.transfers)
    conf << (setup.hist_first ? "alias = hist data/hist.dbf\nalias = acct data/acct.dbf\n"
                              : "alias = acct data/acct.dbf\nalias = hist data/hist.dbf\n");
  conf << setup.conf;
  conf.close();
  return conf ? 0 : -1;
}

// Computed once per process and cached, so later calls return the first result. The process gets
// its own mount namespace, and all mounts are made private recursively so the tmpfs mounts stay
// out of the parent namespace.
bool private_mounts() {
  static const bool ok =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// A lazy detach lets a busy mount be unmounted; the flag is cleared even when the unmount fails.
void unmount_data(Setup* setup) {
  if (!setup->data_mounted) return;
  if (umount2((setup->home + "/data").c_str(), MNT_DETACH) != 0)
    std::fprintf(stderr, "vexasoak: cannot unmount %s/data: %s\n", setup->home.c_str(),
                 std::strerror(errno));
  setup->data_mounted = false;
}

pid_t start_server(const Setup& setup, std::string* why) {
  // A stopped master leaves its pid in the file, and a new master listens before it writes
  // its own there: only a live pid other than the one the file held before is this start's.
  const std::vector<long> before = pid_file(setup.home);
  // With no pid file yet, previous is 0, which no live pid equals.
  const long previous = before.empty() ? 0 : before[0];
  const pid_t child = fork();
  if (child == 0) {
    setenv("VEXAHOME", setup.home.c_str(), 1);
    setenv("VEXALISTEN", "127.0.0.1", 1);
    // The server gets 8 slots more than there are clients.
    setenv("VEXASLOTS", std::to_string(setup.clients + 8).c_str(), 1);
    if (!setup.faults.empty()) setenv(FILE_FAULT_ENV, setup.faults.c_str(), 1);
    // The child's standard streams go to /dev/null.
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::string port = "-p" + std::to_string(setup.port);
    std::string key = "-i" + std::to_string(setup.ipc_key);
    std::string no_socket = "-u";
    char* argv[] = {const_cast<char*>(setup.vexad.c_str()), port.data(), key.data(),
                    no_socket.data(), nullptr};
    execvp(setup.vexad.c_str(), argv);
    // _exit skips the atexit handlers and stdio flushes the child copied from the soak process.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The launched program must itself exit with 0 before the master is looked for; the raw wait
  // status is reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return *why = setup.vexad + " did not start (status " + std::to_string(status) + ")", -1;
  // Polls every 20 ms for up to 15 s until the file's first pid is new, alive and serving the
  // port.
  for (int waited = 0; waited < 15000; waited += 20) {
    const std::vector<long> pids = pid_file(setup.home);
    if (!pids.empty() && pids[0] != previous && alive((pid_t)pids[0]) && serves(setup.port))
      return (pid_t)pids[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "the server did not come up within 15 s";
  return -1;
}

// Sends SIGTERM and waits up to 20 s, then SIGKILL without waiting. The three IPC objects of the
// key are removed in every case, even with no master.
void stop_server(const Setup& setup, pid_t master) {
  if (master > 0) {
    kill(master, SIGTERM);
    int waited = 0;
    for (; waited < 20000 && alive(master); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (alive(master)) kill(master, SIGKILL);
  }
  for (int k : {setup.ipc_key, setup.ipc_key + 1}) {
    const int id = shmget(k, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  const int sem = semget(setup.ipc_key + 2, 0, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

// One line of what a process that outlived its master is doing: its state, where in the
// kernel it sleeps and the system call it is in (number and arguments).
static std::string where_is(pid_t pid) {
  auto first_line = [&](const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const std::string stat = first_line("stat");
  const size_t paren = stat.rfind(')');
  // The state is the letter two characters after the last ')' of stat, or "?".
  const std::string state = paren == std::string::npos ? "?" : stat.substr(paren + 2, 1);
  return "process " + std::to_string(pid) + " state " + state + ", waits in " +
         first_line("wchan") + ", system call " + first_line("syscall");
}

// Kills the master with SIGKILL and waits up to 10 s for it to be gone, both segments to have no
// attachments, and the port to be closed. Otherwise it prints what is left and returns false.
bool crash_server(const Setup& setup, pid_t master) {
  // The workers are listed before the kill, because once the master dies their parent pid no
  // longer names it.
  const std::vector<pid_t> workers = workers_of(master);
  // A missing master or a failed kill returns false without waiting.
  if (master <= 0 || kill(master, SIGKILL) != 0) return false;
  auto attached = [&] {
    int n = 0;
    for (int k : {setup.ipc_key, setup.ipc_key + 1}) {
      shmid_ds ds{};
      const int id = shmget(k, 0, 0);
      // shm_nattch counts the processes still attached to each segment.
      if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) n += (int)ds.shm_nattch;
    }
    return n;
  };
  for (int waited = 0; waited < 10000; waited += 20) {
    if (!alive(master) && attached() == 0 && !serves(setup.port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The diagnostics go to stdout and are flushed so they appear before any later output.
  std::printf("after 10 s: master %s, %d attachments to shared memory, port %s\n",
              alive(master) ? "alive" : "gone", attached(),
              serves(setup.port) ? "still served" : "closed");
  for (pid_t w : workers)
    if (alive(w)) std::printf("  %s\n", where_is(w).c_str());
  std::fflush(stdout);
  return false;
}

// Reads the record count straight from the .dbf header bytes (LE32 at byte 4); a missing or short
// file gives -1.
int32_t header_records(const Setup& setup, const std::string& table) {
  unsigned char h[8];
  const int fd = open((setup.home + "/data/" + table + ".dbf").c_str(), O_RDONLY);
  const bool ok = fd >= 0 && pread(fd, h, sizeof h, 0) == (ssize_t)sizeof h;
  if (fd >= 0) close(fd);
  return ok ? (int32_t)get_le32(h + 4) : -1;
}

std::vector<pid_t> workers_of(pid_t master) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Non-numeric /proc entries parse as 0 and are skipped.
    const pid_t pid = (pid_t)std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    // The state and parent pid follow the last ')' of stat; zombie children are left out.
    std::istringstream rest(line.substr(paren + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == master && state != 'Z') out.push_back(pid);
  }
  closedir(d);
  return out;
}

}  // namespace soak
