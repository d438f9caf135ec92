// Compound index files (.cdx) and their tags: open, create, lock, refresh,
// close, and the B+-tree operations on a tag (add, remove, seek, skip,
// positions). The byte format is engine/cdx_format.h; the bulk rebuild is
// engine/cdx_build.h; the state of files and tags is engine/cdx_index_impl.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cdx_format.h"
#include "engine/settings.h"

struct Table;
// An index file and one of its tags: opaque outside the engine (engine/cdx_index_impl.h
// holds their state); the functions below and those of engine/index_table.h work on them.
struct IndexFile;
struct IndexTag;

// One tag of a tag list given to index creation; the list ends with a null name.
struct TagDef {
  const char* name;
  const char* key_expr;
  const char* filter_expr;  // null or empty: none
  int32_t unique;           // 0, or the duplicate-key action 20, 25 or -340
  int32_t descending;       // non-zero: descending (index_tag_defs reports 10)
};

// Decoded nodes kept of a file opened shared (interior ones and changes held back).
constexpr size_t CDX_SHARED_CACHE_NODES = 4096;

// Byte locked in the .cdx while a process changes it.
constexpr int64_t CDX_LOCK_OFFSET = 0x7FFFFFFE;

// A raw tag description for indexes built without a table (tests, tools).
struct RawTagSpec {
  const char* name;
  int key_length;
  char key_type;   // C, N, D or L
  int32_t unique;  // 0 or the duplicate-key action
  int descending;
  const char* key_expr_text;  // stored in the header only
};

// Index files.
IndexFile* index_open(Table* table, const char* path);
IndexFile* index_open_raw(EngineSettings* settings, const char* path);
// Marks the file as needing a rebuild (its keys may be out of step with the table): a
// later shared open refuses it with -314 until it is rebuilt. Keeps the error state as
// it was. 0 or -1.
int index_mark_rebuild(IndexFile* index);
IndexFile* index_create(Table* table, const char* path, const TagDef* tags);
IndexFile* index_create_raw(EngineSettings* settings, const char* path, const RawTagSpec* tags,
                            int count);
int index_close(IndexFile* index);
int index_write_tags(IndexFile* index);
int index_commit(IndexFile* index);
int index_lock(IndexFile* index);
int index_unlock(IndexFile* index);
int index_is_locked(const IndexFile* index);
// Re-reads the version counter; on a change drops every cached node and
// re-positions tags that stood on a key. accept = 1 takes the new version.
int index_refresh(IndexFile* index, int reposition, int accept);
IndexTag* index_find_tag(IndexFile* index, const char* name);
// A TagDef array for all tags plus a zeroed end entry; free with index_tag_defs_free.
TagDef* index_tag_defs(IndexFile* index);
void index_tag_defs_free(TagDef* defs);
// Appends the tags another process added to the file since the directory was
// last read (taking a shared lock on the index byte when the file is not locked).
int index_pick_up_tags(IndexFile* index);
// Bumps the in-memory version counter (a change is under way).
void index_touch(IndexFile* index);
// A change of a tree failed after it had held back, written or freed a node: half a change
// must never reach the file. Drops every path and cached node (the held-back ones too),
// moves the counter and gives the file the rebuild mark.
void index_abandon_change(IndexFile* index);
// The file's tags in directory order: the first, or the one after `tag` (null at the end).
IndexTag* index_first_tag(IndexFile* index);
IndexTag* index_next_tag(IndexFile* index, IndexTag* tag);
// Pages decoded into nodes since the file was opened (the benchmarks count them).
uint64_t index_nodes_decoded(const IndexFile* index);

// Node I/O (used by the tree and the builder).
int index_read_node(IndexFile* index, IndexTag* tag, int32_t offset, CdxNode& node);
// Keeps the changed node for the next index_write_tags while the file is
// locked or exclusive; `now` (and an unlocked file) writes it at once.
int index_write_node(IndexFile* index, IndexTag* tag, CdxNode& node, bool now = false);
// Writes every changed node that is still held back.
int index_flush_nodes(IndexFile* index);
int32_t index_alloc_node(IndexFile* index);
int index_free_node(IndexFile* index, int32_t offset);

// Tags: keys are raw key bytes of the tag's key length.
// The tag's name, its key type (C, N, D or L) and its key expression as the header holds it.
const char* tag_name(const IndexTag* tag);
char tag_key_type(const IndexTag* tag);
const char* tag_key_expression(const IndexTag* tag);
// The index file the tag belongs to.
IndexFile* tag_index(const IndexTag* tag);
int tag_key_length(const IndexTag* tag);
bool tag_descending(const IndexTag* tag);
bool tag_unique(const IndexTag* tag);
int tag_add_key(IndexTag* tag, const uint8_t* key, uint32_t recno);
int tag_remove_key(IndexTag* tag, const uint8_t* key, uint32_t recno);
// 0 on (key, recno), 1 key present with another record number there, 2 not found.
int tag_position_on(IndexTag* tag, const uint8_t* key, uint32_t recno);
// Seeks the first `length` key bytes in the tag's logical order: 0 found,
// 2 positioned after, 3 nothing in that direction.
int tag_seek(IndexTag* tag, const uint8_t* key, int length);
// Moves n keys in physical order; returns the keys moved. Running out leaves
// the cursor on the physically first (last) key.
int tag_skip(IndexTag* tag, int n);
int tag_first_key(IndexTag* tag);
int tag_last_key(IndexTag* tag);
int tag_top(IndexTag* tag);
int tag_bottom(IndexTag* tag);
int tag_go_eof(IndexTag* tag);
// Record number at the cursor: -1 past the end, -2 with no path.
int32_t tag_recno(const IndexTag* tag);
const uint8_t* tag_current_key(const IndexTag* tag);
bool tag_at_end(const IndexTag* tag);
double tag_position_raw(IndexTag* tag);
int tag_set_position(IndexTag* tag, double fraction);
void tag_drop_path(IndexTag* tag);
// Counts and checks the whole tree: every key in order, sibling links, parent
// keys. Returns the number of keys or a negative error.
int64_t tag_check(IndexTag* tag);
