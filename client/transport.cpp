// Packet I/O of the client: writing and reading packets with bounded waits, and handing
// event packets (command 602) and the library's own notices to the event handler.
//
// Wire form: a 40-byte PacketHeader (six big-endian words and the 16-byte Tag, see
// proto/protocol.h) followed by PktLen data bytes. The header is kept in host order in
// `pkt` and serialised byte by byte when it travels.
#include "client/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "util/vexaerr.h"
#include "util/memory.h"

namespace vexa_client {

ClientPacket pkt;
int curServerSock = 0;
int32_t last_errno = 0;
int wait_timeout = 180;
int reply_timeout = 300;
vexaEventCallback vexaevent_handler = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// Requests up to this many data bytes are written together with their header.
constexpr size_t JOINED_WRITE_LIMIT = 64 * 1024;

std::set<int> live_sockets;
// Set by readPkt when `pkt` holds a notice made by the library itself, not a packet.
bool local_notice = false;

int elapsed_ms(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits until the socket is ready for `events`, at most `ms` milliseconds, resuming a wait
// that a signal interrupted. 1 ready, 0 timed out, -1 failed.
int wait_for(int socket, short events, int ms) {
  auto start = Clock::now();
  for (;;) {
    pollfd p{socket, events, 0};
    int left = ms - elapsed_ms(start);
    if (left < 0) left = 0;
    int r = poll(&p, 1, left);
    if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void notify(const char* name, const char* data) {
  if (vexaevent_handler) vexaevent_handler(name, data);
}

// Puts a notice of the library into `pkt` as if it were an event packet.
void make_local_notice(const char* name, const char* data) {
  std::memset(&pkt.h, 0, sizeof pkt.h);
  pkt.h.Command = CMD_EVENT;
  header_set_tag(&pkt.h, name);
  int32_t n = static_cast<int32_t>(std::strlen(data));
  checkpkt(n);
  std::memcpy(pkt.data, data, n + 1);
  pkt.h.PktLen = n;
  local_notice = true;
}

// Receives exactly n bytes; the whole transfer is bounded by the reply time-out.
bool read_fully(int socket, char* out, size_t n) {
  auto start = Clock::now();
  size_t got = 0;
  while (got < n) {
    int left = reply_timeout * 1000 - elapsed_ms(start);
    if (left <= 0 || wait_for(socket, POLLIN, left) != 1) return false;
    ssize_t r = recv(socket, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;  // end of stream
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
  return true;
}

// Sends n bytes without raising SIGPIPE; each wait for room lasts at most wait_timeout.
// Returns how many bytes went out (n on success).
size_t write_fully(int socket, const char* in, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    if (wait_for(socket, POLLOUT, wait_timeout * 1000) != 1) break;
    ssize_t r = send(socket, in + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;
  }
  return sent;
}

// readPkt with the first wait bounded by `wait_ms`.
int read_packet(int socket, int wait_ms) {
  local_notice = false;
  if (socket <= 0) {
    vexa_errno = ERR_NOT_CONNECTED;
    return -1;
  }
  std::memset(&pkt.h, 0, sizeof pkt.h);
  int ready = wait_for(socket, POLLIN, wait_ms);
  if (ready < 0) {
    vexa_errno = ERR_CONNECTION_RESET;
    return -1;
  }
  if (ready == 0) {
    make_local_notice("timeout", "reading");
    return PKT_HEADER_SIZE;
  }
  unsigned char wire[PKT_HEADER_SIZE];
  if (!read_fully(socket, reinterpret_cast<char*>(wire), sizeof wire)) {
    vexa_errno = ERR_CONNECTION_RESET;
    make_local_notice("error", "reading header");
    return -1;
  }
  header_from_wire(wire, &pkt.h);
  header_terminate_tag(&pkt.h);
  int32_t len = pkt.h.PktLen;
  if (len < 0 || len > MAX_REPLY_LENGTH) {
    // The stream cannot be followed past a length like this: nothing is allocated for it.
    vexa_errno = ERR_PACKET_TOO_BIG;
    make_local_notice("error", "reading header");
    return -1;
  }
  checkpkt(len);
  if (!read_fully(socket, pkt.data, static_cast<size_t>(len))) {
    vexa_errno = ERR_CONNECTION_RESET;
    make_local_notice("error", "reading data");
    return -1;
  }
  pkt.data[len] = '\0';
  return PKT_HEADER_SIZE + len;
}

// Hands the event in `pkt` to the handler (copies, so the handler sees stable texts).
void deliver_event() {
  if (!vexaevent_handler) return;
  std::string name(pkt.h.Tag, strnlen(pkt.h.Tag, sizeof pkt.h.Tag));
  std::string data(pkt.data ? pkt.data : "", pkt.data ? strnlen(pkt.data, pkt.h.PktLen) : 0);
  notify(name.c_str(), data.c_str());
}

}  // namespace

bool is_live_socket(int socket) { return live_sockets.count(socket) != 0; }
void register_socket(int socket) { live_sockets.insert(socket); }

void initNet() {
  static bool done = false;
  if (done) return;
  done = true;
  std::memset(&pkt.h, 0, sizeof pkt.h);
  pkt.data = nullptr;
  pkt.capacity = 0;
  srandom(static_cast<unsigned>(time(nullptr)));
}

void checkpkt(int32_t n) {
  if (n < 0) n = 0;
  if (pkt.data && pkt.capacity >= n + 2) return;
  vexaFree(pkt.data);
  pkt.capacity = 0;
  pkt.data = static_cast<char*>(vexaAlloc(static_cast<size_t>(n) + 2));
  if (!pkt.data) pipeHandler(0);
  pkt.capacity = n + 2;
}

int writePkt(int socket, const char* data) {
  if (socket <= 0) {
    vexa_errno = ERR_NOT_CONNECTED;
    return -1;
  }
  int ready = wait_for(socket, POLLOUT, wait_timeout * 1000);
  if (ready < 0) {
    vexa_errno = ERR_CONNECTION_RESET;
    return -1;
  }
  if (ready == 0) {
    notify("timeout", "writing");
    vexa_errno = ERR_CONNECTION_RESET;
    return -1;
  }
  vexa_procedure = pkt.h.Command;
  const char* body = data ? data : pkt.data;
  size_t length = pkt.h.PktLen > 0 ? static_cast<size_t>(pkt.h.PktLen) : 0;
  // Header and data leave in one write when that is cheap: a request split in two small
  // segments waits for the peer's delayed acknowledgement.
  size_t joined = length <= JOINED_WRITE_LIMIT ? length : 0;
  std::vector<char> out(PKT_HEADER_SIZE + joined);
  header_to_wire(&pkt.h, reinterpret_cast<unsigned char*>(out.data()));
  if (joined) std::memcpy(out.data() + PKT_HEADER_SIZE, body, joined);
  size_t sent = write_fully(socket, out.data(), out.size());
  if (sent == out.size() && length > joined) sent += write_fully(socket, body, length);
  if (sent < PKT_HEADER_SIZE + length) {
    notify("error", sent < PKT_HEADER_SIZE ? "writing header" : "writing data");
    vexa_errno = ERR_CONNECTION_RESET;
    return -1;
  }
  return 0;
}

int readPkt(int socket) { return read_packet(socket, wait_timeout * 1000); }

int readPkt1(int socket) {
  auto start = Clock::now();
  for (;;) {
    int limit_left = reply_timeout * 1000 - elapsed_ms(start);
    if (limit_left < 0) limit_left = 0;
    int slice = wait_timeout * 1000 < limit_left ? wait_timeout * 1000 : limit_left;
    int n = read_packet(socket, slice);
    if (n < 0) {
      if (local_notice) deliver_event();
      return -1;
    }
    if (local_notice || packet_is_event(&pkt.h)) {
      bool timed_out = local_notice;
      deliver_event();
      if (timed_out && elapsed_ms(start) >= reply_timeout * 1000) {
        // Longer than the server itself waits for a request: no reply is coming.
        vexa_errno = ERR_CONNECTION_RESET;
        return -1;
      }
      continue;
    }
    if (pkt.h.Command == REPLY_ERROR) {
      vexa_procedure = pkt.h.Parm2;
      vexa_errno = pkt.h.Parm1;
      last_errno = pkt.h.Recno;
    }
    return n;
  }
}

int setServerSock(int socket) {
  if (socket <= 0) return -1;
  if (!is_live_socket(socket)) {
    vexa_errno = ERR_NOT_CONNECTED;
    return -1;
  }
  curServerSock = socket;
  int ready = wait_for(socket, POLLIN, 0);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  if (read_packet(socket, 0) < 0) {
    // The server went away (or sent garbage) between calls.
    if (local_notice) deliver_event();
    closeServer(socket);
    return -1;
  }
  if (packet_is_event(&pkt.h)) deliver_event();
  return 0;
}

void closeServer(int socket) {
  if (socket <= 0) return;
  if (live_sockets.erase(socket) == 0) return;  // closed already: the number may be reused
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

bool begin_call(int socket) {
  vexa_errno = 0;
  vexa_procedure = 0;
  return setServerSock(socket) >= 0;
}

void clear_header() { std::memset(&pkt.h, 0, sizeof pkt.h); }

void set_data(const void* bytes, int32_t n) {
  checkpkt(n);
  if (n > 0) std::memcpy(pkt.data, bytes, static_cast<size_t>(n));
  pkt.data[n] = '\0';
  pkt.h.PktLen = n;
}

void set_text(const char* text) {
  if (text && *text) set_data(text, static_cast<int32_t>(std::strlen(text)));
}

bool transact(int socket, bool expect_reply, const char* data) {
  if (writePkt(socket, data) < 0 || (expect_reply && readPkt1(socket) < 1)) {
    closeServer(socket);
    return false;
  }
  return true;
}

bool reply_failed() {
  if (pkt.h.Command >= 0) return false;
  vexa_errno = pkt.h.Parm1;
  return true;
}

}  // namespace vexa_client

using namespace vexa_client;

extern "C" {

int32_t vexa_errno = 0;
void (*additional_handler)(int) = nullptr;

int32_t vexaErrno(void) { return vexa_errno; }
int32_t vexaLastErrno(void) { return last_errno; }

vexaEventCallback vexaEventHandler(vexaEventCallback handler) {
  if (handler) vexaevent_handler = handler;
  return vexaevent_handler;
}

// Waits are counted in milliseconds in an int: longer settings are cut to about 23 days.
constexpr int MAX_TIMEOUT_SECONDS = 2000000;

int vexaWaitTimeout(int seconds) {
  if (seconds > 0) wait_timeout = seconds < MAX_TIMEOUT_SECONDS ? seconds : MAX_TIMEOUT_SECONDS;
  return wait_timeout;
}

int vexaReplyTimeout(int seconds) {
  if (seconds > 0) reply_timeout = seconds < MAX_TIMEOUT_SECONDS ? seconds : MAX_TIMEOUT_SECONDS;
  return reply_timeout;
}

int vexaCheckEvent(int socket) { return setServerSock(socket) < 0 ? -1 : 0; }

void vexaNetShut(void) {}

void pipeHandler(int sig) {
  // May run as a signal handler: a local header, write(2) and _exit only.
  vexa_errno = 0;
  vexa_procedure = 0;
  int socket = curServerSock;
  if (socket > 0) {
    PacketHeader h;
    std::memset(&h, 0, sizeof h);
    h.Command = CMD_DISCONNECT;
    unsigned char wire[PKT_HEADER_SIZE];
    header_to_wire(&h, wire);
    (void)!send(socket, wire, sizeof wire, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(socket);
  }
  if (additional_handler) additional_handler(sig);
  if (sig == 0) std::exit(1);
  _exit(1);
}

}  // extern "C"
