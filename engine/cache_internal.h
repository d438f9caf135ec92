// Helpers shared by the block cache's source files.
#pragma once

#include <cstdint>

#include "engine/cache.h"
#include "engine/cache_state.h"

namespace cache_detail {

inline BlockCacheState& state_of(const DiskFile* file) { return file->settings->cache; }

// A file held alone (exclusive, not temporary) is never cached: it is read and written
// through a shared mapping of it (file.cpp), one copy and no system call, exactly as with
// the cache off. A block could only add a copy, and for random writes a block taken,
// filled and written back later. Its exclusive flag lasts from its open to its close.
inline bool held_alone(const DiskFile* file) { return file->exclusive && !file->temporary; }

// True when the file's cached blocks may be served (see engine/cache.h).
inline bool serves_blocks(const DiskFile* file) {
  return file->exclusive || file->write_behind || file->cache_trusted ||
         file->cache_kind == CACHE_KIND_INDEX;
}

// Length of the file on disk (0 for a temporary file that lives only in the
// cache); -1 with -30 recorded when the system cannot tell.
int64_t disk_length(DiskFile* file);
// Switches write-behind; turning it off writes the file's dirty blocks back and
// fixes the disk length first. Returns -1 when that write-back failed.
int set_write_behind(DiskFile* file, int on);
// Frees every block of the file without writing it; forgets its part of the
// write-behind run.
void discard_blocks(DiskFile* file);
// Writes the write-behind run to its file; 0 or -1.
int write_run(BlockCacheState& cache);
// Number of blocks a file of this length covers.
int64_t blocks_for(const BlockCacheState& cache, int64_t length);

}  // namespace cache_detail
