// vexaadmin: the HTTP administration server of vexad.
//   vexaadmin [-d home] [-p port] [-a address] [-t seconds] [-l]
// Serves one connection handed over on standard input by a super-server, or listens on
// its own (on the loopback address unless -a names another).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/admin.h"
#include "admin/http.h"
#include "admin/resources.h"

namespace {

AdminState state;
volatile sig_atomic_t log_fd = -1;

void on_stop_signal(int sig) {
  if (state.conn_fd >= 0) close(state.conn_fd);
  if (state.listen_fd >= 0) close(state.listen_fd);
  unlink("log/.log");
  if (log_fd >= 0) dprintf(log_fd, "VEXA admin manager terminated:%d\n", sig);
  // A crash is not a clean end.
  _exit(sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT ? 128 + sig : 0);
}

int number_arg(const char* text) { return text ? atoi(text) : 0; }

[[noreturn]] void serve_forever(int s) {
  state.listen_fd = s;
  serve_clients(state, s, -1);
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  AdminOptions& opt = state.opt;
  const char* home = nullptr;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strlen(a) < 2) continue;
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    switch (a[1]) {
      case 'd':
        if (next) home = argv[++i];
        break;
      case 'p':
        if (next) opt.port = number_arg(argv[++i]);
        break;
      case 'a':
        if (next) opt.listen = argv[++i];
        break;
      case 't':
        if (next) opt.line_timeout = number_arg(argv[++i]);
        break;
      case 'l':
        opt.log_headers = true;
        break;
      default:
        break;
    }
  }
  if (opt.line_timeout <= 0) opt.line_timeout = AdminOptions{}.line_timeout;
  if (!home || !*home) home = getenv("VEXAHOME");
  std::string dir;
  if (home && *home) {
    dir = home;
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) dir = cwd;
  }
  if (dir.empty()) {
    printf("Cannot find VEXA home directory\n");
    return 0;
  }
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "/bin") == 0) dir.resize(dir.size() - 4);
  if (dir.empty()) dir = "/";
  if (chdir(dir.c_str()) != 0) {
    perror("chdir");
    return 1;
  }
  opt.home = dir;
  mkdir("log", 0770);
  state.log = fopen("log/vexa-admin.log", "ae");
  if (!state.log) {
    printf("Cannot create log file log/vexa-admin.log\n");
    return 1;
  }
  log_fd = fileno(state.log);

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigfillset(&sa.sa_mask);  // one handler at a time: a crash is not turned into a clean stop
  for (int sig : {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGABRT}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a file size limit makes the write fail instead

  if (!load_resources(state)) {
    printf("Cannot read resourse file\n");
    return 0;
  }
  if (!load_params(state.params, "etc/vexa.conf"))
    admin_log(state, "Cannot open %s.\n", "etc/vexa.conf");

  // Handed one connection by a super-server?
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(0, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    serve_clients(state, -1, 0);
    shutdown(0, SHUT_RDWR);
    return 0;
  }

  // Handed a listening socket (a super-server in wait mode): accept on it.
  int accepting = 0;
  socklen_t alen = sizeof accepting;
  if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) {
    fcntl(0, F_SETFD, FD_CLOEXEC);
    serve_forever(0);
  }

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    perror("socket");
    return 1;
  }
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)opt.port);
  if (inet_pton(AF_INET, opt.listen.c_str(), &addr.sin_addr) != 1) {
    fprintf(stderr, "bind socket: not an IPv4 address: %s\n", opt.listen.c_str());
    return 1;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    perror("bind socket");
    return 1;
  }
  if (listen(s, 5) != 0) {
    perror("listen");
    return 1;
  }
  serve_forever(s);
}
