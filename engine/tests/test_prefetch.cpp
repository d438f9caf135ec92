// Asking for a line ahead never reads the byte: an address the process cannot read (no
// page, a page without access, the null pointer, past the address space) is asked for
// without a fault.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "engine/prefetch.h"

namespace {

TEST(Prefetch, AddressesThatCannotBeReadAreAskedForWithoutAFault) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* locked = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(locked, MAP_FAILED);
  void* gone = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ASSERT_EQ(munmap(gone, page), 0);
  prefetch_line(nullptr);
  prefetch_line(locked);
  prefetch_line(static_cast<const char*>(locked) + page - 1);
  prefetch_line(gone);
  prefetch_line(reinterpret_cast<const void*>(uintptr_t{1} << 47));
  EXPECT_EQ(munmap(locked, page), 0);
}

}  // namespace
