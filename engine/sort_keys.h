// KeySorter: external merge sort of fixed-length (key, record number) entries,
// ordered by the key's bytes and, among equal keys, by record number. Runs that
// do not fit the memory budget go to one private temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/settings.h"

struct SortRun {
  int64_t next_offset;  // file offset of the next read; -1 when exhausted
  int64_t end_offset;
  std::vector<uint8_t> buffer;
  size_t position;  // byte position of the current entry in `buffer`
  size_t held;      // bytes held in `buffer`
};

struct KeySorter {
  EngineSettings* settings = nullptr;
  int key_length = 0;
  int entry_size = 0;  // key, then the record number (host order)
  size_t run_capacity = 0;  // entries held in memory before a spill
  std::vector<uint8_t> memory;
  std::vector<uint32_t> order;  // sorted entry indexes of `memory`
  size_t next = 0;              // next entry handed out in memory mode
  DiskFile temp{};
  bool temp_open = false;
  std::string temp_dir;
  int64_t temp_end = 0;
  std::vector<SortRun> runs;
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
