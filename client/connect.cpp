// Connecting and logging in: the choice of TCP or the UNIX-domain socket, and the login
// request with its scrambled user name and password.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/vexaerr.h"
#include "client/handles.h"
#include "client/transport.h"

namespace vexa_client {

int vexa_port = VEXA_DEFAULT_PORT;
char vexausername[11];
char vexapassword[30];
int crypted_password = -1;

namespace {

void copy_bounded(char* out, size_t size, const char* in) {
  size_t n = strnlen(in, size - 1);
  std::memcpy(out, in, n);
  std::memset(out + n, 0, size - n);
}

// The user name is the login name of the process's user whenever it has one.
void take_login_name() {
  const passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_name) copy_bounded(vexausername, sizeof vexausername, pw->pw_name);
}

// VEXAPORT, when set, decides the port; a value that is not a number (or 0) means 7979.
void take_port_from_environment() {
  const char* text = std::getenv("VEXAPORT");
  if (!text) return;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  bool number = end != text && *end == '\0' && port > 0 && port <= 65535;
  vexa_port = number ? static_cast<int>(port) : VEXA_DEFAULT_PORT;
}

// connect(2), resumed when a signal interrupts it: the connection then goes on in the
// kernel, and its end is waited for and read from the socket. 0, or -1 with errno set.
int connect_resumed(int s, const sockaddr* addr, socklen_t length) {
  if (connect(s, addr, length) == 0) return 0;
  if (errno != EINTR) return -1;
  for (;;) {
    pollfd p{s, POLLOUT, 0};
    const int r = poll(&p, 1, wait_timeout * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ETIMEDOUT;
      return -1;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return -1;
    if (failure == 0) return 0;
    errno = failure;
    return -1;
  }
}

void enable_keepalive(int s) {
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Opens and connects the socket; the socket, or -1 with vexa_errno set.
int open_tcp(const char* host) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    vexa_errno = ERR_SOCKET;
    return -1;
  }
  enable_keepalive(s);
  int on = 1;  // requests and replies are small and answered at once
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(vexa_port));
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
      close(s);
      vexa_errno = ERR_HOST_NAME;
      return -1;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  if (connect_resumed(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    vexa_errno = ERR_CONNECT;
    return -1;
  }
  return s;
}

int open_unix() {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    vexa_errno = ERR_SOCKET;
    return -1;
  }
  enable_keepalive(s);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const char* path = vexa_socket_path();
  if (std::strlen(path) >= sizeof addr.sun_path) {
    close(s);
    vexa_errno = ERR_CONNECT;
    return -1;
  }
  std::strcpy(addr.sun_path, path);
  if (connect_resumed(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    vexa_errno = ERR_CONNECT;
    return -1;
  }
  return s;
}

int32_t password_mode() {
  if (crypted_password == -1) return LOGIN_NO_PASSWORD;
  return crypted_password == 0 ? LOGIN_PASSWORD_PLAIN : LOGIN_PASSWORD_CRYPT;
}

// The login request in `pkt`; user name and password scrambled with a key that the two
// random words of the header carry.
void build_login(int s) {
  clear_header();
  pkt.h.Aux = static_cast<int32_t>(random());
  pkt.h.Recno = static_cast<int32_t>(random() ^ time(nullptr));
  header_set_tag(&pkt.h, vexausername);
  int32_t len = static_cast<int32_t>(std::strlen(vexapassword));
  set_data(vexapassword, len);
  login_scramble_tag(&pkt.h);
  login_scramble_data(&pkt.h, pkt.data, len);
  pkt.h.Command = CMD_LOGIN;
  pkt.h.Parm1 = s;
  pkt.h.Parm2 = password_mode();
}

}  // namespace

}  // namespace vexa_client

using namespace vexa_client;

extern "C" {

const char* vexaUserName(const char* name) {
  if (name) copy_bounded(vexausername, sizeof vexausername, name);
  return vexausername;
}

const char* vexaPassword(const char* password, int crypted) {
  if (password && crypted != 0) {
    // The server takes passwords only as typed (a stolen hash must not open it):
    // a crypted one would only be refused at login, so it is refused here.
    vexa_errno = ERR_CRYPTED_PASSWORD;
    vexa_procedure = 0;
    return nullptr;
  }
  if (password) {
    copy_bounded(vexapassword, sizeof vexapassword, password);
    crypted_password = crypted;
  }
  return vexapassword;
}

int vexaPort(int port) {
  if (port < 0 || port > 65535) {
    // Refused rather than cut into another port.
    vexa_errno = ERR_PORT;
    vexa_procedure = 0;
    return -1;
  }
  if (port != 0) vexa_port = port;
  return vexa_port;
}

int vexaConnect(const char* host) {
  initNet();
  vexa_errno = 0;
  vexa_procedure = 0;
  checkpkt(4000);
  take_login_name();
  if (vexausername[0] == '\0') {
    vexa_errno = ERR_WRONG_PASSWORD;
    return -1;
  }
  const char* env_host = std::getenv("VEXAHOST");
  if (env_host) host = env_host;
  take_port_from_environment();
  int s = (host && *host) ? open_tcp(host) : open_unix();
  if (s < 0) return -1;
  detach_handles(s);
  register_socket(s);
  curServerSock = s;
  build_login(s);
  bool answered = vexa_client::writePkt(s) == 0 && vexa_client::readPkt1(s) >= 1;
  std::memset(pkt.data, 0, static_cast<size_t>(pkt.capacity));  // no password left behind
  if (!answered) {
    closeServer(s);
    vexa_errno = ERR_CONNECTION_RESET;
    return -1;
  }
  if (pkt.h.Command == REPLY_ERROR) {
    closeServer(s);
    vexa_errno = pkt.h.Parm1;
    return -1;
  }
  return s;
}

}  // extern "C"
