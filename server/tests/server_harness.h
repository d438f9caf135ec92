// A real vexad in a temporary home directory, for tests: its own free loopback port, its
// own IPC key, its own UNIX socket path (or none), bounded waits, and removal of the
// server, its IPC objects and its home at the end. Also a small raw protocol client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/packet.h"
#include "server/ipc/shm.h"

namespace harness {

inline std::string current_user() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// Polls `ready` every 20 ms for at most `ms` milliseconds.
inline bool wait_until(const std::function<bool()>& ready, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// Alive and not a zombie: a daemon's exit is reaped by init, which may take its time.
inline bool process_alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// A loopback TCP port that nobody listens on right now.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, (sockaddr*)&a, sizeof a) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline bool ipc_key_used(int key) {
  return shmget(key, 0, 0) >= 0 || shmget(key + 1, 0, 0) >= 0 || semget(key + 2, 0, 0) >= 0;
}

// An IPC key whose three objects do not exist.
inline int free_ipc_key() {
  static int round = 0;
  for (;;) {
    int key = 0x5A000000 + ((getpid() & 0xFFFF) << 6) + (round++ % 16) * 4;
    if (!ipc_key_used(key)) return key;
  }
}

struct Reply {
  PacketHeader h{};
  std::string data;
  bool ok = false;
};

// A raw protocol client.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Client() { close_socket(); }

  bool connect_tcp(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, (sockaddr*)&a, sizeof a) != 0) return close_socket(), false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool connect_unix(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::connect(fd_, (sockaddr*)&a, sizeof a) != 0) return close_socket(), false;
    return true;
  }

  // Logs in without a password; 0 or the refusal's code (-1009 when nothing came back).
  int32_t login(const std::string& user = current_user(), int32_t socket_number = -1) {
    PacketHeader h{};
    h.Command = CMD_LOGIN;
    h.Aux = 200;
    h.Recno = 100;  // the scramble key wraps: (100 + 200) mod 256
    h.Parm1 = socket_number >= 0 ? socket_number : fd_;
    h.Parm2 = LOGIN_NO_PASSWORD;
    header_set_tag(&h, user.c_str());
    login_scramble_tag(&h);
    if (!send(h, "")) return -1009;
    Reply r = receive();
    if (!r.ok) return -1009;
    return r.h.Command == REPLY_ERROR ? r.h.Parm1 : 0;
  }

  bool send_raw(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      c += w;
      n -= (size_t)w;
    }
    return true;
  }
  // Sends a header as given (PktLen included) followed by `data`, in one send as libvexa
  // does: a request in two sends may reach the worker in two receives.
  bool send_header(const PacketHeader& h, const std::string& data = "") {
    std::string wire(PKT_HEADER_SIZE, '\0');
    header_to_wire(&h, reinterpret_cast<unsigned char*>(wire.data()));
    wire += data;
    return send_raw(wire.data(), wire.size());
  }
  bool send(PacketHeader h, const std::string& data) {
    h.PktLen = (int32_t)data.size();
    return send_header(h, data);
  }

  // Reads one packet (events included). Bounded wait.
  Reply receive(int timeout_ms = 10000) {
    Reply r;
    unsigned char wire[PKT_HEADER_SIZE];
    if (!read_all(wire, sizeof wire, timeout_ms)) return r;
    header_from_wire(wire, &r.h);
    if (r.h.PktLen > 0) {
      r.data.resize((size_t)r.h.PktLen);
      if (!read_all(r.data.data(), r.data.size(), timeout_ms)) return Reply{};
    }
    r.ok = true;
    return r;
  }
  Reply request(int32_t command, int32_t parm1 = 0, const std::string& tag = "",
                const std::string& data = "") {
    PacketHeader h{};
    h.Command = command;
    h.Parm1 = parm1;
    header_set_tag(&h, tag.c_str());
    if (!send(h, data)) return Reply{};
    return receive();
  }
  // The no-operation request comes back: the connection is served.
  bool alive() {
    Reply r = request(CMD_NOOP, 7);
    return r.ok && r.h.Command == CMD_NOOP && r.h.Parm1 == 7;
  }
  // True when the server closed the connection (end of stream within the wait).
  bool closed_by_server(int timeout_ms = 10000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }
  // True when nothing arrives within the wait.
  bool silent(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  int fd() const { return fd_; }
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool read_all(void* buf, size_t n, int timeout_ms) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      int rc = poll(&pfd, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= (size_t)got;
    }
    return true;
  }
  int fd_ = -1;
};

// A read-only view of a running server's status segment and lock table.
class SharedView {
 public:
  bool attach(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == (void*)-1) return false;
    status_ = static_cast<const unsigned char*>(p);
    int lid = shmget(key + 1, 0, 0);
    if (lid >= 0) {
      void* l = shmat(lid, nullptr, SHM_RDONLY);
      if (l != (void*)-1) locks_ = static_cast<const LockEntry*>(l);
    }
    return true;
  }
  ~SharedView() {
    if (status_) shmdt(status_);
    if (locks_) shmdt(locks_);
  }
  const ServerInfo& info() const { return *reinterpret_cast<const ServerInfo*>(status_); }
  const ConnectionSlot& slot(int i) const {
    return *reinterpret_cast<const ConnectionSlot*>(status_ + (size_t)i * 592);
  }
  const unsigned char* raw() const { return status_; }
  const LockEntry* locks() const { return locks_; }
  // The slot whose pid is `pid`, or 0.
  int slot_of(pid_t pid) const {
    for (int i = 1; i < info().slots + TASK_SLOTS; i++)
      if (slot(i).pid == pid) return i;
    return 0;
  }
  // Pids of the used client slots.
  std::vector<pid_t> used_pids() const {
    std::vector<pid_t> out;
    for (int i = 1; i < info().slots; i++)
      if (slot(i).pid > 0) out.push_back(slot(i).pid);
    return out;
  }

 private:
  const unsigned char* status_ = nullptr;
  const LockEntry* locks_ = nullptr;
};

// A vexad with its own home, port, IPC key and socket path.
class Server {
 public:
  // `conf` is appended to an etc/vexa.conf that admits the current user; `env` are extra
  // environment settings of the server (VEXASLOTS, VEXAREAP, ...).
  explicit Server(const std::string& conf = "", bool unix_socket = false,
                  std::map<std::string, std::string> env = {})
      : unix_socket_(unix_socket), env_(std::move(env)) {
    char tmpl[] = "/tmp/vexaharnessXXXXXX";
    home_ = mkdtemp(tmpl);
    port_ = free_port();
    key_ = free_ipc_key();
    socket_path_ = home_ + "/vexa.socket";
    mkdir((home_ + "/etc").c_str(), 0700);
    write_conf(conf);
  }
  ~Server() {
    stop();
    std::string cmd = "rm -rf '" + home_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", home_.c_str());
  }

  // Runs vexad with the given extra arguments (the home comes from VEXAHOME, so a temp
  // name can never be taken for a switch). Returns the starter's exit status.
  int run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-p" + std::to_string(port_), "-i" + std::to_string(key_)};
    if (!unix_socket_) args.push_back("-u");
    for (const auto& a : extra) args.push_back(a);
    pid_t child = fork();
    if (child == 0) {
      setenv("VEXAHOME", home_.c_str(), 1);
      setenv(VEXA_SOCKET_ENV, socket_path_.c_str(), 1);
      setenv("VEXALISTEN", "127.0.0.1", 1);
      for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      std::vector<char*> argv;
      static char name[] = "vexad-under-test";  // long: the title becomes "VEXA server"
      argv.push_back(name);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VEXAD_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the server and waits (bounded) until a login works.
  bool start() {
    if (run() != 0) return false;
    // Longer than start-up's own wait for the processes of a killed master to go.
    bool up = wait_until(
        [&] {
          Client c;
          return c.connect_tcp(port_) && c.login() == 0;
        },
        30000);
    master_ = read_pid_file().empty() ? 0 : (pid_t)read_pid_file()[0];
    return up && master_ > 0;
  }

  // SIGTERM to the master, bounded wait for it to go; SIGKILL and manual clean-up after.
  bool stop() {
    bool clean = true;
    if (master_ > 0) {
      kill(master_, SIGTERM);
      clean = wait_until([&] { return !process_alive(master_); }, 15000);
      if (!clean) kill(master_, SIGKILL);
      master_ = 0;
    }
    remove_ipc();
    return clean;
  }

  // Removes the objects under the key (after a failed test).
  void remove_ipc() const {
    for (int k : {key_, key_ + 1}) {
      int id = shmget(k, 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    int sem = semget(key_ + 2, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
  }
  bool ipc_exists() const { return ipc_key_used(key_); }

  // Replaces etc/vexa.conf with one that admits the current user followed by `conf`.
  void write_conf(const std::string& conf) const {
    std::ofstream out(home_ + "/etc/vexa.conf", std::ios::trunc);
    out << "access_allow = " << current_user() << "\n"
        << "trust_allow = " << current_user() << "@127.0.0.1\n"
        << conf;
  }

  std::vector<long> read_pid_file() const {
    std::ifstream in(home_ + "/etc/vexa.pid");
    std::vector<long> v;
    long x;
    char comma;
    while (in >> x) {
      v.push_back(x);
      in >> comma;
    }
    return v;
  }
  std::string log_text() const {
    std::ifstream in(home_ + "/log/vexa.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool log_has(const std::string& text, int ms = 10000) const {
    return wait_until([&] { return log_text().find(text) != std::string::npos; }, ms);
  }

  // Waits (bounded) until no client slot is in use: the workers of connections closed
  // before have left. Lets one server serve a series of tests that count connections.
  bool wait_no_connections(int ms = 10000) const {
    SharedView view;
    if (!view.attach(key_)) return false;
    return wait_until([&] { return view.used_pids().empty(); }, ms);
  }

  Client connect() const {
    Client c;
    c.connect_tcp(port_);
    return c;
  }
  Client connect_logged_in() const {
    Client c;
    if (c.connect_tcp(port_)) c.login();
    return c;
  }

  const std::string& home() const { return home_; }
  int port() const { return port_; }
  int key() const { return key_; }
  pid_t master() const { return master_; }
  // After run() of a server that start() cannot reach by a login: takes the master from
  // the pid file (bounded wait), so that stop() ends it.
  bool adopt_master() {
    wait_until([&] { return !read_pid_file().empty(); });
    master_ = read_pid_file().empty() ? 0 : (pid_t)read_pid_file()[0];
    return master_ > 0;
  }
  void forget_master() { master_ = 0; }
  const std::string& socket_path() const { return socket_path_; }

 private:
  std::string home_;
  std::string socket_path_;
  int port_ = 0;
  int key_ = 0;
  bool unix_socket_ = false;
  std::map<std::string, std::string> env_;
  pid_t master_ = 0;
};

}  // namespace harness
