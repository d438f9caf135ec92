// The grid's backend over libvexa. Every call that positions or writes reports the
// library's error code (vexa_errno) or 0; the library's field list is already in host
// order and is copied as it is. The current tag travels with every positioning call.
#include <cstdio>
#include <cstring>

#include "apps/browse_client.h"

namespace {

// Adapts a libvexa ClientTable to the grid's BrowseBackend: each function casts the opaque table
// pointer back with T, calls the matching library routine and maps its outcome through result. All
// the operations are gathered in one constant table, whose address browse_create_client passes to
// browse_create together with the table and its alias. The grid therefore reaches the library only
// through these pointers. Field reads copy the raw stored bytes, and replace changes only the
// record buffer, so a change reaches the table when the grid later calls update.
ClientTable* T(void* table) { return static_cast<ClientTable*>(table); }

// Returns 0 only when r is non-negative and vexa_errno is clear; otherwise it returns vexa_errno
// if set, else -1, so r of -1 with vexa_errno 0 gives -1.
int32_t result(int r) {
  if (r >= 0 && vexa_errno == 0) return 0;
  return vexa_errno != 0 ? vexa_errno : -1;
}

int32_t field_count(void* t) { return T(t)->nfields; }
int deleted(void* t) { return vexaDeleted(T(t)); }
int32_t go(void* t, int32_t recno) { return result(vexaGo(T(t), recno)); }
int32_t skip(void* t, const char* tag, int32_t n) {
  // The tag is set before every positioning call, so each one follows the grid's current order,
  // which is natural order for an empty tag.
  vexaSetTag(T(t), tag);
  return result(vexaSkip(T(t), n));
}
int32_t top(void* t, const char* tag) {
  vexaSetTag(T(t), tag);
  return result(vexaTop(T(t)));
}
int32_t bottom(void* t, const char* tag) {
  vexaSetTag(T(t), tag);
  return result(vexaBottom(T(t)));
}
int32_t reccount(void* t) { return vexaReccount(T(t)); }
int32_t seek(void* t, const char* tag, const char* key) {
  vexaSetTag(T(t), tag);
  return result(vexaSeek(T(t), key));
}
int32_t remove_mark(void* t) { return result(vexaDelete(T(t))); }
// Recall needs a record number, so the current one is passed.
int32_t recall(void* t) { return result(vexaRecall(T(t), vexaRecno(T(t)))); }
int32_t append(void* t) { return result(vexaAppend(T(t))); }
int32_t update(void* t) { return result(vexaUpdate(T(t))); }
// vexaBlank gives no outcome here, so this always reports success.
int32_t blank(void* t) {
  vexaBlank(T(t));
  return 0;
}
int32_t locate_first(void* t, const char* tag, const char* start, const char* end,
                     const char* expression) {
  vexaSetTag(T(t), tag);
  return result(vexaLocateFirst(T(t), start, end, expression));
}
int32_t locate_next(void* t, const char* tag, const char* end, const char* expression) {
  vexaSetTag(T(t), tag);
  return result(vexaLocate(T(t), end, expression));
}
int32_t recno(void* t) { return vexaRecno(T(t)); }
int32_t tag_count(void* t) {
  // vexaTaginfo is called for its effect of filling taginfo and ntags; the count is 0 when there
  // is no tag information.
  vexaTaginfo(T(t));
  return T(t)->taginfo ? T(t)->ntags : 0;
}
const TagSpec* tag_list(void* t) { return vexaTaginfo(T(t)); }
// Returns nfields even when it exceeds max and copies only the first max; with no field info it
// gives -1 if fields exist, else 0.
int32_t field_list(void* t, BrowseField* out, int32_t max) {
  const ClientField* f = vexaFieldinfo(T(t));
  int32_t n = T(t)->nfields;
  if (!f) return n > 0 ? -1 : 0;
  for (int32_t i = 0; i < n && i < max; i++) {
    // %.15s keeps the name within the 16-byte array and its NUL.
    std::snprintf(out[i].name, sizeof out[i].name, "%.15s", f[i].name);
    out[i].type = f[i].type;
    out[i].length = f[i].length;
    out[i].decimals = f[i].decimals;
  }
  return n;
}
int32_t field_number(void* t, const char* name) { return vexaField_number(T(t), name); }
int32_t copy_field(const ClientField* f, char* out, int32_t size) {
  if (!f || size <= 0) return -1;
  // Copies the smaller of the field length and size - 1: a 10-byte field into size 8 gives 7 bytes
  // and a NUL.
  int32_t n = f->length < size - 1 ? f->length : size - 1;
  std::memcpy(out, vexaPtr(f), static_cast<size_t>(n));
  out[n] = 0;
  return n;
}
int32_t field_text(void* t, int32_t n, char* out, int32_t size) {
  return copy_field(vexaField_j(T(t), n), out, size);
}
int32_t field_value(void* t, const char* name, char* out, int32_t size) {
  return copy_field(vexaField(T(t), name), out, size);
}
int32_t replace(void* t, const char* name, const char* text) {
  ClientField* f = vexaField(T(t), name);
  if (!f) return ERR_FIELD_NAME;
  // Only the record buffer changes; the table sees it once update runs.
  vexaAssign(f, text);
  return 0;
}

int32_t lock_record(void* t) {
  // Clearing vexa_errno first keeps result from reporting a code left by an earlier call.
  vexa_errno = 0;
  return result(vexaLock(T(t), vexaRecno(T(t))));
}
void unlock_record(void* t) { vexaUnlock(T(t), vexaRecno(T(t))); }

// Positional initializer: the order must match BrowseBackend's members exactly.
const BrowseBackend backend = {
    field_count, deleted,  go,         skip,         top,        bottom,       reccount,    seek,
    remove_mark, recall,   append,     update,       blank,      locate_first, locate_next, recno,
    tag_count,   tag_list, field_list, field_number, field_text, field_value,  replace,
    lock_record, unlock_record};

}  // namespace

extern "C" {

vexaWidget* browse_create_client(const char* name, int column, int row, int width, int height,
                                 ClientTable* table, const char* hidden, int32_t flags) {
  // A null table returns null before browse_create is reached; otherwise the table's own alias
  // becomes the grid's alias.
  if (!table) return nullptr;
  return browse_create(name, column, row, width, height, &backend, table, table->alias, hidden,
                       flags);
}

}  // extern "C"
