// The shared record-lock table: one row of LockEntry words per table handle (row h - 1
// for handle h). A table is its file: the locks of a table (records, wait marks, commit
// guards) live in the row of the lowest-numbered alias that names the same file (device
// and inode), whichever alias they are taken through, so two aliases of one file see each
// other's locks in every process. Each process finds that row when it opens the table
// (`SessionTable::lock_row`); a handle that is not open uses its own row. Every scan and
// update happens under semaphore 0, so checking a record and entering a lock is one step
// across processes.
#include "util/vexaerr_codes.h"
#include <time.h>

#include <cstring>

#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "server/session/table_requests.h"

static bool handle_in_table(int handle) { return handle > 0 && handle < shm.max_tables; }

int lock_row_of(int handle) {
  if (!conn.session || handle <= 0 || handle >= conn.max_tables) return handle;
  const int32_t row = conn.session[handle].lock_row;
  return row > 0 && handle_in_table(row) ? row : handle;
}

// The row of the table of `handle` (see lock_row_of).
static LockEntry* lock_row(int handle) {
  return shm.locks + (size_t)(lock_row_of(handle) - 1) * (size_t)shm.max_locks;
}

static bool opened_exclusively(int handle) {
  return conn.session && handle < conn.max_tables && conn.tables && conn.tables[handle] &&
         (conn.session[handle].open_mode & OPEN_EXCLUSIVE);
}

namespace {

// Seconds a request waits for another connection's commit guard to go: a commit holds it
// only while it applies its writes (or while the master finishes a dead one's commit).
constexpr int GUARD_WAIT_SECONDS = 5;
// The longest wait for another connection's wait mark when lock_tries allows waiting
// without end: the marking connection may be stopped while it waits.
constexpr int MARK_WAIT_CAP_SECONDS = 60;

// What one scan of a row met besides a plain answer.
struct ScanConflict {
  bool guarded = false;  // another connection's commit guard
  bool marked = false;   // another connection's wait mark (record lookups only)
};

bool is_guard(int32_t recno) { return recno == LOCK_COMMIT_GUARD || recno == LOCK_UPDATE_GUARD; }

// Rows shorter than this are shared as they come (no reserve, no share): too few
// entries to set any aside.
constexpr int SHARED_ROW_MIN = 8;

// Entries of a row that record locks and wait marks never take: the commit guards of the
// table (a live commit's, and a dead one's that the master finishes) always find room.
int guard_reserve() { return shm.max_locks >= SHARED_ROW_MIN ? 2 : 0; }

}  // namespace

int lock_share() {
  if (shm.max_locks < SHARED_ROW_MIN) return shm.max_locks;
  return (shm.max_locks - guard_reserve()) * 3 / 4;
}

namespace {

// One scan of the row under semaphore 0. A wait mark lookup (recno LOCK_TABLE_WAIT) only
// looks for the caller's own mark and a free position; an update guard lookup meets
// nothing but another connection's append guard (a dead commit the master is finishing:
// a live one holds the whole-file lock that the lookup is made under); a record lookup
// meets other connections' marks when `respect_marks`, and their append guards. No
// lookup meets another connection's update guard (only guarded_by_other does).
int scan_row(int handle, int32_t recno, int store, bool respect_marks, ScanConflict* conflict) {
  const LockEntry mine = lock_entry(conn.slot, recno);
  const bool mark_lookup = recno == LOCK_TABLE_WAIT;
  *conflict = ScanConflict{};
  if (sem_take_alone(SEM_LOCKS) != 0) return -2;
  LockEntry* row = lock_row(handle);
  int free_pos = -3;  // no free position: a full row
  int result = 0;
  int free_count = 0;  // free positions of the row
  int own = 0;         // the caller's record locks and marks in the row
  for (int i = 0; i < shm.max_locks; i++) {
    LockEntry w = row[i];
    if (w == LOCK_END || w == LOCK_RELEASED) {
      if (free_pos < 0) free_pos = i;
      if (w == LOCK_END) {
        free_count += shm.max_locks - i;
        break;
      }
      free_count++;
      continue;
    }
    if (lock_owner(w) == conn.slot && !is_guard(lock_recno(w))) own++;
    if (w == mine) {
      result = -1;
      break;
    }
    const bool others = lock_owner(w) != conn.slot;
    const int32_t held = lock_recno(w);
    if (held == LOCK_TABLE_WAIT) {
      if (!mark_lookup && !is_guard(recno) && others && respect_marks) {
        conflict->marked = true;
        result = -2;
        break;
      }
      continue;
    }
    if (mark_lookup || held == LOCK_UPDATE_GUARD) continue;
    if (recno == LOCK_UPDATE_GUARD) {
      if (held == LOCK_COMMIT_GUARD && others) {
        result = -2;
        break;
      }
      continue;
    }
    if (held == recno) {
      result = -2;
      break;
    }
    if (held == LOCK_COMMIT_GUARD && others) {
      conflict->guarded = true;
      result = -2;
      break;
    }
  }
  if (result == 0) {
    result = free_pos;
    // A record lock or mark leaves the guards' reserve free, and one connection holds no
    // more than its share of the row: the others can still lock, and its commit can end.
    if (store && !is_guard(recno) && (free_count <= guard_reserve() || own >= lock_share()))
      result = -3;
    if (store && result >= 0) row[result] = mine;
  }
  if (sem_release(SEM_LOCKS) != 0 && result >= 0) return -1;
  return result;
}

double seconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

// How long a record lookup waits for another connection's wait mark: the connection's own
// lock wait (lock_tries n allows n - 1 seconds; 0 and 1 none; below 0 up to the cap).
double mark_wait_seconds() {
  const int32_t tries = conn.settings.lock_tries;
  if (tries < 0) return MARK_WAIT_CAP_SECONDS;
  return tries > 1 ? (double)(tries - 1) : 0.0;
}

bool holds_through(int handle) {
  return conn.tables && handle > 0 && handle < conn.max_tables && conn.tables[handle] &&
         table_is_file_locked(conn.tables[handle]) == 1;
}

// Whether the connection holds the whole-file lock of the table of `handle`, through
// that handle or another alias of the same file.
bool holds_whole_table(int handle) {
  if (holds_through(handle)) return true;
  const int row = lock_row_of(handle);
  for (int h = 1; conn.tables && h < conn.max_tables; h++)
    if (h != handle && conn.tables[h] && lock_row_of(h) == row && holds_through(h)) return true;
  return false;
}

}  // namespace

int is_locked(int handle, int32_t recno, int store) {
  if (opened_exclusively(handle)) return -1;
  if (!shm.locks || !handle_in_table(handle)) return -2;
  // Commit guards and wait marks are short-lived: wait for them, polling with a short
  // backoff. A mark is waited for only as long as the connection's own lock wait.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ns = 500000L;
  bool respect_marks = recno != LOCK_TABLE_WAIT && !is_guard(recno) && !holds_whole_table(handle);
  const double mark_limit = respect_marks ? mark_wait_seconds() : 0.0;
  for (;;) {
    ScanConflict conflict;
    const int result = scan_row(handle, recno, store, respect_marks, &conflict);
    if (!conflict.guarded && !conflict.marked) return result;
    const double waited = seconds_since(start);
    if (conflict.marked && waited >= mark_limit) {
      respect_marks = false;  // the marking connection is slow to get its lock: go on
      continue;
    }
    if (conflict.guarded && waited >= GUARD_WAIT_SECONDS) return result;
    timespec step{0, pause_ns};
    nanosleep(&step, nullptr);
    if (pause_ns < 16000000L) pause_ns *= 2;
  }
}

int guarded_by_other(int handle) {
  if (!shm.locks || !handle_in_table(handle)) return 0;
  if (sem_take_alone(SEM_LOCKS) != 0) return -1;
  const LockEntry* row = lock_row(handle);
  int found = 0;
  for (int i = 0; i < shm.max_locks && row[i] != LOCK_END && !found; i++)
    found =
        row[i] != LOCK_RELEASED && lock_owner(row[i]) != conn.slot && is_guard(lock_recno(row[i]));
  return sem_release(SEM_LOCKS) == 0 ? found : -1;
}

int lock_whole_table(int handle, Table* table, int (*take)(Table*)) {
  const bool may_mark = table_is_file_locked(table) != 1 && handle_in_table(handle) && shm.locks;
  if (may_mark) {
    // One try first: a lock that is free at once needs no wait mark, and the mark costs
    // two turns of the lock table's semaphore. Any failure of the try (a lock held
    // elsewhere, a memo append lock taken for a moment) goes the marked way, which waits
    // as long as the connection's lock wait allows and reports what remains.
    const int32_t saved = conn.settings.lock_tries;
    conn.settings.lock_tries = 1;
    const int rc = take(table);
    conn.settings.lock_tries = saved;
    if (rc == 0) return 0;
    engine_set_error(&conn.settings, 0);
  }
  const bool marked = may_mark && is_locked(handle, LOCK_TABLE_WAIT, 1) >= 0;
  const int rc = take(table);
  if (marked) clear_lock(handle, LOCK_TABLE_WAIT);
  return rc;
}

int lock_table_for_client(int handle, Table* table) {
  // Held already: no guard came since it was taken.
  if (table_is_file_locked(table) == 1) return lock_whole_table(handle, table, table_lock_all);
  // The same wait as the engine's: lock_tries n allows n - 1 seconds, 0 and 1 one try,
  // below 0 no end; the pause doubles from 1 ms up to 16 ms.
  const int32_t tries = conn.settings.lock_tries;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ns = 1000000L;
  for (;;) {
    const int rc = lock_whole_table(handle, table, table_lock_all);
    if (rc != 0) return rc;
    // A commit guard is entered only under the whole-file lock, so while we hold it no
    // new one comes; one that is there belongs to a commit between its log sync and its
    // writes (or to the master finishing it): it gets the table first.
    const int guarded = guarded_by_other(handle);
    if (guarded == 0) return 0;
    table_flush_unlock(table);
    if (guarded < 0) return ENG_LOCKED;
    if ((tries >= 0 && tries <= 1) || (tries > 1 && seconds_since(start) >= (double)(tries - 1)))
      return ENG_LOCKED;
    timespec step{0, pause_ns};
    nanosleep(&step, nullptr);
    if (pause_ns < 16000000L) pause_ns *= 2;
  }
}

int32_t lock_record(int handle, int32_t recno) {
  if (recno <= 0 || recno > LOCK_MAX_RECNO || !handle_in_table(handle)) return ERR_LOCK;
  const int r = is_locked(handle, recno, 1);
  if (r == -2) return ERR_LOCK;
  return r == -3 ? ERR_LOCK_TABLE_FULL : 0;
}

int set_lock(int handle, int32_t recno) { return lock_record(handle, recno) == 0 ? 0 : -1; }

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
  if (!lock_release_valid(recno)) return -1;
  if (!shm.locks) return -1;
  if (handle != 0 && !handle_in_table(handle)) return -1;
  if (wait_seconds > 0) {
    if (sem_take_timed(SEM_LOCKS, wait_seconds) != 0) return -2;
  } else if (sem_take_alone(SEM_LOCKS) != 0) {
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

int clear_locks(const LockRelease* entries, size_t count) {
  if (count == 0) return 0;
  if (!shm.locks || !entries) return -1;
  for (size_t i = 0; i < count; i++)
    if (!handle_in_table(entries[i].handle) || !lock_release_valid(entries[i].recno)) return -1;
  if (sem_take_alone(SEM_LOCKS) != 0) return -2;
  for (size_t i = 0; i < count; i++)
    release_in_row(lock_row(entries[i].handle), conn.slot, entries[i].recno, false);
  return sem_release(SEM_LOCKS) == 0 ? 0 : -1;
}

int clear_locks_of_slot(int slot, int wait_seconds) {
  return clear_for_owner(slot, 0, 0, wait_seconds) == 0 ? 0 : -1;
}
