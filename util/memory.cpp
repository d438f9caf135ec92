#include "util/memory.h"

#include <cstdlib>
#include <cstring>

extern "C" void* vexaAlloc(size_t size) {
  // One zeroed element of the requested size; a zero size still yields a unique block
  // so that callers can tell success from exhaustion.
  return std::calloc(1, size == 0 ? 1 : size);
}

extern "C" void vexaFree(void* block) { std::free(block); }

extern "C" char* vexaCopyText(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(vexaAlloc(n + 1));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}
