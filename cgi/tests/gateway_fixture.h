// The gateways' test setting: a real vexad (server harness) with a PEOPLE table, a script
// directory, direct runs of a gateway with a crafted CGI environment, and a lighttpd with
// mod_cgi on 127.0.0.1 serving both gateways from its cgi-bin.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/table_fixture.h"

namespace cgitest {

// Reads the whole file as bytes; a missing file gives an empty text.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
inline bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

struct Output {
  // Stays -1 when the deadline passed and the child was killed.
  int status = -1;  // exit status, or 128 + signal; -1 when it had to be killed
  // Only the child's standard output; its standard error goes to /dev/null.
  std::string out;
};

// Runs program with exactly `env` (nothing inherited), `body` on standard input, the
// arguments, in directory `cwd`; bounded by `seconds`.
inline Output run_program(const std::string& program, const std::map<std::string, std::string>& env,
                          const std::string& body = "", const std::vector<std::string>& args = {},
                          const std::string& cwd = "", int seconds = 30,
                          const std::function<void(pid_t)>& started = nullptr) {
  char in_tmpl[] = "/tmp/vexacgiinXXXXXX";
  // The body goes into a temporary file rather than a pipe, so the child reads a real file with a
  // definite end and the parent never blocks writing it.
  int in_fd = mkstemp(in_tmpl);
  if (in_fd < 0) return {};
  if (write(in_fd, body.data(), body.size()) != (ssize_t)body.size()) return {};
  lseek(in_fd, 0, SEEK_SET);
  // Unlinked at once; the open descriptor keeps the data readable by the child.
  unlink(in_tmpl);
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    close(out_pipe[0]);
    // 126 marks a failed chdir and 127 a failed execve, so a test can tell them apart from the
    // program's own status.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // Always added to the given environment, so leak reports from sanitised builds do not alter
    // the output or status.
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = program;
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies so that the pipe reaches end of file once the child's output side
  // closes.
  close(in_fd);
  close(out_pipe[1]);
  std::thread watcher;
  // started runs on its own thread with the child's pid while this thread keeps draining output,
  // so the child never blocks on a full pipe.
  if (started) watcher = std::thread([&] { started(child); });
  Output o;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  for (;;) {
    pollfd p{out_pipe[0], POLLIN, 0};
    // The time left is recomputed on each pass; a poll timeout or interruption loops back and
    // rechecks the deadline.
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())
                   .count();
    if (left <= 0) break;
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    // End of file (0) or an error ends the reading.
    if (n <= 0) break;
    o.out.append(buf, (size_t)n);
  }
  close(out_pipe[0]);
  if (watcher.joinable()) watcher.join();
  int status = 0;
  // Past the deadline the child is killed and reaped, and the status stays -1.
  if (std::chrono::steady_clock::now() >= deadline) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return o;
  }
  waitpid(child, &status, 0);
  // A normal exit gives its status; a signal gives 128 plus its number.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// Every program this build made lives beside the others.
inline std::string gateway_path(const char* name) {
  // Paths come from build macros; vexacgi is optional and gives an empty path when it was not
  // built.
  if (std::string(name) == "vexadcgi") return VEXADCGI_PATH;
#ifdef VEXACGI_PATH
  return VEXACGI_PATH;
#else
  return "";
#endif
}

// A server home with the PEOPLE table and a script directory for the gateways.
class GatewayHome {
 public:
  // The server config aliases the PEOPLE table, lets the current user create, and sets log level
  // 2; VEXASLOTS defaults to 72.
  explicit GatewayHome(const std::map<std::string, std::string>& server_env = {{"VEXASLOTS", "72"}})
      : server_("alias people = data/people.dbf\ncreate_allow = " + harness::current_user() +
                    "\nlog_level = 2\n",
                false, server_env) {
    base_ = server_.home();
    scripts_ = base_ + "/scripts";
    mkdir(scripts_.c_str(), 0700);
    log_ = base_ + "/vexacgi.log";
  }
  bool start(const std::vector<vexatest::Person>& rows = {{"ANN", 30}, {"BOB", 40}}) {
    // The table is written before the server starts; false when either step fails.
    if (!vexatest::make_people(server_.path("data/people.dbf"), rows)) return false;
    return server_.start();
  }
  void script(const std::string& name, const std::string& text) const {
    write_file(scripts_ + "/" + name, text);
  }
  // The settings a web server gives the gateways.
  std::map<std::string, std::string> settings() const {
    // The server's key and port reach the gateways as VEXAKEY and VEXAPORT; scripts and the log
    // live under the server home.
    return {{"VEXAKEY", std::to_string(server_.key())},
            {"VEXACGIDIR", scripts_},
            {"VEXACGILOG", log_},
            {"VEXAHOST", "127.0.0.1"},
            {"VEXAPORT", std::to_string(server_.port())}};
  }
  // A CGI/1.1 request environment around the settings.
  std::map<std::string, std::string> request(const std::string& method, const std::string& query,
                                             const std::string& content_length = "") const {
    auto env = settings();
    env["SERVER_PROTOCOL"] = "HTTP/1.1";
    env["GATEWAY_INTERFACE"] = "CGI/1.1";
    env["SERVER_SOFTWARE"] = "test";
    env["REQUEST_METHOD"] = method;
    env["REMOTE_ADDR"] = "127.0.0.1";
    // QUERY_STRING and CONTENT_LENGTH are set only when non-empty, so a test can send a request
    // where they are unset.
    if (!query.empty()) env["QUERY_STRING"] = query;
    if (!content_length.empty()) env["CONTENT_LENGTH"] = content_length;
    return env;
  }
  std::string cgi_log() const { return read_file(log_); }
  harness::Server& server() { return server_; }
  const std::string& scripts() const { return scripts_; }
  const std::string& base() const { return base_; }
  std::string table_path() const { return base_ + "/data/people.dbf"; }

 private:
  vexatest::ServerHome server_;
  std::string base_, scripts_, log_;
};

// The names in a table as another dBASE reader sees them (python3-dbfread), one per line.
inline std::string dbfread_names(const std::string& path) {
  // The path is wrapped in single quotes; standard error is merged, so a reader failure shows up
  // in the output.
  std::string cmd =
      "/usr/bin/python3 -c \"import dbfread,sys\n"
      "for r in dbfread.DBF(sys.argv[1], ignore_missing_memofile=True):\n"
      "    print(str(r['NAME']).strip(), int(r['AGE'] or 0))\" '" +
      path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// lighttpd with mod_cgi on a free loopback port; both gateways in its cgi-bin.
class WebServer {
 public:
  // Tests needing a live web server can skip when lighttpd or curl is absent.
  static bool available() { return exists("/usr/sbin/lighttpd") && exists("/usr/bin/curl"); }

  bool start(const GatewayHome& home) {
    dir_ = home.base() + "/www";
    mkdir(dir_.c_str(), 0700);
    mkdir((dir_ + "/htdocs").c_str(), 0700);
    mkdir((dir_ + "/htdocs/cgi-bin").c_str(), 0700);
    // Gateways are symlinked into cgi-bin, which is why follow-symlink is enabled below; an empty
    // path, one not built, is skipped.
    for (const char* g : {"vexadcgi", "vexacgi"}) {
      std::string from = gateway_path(g);
      if (!from.empty() && symlink(from.c_str(), (dir_ + "/htdocs/cgi-bin/" + g).c_str()) != 0)
        return false;
    }
    port_ = harness::free_port();
    std::ostringstream conf;
    conf << "server.document-root = \"" << dir_ << "/htdocs\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port_ << "\n"
         << "server.errorlog = \"" << dir_ << "/error.log\"\n"
         << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
         << "server.max-request-size = 2048\n"
         << "server.follow-symlink = \"enable\"\n"
         << "cgi.assign = (\"/vexadcgi\" => \"\", \"/vexacgi\" => \"\")\n"
         << "setenv.add-environment = (";
    bool first = true;
    auto env = home.settings();
    // The settings are passed on through setenv, with leak detection off as in run_program.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const auto& [k, v] : env) {
      conf << (first ? "" : ", ") << "\"" << k << "\" => \"" << v << "\"";
      first = false;
    }
    conf << ")\n";
    write_file(dir_ + "/lighttpd.conf", conf.str());
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      // -D keeps lighttpd in the foreground, so pid_ is the server itself and the destructor can
      // signal it.
      execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", (dir_ + "/lighttpd.conf").c_str(),
            (char*)nullptr);
      _exit(127);
    }
    // Ready once a TCP connection to the port succeeds.
    return harness::wait_until([&] {
      harness::Client c;
      return c.connect_tcp(port_);
    });
  }
  ~WebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // SIGTERM first; if the server has not exited within the wait, it is killed and reaped.
      if (!harness::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  // curl's answer: the status line's code and the body; extra curl arguments allowed.
  struct Answer {
    int code = 0;
    std::string body;
  };
  Answer get(const std::string& path, const std::vector<std::string>& extra = {}) const {
    // -w appends a newline and the status code after the body; they are split off at the last
    // newline below, and code stays 0 if curl printed nothing.
    std::string cmd = "curl -s -m 30 -o - -w '\\n%{http_code}' ";
    for (const auto& e : extra) cmd += e + " ";
    cmd += "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
    Answer a;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) a.body.append(buf, n);
      pclose(p);
    }
    size_t nl = a.body.rfind('\n');
    if (nl != std::string::npos) {
      a.code = std::atoi(a.body.c_str() + nl + 1);
      a.body.resize(nl);
    }
    return a;
  }
  // Sends raw bytes and returns everything the server answers (bounded).
  std::string raw(const std::string& request, bool half_close = true) const {
    harness::Client c;
    if (!c.connect_tcp(port_)) return "";
    if (::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
    // Shutting the write side tells the server the request is complete; half_close false leaves it
    // open, for requests that end early.
    if (half_close) shutdown(c.fd(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{c.fd(), POLLIN, 0};
      // Each wait for data is bounded by 20000 ms; silence or close ends the answer.
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
    return out;
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace cgitest
