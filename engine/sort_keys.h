// KeySorter: external merge sort of fixed-length (key, record number) entries,
// ordered by the key's bytes and, among equal keys, by record number.
//
// Memory: the entries of one run and their sort order together stay within the
// settings' `sort_memory` bytes (at least 1024), and so do the read buffers of a
// merge; runs go out through one buffer of `sort_buffer_size` bytes to one
// private temporary file. At most `SORTER_MAX_RUNS` runs are kept: reaching it,
// or having more runs than the memory can give read buffers to, merges runs
// into longer ones first, so no table is too large to sort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/settings.h"

constexpr int SORTER_MAX_RUNS = 3277;
constexpr int32_t SORTER_MIN_MEMORY = 1024;

struct SortRun {
  int64_t next_offset;  // file offset of the next read; -1 when exhausted
  int64_t end_offset;
  uint8_t* buffer;      // its part of the merge memory
  size_t capacity;      // bytes of `buffer`
  size_t position;      // byte position of the current entry in `buffer`
  size_t held;          // bytes held in `buffer`
};

// One entry's place in the sort order: its first key bytes (big-endian, so
// integer order is byte order) and its index in the run memory.
struct SortSlot {
  uint64_t prefix;
  uint32_t index;
};

struct KeySorter {
  EngineSettings* settings = nullptr;
  int key_length = 0;
  int entry_size = 0;        // key, then the record number (host order)
  size_t memory_bytes = 0;   // the budget: sort_memory, at least SORTER_MIN_MEMORY
  size_t run_capacity = 0;   // entries of one run
  std::vector<uint8_t> memory;  // run entries, back to back
  std::vector<SortSlot> order;  // their sort order
  size_t next = 0;              // next entry handed out in memory mode
  DiskFile temp{};
  bool temp_open = false;
  std::string temp_dir;
  int64_t temp_end = 0;
  std::vector<uint8_t> out_buffer;  // the run writer (sort_buffer_size bytes)
  int64_t out_offset = 0;           // file offset of out_buffer's first byte
  std::vector<SortRun> runs;        // runs not yet merged
  int runs_written = 0;             // every run written, merged ones included
  int merge_passes = 0;             // merges of runs into longer runs
  std::vector<uint8_t> merge_memory;
  std::vector<int> heap;  // run indexes, front = smallest current entry
  bool merging = false;
  bool prepared = false;
  uint8_t out_key[256];
};

// temp_dir: where a spill file goes (null: the current directory).
int sorter_init(KeySorter* sorter, EngineSettings* settings, int key_length, const char* temp_dir);
int sorter_put(KeySorter* sorter, uint32_t recno, const uint8_t* key);
int sorter_prepare(KeySorter* sorter);
// 0 with the next entry, 1 when all have been handed out, negative on failure.
int sorter_get(KeySorter* sorter, uint32_t* recno, const uint8_t** key);
void sorter_free(KeySorter* sorter);
