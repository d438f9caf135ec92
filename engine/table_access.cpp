// What the layers above the engine may read and change of an open table: its
// facts, its record buffer as a whole, its place, its index files and the
// files it has open. Everything else of a Table stays inside the engine.
#include <cstring>

#include "engine/table_impl.h"
#include "engine/cdx_index.h"
#include "engine/cdx_index_impl.h"
#include "engine/record.h"

EngineSettings* table_settings(const Table* t) { return t->settings; }

const char* table_path(const Table* t) { return t->file.name; }

void table_set_alias(Table* t, const char* alias) {
  // Zeroing first means no bytes of a longer previous alias survive the copy. A null alias leaves
  // it empty.
  std::memset(t->alias, 0, sizeof t->alias);
  bounded_copy(t->alias, alias != nullptr ? alias : "", sizeof t->alias);
}

int32_t table_record_length(const Table* t) { return t->record_length; }

int table_at_end(const Table* t) { return t->eof; }

int table_holds_file_lock(const Table* t) { return t->file_locked; }

const char* table_record_bytes(const Table* t) { return t->record; }

void table_set_record(Table* t, const char* image, int changed) {
  // Exactly record_length bytes are copied, so the NUL after the record is untouched.
  std::memcpy(t->record, image, static_cast<size_t>(t->record_length));
  t->changed = changed;
}

int table_changed(const Table* t) { return t->changed; }

void table_set_changed(Table* t, int changed) { t->changed = changed; }

void table_save_place(const Table* t, TablePlace* place) {
  place->recno = t->recno;
  place->changed = t->changed;
  place->eof = t->eof;
  place->bof = t->bof;
  place->record.assign(t->record, static_cast<size_t>(t->record_length));
}

void table_restore_place(Table* t, const TablePlace& place) {
  if (place.record.size() != static_cast<size_t>(t->record_length)) return;
  // When the table has moved, the buffer's pending change is dropped before table_goto so the move
  // does not write it. recno is then set to the saved value even when it is 0 (new record) or -1
  // (none), which table_goto is never asked for.
  if (t->recno != place.recno) {
    t->changed = 0;
    if (place.recno > 0) table_goto(t, place.recno);
    t->recno = place.recno;
  }
  // The saved image and marks are put back after the goto, which would otherwise have replaced the
  // buffer with the disk record.
  std::memcpy(t->record, place.record.data(), place.record.size());
  t->changed = place.changed;
  t->eof = place.eof;
  t->bof = place.bof;
}

IndexFile* table_first_index(Table* t) { return static_cast<IndexFile*>(list_first(&t->indexes)); }

IndexFile* table_next_index(Table* t, IndexFile* index) {
  return static_cast<IndexFile*>(list_next(&t->indexes, index));
}

int32_t table_index_count(const Table* t) { return t->indexes.count; }

int32_t table_tag_count(Table* t) {
  // Sums tags.count over the open index files in list order.
  int32_t n = 0;
  for (IndexFile* f = table_first_index(t); f != nullptr; f = table_next_index(t, f))
    n += f->tags.count;
  return n;
}

int table_each_file(Table* t, int parts, int (*visit)(DiskFile*, void*), void* context) {
  // Each part is visited only when its file is open. A failed visit marks the result without
  // skipping the remaining files.
  int result = 0;
  if ((parts & TABLE_DATA_FILE) && file_is_open(&t->file) && visit(&t->file, context) < 0)
    result = -1;
  if ((parts & TABLE_MEMO_FILE) && file_is_open(&t->memo_file.file) &&
      visit(&t->memo_file.file, context) < 0) {
    result = -1;
  }
  if (parts & TABLE_INDEX_FILES) {
    for (IndexFile* f = table_first_index(t); f != nullptr; f = table_next_index(t, f)) {
      if (file_is_open(&f->file) && visit(&f->file, context) < 0) result = -1;
    }
  }
  return result;
}
