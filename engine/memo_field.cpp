// Memo values in memory: assignment, loading from and saving to the memo file.
//
// An owned value buffer always has value_size + 1 bytes, so the value can be
// NUL-terminated; value_size 0 means no buffer is owned.
#include <cstring>

#include "util/invariant.h"
#include "util/convert.h"
#include "util/words.h"
#include "engine/table_impl.h"
#include "engine/field.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

// The empty string that `value` points at whenever no buffer is owned (`value_size` 0). Every free
// checks `value_size > 0` first, so this array is never passed to `mem_free`.
char shared_empty[1] = {'\0'};

// The field's own bytes, converted by `vexaatol`, give the entry's block number; 0 or less means
// the record has no memo value.
int32_t block_of(const FieldDesc* f) { return vexaatol(field_ptr(f), f->length); }

}  // namespace

int memo_assign(FieldDesc* f, const char* text, int32_t length) {
  if (f->memo == nullptr) {
    field_assign(f, text, length);
    return 0;
  }
  // A null text or a negative length stores an empty value. `memo_reserve` then marks the field
  // and the table changed.
  if (length < 0 || text == nullptr) length = 0;
  const int result = memo_reserve(f, length);
  if (result != 0) return result;
  if (length > 0) std::memcpy(f->memo->value, text, length);
  return 0;
}

// `place_at` is kept only when the assignment succeeded. `memo_flush` uses it once and clears it.
int memo_assign_at(FieldDesc* f, const char* text, int32_t length, int32_t block) {
  const int result = memo_assign(f, text, length);
  if (result == 0 && f->memo != nullptr) f->memo->place_at = block;
  return result;
}

int32_t memo_block(const FieldDesc* f) { return f->memo ? block_of(f) : 0; }

int32_t memo_length(FieldDesc* f) {
  if (f->memo == nullptr) return f->length;
  // The value is loaded on first use. A failed load reads as length 0 here and as `nullptr` from
  // `memo_value`.
  if (f->memo->must_load && memo_load(f) != 0) return 0;
  return f->memo->value_length;
}

const char* memo_value(FieldDesc* f) {
  if (f->memo == nullptr) return field_ptr(f);
  if (f->memo->must_load && memo_load(f) != 0) return nullptr;
  return f->memo->value;
}

int memo_reserve(FieldDesc* f, int32_t length) {
  Table* t = f->table;
  if (t->settings->error < 0) return -1;
  MemoField* m = f->memo;
  if (m == nullptr) return 0;
  if (length < 0) length = 0;
  // The buffer grows only when it is too small; a larger buffer is kept. For example, with
  // `value_size` 10 and length 4, the buffer stays, `value[4]` becomes NUL and `value_length`
  // becomes 4.
  if (m->value_size < length) {
    if (m->value_size > 0) mem_free(m->value);
    m->value = static_cast<char*>(mem_alloc_checked(t->settings, static_cast<size_t>(length) + 1));
    // On allocation failure the field falls back to the empty string with `must_load` set, so a
    // later read goes back to the memo file instead of using a value that was lost.
    if (m->value == nullptr) {
      m->value = shared_empty;
      m->value_size = 0;
      m->value_length = 0;
      m->must_load = 1;
      return ERR_MEMORY;
    }
    m->value_size = length;
  }
  m->value_length = length;
  if (m->value_size > 0) {
    m->value[length] = '\0';
  } else {
    m->value = shared_empty;
  }
  m->must_load = 0;
  m->changed = 1;
  t->changed = 1;
  return 0;
}

int memo_load(FieldDesc* f) {
  MemoField* m = f->memo;
  if (m == nullptr) return 0;
  Table* t = f->table;
  // Clearing `changed` first means a load throws away any unsaved assignment. A record number
  // below 0 (no current record) gives an empty value without reading the file.
  m->changed = 0;
  if (t->recno < 0) {
    m->value_length = 0;
    if (m->value_size == 0) m->value = shared_empty;
    m->must_load = 0;
    return 0;
  }
  if (t->settings->lock_on_read) {
    const int result = table_keep_old(t);
    if (result != 0) return result;
  }
  return memo_reload(f);
}

int memo_read_into(FieldDesc* f, char* buffer, int32_t capacity, int32_t* length) {
  *length = 0;
  MemoField* m = f->memo;
  Table* t = f->table;
  if (m == nullptr || t->recno < 0) return 0;
  if (t->settings->error < 0) return -1;
  if (t->settings->lock_on_read) {
    const int result = table_keep_old(t);
    if (result != 0) return result;
  }
  const int32_t block = block_of(f);
  if (block <= 0) return 0;
  if (!file_is_open(&t->memo_file.file)) return engine_error(t->settings, ERR_READ, t->file.name);
  int32_t n = 0;
  if (memofile_value_length(&t->memo_file, block, &n) != 0) return -1;
  *length = n;
  // Returns 1 with `*length` set to the value's size when the buffer is too small, or null for a
  // non-empty value. The caller can then retry with a buffer of at least `*length` bytes.
  if (n > capacity || (n > 0 && buffer == nullptr)) return 1;
  int32_t delivered = capacity;
  char* into = buffer;
  // The maximum is `n` and the capacity is at least `n`, so `memofile_read` never allocates a new
  // buffer here.
  const int result = memofile_read(&t->memo_file, block, &into, &delivered, 0, n);
  if (result != 0) return result;
  // The value fits the caller's buffer: the reader never replaces it.
  VEXA_INVARIANT(into == buffer, "a memo value that fits is read into the caller's buffer");
  *length = delivered;
  return 0;
}

int memo_reload(FieldDesc* f) {
  MemoField* m = f->memo;
  if (m == nullptr) return 0;
  Table* t = f->table;
  if (t->settings->error < 0) return -1;
  const int32_t block = block_of(f);
  int result = 0;
  char* buffer = m->value;
  // The owned size is passed as the capacity. `memofile_read` frees the old buffer only when the
  // capacity is non-zero, so the shared empty string is never freed.
  int32_t capacity = m->value_size;
  if (block > 0 && !file_is_open(&t->memo_file.file)) {
    result = engine_error(t->settings, ERR_READ, t->file.name);
    capacity = 0;
  } else {
    result = memofile_read_value(&t->memo_file, block, &buffer, &capacity);
  }
  if (buffer != m->value) {
    // The reader replaced the buffer with one of capacity + 1 bytes.
    m->value = buffer;
    m->value_size = capacity;
  }
  if (result != 0) {
    m->value_length = 0;
    if (m->value_size == 0) m->value = shared_empty;
    m->must_load = 1;
    return result;
  }
  m->value_length = capacity;
  if (m->value_size > 0) {
    m->value[m->value_length] = '\0';
  } else {
    m->value = shared_empty;
  }
  m->must_load = 0;
  return 0;
}

void memo_reset(FieldDesc* f) {
  if (f->memo == nullptr) return;
  // Keeps the buffer but forces a reload on the next read, and drops any pending placement.
  f->memo->value_length = 0;
  f->memo->must_load = 1;
  f->memo->changed = 0;
  f->memo->place_at = 0;
}

void memo_free(FieldDesc* f) {
  MemoField* m = f->memo;
  if (m == nullptr) return;
  if (m->value_size > 0) mem_free(m->value);
  m->value = shared_empty;
  m->value_size = 0;
  m->value_length = 0;
  m->must_load = 1;
  m->place_at = 0;
}

int memo_save(FieldDesc* f) {
  // Only values assigned since the last load or flush are written.
  if (f->memo == nullptr || !f->memo->changed) return 0;
  return memo_flush(f);
}

int memo_flush(FieldDesc* f) {
  MemoField* m = f->memo;
  Table* t = f->table;
  if (t->settings->error < 0) return -1;
  if (m == nullptr) return 0;
  int result = table_keep_old(t);
  if (result != 0) return result;
  VEXA_INVARIANT(table_is_record_locked(t, t->recno) == 1,
                 "memo values are written only under the record lock");
  const int32_t old_block = block_of(f);
  int32_t block = old_block;
  const int32_t place = m->place_at;
  m->place_at = 0;
  // With a chosen block and a non-empty value, the value is written exactly there. Otherwise
  // `memofile_write` reuses the old blocks, allocates new ones, or gives block 0 for an empty
  // value.
  if (place > 0 && m->value_length > 0) {
    block = place;
    result = memofile_write_at(&t->memo_file, old_block, place, m->value, m->value_length);
  } else {
    result = memofile_write(&t->memo_file, &block, m->value, m->value_length);
  }
  if (result != 0) return result;
  // The record's field changes only when the block moved; block 0 is stored as a single space.
  if (block != old_block) {
    if (block == 0) {
      field_assign(f, " ", 1);
    } else {
      field_put_long(f, block);
    }
  }
  m->changed = 0;
  return 0;
}
