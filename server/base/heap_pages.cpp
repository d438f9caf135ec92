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

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kGrowthStep = 8 << 20;  // bytes the break moves past a request for more

uintptr_t advise_from = 0;  // the heap below keeps small pages (0: not started)
uintptr_t advised_end = 0;  // the advised heap ends here

uintptr_t heap_break() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

uintptr_t page_size = 4096;  // the system's, taken at the start (the advice runs per request)

uintptr_t page_up(uintptr_t a) { return (a + page_size - 1) & ~(page_size - 1); }

}  // namespace

void heap_pages_start() {
  const uintptr_t start = heap_break();
  if (start == static_cast<uintptr_t>(-1)) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_size = static_cast<uintptr_t>(page);
  mallopt(M_TOP_PAD, kGrowthStep);
  advise_from = page_up(start + HEAP_PAGES_SMALL_GROWTH);
  advised_end = advise_from;
}

void heap_pages_advise() {
  if (advise_from == 0) return;
  const uintptr_t end = heap_break();
  if (end == static_cast<uintptr_t>(-1)) return;
  if (end > advised_end) {
    const uintptr_t until = page_up(end);
    madvise(reinterpret_cast<void*>(advised_end), until - advised_end, MADV_HUGEPAGE);
    advised_end = until;
  } else if (page_up(end) < advised_end) {
    // The heap was given back (trimmed): what grows again is advised again.
    advised_end = std::max(advise_from, page_up(end));
  }
}
