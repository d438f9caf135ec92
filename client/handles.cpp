// ClientTable handles: built from OPEN and CREATE replies, kept in `dbs`, released with
// their buffers. Field descriptors come from the server's FieldListEntry records:
//   0 16 name (bytes 0-11 the name, NUL-padded; 12-15 ignored)
//  16  2 length, big-endian
//  18  1 decimals
//  19  1 type letter
//  20  4 offset in the record, big-endian
//  24  4 the server's table handle, big-endian (the client keeps its own pointer there)
#include "util/vexaerr_codes.h"
#include "client/handles.h"

#include <cstring>
#include <string>

#include "client/transport.h"
#include "util/memory.h"
#include "util/words.h"

namespace vexa_client {

// The open table handles; new_handle does not add to it (callers such as vexaCreate do), and the
// lookups below walk it front to back.
ListHead dbs;

// Each server field entry is 28 bytes, and only its first 12 name bytes are kept.
enum { FIELD_ENTRY_SIZE = 28, FIELD_NAME_BYTES = 12 };

// A handle gets a record buffer of reclen blanks plus one byte and an alias cut to 15 characters;
// its fields come later from load_fields. A reclen outside 1..MAX_RECORD_LENGTH fails with
// ERR_INFO.
ClientTable* new_handle(int socket, int32_t handle, int32_t reclen, const char* alias) {
  if (reclen < 1 || reclen > MAX_RECORD_LENGTH) {
    vexa_errno = ERR_INFO;
    return nullptr;
  }
  auto* t = static_cast<ClientTable*>(vexaAlloc(sizeof(ClientTable)));
  char* record = static_cast<char*>(vexaAlloc(static_cast<size_t>(reclen) + 1));
  if (!t || !record) {
    vexaFree(t);
    vexaFree(record);
    vexa_errno = ERR_MEMORY;
    return nullptr;
  }
  std::memset(record, ' ', static_cast<size_t>(reclen));
  t->record = record;
  t->socket = socket;
  t->handle = handle;
  t->reclen = reclen;
  t->opens = 1;
  size_t n = alias ? strnlen(alias, 15) : 0;
  if (n) std::memcpy(t->alias, alias, n);
  return t;
}

bool load_fields(ClientTable* t, const char* data, int32_t length) {
  // Whole entries only: a length of 84 gives 3 fields, 90 also gives 3, and 0 or less gives none.
  int32_t n = length > 0 ? length / FIELD_ENTRY_SIZE : 0;
  auto* fields = static_cast<ClientField*>(vexaAlloc(sizeof(ClientField) * (n + 1)));
  if (!fields) {
    vexa_errno = ERR_MEMORY;
    return false;
  }
  for (int32_t i = 0; i < n; i++) {
    FieldListEntry e;
    field_entry_from_wire(reinterpret_cast<const unsigned char*>(data) + i * FIELD_ENTRY_SIZE, &e);
    ClientField& f = fields[i];
    std::memcpy(f.name, e.name, FIELD_NAME_BYTES);
    // Byte 11 is forced to NUL, so a field name keeps at most 11 characters.
    f.name[FIELD_NAME_BYTES - 1] = '\0';
    f.length = e.length;
    f.decimals = e.decimals;
    f.type = e.type;
    f.offset = e.offset;
    f.table = t;
    // Field access trusts these bounds, so a field outside the record refuses the reply.
    if (e.offset < 1 || static_cast<int64_t>(e.offset) + e.length > t->reclen) {
      // With reclen 20, an offset of 15 and a length of 6 end at 21, so the reply is refused.
      vexaFree(fields);
      vexa_errno = ERR_INFO;
      return false;
    }
  }
  // The old list is freed only after every entry has passed, so a refused reply leaves the table's
  // previous fields in place.
  vexaFree(t->fields);
  t->fields = fields;
  t->nfields = n;
  return true;
}

// The handle is not taken out of dbs here; release_handles removes it first.
void free_handle(ClientTable* t) {
  if (!t) return;
  vexaFree(t->record);
  vexaFree(t->fields);
  vexaFree(t->taginfo);
  vexaFree(t);
}

void release_handles(int socket) {
  auto* t = static_cast<ClientTable*>(list_first(&dbs));
  while (t) {
    // The successor is read before t may be removed and freed.
    auto* next = static_cast<ClientTable*>(list_next(&dbs, t));
    if (t->socket == socket) {
      list_remove(&dbs, t);
      free_handle(t);
    }
    t = next;
  }
}

ClientTable* find_on_socket(int socket, const char* alias) {
  for (auto* t = static_cast<ClientTable*>(list_first(&dbs)); t;
       t = static_cast<ClientTable*>(list_next(&dbs, t)))
    if (t->socket == socket && std::strncmp(t->alias, alias, sizeof t->alias) == 0) return t;
  return nullptr;
}

bool is_open_handle(const ClientTable* table) {
  if (!table) return false;
  for (auto* t = static_cast<ClientTable*>(list_first(&dbs)); t;
       t = static_cast<ClientTable*>(list_next(&dbs, t)))
    if (t == table) return true;
  return false;
}

// A handle whose socket is still live wins. Otherwise the first match on a dead socket is
// returned, and null only when no alias matches.
ClientTable* find_by_alias(const char* alias) {
  if (!alias) return nullptr;
  ClientTable* dead = nullptr;
  for (auto* t = static_cast<ClientTable*>(list_first(&dbs)); t;
       t = static_cast<ClientTable*>(list_next(&dbs, t))) {
    if (std::strncmp(t->alias, alias, sizeof t->alias) != 0) continue;
    if (is_live_socket(t->socket)) return t;
    if (!dead) dead = t;
  }
  return dead;
}

// vexaConnect calls this before it registers a new socket with the same number. This keeps older
// handles from passing as the new connection's.
void detach_handles(int socket) {
  for (auto* t = static_cast<ClientTable*>(list_first(&dbs)); t;
       t = static_cast<ClientTable*>(list_next(&dbs, t)))
    if (t->socket == socket) t->socket = -1;
}

// A null name leaves text all zeros; otherwise the trimmed name is cut to one byte less than text.
TagName::TagName(const char* name) {
  std::memset(text, 0, sizeof text);
  if (!name) return;
  std::string copy(name);
  trim(copy.data());
  std::strncpy(text, copy.c_str(), sizeof text - 1);
}

}  // namespace vexa_client
