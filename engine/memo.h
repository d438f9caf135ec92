// The .fpt memo file of a table: header, entries, block allocation.
#pragma once

#include <cstdint>

#include "engine/file.h"
#include "engine/settings.h"
#include "util/byteorder.h"

struct Table;

struct MemoFile {
  DiskFile file;
  int16_t block_size;
  Table* table;
  int32_t append_locked;  // 1 while this process holds the memo append byte
};

// Longest memo value the engine reads or writes (an entry's length word is 32 bits;
// this bound keeps allocation sane against corrupt files and fits in int32).
constexpr int32_t ENG_MEMO_MAX = 0x7FFFFFF0;

int memofile_create(MemoFile* memo, EngineSettings* settings, Table* table, const char* path);
int memofile_open(MemoFile* memo, Table* table, const char* path);
int memofile_close(MemoFile* memo);
// Empties the memo file: a fresh header (the first block after the 512-byte header area,
// rounded up to whole blocks, as memofile_create writes it) and nothing after the header
// area. Nothing for a table without a memo file. 0, or -1 with the engine's error.
int memofile_reset(MemoFile* memo);
// Reads an entry: (length - skip) bytes, at most `maximum`. The buffer is replaced
// by one of the delivered length + 1 when *capacity is smaller; *capacity then
// receives the number of bytes delivered (the value's length).
int memofile_read(MemoFile* memo, int32_t block, char** buffer, int32_t* capacity, int32_t skip,
                  int32_t maximum);
// The length of the entry's value, checked against the file as memofile_read checks it;
// 0 for block 0.
int memofile_value_length(MemoFile* memo, int32_t block, int32_t* length);
// Reads a whole entry (no 65535-byte cut).
int memofile_read_value(MemoFile* memo, int32_t block, char** buffer, int32_t* capacity);
int memofile_write(MemoFile* memo, int32_t* block, const char* data, int32_t length);
int memofile_write_entry(MemoFile* memo, int32_t block, const char* data, int32_t length);
// Writes a value at `block` (see memo_assign_at; `old_block` is the record's own) and moves
// the next free block past it when it lies beyond; -1 with ERR_MEMO_PLACE, nothing written,
// for blocks that may hold another value.
int memofile_write_at(MemoFile* memo, int32_t old_block, int32_t block, const char* data,
                      int32_t length);
