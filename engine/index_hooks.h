// Where the index module plugs into the table engine.
//
// The record layer keeps a table's keys current and follows a selected tag
// through these function pointers. The index module fills them once at start-up
// with index_hooks_install(); while a pointer is null the engine behaves as for
// a table without index files (record order, no key maintenance, seek gives 80).
//
// Contracts:
// - IndexFile objects live in Table::indexes (each begins with an ListNode);
//   index_open / index_create append the file there, index_close removes it.
// - add_keys: add the current record's key (record number table->recno) to every
//   tag; 0 or 25 is success; on 20 or an error, remove what was added (tags in
//   reverse order) and return that result. The engine holds the index locks.
// - remove_keys: remove the current record's key (table->recno) from every tag;
//   used when an append fails after add_keys succeeded.
// - update_keys: the keyed part of writing record n: load the disk image
//   (table_load_old), compare old and new keys and filters per tag, lock the
//   index files when something changes, remove/add keys, undo exactly what was
//   done on 20/-340 (25 counts as success), release the index locks it took.
//   The engine has already locked record n and cleared bof/eof.
//   With the table's settings' mark_key_changes on, in a shared table, it keeps the index
//   locks it took when keys moved, their change already written under the rebuild mark,
//   and sets table->keys_await_record: the engine writes the record and then calls
// - settle_keys: after the record write that keys_await_record waited for (or its failure,
//   the keys moved back): whatever is still held back is written, the marks go where
//   the files are whole (they stay where not) and the index locks are released. 0 or -1.
// - restore_keys: add every key of the current record (table->recno) that its tag lacks
//   (an append killed after its record was written and before its keys were); keys that
//   are there stay. 0, or -1 after an error. The engine holds the index locks.
// - remove_keys_past: remove from every tag the keys whose record number is above `count`
//   (records a cut file no longer holds, before an append takes their numbers again).
//   0, or -1 after an error. The engine holds the index locks.
// - reserve_keys: set aside, in every index file of the table, the space that the key
//   changes of `records` records may need (taking and giving back the index locks when
//   the caller does not hold them); 0, -1 with ERR_WRITE recorded (a full disk), or the
//   index lock's condition when it is not granted.
// - selected_tag: the selected tag or null (record order).
// - tag_top / tag_bottom / tag_skip / seek / position / position_set: the keyed
//   halves of table_top, table_bottom, table_skip, table_seek, table_position and
//   table_position_set, called only when selected_tag() is not null (seek: when
//   the table has any tag; it picks the default tag itself and returns 80 when
//   there is none). They move the table with table_goto / table_go_end.
#pragma once

#include <cstdint>

struct Table;
struct IndexFile;
struct IndexTag;
struct TagDef;

struct IndexHooks {
  // Index files.
  IndexFile* (*index_open)(Table* table, const char* path);
  IndexFile* (*index_create)(Table* table, const char* path, const TagDef* tags);
  int (*index_close)(IndexFile* index);
  int (*index_write_tags)(IndexFile* index);
  int (*index_commit)(IndexFile* index);
  int (*index_lock)(IndexFile* index);
  int (*index_unlock)(IndexFile* index);
  int (*index_is_locked)(const IndexFile* index);

  // Key maintenance.
  int (*add_keys)(Table* table);
  int (*remove_keys)(Table* table);
  int (*update_keys)(Table* table, int32_t n);
  int (*settle_keys)(Table* table);
  int (*reserve_keys)(Table* table, int32_t records);
  int (*restore_keys)(Table* table);
  int (*remove_keys_past)(Table* table, int32_t count);
  // Marks every index file of the table for rebuild (keys out of step with the records).
  void (*mark_rebuild)(Table* table);

  // Keyed navigation.
  IndexTag* (*selected_tag)(Table* table);
  int (*tag_top)(Table* table);
  int (*tag_bottom)(Table* table);
  int (*tag_skip)(Table* table, int32_t n);
  int (*seek)(Table* table, const char* key, int32_t length);
  double (*position)(Table* table);
  int (*position_set)(Table* table, double fraction);
};

// Installs the hooks (copied); null restores the empty set.
void index_hooks_install(const IndexHooks* hooks);
// The installed hooks; never null (all pointers null when none are installed).
const IndexHooks* index_hooks();
