// State of the per-process block cache. It lives in the EngineSettings block
// (field `cache`); a zeroed state is a stopped cache with no registered files.
#pragma once

#include <cstdint>

#include "util/list.h"

struct DiskFile;

// One block of a cache buffer. A block is in one hash bucket (by file and
// offset) and in exactly one of free_blocks or the kind list of its file.
struct CacheBlock {
  ListNode bucket_link;  // first member: the block is the item of its bucket
  ListNode list_link;    // place in free_blocks or a kind list
  int8_t dirty;          // holds bytes not yet written to the file
  int32_t valid;         // bytes of the block that hold file data
  DiskFile* file;        // null while free
  ListHead* home;        // free_blocks or the kind list the block is in
  int64_t offset;        // file offset, a multiple of block_size
  char* data;            // block_size bytes inside a buffer
};

struct BlockCacheState {
  int32_t running;    // 1 while started
  int8_t read_fresh;  // set around reads that must not be served from a clean cached copy
  int32_t buffers;    // buffers allocated; 0 while stopped
  int32_t block_size;
  int32_t buffer_bytes;
  int32_t next_base;  // next block slot handed to a newly registered file as its hash base
  int32_t total_blocks;
  ListHead free_blocks;
  ListHead data_blocks;  // kind lists, least recently used first
  ListHead index_blocks;
  ListHead memo_blocks;
  ListHead* victim_first;   // kind lists in the order they give up blocks:
  ListHead* victim_second;  // the third first, then the second, then the first
  ListHead* victim_third;
  int32_t last_pattern;  // op_bits at the last tuning
  uint8_t miss_count;    // blocks taken from the kind lists since the last tuning
  int32_t reserve;       // blocks a kind list keeps before it must give one up
  char** buffer_table;
  CacheBlock* descriptors;
  CacheBlock** flush_order;  // scratch of total_blocks entries for ordered write-back
  int32_t block_shift;
  int32_t hash_size;
  int32_t hash_mask;
  ListHead* hash_table;
  int32_t blocks_per_buffer;
  ListHead cached_files;  // registered DiskFiles (survives stops and starts)
  int32_t read_ahead;     // 0 none, 1 data files, 2 or 3 index files
  char* ahead_buffer;
  int64_t ahead_offset;
  int32_t ahead_length;  // bytes the read-ahead delivered
  DiskFile* ahead_file;
  int8_t ahead_active;  // 1 while read-ahead blocks are being handed out
  char* behind_buffer;  // the write-behind run: consecutive bytes of one file
  int64_t behind_start;
  int64_t behind_end;
  int32_t behind_count;
  DiskFile* behind_file;
};
