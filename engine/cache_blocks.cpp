// Block cache: finding, taking and filling blocks, read-ahead, the write-behind
// run, reads, writes, write-back and truncation.
//
// Blocks are hashed on (file offset + the file's hash base) >> block_shift. A
// block of a write-behind file may be dirty; the write-behind run collects the
// dirty blocks written back, when they are contiguous, into one system write.
// The run is always older than any cached block of its range: whatever reads
// the file from the system, or writes a block it overlaps, writes the run first.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/cache_internal.h"

using cache_detail::serves_blocks;
using cache_detail::write_run;

namespace {

CacheBlock* from_list_link(void* link) {
  if (link == nullptr) return nullptr;
  return reinterpret_cast<CacheBlock*>(static_cast<char*>(link) - offsetof(CacheBlock, list_link));
}

ListHead* kind_list(BlockCacheState& c, int kind) {
  if (kind == CACHE_KIND_DATA) return &c.data_blocks;
  if (kind == CACHE_KIND_INDEX) return &c.index_blocks;
  return &c.memo_blocks;
}

int64_t block_start(const BlockCacheState& c, int64_t offset) {
  return offset & ~int64_t{c.block_size - 1};
}

ListHead* bucket_of(BlockCacheState& c, const DiskFile* f, int64_t offset) {
  const int64_t base = f->cache_base < 0 ? 0 : f->cache_base;
  const auto key = static_cast<uint64_t>(offset) + static_cast<uint64_t>(base);
  return &c.hash_table[(key >> c.block_shift) & static_cast<uint64_t>(c.hash_mask)];
}

CacheBlock* find_block(BlockCacheState& c, const DiskFile* f, int64_t offset) {
  ListHead* bucket = bucket_of(c, f, offset);
  for (void* p = list_first(bucket); p != nullptr; p = list_next(bucket, p)) {
    auto* b = static_cast<CacheBlock*>(p);
    if (b->file == f && b->offset == offset) return b;
  }
  return nullptr;
}

// Moves the block to the most recently used end of its kind list.
void touch(CacheBlock* b) {
  list_remove(b->home, &b->list_link);
  list_add(b->home, &b->list_link);
}

void free_block(BlockCacheState& c, CacheBlock* b) {
  list_remove(bucket_of(c, b->file, b->offset), b);
  list_remove(b->home, &b->list_link);
  b->file = nullptr;
  b->offset = 0;
  b->valid = 0;
  b->dirty = 0;
  b->home = &c.free_blocks;
  list_add(&c.free_blocks, &b->list_link);
}

bool run_overlaps(const BlockCacheState& c, const DiskFile* f, int64_t start, int64_t length) {
  return c.behind_count > 0 && c.behind_file == f && c.behind_start < start + length &&
         start < c.behind_end;
}

// Keeps the read-ahead buffer current while its blocks are being handed out.
void copy_into_ahead(BlockCacheState& c, const CacheBlock* b) {
  const int64_t from = std::max(b->offset, c.ahead_offset);
  const int64_t to = std::min(b->offset + b->valid, c.ahead_offset + c.ahead_length);
  if (from >= to) return;
  std::memcpy(c.ahead_buffer + (from - c.ahead_offset), b->data + (from - b->offset),
              static_cast<size_t>(to - from));
}

// Writes a dirty block back through the write-behind run. The run takes the
// block only when it continues the run exactly, so the run never writes bytes
// that no block supplied.
int write_out(BlockCacheState& c, CacheBlock* b) {
  if (b->valid > 0) {
    const bool joins = c.behind_count > 0 && c.behind_file == b->file &&
                       c.behind_count < c.blocks_per_buffer && b->offset == c.behind_end &&
                       c.behind_end - c.behind_start + b->valid <= c.buffer_bytes;
    if (!joins && write_run(c) != 0) return -1;
    if (c.behind_count == 0) {
      c.behind_file = b->file;
      c.behind_start = b->offset;
      c.behind_end = b->offset;
    }
    std::memcpy(c.behind_buffer + (c.behind_end - c.behind_start), b->data,
                static_cast<size_t>(b->valid));
    c.behind_end += b->valid;
    c.behind_count++;
    if (c.ahead_active && c.ahead_file == b->file) copy_into_ahead(c, b);
  }
  b->dirty = 0;
  return 0;
}

// The kind list that gives up a block: the third while it holds more than
// `reserve` blocks, else the second, else the first.
ListHead* victim_list(BlockCacheState& c) {
  for (;;) {
    ListHead* list = c.victim_third->count > c.reserve    ? c.victim_third
                     : c.victim_second->count > c.reserve ? c.victim_second
                                                          : c.victim_first;
    if (list->count > 0) return list;
    if (c.reserve == 0) return nullptr;
    c.reserve--;
  }
}

// A block for (file, offset), at the most recently used end of the file's kind
// list, with nothing valid in it; null when none can be had.
CacheBlock* take_block(EngineSettings* s, DiskFile* f, int64_t offset) {
  BlockCacheState& c = s->cache;
  CacheBlock* b = from_list_link(list_first(&c.free_blocks));
  if (b != nullptr) {
    list_remove(&c.free_blocks, &b->list_link);
  } else {
    if (++c.miss_count > 10) cache_tune(s);
    ListHead* list = victim_list(c);
    if (list == nullptr) return nullptr;
    b = from_list_link(list_first(list));
    if (b->dirty && write_out(c, b) != 0) return nullptr;
    list_remove(bucket_of(c, b->file, b->offset), b);
    list_remove(b->home, &b->list_link);
  }
  b->file = f;
  b->offset = offset;
  b->valid = 0;
  b->dirty = 0;
  b->home = kind_list(c, f->cache_kind);
  list_add(bucket_of(c, f, offset), b);
  list_add(b->home, &b->list_link);
  return b;
}

// System read past the cache.
size_t read_system(DiskFile* f, int64_t offset, void* buffer, size_t count) {
  if (!f->really_open) return 0;
  const int32_t cached = f->cached;
  f->cached = 0;
  const size_t n = file_read_some(f, offset, buffer, count);
  f->cached = cached;
  return n;
}

// Bytes of the block that exist as far as a write-behind file's length tells.
int32_t known_in_block(const BlockCacheState& c, const DiskFile* f, int64_t start) {
  return static_cast<int32_t>(std::clamp<int64_t>(f->cached_length - start, 0, c.block_size));
}

// Fills a block from the file. The bytes a write-behind file has beyond its
// disk end (a hole made by growing it) read as zeros.
int fill_block(BlockCacheState& c, CacheBlock* b) {
  DiskFile* f = b->file;
  if (run_overlaps(c, f, b->offset, c.block_size) && write_run(c) != 0) return -1;
  const auto got =
      static_cast<int32_t>(read_system(f, b->offset, b->data, static_cast<size_t>(c.block_size)));
  if (f->settings->error < 0) return -1;
  int32_t valid = got;
  if (f->write_behind && f->cached_length >= 0) {
    valid = known_in_block(c, f, b->offset);
    if (valid > got) std::memset(b->data + got, 0, static_cast<size_t>(valid - got));
  }
  b->valid = valid;
  b->dirty = 0;
  return 0;
}

// Zero-extends a write-behind file's block up to the file's length.
void extend_to_length(const BlockCacheState& c, const DiskFile* f, CacheBlock* b) {
  const int32_t known = known_in_block(c, f, b->offset);
  if (b->valid >= known) return;
  std::memset(b->data + b->valid, 0, static_cast<size_t>(known - b->valid));
  b->valid = known;
}

bool ahead_applies(const BlockCacheState& c, const DiskFile* f) {
  if (!f->really_open) return false;
  if (c.read_ahead == 1) return f->cache_kind == CACHE_KIND_DATA;
  if (c.read_ahead >= 2) return f->cache_kind == CACHE_KIND_INDEX;
  return false;
}

// Reads a buffer of blocks around a missing block and hands out the ones not
// cached yet, from the last back to the first.
void read_ahead(EngineSettings* s, DiskFile* f, int64_t start) {
  BlockCacheState& c = s->cache;
  int64_t window = start;
  if (find_block(c, f, start + c.block_size) != nullptr) {
    window = std::max<int64_t>(0, start - (c.buffer_bytes - c.block_size));
  }
  if (run_overlaps(c, f, window, c.buffer_bytes) && write_run(c) != 0) return;
  int64_t got = static_cast<int64_t>(
      read_system(f, window, c.ahead_buffer, static_cast<size_t>(c.buffer_bytes)));
  if (f->write_behind && f->cached_length >= 0)
    got = std::clamp<int64_t>(f->cached_length - window, 0, got);
  if (got <= 0 || s->error < 0) return;
  c.ahead_active = 1;
  c.ahead_file = f;
  c.ahead_offset = window;
  c.ahead_length = static_cast<int32_t>(got);
  const int64_t blocks = (got + c.block_size - 1) / c.block_size;
  for (int64_t i = blocks - 1; i >= 0; i--) {
    const int64_t at = window + i * c.block_size;
    CacheBlock* b = find_block(c, f, at);
    if (b != nullptr) {
      touch(b);
      continue;
    }
    b = take_block(s, f, at);
    if (b == nullptr) break;
    b->valid = static_cast<int32_t>(std::min<int64_t>(c.block_size, got - i * c.block_size));
    std::memcpy(b->data, c.ahead_buffer + i * c.block_size, static_cast<size_t>(b->valid));
  }
  c.ahead_active = 0;
  c.ahead_file = nullptr;
}

// The cached block at `start`, present or filled; null on failure.
CacheBlock* block_for_read(EngineSettings* s, DiskFile* f, int64_t start, int64_t wanted_end) {
  BlockCacheState& c = s->cache;
  CacheBlock* b = find_block(c, f, start);
  if (b == nullptr && ahead_applies(c, f)) {
    read_ahead(s, f, start);
    if (s->error < 0) return nullptr;
    b = find_block(c, f, start);
  }
  if (b == nullptr) {
    b = take_block(s, f, start);
    if (b == nullptr) return nullptr;
    if (fill_block(c, b) != 0) {
      free_block(c, b);
      return nullptr;
    }
    return b;
  }
  const bool wants_more = b->valid < c.block_size && wanted_end - start > b->valid;
  if (wants_more && f->write_behind) {
    extend_to_length(c, f, b);
  } else if (wants_more && !b->dirty) {
    // A clean short block may have grown on disk since it was read.
    if (fill_block(c, b) != 0) {
      free_block(c, b);
      return nullptr;
    }
  }
  return b;
}

}  // namespace

namespace cache_detail {

int write_run(BlockCacheState& c) {
  if (c.behind_count == 0) return 0;
  DiskFile* f = c.behind_file;
  const int64_t start = c.behind_start;
  const auto length = static_cast<size_t>(c.behind_end - c.behind_start);
  c.behind_count = 0;
  c.behind_file = nullptr;
  c.behind_start = 0;
  c.behind_end = 0;
  if (length == 0) return 0;
  const int32_t cached = f->cached;
  const int8_t behind = f->write_behind;
  f->cached = 0;
  f->write_behind = 0;
  const int result = file_write(f, start, c.behind_buffer, length);
  f->cached = cached;
  f->write_behind = behind;
  return result == 0 ? 0 : -1;
}

void discard_blocks(DiskFile* f) {
  BlockCacheState& c = state_of(f);
  if (!c.running) return;
  for (int32_t i = 0; i < c.total_blocks; i++) {
    if (c.descriptors[i].file == f) free_block(c, &c.descriptors[i]);
  }
  if (c.behind_file == f) {
    c.behind_count = 0;
    c.behind_file = nullptr;
    c.behind_start = 0;
    c.behind_end = 0;
  }
}

}  // namespace cache_detail

size_t cache_read(DiskFile* f, int64_t offset, void* buffer, size_t count) {
  EngineSettings* s = f->settings;
  if (s->error < 0) return 0;
  BlockCacheState& c = s->cache;
  // A read that must see the file as it is now goes to the system; a shared
  // file holds no dirty blocks, so the system has every byte of it.
  const bool fresh = c.read_fresh && !f->exclusive && !f->write_behind;
  if (!c.running || !serves_blocks(f) || offset < 0 || fresh)
    return read_system(f, offset, buffer, count);
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const int64_t position = offset + static_cast<int64_t>(done);
    const int64_t start = block_start(c, position);
    const auto within = static_cast<int32_t>(position - start);
    CacheBlock* b = block_for_read(s, f, start, position + static_cast<int64_t>(count - done));
    if (b == nullptr) {
      // No block to be had: the rest comes from the system, unless an error stops it.
      if (s->error >= 0 && !f->write_behind)
        done += read_system(f, position, out + done, count - done);
      break;
    }
    touch(b);
    if (b->valid <= within) break;
    const size_t n = std::min(static_cast<size_t>(b->valid - within), count - done);
    std::memcpy(out + done, b->data + within, n);
    done += n;
    if (b->valid < c.block_size) break;  // the file ends in this block
  }
  return done;
}

size_t cache_write(DiskFile* f, int64_t offset, size_t count, const void* data, int dirty) {
  EngineSettings* s = f->settings;
  if (s->error < 0) return 0;
  BlockCacheState& c = s->cache;
  if (!c.running || offset < 0) return 0;
  if (!serves_blocks(f)) return count;  // nothing of it is held
  if (dirty && f->cached_length < 0) {
    f->cached_length = cache_detail::disk_length(f);
    if (f->cached_length < 0) return 0;
  }
  const auto* in = static_cast<const char*>(data);
  size_t done = 0;
  while (done < count) {
    const int64_t position = offset + static_cast<int64_t>(done);
    const int64_t start = block_start(c, position);
    const auto within = static_cast<int32_t>(position - start);
    const size_t n = std::min(static_cast<size_t>(c.block_size - within), count - done);
    CacheBlock* b = find_block(c, f, start);
    if (b != nullptr && !dirty && b->valid < within) {
      // A write-through write past a short copy: let the next read take it from the file.
      free_block(c, b);
      b = nullptr;
    }
    if (b == nullptr) {
      if (!dirty) {  // write-through: only copies already held are kept current
        done += n;
        continue;
      }
      b = take_block(s, f, start);
      if (b == nullptr) break;
      const bool whole = within == 0 && n == static_cast<size_t>(c.block_size);
      if (!whole && start < f->cached_length && fill_block(c, b) != 0) {
        free_block(c, b);
        break;
      }
    }
    if (b->valid < within)
      std::memset(b->data + b->valid, 0, static_cast<size_t>(within - b->valid));
    std::memcpy(b->data + within, in + done, n);
    if (within + static_cast<int32_t>(n) > b->valid) b->valid = within + static_cast<int32_t>(n);
    if (dirty) {
      b->dirty = 1;
      if (position + static_cast<int64_t>(n) > f->cached_length)
        f->cached_length = position + static_cast<int64_t>(n);
      extend_to_length(c, f, b);
    }
    touch(b);
    done += n;
  }
  return done;
}

int cache_flush_file(DiskFile* f, int drop) {
  BlockCacheState& c = cache_detail::state_of(f);
  if (!c.running) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < c.total_blocks; i++) {
    if (c.descriptors[i].file == f) c.flush_order[n++] = &c.descriptors[i];
  }
  std::sort(c.flush_order, c.flush_order + n,
            [](const CacheBlock* a, const CacheBlock* b) { return a->offset < b->offset; });
  int result = 0;
  for (int32_t i = 0; i < n && result == 0; i++) {
    if (c.flush_order[i]->dirty && write_out(c, c.flush_order[i]) != 0) result = -1;
  }
  if (result == 0 && c.behind_file == f && write_run(c) != 0) result = -1;
  if (drop) {
    // Blocks whose write failed stay: dropping them would lose the data.
    for (int32_t i = 0; i < n; i++) {
      if (!c.flush_order[i]->dirty) free_block(c, c.flush_order[i]);
    }
  }
  return result;
}

void cache_truncate(DiskFile* f, int64_t new_length, int64_t /*old_length*/) {
  BlockCacheState& c = cache_detail::state_of(f);
  if (!c.running || new_length < 0) return;
  for (int32_t i = 0; i < c.total_blocks; i++) {
    CacheBlock* b = &c.descriptors[i];
    if (b->file != f) continue;
    if (b->offset >= new_length) {
      free_block(c, b);
    } else if (b->offset + b->valid > new_length) {
      b->valid = static_cast<int32_t>(new_length - b->offset);
    }
  }
  if (c.behind_count > 0 && c.behind_file == f && c.behind_end > new_length) {
    if (c.behind_start >= new_length) {
      c.behind_count = 0;
      c.behind_file = nullptr;
      c.behind_start = 0;
      c.behind_end = 0;
    } else {
      c.behind_end = new_length;
    }
  }
}
