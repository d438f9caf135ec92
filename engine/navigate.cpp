// Navigation: goto, top, bottom, end, skip, seek and positions. Record order
// here; with a selected tag the keyed halves run through the index hooks.
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/table_impl.h"
#include "engine/index_hooks.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

// A negative error in the settings stops every navigation call here with -1, so nothing moves
// after an earlier failure.
bool failed(const Table* t) { return t->settings->error < 0; }

// True only when the index hooks provide selected_tag and it names a tag for this table; otherwise
// the routines below work in record-number order.
bool tag_selected(Table* t) {
  const IndexHooks* hooks = index_hooks();
  return hooks->selected_tag != nullptr && hooks->selected_tag(t) != nullptr;
}

// table_goto with the settings' report_read switched off for the call.
int goto_quietly(Table* t, int32_t n) {
  EngineSettings* s = t->settings;
  const int32_t saved = s->report_read;
  s->report_read = 0;
  const int result = table_goto(t, n);
  s->report_read = saved;
  return result;
}

}  // namespace

// A changed current record is written first, keeping record locks. If record n is not locked
// already, every lock is dropped and, with lock_on_read set, n is locked before it is read.
int table_goto(Table* t, int32_t n) {
  EngineSettings* s = t->settings;
  int result = table_write_pending(t, 0);
  if (result != 0) return result;
  if (!table_is_record_locked(t, n)) {
    if (table_unlock_all(t) < 0) return -1;
    if (s->lock_on_read) {
      result = table_lock_record(t, n);
      if (result != 0) return result;
    }
  }
  result = table_read_record(t, n);
  if (result != 0) return result;
  t->bof = 0;
  t->eof = 0;
  // A locked record's image is kept as old_record with old_locked set, so table_keep_old returns
  // at once instead of locking and reading it again before a write.
  if (table_is_record_locked(t, n)) {
    std::memcpy(t->old_record, t->record, t->record_length);
    t->old_recno = n;
    t->old_locked = 1;
  } else {
    t->old_locked = 0;
  }
  s->op_bits |= ENG_OP_GOTO;
  return 0;
}

// The pending record is written and record locks released, then recno is placed one past the last
// record with a blank image. Five records give recno 6; an empty table also sets bof. Its success
// value is ENG_EOF, not 0.
int table_go_end(Table* t) {
  const int pending = table_write_pending(t, 1);
  if (pending != 0) return pending;
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  t->recno = count + 1;
  t->eof = 1;
  if (count == 0) t->bof = 1;
  std::memset(t->record, ' ', t->record_length);
  return ENG_EOF;
}

int table_top(Table* t) {
  if (failed(t)) return -1;
  if (tag_selected(t)) return index_hooks()->tag_top(t);
  // Record 1 is tried with read reports off, so a missing record gives ENG_NOT_READ instead of an
  // error. Only when the count shows records does the goto run again, this time reporting its
  // failure.
  const int result = goto_quietly(t, 1);
  if (result != ENG_NOT_READ) return result;
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  if (count > 0) return table_goto(t, 1);
  t->bof = 1;
  return table_go_end(t);
}

int table_bottom(Table* t) {
  if (failed(t)) return -1;
  if (tag_selected(t)) return index_hooks()->tag_bottom(t);
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  if (count > 0) return table_goto(t, count);
  t->bof = 1;
  return table_go_end(t);
}

int table_skip(Table* t, int32_t n) {
  EngineSettings* s = t->settings;
  if (failed(t)) return -1;
  // A recno below 1 means there is no current record to skip from; ERR_INFO is reported only when
  // report_skip is exactly 1.
  if (t->recno < 1) {
    if (s->report_skip == 1) engine_error(s, ERR_INFO, t->file.name);
    return -1;
  }
  if (tag_selected(t)) return index_hooks()->tag_skip(t, n);

  t->bof = 0;
  // Done in 64 bits so that recno + n cannot overflow. For example, recno 3 with n -5 gives -2;
  // with 10 records the code below goes to record 1, sets bof and returns ENG_BOF.
  const int64_t target = int64_t{t->recno} + n;
  s->op_bits |= ENG_OP_SKIP_RECORD;
  if (target > 0 && target <= INT32_MAX) {
    const int result = goto_quietly(t, static_cast<int32_t>(target));
    if (result != ENG_NOT_READ) return result;
  }
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  if (count == 0) {
    const int end = table_go_end(t);
    if (end != ENG_EOF) return end;
    t->bof = 1;
  } else if (target <= count) {
    if (target > 0) return table_goto(t, static_cast<int32_t>(target));
    const int result = table_goto(t, 1);
    if (result != 0) return result;
    t->bof = 1;
    return ENG_BOF;
  }
  // A target still past the last record with a negative n sets bof and returns ENG_BOF without
  // moving. With a positive n, recno 8 plus 5 on 10 records ends at the end with ENG_EOF.
  if (n < 0) {
    t->bof = 1;
    return ENG_BOF;
  }
  return table_go_end(t);
}

int table_seek(Table* t, const char* key, int32_t length) {
  if (failed(t) || key == nullptr) return -1;
  const IndexHooks* hooks = index_hooks();
  // With no index files or no seek hook the result is ENG_NO_TAG; a null key gives -1.
  if (t->indexes.count == 0 || hooks->seek == nullptr) return ENG_NO_TAG;
  return hooks->seek(t, key, length);
}

int table_seek_string(Table* t, const char* key) {
  if (key == nullptr) return -1;
  // The length stops at the first NUL, so a key that holds NUL bytes needs table_seek with its
  // length.
  return table_seek(t, key, static_cast<int32_t>(std::strlen(key)));
}

double table_position(Table* t) {
  if (failed(t)) return -1.0;
  // End of file reports 1.1, above any fraction in range, which table_position_set maps back to
  // the end.
  if (t->eof) return 1.1;
  if (t->recno >= 1 && tag_selected(t) && index_hooks()->position != nullptr) {
    return index_hooks()->position(t);
  }
  const int32_t count = table_reccount(t);
  if (count < 0) return -1.0;
  if (count == 0 || t->recno < 1 || count == 1) return 0.0;
  // Record 1 of 5 gives 0.0, record 3 gives 0.5 and record 5 gives 1.0. Empty and one-record
  // tables give 0.0.
  return static_cast<double>(t->recno - 1) / static_cast<double>(count - 1);
}

int table_position_set(Table* t, double fraction) {
  if (failed(t)) return -1;
  if (fraction > 1.0) return table_go_end(t);
  if (fraction <= 0.0) return table_top(t);
  if (tag_selected(t) && index_hooks()->position_set != nullptr) {
    return index_hooks()->position_set(t, fraction);
  }
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  if (count == 0) return table_go_end(t);
  // Rounds to the nearest record, the inverse of table_position: 0.5 on 5 records gives floor(2 +
  // 1.5) = 3, and 1.0 gives floor(4 + 1.5) = 5.
  double target = std::floor(fraction * (count - 1) + 1.5);
  if (target > count) target = count;
  return table_goto(t, static_cast<int32_t>(target));
}
