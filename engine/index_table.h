// The keyed side of a Table: its index files and tags, tag selection, key
// maintenance on writes, keyed navigation, reindex and pack. Installs itself in
// the engine's index hooks (index_module_install; also done at start-up when
// this unit is linked).
#pragma once

#include <cstdint>

#include "engine/cdx_index.h"
#include "engine/table.h"

void index_module_install();

// Tag lookup and selection.
IndexTag* table_find_tag(Table* table, const char* name);
void table_set_tag(Table* table, IndexTag* tag);
IndexTag* table_current_tag(Table* table);
IndexTag* table_default_tag(Table* table);
IndexTag* table_next_tag(Table* table, IndexTag* tag);
IndexFile* table_index_by_name(Table* table, const char* path);

// Rebuilds every index file of the table under its locks.
int table_reindex(Table* table);

// The current record's key for a tag (in the settings' compile buffer) and
// whether the record passes the tag's filter (1, 0, or -1 on failure).
int32_t tag_eval_key(IndexTag* tag, const char** key);
int tag_filter_passes(IndexTag* tag);
// The tag's position as a fraction (the selected tag: of the current record).
double tag_position(IndexTag* tag);
// Converts seek text into the tag's key form; returns the compared length.
int tag_text_to_key(IndexTag* tag, const char* text, int32_t length, uint8_t* key);
// Refreshes the tag's file when another process changed it.
int tag_refresh(IndexTag* tag, int reposition, int accept);

// Adds tags to an open index file without touching the tags already there.
int index_add_tags(IndexFile* index, const TagDef* tags);
int index_add_tag(IndexFile* index, const TagDef* tag);

// Byte of the .dbf, outside every range of the lock scheme, that marks a table
// as open: each open (exclusive ones too) holds a shared lock on it for as long as the
// table is open; maintenance tools take a write lock on it before they work. Record
// locks without a production index reach up to 0x40000000 + 65535 * 2^31 (below
// 2^47), so the mark lies above all of them.
constexpr int64_t TABLE_OPEN_MARK = int64_t{1} << 48;
// The byte after it marks an exclusive open: exclusive opens hold a shared lock on
// it too. A process that works on a table beside others (the add-index tool)
// holds a write lock on it, so no exclusive open, which takes no locks, is in
// use at the same time.
constexpr int64_t TABLE_EXCLUSIVE_MARK = TABLE_OPEN_MARK + 1;
// Takes the shared mark (and the exclusive one for an exclusive open); -50
// recorded when a tool has the table.
int table_mark_open(Table* table);
// Takes the write lock on the exclusive mark for as long as the table is open:
// 0, or 50 when another process has the table open exclusively.
int table_claim_shared_use(Table* table);
// Takes the write lock on the mark; 0, or 50 when another process has the table open.
int table_claim_sole_use(Table* table);

// Removes the records marked deleted and rebuilds the indexes. The kept
// records go to a new file that replaces the table only when complete, so an
// interrupted pack loses or duplicates nothing.
int table_pack(Table* table);
