// Opening and closing tables; the header of the .dbf.
#include <cstring>

#include "engine/table_impl.h"
#include "engine/table_swap.h"
#include "engine/dbf_format.h"
#include "engine/cache.h"
#include "util/date.h"
#include "engine/field.h"
#include "engine/index_hooks.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/table.h"

namespace {

// 64 * 1024 = 65536 bytes, the amount passed to file_hold_appends when the data file is opened
// exclusively; if that call fails, the open ends with ERR_MEMORY.
constexpr int32_t kHeldAppendBytes = 64 * 1024;

// Calls operation on every open index file in list order. The successor is taken before the call,
// so the operation may unlink or free its own index without breaking the walk. Any negative return
// sets *result to -1, and the walk goes on. A null operation does nothing.
void for_each_index(Table* t, int (*operation)(IndexFile*), int* result) {
  if (operation == nullptr) return;
  void* next = list_first(&t->indexes);
  while (next != nullptr) {
    void* index = next;
    next = list_next(&t->indexes, index);
    if (operation(static_cast<IndexFile*>(index)) < 0) *result = -1;
  }
}

// Frees everything the table owns and returns it to the pool.
void release_table(Table* t) {
  EngineSettings* settings = t->settings;
  // table_open adds the table to settings->tables before opening the data file, so each failure
  // after that point comes through here to take it out again.
  list_remove(&settings->tables, t);
  file_close(&t->file);
  memofile_close(&t->memo_file);
  mem_free(t->record);
  mem_free(t->old_record);
  // Each memo state is freed through its field. With memo_count 0 the loop does nothing.
  for (int32_t i = 0; i < t->memo_count; i++) memo_free(t->memos[i].field);
  mem_free(t->memos);
  mem_free(t->fields);
  // locked starts out pointing at the built-in lock_slot (capacity 1). Only an array allocated
  // separately is freed.
  if (t->locked != &t->lock_slot) mem_free(t->locked);
  pool_free(settings->table_pool, t);
}

// Takes a pending error as the close result and clears it, so the close goes on.
void take_error(EngineSettings* s, ErrorCode* result, Table* t) {
  // A non-negative error means nothing is pending, and *result is kept. Otherwise the newer error
  // overwrites whatever *result held before.
  if (s->error >= 0) return;
  if (s->error == ERR_UNIQUE) t->changed = 0;
  *result = s->error;
  s->error = 0;
}

// Reads the descriptor area that follows the fixed header up to the header-end byte and builds
// t->fields, giving each field its offset. It then checks that the offsets add up to the header's
// record length; a mismatch or a bad descriptor refuses the file as ERR_NOT_TABLE.
int read_fields(Table* t, const DbfHeader& header) {
  EngineSettings* s = t->settings;
  // rest is positive here, because table_open refuses a header_length of DBF_HEADER_SIZE or less
  // before this is called.
  const int64_t rest = int64_t{header.header_length} - DBF_HEADER_SIZE;
  auto* buffer = static_cast<uint8_t*>(mem_alloc_checked(s, static_cast<size_t>(rest)));
  if (buffer == nullptr) return -1;
  int result = 0;
  if (file_read(&t->file, DBF_HEADER_SIZE, buffer, static_cast<size_t>(rest)) != 0) {
    // The read's own error is cleared, so the error recorded is ERR_NOT_TABLE.
    s->error = 0;
    result = engine_error(s, ERR_NOT_TABLE, t->file.name);
  }
  int32_t slots = 0;
  if (result == 0) {
    // Counts descriptors until a slot starts with the header-end byte or the area runs out.
    while (int64_t{slots} * DBF_DESCRIPTOR_SIZE < rest &&
           buffer[slots * DBF_DESCRIPTOR_SIZE] != DBF_HEADER_END) {
      slots++;
    }
    // This refuses a last slot cut short by the end of the area. Example: rest = 2 *
    // DBF_DESCRIPTOR_SIZE + 1 with no end byte stops the loop at 3 slots, which is more than the 2
    // whole ones. An area exactly full of descriptors and with no end byte passes.
    if (int64_t{slots} > rest / DBF_DESCRIPTOR_SIZE)
      result = engine_error(s, ERR_NOT_TABLE, t->file.name);
  }
  if (result == 0 && slots > 0) {
    t->fields = static_cast<FieldDesc*>(mem_alloc_checked(s, sizeof(FieldDesc) * slots));
    if (t->fields == nullptr) result = -1;
  }
  // Offsets start at 1 because byte 0 of every record comes before the first field. For example,
  // fields of length 10 and 8 get offsets 1 and 11, and offset ends at 19.
  int64_t offset = 1;
  for (int32_t i = 0; result == 0 && i < slots; i++) {
    FieldDesc* f = &t->fields[i];
    if (dbf_decode_field(buffer + i * DBF_DESCRIPTOR_SIZE, f) != 0) {
      result = engine_error(s, ERR_NOT_TABLE, t->file.name);
      break;
    }
    f->offset = static_cast<int32_t>(offset);
    f->table = t;
    offset += f->length;
    t->field_count++;
  }
  mem_free(buffer);
  if (result != 0) return result;
  // The sum must equal the header's record length exactly. With no fields that length must be 1.
  if (offset != header.record_length) return engine_error(s, ERR_NOT_TABLE, t->file.name);
  t->record_length = static_cast<int32_t>(offset);
  return 0;
}

// Gives each memo field its own MemoField in t->memos, in field order, and links the field and its
// state both ways. With no memo fields nothing is allocated and memo_count is left alone.
int link_memo_states(Table* t) {
  int32_t memo_count = 0;
  for (int32_t i = 0; i < t->field_count; i++) memo_count += field_is_memo_type(t->fields[i].type);
  if (memo_count == 0) return 0;
  t->memos =
      static_cast<MemoField*>(mem_alloc_checked(t->settings, sizeof(MemoField) * memo_count));
  if (t->memos == nullptr) return -1;
  t->memo_count = memo_count;
  int32_t m = 0;
  for (int32_t i = 0; i < t->field_count; i++) {
    FieldDesc* f = &t->fields[i];
    if (!field_is_memo_type(f->type)) continue;
    MemoField* memo = &t->memos[m++];
    memo->field = f;
    f->memo = memo;
    memo_free(f);  // shared empty value, must load
  }
  return 0;
}

int allocate_records(Table* t) {
  // The extra byte holds the NUL that follows the record. Both buffers start out as blanks.
  const size_t size = static_cast<size_t>(t->record_length) + 1;
  t->record = static_cast<char*>(mem_alloc_checked(t->settings, size));
  t->old_record = static_cast<char*>(mem_alloc_checked(t->settings, size));
  if (t->record == nullptr || t->old_record == nullptr) return -1;
  std::memset(t->record, ' ', t->record_length);
  std::memset(t->old_record, ' ', t->record_length);
  t->recno = -1;
  t->old_recno = -1;
  return 0;
}

// Opens the production index when the header marks one and the settings ask for it, then the memo
// file when memo fields exist. A failure returns the pending engine error, or -1 when the callee
// recorded none.
int open_companions(Table* t, const TableFileNames& names) {
  EngineSettings* s = t->settings;
  const IndexHooks* hooks = index_hooks();
  if (table_has_production(t) && s->open_production_index) {
    // Writing without the index module would leave the table's index stale.
    if (hooks->index_open == nullptr) return engine_error(s, ERR_INDEX_FILE, names.data);
    if (hooks->index_open(t, names.index) == nullptr) return s->error < 0 ? s->error : -1;
  }
  // Other writers mark memo files in the version byte inconsistently: the memo
  // file is needed exactly when memo fields exist.
  if (t->memo_count > 0) {
    if (memofile_open(&t->memo_file, t, names.memo) != 0) return s->error < 0 ? s->error : -1;
  }
  return 0;
}

}  // namespace

void (*table_open_unmarked_hook)() = nullptr;

Table* table_open(EngineSettings* s, const char* path) {
  // A pending error refuses the open, so callers must clear it first. The table pool is made on
  // first use.
  if (s == nullptr || s->error < 0 || path == nullptr) return nullptr;
  if (s->table_pool == nullptr) {
    s->table_pool = pool_get(s, s->table_pool_first, sizeof(Table), s->table_pool_more, 0);
  }
  auto* t = static_cast<Table*>(pool_alloc_quiet(s->table_pool));
  if (t == nullptr) {
    engine_error(s, ERR_MEMORY, path);
    return nullptr;
  }
  // These fields are set before any cleanup can run: both file descriptors are -1, count is -1
  // (unknown) and locked uses the single built-in slot.
  t->settings = s;
  t->locked = &t->lock_slot;
  t->locked_capacity = 1;
  t->memo_file.file.fd = -1;
  t->file.fd = -1;
  t->count = -1;
  t->recno = -1;
  t->old_recno = -1;

  TableFileNames names;
  if (table_file_names(path, 0, &names) != 0) {
    engine_error(s, ERR_OPEN, path);
    // The table is in no list yet, so these early failures hand it straight back to the pool
    // rather than going through release_table.
    pool_free(s->table_pool, t);
    return nullptr;
  }
  const char* name = names.data;
  // A swap of the table's files that a process left half done is finished or undone
  // first; one under way (its process lives) keeps the table from being opened.
  if (const int swap = table_swap_recover(name)) {
    // A positive result from table_swap_recover becomes ERR_LOCK; any other nonzero result becomes
    // ERR_RENAME.
    engine_error(s, swap > 0 ? ERR_LOCK : ERR_RENAME, name);
    pool_free(s->table_pool, t);
    return nullptr;
  }
  // From here on, every failure must go through release_table or table_close, which remove the
  // table from s->tables.
  list_add(&s->tables, t);
  if (file_open(&t->file, s, name, 1) != 0) {
    release_table(t);
    return nullptr;
  }
  cache_register(&t->file, s->data_cache_mode, CACHE_KIND_DATA);
  // Nobody else reads an exclusive table's file: appended records are written a stretch at a time.
  if (t->file.exclusive && file_hold_appends(&t->file, kHeldAppendBytes) != 0) {
    engine_error(s, ERR_MEMORY, name);
    release_table(t);
    return nullptr;
  }
  if (table_open_unmarked_hook) table_open_unmarked_hook();
  // Mark the table as open so that maintenance tools leave it alone.
  if (table_mark_open(t) != 0) {
    release_table(t);
    return nullptr;
  }
  char alias[ENG_PATH_MAX];
  // The alias is taken from the data file's name and cut to fit t->alias.
  file_name_part(alias, sizeof alias, name, 0, 0);
  bounded_copy(t->alias, alias, sizeof t->alias);

  uint8_t bytes[DBF_HEADER_SIZE];
  DbfHeader header{};
  // The fixed header is read at offset 0. A failed or short read means the file is not a table.
  int result = file_read(&t->file, 0, bytes, sizeof bytes);
  if (result != 0) {
    s->error = 0;
    result = engine_error(s, ERR_NOT_TABLE, name);
  }
  if (result == 0) {
    dbf_decode_header(bytes, &header);
    t->version = header.version;
    std::memcpy(t->update_date, header.update_date, 3);
    t->header_length = header.header_length;
    t->production = static_cast<int8_t>(header.flags);
    // A header no longer than its fixed part has no room for descriptors or the end byte.
    // read_fields relies on this check.
    if (header.header_length <= DBF_HEADER_SIZE) result = engine_error(s, ERR_NOT_TABLE, name);
  }
  // Each step runs only if the ones before it succeeded, and the order matters: memo states need
  // the fields, allocate_records needs record_length, and open_companions needs memo_count.
  if (result == 0) result = read_fields(t, header);
  if (result == 0) result = link_memo_states(t);
  if (result == 0) result = allocate_records(t);
  if (result == 0) result = open_companions(t, names);
  // A step can return 0 yet leave an error pending, and that also fails the open. The error is
  // saved and cleared so table_close can run all its steps, then put back for the caller. A
  // failure that recorded nothing becomes ERR_NOT_TABLE.
  if (result != 0 || s->error < 0) {
    const ErrorCode error = s->error < 0 ? s->error : ERR_NOT_TABLE;
    s->error = 0;
    table_close(t);
    s->error = error;
    return nullptr;
  }
  return t;
}

// Flushes the buffer, writes a changed header, releases the flush locks, closes each index and
// frees the table. Every step runs even after an earlier one failed. The error recorded last,
// including one pending on entry, is returned and also left in s->error.
ErrorCode table_close(Table* t) {
  if (t == nullptr) return -1;
  EngineSettings* s = t->settings;
  const ErrorCode saved = engine_set_error(s, 0);
  ErrorCode result = 0;
  // A pending unique-key error clears the buffer's changed mark before table_flush runs, as
  // take_error does for a later ERR_UNIQUE.
  if (saved == ERR_UNIQUE) t->changed = 0;
  if (saved < 0) result = saved;

  if (file_is_open(&t->file)) {
    const int flushed = table_flush(t);
    if (flushed < 0) take_error(s, &result, t);
    // A change that could not be written must not vanish silently.
    if (flushed > 0 && result == 0) result = flushed == ENG_LOCKED ? ERR_LOCK : ERR_UNIQUE;
    // date_flag is always 1 here, so a dirty header or an unwritten count from an exclusive append
    // gets today's date. count_pending decides whether the count is written as well.
    if ((t->header_dirty || t->count_pending) && table_header_write(t, 1, t->count_pending) < 0)
      take_error(s, &result, t);
    if (table_flush_unlock(t) < 0) take_error(s, &result, t);
    // Picks up an error that a step recorded without returning a negative value.
    take_error(s, &result, t);
  }
  int closed = 0;
  // Index closes report their failures through s->error, which the next take_error collects.
  for_each_index(t, index_hooks()->index_close, &closed);
  // Without an index module nothing can have been opened into the list.
  take_error(s, &result, t);
  release_table(t);
  take_error(s, &result, t);
  // The result is both returned and left pending.
  s->error = result;
  return result;
}

// Rewrites the start of the header: date_flag stamps today's date and count_flag writes the record
// count. With neither flag set it only clears header_dirty. Returns -1 while an error is pending
// or when the write fails.
int table_header_write(Table* t, int date_flag, int count_flag) {
  EngineSettings* s = t->settings;
  if (s->error < 0) return -1;
  if (!date_flag && !count_flag) {
    t->header_dirty = 0;
    return 0;
  }
  // Never write the "unknown" marker as a count.
  int32_t count = t->count;
  // An unknown count is asked of table_reccount. If that fails too, the count is not written at
  // all.
  if (count_flag && count < 0) count = table_reccount(t);
  if (count < 0) count_flag = 0;

  DbfHeader header{};
  header.version = t->version;
  if (date_flag) today_ymd(t->update_date);
  std::memcpy(header.update_date, t->update_date, 3);
  header.count = static_cast<uint32_t>(count < 0 ? 0 : count);
  header.header_length = t->header_length;
  uint8_t bytes[10];
  dbf_encode_header_prefix(header, bytes);
  int result = 0;
  // With the date, the write starts at offset 0 and covers 4 bytes (version and date) or 10
  // (adding the count at 4 and the header length at 8). The count alone is the 6 bytes from offset
  // 4, header length included.
  if (date_flag) {
    result = file_write(&t->file, 0, bytes, count_flag ? 10 : 4);
  } else if (count_flag) {
    result = file_write(&t->file, 4, bytes + 4, 6);
  }
  if (result != 0) return -1;
  t->header_dirty = 0;
  // count_pending is cleared only once the count has actually been written.
  if (count_flag) t->count_pending = 0;
  return 0;
}

int64_t table_record_offset(const Table* t, int64_t n) {
  // Records are numbered from 1 and follow the header back to back. Example: header_length 97,
  // record_length 19 and n = 3 give 97 + 2 * 19 = 135. The sum is computed in 64 bits.
  return int64_t{t->header_length} + (n - 1) * int64_t{t->record_length};
}

int32_t table_field_count(const Table* t) { return t->field_count; }

bool table_has_production(const Table* t) { return (t->production & DBF_FLAG_PRODUCTION) != 0; }

int table_set_production(Table* t, int on) {
  EngineSettings* s = t->settings;
  if (s->error < 0) return -1;
  // The flag decides where every process locks records: it changes only under
  // the whole-file lock, which covers every record byte of either scheme.
  const bool had_file_lock = table_is_file_locked(t);
  // The whole-file lock is taken only if not already held, and only a lock taken here is released.
  // A lock failure is returned as it is.
  if (!had_file_lock) {
    const int locked = table_lock_file(t);
    if (locked != 0) return locked;
  }
  uint8_t flags = 0;
  int result = file_read(&t->file, DBF_PRODUCTION_OFFSET, &flags, 1);
  if (result == 0) {
    flags = on ? (flags | DBF_FLAG_PRODUCTION) : (flags & ~DBF_FLAG_PRODUCTION);
    result = file_write(&t->file, DBF_PRODUCTION_OFFSET, &flags, 1);
  }
  // The in-memory flags change only after the write succeeded.
  if (result == 0) t->production = static_cast<int8_t>(flags);
  if (!had_file_lock) table_unlock_file(t);
  return result == 0 ? 0 : -1;
}
