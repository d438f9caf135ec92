// Pools of equal-size zeroed items and the engine's allocation routines.
//
// The pool registry is process-wide: pools are shared by item size between all
// settings blocks of the process unless taken privately.
#include <cstdlib>
#include <cstring>

#include "engine/cache.h"
#include "engine/settings.h"

namespace {

// Pool descriptors are made ten at a time. Their blocks stay listed in registry.blocks, and a
// released descriptor goes back to free_descriptors.
constexpr int kDescriptorsPerBlock = 10;

struct DescriptorBlock {
  ListNode link;
  MemPool pools[kDescriptorsPerBlock];
};

struct PoolRegistry {
  ListHead in_use;
  ListHead free_descriptors;
  ListHead blocks;
};

PoolRegistry registry;

// When no spare descriptor is left, a new block is allocated and all ten of its pools are pushed
// as spares before one is popped. Failure reports ERR_MEMORY only when settings are given.
MemPool* take_descriptor(EngineSettings* settings) {
  if (registry.free_descriptors.count == 0) {
    auto* block = static_cast<DescriptorBlock*>(mem_alloc_retry(settings, sizeof(DescriptorBlock)));
    if (block == nullptr) {
      if (settings != nullptr) engine_error(settings, ERR_MEMORY, nullptr);
      return nullptr;
    }
    for (MemPool& pool : block->pools) list_add(&registry.free_descriptors, &pool);
    list_add(&registry.blocks, block);
  }
  return static_cast<MemPool*>(list_pop(&registry.free_descriptors));
}

// The first chunk holds first_count items and later ones hold more_count. Each chunk starts with a
// ListNode that links it into pool->chunks, and its items follow at item_size strides, each pushed
// on the free list. For example, 10 items of 32 bytes take sizeof(ListNode) + 320 bytes. A count
// of 0 or less means the pool cannot grow.
bool add_chunk(MemPool* pool) {
  const int32_t n = pool->chunks.count == 0 ? pool->first_count : pool->more_count;
  if (n <= 0) return false;
  const size_t bytes = sizeof(ListNode) + static_cast<size_t>(n) * pool->item_size;
  auto* chunk = static_cast<char*>(mem_alloc_retry(pool->owner, bytes));
  if (chunk == nullptr) return false;
  list_add(&pool->chunks, chunk);
  for (int32_t i = 0; i < n; i++) {
    list_add(&pool->free, chunk + sizeof(ListNode) + static_cast<size_t>(i) * pool->item_size);
  }
  return true;
}

}  // namespace

MemPool* pool_get(EngineSettings* settings, int32_t first_count, int32_t item_size,
                  int32_t more_count, int private_flag) {
  if (settings != nullptr && settings->error < 0) return nullptr;
  // A free item holds its list link inside itself, so an item is never smaller than ListNode.
  if (item_size < static_cast<int32_t>(sizeof(ListNode))) item_size = sizeof(ListNode);
  if (!private_flag) {
    for (void* p = list_first(&registry.in_use); p != nullptr; p = list_next(&registry.in_use, p)) {
      auto* pool = static_cast<MemPool*>(p);
      // Private pools have users -1, so only shared pools match. A match keeps the larger chunk
      // counts of both requests and gains a user.
      if (pool->item_size != item_size || pool->users <= 0) continue;
      if (pool->first_count < first_count) pool->first_count = first_count;
      if (pool->more_count < more_count) pool->more_count = more_count;
      pool->users++;
      return pool;
    }
  }
  MemPool* pool = take_descriptor(settings);
  if (pool == nullptr) return nullptr;
  std::memset(pool, 0, sizeof(*pool));
  list_add(&registry.in_use, pool);
  pool->first_count = first_count;
  pool->more_count = more_count;
  pool->item_size = item_size;
  pool->users = private_flag ? -1 : 1;
  pool->owner = settings;
  return pool;
}

void* pool_alloc(MemPool* pool, EngineSettings* settings) {
  if (settings != nullptr && settings->error < 0) return nullptr;
  if (pool == nullptr) return nullptr;
  if (pool->free.count == 0 && !add_chunk(pool)) {
    if (settings != nullptr) engine_error(settings, ERR_MEMORY, nullptr);
    return nullptr;
  }
  void* item = list_pop(&pool->free);
  // Each item is zeroed when it is handed out, because a freed item holds the free-list link and
  // its earlier contents.
  std::memset(item, 0, pool->item_size);
  return item;
}

void* pool_alloc_quiet(MemPool* pool) { return pool_alloc(pool, nullptr); }

// The item stays inside the pool's chunks; memory goes back to the system only when the pool is
// released.
void pool_free(MemPool* pool, void* item) {
  if (pool == nullptr || item == nullptr) return;
  list_add(&pool->free, item);
}

void pool_release(MemPool* pool) {
  if (pool == nullptr) return;
  // A shared pool only loses a user here. The last user, or a private pool with users -1, frees
  // every chunk (and so every item in it), unlinks the pool and zeroes the descriptor for reuse.
  if (pool->users > 1) {
    pool->users--;
    return;
  }
  while (void* chunk = list_pop(&pool->chunks)) std::free(chunk);
  list_remove(&registry.in_use, pool);
  std::memset(pool, 0, sizeof(*pool));
  list_add(&registry.free_descriptors, pool);
}

// A zero-byte request is made one byte, so success always gives a non-null, zeroed block.
void* mem_alloc(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }

void* mem_alloc_retry(EngineSettings* settings, size_t size) {
  void* p = mem_alloc(size);
  // The second try is made only when settings are given and the block cache is running, since
  // stopping the cache is what frees memory.
  if (p != nullptr || settings == nullptr || !settings->cache.running) return p;
  // The block cache gives its buffers back for a second try, then starts again.
  cache_stop(settings);
  p = mem_alloc(size);
  cache_start(settings);
  return p;
}

void* mem_alloc_checked(EngineSettings* settings, size_t size) {
  void* p = mem_alloc_retry(settings, size);
  if (p == nullptr && settings != nullptr) engine_error(settings, ERR_MEMORY, nullptr);
  return p;
}

// The buffer only grows. With size 100 and wanted 256, a zeroed 256-byte buffer receives the first
// 100 bytes and the old one is freed. On failure the buffer and size stay as they were and
// ERR_MEMORY is returned.
int buffer_reserve(EngineSettings* settings, char** buffer, uint32_t* size, uint32_t wanted) {
  if (*size >= wanted) return 0;
  auto* grown = static_cast<char*>(mem_alloc_retry(settings, wanted));
  if (grown == nullptr) {
    if (settings != nullptr) engine_error(settings, ERR_MEMORY, nullptr);
    return ERR_MEMORY;
  }
  if (*buffer != nullptr && *size > 0) std::memcpy(grown, *buffer, *size);
  std::free(*buffer);
  *buffer = grown;
  *size = wanted;
  return 0;
}

int buffer_reserve(EngineSettings* settings, void** buffer, uint32_t* size, uint32_t wanted) {
  // Passes through a char* copy so the char** version does the work, then stores the result back.
  char* bytes = static_cast<char*>(*buffer);
  const int result = buffer_reserve(settings, &bytes, size, wanted);
  *buffer = bytes;
  return result;
}

void mem_free(void* pointer) { std::free(pointer); }
