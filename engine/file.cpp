// DiskFile: open, create, close, length, positioned reads and writes.
#include "engine/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/cache.h"
#include "engine/file_fault.h"
#include "engine/file_registry.h"
#include "engine/header_map.h"

namespace {

void reset_handle(DiskFile* file, EngineSettings* settings) {
  std::memset(file, 0, sizeof(*file));
  file->settings = settings;
  file->fd = -1;
  file->cache_base = -1;
  file->cached_length = -1;
  file->map_known = -1;
  file->map_slot = -1;
}

void unmap(DiskFile* file) {
  if (file->map_base != nullptr) {
    mapping_unguard(file->map_slot);
    ::munmap(const_cast<char*>(file->map_base), static_cast<size_t>(file->map_size));
  }
  file->map_slot = -1;
  file->map_base = nullptr;
  file->map_size = 0;
}

constexpr int64_t kMapPage = 4096;
constexpr int64_t kMapLeast = 1 << 20;

// Maps a file held alone so that the mapping covers `end` bytes (the caller knows them
// to lie below the file's end). A file open for writing is mapped writable: writes inside
// its known length become copies too. false when it cannot be mapped (never again).
bool map_through(DiskFile* file, int64_t end) {
  if (end <= file->map_size) return true;
  unmap(file);
  const int64_t want = std::max(file->map_known + file->map_known / 2, kMapLeast);
  const int64_t size = (want + kMapPage - 1) / kMapPage * kMapPage;
  const int prot = file->read_only || !file->exclusive ? PROT_READ : PROT_READ | PROT_WRITE;
  void* base = ::mmap(nullptr, static_cast<size_t>(size), prot, MAP_SHARED, file->fd, 0);
  if (base == MAP_FAILED) {
    file->map_refused = 1;
    return false;
  }
  file->map_slot = mapping_guard(base, static_cast<size_t>(size));
  if (file->map_slot < 0) {
    ::munmap(base, static_cast<size_t>(size));
    file->map_refused = 1;
    return false;
  }
  file->map_base = static_cast<char*>(base);
  file->map_size = size;
  return true;
}

// After a fault in the mapping (someone cut the file after all, or the disk had no room
// for a page written through it): from now on the file is read and written as any other.
bool mapping_failed(DiskFile* file) {
  if (!mapping_broken(file->map_slot)) return false;
  unmap(file);
  file->map_refused = 1;
  return true;
}

// Copies `count` bytes at `offset` out of the mapping of a file held alone; false when
// they lie past the file's end or the file cannot be mapped (the caller reads it).
// Nobody else changes such a file, so every byte below its end as known here is there:
// touching the mapping never faults. (A shared file read through its mapping, `map_reads`,
// may be cut by another process: the copy faults into the guard, returns false, and the
// caller's pread finds the file as it is now.) The mapping reaches past the end, so that a file
// growing by appends is mapped anew only when it has grown by half.
bool mapped_read(DiskFile* file, int64_t offset, void* buffer, size_t count) {
  const int64_t end = offset + static_cast<int64_t>(count);
  if (end > file->map_known) {
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return false;
    file->map_known = st.st_size;
    if (end > file->map_known) return false;
  }
  if (!map_through(file, end)) return false;
  std::memcpy(buffer, file->map_base + offset, count);
  return !mapping_failed(file);
}

// Copies `count` bytes into the file at `offset` through the writable mapping of a file
// held alone, when they lie wholly below its end as known here (a write that grows the
// file goes to the system). The pages are the file's pages in the system's cache, as a
// pwrite leaves them: a sync forces them to the disk the same way. false when the caller
// must write them itself: not mapped, or the copy faulted (then nothing is trusted of
// it, the caller's pwrite writes every byte again).
bool mapped_write(DiskFile* file, int64_t offset, const void* data, size_t count) {
  const int64_t end = offset + static_cast<int64_t>(count);
  if (end > file->map_known || file->read_only || !map_through(file, end)) return false;
  std::memcpy(file->map_base + offset, data, count);
  return !mapping_failed(file);
}

// Keeps a private copy of the name, or points at the caller's text.
int keep_name(DiskFile* file, const char* path, int keep_copy) {
  if (!keep_copy) {
    file->name = const_cast<char*>(path);
    return 0;
  }
  const size_t n = std::strlen(path);
  auto* copy = static_cast<char*>(mem_alloc(n + 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, path, n + 1);
  file->name = copy;
  file->name_owned = 1;
  return 0;
}

int open_failed(EngineSettings* settings, const char* path) {
  if (settings->report_open) return engine_system_error(settings, ERR_OPEN, path);
  return engine_quiet_error(settings, ENG_OPEN_QUIET, path);
}

int create_failed(EngineSettings* settings, const char* path) {
  if (settings->report_create) return engine_system_error(settings, ERR_CREATE, path);
  return engine_quiet_error(settings, ENG_CREATE_QUIET, path);
}

// Finishes a successful open or create: name, exclusive copy, really_open.
int adopt_descriptor(DiskFile* file, EngineSettings* settings, int fd, const char* path,
                     int keep_copy) {
  file->fd = fd;
  registry_add(fd);
  if (keep_name(file, path, keep_copy) != 0) {
    registry_close(fd);
    file->fd = -1;
    return engine_error(settings, ERR_MEMORY, path);
  }
  file->exclusive = settings->exclusive ? 1 : 0;
  file->really_open = 1;
  return 0;
}

}  // namespace

int file_open(DiskFile* file, EngineSettings* settings, const char* path, int keep_copy) {
  reset_handle(file, settings);
  if (settings == nullptr || settings->error < 0) return -1;
  settings->error = 0;
  if (path == nullptr || std::strlen(path) >= ENG_PATH_MAX) return open_failed(settings, path);
  const bool read_only = settings->read_only == 1;
  const int fd = ::open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return open_failed(settings, path);
  file->read_only = read_only ? 1 : 0;
  return adopt_descriptor(file, settings, fd, path, keep_copy);
}

int file_create(DiskFile* file, EngineSettings* settings, const char* path, int keep_copy) {
  reset_handle(file, settings);
  if (settings == nullptr || settings->error < 0) return -1;
  settings->error = 0;
  char lowered[ENG_PATH_MAX];
  if (path == nullptr || file_name_lower(lowered, sizeof lowered, path) != 0) {
    return create_failed(settings, path);
  }
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (settings->safety) flags |= O_EXCL;
  const int fd = ::open(lowered, flags, settings->exclusive ? 0600 : 0666);
  if (fd < 0) return create_failed(settings, lowered);
  struct stat made;
  if (settings->safety && settings->made_count >= 0 && settings->made_count < ENG_MADE_FILES &&
      fstat(fd, &made) == 0)
    settings->made_files[settings->made_count++] = {(uint64_t)made.st_dev, (uint64_t)made.st_ino};
  // The kept name is the one on disk; without a copy the caller's text is used as given.
  return adopt_descriptor(file, settings, fd, keep_copy ? lowered : path, keep_copy);
}

int file_close(DiskFile* file) {
  if (file == nullptr) return 0;
  EngineSettings* settings = file->settings;
  if (file->held_used > 0) {
    // Written even while an error is pending: the records' keys are in the index.
    const ErrorCode saved = settings != nullptr ? engine_set_error(settings, 0) : 0;
    file_write_held(file);
    if (settings != nullptr && saved < 0) settings->error = saved;
  }
  mem_free(file->held);
  file->held = nullptr;
  unmap(file);
  if (file->cache_kind != 0) cache_file_closing(file);
  if (file->fd >= 0) {
    file_fault_forget(file->fd);
    if (registry_close(file->fd) != 0 && settings != nullptr) {
      engine_system_error(settings, ERR_CLOSE, file->name);
    }
    if (file->temporary && file->name != nullptr) {
      ::unlink(file->name);
      temp_name_forget(file->name);
    }
  }
  if (file->name_owned) mem_free(file->name);
  reset_handle(file, settings);
  return (settings != nullptr && settings->error < 0) ? -1 : 0;
}

int file_take_owner(DiskFile* file, const DiskFile* like, int required) {
  struct stat want {
  }, have{};
  if (file->fd < 0 || like->fd < 0 || ::fstat(like->fd, &want) != 0 ||
      ::fstat(file->fd, &have) != 0)
    return engine_system_error(file->settings, ERR_CREATE, file->name);
  if (have.st_uid != want.st_uid || have.st_gid != want.st_gid) {
    if (::fchown(file->fd, want.st_uid, want.st_gid) != 0) {
      if (required) return engine_system_error(file->settings, ERR_CREATE, file->name);
      // Not root: the group may still be one of ours.
      if (have.st_gid != want.st_gid) (void)::fchown(file->fd, static_cast<uid_t>(-1), want.st_gid);
    }
  }
  // After the change of owner, which clears the set-id bits.
  if (::fchmod(file->fd, want.st_mode & 07777) != 0 && required)
    return engine_system_error(file->settings, ERR_CREATE, file->name);
  return 0;
}

void file_take_owner_of_old(const char* fresh, const char* old_path) {
  struct stat want {};
  if (::stat(old_path, &want) != 0) return;  // nothing is replaced
  const int fd = ::open(fresh, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat have {};
  if (::fstat(fd, &have) == 0 && (have.st_uid != want.st_uid || have.st_gid != want.st_gid) &&
      ::fchown(fd, want.st_uid, want.st_gid) != 0 && have.st_gid != want.st_gid)
    (void)::fchown(fd, static_cast<uid_t>(-1), want.st_gid);  // not root: the group may be ours
  // After the change of owner, which clears the set-id bits.
  (void)::fchmod(fd, want.st_mode & 07777);
  ::close(fd);
}

int file_is_open(const DiskFile* file) { return file != nullptr && file->fd >= 0 ? 1 : 0; }

int64_t file_length(DiskFile* file) {
  if (file->held_used > 0 && file_write_held(file) != 0) return -1;
  if (file->cached && file->cached_length >= 0) return file->cached_length;
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
    engine_system_error(file->settings, ERR_LENGTH, file->name);
    return -1;
  }
  return st.st_size;
}

int file_set_length(DiskFile* file, int64_t length) {
  EngineSettings* settings = file->settings;
  if (settings->error != 0 && settings->error < 200) return -1;
  if (file->read_only) return engine_error(settings, ERR_PARAMETER, file->name), -1;
  if (file->held_used > 0 && file_write_held(file) != 0) return -1;
  file->reserved_end = 0;  // the blocks set aside beyond a new end go with it
  file->map_known = -1;    // the next mapped read asks for the length
  file_fault_forget(file->fd);
  file->unsynced = 1;
  if (file->cached) {
    const int taken = cache_set_length(file, length);
    if (taken != 0) return taken > 0 ? 0 : -1;
  }
  // Truncating in place keeps the inode, every descriptor and the process's locks.
  if (length < 0) return engine_error(settings, ERR_SET_LENGTH, file->name), -1;
  if (file_fault_truncate(file->fd) || ::ftruncate(file->fd, length) != 0) {
    engine_system_error(settings, ERR_SET_LENGTH, file->name);
    return -1;
  }
  return 0;
}

bool file_reads_mapped(const DiskFile* file) {
  // A shared file read through its mapping holds no block the system lacks unless it
  // writes behind (under a lock): the block cache would only add a lookup and a copy.
  const bool cache_holds_more = file->cached && (!file->map_reads || file->write_behind);
  return (file->exclusive || file->map_reads) && !file->temporary && !cache_holds_more &&
         !file->map_refused && file->fd >= 0;
}

size_t file_read_some(DiskFile* file, int64_t offset, void* buffer, size_t count) {
  if (file->settings->error < 0) return 0;
  if (file->held_used > 0 && file_write_held(file) != 0) return 0;
  if (file_reads_mapped(file) && offset >= 0 && mapped_read(file, offset, buffer, count))
    return count;
  if (file->cached) return cache_read(file, offset, buffer, count);
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(file->fd, out + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      engine_system_error(file->settings, ERR_READ, file->name);
      return 0;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int file_read(DiskFile* file, int64_t offset, void* buffer, size_t count) {
  if (file->settings->error < 0) return -1;
  if (offset < 0) return engine_error(file->settings, ERR_READ, file->name);
  const size_t n = file_read_some(file, offset, buffer, count);
  if (file->settings->error < 0) return file->settings->error;
  if (n != count) return engine_error(file->settings, ERR_READ, file->name);
  return 0;
}

int file_write(DiskFile* file, int64_t offset, const void* data, size_t count) {
  EngineSettings* settings = file->settings;
  if (settings->error < 0) return -1;
  if (file->read_only) return engine_error(settings, ERR_PARAMETER, file->name);
  if (offset < 0) return engine_error(settings, ERR_WRITE, file->name);
  if (file->held_used > 0 && file_write_held(file) != 0) return -1;
  file->unsynced = 1;
  if (file->cached && file->write_behind) {
    // The cache holds the write until it writes the block back.
    if (cache_write(file, offset, count, data, 1) != count)
      return engine_error(settings, ERR_WRITE, file->name);
    return 0;
  }
  if (file->fd < 0 && file->cache_kind != 0 && cache_temp_materialize(file) != 0) return -1;
  // Only a file held alone is written through its mapping (a shared one is mapped read-only).
  if (file->exclusive && file_reads_mapped(file) && mapped_write(file, offset, data, count)) {
    if (settings->flush_each_write) file_commit(file);
    return 0;
  }
  const auto* in = static_cast<const char*>(data);
  size_t done = 0;
  while (done < count) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const ssize_t n = file_fault_write(file->fd, at, static_cast<int64_t>(count - done))
                          ? -1
                          : ::pwrite(file->fd, in + done, count - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return engine_system_error(settings, ERR_WRITE, file->name);
    if (n == 0) return engine_error(settings, ERR_WRITE, file->name);
    done += static_cast<size_t>(n);
  }
  if (file->map_known >= 0)
    file->map_known = std::max(file->map_known, offset + static_cast<int64_t>(count));
  if (file->cached) cache_write(file, offset, count, data, 0);  // keeps held copies current
  if (settings->flush_each_write) file_commit(file);
  return 0;
}

namespace {

// One fallocate that keeps the file's length. 0 done (or nothing to do here), 1 no
// space, -1 the system would not say.
int set_aside(int fd, int64_t offset, int64_t length) {
  for (;;) {
    if (file_fault_reserve(fd, offset, length)) return 1;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) {
      file_fault_reserved(fd, offset + length);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return 1;
    return -1;  // no space reservation here (EOPNOTSUPP and the like): writes find out
  }
}

constexpr int64_t kReserveAheadMin = 16 * 1024;
constexpr int64_t kReserveAheadMax = 1024 * 1024;

}  // namespace

int file_reserve(DiskFile* file, int64_t offset, int64_t length) {
  EngineSettings* settings = file->settings;
  if (settings->error < 0) return -1;
  if (file->fd < 0 || file->read_only || offset < 0 || length <= 0) return 0;
  const int64_t end = offset + length;
  // Blocks once set aside stay with the file until it is cut shorter (file_set_length
  // forgets the mark; only a process holding the file alone cuts it).
  if (end <= file->reserved_end) return 0;
  const int64_t ahead = std::clamp<int64_t>(end / 8, kReserveAheadMin, kReserveAheadMax);
  int r = set_aside(file->fd, offset, length + ahead);
  if (r == 0) {
    file->reserved_end = end + ahead;
    return 0;
  }
  if (r < 0) return 0;
  r = set_aside(file->fd, offset, length);  // no room ahead: exactly what is needed
  if (r == 0) {
    file->reserved_end = end;
    return 0;
  }
  return r < 0 ? 0 : engine_system_error(settings, ERR_WRITE, file->name);
}

int file_hold_appends(DiskFile* file, int32_t size) {
  if (file->held != nullptr || file->read_only || size <= 0) return 0;
  file->held = static_cast<char*>(mem_alloc(static_cast<size_t>(size)));
  if (file->held == nullptr) return -1;
  file->held_size = size;
  file->held_used = 0;
  return 0;
}

int file_append(DiskFile* file, int64_t offset, const void* data, size_t count) {
  EngineSettings* settings = file->settings;
  if (file->held == nullptr || file->cached || count > static_cast<size_t>(file->held_size))
    return file_write(file, offset, data, count);
  if (settings->error < 0) return -1;
  if (offset < 0) return engine_error(settings, ERR_WRITE, file->name);
  // The run grows when the bytes start inside it or right after it (a record
  // overwrites the end-of-file byte written after the one before).
  const int64_t end = file->held_at + file->held_used;
  if (file->held_used > 0 &&
      (offset < file->held_at || offset > end ||
       offset + static_cast<int64_t>(count) - file->held_at > file->held_size)) {
    if (file_write_held(file) != 0) return -1;
  }
  if (file->held_used == 0) file->held_at = offset;
  const auto at = static_cast<size_t>(offset - file->held_at);
  std::memcpy(file->held + at, data, count);
  file->held_used = std::max(file->held_used, static_cast<int32_t>(at + count));
  return 0;
}

int file_write_held(DiskFile* file) {
  if (file->held_used <= 0) return 0;
  const size_t count = static_cast<size_t>(file->held_used);
  file->held_used = 0;  // written once, whatever the outcome (a failure is recorded)
  return file_write(file, file->held_at, file->held, count) == 0 ? 0 : -1;
}

int file_flush(DiskFile* file, int drop) {
  if (file != nullptr && file->held_used > 0 && file_write_held(file) != 0) return -1;
  if (file != nullptr && file->cached) return cache_file_flush(file, drop);
  // Without the block cache every write went straight to the system.
  return 0;
}

int file_commit(DiskFile* file) {
  EngineSettings* settings = file->settings;
  const ErrorCode saved = engine_set_error(settings, 0);
  int result = file_flush(file, 0);
  if (result == 0 && file->fd >= 0 && !file->read_only &&
      (file_fault_sync(file->fd) || ::fdatasync(file->fd) != 0)) {
    result = engine_system_error(settings, ERR_WRITE, file->name);
  }
  if (result == 0) file->unsynced = 0;
  if (saved != 0) settings->error = saved;
  return result;
}

int file_sync_written(DiskFile* file) {
  if (file == nullptr || file->fd < 0 || file->read_only) return 0;
  if (file_flush(file, 0) != 0) return -1;  // held appends and cached blocks first
  if (!file->unsynced) return 0;
  for (;;) {
    if (!file_fault_sync(file->fd) && ::fdatasync(file->fd) == 0) break;
    if (errno == EINTR) continue;
    return engine_system_error(file->settings, ERR_WRITE, file->name), -1;
  }
  file->unsynced = 0;
  return 1;
}

void file_refresh(DiskFile* file) {
  // Uncached reads always go to the system and already see other processes' writes.
  if (file != nullptr && file->cached) cache_file_refresh(file);
}
