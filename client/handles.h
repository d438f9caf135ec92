// Building and releasing ClientTable handles from the server's replies. Internal.
#pragma once

#include <cstdint>

#include "client/vexa.h"

namespace vexa_client {

// Largest record length a reply may announce (the .dbf header holds it in 16 bits).
constexpr int32_t MAX_RECORD_LENGTH = 65535;

// A handle with a blank record buffer of reclen bytes (and a NUL) and no fields yet;
// null with vexa_errno -910 for an impossible record length, -920 without memory.
ClientTable* new_handle(int socket, int32_t handle, int32_t reclen, const char* alias);
// Reads the FieldListEntry records of a reply into the handle. Every field must lie
// inside the record; false with vexa_errno -910 when one does not.
bool load_fields(ClientTable* table, const char* data, int32_t length);
// Releases the handle's buffers and the handle (it must not be in `dbs`).
void free_handle(ClientTable* table);
// Removes every handle of the connection from `dbs` and releases it.
void release_handles(int socket);
// The first handle with exactly this alias, of any connection; one whose connection is
// still open comes first.
ClientTable* find_by_alias(const char* alias);
// The handle of `alias` on connection `socket`, or null.
ClientTable* find_on_socket(int socket, const char* alias);
// True while `table` is a handle the library keeps (not yet closed): a closed one is
// answered with "table not opened", never read.
bool is_open_handle(const ClientTable* table);
// Handles still carrying the descriptor number of a closed connection lose it (socket
// -1), so they never travel on a new connection that got the same number.
void detach_handles(int socket);

// A copy of a caller's name, trimmed and cut to the 15 characters a Tag holds.
struct TagName {
  char text[16];
  explicit TagName(const char* name);
};

}  // namespace vexa_client
