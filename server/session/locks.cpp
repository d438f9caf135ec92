// The shared record-lock table: one row of LockEntry words per table handle (row h - 1
// for handle h). Every scan and update happens under semaphore 0, so checking a record
// and entering a lock is one step across processes.
#include "util/vexaerr_codes.h"
#include <time.h>

#include <cstring>

#include "server/protocol.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"

static LockEntry* lock_row(int handle) {
  return shm.locks + (size_t)(handle - 1) * (size_t)shm.max_locks;
}

static bool handle_in_table(int handle) { return handle > 0 && handle < shm.max_tables; }

static bool opened_exclusively(int handle) {
  return conn.session && handle < conn.max_tables && conn.tables && conn.tables[handle] &&
         (conn.session[handle].open_mode & OPEN_EXCLUSIVE);
}

namespace {

// Seconds a request waits for another connection's commit guard to go: a commit holds it
// only while it applies its writes (or while the master finishes a dead one's commit).
constexpr int GUARD_WAIT_SECONDS = 5;

// One scan of the row under semaphore 0; *guarded when another connection's commit guard
// was the conflict.
int scan_row(int handle, int32_t recno, int store, bool* guarded) {
  const LockEntry mine = lock_entry(conn.slot, recno);
  *guarded = false;
  if (sem_take(SEM_LOCKS) != 0) return -2;
  LockEntry* row = lock_row(handle);
  int free_pos = -3;  // no free position: a full row
  int result = 0;
  for (int i = 0; i < shm.max_locks; i++) {
    LockEntry w = row[i];
    if (w == LOCK_END || w == LOCK_RELEASED) {
      if (free_pos < 0) free_pos = i;
      if (w == LOCK_END) break;
      continue;
    }
    if (w == mine) {
      result = -1;
      break;
    }
    if (lock_recno(w) == (recno & (int32_t)LOCK_RECNO_MASK)) {
      result = -2;
      break;
    }
    if (lock_recno(w) == LOCK_COMMIT_GUARD && lock_owner(w) != conn.slot) {
      *guarded = true;
      result = -2;
      break;
    }
  }
  if (result == 0) {
    result = free_pos;
    if (store && free_pos >= 0) row[free_pos] = mine;
  }
  if (sem_release(SEM_LOCKS) != 0 && result >= 0) return -1;
  return result;
}

}  // namespace

int is_locked(int handle, int32_t recno, int store) {
  if (opened_exclusively(handle)) return -1;
  if (!shm.locks || !handle_in_table(handle)) return -2;
  // A commit guard is short-lived: wait for it, polling with a short backoff.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ns = 500000L;
  for (;;) {
    bool guarded = false;
    const int result = scan_row(handle, recno, store, &guarded);
    if (!guarded) return result;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= GUARD_WAIT_SECONDS) return result;
    timespec step{0, pause_ns};
    nanosleep(&step, nullptr);
    if (pause_ns < 16000000L) pause_ns *= 2;
  }
}

int set_lock(int handle, int32_t recno) {
  if (recno <= 0 || recno > LOCK_MAX_RECNO || !handle_in_table(handle)) return -1;
  int r = is_locked(handle, recno, 1);
  if (r == -2 || r == -3) return -1;
  return 0;
}

// Releases the entries of `owner` in one row: all of them when `recno` is 0 or `all`, else
// the first whose record is `recno`. A released entry becomes 1 while entries follow it,
// else the row's end (0), keeping the row a run of non-zero words followed by zeros.
static void release_in_row(LockEntry* row, int owner, int32_t recno, bool all) {
  for (int i = 0; i < shm.max_locks && row[i] != LOCK_END; i++) {
    LockEntry w = row[i];
    if (w == LOCK_RELEASED || lock_owner(w) != owner) continue;
    if (!all && recno != 0 && lock_recno(w) != recno) continue;
    bool last = i + 1 >= shm.max_locks || row[i + 1] == LOCK_END;
    row[i] = last ? LOCK_END : LOCK_RELEASED;
    if (last || (!all && recno != 0)) break;
  }
}

// wait_seconds 0: wait for semaphore 0 as long as it takes (a connection's own calls).
static int clear_for_owner(int owner, int handle, int32_t recno, int wait_seconds) {
  if ((uint32_t)recno > LOCK_RECNO_MASK) return -1;
  if (!shm.locks) return -1;
  if (handle != 0 && !handle_in_table(handle)) return -1;
  if (wait_seconds > 0) {
    if (sem_take_timed(SEM_LOCKS, wait_seconds) != 0) return -2;
  } else if (sem_take(SEM_LOCKS) != 0) {
    return -2;
  }
  if (handle != 0) {
    release_in_row(lock_row(handle), owner, recno, false);
  } else {
    for (int h = 1; h < shm.max_tables; h++) release_in_row(lock_row(h), owner, recno, true);
  }
  return sem_release(SEM_LOCKS) == 0 ? 0 : -1;
}

int clear_lock(int handle, int32_t recno) { return clear_for_owner(conn.slot, handle, recno, 0); }

int clear_locks_of_slot(int slot, int wait_seconds) {
  return clear_for_owner(slot, 0, 0, wait_seconds) == 0 ? 0 : -1;
}
