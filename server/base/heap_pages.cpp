// Huge-page advice for the grown part of the heap (see heap_pages.h).
//
// The heap is the main arena's brk area (a worker is single-threaded). sbrk(0) returns
// the break the C library keeps, without a system call. Each growth of the break adds a
// mapping without the advice; advising it merges it with the advised part before it. A
// huge page is used only for a 2 MiB-aligned range that lies wholly in the advised part
// and has no page yet, so the heap grows in steps of several huge pages (M_TOP_PAD).
// Failures are ignored: without the advice the heap works as before, in small pages.
#include "server/base/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr int kGrowthStep = 8 << 20;  // bytes the break moves past a request for more

uintptr_t advised_end = 0;  // the break when the heap was last advised (0: not started)

uintptr_t heap_break() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

}  // namespace

void heap_pages_start() {
  mallopt(M_TOP_PAD, kGrowthStep);
  advised_end = heap_break();
}

void heap_pages_advise() {
  if (advised_end == 0) return;
  const uintptr_t end = heap_break();
  if (end == advised_end || end == static_cast<uintptr_t>(-1)) return;
  if (end > advised_end) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (advised_end + page - 1) & ~(page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  advised_end = end;  // a heap given back (trimmed) is advised again when it regrows
}
