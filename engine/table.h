// An open .dbf table: header fields, record buffers, field descriptors, memo
// states, lock state and the list of open index files.
#pragma once

#include <cstdint>

#include "engine/file.h"
#include "util/list.h"
#include "engine/memo.h"
#include "engine/settings.h"

struct Table;
struct MemoField;
// Index files and tags are defined by the index module. Every IndexFile and
// IndexTag begins with an ListNode (its place in Table::indexes and in the
// file's tag list).
struct IndexFile;
struct IndexTag;
struct TagDef;

struct FieldDesc {
  char name[11];     // upper case, NUL-terminated
  int32_t length;
  int32_t decimals;
  int32_t type;      // upper-case type letter
  int32_t offset;    // position in the record; the first field is at 1
  Table* table;
  MemoField* memo;   // null for non-memo fields
};

struct MemoField {
  int32_t changed;     // assigned and not yet written
  int32_t must_load;   // must be read from the memo file before use
  char* value;         // shared empty text while no buffer is owned
  int32_t value_length;
  int32_t value_size;  // bytes owned in `value`, 0 for none
  FieldDesc* field;
};

// One entry of the field list given to table_create; the list ends with a null name.
struct FieldDef {
  const char* name;
  char type;
  int32_t length;
  int32_t decimals;
};

struct Table {
  ListNode link;  // place in settings->tables
  uint8_t version;
  uint8_t update_date[3];
  int32_t count;    // trusted only under the file or append lock; -1 unknown
  uint16_t header_length;
  char* record;      // record_length + 1 bytes, NUL after the record
  char* old_record;  // the record's disk image
  int32_t record_length;
  int32_t changed;
  int32_t recno;     // -1 none, 0 new record, count + 1 at the end
  int32_t old_recno;
  DiskFile file;
  char alias[11];
  int8_t old_locked;
  EngineSettings* settings;
  int8_t production;  // header byte 28 as read
  FieldDesc* fields;
  int32_t field_count;
  MemoField* memos;
  int32_t memo_count;
  int32_t lock_slot;
  int32_t* locked;
  int32_t locked_capacity;
  int32_t locked_count;
  int32_t file_locked;
  int32_t append_locked;
  int32_t header_dirty;
  ListHead indexes;  // open IndexFiles; current = file of the selected tag
  int32_t bof;
  int32_t eof;
  MemoFile memo_file;  // file.fd is -1 when the table has none
  int32_t known_count;
  int32_t count_pending;  // appended while exclusive: the header's count is still to be written
};

// Header byte 28: bit 0x01 marks a production index (other bits, e.g. 0x02 for
// memos set by other writers, are ignored).
constexpr uint8_t DBF_FLAG_PRODUCTION = 0x01;

Table* table_create(EngineSettings* settings, const char* path, const FieldDef* fields,
                    const TagDef* tags);
Table* table_open(EngineSettings* settings, const char* path);
ErrorCode table_close(Table* table);
int table_header_write(Table* table, int date_flag, int count_flag);
// Removes every record (the data file keeps its header and the end byte), resets the memo
// file (memofile_reset) and rebuilds every index file, which leaves the tags empty. The
// caller holds the table exclusively. 0, or -1 with the engine's error recorded.
int table_zap(Table* table);
int64_t table_record_offset(const Table* table, int64_t n);
int32_t table_field_count(const Table* table);
// True when the table's header marks a production index (decides the lock offsets).
bool table_has_production(const Table* table);
// Sets or clears the production-index bit in header byte 28 on disk and in memory.
int table_set_production(Table* table, int on);
