// The server's packet reader and writer over a stream socket, and the packet buffer.
//
// Framing: a 40-byte header (layout in server/packet.h) followed by PktLen data bytes.
// Every wait is bounded by poll (any descriptor number works), every write uses
// MSG_NOSIGNAL, and a header that announces a negative or oversized PktLen closes the
// connection before anything is allocated for it.
//
// Reads and writes are tried first without blocking (MSG_DONTWAIT) and the bounded wait
// runs only when nothing can move, so a request that has arrived costs no poll; header and
// data of a packet leave in one sendmsg. A packet read has one deadline for all of it
// (header and data), counted from its first wait: a peer that sends a byte now and then
// cannot stretch it. A write waits at most the given time each time the socket takes
// nothing.
//
// A small request arrives with one recv: the reader takes whatever is there into a
// staging area (`inbox`) and cuts the packet out of it. Bytes past the packet are the
// start of the next request (a client may send one right behind a request that gets no
// reply); they stay in the staging area for the next read, and packet_pending tells the
// caller not to wait for the socket meanwhile. Any failed read empties the staging area.
// The worker may also wait for a request in one blocking receive into the staging area
// (packet_receive_waiting), bounded by the socket's receive time-out; the reads of a
// packet never block, so that time-out concerns that wait only.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "server/base/log.h"
#include "server/packet.h"
#include "server/base/termination.h"

int32_t max_packet_length = PKT_DEFAULT_MAX_LENGTH;
void (*transport_failure_hook)(int sig);
int packet_log_slot;
int packet_failed_stage;
volatile sig_atomic_t packet_write_unfinished;

int check_pkt(Packet& p, int32_t size) {
  if (size < 0) return -1;
  if (p.data && p.capacity >= size) return 0;
  char* fresh = static_cast<char*>(calloc((size_t)size + 1, 1));
  if (!fresh) return -1;
  if (p.data) {
    int32_t keep = p.h.PktLen;
    if (keep > p.capacity) keep = p.capacity;
    if (keep > size) keep = size;
    if (keep > 0) memcpy(fresh, p.data, (size_t)keep);
    free(p.data);
  }
  p.data = fresh;
  p.capacity = size;
  return 0;
}

void shrink_pkt(Packet& p) {
  if (p.capacity <= PKT_KEEP_CAPACITY) return;
  char* fresh = static_cast<char*>(calloc((size_t)PKT_INITIAL_CAPACITY + 1, 1));
  if (!fresh) return;  // keeps the large one; the next request may use it
  free(p.data);
  p.data = fresh;
  p.capacity = PKT_INITIAL_CAPACITY;
  p.h.PktLen = 0;
}

void free_pkt(Packet& p) {
  free(p.data);
  p.data = nullptr;
  p.capacity = 0;
}

using Clock = std::chrono::steady_clock;

// Waits until s is ready for `events`, at most `ms` milliseconds. 1 ready, 0 time-out,
// -1 failed, PKT_INTERRUPTED when a termination signal arrived meanwhile.
static int wait_socket_ms(int s, short events, int64_t ms) {
  struct pollfd p = {s, events, 0};
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    int r = poll(&p, 1, left < 0 ? 0 : (int)std::min<int64_t>(left, 1 << 30));
    if (r > 0) return 1;  // readable, or an error/hang-up that the next read reports
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    if (termination_signal) return PKT_INTERRUPTED;
  }
}

static int wait_socket(int s, short events, int seconds) {
  return wait_socket_ms(s, events, (int64_t)seconds * 1000);
}

// The deadline of one packet read, taken from the clock when the read first has to wait:
// a packet that has arrived whole costs no look at the clock.
struct ReadDeadline {
  int seconds;
  bool taken = false;
  Clock::time_point at{};
  Clock::time_point get() {
    if (!taken) at = Clock::now() + std::chrono::seconds(seconds);
    taken = true;
    return at;
  }
};

// One receive of up to `room` bytes into buf, waiting (until `deadline`) only while
// nothing is there: the count (> 0), 0 at the end of the stream, or a negative
// PacketStatus; errno tells a read error.
static int recv_some(int s, char* buf, size_t room, ReadDeadline& deadline) {
  for (;;) {
    ssize_t r = recv(s, buf, room, MSG_DONTWAIT);
    if (r > 0) return (int)r;
    if (r == 0) return 0;
    if (errno == EINTR) {
      if (termination_signal) return PKT_INTERRUPTED;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PKT_BROKEN;
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline.get() - Clock::now())
            .count();
    if (left <= 0) return PKT_READ_TIMEOUT;
    int w = wait_socket_ms(s, POLLIN, left);
    if (w == 0) return PKT_READ_TIMEOUT;
    if (w < 0) return w == PKT_INTERRUPTED ? PKT_INTERRUPTED : PKT_BROKEN;
  }
}

// Reads exactly n bytes by `deadline`; waits only when nothing is there to read. 1 done,
// 0 end of stream before n bytes, or a negative PacketStatus; errno tells a read error.
static int read_full(int s, char* buf, size_t n, ReadDeadline& deadline) {
  for (size_t got = 0; got < n;) {
    const int r = recv_some(s, buf + got, n - got, deadline);
    if (r <= 0) return r;
    got += (size_t)r;
  }
  return 1;
}

// Received bytes not yet handed out as a packet, of the socket `fd`.
static struct {
  int fd = -1;
  size_t start = 0;
  size_t end = 0;
  char bytes[4096];
} inbox;

static void inbox_clear() { inbox.start = inbox.end = 0; }

bool packet_pending(int s) { return inbox.fd == s && inbox.end > inbox.start; }

int packet_set_receive_wait(int s, int ms) {
  struct timeval tv = {ms / 1000, (long)(ms % 1000) * 1000L};
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// On a UNIX-domain socket a task blocked in a receive is also woken when the peer reads
// what this side sent (the buffer returns to this socket's send room), so the worker is
// sometimes woken by the client reading its reply before the next request is there, and
// sleeps again. A poll before the receive is not woken by that, but costs a system call per
// request, and with 1, 8 and 32 clients it was not measurably faster: the wait stays one receive.
int packet_receive_waiting(int s) {
  if (packet_pending(s)) return 1;
  inbox.fd = s;
  inbox_clear();
  const ssize_t r = recv(s, inbox.bytes, sizeof inbox.bytes, 0);
  if (r > 0) {
    inbox.end = (size_t)r;
    return 1;
  }
  if (r == 0) return 1;  // the end of the stream: the read that follows meets it
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  if (errno == EINTR) return -1;
  return 1;  // a failure: the read that follows meets it and reports it
}

// Makes the staging area hold at least n (<= its size) bytes of socket s by `deadline`;
// waits only when nothing is there to read. 1 done, 0 end of stream first, or a negative
// PacketStatus; errno tells a read error.
static int inbox_fill(int s, size_t n, ReadDeadline& deadline) {
  if (inbox.fd != s) {
    inbox.fd = s;
    inbox_clear();
  }
  if (inbox.end - inbox.start >= n) return 1;
  if (inbox.start > 0) {
    memmove(inbox.bytes, inbox.bytes + inbox.start, inbox.end - inbox.start);
    inbox.end -= inbox.start;
    inbox.start = 0;
  }
  while (inbox.end < n) {
    const int r = recv_some(s, inbox.bytes + inbox.end, sizeof inbox.bytes - inbox.end, deadline);
    if (r <= 0) return r;
    inbox.end += (size_t)r;
  }
  return 1;
}

// Copies up to n staged bytes to out; returns how many.
static size_t inbox_take(char* out, size_t n) {
  size_t k = inbox.end - inbox.start;
  if (k > n) k = n;
  memcpy(out, inbox.bytes + inbox.start, k);
  inbox.start += k;
  return k;
}

// Drops `sent` bytes from the front of the iovec array; returns the new first entry.
static struct iovec* skip_sent(struct iovec* iov, int* count, size_t sent) {
  while (*count > 0 && sent >= iov->iov_len) {
    sent -= iov->iov_len;
    iov++;
    (*count)--;
  }
  if (*count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
    iov->iov_len -= sent;
  }
  return iov;
}

// Writes every byte of the iovec array (the entries are consumed), waiting (bounded) only
// when the socket takes nothing. `header_bytes` leading bytes are the header: once they
// are out, packet_failed_stage becomes 1 (a failure then reports the data write).
static int write_full(int s, struct iovec* iov, int count, size_t header_bytes, int seconds) {
  size_t total = 0;
  iov = skip_sent(iov, &count, 0);
  packet_write_unfinished = 1;
  // A failure before the first byte leaves the stream between packets.
  auto failed = [&](int status) {
    if (total == 0) packet_write_unfinished = 0;
    return status;
  };
  while (count > 0) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    m.msg_iovlen = (size_t)count;
    ssize_t r = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      total += (size_t)r;
      if (total >= header_bytes) packet_failed_stage = 1;
      iov = skip_sent(iov, &count, (size_t)r);
      continue;
    }
    if (errno == EINTR) {
      if (termination_signal) return failed(PKT_INTERRUPTED);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(PKT_BROKEN);
    int w = wait_socket(s, POLLOUT, seconds);
    if (w == 0) return failed(PKT_TIMEOUT);
    if (w < 0) return failed(w == PKT_INTERRUPTED ? PKT_INTERRUPTED : PKT_BROKEN);
  }
  packet_write_unfinished = 0;
  return 0;
}

static int read_packet_staged(int s, Packet* p, int wait_seconds) {
  unsigned char raw[PKT_HEADER_SIZE];
  memset(&p->h, 0, sizeof p->h);
  packet_failed_stage = 0;
  ReadDeadline deadline{wait_seconds};
  int r = inbox_fill(s, sizeof raw, deadline);
  if (r == 0) return PKT_END_OF_STREAM;
  if (r < 0) return r;
  inbox_take(reinterpret_cast<char*>(raw), sizeof raw);
  header_from_wire(raw, &p->h);
  header_terminate_tag(&p->h);
  if (p->h.PktLen < 0 || p->h.PktLen > max_packet_length) return PKT_BAD_LENGTH;
  if (!p->data || p->capacity < p->h.PktLen) {
    // Grow to exactly what the request needs; the old contents are not kept.
    char* fresh = static_cast<char*>(calloc((size_t)p->h.PktLen + 1, 1));
    if (!fresh) return PKT_NO_MEMORY;
    free(p->data);
    p->data = fresh;
    p->capacity = p->h.PktLen;
  }
  if (p->h.PktLen > 0) {
    packet_failed_stage = 1;
    // What came with the header, then the rest straight into the packet: never more than
    // this packet's bytes, so nothing of the next request is read here.
    const size_t got = inbox_take(p->data, (size_t)p->h.PktLen);
    if (got < (size_t)p->h.PktLen) {
      r = read_full(s, p->data + got, (size_t)p->h.PktLen - got, deadline);
      if (r == 0) return PKT_END_OF_STREAM;
      if (r < 0) return r;
    }
  }
  p->data[p->h.PktLen] = '\0';
  return p->h.PktLen + PKT_HEADER_SIZE;
}

int packet_read(int s, Packet* p, int wait_seconds) {
  int r = read_packet_staged(s, p, wait_seconds);
  if (r < 0) inbox_clear();  // the stream cannot be followed any further
  return r;
}

int packet_write(int s, const Packet* p, int wait_seconds) {
  int32_t len = p->h.PktLen;
  if (len < 0 || (len > 0 && (!p->data || len > p->capacity))) return PKT_BAD_LENGTH;
  unsigned char raw[PKT_HEADER_SIZE];
  header_to_wire(&p->h, raw);
  packet_failed_stage = 0;
  struct iovec iov[2] = {{raw, sizeof raw}, {p->data, (size_t)len}};
  return write_full(s, iov, len > 0 ? 2 : 1, sizeof raw, wait_seconds);
}

// Hands a transport failure to the close path; returns only without one.
static void transport_failed(int sig) {
  if (transport_failure_hook) transport_failure_hook(sig);
}

int readPkt(int s, Packet& p) { return readPkt_within(s, p, PKT_WAIT_SECONDS); }

int readPkt_within(int s, Packet& p, int seconds) {
  set_current_function("readPkt");
  int r = packet_read(s, &p, seconds);
  if (r >= 0) return r;
  int err = errno;
  switch (r) {
    case PKT_READ_TIMEOUT:
      log_printf("Timeout reading from %d-%d:%d\n", packet_log_slot, s, err);
      break;
    case PKT_BAD_LENGTH:
      log_printf("Bad packet length %ld from connection %d-%d, closed %s", (long)p.h.PktLen,
                 packet_log_slot, s, time_text());
      break;
    case PKT_NO_MEMORY:
      log_printf("Out of memory %d-%d:%d\n", packet_log_slot, s, err);
      break;
    case PKT_BROKEN:
      if (packet_failed_stage == 0)
        log_printf("Read header failed connection %d :%d:%s\n", s, err, strerror(err));
      else
        log_printf("Read data failed connection %d-%d:%d:%s\n", packet_log_slot, s, err,
                   strerror(err));
      break;
    case PKT_INTERRUPTED:
      log_flush();
      transport_failed(termination_signal);
      return -1;
    default:  // end of stream: the client went away
      break;
  }
  log_flush();
  // A bad header leaves garbage in the packet; nothing of it is used any more.
  p.h.PktLen = 0;
  transport_failed(SIGPIPE);
  return -1;
}

int writePkt(int s, const Packet& p) {
  set_current_function("writePkt");
  int r = packet_write(s, &p, PKT_WAIT_SECONDS);
  if (r >= 0) return r;
  int err = errno;
  switch (r) {
    case PKT_TIMEOUT:
      log_printf("Timeout writing to %d-%d:%d\n", packet_log_slot, s, err);
      log_flush();
      transport_failed(SIGTERM);
      return r;
    case PKT_INTERRUPTED:
      transport_failed(termination_signal);
      return r;
    default:
      log_printf(packet_failed_stage == 0 ? "Write header failed connection %d %d-%d:%d:%s\n"
                                          : "Write failed connection %d %d-%d:%d:%s\n",
                 (int)swap_to_be32(p.h.Command), packet_log_slot, s, err, strerror(err));
      log_flush();
      transport_failed(SIGPIPE);
      return r;
  }
}
