// The packet protocol between clients and vexad: the 40-byte header, the command codes
// and the records that travel in packet data, with their wire codecs.
//
// Header-only and usable from C as well as C++: the client library, the server and the
// programs share it without linking each other. Byte order comes from util/byteorder.h.
//
// Wire layout of PacketHeader (40 bytes, no padding):
//   off size field    encoding
//     0   4  PktLen   signed 32-bit big-endian: number of data bytes after the header
//     4   4  Aux      signed 32-bit big-endian: login scramble input, replica transaction,
//                     or the requester's slot for requests made inside the server
//     8   4  Command  signed 32-bit big-endian: request code; reply result, -1 error, 602 event
//    12   4  Parm1    signed 32-bit big-endian: usually the table handle; error code in replies
//    16   4  Parm2    signed 32-bit big-endian: per-command parameter; failed-operation code
//    20   4  Recno    signed 32-bit big-endian: record number; errno in an error reply
//    24  16  Tag      raw bytes: a name, NUL-terminated, at most 15 significant characters
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#else
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#endif

#include "proto/commands.h"
#include "util/byteorder.h"
#include "util/list.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PKT_HEADER_SIZE = 40, PKT_TAG_SIZE = 16, PKT_TAG_CHARS = 15 };

// The header in memory: the six words in host byte order, Tag as it travels.
typedef struct PacketHeader {
  int32_t PktLen;
  int32_t Aux;
  int32_t Command;
  int32_t Parm1;
  int32_t Parm2;
  int32_t Recno;
  char Tag[16];
} PacketHeader;

static_assert(sizeof(PacketHeader) == 40, "PacketHeader is 40 bytes on the wire");
static_assert(offsetof(PacketHeader, Tag) == 24, "Tag follows the six words");

// Command codes of requests (and of the notices exchanged between workers): one
// enumerator per row of the command registry (proto/commands.h), with its code.
#define VEXA_COMMAND_ENUM(code, name, log, table, flags, permission, traits, request, reply) \
  name = code,
enum CommandCode { VEXA_COMMAND_LIST(VEXA_COMMAND_ENUM) };
#undef VEXA_COMMAND_ENUM

enum {
  CMD_LOCAL_OFFSET = 100,     // in-process form = plain code + 100
  CMD_REPLICA_OFFSET = 1300,  // replica form = plain write code + 1300
  CMD_NO_REPLY_ABOVE = 499,   // refused requests above this code get no reply
  REPLY_ERROR = -1,           // Command of an ErrorReply
  // A count that a reply carries in Command (BEGIN's depth, CALL's item count) never
  // exceeds this, so no reply can carry a code that packets sent unasked use (601, 602).
  REPLY_COUNT_MAX = 600,
};

// Password modes (Parm2 of a login request).
enum { LOGIN_NO_PASSWORD = 0, LOGIN_PASSWORD_PLAIN = 101, LOGIN_PASSWORD_CRYPT = 102 };

// Open mode bits (Parm2 of OPEN) and connection option bits (Parm1 of ONOFF).
enum { OPEN_EXCLUSIVE = 2, OPEN_READ_ONLY = 4, OPEN_FLUSH_EACH_WRITE = 64 };
enum { OPTION_SKIP_DELETED = 2 };

// Data bytes of an event kept in a slot's event area (the wire carries none).
enum { EVENT_DATA_MAX = 95 };

// Whether a packet from the server is an EventPacket rather than a reply. An event has
// Command 602 and at most EVENT_DATA_MAX data bytes (this server sends none); a reply
// never carries 602 with so little data: counts in Command stay at or below
// REPLY_COUNT_MAX, and a CALL reply of 602 items (from a server that let them through)
// holds at least 602 * 24 bytes.
static inline int packet_is_event(const PacketHeader* h) {
  return h->Command == CMD_EVENT && h->PktLen >= 0 && h->PktLen <= EVENT_DATA_MAX;
}

// The packet buffer starts at this many bytes (plus one for a terminating NUL).
enum { PKT_INITIAL_CAPACITY = 4096 };

// Default TCP port and the default UNIX-domain socket path; VEXASOCKET overrides the
// path (both in the server and in the client library), so tests need not share one
// global file.
enum { VEXA_DEFAULT_PORT = 7979 };
#define VEXA_DEFAULT_SOCKET "/tmp/vexa.socket"
#define VEXA_SOCKET_ENV "VEXASOCKET"

static inline const char* vexa_socket_path(void) {
  const char* path = getenv(VEXA_SOCKET_ENV);
  return (path && *path) ? path : VEXA_DEFAULT_SOCKET;
}

// Serialise a host-order header into its 40 wire bytes, and back.
static inline void header_to_wire(const PacketHeader* h, unsigned char out[40]) {
  put_be32(out + 0, h->PktLen);
  put_be32(out + 4, h->Aux);
  put_be32(out + 8, h->Command);
  put_be32(out + 12, h->Parm1);
  put_be32(out + 16, h->Parm2);
  put_be32(out + 20, h->Recno);
  memcpy(out + 24, h->Tag, 16);
}
static inline void header_from_wire(const unsigned char in[40], PacketHeader* h) {
  h->PktLen = get_be32(in + 0);
  h->Aux = get_be32(in + 4);
  h->Command = get_be32(in + 8);
  h->Parm1 = get_be32(in + 12);
  h->Parm2 = get_be32(in + 16);
  h->Recno = get_be32(in + 20);
  memcpy(h->Tag, in + 24, 16);
}

// In-place conversion of the six words between host and network order (Tag untouched).
// After host2net the struct's 40 bytes are exactly the wire form.
static inline int32_t swap_to_be32(int32_t v) {
  unsigned char b[4];
  int32_t out;
  put_be32(b, v);
  memcpy(&out, b, 4);
  return out;
}
static inline int32_t swap_from_be32(int32_t v) {
  unsigned char b[4];
  memcpy(b, &v, 4);
  return get_be32(b);
}
static inline void host2net(PacketHeader* h) {
  h->PktLen = swap_to_be32(h->PktLen);
  h->Aux = swap_to_be32(h->Aux);
  h->Command = swap_to_be32(h->Command);
  h->Parm1 = swap_to_be32(h->Parm1);
  h->Parm2 = swap_to_be32(h->Parm2);
  h->Recno = swap_to_be32(h->Recno);
}
static inline void net2host(PacketHeader* h) {
  h->PktLen = swap_from_be32(h->PktLen);
  h->Aux = swap_from_be32(h->Aux);
  h->Command = swap_from_be32(h->Command);
  h->Parm1 = swap_from_be32(h->Parm1);
  h->Parm2 = swap_from_be32(h->Parm2);
  h->Recno = swap_from_be32(h->Recno);
}

// Copies a name into Tag: at most 15 characters, the rest NUL.
static inline void header_set_tag(PacketHeader* h, const char* name) {
  size_t n = 0;
  memset(h->Tag, 0, sizeof h->Tag);
  if (!name) return;
  while (n < PKT_TAG_CHARS && name[n]) n++;
  memcpy(h->Tag, name, n);
}
// Makes Tag a proper text whatever the peer sent: byte 15 becomes NUL.
static inline void header_terminate_tag(PacketHeader* h) { h->Tag[PKT_TAG_CHARS] = '\0'; }

// ---- login request -----------------------------------------------------------------------
// A login request is a header: Aux a random number, Recno a random number XOR the time,
// Command 12, Parm1 the client's socket number, Parm2 the password mode, Tag the user
// name and the data the password without NUL (PktLen its length), both scrambled.
// Scramble key: (low byte of Recno + low byte of Aux) mod 256 of the host-order values;
// Tag bytes 0..14 and every data byte are XORed with it (the same operation undoes it).
static inline unsigned char login_scramble_key(const PacketHeader* h) {
  return (unsigned char)(((uint32_t)h->Recno & 0xFF) + ((uint32_t)h->Aux & 0xFF));
}
static inline void login_scramble_tag(PacketHeader* h) {
  unsigned char k = login_scramble_key(h);
  int i;
  for (i = 0; i < PKT_TAG_CHARS; i++) h->Tag[i] = (char)((unsigned char)h->Tag[i] ^ k);
}
static inline void login_scramble_data(const PacketHeader* h, char* data, int32_t len) {
  unsigned char k = login_scramble_key(h);
  int32_t i;
  for (i = 0; i < len; i++) data[i] = (char)((unsigned char)data[i] ^ k);
}

// ---- records carried in packet data ------------------------------------------------------

// FieldSpec, 19 bytes, one field of a CREATE request; every member is a byte, so the
// struct is its wire form.
//   0 16 field name, NUL-padded (blanks around it are trimmed by the server)
//  16  1 type letter
//  17  1 length, unsigned 8-bit
//  18  1 decimals, unsigned 8-bit
typedef struct FieldSpec {
  char name[16];
  char type;
  uint8_t length;
  uint8_t decimals;
} FieldSpec;
static_assert(sizeof(FieldSpec) == 19, "FieldSpec is 19 bytes");

// TagSpec, 510 bytes, one tag of a CREATE request and of the tag-list reply; all bytes.
//    0  16 tag name, NUL-terminated (at most 15 characters)
//   16 246 key expression, NUL-terminated (at most 245 characters)
//  262 246 filter expression, NUL-terminated, empty for none
//  508   1 unique byte (tag list: the duplicate-key action; CREATE: non-zero = unique)
//  509   1 descending byte (10 descending, else 0; CREATE: non-zero = descending)
typedef struct TagSpec {
  char name[16];
  char expr[246];
  char filter[246];
  uint8_t unique;
  uint8_t descending;
} TagSpec;
static_assert(sizeof(TagSpec) == 510, "TagSpec is 510 bytes");
static_assert(offsetof(TagSpec, filter) == 262, "TagSpec filter offset");
enum { TAGSPEC_DESCENDING = 10 };

// FieldListEntry, 28 bytes, one field of the OPEN, CREATE and field-list replies.
// In memory (host order) the struct has the wire's offsets; field_entry_to_wire and
// field_entry_from_wire convert the numeric members.
//   0 16 bytes 0-11 the field name in upper case, NUL-padded; bytes 12-15 the field's
//        length as a little-endian 32-bit integer (receivers ignore them)
//  16  2 field length, unsigned 16-bit, big-endian
//  18  1 decimals
//  19  1 type letter
//  20  4 offset of the field in the record image, big-endian
//  24  4 the table handle under which the server holds the table, big-endian
typedef struct FieldListEntry {
  char name[16];
  uint16_t length;
  uint8_t decimals;
  char type;
  int32_t offset;
  int32_t handle;
} FieldListEntry;
static_assert(sizeof(FieldListEntry) == 28, "FieldListEntry is 28 bytes");
static_assert(offsetof(FieldListEntry, offset) == 20, "FieldListEntry offset member");

static inline void field_entry_to_wire(const FieldListEntry* e, unsigned char out[28]) {
  memcpy(out, e->name, 16);
  put_be16(out + 16, e->length);
  out[18] = e->decimals;
  out[19] = (unsigned char)e->type;
  put_be32(out + 20, e->offset);
  put_be32(out + 24, e->handle);
}
static inline void field_entry_from_wire(const unsigned char in[28], FieldListEntry* e) {
  memcpy(e->name, in, 16);
  e->length = get_be16(in + 16);
  e->decimals = in[18];
  e->type = (char)in[19];
  e->offset = get_be32(in + 20);
  e->handle = get_be32(in + 24);
}

// CREATE request data: alias (16 bytes, NUL-padded) at 0, field count n (little-endian
// 32-bit) at 16, tag count m (little-endian 32-bit) at 20, n FieldSpecs from 24, then m
// TagSpecs from 24 + 19 * n.
enum {
  CREATE_ALIAS_OFFSET = 0,
  CREATE_FIELDS_COUNT_OFFSET = 16,
  CREATE_TAGS_COUNT_OFFSET = 20,
  CREATE_SPECS_OFFSET = 24
};

// One item of a CALL reply as it travels: a 24-byte head followed by `length` value bytes;
// items follow each other without gaps.
//   0 16 name, NUL-terminated
//  16  4 record number, big-endian
//  20  4 value length L, big-endian
typedef struct ResultItemWire {
  char name[16];
  int32_t recno;
  int32_t length;
} ResultItemWire;
static_assert(sizeof(ResultItemWire) == 24, "result item head is 24 bytes");

static inline void result_item_to_wire(const ResultItemWire* r, unsigned char out[24]) {
  memcpy(out, r->name, 16);
  put_be32(out + 16, r->recno);
  put_be32(out + 20, r->length);
}
static inline void result_item_from_wire(const unsigned char in[24], ResultItemWire* r) {
  memcpy(r->name, in, 16);
  r->recno = get_be32(in + 16);
  r->length = get_be32(in + 20);
}

// One item of a procedure call's result as a program keeps it: in the client library's
// result list after a CALL reply, in the server's connection result list while a procedure
// fills it.
typedef struct ResultItem {
  ListNode node;
  char name[16];  // an alias or empty, NUL-terminated
  int32_t recno;
  int32_t length;  // bytes of value
  char* value;     // length bytes and a NUL, or null when length is 0 (owned by the item)
} ResultItem;

#ifdef __cplusplus
}  // extern "C"
#endif
