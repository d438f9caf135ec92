// Huge-page advice for a worker's grown heap: growth past the first few megabytes is
// advised; the heap the worker started with (inherited from the master) and its first
// small growth (all an idle connection adds) are not; nothing is advised while the heap
// does not grow; a trimmed heap that grows again is advised again.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "server/base/heap_pages.h"

namespace {

// The VmFlags of the mapping of this process that holds `address`; "" when none does.
std::string flags_of_mapping_at(uintptr_t address) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = address >= from && address < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line + " ";
  }
  return "";
}

bool advised(uintptr_t address) {
  return flags_of_mapping_at(address).find(" hg ") != std::string::npos;
}

// Whether this kernel takes the advice at all (it has transparent huge pages).
bool huge_page_advice_works() {
  const size_t n = 4 << 20;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = madvise(p, n, MADV_HUGEPAGE) == 0;
  munmap(p, n);
  return ok;
}

TEST(HeapPages, LargeGrowthIsAdvisedAndTheStartingHeapAndSmallGrowthAreNot) {
  if (!huge_page_advice_works()) GTEST_SKIP() << "no transparent huge pages here";
  // The heap the worker starts with (the break moves as malloc moves it; it is never
  // moved back here: the allocator may have placed its own growth behind it).
  ASSERT_NE(sbrk(1 << 20), reinterpret_cast<void*>(-1));
  heap_pages_start();
  const uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  heap_pages_advise();  // nothing grew: nothing is advised
  ASSERT_FALSE(flags_of_mapping_at(start - 1).empty());
  EXPECT_FALSE(advised(start - 1)) << flags_of_mapping_at(start - 1);

  // The heap grows, as when a connection fills its node cache.
  const intptr_t grown = 16 << 20;
  ASSERT_NE(sbrk(grown), reinterpret_cast<void*>(-1));
  heap_pages_advise();
  EXPECT_TRUE(advised(start + HEAP_PAGES_SMALL_GROWTH + 4096))
      << flags_of_mapping_at(start + HEAP_PAGES_SMALL_GROWTH + 4096);
  EXPECT_TRUE(advised(start + grown - 1)) << flags_of_mapping_at(start + grown - 1);
  EXPECT_FALSE(advised(start - 1)) << "the starting heap was advised too";
  EXPECT_FALSE(advised(start)) << "the first growth (an idle connection's) was advised";

  // Memory of the grown part works as any heap memory.
  char* bytes = reinterpret_cast<char*>(start);
  for (intptr_t i = 0; i < grown; i += 4096) bytes[i] = static_cast<char>(i >> 12);
  EXPECT_EQ(bytes[5 * 4096], 5);
}

TEST(HeapPages, SmallGrowthOfAnIdleConnectionIsNotAdvised) {
  if (!huge_page_advice_works()) GTEST_SKIP() << "no transparent huge pages here";
  ASSERT_NE(sbrk(1 << 20), reinterpret_cast<void*>(-1));
  heap_pages_start();
  const uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  const intptr_t grown = HEAP_PAGES_SMALL_GROWTH / 2;
  ASSERT_NE(sbrk(grown), reinterpret_cast<void*>(-1));
  heap_pages_advise();
  EXPECT_FALSE(advised(start + grown - 1)) << flags_of_mapping_at(start + grown - 1);
}

TEST(HeapPages, HeapGivenBackAndGrownAgainIsAdvisedAgain) {
  if (!huge_page_advice_works()) GTEST_SKIP() << "no transparent huge pages here";
  ASSERT_NE(sbrk(1 << 20), reinterpret_cast<void*>(-1));
  heap_pages_start();
  const uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  const intptr_t grown = 16 << 20, given_back = 8 << 20;
  ASSERT_NE(sbrk(grown), reinterpret_cast<void*>(-1));
  heap_pages_advise();
  // Given back and grown again at once: nothing in between may allocate behind the break.
  const bool moved = sbrk(-given_back) != reinterpret_cast<void*>(-1);
  heap_pages_advise();
  const bool regrown = moved && sbrk(given_back) != reinterpret_cast<void*>(-1);
  heap_pages_advise();
  ASSERT_TRUE(regrown);
  EXPECT_TRUE(advised(start + grown - 1))
      << "the regrown heap was not advised: " << flags_of_mapping_at(start + grown - 1);
}

}  // namespace
