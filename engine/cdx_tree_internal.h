// Internal interface between the index-file, tree, build and table-glue units.
#pragma once

#include "engine/cdx_index.h"
#include "engine/cdx_index_impl.h"

// A node read on the way down did not match its parent: another process was
// changing the tree. Never returned to callers outside the index module.
constexpr int CDX_STALE = 1000;
// index_pin_node handed back a shared file's leaf page undecoded.
constexpr int CDX_LEAF_PAGE = 1001;

IndexTag* cdx_tag_new(IndexFile* index, const char* name, char type, int key_length);
void cdx_tag_set_type(IndexTag* tag, char type);
// Frees a tag's compiled expressions (table glue).
void cdx_tag_release_exprs(IndexTag* tag);
IndexFile* cdx_open_file(EngineSettings* settings, Table* table, const char* path,
                         int (*setup)(IndexTag*));
int cdx_close_file(IndexFile* index);
// The rebuild mark around a record write (mark_key_changes): under the lock of a shared
// file, before the change held back for the record reaches the file, index_mark_change
// puts the mark on (a file that has it already keeps it, and is taken as needing a
// rebuild). index_clear_change_mark takes it off once the change and the record are both
// written (or both as they were); index_keep_change_mark leaves it on, for good. Unlocking
// a file that still carries such a mark keeps it. 0, or -1 with the error recorded (a mark
// that cannot be taken off stays: every later open refuses the file).
int index_mark_change(IndexFile* index);
int index_clear_change_mark(IndexFile* index);
void index_keep_change_mark(IndexFile* index);
// Whether the rebuild mark that the open read stands: read again under a shared lock of
// the file (a writer in the middle of a marked change holds the file's lock and takes the
// mark off before it lets go). A lock that cannot be had counts as the mark standing.
bool index_mark_stands(IndexFile* index);
// The node at `offset` in the node cache (read and decoded into it on a miss), pinned:
// it stays in the cache, where `out` points, until index_unpin_node. A leaf that the
// cache does not hold, of a file opened shared, is decoded into `own` instead when one
// is given (`out` then points at it, and nothing is pinned); with `leaf_page` too, such a
// leaf is not decoded: its page is put there, `own` is left as it was, and the result is
// CDX_LEAF_PAGE. 0, CDX_STALE or -1 otherwise. A node read from the file past the node
// cache for such a call is read into `leaf_page` first, so its contents are gone whatever
// the result.
int index_pin_node(IndexFile* index, IndexTag* tag, int32_t offset, CdxNode*& out,
                   CdxNode* own = nullptr, uint8_t* leaf_page = nullptr);
void index_unpin_node(IndexFile* index, int32_t offset);
// The node at `offset` in the node cache (read into it on a miss), not pinned: `out` is
// good only until the cache next changes (a read of another node, a write, a drop).
int index_peek_node(IndexFile* index, IndexTag* tag, int32_t offset, const CdxNode*& out);
// Reads the node as the file holds it now, past the node cache and the block cache, and
// keeps it nowhere. CDX_STALE when the page is not a node.
int index_read_node_fresh(IndexFile* index, IndexTag* tag, int32_t offset, CdxNode& node);
// Takes (on) or drops a shared lock on the index byte for a consistent read.
int cdx_read_lock(IndexFile* index, bool on);

struct IndexHooks;
// Fill the key-maintenance and navigation entries of the engine's hooks.
void index_keys_hooks(IndexHooks* hooks);
void index_nav_hooks(IndexHooks* hooks);
