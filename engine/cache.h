// The block cache: an optional per-process cache of fixed-size file blocks in
// front of table, memo, index and temporary files.
//
// Coherence rules (see engine/README.md):
// - Shared files (neither exclusive nor write-behind) never hold dirty blocks:
//   every write reaches the file before file_write returns.
// - A shared file's blocks are served only while they cannot be stale: index
//   files (validated by their version counter: the index layer reads the
//   counter with read_fresh and drops the file's blocks when it changed) and
//   data or memo files while this process holds its table's whole-file lock
//   (cache_trust). Otherwise reads and writes pass straight to the system.
// - Turning write-behind off (which releasing any lock of the file does)
//   writes the file's dirty blocks back first.
// - A shared index file is read through its mapping while it does not write behind
//   (`file_reads_mapped`): its blocks serve only reads under write-behind, or of a
//   file that cannot be mapped.
// - A file held alone (exclusive, not temporary) is never cached: it is read and
//   written through its mapping, as with the cache off. Only temporary files and
//   shared files under a lock (cache_write_behind) write behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/file.h"
#include "engine/settings.h"

// DiskFile::cache_kind values.
enum : int8_t {
  CACHE_KIND_DATA = 1,
  CACHE_KIND_INDEX = 2,
  CACHE_KIND_MEMO = 3,  // memo and temporary files
};

int cache_start(EngineSettings* settings);
// Bulk work (index creation and rebuild, reindex, pack, adding tags) reads and
// writes whole files once: it runs with the block cache stopped (everything it
// held written back first) and starts it again afterwards, also after a failure.
struct CachePause {
  explicit CachePause(EngineSettings* settings);
  ~CachePause();
  CachePause(const CachePause&) = delete;
  CachePause& operator=(const CachePause&) = delete;
  EngineSettings* settings;
  bool was_running;
};
int cache_enable(EngineSettings* settings);
int cache_stop(EngineSettings* settings);
// mode -1: 1 for exclusive or read-only files, else 0. 1 registers, 0 unregisters
// (written back first). A file held alone is never registered: 1 unregisters it too.
int cache_register(DiskFile* file, int mode, int kind);
void cache_set_mode(DiskFile* file, int mode);
void cache_write_behind(DiskFile* file, int on);
size_t cache_read(DiskFile* file, int64_t offset, void* buffer, size_t count);
size_t cache_write(DiskFile* file, int64_t offset, size_t count, const void* data, int dirty);
// Writes the file's dirty blocks back in offset order (through the write-behind
// run) and writes the run when it is the file's; drop: the blocks are freed.
int cache_flush_file(DiskFile* file, int drop);
void cache_truncate(DiskFile* file, int64_t new_length, int64_t old_length);
void cache_tune(EngineSettings* settings);

// Hooks of the disk-file layer.
int cache_file_flush(DiskFile* file, int drop);
void cache_file_refresh(DiskFile* file);
// Before a file is closed: blocks of a temporary file are dropped unwritten,
// other files are written back and unregistered.
void cache_file_closing(DiskFile* file);
// file_set_length of a cached file: 1 when the cache took the new length
// (write-behind), 0 when the disk file must be resized, -1 on failure.
int cache_set_length(DiskFile* file, int64_t length);
// Before a lock of the file is released: write-behind off, dirty blocks written.
int cache_unlocking(DiskFile* file);
// on: this process now holds a lock that excludes every other writer of the
// file; its blocks (dropped now) may be served until trust is withdrawn.
void cache_trust(DiskFile* file, int on);
// temp_file_create: 1 when the file was set up to live in the cache only.
int cache_temp_in_memory(DiskFile* file, EngineSettings* settings, const char* directory,
                         const char* name_buffer, int register_flag);
// file_write of a temporary file that lived only in the cache: create it on disk.
int cache_temp_materialize(DiskFile* file);

// Bookkeeping of a temporary file kept across its creation on disk.
struct CacheBookkeeping {
  ListNode link;
  int32_t cache_base;
  int64_t cached_length;
  int8_t cache_kind;
  int8_t write_behind;
  int32_t cached;
  int8_t write_mode;
};
void cache_keep_bookkeeping(const DiskFile* file, CacheBookkeeping* kept);
void cache_restore_bookkeeping(DiskFile* file, const CacheBookkeeping* kept);
// After a temporary file was created on disk (cache running, not kept): register it.
void cache_register_temp(DiskFile* file);

// The process-wide caching switch: settings blocks initialised while it is on
// cache every file they open (data_cache_mode 1, cache_mode 1) and start their
// block cache. It starts off: a program turns it on itself (the engine's test
// programs do when their test setting VEXA_ENGINE_CACHE is 1); the environment
// of an ordinary program never changes its engine's defaults.
void cache_set_default(int on);
int cache_default();
// Applies the switch to a freshly initialised settings block.
void cache_settings_init(EngineSettings* settings);
