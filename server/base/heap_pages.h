// Huge pages for a worker's heap once it grows: a connection that reads a large index
// decodes tens of megabytes of nodes into its own heap, and on a virtual machine each
// 4 KiB page fault of that growth is expensive and taken in every worker at once. Grown
// heap is advised as huge pages (MADV_HUGEPAGE), so it faults in 2 MiB at a time.
//
// Only growth past HEAP_PAGES_SMALL_GROWTH beyond where the heap ended at heap_pages_start
// is advised: the heap a worker inherits from the master and the little an idle
// connection adds to it keep their 4 KiB pages (a huge page there would be 2 MiB of
// private memory for a few kilobytes of use).
#pragma once

#include <cstddef>

constexpr size_t HEAP_PAGES_SMALL_GROWTH = 2 << 20;

// Makes the heap grow in large steps (so that the advised part covers whole huge pages)
// and remembers where the heap ends now. Call once, at the start of the worker.
void heap_pages_start();
// Advises the heap grown since the last call. Cheap when nothing grew (no system call);
// call between requests.
void heap_pages_advise();
