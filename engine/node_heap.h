// Memory of decoded index nodes: their key, record-number and child arrays (and the
// nodes of the node cache) come from a heap of their own, packed into 2 MB chunks. A walk
// down a large index touches a few lines in each of several nodes; in memory taken from
// the general heap those lie on as many pages, scattered among the process's other data,
// and each page missed in the address translation cache costs a walk of the page tables
// before the line itself is asked for. Once a process holds more node memory than a small
// process ever does (kNodeHeapPlainChunks chunks), its chunks, those it had and those it
// takes after, are laid on huge pages where the system allows: a whole chunk then takes
// one translation entry.
//
// Blocks are kept in size classes; a freed block waits in its class for the next request
// of that class and chunks are never given back, as the node caches they serve stay
// bounded. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

constexpr size_t kNodeHeapChunk = size_t{2} << 20;
// Chunks laid on ordinary pages before huge pages are asked for: a process that opens its
// indexes shared decodes few nodes and never reaches them (a huge page would cost it the
// whole 2 MB as soon as one byte is used).
constexpr size_t kNodeHeapPlainChunks = 3;
// Largest block the heap serves; larger ones come from the general heap.
constexpr size_t kNodeHeapLargest = 64 * 1024;

// A block of at least `bytes` bytes (16-byte aligned; 64-byte aligned from 64 bytes on).
// Throws std::bad_alloc as operator new does.
void* node_heap_alloc(size_t bytes);
// Gives back a block of `bytes` bytes (the size it was asked for with).
void node_heap_free(void* block, size_t bytes);

// Bytes the heap holds in chunks, and how many of its chunks asked for huge pages.
struct NodeHeapStats {
  size_t chunk_bytes = 0;
  size_t huge_chunks = 0;
};
NodeHeapStats node_heap_stats();

// The allocator of the node arrays.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) {}  // NOLINT: converting, as allocators do
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(node_heap_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) { node_heap_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const {
    return true;
  }
};
