// Block cache: start, stop, registration of files, write modes, tuning and the
// process-wide caching switch.
#include "engine/table_impl.h"
#include "engine/cache.h"

#include <cstdlib>

#include "engine/cache_internal.h"
#include "engine/table.h"

using cache_detail::set_write_behind;

namespace {

// Off until a program turns it on.
int default_switch = 0;

int log2_floor(int64_t value) {
  int result = -1;
  while (value > 0) {
    value >>= 1;
    result++;
  }
  return result;
}

void release_memory(BlockCacheState& c) {
  for (int32_t i = 0; c.buffer_table != nullptr && i < c.buffers; i++) mem_free(c.buffer_table[i]);
  mem_free(c.buffer_table);
  mem_free(c.descriptors);
  mem_free(c.flush_order);
  mem_free(c.hash_table);
  mem_free(c.ahead_buffer);
  mem_free(c.behind_buffer);
  c.buffer_table = nullptr;
  c.descriptors = nullptr;
  c.flush_order = nullptr;
  c.hash_table = nullptr;
  c.ahead_buffer = nullptr;
  c.behind_buffer = nullptr;
  c.free_blocks = ListHead{};
  c.data_blocks = ListHead{};
  c.index_blocks = ListHead{};
  c.memo_blocks = ListHead{};
  c.buffers = 0;
  c.total_blocks = 0;
  c.behind_count = 0;
  c.behind_file = nullptr;
  c.ahead_active = 0;
  c.ahead_file = nullptr;
}

// Allocates the tables and up to `wanted` buffers cut into free blocks. Returns
// the number of buffers had, or -1 when a table could not be allocated.
int64_t allocate(BlockCacheState& c, int64_t wanted) {
  c.blocks_per_buffer = c.buffer_bytes / c.block_size;
  c.reserve = c.blocks_per_buffer;
  const int64_t most_blocks = wanted * c.blocks_per_buffer;
  c.hash_size = 2 << log2_floor(most_blocks);
  c.buffer_table = static_cast<char**>(mem_alloc(sizeof(char*) * static_cast<size_t>(wanted)));
  c.descriptors =
      static_cast<CacheBlock*>(mem_alloc(sizeof(CacheBlock) * static_cast<size_t>(most_blocks)));
  c.flush_order =
      static_cast<CacheBlock**>(mem_alloc(sizeof(CacheBlock*) * static_cast<size_t>(most_blocks)));
  c.hash_table =
      static_cast<ListHead*>(mem_alloc(sizeof(ListHead) * static_cast<size_t>(c.hash_size)));
  c.behind_buffer = static_cast<char*>(mem_alloc(static_cast<size_t>(c.buffer_bytes)));
  c.ahead_buffer = static_cast<char*>(mem_alloc(static_cast<size_t>(c.buffer_bytes)));
  if (c.buffer_table == nullptr || c.descriptors == nullptr || c.flush_order == nullptr ||
      c.hash_table == nullptr || c.behind_buffer == nullptr || c.ahead_buffer == nullptr) {
    return -1;
  }
  c.buffers = 0;
  for (int64_t i = 0; i < wanted; i++) {
    auto* buffer = static_cast<char*>(mem_alloc(static_cast<size_t>(c.buffer_bytes)));
    if (buffer == nullptr) break;
    c.buffer_table[c.buffers++] = buffer;
    for (int32_t k = 0; k < c.blocks_per_buffer; k++) {
      CacheBlock* b = &c.descriptors[i * c.blocks_per_buffer + k];
      b->data = buffer + static_cast<int64_t>(k) * c.block_size;
      b->home = &c.free_blocks;
      list_add(&c.free_blocks, &b->list_link);
    }
  }
  return c.buffers;
}

// Hands the file the next slot of hash bases, so files spread over the buckets.
void assign_base(BlockCacheState& c, DiskFile* f) {
  f->cache_base = static_cast<int32_t>(int64_t{c.next_base} * c.block_size);
  const int64_t length = f->really_open ? cache_detail::disk_length(f) : 0;
  const int64_t blocks = cache_detail::blocks_for(c, length < 0 ? 0 : length);
  c.next_base = static_cast<int32_t>((c.next_base + blocks) % c.total_blocks);
}

// The registered files start being served.
void serve_registered_files(BlockCacheState& c) {
  for (void* p = list_first(&c.cached_files); p != nullptr; p = list_next(&c.cached_files, p)) {
    auto* f = static_cast<DiskFile*>(p);
    f->cached_length = -1;
    f->cached = 1;
    if (f->cache_base < 0) assign_base(c, f);
    if (f->exclusive && f->write_mode != 0) set_write_behind(f, 1);
  }
}

}  // namespace

namespace cache_detail {

int64_t disk_length(DiskFile* f) {
  if (!f->really_open) return 0;
  const int32_t cached = f->cached;
  f->cached = 0;
  const int64_t length = file_length(f);
  f->cached = cached;
  return length;
}

int64_t blocks_for(const BlockCacheState& c, int64_t length) {
  return (length + c.block_size - 1) / c.block_size;
}

int set_write_behind(DiskFile* f, int on) {
  if (on) {
    if (f->write_behind || !f->cached) return 0;
    const int64_t length = disk_length(f);
    if (length < 0) return -1;
    f->cached_length = length;
    f->write_behind = 1;
    return 0;
  }
  if (!f->write_behind) return 0;
  const int result = cache_file_flush(f, 0);
  f->write_behind = 0;
  f->cached_length = -1;
  return result;
}

}  // namespace cache_detail

int cache_start(EngineSettings* s) {
  if (s == nullptr || s->error < 0) return -1;
  BlockCacheState& c = s->cache;
  if (c.running) return 0;
  const int32_t block = s->cache_block_size;
  if (block <= 0 || (block & (block - 1)) != 0 || s->buffer_size < block || s->cache_memory <= 0)
    return -1;
  c.block_size = block;
  c.block_shift = log2_floor(block);
  c.buffer_bytes = s->buffer_size / block * block;
  c.next_base = 0;
  c.victim_third = &c.memo_blocks;
  c.victim_second = &c.index_blocks;
  c.victim_first = &c.data_blocks;
  s->op_bits = ENG_OP_CACHE_START;  // forces a tuning
  c.miss_count = 10;
  int64_t wanted = s->cache_memory / c.buffer_bytes - 2;
  while (wanted <= 3) {
    c.buffer_bytes -= block;
    if (c.buffer_bytes <= 0) return -1;
    wanted = s->cache_memory / c.buffer_bytes - 2;
  }
  for (;;) {
    c.running = 1;
    const int64_t had = allocate(c, wanted);
    if (had > 3) break;
    release_memory(c);
    c.running = 0;
    if (had < 0) return -1;
    c.buffer_bytes = c.buffer_bytes / 2 / block * block;
    if (wanted > 4) wanted = 4;
    if (c.buffer_bytes < block) return -1;
  }
  c.total_blocks = c.buffers * c.blocks_per_buffer;
  c.hash_size = 2 << log2_floor(c.total_blocks);
  c.hash_mask = c.hash_size - 1;
  serve_registered_files(c);
  return 0;
}

CachePause::CachePause(EngineSettings* s)
    : settings(s), was_running(s != nullptr && s->cache.running) {
  if (s == nullptr) return;
  // Bulk work reads and replaces files past every buffer: what the tables still
  // hold back (an exclusive table's header count) reaches the disk first.
  for (auto* t = static_cast<Table*>(list_first(&s->tables)); t;
       t = static_cast<Table*>(list_next(&s->tables, t)))
    if (t->count_pending) table_header_write(t, 1, 1);
  if (was_running) cache_stop(s);
}

CachePause::~CachePause() {
  if (!was_running) return;
  const ErrorCode saved = engine_set_error(settings, 0);
  cache_start(settings);  // without memory the engine simply works uncached
  engine_set_error(settings, saved);
}

int cache_enable(EngineSettings* s) {
  // The index layer keeps its decoded nodes by version counter, so they need no
  // dropping: nodes it reads from now on come through the cache.
  return cache_start(s);
}

int cache_stop(EngineSettings* s) {
  if (s == nullptr) return -1;
  BlockCacheState& c = s->cache;
  if (!c.running) return 0;
  // Write everything back even while an error is pending: nothing held may be lost.
  const ErrorCode saved = engine_set_error(s, 0);
  ErrorCode failure = 0;
  for (void* p = list_first(&c.cached_files); p != nullptr; p = list_next(&c.cached_files, p)) {
    auto* f = static_cast<DiskFile*>(p);
    // A temporary file that lived in the cache only goes on living on disk.
    int result = f->really_open ? 0 : cache_temp_materialize(f);
    if (result == 0) result = set_write_behind(f, 0);
    if (result == 0) result = cache_flush_file(f, 1);
    if (result != 0) failure = ERR_CACHE_REMOVE;
    engine_set_error(s, 0);
    cache_detail::discard_blocks(f);
    f->cached = 0;
    f->cached_length = -1;
  }
  release_memory(c);
  c.running = 0;
  if (failure != 0) return engine_error(s, failure, nullptr);
  s->error = saved;
  return 0;
}

int cache_register(DiskFile* f, int mode, int kind) {
  if (f == nullptr || f->settings == nullptr) return -1;
  EngineSettings* s = f->settings;
  BlockCacheState& c = s->cache;
  if (mode == -1) mode = (f->exclusive || f->read_only) ? 1 : 0;
  // Whatever a file held alone had in blocks is written back as it leaves the cache.
  if (cache_detail::held_alone(f)) mode = 0;
  if (mode == 1) {
    if (f->cache_kind != 0) return 0;
    f->cached_length = -1;
    f->cache_base = -1;
    f->cache_kind = static_cast<int8_t>(kind);
    if (c.running) {
      assign_base(c, f);
      f->cached = 1;
    }
    list_add(&c.cached_files, f);
    cache_set_mode(f, s->cache_mode);
    return 0;
  }
  if (f->cache_kind == 0) return 0;
  int result = 0;
  if (f->cached) {
    f->write_mode = 0;
    if (set_write_behind(f, 0) != 0 || cache_flush_file(f, 1) != 0) {
      result = engine_error(s, ERR_CACHE_FLUSH, f->name);
    }
    cache_detail::discard_blocks(f);
  }
  list_remove(&c.cached_files, f);
  f->link = ListNode{};
  f->cache_kind = 0;
  f->cached = 0;
  f->cache_trusted = 0;
  f->write_mode = 0;
  f->cached_length = -1;
  return result;
}

void cache_set_mode(DiskFile* f, int mode) {
  if (f == nullptr || mode == f->write_mode) return;
  f->write_mode = static_cast<int8_t>(mode);
  if (mode == 1 || (mode == -1 && f->exclusive)) {
    if (f->exclusive) set_write_behind(f, 1);
    return;
  }
  set_write_behind(f, 0);
  if (mode == 0 && f->cached) file_commit(f);
}

void cache_write_behind(DiskFile* f, int on) {
  if (f == nullptr || f->write_mode == 0) return;
  set_write_behind(f, on);
}

void cache_tune(EngineSettings* s) {
  BlockCacheState& c = s->cache;
  if (s->error < 0 || s->op_bits == c.last_pattern) return;
  const int32_t bits = s->op_bits;
  c.last_pattern = bits;
  s->op_bits = 0;
  c.miss_count = 0;
  c.victim_third = &c.memo_blocks;
  c.read_ahead = (bits >> 1) & 3;
  // The list named second gives up its blocks before the one named first.
  const int32_t heavy =
      bits & (ENG_OP_SEEK | ENG_OP_APPEND | ENG_OP_WRITE | ENG_OP_REBUILD | ENG_OP_CACHE_START);
  ListHead* give_up_first = &c.data_blocks;
  if (heavy != 0) {
    c.read_ahead = 0;
    if (heavy == ENG_OP_SEEK) {
      give_up_first = &c.index_blocks;
    } else if ((heavy & (ENG_OP_REBUILD | ENG_OP_CACHE_START)) != 0) {
      give_up_first = &c.index_blocks;
      c.miss_count = 5;
    }
  }
  c.victim_second = give_up_first;
  c.victim_first = give_up_first == &c.data_blocks ? &c.index_blocks : &c.data_blocks;
}

void cache_set_default(int on) { default_switch = on ? 1 : 0; }

int cache_default() { return default_switch; }

void cache_settings_init(EngineSettings* s) {
  if (s == nullptr || !cache_default()) return;
  s->data_cache_mode = 1;
  s->cache_mode = 1;
  cache_start(s);  // without memory the engine simply works uncached
}
