// The .fpt memo file.
//
// Layout (all integers big-endian):
//   offset 0   4 bytes  next free block: first block after all allocated entries
//   offset 4   2 bytes  zero
//   offset 6   2 bytes  block size in bytes
//   offset 8 504 bytes  zero (the header area is 512 bytes)
//   block * block size: an entry
//     +0 4 bytes  type (1 = text)
//     +4 4 bytes  value length n
//     +8 n bytes  the value, then zero bytes to the end of its last block
// Block 0 is the header; block number 0 in a record means "no value".
#include <algorithm>
#include <cstring>

#include "engine/table_impl.h"
#include "engine/cache.h"
#include "engine/lock.h"
#include "engine/memo.h"
#include "engine/table.h"
#include "util/byteorder.h"

namespace {

constexpr int64_t kHeaderArea = 512;
constexpr int kEntryHeader = 8;

EngineSettings* settings_of(MemoFile* memo) { return memo->file.settings; }

int64_t block_offset(const MemoFile* memo, int64_t block) { return block * memo->block_size; }

int64_t blocks_for(int64_t bytes, int32_t block_size) {
  return (bytes + block_size - 1) / block_size;
}

// The first block after the header area.
int32_t first_data_block(int32_t block_size) {
  return static_cast<int32_t>(blocks_for(kHeaderArea, block_size));
}

// The header as memofile_create and memofile_reset write it: the whole header area.
int write_fresh_header(MemoFile* memo, int32_t block_size) {
  uint8_t header[kHeaderArea] = {};
  put_be32(header, static_cast<uint32_t>(first_data_block(block_size)));
  put_be16(header + 6, static_cast<uint16_t>(block_size));
  return file_write(&memo->file, 0, header, sizeof header);
}

int corrupt(MemoFile* memo) { return engine_error(settings_of(memo), ERR_READ, memo->file.name); }

// Reads an entry's length word and checks the entry lies inside the file.
int entry_length_checked(MemoFile* memo, int32_t block, int32_t* length) {
  uint8_t header[kEntryHeader];
  const int64_t at = block_offset(memo, block);
  const int64_t file_size = file_length(&memo->file);
  if (file_size < 0) return -1;
  if (at + kEntryHeader > file_size) return corrupt(memo);
  if (file_read(&memo->file, at, header, sizeof header) != 0) return -1;
  const uint32_t n = get_be32(header + 4);
  if (n > static_cast<uint32_t>(ENG_MEMO_MAX) ||
      at + kEntryHeader + static_cast<int64_t>(n) > file_size) {
    return corrupt(memo);
  }
  *length = static_cast<int32_t>(n);
  return 0;
}

// Under the memo append lock: reads the file's header into `header` and gives the first
// block that no value holds, past both the header's next-free block and the file's end (a
// header that lags the file's end, after a writer that died between its blocks and its
// header or a damaged header, must not hand out blocks that hold values). 0 or -1.
int first_free_block(MemoFile* memo, uint8_t header[8], int64_t* next) {
  if (file_read(&memo->file, 0, header, 8) != 0) return -1;
  const int64_t file_size = file_length(&memo->file);
  if (file_size < 0) return -1;
  *next = std::max<int64_t>(get_be32(header), blocks_for(file_size, memo->block_size));
  return 0;
}

// Takes `needed` blocks at the end of the file under the memo append lock.
int allocate_blocks(MemoFile* memo, int64_t needed, int32_t* block) {
  EngineSettings* settings = settings_of(memo);
  const bool held_before = memo->append_locked != 0;
  const int locked = memofile_lock_append(memo);
  if (locked != 0) return locked;
  uint8_t header[8];
  int64_t next = 0;
  int result = first_free_block(memo, header, &next);
  if (result == 0) {
    const int64_t after = next + needed;
    if (get_be32(header) < static_cast<uint32_t>(first_data_block(memo->block_size))) {
      result = corrupt(memo);
    } else if (after > INT32_MAX || block_offset(memo, after) > (int64_t{1} << 40)) {
      result = engine_error(settings, ERR_MEMO_FULL, memo->file.name);  // before the header moves
    } else if (file_reserve(&memo->file, block_offset(memo, next),
                            block_offset(memo, after) - block_offset(memo, next)) != 0) {
      result = -1;  // a full disk is found before the header moves
    } else {
      put_be32(header, static_cast<uint32_t>(after));
      result = file_write(&memo->file, 0, header, 4);
      if (result == 0) *block = static_cast<int32_t>(next);
    }
  }
  if (!held_before) memofile_unlock_append(memo);
  if (settings->error < 0 && result == 0) result = -1;
  return result;
}

}  // namespace

int memofile_create(MemoFile* memo, EngineSettings* settings, Table* table, const char* path) {
  std::memset(memo, 0, sizeof(*memo));
  memo->file.fd = -1;
  memo->table = table;
  if (settings == nullptr || settings->error < 0) return -1;
  const int32_t block_size = settings->memo_block_size;
  if (block_size < 1 || block_size > 32767) return engine_error(settings, ERR_PARAMETER, path);
  memo->block_size = static_cast<int16_t>(block_size);

  int result;
  if (path != nullptr) {
    result = file_create(&memo->file, settings, path, 1);
  } else {
    // A private working copy beside the data file. Exclusive creation: should
    // one already exist, another process is using it and it must not be shared.
    char name[ENG_PATH_MAX];
    if (table == nullptr || bounded_copy(name, table->file.name, sizeof name) >= sizeof name - 1 ||
        file_set_extension(name, sizeof name, "tmp", 1) != 0) {
      return engine_error(settings, ERR_CREATE, path);
    }
    const int32_t saved_safety = settings->safety;
    settings->safety = 1;
    result = file_create(&memo->file, settings, name, 1);
    settings->safety = saved_safety;
    if (result == 0) memo->file.temporary = 1;
  }
  if (result != 0) return result;

  return write_fresh_header(memo, block_size);
}

int memofile_reset(MemoFile* memo) {
  if (memo == nullptr || memo->file.fd < 0) return 0;
  const int32_t block_size = memo->block_size > 0 ? memo->block_size : 512;
  if (write_fresh_header(memo, block_size) != 0) return -1;
  return file_set_length(&memo->file, kHeaderArea);
}

int memofile_open(MemoFile* memo, Table* table, const char* path) {
  std::memset(memo, 0, sizeof(*memo));
  memo->table = table;
  if (file_open(&memo->file, table->settings, path, 1) != 0) return -1;
  cache_register(&memo->file, table->settings->data_cache_mode, CACHE_KIND_MEMO);
  uint8_t header[8];
  if (file_read(&memo->file, 0, header, sizeof header) != 0) return -1;
  const uint16_t block_size = get_be16(header + 6);
  if (block_size < 1 || block_size > 32767) {
    corrupt(memo);
    return -1;
  }
  memo->block_size = static_cast<int16_t>(block_size);
  return 0;
}

int memofile_close(MemoFile* memo) {
  if (memo->file.fd < 0) return 0;
  memofile_unlock_append(memo);
  return file_close(&memo->file);
}

int memofile_read(MemoFile* memo, int32_t block, char** buffer, int32_t* capacity, int32_t skip,
                  int32_t maximum) {
  EngineSettings* settings = settings_of(memo);
  if (settings->error < 0) return -1;
  if (block <= 0) {
    *capacity = 0;
    return 0;
  }
  int32_t length = 0;
  if (entry_length_checked(memo, block, &length) != 0) return -1;
  const int32_t deliver = std::clamp(length - std::max(skip, 0), 0, std::max(maximum, 0));
  if (*capacity < deliver) {
    auto* grown = static_cast<char*>(mem_alloc_checked(settings, static_cast<size_t>(deliver) + 1));
    if (grown == nullptr) return ERR_MEMORY;
    if (*capacity != 0) mem_free(*buffer);
    *buffer = grown;
  }
  *capacity = deliver;
  if (deliver == 0) return 0;
  return file_read(&memo->file, block_offset(memo, block) + kEntryHeader + std::max(skip, 0),
                   *buffer, static_cast<size_t>(deliver));
}

int memofile_value_length(MemoFile* memo, int32_t block, int32_t* length) {
  *length = 0;
  if (settings_of(memo)->error < 0) return -1;
  return block <= 0 ? 0 : entry_length_checked(memo, block, length);
}

int memofile_read_value(MemoFile* memo, int32_t block, char** buffer, int32_t* capacity) {
  return memofile_read(memo, block, buffer, capacity, 0, ENG_MEMO_MAX);
}

int memofile_write_entry(MemoFile* memo, int32_t block, const char* data, int32_t length) {
  uint8_t header[kEntryHeader];
  put_be32(header, 1);
  put_be32(header + 4, static_cast<uint32_t>(length));
  const int64_t at = block_offset(memo, block);
  if (file_write(&memo->file, at, header, sizeof header) != 0) return -1;
  if (length > 0 &&
      file_write(&memo->file, at + kEntryHeader, data, static_cast<size_t>(length)) != 0) {
    return -1;
  }
  // Pad to the end of the entry's last block so that readers that fetch whole
  // blocks never meet a short file.
  const int64_t end = at + kEntryHeader + length;
  const int64_t padded = blocks_for(end, memo->block_size) * memo->block_size;
  if (padded > end) {
    static const char zeros[32768] = {};
    if (file_write(&memo->file, end, zeros, static_cast<size_t>(padded - end)) != 0) return -1;
  }
  return 0;
}

int memofile_write_at(MemoFile* memo, int32_t old_block, int32_t block, const char* data,
                      int32_t length) {
  EngineSettings* settings = settings_of(memo);
  if (settings->error < 0) return -1;
  if (memo->file.fd < 0) return engine_error(settings, ERR_WRITE, nullptr);
  const int64_t needed = blocks_for(int64_t{length} + kEntryHeader, memo->block_size);
  if (length <= 0 || block < first_data_block(memo->block_size))
    return engine_error(settings, ERR_MEMO_PLACE, memo->file.name);
  if (block == old_block) {
    // The value's own blocks: the entry there must hold it, as the writer that chose the
    // place found it.
    const int64_t at = block_offset(memo, block);
    const int64_t file_size = file_length(&memo->file);
    if (file_size < 0) return -1;
    uint8_t header[kEntryHeader];
    if (at + kEntryHeader > file_size) return engine_error(settings, ERR_MEMO_PLACE, memo->file.name);
    if (file_read(&memo->file, at, header, sizeof header) != 0) return -1;
    const int64_t old_length = get_be32(header + 4);
    if (blocks_for(old_length + kEntryHeader, memo->block_size) < needed ||
        at + kEntryHeader + old_length > file_size)
      return engine_error(settings, ERR_MEMO_PLACE, memo->file.name);
    return memofile_write_entry(memo, block, data, length) == 0 ? 0 : -1;
  }
  const bool held_before = memo->append_locked != 0;
  const int locked = memofile_lock_append(memo);
  if (locked != 0) return locked;
  uint8_t header[8];
  int64_t next = 0;
  int result = first_free_block(memo, header, &next);
  if (result == 0) {
    const int64_t after = block + needed;
    if (block < next && after != next) {
      result = engine_error(settings, ERR_MEMO_PLACE, memo->file.name);
    } else if (after > INT32_MAX || block_offset(memo, after) > (int64_t{1} << 40)) {
      result = engine_error(settings, ERR_MEMO_FULL, memo->file.name);
    } else if (after > next && file_reserve(&memo->file, block_offset(memo, next),
                                            block_offset(memo, after) - block_offset(memo, next)) != 0) {
      result = -1;
    } else if (after > get_be32(header)) {
      put_be32(header, static_cast<uint32_t>(after));
      result = file_write(&memo->file, 0, header, 4);
    }
  }
  if (!held_before) memofile_unlock_append(memo);
  if (result == 0 && memofile_write_entry(memo, block, data, length) != 0) result = -1;
  if (settings->error < 0 && result == 0) result = -1;
  return result;
}

int memofile_write(MemoFile* memo, int32_t* block, const char* data, int32_t length) {
  EngineSettings* settings = settings_of(memo);
  if (settings->error < 0) return -1;
  if (length <= 0) {
    *block = 0;
    return 0;
  }
  if (memo->file.fd < 0) return engine_error(settings, ERR_WRITE, nullptr);
  const int64_t needed = blocks_for(int64_t{length} + kEntryHeader, memo->block_size);
  bool in_place = false;
  if (*block > 0) {
    // Reuse the old entry's blocks when the new value fits; an old pointer that
    // does not lead to a valid entry is simply not reused.
    const int64_t at = block_offset(memo, *block);
    const int64_t file_size = file_length(&memo->file);
    if (file_size < 0) return -1;
    if (at >= kHeaderArea && at + kEntryHeader <= file_size) {
      uint8_t header[kEntryHeader];
      if (file_read(&memo->file, at, header, sizeof header) != 0) return -1;
      const int64_t old_length = get_be32(header + 4);
      const int64_t old_blocks = blocks_for(old_length, memo->block_size);
      in_place = old_blocks >= needed && at + kEntryHeader + old_length <= file_size;
    }
  }
  if (!in_place) {
    const int result = allocate_blocks(memo, needed, block);
    if (result != 0) return result;
  }
  return memofile_write_entry(memo, *block, data, length) == 0 ? 0 : -1;
}
