// The open table's state. Only the engine (engine/*.cpp and the engine's own
// tests and tools) includes this header; everything above the engine sees a
// `Table` only through the functions of engine/table.h and friends.
#pragma once

#include <cstdint>

#include "engine/file.h"
#include "engine/memo.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "util/list.h"

struct Table {
  ListNode link;  // place in settings->tables
  uint8_t version;
  uint8_t update_date[3];
  int32_t count;  // trusted only under the file or append lock; -1 unknown
  uint16_t header_length;
  char* record;      // record_length + 1 bytes, NUL after the record
  char* old_record;  // the record's disk image
  int32_t record_length;
  int32_t changed;
  int32_t recno;  // -1 none, 0 new record, count + 1 at the end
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
  // The keys of the record being written moved under the rebuild mark: the index locks are
  // held until the record is written (the settle_keys hook takes the marks off).
  int32_t keys_await_record;
};
