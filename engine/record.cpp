// Record state, reads, writes of changed records, flush and commit.
//
// Write order of a changed record: keys (under the record lock, with the index
// files locked while they change), then memo values, then the record bytes.
#include <climits>
#include <cstring>
#include <string>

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

void reset_memos(Table* t) {
  for (int32_t i = 0; i < t->memo_count; i++) memo_reset(t->memos[i].field);
}

// Reads record n into `buffer`; false for n < 1 or a short read.
bool read_image(Table* t, int32_t n, char* buffer) {
  if (n < 1) return false;
  const size_t length = static_cast<size_t>(t->record_length);
  return file_read_some(&t->file, table_record_offset(t, n), buffer, length) == length;
}

// The keys were moved for an image that never reached the file (its memo or record write
// failed): they are moved back to the image the file holds, so that no tag names the
// record under a key it does not have. When that fails too, the index files are marked
// for rebuild. The buffer keeps the image that failed; the error that came first is kept.
void put_keys_back(Table* t, int32_t n) {
  const IndexHooks* hooks = index_hooks();
  if (t->indexes.count == 0 || hooks->update_keys == nullptr) return;
  const ErrorCode first = engine_set_error(t->settings, 0);
  const size_t length = static_cast<size_t>(t->record_length);
  const std::string failed_image(t->record, length);
  // The tags now hold the keys of the failed image: it stands as the old one.
  std::memcpy(t->old_record, failed_image.data(), length);
  t->old_recno = n;
  int moved = read_image(t, n, t->record) ? hooks->update_keys(t, n) : -1;
  if (moved == ENG_UNIQUE_SKIP) moved = 0;
  if (moved != 0 && hooks->mark_rebuild != nullptr) hooks->mark_rebuild(t);
  std::memcpy(t->record, failed_image.data(), length);
  t->old_recno = -1;
  engine_set_error(t->settings, first);
}

int each_index(Table* t, int (*operation)(IndexFile*)) {
  if (operation == nullptr) return 0;
  int result = 0;
  for (void* p = list_first(&t->indexes); p != nullptr; p = list_next(&t->indexes, p)) {
    if (operation(static_cast<IndexFile*>(p)) < 0) result = -1;
  }
  return result;
}

// Records the refusal of an image the codec does not allow; 0 when it may be written.
int refuse_bad_image(Table* t, int32_t n) {
  const char* field = "";
  const int32_t code = table_check_record(t, t->record, n, &field);
  if (code == 0) return 0;
  return engine_error(t->settings, code, field[0] ? field : t->file.name);
}

// The keys of a shared table's record write moved under the index files' rebuild mark
// (mark_key_changes), with the index locks kept: now that the record is written, or the keys
// are moved back after its failure, the marks go where the files are whole. The error that
// came first is kept.
int settle_keys(Table* t) {
  const IndexHooks* hooks = index_hooks();
  if (!t->keys_await_record || hooks->settle_keys == nullptr) return 0;
  return hooks->settle_keys(t);
}

int write_bytes(Table* t, int32_t n) {
  const int locked = table_lock_record(t, n);
  if (locked != 0) return locked;
  t->changed = 0;
  t->header_dirty = 1;
  return file_write(&t->file, table_record_offset(t, n), t->record,
                    static_cast<size_t>(t->record_length)) == 0
             ? 0
             : -1;
}

}  // namespace

int32_t table_check_record(Table* t, const char* image, int32_t n, const char** field) {
  const FieldDesc* bad = nullptr;
  int32_t code = dbf_check_record(t, image, nullptr, &bad);
  if (code != 0 && n >= 1) {
    std::string old(static_cast<size_t>(t->record_length), ' ');
    if (read_image(t, n, old.data())) code = dbf_check_record(t, image, old.data(), &bad);
  }
  if (field != nullptr) *field = code != 0 && bad != nullptr ? bad->name : "";
  return code;
}

int32_t table_recno(const Table* t) { return t->recno; }

int table_eof(const Table* t) { return failed(t) ? -1 : t->eof; }

int table_deleted(const Table* t) { return t->record[0] != ' ' ? 1 : 0; }

void table_delete(Table* t) {
  if (t->record[0] != '*') {
    t->record[0] = '*';
    t->changed = 1;
  }
}

void table_recall(Table* t) {
  if (t->record[0] != ' ') {
    t->record[0] = ' ';
    t->changed = 1;
  }
}

void table_blank(Table* t) {
  std::memset(t->record, ' ', t->record_length);
  t->changed = 1;
}

int32_t table_reccount(Table* t) {
  if (failed(t)) return -1;
  if (t->count >= 0) return t->count;
  const int64_t length = file_length(&t->file);
  if (length < 0) return -1;
  int64_t n = (length - t->header_length) / t->record_length;
  if (n < 0) n = 0;
  if (n > DBF_MAX_RECORDS) n = DBF_MAX_RECORDS;
  const auto count = static_cast<int32_t>(n);
  if (table_is_append_locked(t)) t->count = count;
  t->known_count = count;
  return count;
}

int table_has_record(Table* t, int32_t n) {
  if (failed(t) || n < 1) return 0;
  return n <= t->known_count || n <= table_reccount(t) ? 1 : 0;
}

int table_read_record(Table* t, int32_t n) {
  EngineSettings* s = t->settings;
  if (failed(t)) return -1;
  if (read_image(t, n, t->record)) {
    t->recno = n;
    return 0;
  }
  std::memset(t->record, ' ', t->record_length);
  t->recno = -1;
  if (failed(t)) return -1;
  if (s->report_read) return engine_error(s, ERR_READ, t->file.name);
  return ENG_NOT_READ;
}

int table_load_old(Table* t, int32_t n) {
  if (failed(t)) return -1;
  if (t->old_recno == n) return 0;
  if (!read_image(t, n, t->old_record)) {
    std::memset(t->old_record, ' ', t->record_length);
    if (failed(t)) return -1;
  }
  t->old_recno = n;
  return 0;
}

int table_keep_old(Table* t) {
  if (failed(t)) return -1;
  if (t->old_locked) return 0;
  const int locked = table_lock_record(t, t->recno);
  if (locked != 0) return locked;
  t->old_recno = -1;
  if (table_load_old(t, t->recno) != 0) return -1;
  // Memo values are written starting from the blocks the file really holds.
  for (int32_t i = 0; i < t->memo_count; i++) {
    const FieldDesc* f = t->memos[i].field;
    std::memcpy(t->record + f->offset, t->old_record + f->offset, f->length);
  }
  t->old_locked = 1;
  return 0;
}

int table_write_pending(Table* t, int release) {
  if (failed(t)) return -1;
  if (t->recno < 1 || t->eof) {
    reset_memos(t);
    t->changed = 0;
    return 0;
  }
  if (t->changed) {
    const int result = table_write_record(t, t->recno);
    if (result < 0 || result == ENG_UNIQUE_REJECT || result == ENG_LOCKED) return result;
  }
  reset_memos(t);
  t->old_recno = -1;
  if (release && table_unlock_records(t) < 0) return -1;
  return 0;
}

int table_write_record(Table* t, int32_t n) {
  if (n < 1 || failed(t)) return -1;
  // Nothing is written of an image the record codec refuses.
  if (refuse_bad_image(t, n) != 0) return -1;
  const int32_t was_changed = t->changed;
  t->changed = 0;
  if (t->memo_count > 0) {
    const int kept = table_keep_old(t);
    if (kept != 0) {
      t->changed = was_changed;
      return kept;
    }
  }
  int result = table_update_keys(t, n);
  t->changed = was_changed;
  if (result != 0) return result;

  for (int32_t i = 0; i < t->memo_count; i++) {
    const int saved = memo_save(t->memos[i].field);
    if (saved < 0) return put_keys_back(t, n), settle_keys(t), -1;
    if (saved > 0) result = saved;
  }
  const int written = write_bytes(t, n);
  if (written != 0) return put_keys_back(t, n), settle_keys(t), written;
  // Record and keys are both in the files: a mark that cannot be taken off stays (every
  // later open says so) but does not undo the write.
  if (settle_keys(t) != 0) engine_set_error(t->settings, 0);
  return result;
}

int table_update_keys(Table* t, int32_t n) {
  if (n < 1) return 0;
  if (failed(t)) return -1;
  t->eof = 0;
  t->bof = 0;
  t->settings->op_bits |= ENG_OP_WRITE;
  const int locked = table_lock_record(t, n);
  if (locked != 0) return locked;
  const IndexHooks* hooks = index_hooks();
  if (t->indexes.count == 0 || hooks->update_keys == nullptr) return 0;
  const int result = hooks->update_keys(t, n);
  // A duplicate left out of a unique tag does not stop the write.
  return result == ENG_UNIQUE_SKIP ? 0 : result;
}

// A pending record that could not be written (locked elsewhere, rejected by a
// unique tag) is reported with its condition, never as success.
int table_flush(Table* t) {
  const int pending = table_write_pending(t, 0);
  int result = pending < 0 ? -1 : pending;
  if (t->count_pending && table_header_write(t, 1, 1) < 0) result = -1;
  if (each_index(t, index_hooks()->index_write_tags) < 0) result = -1;
  return result;
}

int table_commit_data(Table* t) {
  const int pending = table_write_pending(t, 0);
  int result = pending < 0 ? -1 : pending;
  if (t->count_pending && table_header_write(t, 1, 1) < 0) result = -1;
  if (file_commit(&t->file) != 0) result = -1;
  if (file_is_open(&t->memo_file.file) && file_commit(&t->memo_file.file) != 0) result = -1;
  return result;
}

int table_commit(Table* t) {
  int result = table_commit_data(t);
  if (each_index(t, index_hooks()->index_commit) < 0) result = -1;
  return result;
}
