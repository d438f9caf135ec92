// The library's transport: process-wide state, the one packet, packet I/O with time-outs,
// event delivery to the handler and the exchange frame every server call follows.
// Internal to libvexa (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/vexa.h"

namespace vexa_client {

// The one packet: header in host order, data buffer with room for capacity + 2 bytes.
struct ClientPacket {
  PacketHeader h;
  char* data;
  int32_t capacity;
};

extern ClientPacket pkt;
extern int curServerSock;
extern int32_t last_errno;
extern int vexa_port;
extern int wait_timeout;   // seconds of one wait for the socket
extern int reply_timeout;  // seconds a reply may take in all
extern char vexausername[11];
extern char vexapassword[30];
extern int crypted_password;  // -1 unset, 0 plain, other: crypted
extern vexaEventCallback vexaevent_handler;
extern ListHead dbs;          // open ClientTable handles of every connection
extern ListHead result_list;  // ResultItems of the last vexaCall

// Largest data length a packet from the server may announce.
constexpr int32_t MAX_REPLY_LENGTH = 16 * 1024 * 1024;
// The longest request data the library sends: the server's packet limit, above which it
// would drop the connection (and with it the open tables, locks and transaction).
constexpr int32_t MAX_REQUEST_DATA = MAX_REPLY_LENGTH;

void initNet();
// Makes the data buffer hold at least n + 2 bytes (contents not kept); ends the process
// through pipeHandler when memory is exhausted.
void checkpkt(int32_t n);
// Writes the header and PktLen bytes of `data` (the packet's own buffer when null).
int writePkt(int socket, const char* data = nullptr);
int readPkt(int socket);
int readPkt1(int socket);
int setServerSock(int socket);
void closeServer(int socket);

// Sockets that vexaConnect opened and that are still open; only these are used, so a
// descriptor number the application reused after a failure never receives a packet.
bool is_live_socket(int socket);
// True when the `n` bytes at `p` overlap the packet buffer (a text an earlier call handed
// out, such as a memo value): the next read would write over them, so a call copies them.
bool in_packet(const void* p, size_t n);
// A name that goes into a Tag (alias, field, tag, procedure or event name): true when it
// has at most 15 characters after its blanks are trimmed (or is null), else false with
// ERR_NAME_TOO_LONG in vexa_errno: a longer name is never cut into another one.
bool name_fits(const char* name);
void register_socket(int socket);

// The exchange frame.
// Clears vexa_errno and vexa_procedure and polls the connection; false when the call
// must fail at once.
bool begin_call(int socket);
// Clears the 40 header bytes (PktLen 0).
void clear_header();
// Copies n bytes into the packet data and sets PktLen.
void set_data(const void* bytes, int32_t n);
// Sets the data to a text without its NUL (nothing for null).
void set_text(const char* text);
// Writes the request and, when its command has a reply (the command registry,
// proto/commands.h), reads it. A transport failure closes the socket and returns false
// (vexa_errno from the transport, normally -1009).
bool transact(int socket, const char* data = nullptr);
// True (and vexa_errno = Parm1) when the reply is an ErrorReply.
bool reply_failed();

}  // namespace vexa_client
