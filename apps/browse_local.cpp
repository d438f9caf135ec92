// The grid's backend over the in-process API. Positioning and writes run through the
// server's dispatcher (with its locks, rules and permission checks) by alias; the record
// is then read from the session's open table. The field list arrives in network order
// as the protocol sends it and is converted here.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/browse_local.h"
#include "engine/record.h"
#include "engine/table.h"
#include "server/inprocess.h"
#include "server/script/slang_vexa.h"
#include "util/memory.h"

namespace {

// The grid's table: the alias (a copy lives with the grid's state).
struct BrowseAlias {
  // Holds at most 15 characters and the terminator; browse_create_local truncates longer aliases
  // with "%.15s".
  char alias[16];
};

// Every backend function receives the grid's opaque context, which is one of the entries of
// aliases, and reads the alias from it.
const char* A(void* t) { return static_cast<BrowseAlias*>(t)->alias; }

// The table is looked up by alias in the session each time rather than cached, so a null result
// means the alias is not open now; the handle comes back through the optional out parameter.
Table* table_of(void* t, int* handle = nullptr) { return local_table(A(t), handle); }

// Fails before any packet is started when the alias has no open table, returning vexaerrno or
// ERR_PARAMETER; otherwise the table's handle goes in Parm1 and the result is run_request's.
int32_t request(int32_t command, void* t, int32_t recno, int32_t parm2, const char* tag,
                const std::string& data) {
  int h = 0;
  if (!table_of(t, &h)) return vexaerrno ? vexaerrno : ERR_PARAMETER;
  start_request(command);
  local_packet().h.Parm1 = h;
  local_packet().h.Recno = recno;
  local_packet().h.Parm2 = parm2;
  // An empty tag string is treated like null, so the request then carries no tag.
  if (tag && *tag) header_set_tag(&local_packet().h, tag);
  // Empty data sends no request data at all; an allocation failure is both stored in vexaerrno and
  // returned.
  if (!data.empty() && set_request_data(data.data(), static_cast<int32_t>(data.size())) != 0)
    return vexaerrno = ERR_MEMORY;
  return run_request();
}

int32_t field_count(void* t) {
  int32_t n = 0;
  const char* list = local_field_list(A(t), &n);
  // The list length is in bytes: a list of 3 * sizeof(FieldListEntry) bytes gives 3, and a null
  // list gives 0.
  return list ? n / static_cast<int32_t>(sizeof(FieldListEntry)) : 0;
}
int deleted(void* t) {
  Table* tb = table_of(t);
  // A record counts as deleted only when its buffer exists and its first byte is '*'.
  return tb && table_record_bytes(tb) && table_record_bytes(tb)[0] == '*' ? 1 : 0;
}
int32_t go(void* t, int32_t recno) { return run_command(CMD_GOTO, A(t), recno, 0, nullptr); }
int32_t skip(void* t, const char* tag, int32_t n) {
  return run_command(CMD_SKIP, A(t), -1, n, tag);
}
int32_t top(void* t, const char* tag) { return run_command(CMD_TOP, A(t), -1, 0, tag); }
int32_t bottom(void* t, const char* tag) { return run_command(CMD_BOTTOM, A(t), -1, 0, tag); }
int32_t reccount(void* t) {
  Table* tb = table_of(t);
  return tb ? table_reccount(tb) : 0;
}
int32_t seek(void* t, const char* tag, const char* key) {
  // A null key becomes an empty string, which request then sends as no data.
  int32_t r = request(CMD_SEEK, t, 0, 0, tag, key ? key : "");
  return r;
}
int32_t remove_mark(void* t) { return run_command(CMD_DELETE, A(t), -1, 0, nullptr); }
int32_t recall(void* t) { return run_command(CMD_RECALL, A(t), -1, 0, nullptr); }
int32_t write_buffer(void* t, int32_t command) {
  Table* tb = table_of(t);
  if (!tb) return vexaerrno ? vexaerrno : ERR_PARAMETER;
  // The whole current record buffer is sent, its first byte included.
  std::string image(table_record_bytes(tb), static_cast<size_t>(table_record_length(tb)));
  // Only commands listed under COMMAND_NAMES_RECORD carry the current record number; any other
  // command sends 0.
  const int32_t recno = command_is(command, COMMAND_NAMES_RECORD) ? table_recno(tb) : 0;
  return request(command, t, recno, 0, nullptr, image);
}
int32_t append(void* t) { return write_buffer(t, CMD_APPEND); }
int32_t update(void* t) { return write_buffer(t, CMD_UPDATE); }
int32_t blank(void* t) {
  std::string alias = A(t);
  // The intrinsic gets a writable copy of the alias, not the grid's own array.
  vexa_intrinsics::blank(alias.data());
  return 0;
}
int32_t locate_first(void* t, const char* tag, const char* start, const char* end,
                     const char* expression) {
  // The separators are always present: start "A", a null end and expression "x>1" give "A||x>1".
  std::string text = std::string(start ? start : "") + "|" + (end ? end : "") + "|" +
                     (expression ? expression : "");
  return request(CMD_LOCATE_FIRST, t, 0, 0, tag, text);
}
int32_t locate_next(void* t, const char* tag, const char* end, const char* expression) {
  Table* tb = table_of(t);
  std::string text = std::string(end ? end : "") + "|" + (expression ? expression : "");
  // The search continues from the current record; with no open table it sends 0, and request then
  // fails anyway.
  return request(CMD_LOCATE_NEXT, t, tb ? table_recno(tb) : 0, 0, tag, text);
}
int32_t recno(void* t) {
  Table* tb = table_of(t);
  return tb ? table_recno(tb) : 0;
}
int32_t tag_count(void* t) {
  int32_t n = 0;
  const char* list = local_tag_list(A(t), &n);
  return list ? n / static_cast<int32_t>(sizeof(TagSpec)) : 0;
}
// The tag list of the last tag_count/tag_list call (the request buffer is reused).
TagSpec* tags_copy;
// Each call frees the copy from the previous call, so a pointer returned earlier is invalid after
// the next call; an empty or missing list returns null.
const TagSpec* tag_list(void* t) {
  int32_t n = 0;
  const char* list = local_tag_list(A(t), &n);
  vexaFree(tags_copy);
  tags_copy = nullptr;
  if (!list || n <= 0) return nullptr;
  tags_copy = static_cast<TagSpec*>(vexaAlloc(static_cast<size_t>(n)));
  // When the allocation fails, tags_copy stays null and null is returned.
  if (tags_copy) std::memcpy(tags_copy, list, static_cast<size_t>(n));
  return tags_copy;
}
int32_t field_list(void* t, BrowseField* out, int32_t max) {
  int32_t n = 0;
  const char* list = local_field_list(A(t), &n);
  if (!list) return vexaerrno ? vexaerrno : ERR_PARAMETER;
  int32_t count = n / static_cast<int32_t>(sizeof(FieldListEntry));
  // At most max entries are filled, but the full count is returned: with 20 fields and max 16, 16
  // are filled and 20 comes back.
  for (int32_t i = 0; i < count && i < max; i++) {
    FieldListEntry e;
    // Each entry is converted from network order before its members are read.
    field_entry_from_wire(reinterpret_cast<const unsigned char*>(list) + i * sizeof(FieldListEntry),
                          &e);
    // Names are cut to 12 characters even if the output array is larger.
    std::snprintf(out[i].name, sizeof out[i].name, "%.12s", e.name);
    out[i].type = e.type;
    out[i].length = e.length;
    out[i].decimals = e.decimals;
  }
  return count;
}
int32_t field_number(void* t, const char* name) {
  int32_t n = local_field_number(A(t), name);
  // Any result that is not positive, an unknown name included, is reported as 0.
  return n > 0 ? n : 0;
}
int32_t copy_field(void* t, int32_t n, char* out, int32_t size) {
  int h = 0;
  Table* tb = table_of(t, &h);
  const FieldListEntry* f = tb ? local_field_info(h, n) : nullptr;
  // The field must lie wholly inside the record buffer and the output must have room; otherwise -1
  // is returned and out is left untouched.
  if (!f || size <= 0 || f->offset < 0 || f->offset + f->length > table_record_length(tb))
    return -1;
  // One byte is kept for the terminator: with a length of 10 and a size of 8, 7 bytes are copied
  // and out[7] becomes 0.
  int32_t k = f->length < size - 1 ? f->length : size - 1;
  std::memcpy(out, table_record_bytes(tb) + f->offset, static_cast<size_t>(k));
  out[k] = 0;
  return k;
}
int32_t field_text(void* t, int32_t n, char* out, int32_t size) {
  return copy_field(t, n, out, size);
}
int32_t field_value(void* t, const char* name, char* out, int32_t size) {
  int32_t n = field_number(t, name);
  // An unknown name returns -1 without writing to out.
  return n > 0 ? copy_field(t, n, out, size) : -1;
}
int32_t replace(void* t, const char* name, const char* text) {
  std::string alias = A(t), field = name, value = text;
  // vexaerrno is cleared so that the returned value reflects only this replace.
  vexaerrno = 0;
  vexa_intrinsics::replace(alias.data(), field.data(), value.data());
  return vexaerrno;
}

int32_t lock_record(void* t) { return run_command(CMD_LOCK, A(t), -1, 0, nullptr); }
// The result of the unlock is discarded.
void unlock_record(void* t) { run_command(CMD_UNLOCK, A(t), -1, 0, nullptr); }

// The initializer is positional, so the order here must match the member order of BrowseBackend.
const BrowseBackend backend = {
    field_count, deleted,  go,         skip,         top,        bottom,       reccount,    seek,
    remove_mark, recall,   append,     update,       blank,      locate_first, locate_next, recno,
    tag_count,   tag_list, field_list, field_number, field_text, field_value,  replace,
    lock_record, unlock_record};

// Aliases the grids were made for; they live as long as the process (a handful).
BrowseAlias aliases[64];
// The number of entries of aliases in use; entries are never released.
int alias_count;

}  // namespace

vexaWidget* browse_create_local(const char* name, int column, int row, int width, int height,
                                const char* alias, const char* hidden, int32_t flags) {
  // The alias must open in the session (mode 0) before a grid is made; on failure null is
  // returned.
  if (!alias || local_open(alias, 0) < 0) return nullptr;
  BrowseAlias* a = nullptr;
  // An alias already in use by a grid reuses its entry, so the grid's context points into this
  // process-long array.
  for (int i = 0; i < alias_count; i++)
    if (std::strcmp(aliases[i].alias, alias) == 0) a = &aliases[i];
  if (!a) {
    // With all 64 entries taken, no grid is made.
    if (alias_count >= 64) return nullptr;
    a = &aliases[alias_count++];
    std::snprintf(a->alias, sizeof a->alias, "%.15s", alias);
  }
  // The entry is passed both as the backend context and, through its alias, as the grid's text.
  return browse_create(name, column, row, width, height, &backend, a, a->alias, hidden, flags);
}
