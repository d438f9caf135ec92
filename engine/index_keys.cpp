// Key maintenance on record writes: the keys of an appended record go into
// every tag; a rewritten record moves its keys; a unique-key failure puts
// every tag back as it was.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/table_impl.h"
#include "engine/cdx_tree_internal.h"
#include "engine/file_fault.h"
#include "engine/index_hooks.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

template <class F>
void for_each_tag(Table* t, F f) {
  for (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index)))
    for (IndexTag* tag = static_cast<IndexTag*>(list_first(&index->tags)); tag;
         tag = static_cast<IndexTag*>(list_next(&index->tags, tag)))
      if (!f(tag)) return;
}

std::vector<IndexTag*> all_tags(Table* t) {
  std::vector<IndexTag*> tags;
  for_each_tag(t, [&](IndexTag* tag) {
    tags.push_back(tag);
    return true;
  });
  return tags;
}

// Pages set aside per tag before a record's keys change: the nodes that splits up to the
// root (and a new root) can take in any tree this format can hold.
constexpr int64_t RESERVED_PAGES_PER_TAG = 8;

// Sets aside, in every index file of the table, the space the key changes of one record
// may need (of `records` records: a split up to the root for the first, a leaf and its
// parent for each further one), so that a full disk or a file at its size limit stops
// the write before any node changes (the index files are locked). 0 or -1 (ERR_WRITE or
// ERR_INDEX_FULL recorded). Pages on the free list are not counted: the limit is met a
// little early.
int reserve_key_space(Table* t, int32_t records = 1) {
  const int64_t per_tag = RESERVED_PAGES_PER_TAG + 2 * int64_t{records > 1 ? records - 1 : 0};
  for (auto* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index))) {
    const int64_t pages = per_tag * (index->tags.count > 0 ? index->tags.count : 1);
    if (index->next_free + pages * CDX_PAGE > index->size_limit) {
      engine_error(t->settings, ERR_INDEX_FULL, index->file.name);
      return -1;
    }
    if (file_reserve(&index->file, index->next_free, pages * CDX_PAGE) != 0) return -1;
  }
  return 0;
}

// A key change that could be neither finished nor taken back leaves the index files out
// of step with the table: each is marked, so that every later open says it must be
// rebuilt.
void mark_for_rebuild(Table* t) {
  for (auto* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index)))
    index_mark_rebuild(index);
}

// One tag's key of a record image, with whether the image passes the filter. Held in
// place (a key is at most CDX_MAX_KEY bytes): a record write allocates nothing for it.
struct TagKey {
  bool pass = false;
  int length = 0;
  std::array<uint8_t, CDX_MAX_KEY> bytes{};
  const uint8_t* data() const { return bytes.data(); }
  bool operator==(const TagKey& o) const {
    return length == o.length &&
           std::memcmp(bytes.data(), o.bytes.data(), static_cast<size_t>(length)) == 0;
  }
};

int key_of(IndexTag* tag, TagKey& out) {
  int pass = tag_filter_passes(tag);
  if (pass < 0) return -1;
  out.pass = pass != 0;
  out.length = 0;
  if (!out.pass) return 0;
  const char* key;
  if (tag_eval_key(tag, &key) < 0) return -1;
  out.length = std::min(tag_key_length(tag), CDX_MAX_KEY);
  std::memcpy(out.bytes.data(), key, static_cast<size_t>(out.length));
  return 0;
}

// Evaluates with old_record standing in for the record buffer.
int old_key_of(Table* t, IndexTag* tag, TagKey& out) {
  std::swap(t->record, t->old_record);
  int r = key_of(tag, out);
  std::swap(t->record, t->old_record);
  return r;
}

// Puts (key, recno) into a tag or takes it out. The test builds' seam can fail the step
// as a failing index write does.
int key_step(IndexTag* tag, bool add, const uint8_t* key, uint32_t recno) {
  if (file_fault_key_step()) {
    engine_error(tag->settings, ERR_WRITE, tag->index->file.name);
    return -1;
  }
  return add ? tag_add_key(tag, key, recno) : tag_remove_key(tag, key, recno);
}

// Primitive changes made to the tags, so that a failure can put them back. The first
// few are kept in place (a key update of one tag makes two).
struct UndoLog {
  struct Op {
    IndexTag* tag;
    bool added;
    TagKey key;
    uint32_t recno;
  };
  static constexpr int kInPlace = 2;
  Op first[kInPlace];
  int count = 0;
  std::vector<Op> more;

  Op& at(int i) { return i < kInPlace ? first[i] : more[static_cast<size_t>(i - kInPlace)]; }
  void note(IndexTag* tag, bool added, const TagKey& key, uint32_t recno) {
    if (count < kInPlace)
      first[count] = {tag, added, key, recno};
    else
      more.push_back({tag, added, key, recno});
    ++count;
  }
  int add(IndexTag* tag, const TagKey& key, uint32_t recno) {
    int r = key_step(tag, true, key.data(), recno);
    if (r == 0) note(tag, true, key, recno);
    return r;
  }
  int remove(IndexTag* tag, const TagKey& key, uint32_t recno) {
    int r = key_step(tag, false, key.data(), recno);
    if (r == 0) note(tag, false, key, recno);
    return r;
  }
  // Runs every step, newest first, whatever an earlier step returned (each starts with
  // the error state clear); the error that led here is kept. 0, or -1 when a step failed.
  int undo(Table* t) {
    ErrorCode saved = engine_set_error(t->settings, 0);
    int result = 0;
    for (int i = count - 1; i >= 0; --i) {
      Op& op = at(i);
      int r = key_step(op.tag, !op.added, op.key.data(), op.recno);
      if (engine_set_error(t->settings, 0) < 0 || r < 0) result = -1;
    }
    count = 0;
    more.clear();
    engine_set_error(t->settings, saved);
    return result;
  }
};

// Adds (key, n) to a tag. A unique tag that keeps silently the first of
// equal keys holds the lowest record number of each key, as a rebuild does.
int add_entry(IndexTag* tag, const TagKey& key, uint32_t n, UndoLog& log) {
  int r = log.add(tag, key, n);
  if (r != ENG_UNIQUE_SKIP) return r;
  if (tag_seek(tag, key.data(), tag_key_length(tag)) != 0) return r;
  uint32_t holder = static_cast<uint32_t>(tag_recno(tag));
  if (holder <= n) return r;
  if (log.remove(tag, key, holder) != 0) return -1;
  r = log.add(tag, key, n);
  return r == 0 ? ENG_UNIQUE_SKIP : r;
}

// Removes (key, n). In a unique tag another record with the same key (left
// out when it was written) does not take the key's place: finding one would
// read the whole table. The tag holds the key again after a rebuild.
int remove_entry(IndexTag* tag, const TagKey& key, uint32_t n, UndoLog& log) {
  int r = log.remove(tag, key, n);
  return r < 0 ? r : 0;
}

// Puts the record's keys into every tag. With `only_missing` (an append killed after its
// record was written and before its keys were) a key the tag already holds stays, and a
// key a unique tag refuses stays out, as it would have for the append itself.
int add_record_keys(Table* t, bool only_missing) {
  if (reserve_key_space(t) != 0) return -1;
  UndoLog log;
  const uint32_t n = static_cast<uint32_t>(t->recno);
  for (IndexTag* tag : all_tags(t)) {
    TagKey k;
    int r = key_of(tag, k);
    if (r == 0 && k.pass && only_missing) {
      r = tag_position_on(tag, k.data(), n);
      r = r == 1 || r == 2 ? add_entry(tag, k, n, log) : r;
    } else if (r == 0 && k.pass) {
      r = add_entry(tag, k, n, log);
    }
    if (r == 0 || r == ENG_UNIQUE_SKIP || (only_missing && r == ENG_UNIQUE_REJECT)) continue;
    // 20 or an error: take out what was put in, newest first.
    if (log.undo(t) != 0) mark_for_rebuild(t);
    return only_missing ? -1 : r;
  }
  return 0;
}

int hook_add_keys(Table* t) { return add_record_keys(t, false); }
int hook_restore_keys(Table* t) { return add_record_keys(t, true); }

// Takes the record's keys out of every tag, each tag tried whatever an earlier one
// returned; the first error is the one kept.
int hook_remove_keys(Table* t) {
  int result = 0;
  ErrorCode first = 0;
  UndoLog log;
  for (IndexTag* tag : all_tags(t)) {
    TagKey k;
    int r = key_of(tag, k);
    if (r == 0 && k.pass) r = remove_entry(tag, k, static_cast<uint32_t>(t->recno), log);
    const ErrorCode error = engine_set_error(t->settings, 0);
    if (r < 0 || error < 0) result = -1;
    if (first == 0 && error < 0) first = error;
  }
  engine_set_error(t->settings, first);
  if (result != 0) mark_for_rebuild(t);
  return result;
}

// Takes out of every tag the keys that name records past `count` (a table file cut inside
// or before its last records while its header still counts them), so that no record number
// an append takes is named by a key already. Walks every tag whole: a table is cut only by
// damage. 0, or -1 after an error. The engine holds the index locks.
int hook_remove_keys_past(Table* t, int32_t count) {
  if (reserve_key_space(t) != 0) return -1;
  for (IndexTag* tag : all_tags(t)) {
    std::vector<std::pair<TagKey, uint32_t>> past;
    const int kl = std::min(tag_key_length(tag), CDX_MAX_KEY);
    for (int r = tag_first_key(tag); r == 0; r = tag_skip(tag, 1) == 1 ? 0 : 1) {
      const int32_t n = tag_recno(tag);
      if (n <= count) continue;
      TagKey k;
      k.pass = true;
      k.length = kl;
      std::memcpy(k.bytes.data(), tag_current_key(tag), static_cast<size_t>(kl));
      past.emplace_back(k, static_cast<uint32_t>(n));
    }
    if (t->settings->error < 0) return -1;
    for (const auto& [key, n] : past) {
      if (key_step(tag, false, key.data(), n) < 0) {
        mark_for_rebuild(t);
        return -1;
      }
    }
  }
  return 0;
}

std::vector<IndexFile*> index_files(Table* t) {
  std::vector<IndexFile*> files;
  for (auto* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index)))
    files.push_back(index);
  return files;
}

// The key change of a record write reaches the index files, under the lock, before the
// record and under each file's rebuild mark (mark_key_changes): a stop from here until
// the record is written leaves the files marked. 0, the locks kept for the record;
// kMarkRefused when a mark could not be put on (nothing of the change was written, the
// marks already on are taken off again once the change is taken back: settle_marks); or
// kChangeFailed, nothing to take back in memory: a file whose write failed before any of
// its pages went is as it was (its mark goes), every other one keeps its mark.
constexpr int kMarkRefused = -1;
constexpr int kChangeFailed = -2;

int write_change_marked(Table* t) {
  const std::vector<IndexFile*> files = index_files(t);
  for (IndexFile* index : files)
    if (index_mark_change(index) != 0) return kMarkRefused;
  for (size_t i = 0; i < files.size(); ++i) {
    if (index_write_tags(files[i]) == 0) continue;
    const ErrorCode error = engine_set_error(t->settings, 0);
    for (size_t j = 0; j < files.size(); ++j) {
      if (j == i)
        index_clear_change_mark(files[j]);
      else
        index_keep_change_mark(files[j]);
      engine_set_error(t->settings, 0);
    }
    engine_set_error(t->settings, error);
    return kChangeFailed;
  }
  return 0;
}

// Writes what the files still hold back and takes off the marks of those now whole; a file
// whose write fails keeps its mark. The error that came first is kept. 0 or -1.
int settle_marks(Table* t) {
  EngineSettings* s = t->settings;
  ErrorCode first = engine_set_error(s, 0);
  int result = 0;
  for (IndexFile* index : index_files(t)) {
    if (!index->change_marked) continue;
    if (index_write_tags(index) != 0) {
      index_keep_change_mark(index);
      result = -1;
    } else {
      index_clear_change_mark(index);  // one that stays is reported by every later open
    }
    const ErrorCode error = engine_set_error(s, 0);
    if (result != 0 && first == 0) first = error;
  }
  engine_set_error(s, first);
  return result;
}

int hook_update_keys(Table* t, int32_t n) {
  if (t->indexes.count == 0) return 0;
  if (table_load_old(t, n) != 0) return -1;
  if (std::memcmp(t->record, t->old_record, t->record_length) == 0) return 0;
  // Tags that another process added are maintained too: a changed version
  // counter brings them in before the tag list is taken.
  if (!table_indexes_locked(t)) {
    for (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
         index = static_cast<IndexFile*>(list_next(&t->indexes, index)))
      if (index_refresh(index, 1, 1) != 0) return -1;
  }
  const int32_t saved_recno = t->recno;
  t->recno = n;
  bool took_locks = false;
  bool reserved = false;
  UndoLog log;
  int result = 0;
  for (IndexTag* tag : all_tags(t)) {
    TagKey new_key, old_key;
    if (key_of(tag, new_key) != 0 || old_key_of(t, tag, old_key) != 0) {
      result = -1;
      break;
    }
    if (new_key.pass == old_key.pass && new_key == old_key) continue;
    if (!took_locks && !table_indexes_locked(t)) {
      result = table_lock_indexes(t);
      if (result != 0) break;
      took_locks = true;
    }
    if (!reserved) {
      if (reserve_key_space(t) != 0) {
        result = -1;
        break;
      }
      reserved = true;
    }
    if (old_key.pass && remove_entry(tag, old_key, static_cast<uint32_t>(n), log) < 0) {
      result = -1;
      break;
    }
    if (new_key.pass) {
      int r = add_entry(tag, new_key, static_cast<uint32_t>(n), log);
      if (r != 0 && r != ENG_UNIQUE_SKIP) {
        result = r == ENG_UNIQUE_REJECT || r == ERR_UNIQUE ? r : -1;
        break;
      }
    }
  }
  int marked = 0;
  if (result == 0 && took_locks && log.count > 0 && t->settings->mark_key_changes) {
    marked = write_change_marked(t);
    if (marked == 0) {
      t->keys_await_record = 1;
      t->recno = saved_recno;
      t->old_recno = -1;
      return 0;
    }
    result = -1;
  }
  // A change that failed on its way to the files is not taken back over them.
  if (result != 0 && marked != kChangeFailed && log.undo(t) != 0) {
    mark_for_rebuild(t);
    if (result > 0) result = -1;
  }
  if (marked == kMarkRefused) settle_marks(t);
  if (took_locks && table_unlock_indexes(t) != 0 && result == 0) result = -1;
  t->recno = saved_recno;
  t->old_recno = -1;
  return result;
}

// After the record write that a marked key change waited for (the keys moved back by the
// record layer when that write failed): what is still held back is written, each file
// whose change is whole loses its mark, and the index locks go. The error that came
// first is kept. 0, or -1 when a file keeps its mark because of a failed write.
int hook_settle_keys(Table* t) {
  if (!t->keys_await_record) return 0;
  t->keys_await_record = 0;
  EngineSettings* s = t->settings;
  int result = settle_marks(t);
  ErrorCode first = engine_set_error(s, 0);
  if (table_unlock_indexes(t) != 0) {
    const ErrorCode error = engine_set_error(s, 0);
    if (first == 0) first = error;
    result = -1;
  }
  engine_set_error(s, first);
  return result;
}

// The space of `records` records' key changes, under the index locks (which give the
// files' current ends).
int hook_reserve_keys(Table* t, int32_t records) {
  if (t->indexes.count == 0 || records <= 0) return 0;
  const bool took = !table_indexes_locked(t);
  if (took && table_lock_indexes(t) != 0) return -1;
  int result = reserve_key_space(t, records);
  if (took && table_unlock_indexes(t) != 0 && result == 0) result = -1;
  return result;
}

}  // namespace

void index_keys_hooks(IndexHooks* hooks) {
  hooks->reserve_keys = hook_reserve_keys;
  hooks->add_keys = hook_add_keys;
  hooks->remove_keys = hook_remove_keys;
  hooks->restore_keys = hook_restore_keys;
  hooks->remove_keys_past = hook_remove_keys_past;
  hooks->update_keys = hook_update_keys;
  hooks->settle_keys = hook_settle_keys;
  hooks->mark_rebuild = mark_for_rebuild;
}
