// Asks for the cache line holding a byte ahead of its read.
#pragma once

// GCC takes a function whose only work is __builtin_prefetch for one without effects and
// drops its calls (and a loop of nothing else), so the ask is made in assembly, which the
// compiler keeps where it is written. Only the address is handed over, never the byte: any
// address may be asked for, one the process cannot read as well.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}
