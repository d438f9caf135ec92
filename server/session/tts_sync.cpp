// The log's group sync and the table files' syncs (see tts_sync.h).
//
// Group sync: `log_sync_tickets`, `log_synced_ticket` and `log_sync_ends` in the status
// segment. A process that needs its log writes durable takes the next ticket (after its
// writes) and waits until the synced ticket reaches it. Whoever takes the leader lock
// reads the newest ticket, makes one fdatasync, publishes that ticket as synced (every
// ticket up to it was taken after its writes, so the one sync covers them all), gives
// the lock back, counts that in `log_sync_ends` and wakes every waiter. The others do not
// queue on the lock: a process that finds it taken sleeps on `log_sync_ends` (a futex on
// the shared segment) and looks at its ticket again when the holder is done, so every
// waiter that a sync covered leaves at once and one of the rest leads the next sync.
// No wake is missed: a waiter reads `log_sync_ends` before it tries the lock, and
// whichever process holds it then adds to `log_sync_ends` only after giving it back. A leader that
// dies gives its lock back with its process and wakes nobody: the waiters look again after a short
// bounded sleep. The lock is an open-file-description lock on one byte far beyond the log's offset
// range (each process opens the log itself). Correctness never rests on the lock: two leaders at
// once only sync twice.
#include "engine/lock.h"
#include "server/session/tts_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/file.h"
#include "engine/file_fault.h"
#include "engine/record.h"
#include "engine/table.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/session/table_request_util.h"
#include "server/base/tts_log.h"
#include "util/list.h"

namespace {

bool durable() { return server_config.use_fsync > 0; }

// Longest sleep before a waiter looks at its ticket again without being woken (a
// leader that died mid-sync wakes nobody).
constexpr long kWaitNanos = 2 * 1000 * 1000;

// Sleeps while *word still holds `seen` (woken by a leader, or after kWaitNanos).
void wait_for_change(uint32_t* word, uint32_t seen) {
  struct timespec limit {
    0, kWaitNanos
  };
  syscall(SYS_futex, word, FUTEX_WAIT, seen, &limit, nullptr, 0);
}

void wake_all(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Whether the writes of `ticket` are known to be on disk (tickets wrap: compared by
// their distance).
bool covered(const ServerInfo* info, uint32_t ticket) {
  return (int32_t)(__atomic_load_n(&info->log_synced_ticket, __ATOMIC_ACQUIRE) - ticket) >= 0;
}

void publish(ServerInfo* info, uint32_t upto) {
  uint32_t now = __atomic_load_n(&info->log_synced_ticket, __ATOMIC_ACQUIRE);
  while ((int32_t)(upto - now) > 0 &&
         !__atomic_compare_exchange_n(&info->log_synced_ticket, &now, upto, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
}

// Syncs one file of the table when it was written since its last sync; the count of
// syncs made goes to the status segment. 0 or -1.
int file_to_disk(DiskFile* f, bool every_file) {
  if (!file_is_open(f)) return 0;
  if (!durable()) return file_flush(f, 0) == 0 ? 0 : -1;
  const int rc = every_file ? (file_commit(f) == 0 ? 1 : -1) : file_sync_written(f);
  if (rc > 0 && shm.info) __atomic_add_fetch(&shm.info->syncs, 1, __ATOMIC_RELAXED);
  return rc < 0 ? -1 : 0;
}

}  // namespace

bool checkpoints_defer_completion() { return server_config.use_fsync > 0 && shm.info != nullptr; }

int counted_fdatasync(int fd) {
  int rc = -1;
  if (!file_fault_log_sync(fd))
    while ((rc = fdatasync(fd)) != 0 && errno == EINTR) {
    }
  if (shm.info) __atomic_add_fetch(&shm.info->syncs, 1, __ATOMIC_RELAXED);
  return rc;
}

int tts_log_sync(int fd) {
  if (!durable() || fd < 0) return 0;
  ServerInfo* info = shm.info;
  if (!info) return counted_fdatasync(fd);
  const uint32_t ticket = __atomic_add_fetch(&info->log_sync_tickets, 1, __ATOMIC_ACQ_REL);
  while (!covered(info, ticket)) {
    const uint32_t ended = __atomic_load_n(&info->log_sync_ends, __ATOMIC_ACQUIRE);
    const int got = file_byte_lock(fd, TTS_SYNC_LEADER_BYTE, F_WRLCK, false);
    if (got < 0) return counted_fdatasync(fd);  // no lock here: sync alone
    if (got > 0) {
      wait_for_change(&info->log_sync_ends, ended);
      continue;
    }
    int rc = 0;
    if (!covered(info, ticket)) {
      const uint32_t upto = __atomic_load_n(&info->log_sync_tickets, __ATOMIC_ACQUIRE);
      rc = counted_fdatasync(fd);
      __atomic_add_fetch(&info->log_syncs, 1, __ATOMIC_RELAXED);
      if (rc == 0) publish(info, upto);
    }
    file_byte_lock(fd, TTS_SYNC_LEADER_BYTE, F_UNLCK, false);
    __atomic_add_fetch(&info->log_sync_ends, 1, __ATOMIC_ACQ_REL);
    wake_all(&info->log_sync_ends);
    if (rc != 0) return -1;
  }
  return 0;
}

bool tts_log_syncs_made() { return durable(); }

int32_t* shared_log_end() { return shm.info ? &shm.info->log_end : nullptr; }

void tts_log_changed() {
  if (shm.info) __atomic_add_fetch(&shm.info->log_sync_tickets, 1, __ATOMIC_ACQ_REL);
}

int tts_log_sync_pending(int fd) {
  if (!durable() || fd < 0) return 0;
  const ServerInfo* info = shm.info;
  if (info && covered(info, __atomic_load_n(&info->log_sync_tickets, __ATOMIC_ACQUIRE))) return 0;
  return tts_log_sync(fd);
}

int table_files_to_disk(Table* t, bool after_log, bool every_file) {
  if (!t) return 0;
  int rc = table_flush(t) < 0 ? -1 : 0;
  if (after_log && tts_log_sync_pending(conn.tts_fd) != 0) rc = -1;
  // The .dbf, the .fpt, then each index file.
  auto visit = [](DiskFile* f, void* every) { return file_to_disk(f, *static_cast<bool*>(every)); };
  if (table_each_file(t, TABLE_ALL_FILES, visit, &every_file) != 0) rc = -1;
  return rc;
}

void begin_deferred_syncs() {
  if (conn.deferral_depth++ == 0) conn.deferred_handles.clear();
}

void end_deferred_syncs() {
  if (conn.deferral_depth > 0) conn.deferral_depth--;
}

bool table_syncs_deferred() { return conn.deferral_depth > 0; }

void defer_table_sync(int handle, bool unlogged) {
  for (DeferredSync& d : conn.deferred_handles)
    if (d.handle == handle) {
      d.unlogged = d.unlogged || unlogged;
      return;
    }
  conn.deferred_handles.push_back({handle, unlogged});
}

int sync_deferred_tables(const char** failed) {
  int rc = 0;
  const bool checkpointed = checkpoints_defer_completion();
  for (const DeferredSync& d : conn.deferred_handles) {
    Table* t = handle_table(d.handle);
    const int r = d.unlogged || !checkpointed ? table_files_to_disk(t, false)
                                              : (t && table_flush(t) < 0 ? -1 : 0);
    if (r != 0 && rc == 0) {
      rc = -1;
      if (failed) *failed = conn.session[d.handle].alias;
    }
  }
  if (conn.deferral_depth == 0) conn.deferred_handles.clear();
  return rc;
}

void mark_logged_write(bool on) { conn.logged_write = on; }

bool take_logged_write() {
  const bool was = conn.logged_write;
  conn.logged_write = false;
  return was;
}
