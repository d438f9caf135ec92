// Appending records.
//
// Order: append byte, then the new record's byte, then the index files; keys
// first, then memo values, then the record bytes followed by 0x1A, then the
// header count and date (of a table opened exclusive: at flush, commit or close). Anything failing
// after the keys were added removes them again, so no key ever points at a record that was not
// written. The changed index nodes stay in this process, under the index locks, until the
// record is written: a writer killed before that leaves no key in the file, one killed after it
// leaves a record whose keys may be missing and a header count short of the file, and the
// next append (under the same locks) puts those keys in before its own record lands.
#include <cstring>
#include <string>

#include "util/byteorder.h"
#include "util/convert.h"
#include "util/words.h"
#include "engine/table_impl.h"
#include "engine/dbf_format.h"
#include "engine/field.h"
#include "engine/index_hooks.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

bool failed(const Table* t) { return t->settings->error < 0; }

// Loads every memo value of the current record's disk image, so the new record
// carries copies of them.
int carry_memo_values(Table* t) {
  const int locked = table_lock_record(t, t->recno);
  if (locked != 0) return locked;
  t->old_recno = -1;
  if (table_load_old(t, t->recno) != 0) return -1;
  for (int32_t i = 0; i < t->memo_count; i++) {
    FieldDesc* f = t->memos[i].field;
    std::memcpy(t->record + f->offset, t->old_record + f->offset, f->length);
    if (memo_reload(f) != 0) return -1;
  }
  return 0;
}

int write_new_memos(Table* t) {
  for (int32_t i = 0; i < t->memo_count; i++) {
    FieldDesc* f = t->memos[i].field;
    const int32_t length = memo_length(f);
    const char* value = memo_value(f);
    if (failed(t)) return -1;
    f->memo->changed = 0;
    if (length > 0) {
      int32_t block = 0;
      if (memofile_write(&t->memo_file, &block, value, length) != 0) return -1;
      field_put_long(f, block);
    } else {
      std::memset(t->record + f->offset, ' ', f->length);
    }
  }
  return 0;
}

// Writes the record and the end-of-file byte after the last record.
int append_write(Table* t) {
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  const size_t length = static_cast<size_t>(t->record_length);
  const int64_t at = table_record_offset(t, int64_t{count} + 1);
  // A full disk is found before the file changes.
  if (file_reserve(&t->file, at, static_cast<int64_t>(length) + 1) != 0) return -1;
  t->header_dirty = 1;
  t->record[length] = static_cast<char>(DBF_FILE_END);
  const int result = file_append(&t->file, at, t->record, length + 1);
  t->record[length] = '\0';
  if (result != 0) return -1;
  t->recno = count + 1;
  t->changed = 0;
  if (table_is_append_locked(t)) t->count = count + 1;
  return 0;
}

// Takes a written record out again: the file ends after the records before it, with its
// end-of-file byte. 0, or -1 (the record stays). The error that came first is kept.
int cut_back(Table* t, int32_t count) {
  const ErrorCode first = engine_set_error(t->settings, 0);
  const int64_t at = table_record_offset(t, int64_t{count} + 1);
  const uint8_t end = DBF_FILE_END;
  int result = file_set_length(&t->file, at + 1) == 0 ? 0 : -1;
  if (result == 0 && file_write(&t->file, at, &end, 1) != 0) result = -1;
  if (result == 0 && table_is_append_locked(t)) t->count = count;
  engine_set_error(t->settings, first);
  return result;
}

// Removes the keys added for the new record (its memo or record write failed).
void remove_new_keys(Table* t, bool had_keys) {
  const IndexHooks* hooks = index_hooks();
  if (!had_keys || hooks->remove_keys == nullptr) return;
  const ErrorCode saved = engine_set_error(t->settings, 0);
  const bool took = !table_indexes_locked(t);
  if (!took || table_lock_indexes(t) == 0) {
    hooks->remove_keys(t);
    if (took) table_unlock_indexes(t);
  }
  if (saved < 0 || t->settings->error == 0) t->settings->error = saved;
}

// Appends killed after their record reached the file and before all of its keys reached the
// index files leave the header's count below the file's (the count is written last): each
// such record gets the keys it lacks, before a new record lands after it. A header that
// counts more records than the file holds whole belongs to a file cut short (a copy cut off,
// another program's crash): the keys of the records it lost go first, so that the new record
// takes a number no key names. The caller holds the append lock and the index locks; `count`
// is the file's count. A gap wider than a few records is not left by killed appends (each
// next append closes it): it is let be.
constexpr int32_t kMostInterruptedAppends = 64;

int restore_interrupted_appends(Table* t, int32_t count) {
  const IndexHooks* hooks = index_hooks();
  // Held alone, the header is written at flush: the first append after it reads it.
  if (t->file.exclusive && t->count_pending) return 0;
  uint8_t bytes[4];
  if (file_read(&t->file, 4, bytes, sizeof bytes) != 0) return -1;
  const int64_t written = get_le32(bytes);
  if (written > count && hooks->remove_keys_past != nullptr)
    return hooks->remove_keys_past(t, count);
  int (*restore)(Table*) = hooks->restore_keys;
  if (restore == nullptr || t->file.exclusive) return 0;
  if (written >= count || count - written > kMostInterruptedAppends) return 0;
  const std::string image(t->record, static_cast<size_t>(t->record_length));
  int result = 0;
  for (int32_t n = static_cast<int32_t>(written) + 1; n <= count && result == 0; n++) {
    const int read = table_read_record(t, n);
    if (read < 0) result = -1;
    if (read == 0) result = restore(t);
  }
  std::memcpy(t->record, image.data(), image.size());
  t->recno = count + 1;
  return result;
}

}  // namespace

int table_begin_append(Table* t, int carry_memo) {
  int result = table_write_pending(t, 1);
  if (result != 0) return result;
  if (carry_memo && t->recno >= 1 && !t->eof && t->memo_count > 0) {
    result = carry_memo_values(t);
    if (result != 0) return result;
  }
  for (int32_t i = 0; i < t->memo_count; i++) {
    const FieldDesc* f = t->memos[i].field;
    std::memset(t->record + f->offset, ' ', f->length);
  }
  if (!table_is_file_locked(t) && table_unlock_all(t) < 0) return -1;
  t->recno = 0;
  t->eof = 0;
  return 0;
}

int table_reserve_writes(Table* t, int32_t appends, int32_t keyed) {
  if (failed(t)) return -1;
  if (appends > 0) {
    const int32_t count = table_reccount(t);
    if (count < 0) return -1;
    // Past the last record number nothing can be appended: refused as table_append would.
    if (count > DBF_MAX_RECORDS - appends) {
      engine_error(t->settings, ERR_TABLE_FULL, t->file.name);
      return -1;
    }
    const int64_t length = int64_t{appends} * t->record_length + 1;  // and the end-of-file byte
    if (file_reserve(&t->file, table_record_offset(t, int64_t{count} + 1), length) != 0) return -1;
  }
  int (*reserve)(Table*, int32_t) = index_hooks()->reserve_keys;
  return reserve == nullptr || keyed <= 0 ? 0 : reserve(t, keyed);
}

int table_append(Table* t) {
  EngineSettings* s = t->settings;
  if (failed(t)) return -1;
  s->op_bits |= ENG_OP_APPEND;
  // Nothing is written of an image the record codec refuses.
  const char* field = "";
  if (const int32_t bad = table_check_record(t, t->record, 0, &field); bad != 0)
    return engine_error(s, bad, field[0] ? field : t->file.name);
  int result = table_lock_append(t);
  if (result != 0) return result;
  // Another process may have appended since the count was taken, unless the
  // table is held whole (exclusive or under the whole-file lock).
  if (!table_is_file_locked(t)) t->count = -1;
  const int32_t count = table_reccount(t);
  if (count >= DBF_MAX_RECORDS) {  // refused before anything is written
    table_unlock_append(t);
    engine_error(s, ERR_TABLE_FULL, t->file.name);
    return -1;
  }
  result = count < 0 ? -1 : table_lock_record(t, count + 1);
  if (result != 0) {
    table_unlock_append(t);
    return result;
  }
  t->eof = 0;
  t->bof = 0;
  t->changed = 0;
  t->recno = count + 1;

  const IndexHooks* hooks = index_hooks();
  const bool keyed = t->indexes.count > 0 && hooks->add_keys != nullptr;
  // Index locks taken here are held until the record is written (see the top).
  bool took = false;
  if (keyed) {
    took = !table_indexes_locked(t);
    if (took) {
      result = table_lock_indexes(t);
      if (result != 0) {
        t->recno = 0;
        table_unlock_append(t);
        return result;
      }
    }
    result = restore_interrupted_appends(t, count);
    if (result == 0) result = hooks->add_keys(t);
    if (result != 0 && result != ENG_UNIQUE_SKIP) {
      if (took) table_unlock_indexes(t);
      t->recno = 0;
      table_unlock_append(t);
      return result;
    }
  }

  result = write_new_memos(t);
  if (result == 0) result = append_write(t);
  if (result != 0) {
    remove_new_keys(t, keyed);
    if (took) table_unlock_indexes(t);
    t->recno = 0;
    table_unlock_append(t);
    return -1;
  }
  if (took && table_unlock_indexes(t) != 0) {
    // The keys did not reach the index files after the record was written (the index
    // either is as it was or is marked for rebuild): the record is taken out again, so that
    // the failure means nothing was appended. Where that fails too the record stays, the
    // index files are marked for rebuild and the append counts as made.
    if (cut_back(t, count) == 0) {
      t->recno = 0;
      table_unlock_append(t);
      return -1;
    }
    if (hooks->mark_rebuild != nullptr) hooks->mark_rebuild(t);
    engine_set_error(s, 0);
  }
  if (t->file.exclusive) {
    // Nobody else reads the file meanwhile: the header's count and date are
    // written once, at flush, commit or close.
    t->count_pending = 1;
  } else if (table_header_write(t, 1, 1) != 0) {
    // The header's count did not reach the file: the keys and the record are taken out
    // again, so that the failure means nothing was appended. Where that fails, the record
    // stays (counted by the file's length; the next append writes the count) and the
    // append counts as made.
    remove_new_keys(t, keyed);
    if (cut_back(t, count) == 0) {
      t->recno = 0;
      table_unlock_append(t);
      return -1;
    }
    if (keyed && hooks->mark_rebuild != nullptr) hooks->mark_rebuild(t);
    engine_set_error(s, 0);
  }
  table_unlock_append(t);
  return 0;
}
