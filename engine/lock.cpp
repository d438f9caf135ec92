// Byte-range locks: the primitive with its retry loop and the table-level
// operations that take and release locks in a fixed order.
//
// Order: a record lock never waits while the table holds index locks (they are
// released first); the append byte comes before the new record's byte and before
// the index files; the whole-file lock releases every other lock first.
#include "engine/table_impl.h"
#include "engine/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/cache.h"
#include "engine/cdx_index.h"
#include "engine/cdx_index_impl.h"
#include "engine/dbf_format.h"
#include "engine/file_registry.h"
#include "engine/index_hooks.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "util/invariant.h"

// The whole-file lock stays clear of the open marks every open table holds shared.
static_assert(LOCK_FILE_OFFSET + LOCK_FILE_LENGTH <= TABLE_OPEN_MARK);

namespace {

// A lock wait. The first try is at once; after it the wait polls with a short backoff
// (100 us doubling up to 16 ms), so it wakes soon after the holder lets go instead of at
// the next whole second: most holders (a commit applying one write, an append) let go
// within a fraction of a millisecond. lock_tries stays the limit: n tries used to be n - 1 waits of
// up to a second, so n allows n - 1 seconds of waiting; 0 and 1 one try; below 0 no end.
struct LockWait {
  explicit LockWait(int32_t tries) : tries_(tries) {}
  // True to try again (after the pause), false when the limit is reached.
  bool pause() {
    if (tries_ >= 0 && tries_ <= 1) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!started_) {
      started_ = true;
      deadline_ = now;
      deadline_.tv_sec += tries_ > 1 ? tries_ - 1 : 0;
    } else if (tries_ > 1 &&
               (now.tv_sec > deadline_.tv_sec ||
                (now.tv_sec == deadline_.tv_sec && now.tv_nsec >= deadline_.tv_nsec))) {
      return false;
    }
    timespec step{0, backoff_ns_};
    nanosleep(&step, nullptr);
    if (backoff_ns_ < 16000000L) backoff_ns_ *= 2;
    return true;
  }

 private:
  int32_t tries_;
  bool started_ = false;
  timespec deadline_{};
  long backoff_ns_ = 100000L;
};

int set_lock(int fd, short type, int64_t offset, int64_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  return ::fcntl(fd, F_SETLK, &request);
}

bool never_locked(const DiskFile* file) { return file->exclusive || file->read_only; }

bool holds_record(const Table* t, int32_t n) {
  for (int32_t i = 0; i < t->locked_count; i++) {
    if (t->locked[i] == n) return true;
  }
  return false;
}

// Reads the production-index bit as it is on disk now.
int disk_production(Table* t, int8_t* flags) {
  uint8_t byte = 0;
  if (file_read(&t->file, DBF_PRODUCTION_OFFSET, &byte, 1) != 0) return -1;
  *flags = static_cast<int8_t>(byte);
  return 0;
}

int for_each_index(Table* t, int (*operation)(IndexFile*)) {
  if (operation == nullptr) return 0;
  for (void* p = list_first(&t->indexes); p != nullptr; p = list_next(&t->indexes, p)) {
    const int result = operation(static_cast<IndexFile*>(p));
    if (result != 0) return result;
  }
  return 0;
}

// True while this handle holds the lock of one of its index files (only checks call it).
[[maybe_unused]] bool holds_index_lock(Table* t) {
  int (*is_locked)(const IndexFile*) = index_hooks()->index_is_locked;
  if (is_locked == nullptr) return false;
  for (void* p = list_first(&t->indexes); p != nullptr; p = list_next(&t->indexes, p))
    if (is_locked(static_cast<const IndexFile*>(p)) == 1 &&
        !static_cast<IndexFile*>(p)->file.exclusive)
      return true;
  return false;
}

int unlock_each_index(Table* t) {
  int result = 0;
  int (*unlock)(IndexFile*) = index_hooks()->index_unlock;
  if (unlock == nullptr) return 0;
  for (void* p = list_first(&t->indexes); p != nullptr; p = list_next(&t->indexes, p)) {
    if (unlock(static_cast<IndexFile*>(p)) < 0) {
      result = -1;
      break;
    }
  }
  return result;
}

// The signal that ends a whole-file wait in the system when its time is up (its handler
// only notes it: the wait returns EINTR).
int whole_wait_signal() { return SIGRTMIN + 5; }

volatile sig_atomic_t whole_wait_time_is_up = 0;

void whole_wait_time_up(int) { whole_wait_time_is_up = 1; }

}  // namespace

int file_lock(DiskFile* file, int64_t offset, int64_t length) {
  if (never_locked(file)) return 0;
  EngineSettings* s = file->settings;
  if (s->error < 0) return -1;
  LockWait wait(s->lock_tries);
  for (;;) {
    // Another handle of this process holds the range: waiting cannot help, as
    // this single-threaded process would have to release it itself.
    if (registry_conflicts(file->fd, offset, length)) return ENG_LOCKED;
    errno = 0;
    if (set_lock(file->fd, F_WRLCK, offset, length) == 0) {
      registry_hold(file->fd, offset, length);
      return 0;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EACCES && error != EAGAIN && error != 0) {
      // EINVAL included: a range the system cannot lock is never "granted".
      return engine_system_error(s, ERR_LOCK, file->name);
    }
    if (!wait.pause()) return ENG_LOCKED;
  }
}

int file_read_lock(DiskFile* file, int64_t offset, int64_t length) {
  EngineSettings* s = file->settings;
  if (s->error < 0) return -1;
  LockWait wait(s->lock_tries);
  for (;;) {
    // The system keeps one lock per process and byte: a shared lock taken here over a
    // range that another handle of this process holds would turn that handle's write
    // lock into a shared one, and giving it back would drop it altogether. That handle
    // may be halfway through a change, so the range is refused like a write lock; and
    // the shared lock is registered, so that no other handle takes the range under it.
    if (registry_conflicts(file->fd, offset, length)) return ENG_LOCKED;
    errno = 0;
    if (set_lock(file->fd, F_RDLCK, offset, length) == 0) {
      registry_hold(file->fd, offset, length);
      return 0;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EACCES && error != EAGAIN && error != 0)
      return engine_error(s, ERR_LOCK, file->name);
    if (!wait.pause()) return ENG_LOCKED;
  }
}

int file_read_unlock(DiskFile* file, int64_t offset, int64_t length) {
  registry_release(file->fd, offset, length);
  for (;;) {
    if (set_lock(file->fd, F_UNLCK, offset, length) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINVAL) return 0;
    return engine_error(file->settings, ERR_UNLOCK, file->name);
  }
}

int file_try_mark(int fd, bool exclusive, int64_t offset) {
  for (;;) {
    if (set_lock(fd, exclusive ? F_WRLCK : F_RDLCK, offset, 1) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int file_try_whole(int fd, bool lock) { return set_lock(fd, lock ? F_WRLCK : F_UNLCK, 0, 0); }

int file_byte_lock(int fd, int64_t offset, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  const int command = type == F_UNLCK || !wait ? F_OFD_SETLK : F_OFD_SETLKW;
  while (::fcntl(fd, command, &fl) != 0) {
    if (command == F_OFD_SETLK && (errno == EAGAIN || errno == EACCES)) return 1;
    if (errno != EINTR) return -1;
  }
  return 0;
}

int table_wait_whole_file(Table* t, int seconds, const volatile sig_atomic_t* stop) {
  const int fd = never_locked(&t->file) ? -1 : t->file.fd;
  if (fd < 0 || registry_conflicts(fd, LOCK_FILE_OFFSET, LOCK_FILE_LENGTH)) return -1;
  // The timer is the process's own (a child does not inherit it): made again after a fork.
  static timer_t timer;
  static pid_t timer_owner = 0;  // the process that made it; -1 when it cannot be made
  const int sig = whole_wait_signal();
  if (timer_owner != getpid()) {
    if (timer_owner < 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = whole_wait_time_up;  // no SA_RESTART: the wait returns EINTR
    sigemptyset(&sa.sa_mask);
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = sig;
    const bool made =
        sigaction(sig, &sa, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
    timer_owner = made ? getpid() : -1;
    if (!made) return -1;
  }
  sigset_t only, saved;
  sigemptyset(&only);
  sigaddset(&only, sig);
  whole_wait_time_is_up = 0;
  struct itimerspec limit {};
  limit.it_value.tv_sec = seconds;
  if (sigprocmask(SIG_UNBLOCK, &only, &saved) != 0) return -1;
  if (timer_settime(timer, 0, &limit, nullptr) != 0) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return -1;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = LOCK_FILE_OFFSET;
  fl.l_len = LOCK_FILE_LENGTH;
  int rc;
  // Another signal that sets *stop (a terminating one) ends the wait like its time.
  while ((rc = ::fcntl(fd, F_SETLKW, &fl)) != 0 && errno == EINTR && !whole_wait_time_is_up &&
         !(stop && *stop)) {
  }
  const int error = rc == 0 ? 0 : errno;
  const struct itimerspec off {};
  timer_settime(timer, 0, &off, nullptr);
  // A time-out that came after the lock leaves no signal behind for a later call.
  const struct timespec none {};
  while (sigtimedwait(&only, nullptr, &none) == sig) {
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (rc == 0) return 1;
  return error == EINTR ? 0 : -1;
}

int table_production_on_disk(Table* t) {
  uint8_t flags = 0;
  ssize_t got;
  while ((got = ::pread(t->file.fd, &flags, 1, DBF_PRODUCTION_OFFSET)) < 0 && errno == EINTR) {
  }
  if (got != 1) return -1;
  return (flags & DBF_FLAG_PRODUCTION) ? 1 : 0;
}

int file_unlock(DiskFile* file, int64_t offset, int64_t length) {
  if (never_locked(file)) return 0;
  // Writes held back under the lock reach the file before anyone else may see it. When
  // they cannot, the lock goes all the same (the cache has forgotten them: they are never
  // written later) and the failure is reported; the error that came first is kept.
  int result = 0;
  if (file->cached && cache_unlocking(file) != 0) result = -1;
  registry_release(file->fd, offset, length);
  if (set_lock(file->fd, F_UNLCK, offset, length) != 0 && errno != EINVAL) {
    const int failed = engine_system_error(file->settings, ERR_UNLOCK, file->name);
    if (result == 0) result = failed;
  }
  return result;
}

int64_t table_record_lock_offset(const Table* t, int32_t n) {
  if (table_has_production(t)) return LOCK_APPEND_OFFSET - n;
  const int64_t offset = LOCK_RECORD_BASE + table_record_offset(t, n);
  return offset == LOCK_APPEND_OFFSET ? LOCK_RECORD_MOVED : offset;
}

int table_is_record_locked(const Table* t, int32_t n) {
  if (t == nullptr) return -1;
  if (t->file_locked || t->file.exclusive) return 1;
  return holds_record(t, n) ? 1 : 0;
}

int table_is_append_locked(const Table* t) {
  return (t->file_locked || t->append_locked || t->file.exclusive) ? 1 : 0;
}

int table_is_file_locked(const Table* t) { return (t->file_locked || t->file.exclusive) ? 1 : 0; }

int table_indexes_locked(Table* t) {
  int (*is_locked)(const IndexFile*) = index_hooks()->index_is_locked;
  if (is_locked == nullptr) return 1;
  for (void* p = list_first(&t->indexes); p != nullptr; p = list_next(&t->indexes, p)) {
    if (!is_locked(static_cast<const IndexFile*>(p))) return 0;
  }
  return 1;
}

int table_lock_record(Table* t, int32_t n) {
  EngineSettings* s = t->settings;
  if (n < 1 || s->error < 0) return -1;
  if (table_is_record_locked(t, n)) return 0;
  if (table_unlock_indexes(t) < 0 || table_unlock_records(t) < 0) return -1;
  VEXA_INVARIANT(!holds_index_lock(t),
                 "a record lock never waits while the table holds index locks");
  for (int round = 0;; round++) {
    const int64_t offset = table_record_lock_offset(t, n);
    const int result = file_lock(&t->file, offset, 1);
    if (result != 0) return result;
    // The production flag picks the lock scheme and changes only under the
    // whole-file lock, which our record byte now excludes: confirm the scheme
    // we locked under is still the one on disk.
    int8_t flags = t->production;
    if (never_locked(&t->file) || disk_production(t, &flags) != 0 ||
        ((flags ^ t->production) & DBF_FLAG_PRODUCTION) == 0 || round > 3) {
      if (s->error < 0) {
        file_unlock(&t->file, offset, 1);
        return -1;
      }
      break;
    }
    if (file_unlock(&t->file, offset, 1) != 0) return -1;
    t->production = flags;
  }
  VEXA_INVARIANT(t->locked_count == 0, "a table holds at most one record lock");
  t->locked[0] = n;
  t->locked_count = 1;
  return 0;
}

int table_lock_append(Table* t) {
  if (t->settings->error < 0) return -1;
  if (table_is_append_locked(t)) return 0;
  if (table_unlock_records(t) < 0) return -1;
  const int result = file_lock(&t->file, LOCK_APPEND_OFFSET, 1);
  if (result == 0) t->append_locked = 1;
  return result;
}

int table_lock_file(Table* t) {
  if (t->settings->error < 0) return -1;
  if (table_is_file_locked(t)) return 0;
  if (table_flush_unlock(t) < 0) return -1;
  VEXA_INVARIANT(t->locked_count == 0 && !t->append_locked && !holds_index_lock(t),
                 "the whole-file lock releases every other lock of the table first");
  const int result = file_lock(&t->file, LOCK_FILE_OFFSET, LOCK_FILE_LENGTH);
  if (result != 0) return result;
  t->file_locked = 1;
  file_refresh(&t->file);
  // No other process writes the data or memo file while we hold the whole file.
  cache_trust(&t->file, 1);
  cache_trust(&t->memo_file.file, 1);
  // Nobody can change the production flag while we hold the file: take it fresh.
  int8_t flags = t->production;
  if (disk_production(t, &flags) == 0) t->production = flags;
  return t->settings->error < 0 ? -1 : 0;
}

int table_lock_indexes(Table* t) {
  EngineSettings* s = t->settings;
  if (s->error < 0) return -1;
  int (*lock)(IndexFile*) = index_hooks()->index_lock;
  if (lock == nullptr || t->indexes.count == 0) return 0;
  LockWait wait(s->lock_tries);
  const int32_t saved_tries = s->lock_tries;
  s->lock_tries = 1;
  int result;
  for (;;) {
    result = for_each_index(t, lock);
    if (result != ENG_LOCKED) break;
    if (unlock_each_index(t) < 0) {
      result = -1;
      break;
    }
    if (!wait.pause()) break;
  }
  s->lock_tries = saved_tries;
  return s->error < 0 ? -1 : result;
}

int table_lock_all(Table* t) {
  int result = table_lock_file(t);
  if (result == 0 && file_is_open(&t->memo_file.file)) result = memofile_lock_append(&t->memo_file);
  if (result == 0) result = table_lock_indexes(t);
  if (result != 0) {
    const ErrorCode saved = engine_set_error(t->settings, 0);
    table_flush_unlock(t);
    if (saved < 0) t->settings->error = saved;
  }
  return result;
}

int memofile_lock_append(MemoFile* memo) {
  if (memo->append_locked) return 0;
  if (memo->file.fd < 0) return -1;
  EngineSettings* s = memo->file.settings;
  // The append lock is held only while blocks are taken. A holder that keeps it
  // longer than the caller's lock wait (memo_lock_tries where that wait has no end)
  // is stuck: the write fails with an error naming the memo file instead of hanging.
  const int32_t saved_tries = s->lock_tries;
  if (s->lock_tries < 0) s->lock_tries = s->memo_lock_tries > 0 ? s->memo_lock_tries : 1;
  const int result = file_lock(&memo->file, LOCK_APPEND_OFFSET, 1);
  s->lock_tries = saved_tries;
  if (result == ENG_LOCKED) return engine_error(s, ERR_LOCK, memo->file.name);
  if (result != 0) return result;
  memo->append_locked = 1;
  file_refresh(&memo->file);
  return 0;
}

// A failed file_unlock has let the lock go too: each of these forgets the lock either way
// and reports the failure.
int table_unlock_records(Table* t) {
  t->old_recno = -1;
  t->old_locked = 0;
  int result = 0;
  while (t->locked_count > 0) {
    const int32_t n = t->locked[t->locked_count - 1];
    if (file_unlock(&t->file, table_record_lock_offset(t, n), 1) != 0) result = -1;
    t->locked_count--;
  }
  return result;
}

int table_unlock_append(Table* t) {
  if (!t->append_locked) return 0;
  const int result = file_unlock(&t->file, LOCK_APPEND_OFFSET, 1) != 0 ? -1 : 0;
  t->append_locked = 0;
  t->count = -1;
  return result;
}

int table_unlock_file(Table* t) {
  if (!t->file_locked) return 0;
  cache_trust(&t->file, 0);
  cache_trust(&t->memo_file.file, 0);
  const int result = file_unlock(&t->file, LOCK_FILE_OFFSET, LOCK_FILE_LENGTH) != 0 ? -1 : 0;
  t->old_recno = -1;
  t->old_locked = 0;
  t->file_locked = 0;
  t->count = -1;
  return result;
}

int table_unlock_all(Table* t) {
  int result = table_unlock_file(t) < 0 ? -1 : 0;
  if (table_unlock_append(t) < 0) result = -1;
  if (table_unlock_records(t) < 0) result = -1;
  return result < 0 || t->settings->error < 0 ? -1 : 0;
}

int table_unlock_indexes(Table* t) { return unlock_each_index(t); }

int table_flush_unlock(Table* t) {
  // Every lock goes, whatever the flush or an earlier step left: a lock kept after a
  // failed write would refuse every other process until this handle wrote again. The
  // error that came first is the one kept.
  int result = table_flush(t) < 0 ? -1 : 0;
  ErrorCode first = engine_set_error(t->settings, 0);
  const auto step = [&](int r) {
    const ErrorCode error = engine_set_error(t->settings, 0);
    if (r < 0) result = -1;
    if (first == 0) first = error;
  };
  step(table_unlock_indexes(t));
  step(table_unlock_all(t));
  if (file_is_open(&t->memo_file.file)) step(memofile_unlock_append(&t->memo_file));
  engine_set_error(t->settings, first);
  return first < 0 ? -1 : result;
}

int memofile_unlock_append(MemoFile* memo) {
  if (!memo->append_locked) return 0;
  const int result = file_unlock(&memo->file, LOCK_APPEND_OFFSET, 1) != 0 ? -1 : 0;
  memo->append_locked = 0;
  return result;
}
