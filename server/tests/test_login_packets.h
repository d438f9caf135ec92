// Building login requests and reading replies on a raw socket, for the login and dispatch
// tests.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "server/packet.h"

// The packet that tests fill and run requests in (a worker's transport owns its own).
inline Packet test_pkt{};

namespace vexatest {

// A login request as a client builds it: user name and password scrambled.
struct LoginPacket {
  PacketHeader h{};
  std::string data;
};

inline LoginPacket make_login(const char* user, int32_t mode, const std::string& password,
                              int32_t client_socket = 5) {
  LoginPacket p;
  p.h.Command = CMD_LOGIN;
  p.h.Aux = 0x1234567;
  p.h.Recno = 0x76543fe;  // low bytes 0x67 + 0xfe wrap past 255
  p.h.Parm1 = client_socket;
  p.h.Parm2 = mode;
  header_set_tag(&p.h, user);
  login_scramble_tag(&p.h);
  p.data = password;
  login_scramble_data(&p.h, p.data.data(), (int32_t)p.data.size());
  p.h.PktLen = (int32_t)p.data.size();
  return p;
}

// Puts a request into the current packet.
inline void load_request(const PacketHeader& h, const std::string& data) {
  check_pkt(test_pkt, (int32_t)data.size() + 1);
  test_pkt.h = h;
  test_pkt.h.PktLen = (int32_t)data.size();
  std::memcpy(test_pkt.data, data.data(), data.size());
  test_pkt.data[data.size()] = '\0';
}

inline bool read_full(int fd, void* buf, size_t n, int timeout_ms) {
  size_t done = 0;
  while (done < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t r = read(fd, static_cast<char*>(buf) + done, n - done);
    if (r <= 0) return false;
    done += (size_t)r;
  }
  return true;
}

// Reads one reply packet (header and data). False on time-out or end of stream.
inline bool read_reply(int fd, PacketHeader* h, std::string* data, int timeout_ms = 10000) {
  unsigned char wire[PKT_HEADER_SIZE];
  if (!read_full(fd, wire, sizeof wire, timeout_ms)) return false;
  header_from_wire(wire, h);
  data->assign(h->PktLen > 0 ? (size_t)h->PktLen : 0, '\0');
  return data->empty() || read_full(fd, data->data(), data->size(), timeout_ms);
}

// Writes one request packet.
inline bool send_request(int fd, const PacketHeader& h, const std::string& data) {
  unsigned char wire[PKT_HEADER_SIZE];
  PacketHeader copy = h;
  copy.PktLen = (int32_t)data.size();
  header_to_wire(&copy, wire);
  std::string all(reinterpret_cast<char*>(wire), sizeof wire);
  all += data;
  return write(fd, all.data(), all.size()) == (ssize_t)all.size();
}

// True when the peer has closed the stream (nothing more to read).
inline bool stream_closed(int fd, int timeout_ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

}  // namespace vexatest
