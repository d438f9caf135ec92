// vexaadmin under test: a temporary home with the resource file, a password file and a
// configuration; the program standalone on a free loopback port or behind a super-server;
// a raw HTTP client and curl. Waits are bounded; everything is removed at the end. What the
// server's tests have already (bounded waits, free ports, the server itself) comes from
// their harness.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/server_harness.h"

namespace admintest {

// The bounded wait and the free loopback port are the server harness's.
using harness::free_port;
using harness::wait_until;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool file_exists(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0;
}

inline bool have_program(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Output of a shell command (bounded by the command itself).
inline std::string run_output(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline bool port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
  close(s);
  return ok;
}

inline std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A raw HTTP exchange: sends `request` as given, reads until the server closes (bounded).
struct RawAnswer {
  std::string text;
  bool closed = false;  // the server closed the connection within the wait
  std::string status_line() const { return text.substr(0, text.find("\r\n")); }
  std::string body() const {
    size_t at = text.find("\r\n\r\n");
    return at == std::string::npos ? text : text.substr(at + 4);
  }
};

inline RawAnswer raw_exchange(int port, const std::string& request, int wait_ms = 10000,
                              bool half_close = false) {
  RawAnswer a;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr*)&addr, sizeof addr) != 0) {
    close(s);
    return a;
  }
  size_t done = 0;
  while (done < request.size()) {
    ssize_t w = send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += (size_t)w;
  }
  if (half_close) shutdown(s, SHUT_WR);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    long left = wait_ms - (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    if (left <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) break;
    char buf[8192];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      a.closed = true;
      break;
    }
    a.text.append(buf, (size_t)n);
  }
  close(s);
  return a;
}

// A temporary home for vexaadmin (and, when wanted, vexad).
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/vexaadmintestXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/etc").c_str(), 0700);
    mkdir((dir_ + "/log").c_str(), 0770);
    write_file(dir_ + "/etc/admin.res", read_file(VEXA_ADMIN_RES));
    // A SHA-512 crypt hash made by openssl, as an administrator would.
    std::string hash = run_output("openssl passwd -6 -salt s4ltS4lt 'secret:pw' 2>/dev/null");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    write_file(dir_ + "/etc/admpw", "# administrators\nadmin:" + hash + "\n");
    write_file(dir_ + "/etc/vexa.conf", "access_allow = nobody\n");
  }
  ~Home() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
};

constexpr const char* USER = "admin";
constexpr const char* PASSWORD = "secret:pw";  // a colon inside the password

inline std::string auth_header(const std::string& user = USER, const std::string& pw = PASSWORD) {
  return "Authorization: Basic " + base64(user + ":" + pw) + "\r\n";
}

// vexaadmin standalone on its own port.
class Admin {
 public:
  // `in_child` runs in the new process just before vexaadmin is executed.
  explicit Admin(const Home& home, std::vector<std::string> extra = {"-t", "2"},
                 const std::function<void()>& in_child = {}) {
    port_ = free_port();
    std::vector<std::string> args = {"vexaadmin", "-d", home.dir(), "-p", std::to_string(port_)};
    for (auto& e : extra) args.push_back(e);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (in_child) in_child();
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VEXAADMIN_PATH, argv.data());
      _exit(127);
    }
    up_ = wait_until([&] { return port_open(port_); }, 10000);
  }
  ~Admin() { stop(); }
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000);
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool up() const { return up_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  void forget() { pid_ = 0; }  // reaped by the test
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  RawAnswer get(const std::string& path, bool auth = true) const {
    return raw_exchange(port_, "GET " + path +
                                   " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                   "\r\n" + (auth ? auth_header() : "") + "\r\n");
  }
  // A form post as a browser of this page sends it (Origin of this server).
  RawAnswer post(const std::string& path, const std::string& body,
                 const std::string& origin_header = "", int wait_ms = 30000) const {
    std::string origin =
        origin_header.empty() ? "Origin: " + this->origin() + "\r\n" : origin_header;
    return raw_exchange(port_,
                        "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\n" + auth_header() + origin +
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        wait_ms);
  }

 private:
  int port_ = 0;
  pid_t pid_ = 0;
  bool up_ = false;
};

// Every file of a directory with a digest of its content, owner and mode (symlinks as their
// targets' names), to show that a request changed nothing there.
inline std::string dir_snapshot(const std::string& dir) {
  std::string out;
  std::string list = run_output("ls -A '" + dir + "'");
  std::istringstream names(list);
  std::string name;
  while (std::getline(names, name)) {
    std::string p = dir + "/" + name;
    struct stat sb;
    if (lstat(p.c_str(), &sb) != 0) continue;
    out += name + " " + std::to_string(sb.st_uid) + ":" + std::to_string(sb.st_gid) + " " +
           std::to_string(sb.st_mode) + "\n";
    if (S_ISLNK(sb.st_mode)) {
      char target[4096];
      ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
      out += n > 0 ? std::string(target, (size_t)n) : std::string();
    } else if (S_ISREG(sb.st_mode)) {
      std::string text = read_file(p);
      out += std::to_string(text.size()) + " " + std::to_string(std::hash<std::string>{}(text));
    }
    out += "\n";
  }
  return out;
}

inline std::string admin_log(const Home& h) { return read_file(h.path("log/vexa-admin.log")); }

}  // namespace admintest
