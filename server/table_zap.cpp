// Emptying a table: the data file is cut back to its header, the memo file to its
// 512-byte header and the index files are rebuilt from the (now empty) table.
//
// .fpt header written here (big-endian):
//   0 4 next free block: 512 / block size, at least 1
//   4 2 zero
//   6 2 block size
#include "server/table_zap.h"

#include <cstring>

#include "engine/file.h"
#include "engine/index_table.h"
#include "engine/memo.h"
#include "engine/record.h"
#include "engine/table.h"

namespace {

constexpr int64_t MEMO_HEADER_BYTES = 512;

int empty_data_file(Table* t) {
  const char end_byte = 0x1A;
  if (file_write(&t->file, t->header_length, &end_byte, 1) != 0) return -1;
  if (file_set_length(&t->file, (int64_t)t->header_length + 1) != 0) return -1;
  t->count = 0;
  t->known_count = 0;
  return table_header_write(t, 1, 1);
}

int empty_memo_file(Table* t) {
  MemoFile& memo = t->memo_file;
  if (memo.file.fd < 0) return 0;
  const int32_t block = memo.block_size > 0 ? memo.block_size : 512;
  const int32_t next = MEMO_HEADER_BYTES / block > 0 ? (int32_t)(MEMO_HEADER_BYTES / block) : 1;
  unsigned char header[8] = {};
  write_be32(header, (uint32_t)next);
  write_be16(header + 6, (uint16_t)block);
  if (file_write(&memo.file, 0, header, sizeof header) != 0) return -1;
  return file_set_length(&memo.file, MEMO_HEADER_BYTES);
}

}  // namespace

int table_zap(Table* t) {
  // Nothing pending may be written back over the emptied file.
  t->changed = 0;
  if (table_write_pending(t, 1) != 0) return -1;
  if (empty_data_file(t) != 0 || empty_memo_file(t) != 0) return -1;
  t->recno = -1;
  t->old_recno = -1;
  t->eof = 1;
  t->bof = 1;
  std::memset(t->record, ' ', (size_t)t->record_length);
  std::memset(t->old_record, ' ', (size_t)t->record_length);
  if (t->indexes.count > 0 && table_reindex(t) != 0) return -1;
  return 0;
}
