// KeySorter: external merge sort of fixed-length (key, record number) entries,
// ordered by the key's bytes and, among equal keys, by record number.
//
// Memory: the entries of one run and their sort order together stay within the
// settings' `sort_memory` bytes (at least 1024), and so do the read buffers of a
// merge; runs go out through one buffer of `sort_buffer_size` bytes to one
// private temporary file. At most `SORTER_MAX_RUNS` runs are kept: reaching it
// merges runs into longer ones first, so no table is too large to sort. The final
// merge reads the runs through a read-only mapping of the temporary file (the
// system's cache of it, no memory of the process's own), all of them at once; where
// the file cannot be mapped, runs beyond what the memory can give read buffers to
// are merged into longer ones first.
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
  uint8_t* buffer;  // its part of the merge memory
  size_t capacity;  // bytes of `buffer`
  size_t position;  // byte position of the current entry in `buffer`
  size_t held;      // bytes held in `buffer`
  uint64_t head;    // the current entry's sort prefix (a merge compares it first)
  bool done;        // nothing left: the run loses every comparison
};

// One entry's place in the sort order: the eight key bytes after those that every
// entry shares (big-endian, so integer order is byte order) and its index in the
// run memory (the order of sorter_put within the run).
struct SortSlot {
  uint64_t prefix;
  uint32_t index;
};

struct KeySorter {
  EngineSettings* settings = nullptr;
  int key_length = 0;
  int entry_size = 0;           // key, then the record number (host order)
  size_t memory_bytes = 0;      // the budget: sort_memory, at least SORTER_MIN_MEMORY
  size_t run_capacity = 0;      // entries of one run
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
  // The final merge reads the runs through a read-only mapping of the temporary file
  // when it can (no read buffers, so every run is merged at once); null: read buffers.
  const uint8_t* map = nullptr;
  size_t map_size = 0;
  int map_slot = -1;
  bool read_through_map = true;  // off: read buffers only (tests of that way)
  std::vector<int> heap;  // a merge's tournament: [0] the run with the smallest entry, then losers
  bool merging = false;
  bool prepared = false;
  // Key bytes every entry put so far shares with the first one: comparisons start after
  // them. With at most eight bytes left the prefix is the whole key.
  int common = 0;
  bool have_first = false;
  uint8_t first_key[256];
  // Record numbers came in ascending order (as a table is read): among equal keys the
  // order of sorter_put is the order of record numbers.
  bool ascending = true;
  uint32_t last_recno = 0;
  uint8_t out_key[256];
};

// temp_dir: where a spill file goes (null: the current directory).
int sorter_init(KeySorter* sorter, EngineSettings* settings, int key_length, const char* temp_dir);
int sorter_put(KeySorter* sorter, uint32_t recno, const uint8_t* key);
// Tells the sorter how many entries are coming (its run memory is taken at once, within
// the budget, instead of growing). 0 or -920.
int sorter_expect(KeySorter* sorter, size_t entries);
int sorter_prepare(KeySorter* sorter);
// 0 with the next entry, 1 when all have been handed out, negative on failure.
int sorter_get(KeySorter* sorter, uint32_t* recno, const uint8_t** key);
void sorter_free(KeySorter* sorter);
