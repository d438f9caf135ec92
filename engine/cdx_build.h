// Bottom-up building of tag trees from sorted keys: the full rebuild of an
// index file and the adding of one new tag at the end of a file.
#pragma once

#include <cstdint>

#include "engine/cdx_index.h"
#include "engine/sort_keys.h"

// Fills the sorter with the (key, record number) pairs of one tag.
using CdxCollect = int (*)(IndexTag* tag, KeySorter* sorter, void* context);

// Rebuilds every tag of the file from `collect`. record_count lays out the
// leaves' record-number width. 0, 20 (duplicate in a unique tag with action
// 20), 50 (index lock busy) or negative.
int cdx_rebuild(IndexFile* index, uint32_t record_count, CdxCollect collect, void* context);
// Builds `tag` (not yet in the file's tag list) at the end of the file, writes
// its header after its nodes and enters it in the directory. The caller holds
// the index lock. 0, 20 or negative; on failure the file keeps its old tags.
int cdx_append_tag(IndexFile* index, IndexTag* tag, uint32_t record_count, CdxCollect collect,
                   void* context);
