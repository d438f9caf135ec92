// A scripted stand-in for vexad on a loopback port: it accepts one connection, answers the
// login and then runs the test's script, which reads requests and writes whatever packets
// (or broken bytes) the test needs. Every wait is bounded, so a wrong script fails the
// test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/transport.h"
#include "client/vexa.h"

namespace fake {

struct Packet {
  PacketHeader h{};
  std::string data;
};

inline PacketHeader header(int32_t command, int32_t parm1 = 0, int32_t parm2 = 0, int32_t recno = 0,
                           const char* tag = nullptr) {
  PacketHeader h{};
  h.Command = command;
  h.Parm1 = parm1;
  h.Parm2 = parm2;
  h.Recno = recno;
  header_set_tag(&h, tag);
  return h;
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // Reads one request; false on end of stream or after 10 s without one.
  bool read(Packet* out) {
    unsigned char wire[PKT_HEADER_SIZE];
    if (!read_exactly(wire, sizeof wire)) return false;
    header_from_wire(wire, &out->h);
    out->data.assign(static_cast<size_t>(out->h.PktLen > 0 ? out->h.PktLen : 0), '\0');
    if (!out->data.empty() && !read_exactly(out->data.data(), out->data.size())) return false;
    requests.push_back(*out);
    return true;
  }
  // Reads one request and checks nothing; the request is kept in `requests`.
  Packet next() {
    Packet p;
    if (!read(&p)) p.h.Command = -999;
    return p;
  }

  void send(PacketHeader h, const std::string& data = "") {
    h.PktLen = static_cast<int32_t>(data.size());
    send_with_length(h, data);
  }
  // Sends the header as given (PktLen may lie about the data that follows).
  void send_with_length(const PacketHeader& h, const std::string& data) {
    unsigned char wire[PKT_HEADER_SIZE];
    header_to_wire(&h, wire);
    std::string packet(reinterpret_cast<char*>(wire), sizeof wire);
    raw((packet + data).data(), packet.size() + data.size());
  }
  void raw(const void* bytes, size_t n) {
    if (n) (void)!::send(fd_, bytes, n, MSG_NOSIGNAL);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads (and keeps) requests until the client closes its end; false when it is still
  // open after 10 s of silence.
  bool wait_for_close() {
    Packet p;
    while (read(&p)) {
    }
    pollfd q{fd_, POLLIN, 0};
    char c;
    return poll(&q, 1, 0) == 1 && recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

  std::vector<Packet> requests;

 private:
  bool read_exactly(void* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      ssize_t r = recv(fd_, static_cast<char*>(out) + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

using Script = std::function<void(Connection&)>;

// Answers a login request with the acceptance (Command 12, Parm1 0).
inline bool accept_login(Connection& c) {
  Packet login;
  if (!c.read(&login) || login.h.Command != CMD_LOGIN) return false;
  PacketHeader reply = login.h;
  reply.Parm1 = 0;
  c.send(reply);
  return true;
}

class Server {
 public:
  // Listens on 127.0.0.1 at a free port and points VEXAHOST/VEXAPORT at it. With
  // `login` the login is answered before the script runs.
  explicit Server(Script script, bool login = true) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    listen(listen_fd_, 4);
    setenv("VEXAHOST", "127.0.0.1", 1);
    setenv("VEXAPORT", std::to_string(port).c_str(), 1);
    start(std::move(script), login);
  }
  // The same on a UNIX-domain socket at `path` (VEXASOCKET points at it; VEXAHOST unset).
  Server(const std::string& path, Script script) : path_(path) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 4);
    unsetenv("VEXAHOST");
    setenv("VEXASOCKET", path.c_str(), 1);
    start(std::move(script), true);
  }
  ~Server() {
    finish();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  // Waits for the script to end; afterwards `requests` holds what the client sent.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  // True when a second connection is waiting (the client must never reconnect).
  bool has_pending_connection() {
    pollfd p{listen_fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  int port = 0;
  std::vector<Packet> requests;

 private:
  void start(Script script, bool login) {
    thread_ = std::thread([this, script, login] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      Connection c(fd);
      if (!login || accept_login(c)) script(c);
      c.close();
      requests = c.requests;
    });
  }

  int listen_fd_ = -1;
  std::string path_;
  std::thread thread_;
};

// Builds the data of an OPEN or CREATE reply: one FieldListEntry per field.
struct FieldDef {
  const char* name;
  char type;
  uint16_t length;
  uint8_t decimals;
};
inline std::string field_list(const std::vector<FieldDef>& defs, int32_t handle) {
  std::string out;
  int32_t offset = 1;
  for (const FieldDef& d : defs) {
    FieldListEntry e{};
    std::strncpy(e.name, d.name, 11);
    e.length = d.length;
    e.decimals = d.decimals;
    e.type = d.type;
    e.offset = offset;
    e.handle = handle;
    unsigned char wire[28];
    field_entry_to_wire(&e, wire);
    out.append(reinterpret_cast<char*>(wire), sizeof wire);
    offset += d.length;
  }
  return out;
}
inline int32_t record_length(const std::vector<FieldDef>& defs) {
  int32_t n = 1;
  for (const FieldDef& d : defs) n += d.length;
  return n;
}

// Answers the next request (an OPEN) with a table of these fields under `handle`.
inline void answer_open(Connection& c, const std::vector<FieldDef>& defs, int32_t handle,
                        int32_t reccount = 0) {
  c.next();
  c.send(header(handle, record_length(defs), reccount, -1), field_list(defs, handle));
}

}  // namespace fake
