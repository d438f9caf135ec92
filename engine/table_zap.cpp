// Emptying a table that the caller holds exclusively: the data file is cut back to its
// header, the memo file is reset to an empty one by its own codec (memofile_reset) and
// the index files are rebuilt from the (now empty) table, which leaves the tags empty.
#include <cstring>

#include "engine/table_impl.h"
#include "engine/file.h"
#include "engine/index_table.h"
#include "engine/memo.h"
#include "engine/record.h"
#include "engine/table.h"

namespace {

int empty_data_file(Table* t) {
  const char end_byte = 0x1A;
  if (file_write(&t->file, t->header_length, &end_byte, 1) != 0) return -1;
  if (file_set_length(&t->file, (int64_t)t->header_length + 1) != 0) return -1;
  t->count = 0;
  t->known_count = 0;
  return table_header_write(t, 1, 1);
}

}  // namespace

int table_zap(Table* t) {
  if (t == nullptr) return -1;
  // Nothing pending may be written back over the emptied file.
  t->changed = 0;
  if (table_write_pending(t, 1) != 0) return -1;
  if (empty_data_file(t) != 0 || memofile_reset(&t->memo_file) != 0) return -1;
  t->recno = -1;
  t->old_recno = -1;
  t->eof = 1;
  t->bof = 1;
  std::memset(t->record, ' ', (size_t)t->record_length);
  std::memset(t->old_record, ' ', (size_t)t->record_length);
  if (t->indexes.count > 0 && table_reindex(t) != 0) return -1;
  return 0;
}
