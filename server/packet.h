// The server's side of the packet protocol: the packet buffer, its reader and writer.
// The wire format itself (header, command codes, record layouts) is proto/protocol.h.
#pragma once

#include <signal.h>

#include "proto/protocol.h"

#ifdef __cplusplus

// A packet of a server process: request and, after the handler, reply. Its owner (the
// transport, the in-process API or a nested request's caller) keeps the buffer.
// `data` always has room for capacity + 1 bytes, so data[PktLen] can hold a NUL.
struct Packet {
  PacketHeader h;
  char* data;
  int32_t capacity;
};

// Largest PktLen the reader accepts; a larger (or negative) one closes the connection
// without allocating anything. Default PKT_DEFAULT_MAX_LENGTH.
constexpr int32_t PKT_DEFAULT_MAX_LENGTH = 16 * 1024 * 1024;
extern int32_t max_packet_length;

// Seconds the reader may take for a whole packet (header and data), and the writer waits
// for a writable socket.
constexpr int PKT_WAIT_SECONDS = 300;

// `Parm1` of a replicated write (1306 ... 1351) as the replica shipper sends it: the
// primary's TCP port in the low 16 bits (with the sender's address it tells primaries apart
// in the replica's marker names), and REPLICA_SYNC_LATER when the replica may leave the
// write's table sync to the sender's next request that is not such a write: the sender
// marks the write shipped only once that request is answered.
constexpr int32_t REPLICA_PORT_MASK = 0xFFFF;
constexpr int32_t REPLICA_SYNC_LATER = 0x10000;

// Outcome of a transport step, for the caller's close path.
enum PacketStatus {
  PKT_OK = 0,
  PKT_BROKEN = -1,         // read/write error: as SIGPIPE
  PKT_TIMEOUT = -2,        // write time-out: as SIGTERM (the close notice is attempted)
  PKT_WAIT_FAILED = -3,    // the wait itself failed (not interrupted)
  PKT_READ_TIMEOUT = -4,   // nothing (or not all) arrived within the wait: as SIGPIPE
  PKT_END_OF_STREAM = -5,  // the peer closed: as SIGPIPE
  PKT_BAD_LENGTH = -6,     // PktLen negative or above max_packet_length: as SIGPIPE
  PKT_NO_MEMORY = -7,      // the data buffer could not grow: as SIGPIPE
  PKT_INTERRUPTED = -8,    // a termination signal arrived while waiting
};
// Which part of the packet the last failed read or write was at: 0 header, 1 data.
extern int packet_failed_stage;
// Set while a packet written by packet_write may be partly on the wire: from its first
// send until the whole packet is out, and left set when the write fails after bytes went
// out. Nothing else may then be written on that stream (a close notice would land inside
// the packet's data); a signal handler may read it.
extern volatile sig_atomic_t packet_write_unfinished;
// The connection slot named in the transport log lines (0 outside a connection).
extern int packet_log_slot;

// Makes the packet's buffer hold at least `size` data bytes (plus the NUL byte), keeping
// the first PktLen bytes. Returns 0, or -1 when the allocation failed (the old buffer stays).
int check_pkt(Packet& p, int32_t size);
// Frees the buffer.
void free_pkt(Packet& p);
// A buffer larger than this is given back once the request that needed it is answered
// (shrink_pkt): one large request must not leave every later one paying for its size.
constexpr int32_t PKT_KEEP_CAPACITY = 64 * 1024;
// Replaces a buffer above PKT_KEEP_CAPACITY with a fresh one of PKT_INITIAL_CAPACITY
// (contents dropped); keeps it when memory runs out.
void shrink_pkt(Packet& p);

// Reads one packet from s into `p` (header in host order, data NUL-terminated), all of it
// within wait_seconds (PKT_READ_TIMEOUT otherwise, however the bytes trickle in).
// Returns PktLen + 40, or a negative PacketStatus. Never allocates for a bad PktLen.
int packet_read(int s, Packet* p, int wait_seconds);
// True when bytes of a next packet of s have already been received (the reader keeps
// what came in behind a packet): read it without waiting for the socket.
bool packet_pending(int s);
// Bounds each blocking receive on s to `ms` milliseconds (SO_RCVTIMEO). 0 or -1.
int packet_set_receive_wait(int s, int ms);
// Waits for s in one blocking receive into the staging area, at most the socket's receive
// time-out: 1 bytes have come (or the end of the stream or a failure, which the next read
// meets), 0 the time-out passed, -1 a signal interrupted the wait. Bytes already staged
// answer 1 at once.
int packet_receive_waiting(int s);
// Writes `p` to s (network order on the wire; p stays in host order). 0 or a PacketStatus.
int packet_write(int s, const Packet* p, int wait_seconds);

// The server's reader and writer of a packet, with their log lines. When the
// transport fails they call the transport-failure hook (the worker's close path, which
// does not return); without a hook, or when it returns, readPkt gives -1 and writePkt a
// negative PacketStatus.
int readPkt(int s, Packet& p);
// readPkt with the whole packet due within `seconds` (the login's remaining time).
int readPkt_within(int s, Packet& p, int seconds);
int writePkt(int s, const Packet& p);
// The hook gets SIGPIPE for a broken transport and SIGTERM for a write time-out.
extern void (*transport_failure_hook)(int sig);

// Turns a header into an ErrorReply's: Command -1, Parm1 code. Parm2 and Recno are left
// for the caller (the frame fills them); PktLen is not touched.
inline void set_error_reply(PacketHeader& h, int32_t code) {
  h.Command = REPLY_ERROR;
  h.Parm1 = code;
}

// Fills a header as an EventPacket (Command 602, PktLen 0) with the given words and name.
inline void make_event_packet(PacketHeader* h, int32_t parm1, int32_t parm2, int32_t recno,
                              const char* name) {
  memset(h, 0, sizeof *h);
  h->Command = CMD_EVENT;
  h->Parm1 = parm1;
  h->Parm2 = parm2;
  h->Recno = recno;
  header_set_tag(h, name);
}

#endif  // __cplusplus
