// A read-only shared mapping of the first page of a file, so that words other processes
// rewrite in place (an index file's version counter) are read without a system call: on
// Linux a MAP_SHARED mapping shows every write of the file at once, by any process.
#pragma once

#include <cstddef>
#include <cstdint>

struct HeaderMap {
  const uint8_t* page = nullptr;  // null: not mapped, the caller reads the file
  int slot = -1;                  // place in the process's table of mappings
  bool tried = false;             // a mapping was attempted (once per open file)
};

// Maps the first page of fd; false when that is not possible (the caller reads the file).
bool header_map_open(HeaderMap* map, int fd);
// Unmaps; the map is empty afterwards (and may be opened again).
void header_map_close(HeaderMap* map);
// Copies n bytes from offset (offset + n within the first page); false when there is no
// mapping or the file was cut shorter than the page's start meanwhile: then the caller
// reads the file itself, and gets the error a short file gives.
bool header_map_read(const HeaderMap* map, size_t offset, void* out, size_t n);

// Guards a shared mapping of `length` bytes at `base` (a file this process holds alone)
// the same way: a page of it that faults (the file cut shorter by someone else after all,
// or no disk space for a page written through a writable mapping) is replaced by a zeroed
// private page and marks the slot broken, instead of ending the process; the copy that
// faulted runs to its end there, and the caller then reads or writes the file itself.
// Returns the slot, or -1 (not guarded: the caller uses the file instead of mapping it).
int mapping_guard(const void* base, size_t length);
void mapping_unguard(int slot);
// Whether a page of the guarded mapping faulted since it was guarded (check after a copy).
bool mapping_broken(int slot);
