// The state of an index file and its tags. Only the engine's own sources (and its tests
// and tools) include this header; everything above the engine holds IndexFile* and
// IndexTag* and calls the functions of engine/cdx_index.h and engine/index_table.h.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cdx_format.h"
#include "engine/cdx_index.h"
#include "engine/cdx_node_cache.h"
#include "engine/file.h"
#include "engine/header_map.h"
#include "engine/settings.h"
#include "util/list.h"

struct Expr;

struct IndexTag {
  ListNode link;   // place in the index file's tag list
  Expr* key_expr;  // null for a directory tag or a raw-key tag
  Expr* filter_expr;
  int32_t dup_action;  // 20, 25 or -340 (used when the unique option is set)
  IndexFile* index;
  EngineSettings* settings;
  char name[CDX_NAME_MAX + 1];
  char filter_seen;
  char key_type;  // C, N, D or L
  uint8_t pad;    // pad character of the key type
  CdxTagHeader header;
  int32_t header_offset;
  int32_t root;  // cached root offset; <= 0: read from the header
  // Root first, current leaf last. A walk points at the nodes in the index file's node
  // cache, pinned there while the path holds them (no copies), or at a shared file's
  // leaf decoded into `work` (same level); a change first takes a copy of each node it
  // changes into `work` and points the path at it.
  std::vector<CdxNode*> path;
  std::vector<CdxNode> work;
  std::vector<CdxNode> spare;  // scratch nodes, kept for their memory
  bool past_end;               // the cursor stands after the last key
  // Set while a seek that searched a shared file's leaf in its page (`leaf_page`) has filled
  // in only the entry at the path leaf's cursor: the leaf is decoded whole from the page
  // before anything but that entry is read (a skip, a position), and a new leaf forgets it.
  bool leaf_partial = false;
  uint32_t leaf_last_recno = 0;  // the partly filled leaf's last record number
  uint8_t leaf_page[CDX_PAGE] = {};
};

struct IndexFile {
  ListNode link;  // place in the table's list of index files
  DiskFile file;
  Table* table;  // null for a raw index (tests, tools)
  EngineSettings* settings;
  ListHead tags;  // IndexTags in directory order
  IndexTag* directory;
  int64_t next_free;  // end of the file: where a new node goes when the free list is empty
  int32_t locked;
  int32_t read_locked;  // a shared lock taken to read a consistent tree
  uint32_t last_version;
  uint32_t version;  // in-memory counter; != last_version: the header must be written
  int32_t free_head;
  bool compound;
  uint32_t record_count_hint;  // lays out the record-number width of new leaves
  // Decoded nodes, valid for last_version. Changed nodes not yet written are
  // held back in it (with the tag's pad character) and written together before
  // the version counter, at unlock, commit, flush or close.
  CdxNodeCache cache;
  size_t cache_limit =
      32768;  // nodes kept (CDX_SHARED_CACHE_NODES when shared); a full cache gives up a quarter
  size_t page_limit = 10240;   // leaf pages kept undecoded, shared files only (5 MiB)
  uint64_t nodes_decoded = 0;  // pages decoded into nodes so far (counted for the benchmarks)
  // Nodes held back, written or freed so far: tells a tree change that failed after it
  // began to change nodes from one that failed before.
  uint64_t node_changes = 0;
  // Pages written since the held-back changes were last written whole (or the lock was
  // taken): a held-back change whose write fails before any of its pages reached the file
  // is dropped whole (the file is as it was); one that reached it partly can only be
  // marked for rebuild.
  uint64_t written_in_part = 0;
  // Tags added by another process (the add-index tool adds them while the table
  // is in use) are picked up when the version counter changes: the directory is
  // walked again when the file has grown past `directory_length`, and each new
  // tag is set up by `tag_setup` (null: raw index, nothing to pick up).
  int (*tag_setup)(IndexTag*) = nullptr;
  int64_t directory_length = 0;
  bool taking_lock = false;  // index_lock holds the lock byte but has not yet set `locked`
  // How long the file may grow: CDX_MAX_FILE (offsets are 32-bit); tests lower it to
  // reach the limit with a small file.
  int64_t size_limit = CDX_MAX_FILE;
  // The directory header carries the rebuild mark (read at open, set by index_mark_rebuild).
  bool needs_rebuild = false;
  // This handle put the rebuild mark on for a change whose record is not written yet
  // (index_mark_change); it takes it off again (index_clear_change_mark).
  bool change_marked = false;
  // The file's first page mapped shared: the version counter is read from it without a
  // system call, and still shows every other process's write at once.
  HeaderMap header_map;
};
