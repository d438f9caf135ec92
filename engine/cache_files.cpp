// Block cache: the hooks of the disk-file layer (flush, refresh, close, length,
// unlock, trust) and temporary files that live only in the cache.
#include <cstring>

#include "engine/cache_internal.h"

using cache_detail::set_write_behind;

namespace {

// Brings the disk file to the length the cache knows for a write-behind file.
int fix_disk_length(DiskFile* f) {
  if (f->cached_length < 0) return 0;
  if (!f->really_open) {
    if (f->cached_length == 0) return 0;
    if (cache_temp_materialize(f) != 0) return -1;
  }
  const int64_t on_disk = cache_detail::disk_length(f);
  if (on_disk < 0) return -1;
  if (on_disk == f->cached_length) return 0;
  const int32_t cached = f->cached;
  const int8_t behind = f->write_behind;
  f->cached = 0;
  f->write_behind = 0;
  const int result = file_set_length(f, f->cached_length);
  f->cached = cached;
  f->write_behind = behind;
  return result;
}

}  // namespace

int cache_file_flush(DiskFile* f, int drop) {
  if (!f->cached) return 0;
  int result = cache_flush_file(f, drop);
  if (result == 0 && f->write_behind && fix_disk_length(f) != 0) result = -1;
  return result;
}

void cache_file_refresh(DiskFile* f) {
  if (!f->cached || f->exclusive || f->read_only) return;
  cache_file_flush(f, 1);
  f->cached_length = f->write_behind ? cache_detail::disk_length(f) : -1;
}

void cache_file_closing(DiskFile* f) {
  if (f->cache_kind == 0) return;
  EngineSettings* s = f->settings;
  if (f->temporary) {
    // Its contents die with it: nothing is written back.
    cache_detail::discard_blocks(f);
    f->write_behind = 0;
    f->cached_length = -1;
    list_remove(&s->cache.cached_files, f);
    f->link = ListNode{};
    f->cache_kind = 0;
    f->cached = 0;
    return;
  }
  const ErrorCode saved = engine_set_error(s, 0);
  if (cache_register(f, 0, 0) == 0 && saved != 0) s->error = saved;
}

int cache_set_length(DiskFile* f, int64_t length) {
  if (!f->cached || length < 0) return 0;
  cache_truncate(f, length, f->cached_length);
  if (!f->write_behind) return 0;
  const int64_t on_disk = cache_detail::disk_length(f);
  f->cached_length = length;
  if (on_disk < 0) return -1;
  // A file cut below its disk length is cut on disk too: growing it later must
  // read zeros, not the bytes that were cut off.
  return length >= on_disk ? 1 : 0;
}

int cache_unlocking(DiskFile* f) {
  if (!f->cached || !f->write_behind || f->exclusive) return 0;
  if (set_write_behind(f, 0) == 0) return 0;
  // The held-back writes did not all reach the file, and the lock goes: every block of the
  // file is given up (those handed to the failed write too, and those it never reached),
  // so that no later write-back brings the abandoned bytes to the file and no read serves
  // them. The file is read afresh from then on.
  cache_detail::discard_blocks(f);
  return -1;
}

void cache_trust(DiskFile* f, int on) {
  if (on) {
    if (!f->cached || f->exclusive || f->read_only || f->cache_trusted) return;
    cache_file_flush(f, 1);  // whatever is held now predates the lock
    f->cache_trusted = 1;
    return;
  }
  if (!f->cache_trusted) return;
  f->cache_trusted = 0;
  if (!f->cached) return;
  if (set_write_behind(f, 0) != 0) {
    // Held-back writes that did not reach the file are forgotten with the lock (the
    // failure is recorded): no later write-back brings them, no read serves them.
    cache_detail::discard_blocks(f);
    return;
  }
  cache_file_flush(f, 1);
}

int cache_temp_in_memory(DiskFile* f, EngineSettings* s, const char* directory,
                         const char* name_buffer, int register_flag) {
  if (!register_flag || s == nullptr || !s->cache.running || s->cache.read_fresh ||
      name_buffer != nullptr) {
    return 0;
  }
  // The name keeps the directory the file goes to when it has to be written out.
  const char* where = directory != nullptr ? directory : "";
  const size_t length = std::strlen(where);
  if (length >= ENG_PATH_MAX) return 0;
  auto* name = static_cast<char*>(mem_alloc(length + 1));
  if (name == nullptr) return 0;
  std::memcpy(name, where, length + 1);
  std::memset(f, 0, sizeof(*f));
  f->settings = s;
  f->fd = -1;
  f->cache_base = -1;
  f->cached_length = -1;
  f->temporary = 1;
  f->exclusive = 1;
  f->name = name;
  f->name_owned = 1;
  cache_register(f, 1, CACHE_KIND_MEMO);
  cache_set_mode(f, 1);
  return 1;
}

int cache_temp_materialize(DiskFile* f) {
  if (f->fd >= 0 || f->really_open || f->cache_kind == 0 || !f->temporary) return 0;
  EngineSettings* s = f->settings;
  char directory[ENG_PATH_MAX];
  bounded_copy(directory, f->name != nullptr ? f->name : "", sizeof directory);
  if (f->name_owned) mem_free(f->name);
  f->name = nullptr;
  f->name_owned = 0;
  // read_fresh tells temp_file_create to keep the handle's cache bookkeeping.
  const int8_t fresh = s->cache.read_fresh;
  s->cache.read_fresh = 1;
  const int result =
      temp_file_create_in(f, s, directory[0] != '\0' ? directory : nullptr, nullptr, 1);
  s->cache.read_fresh = fresh;
  return result;
}

void cache_keep_bookkeeping(const DiskFile* f, CacheBookkeeping* kept) {
  kept->link = f->link;
  kept->cache_base = f->cache_base;
  kept->cached_length = f->cached_length;
  kept->cache_kind = f->cache_kind;
  kept->write_behind = f->write_behind;
  kept->cached = f->cached;
  kept->write_mode = f->write_mode;
}

void cache_restore_bookkeeping(DiskFile* f, const CacheBookkeeping* kept) {
  f->link = kept->link;
  f->cache_base = kept->cache_base;
  f->cached_length = kept->cached_length;
  f->cache_kind = kept->cache_kind;
  f->write_behind = kept->write_behind;
  f->cached = kept->cached;
  f->write_mode = kept->write_mode;
}

void cache_register_temp(DiskFile* f) {
  if (f->settings == nullptr || !f->settings->cache.running) return;
  cache_register(f, 1, CACHE_KIND_MEMO);
  cache_set_mode(f, 1);
}
