// Creating a table: the .dbf header and descriptors, the memo file, the
// production index.
#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/table_impl.h"
#include "engine/dbf_format.h"
#include "util/date.h"
#include "engine/index_hooks.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "util/field_type.h"

namespace {

// Walks the list up to its null name and refuses the first bad definition. It sums the record
// length starting from 1 (the byte before the first field) and reports whether any field is a
// memo.
int check_definitions(EngineSettings* s, const FieldDef* fields, int32_t* count,
                      int64_t* record_length, bool* has_memo) {
  *count = 0;
  *record_length = 1;
  *has_memo = false;
  // Names as the descriptors store them (10 characters, upper case): two fields that
  // would read back under one name are refused, or the second could never be reached.
  std::unordered_set<std::string> names;
  for (const FieldDef* f = fields; f->name != nullptr; f++) {
    size_t n = std::strlen(f->name);
    while (n > 0 && f->name[n - 1] == ' ') n--;
    if (n == 0) return engine_error(s, ERR_FIELD_NAME, f->name);
    if (!dbf_field_name_ok(f->name)) return engine_error(s, ERR_FIELD_NAME_FORM, f->name);
    if (dbf_check_field_def(*f) != 0) return engine_error(s, ERR_FIELD_TYPE, f->name);
    uint8_t descriptor[DBF_DESCRIPTOR_SIZE];
    dbf_encode_field(*f, descriptor);
    // The key is the DBF_FIELD_NAME_SIZE name bytes of the encoded descriptor. emplace fails on a
    // name already seen, so the first duplicate ends the walk.
    if (!names.emplace(reinterpret_cast<const char*>(descriptor), DBF_FIELD_NAME_SIZE).second)
      return engine_error(s, ERR_FIELD_DUPLICATE, f->name);
    *record_length += dbf_field_length(f->type, f->length);
    *has_memo = *has_memo || field_type_is_memo(f->type);
    ++*count;
  }
  // Both limits come from 16-bit header fields. The second guards the header length 32 * count +
  // 33 that write_dbf stores: 2047 fields give 32 * 2047 + 34 = 65538 and are refused, while 2046
  // give 65506 and pass.
  if (*record_length >= 65535) return engine_error(s, ERR_RECORD_LENGTH, nullptr);
  if (32 * int64_t{*count} + 34 >= 65535) return engine_error(s, ERR_CREATE, nullptr);
  return 0;
}

// Writes the header, one descriptor per field, then the header-end byte and the file-end byte
// through a 2048-byte sequential writer. The file holds no records.
int write_dbf(DiskFile* file, const FieldDef* fields, int32_t count, int64_t record_length,
              bool has_memo) {
  char buffer[2048];
  SeqWriter writer;
  seq_writer_init(&writer, file, 0, buffer, sizeof buffer);
  DbfHeader header{};
  header.version = has_memo ? DBF_VERSION_MEMO : DBF_VERSION_PLAIN;
  today_ymd(header.update_date);
  header.header_length = static_cast<uint16_t>(32 * count + 33);
  header.record_length = static_cast<uint16_t>(record_length);
  uint8_t bytes[DBF_HEADER_SIZE];
  dbf_encode_header(header, bytes);
  int result = seq_write(&writer, bytes, sizeof bytes);
  for (int32_t i = 0; result == 0 && i < count; i++) {
    dbf_encode_field(fields[i], bytes);
    result = seq_write(&writer, bytes, sizeof bytes);
  }
  const uint8_t tail[2] = {DBF_HEADER_END, DBF_FILE_END};
  if (result == 0) result = seq_write(&writer, tail, sizeof tail);
  if (result == 0) result = seq_writer_flush(&writer);
  return result;
}

}  // namespace

Table* table_create(EngineSettings* s, const char* path, const FieldDef* fields,
                    const TagDef* tags) {
  if (s == nullptr || s->error < 0 || path == nullptr || fields == nullptr) return nullptr;
  int32_t count = 0;
  int64_t record_length = 0;
  bool has_memo = false;
  if (check_definitions(s, fields, &count, &record_length, &has_memo) != 0) return nullptr;
  // Tags need the index module's create hook. Without it the call is refused before any file is
  // made.
  if (tags != nullptr && index_hooks()->index_create == nullptr) {
    engine_error(s, ERR_PARAMETER, path);
    return nullptr;
  }

  // The files are created under their lower-cased names (file_create).
  TableFileNames names;
  if (table_file_names(path, 1, &names) != 0) {
    engine_error(s, ERR_CREATE, path);
    return nullptr;
  }
  const char* name = names.data;
  DiskFile file;
  if (file_create(&file, s, name, 0) != 0) return nullptr;
  const int written = write_dbf(&file, fields, count, record_length, has_memo);
  file_close(&file);
  // A failed write, or an error left pending, removes the half-written .dbf. The error is cleared
  // around file_remove and put back afterwards; a failure that recorded nothing becomes ERR_WRITE.
  if (written != 0 || s->error < 0) {
    const ErrorCode error = s->error;
    s->error = 0;
    file_remove(name);
    s->error = error < 0 ? error : ERR_WRITE;
    return nullptr;
  }

  if (has_memo) {
    MemoFile memo;
    const int created = memofile_create(&memo, s, nullptr, names.memo);
    // The memo file is only created and closed here. table_open opens it again because memo fields
    // exist.
    if (created == 0) memofile_close(&memo);
    // On failure only the .dbf is removed here, and an unrecorded failure becomes ERR_CREATE.
    if (created != 0 || s->error != 0) {
      const ErrorCode error = s->error;
      s->error = 0;
      file_remove(name);
      s->error = error != 0 ? error : ERR_CREATE;
      return nullptr;
    }
  }

  // Open exactly the files just made.
  Table* t = table_open(s, name);
  if (t == nullptr || tags == nullptr) return t;
  const char* index_name = names.index;
  // If the index cannot be made, the open table is closed with the error saved around table_close.
  // The .dbf and the memo file made above stay on disk.
  if (index_hooks()->index_create(t, index_name, tags) == nullptr) {
    const ErrorCode error = s->error < 0 ? s->error : ERR_INDEX_FILE;
    s->error = 0;
    table_close(t);
    s->error = error;
    return nullptr;
  }
  // Its result is not checked: a table with its index is returned either way.
  table_flush_unlock(t);
  return t;
}
