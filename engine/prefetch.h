// Asks for the cache line holding a byte ahead of its read.
#pragma once

// GCC takes a function whose only work is __builtin_prefetch for one without effects and
// drops its calls (and a loop of nothing else), so the ask is made in assembly, which the
// compiler keeps where it is written. The byte is never read: any address may be asked for.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}
