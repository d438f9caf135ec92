// The heap of decoded index nodes: size classes over 2 MB chunks.
#include "engine/node_heap.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NODE_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NODE_HEAP_ASAN 1
#endif
#ifdef NODE_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define NODE_HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NODE_HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define NODE_HEAP_POISON(p, n) ((void)(p), (void)(n))
#define NODE_HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1 on; an older kernel refuses it, and nothing changes
#endif

namespace {

// Classes: 16, 32, 48; then multiples of 64 up to 1024; then powers of two up to the largest.
constexpr size_t kSmallClasses = 3;
constexpr size_t kLineClasses = 16;  // 64 .. 1024
constexpr size_t kPowerClasses = 6;  // 2048 .. 65536
constexpr size_t kClasses = kSmallClasses + kLineClasses + kPowerClasses;
static_assert(size_t{1024} << kPowerClasses == kNodeHeapLargest);

size_t class_of(size_t bytes) {
  if (bytes <= 48) return bytes == 0 ? 0 : (bytes - 1) / 16;
  if (bytes <= 1024) return kSmallClasses + (bytes - 1) / 64;
  size_t c = kSmallClasses + kLineClasses;
  for (size_t size = 2048; size < bytes; size *= 2) ++c;
  return c;
}

size_t class_size(size_t c) {
  if (c < kSmallClasses) return (c + 1) * 16;
  if (c < kSmallClasses + kLineClasses) return (c - kSmallClasses + 1) * 64;
  return size_t{2048} << (c - kSmallClasses - kLineClasses);
}

struct FreeBlock {
  FreeBlock* next;
};

struct Heap {
  std::mutex mutex;
  std::array<FreeBlock*, kClasses> free{};
  char* next = nullptr;  // the current chunk's unused part
  char* end = nullptr;
  NodeHeapStats stats;
  std::array<char*, kNodeHeapPlainChunks> plain{};  // the chunks laid on ordinary pages
};

Heap* the_heap = nullptr;

// A process forked while another of its threads holds the heap's lock would have the
// lock held for ever in the child: a fork waits for the lock, and both sides give it back.
void before_fork() { the_heap->mutex.lock(); }
void after_fork() { the_heap->mutex.unlock(); }

Heap& heap() {
  // Never destroyed: nodes of objects destroyed after it may still give blocks back.
  static Heap* h = [] {
    the_heap = new Heap();
    pthread_atfork(before_fork, after_fork, after_fork);
    return the_heap;
  }();
  return *h;
}

bool ask_huge(char* chunk) {
#ifdef MADV_HUGEPAGE
  return madvise(chunk, kNodeHeapChunk, MADV_HUGEPAGE) == 0;
#else
  (void)chunk;
  return false;
#endif
}

// A new chunk, aligned on its size so that a huge page can hold it whole.
bool new_chunk(Heap& h) {
  const size_t span = 2 * kNodeHeapChunk;
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  auto* base = static_cast<char*>(m);
  const auto at = reinterpret_cast<uintptr_t>(base);
  char* chunk = base + ((kNodeHeapChunk - at % kNodeHeapChunk) % kNodeHeapChunk);
  if (chunk > base) munmap(base, static_cast<size_t>(chunk - base));
  char* tail = chunk + kNodeHeapChunk;
  if (tail < base + span) munmap(tail, static_cast<size_t>(base + span - tail));
  const size_t made = h.stats.chunk_bytes / kNodeHeapChunk;
  if (made < kNodeHeapPlainChunks) {
    h.plain[made] = chunk;
  } else {
    if (ask_huge(chunk)) ++h.stats.huge_chunks;
    if (made == kNodeHeapPlainChunks) {
      // The process holds more node memory than a small one: the plain chunks, which a
      // large cache that follows a smaller one reuses first, are laid on huge pages too,
      // moved there now (best effort) rather than whenever the system gets to them.
      for (char* plain : h.plain) {
        if (!ask_huge(plain)) continue;
        ++h.stats.huge_chunks;
#ifdef MADV_COLLAPSE
        madvise(plain, kNodeHeapChunk, MADV_COLLAPSE);
#endif
      }
    }
  }
  h.stats.chunk_bytes += kNodeHeapChunk;
  NODE_HEAP_POISON(chunk, kNodeHeapChunk);
  h.next = chunk;
  h.end = tail;
  return true;
}

}  // namespace

void* node_heap_alloc(size_t bytes) {
  if (bytes > kNodeHeapLargest) return ::operator new(bytes);
  const size_t c = class_of(bytes);
  const size_t size = class_size(c);
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (FreeBlock* block = h.free[c]; block != nullptr) {
    NODE_HEAP_UNPOISON(block, sizeof(FreeBlock));
    h.free[c] = block->next;
    NODE_HEAP_POISON(block, size);
    NODE_HEAP_UNPOISON(block, bytes);
    return block;
  }
  const uintptr_t align = size >= 64 ? 64 : 16;
  for (int tries = 0; tries < 2; ++tries) {
    if (h.next != nullptr) {
      const auto at = (reinterpret_cast<uintptr_t>(h.next) + align - 1) & ~(align - 1);
      char* block = reinterpret_cast<char*>(at);
      if (block + size <= h.end) {
        h.next = block + size;
        NODE_HEAP_UNPOISON(block, bytes);
        return block;
      }
    }
    // What is left of the chunk goes unused (less than the largest block).
    if (!new_chunk(h)) break;
  }
  throw std::bad_alloc();
}

void node_heap_free(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes > kNodeHeapLargest) {
    ::operator delete(block);
    return;
  }
  const size_t c = class_of(bytes);
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  NODE_HEAP_POISON(block, class_size(c));
  NODE_HEAP_UNPOISON(block, sizeof(FreeBlock));
  auto* f = static_cast<FreeBlock*>(block);
  f->next = h.free[c];
  h.free[c] = f;
  NODE_HEAP_POISON(block, sizeof(FreeBlock));
}

NodeHeapStats node_heap_stats() {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.stats;
}
