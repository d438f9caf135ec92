// Packet I/O of the client: writing and reading packets with bounded waits, and handing
// event packets (command 602) and the library's own notices to the event handler.
//
// Wire form: a 40-byte PacketHeader (six big-endian words and the 16-byte Tag, see
// proto/protocol.h) followed by PktLen data bytes. The header is kept in host order in
// `pkt` and serialised byte by byte when it travels.
//
// The fast path of an exchange over TCP is two system calls: one send of the whole request
// (tried without waiting; a wait for room runs only when the socket takes nothing) and one
// blocking recv that brings the reply. That recv is bounded by a receive time-out on the
// socket (SO_RCVTIMEO, set once to the wait time), so no poll is needed to keep the wait
// bounded; the exchange looks at the clock once (the start of the reply's time-out). Over a
// UNIX-domain socket the reply is waited for with a poll, then received without waiting
// (see receive_blocking).
// Whatever arrives behind a packet (an event that followed the reply) stays in the
// connection's inbox for the next read. Partial packets and shortened waits take the
// slow path: poll, then a read that does not block, against the same deadlines.
#include "client/transport.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/vexaerr.h"
#include "util/memory.h"

namespace vexa_client {

ClientPacket pkt;
int curServerSock = -1;
int32_t last_errno = 0;
int wait_timeout = 180;
int reply_timeout = 300;
vexaEventCallback vexaevent_handler = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// Requests up to this many data bytes are written together with their header.
constexpr size_t JOINED_WRITE_LIMIT = 64 * 1024;

std::set<int> live_sockets;
// In a child made by fork: the connections of the parent, which the child must not use
// (their replies would go to whichever process reads first).
std::set<int> inherited_sockets;

void forget_sockets_in_child() {
  inherited_sockets.swap(live_sockets);
  live_sockets.clear();
  curServerSock = -1;
}
// Set by readPkt when `pkt` holds a notice made by the library itself, not a packet.
bool local_notice = false;

// Bytes received from a connection that no packet has taken yet.
struct Inbox {
  std::vector<char> bytes;
  size_t start = 0;
  size_t end = 0;
  int receive_timeout_ms = 0;  // the SO_RCVTIMEO set on the socket (0: none)
  int8_t unix_domain = -1;     // a UNIX-domain socket (-1: not asked yet)
  size_t waiting() const { return end - start; }
};
constexpr size_t INBOX_SIZE = 16 * 1024;
std::map<int, Inbox> inboxes;

Inbox& inbox_of(int socket) {
  Inbox& in = inboxes[socket];
  if (in.bytes.empty()) in.bytes.resize(INBOX_SIZE);
  return in;
}

bool inbox_waiting(int socket) {
  auto it = inboxes.find(socket);
  return it != inboxes.end() && it->second.waiting() > 0;
}

// Copies up to n received bytes to out; returns how many.
size_t inbox_take(Inbox& in, char* out, size_t n) {
  size_t k = in.waiting() < n ? in.waiting() : n;
  std::memcpy(out, in.bytes.data() + in.start, k);
  in.start += k;
  if (in.start == in.end) in.start = in.end = 0;
  return k;
}

// Room at the end of the inbox for a receive.
void inbox_compact(Inbox& in) {
  if (in.start == 0) return;
  std::memmove(in.bytes.data(), in.bytes.data() + in.start, in.waiting());
  in.end -= in.start;
  in.start = 0;
}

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

// One receive into the inbox that waits at most `ms` milliseconds (> 0) from `start`: on a
// TCP socket a blocking receive bounded by the socket's receive time-out instead of a poll.
// Bytes received, 0 end of stream, -1 failed, -2 nothing came in time. A signal ends the
// blocking receive early: the rest of the wait is a poll. On a UNIX-domain socket a receive
// that sleeps is also woken, for nothing, when the server reads the request (the room it
// gives back wakes every sleeper on the socket); a poll for input is not. There the wait is
// a poll first: one system call more per exchange, and no wake-up of the client while the
// server works, which at 8 and 32 clients took a CPU that another process needed.
int receive_blocking(int socket, Inbox& in, int ms, Clock::time_point start) {
  if (in.unix_domain < 0) {
    int domain = 0;
    socklen_t length = sizeof domain;
    in.unix_domain =
        getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
  }
  if (!in.unix_domain && in.receive_timeout_ms != ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
    in.receive_timeout_ms = ms;
  }
  inbox_compact(in);
  char* room = in.bytes.data() + in.end;
  size_t space = in.bytes.size() - in.end;
  for (;;) {
    if (!in.unix_domain) {
      ssize_t r = recv(socket, room, space, 0);
      if (r > 0) {
        in.end += static_cast<size_t>(r);
        return static_cast<int>(r);
      }
      if (r == 0) return 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
      if (errno != EINTR) return -1;
    }
    int left = ms - elapsed_ms(start);
    if (left <= 0) return -2;
    int ready = wait_for(socket, POLLIN, left);
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    ssize_t r = recv(socket, room, space, MSG_DONTWAIT);
    if (r > 0) {
      in.end += static_cast<size_t>(r);
      return static_cast<int>(r);
    }
    if (r == 0) return 0;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

// Receives into the inbox until it holds n bytes (n <= its size); every wait together is
// bounded by `deadline_ms` from `since`. False on end of stream, failure or time-out.
bool fill_inbox(int socket, Inbox& in, size_t n, Clock::time_point since, int deadline_ms) {
  if (in.waiting() >= n) return true;
  inbox_compact(in);
  while (in.end < n) {
    int left = deadline_ms - elapsed_ms(since);
    if (left <= 0 || wait_for(socket, POLLIN, left) != 1) return false;
    ssize_t r = recv(socket, in.bytes.data() + in.end, in.bytes.size() - in.end, MSG_DONTWAIT);
    if (r > 0) {
      in.end += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;  // end of stream
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
  return true;
}

// Receives exactly n bytes; the whole transfer is bounded by `limit_ms`.
bool read_fully(int socket, char* out, size_t n, int limit_ms) {
  auto start = Clock::now();
  size_t got = 0;
  while (got < n) {
    int left = limit_ms - elapsed_ms(start);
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

// readPkt with the first wait bounded by `wait_ms`, counted from `since` (the caller's
// look at the clock just before: the exchange looks at it once per reply).
int read_packet(int socket, int wait_ms, Clock::time_point since) {
  local_notice = false;
  if (socket < 0) {
    vexa_errno = ERR_NOT_CONNECTED;
    return -1;
  }
  std::memset(&pkt.h, 0, sizeof pkt.h);
  Inbox& in = inbox_of(socket);
  if (in.waiting() == 0) {
    int got;
    if (wait_ms > 0 && wait_ms == wait_timeout * 1000) {
      got = receive_blocking(socket, in, wait_ms, since);  // the fast path: one recv
    } else {
      int ready = wait_for(socket, POLLIN, wait_ms);
      if (ready < 0) {
        vexa_errno = ERR_CONNECTION_RESET;
        return -1;
      }
      got = ready == 0 ? -2 : 1;
    }
    if (got == -2) {
      make_local_notice("timeout", "reading");
      return PKT_HEADER_SIZE;
    }
    if (got == 0 || got == -1) {
      vexa_errno = ERR_CONNECTION_RESET;
      make_local_notice("error", "reading header");
      return -1;
    }
  }
  // The rest of the packet is bounded by the reply time-out, counted from here; a packet
  // that came whole with the first receive needs no look at the clock for it.
  Clock::time_point start{};
  bool started = false;
  auto rest_start = [&] {
    if (!started) start = Clock::now();
    started = true;
    return start;
  };
  if (in.waiting() < PKT_HEADER_SIZE &&
      !fill_inbox(socket, in, PKT_HEADER_SIZE, rest_start(), reply_timeout * 1000)) {
    vexa_errno = ERR_CONNECTION_RESET;
    make_local_notice("error", "reading header");
    return -1;
  }
  unsigned char wire[PKT_HEADER_SIZE];
  inbox_take(in, reinterpret_cast<char*>(wire), sizeof wire);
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
  // What came with the header, then the rest straight into the packet (never more than
  // this packet's bytes).
  size_t got = inbox_take(in, pkt.data, static_cast<size_t>(len));
  if (got < static_cast<size_t>(len)) {
    const int left = reply_timeout * 1000 - elapsed_ms(rest_start());
    if (left <= 0 || !read_fully(socket, pkt.data + got, static_cast<size_t>(len) - got, left)) {
      vexa_errno = ERR_CONNECTION_RESET;
      make_local_notice("error", "reading data");
      return -1;
    }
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

bool in_packet(const void* p, size_t n) {
  if (!p || !pkt.data || pkt.capacity <= 0) return false;
  const char* b = static_cast<const char*>(p);
  return b < pkt.data + pkt.capacity && b + n > pkt.data;
}

bool name_fits(const char* name) {
  if (!name) return true;
  size_t from = 0, to = std::strlen(name);
  while (from < to && name[from] == ' ') from++;
  while (to > from && name[to - 1] == ' ') to--;
  if (to - from <= 15) return true;
  vexa_errno = ERR_NAME_TOO_LONG;
  vexa_procedure = 0;
  return false;
}
void register_socket(int socket) {
  live_sockets.insert(socket);
  inboxes.erase(socket);  // nothing of an earlier connection with this number is kept
}

void initNet() {
  static bool done = false;
  if (done) return;
  done = true;
  std::memset(&pkt.h, 0, sizeof pkt.h);
  pkt.data = nullptr;
  pkt.capacity = 0;
  srandom(static_cast<unsigned>(time(nullptr)));
  pthread_atfork(nullptr, nullptr, forget_sockets_in_child);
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
  if (socket < 0) {
    vexa_errno = ERR_NOT_CONNECTED;
    return -1;
  }
  vexa_procedure = pkt.h.Command;
  const char* body = data ? data : pkt.data;
  size_t length = pkt.h.PktLen > 0 ? static_cast<size_t>(pkt.h.PktLen) : 0;
  // Header and data leave in one write when that is cheap: a request split in two small
  // segments waits for the peer's delayed acknowledgement.
  size_t joined = length <= JOINED_WRITE_LIMIT ? length : 0;
  static std::vector<char> out;
  out.resize(PKT_HEADER_SIZE + joined);
  header_to_wire(&pkt.h, reinterpret_cast<unsigned char*>(out.data()));
  if (joined) std::memcpy(out.data() + PKT_HEADER_SIZE, body, joined);
  // Tried at once; the bounded wait for room runs only when the socket takes nothing.
  ssize_t first = send(socket, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  size_t sent = first > 0 ? static_cast<size_t>(first) : 0;
  if (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    notify("error", "writing header");
    vexa_errno = ERR_CONNECTION_RESET;
    return -1;
  }
  if (sent == 0) {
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
  }
  if (sent < out.size()) sent += write_fully(socket, out.data() + sent, out.size() - sent);
  if (sent == out.size() && length > joined) sent += write_fully(socket, body, length);
  if (sent < PKT_HEADER_SIZE + length) {
    notify("error", sent < PKT_HEADER_SIZE ? "writing header" : "writing data");
    vexa_errno = ERR_CONNECTION_RESET;
    return -1;
  }
  return 0;
}

int readPkt(int socket) { return read_packet(socket, wait_timeout * 1000, Clock::now()); }

int readPkt1(int socket) {
  const auto start = Clock::now();
  for (bool first = true;; first = false) {
    // The first pass has the whole reply time-out: no time has passed since `start`.
    const auto now = first ? start : Clock::now();
    int limit_left =
        reply_timeout * 1000 -
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    if (limit_left < 0) limit_left = 0;
    int slice = wait_timeout * 1000 < limit_left ? wait_timeout * 1000 : limit_left;
    int n = read_packet(socket, slice, now);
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
  if (socket < 0 || !is_live_socket(socket)) {
    vexa_errno = ERR_NOT_CONNECTED;
    return -1;
  }
  curServerSock = socket;
  int ready = inbox_waiting(socket) ? 1 : wait_for(socket, POLLIN, 0);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  if (read_packet(socket, 0, Clock::time_point{}) < 0) {  // no wait: no time-out to count
    // The server went away (or sent garbage) between calls.
    if (local_notice) deliver_event();
    closeServer(socket);
    return -1;
  }
  if (packet_is_event(&pkt.h)) deliver_event();
  return 0;
}

void closeServer(int socket) {
  if (socket < 0) return;
  if (inherited_sockets.erase(socket) != 0) {
    // The parent's connection: the child's copy of the descriptor goes, nothing is sent.
    close(socket);
    return;
  }
  if (live_sockets.erase(socket) == 0) return;  // closed already: the number may be reused
  if (curServerSock == socket) curServerSock = -1;
  inboxes.erase(socket);
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

bool begin_call(int socket) {
  vexa_errno = 0;
  vexa_procedure = 0;
  // Packets already received (an event that came in behind the last reply) are handled
  // first, as the poll of setServerSock would; one still in the socket is handed to the
  // handler while the reply is read, ahead of the reply. No system call when neither.
  if (socket < 0 || !is_live_socket(socket)) {
    vexa_errno = inherited_sockets.count(socket) ? ERR_FORKED : ERR_NOT_CONNECTED;
    return false;
  }
  curServerSock = socket;
  return !inbox_waiting(socket) || setServerSock(socket) >= 0;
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

namespace {

// Before a request that gets no reply: the poll that the exchange frame skips. Without a
// reply to read, a server that went away (or an event that waits) shows only here. The
// request in `pkt` is kept. False when the connection broke (it is closed then).
bool still_connected(int socket, const char* data) {
  if (!inbox_waiting(socket) && wait_for(socket, POLLIN, 0) == 0) return true;
  const PacketHeader request = pkt.h;
  std::string body;
  if (!data && pkt.data && pkt.h.PktLen > 0)
    body.assign(pkt.data, static_cast<size_t>(pkt.h.PktLen));
  const bool alive = setServerSock(socket) >= 0 && is_live_socket(socket);
  pkt.h = request;
  if (!body.empty()) set_data(body.data(), static_cast<int32_t>(body.size()));
  pkt.h = request;
  return alive;
}

}  // namespace

bool transact(int socket, const char* data) {
  if (pkt.h.PktLen > MAX_REQUEST_DATA) {
    // Refused here, with the connection kept.
    vexa_errno = ERR_REQUEST_TOO_BIG;
    return false;
  }
  const bool expect_reply = !(command_flags(pkt.h.Command) & COMMAND_NO_REPLY);
  if (!expect_reply && !still_connected(socket, data)) {
    closeServer(socket);
    return false;
  }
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
  int socket = curServerSock;  // -1 unless the library's own connection is open
  if (socket >= 0) {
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
