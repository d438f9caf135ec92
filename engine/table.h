// An open .dbf table, as the layers above the engine see it: an opaque handle
// and the operations on it. Its state (header fields, record buffers, field
// descriptors, memo states, lock state, the open index files) is the engine's
// own (engine/table_impl.h); nothing outside the engine reads or writes it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file.h"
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
  char name[11];  // upper case, NUL-terminated
  int32_t length;
  int32_t decimals;
  int32_t type;    // upper-case type letter
  int32_t offset;  // position in the record; the first field is at 1
  Table* table;
  MemoField* memo;  // null for non-memo fields
};

struct MemoField {
  int32_t changed;    // assigned and not yet written
  int32_t must_load;  // must be read from the memo file before use
  char* value;        // shared empty text while no buffer is owned
  int32_t value_length;
  int32_t value_size;  // bytes owned in `value`, 0 for none
  FieldDesc* field;
  int32_t place_at;  // the block the next write of the value must take (memo_assign_at), 0 none
};

// One entry of the field list given to table_create; the list ends with a null name.
struct FieldDef {
  const char* name;
  char type;
  int32_t length;
  int32_t decimals;
};

// Header byte 28: bit 0x01 marks a production index (other bits, e.g. 0x02 for
// memos set by other writers, are ignored).
constexpr uint8_t DBF_FLAG_PRODUCTION = 0x01;

Table* table_create(EngineSettings* settings, const char* path, const FieldDef* fields,
                    const TagDef* tags);
Table* table_open(EngineSettings* settings, const char* path);
// Testing: called by table_open between opening the data file and marking it open (null
// in normal operation), so that a test can act in that gap.
extern void (*table_open_unmarked_hook)();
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

// What the layers above the engine may know of an open table.
EngineSettings* table_settings(const Table* table);
// The .dbf's path as it was opened.
const char* table_path(const Table* table);
// Sets the alias (at most 10 characters are kept).
void table_set_alias(Table* table, const char* alias);
int32_t table_record_length(const Table* table);
// The flag as the last move left it; table_eof (engine/record.h) also reports a
// pending error, this does not.
int table_at_end(const Table* table);
// Whether this handle took the whole-file lock (table_lock_file); an exclusive open,
// which takes no locks, has not (table_is_file_locked counts it as locked).
int table_holds_file_lock(const Table* table);

// The current record buffer: record length bytes (a NUL follows them).
const char* table_record_bytes(const Table* table);
// Copies a whole record image (record length bytes) into the buffer and sets its
// changed mark to `changed` (1: to be written by the next write or flush).
void table_set_record(Table* table, const char* image, int changed);
// Whether the buffer holds changes not yet written.
int table_changed(const Table* table);
// Sets the buffer's changed mark: 0 drops it (nothing is written for the buffer, which
// keeps its bytes), 1 has the buffer written by the next write or flush.
void table_set_changed(Table* table, int changed);

// A table's place (current record, end flags) and its record buffer with the buffer's
// changed mark, set aside while a nested piece of work moves the table.
struct TablePlace {
  int32_t recno = -1;
  int32_t changed = 0;
  int32_t eof = 0;
  int32_t bof = 0;
  std::string record;
};
void table_save_place(const Table* table, TablePlace* place);
// Puts the table back where table_save_place found it: back on the record (whatever was
// left unwritten in the buffer meanwhile is dropped, not written), then the saved
// buffer, its changed mark and the end flags. Nothing when the record length differs.
void table_restore_place(Table* table, const TablePlace& place);

// The table's open index files in their order; null after the last.
IndexFile* table_first_index(Table* table);
IndexFile* table_next_index(Table* table, IndexFile* index);
int32_t table_index_count(const Table* table);
// The number of tags in all open index files.
int32_t table_tag_count(Table* table);

// Parts of a table for table_each_file.
constexpr int TABLE_DATA_FILE = 1;
constexpr int TABLE_MEMO_FILE = 2;
constexpr int TABLE_INDEX_FILES = 4;
constexpr int TABLE_ALL_FILES = TABLE_DATA_FILE | TABLE_MEMO_FILE | TABLE_INDEX_FILES;
// Calls `visit` on each open file of the chosen parts (the .dbf, the .fpt, each .cdx in
// order); a negative return does not stop the others. 0, or -1 when a visit returned < 0.
int table_each_file(Table* table, int parts, int (*visit)(DiskFile* file, void* context),
                    void* context);
