// Creation, attachment and removal of the server's System V objects, and the semaphores
// used as mutexes.
#include "server/ipc/shm.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstring>

#include "server/base/log.h"
#include "server/base/options.h"
#include "util/invariant.h"

SharedObjects shm = {0, -1, -1, -1, 0600, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr};
int held_semaphore;

static void apply_caps() {
  if (limits.tables > CAP_TABLES) limits.tables = CAP_TABLES;
  if (limits.events > CAP_EVENTS) limits.events = CAP_EVENTS;
  if (limits.rules > CAP_RULES) limits.rules = CAP_RULES;
  if (limits.locks > CAP_LOCKS) limits.locks = CAP_LOCKS;
  // Lower bounds keep the segment sizes and the handle arithmetic meaningful.
  if (limits.tables < 2) limits.tables = 2;
  if (limits.locks < 1) limits.locks = 1;
  if (limits.events < 0) limits.events = 0;
  if (limits.rules < 0) limits.rules = 0;
}

int init_msg(int flags) {
  apply_caps();
  set_current_function("init_msg");
  shm.key = ipc_key;
  shm.slots = connection_slots;
  shm.max_tables = limits.tables;
  shm.max_locks = limits.locks;
  shm.max_rules = limits.rules;
  shm.max_events = limits.events;
  shm.status_id = shmget(shm.key, status_segment_bytes(shm.slots), flags | shm.mode);
  if (shm.status_id < 0) {
    log_printf("Cannot get shared segment-1 errno=%d:%s\n", errno, strerror(errno));
    return -1;
  }
  shm.locks_id =
      shmget(shm.key + 1, lock_table_bytes(shm.max_tables, shm.max_locks), flags | shm.mode);
  if (shm.locks_id < 0) {
    log_printf("Cannot get shared segment-2 errno=%d:%s\n", errno, strerror(errno));
    return -1;
  }
  shm.sem_id = semget(shm.key + 2, SEM_COUNT, flags | shm.mode);
  if (shm.sem_id < 0) {
    log_printf("Cannot get shared semaphore errno=%d:%s\n", errno, strerror(errno));
    return -1;
  }
  for (int i = 0; i < SEM_COUNT; i++) sem_set_value(shm.sem_id, i, SEM_FREE_VALUE);
  return 0;
}

int attach_shm() {
  set_current_function("attach_shm");
  void* status = shmat(shm.status_id, nullptr, 0);
  if (status == reinterpret_cast<void*>(-1)) {
    log_printf("Cannot attach shared sergent (1)\n%s\n", strerror(errno));
    return -1;
  }
  shm.info = static_cast<ServerInfo*>(status);
  shm.slot = static_cast<ConnectionSlot*>(status);
  void* locks = shmat(shm.locks_id, nullptr, 0);
  if (locks == reinterpret_cast<void*>(-1)) {
    log_printf("Cannot attach shared sergent (2)\n%s\n", strerror(errno));
    detach_shm();
    return -1;
  }
  shm.locks = static_cast<LockEntry*>(locks);
  return 0;
}

void detach_shm() {
  if (shm.info) shmdt(shm.info);
  if (shm.locks) shmdt(shm.locks);
  shm.info = nullptr;
  shm.slot = nullptr;
  shm.locks = nullptr;
}

void remove_ipc_objects() {
  if (shm.status_id >= 0) shmctl(shm.status_id, IPC_RMID, nullptr);
  if (shm.locks_id >= 0) shmctl(shm.locks_id, IPC_RMID, nullptr);
  if (shm.sem_id >= 0) semctl(shm.sem_id, 0, IPC_RMID);
  shm.status_id = shm.locks_id = shm.sem_id = -1;
}

int open_existing_ipc(int key) {
  int id = probe_running(key);
  if (id < 0) return -1;
  void* status = shmat(id, nullptr, 0);
  if (status == reinterpret_cast<void*>(-1)) return -1;
  const ServerInfo* info = static_cast<const ServerInfo*>(status);
  int slots = info->slots;
  int tables = info->max_tables;
  int locks = info->max_locks;
  int rules = info->max_rules;
  int events = info->max_events;
  shmdt(status);
  if (slots < 2 || slots > MAX_CONNECTION_SLOTS || tables < 2 || locks < 1) return -1;
  shm.key = key;
  shm.status_id = id;
  shm.locks_id = shmget(key + 1, 0, 0);
  shm.sem_id = semget(key + 2, 0, 0);
  if (shm.locks_id < 0 || shm.sem_id < 0) {
    shm.status_id = shm.locks_id = shm.sem_id = -1;
    return -1;
  }
  shm.slots = slots;
  shm.max_tables = tables;
  shm.max_locks = locks;
  shm.max_rules = rules;
  shm.max_events = events;
  return 0;
}

int probe_running(int key) {
  int id = shmget(key, sizeof(ConnectionSlot), 0600);
  if (id < 0) id = shmget(key, sizeof(ConnectionSlot), 0660);
  return id;
}

// Tries a take without sleeping before it waits: the server's semaphores guard short
// steps (a scan of a lock row, one append to the log), and a holder usually gives the
// semaphore back sooner than a sleeping waiter would be woken and run again.
constexpr int kSemSpinTries = 64;

// A waiter sleeps until the semaphore is free without taking it (the take and the give
// back of one call leave the value as it was), then tries the take again. A waiter that
// slept in the take itself would have the release hand it the semaphore while it still
// waits for a CPU: on a busy machine every waiter in the queue would then hold it for a
// wake-up's delay in turn, and processes that are running would wait behind all of them.
static int sem_op(int set, int num, int value) {
  struct sembuf op;
  op.sem_num = (unsigned short)num;
  op.sem_op = (short)value;
  // The system undoes the operation when the process dies holding the semaphore.
  op.sem_flg = SEM_UNDO;
  if (value >= 0) {
    for (;;) {
      int r = semop(set, &op, 1);
      if (r == 0 || errno != EINTR) return r;
    }
  }
  op.sem_flg = SEM_UNDO | IPC_NOWAIT;
  struct sembuf until_free[2];
  until_free[0].sem_num = until_free[1].sem_num = (unsigned short)num;
  until_free[0].sem_op = (short)value;
  until_free[1].sem_op = (short)-value;
  until_free[0].sem_flg = until_free[1].sem_flg = 0;
  for (;;) {
    for (int i = 0; i < kSemSpinTries; i++) {
      if (semop(set, &op, 1) == 0) return 0;
      if (errno != EAGAIN && errno != EINTR) return -1;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (semop(set, until_free, 2) != 0)
      if (errno != EINTR) return -1;
  }
}

int semLock(int set, int num, int value) {
  set_current_function("semLock");
  return sem_op(set, num, value);
}

int semUnlock(int set, int num, int value) {
  set_current_function("semUnlock");
  return sem_op(set, num, -value);
}

union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int sem_set_value(int set, int num, int value) {
  union semun arg;
  arg.val = value;
  return semctl(set, num, SETVAL, arg);
}

int sem_take(ServerSemaphore num) {
  if (semLock(shm.sem_id, num) != 0) return -1;
  held_semaphore = num + 1;
  return 0;
}

int sem_take_alone(ServerSemaphore num) {
  VEXA_INVARIANT(held_semaphore == 0, "a process holds at most one server semaphore at a time");
  return sem_take(num);
}

int sem_take_timed(ServerSemaphore num, int seconds) {
  struct sembuf op;
  op.sem_num = (unsigned short)num;
  op.sem_op = (short)-SEM_FREE_VALUE;
  op.sem_flg = SEM_UNDO;
  struct timespec ts = {seconds, 0};
  for (;;) {
    if (semtimedop(shm.sem_id, &op, 1, &ts) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int sem_release(ServerSemaphore num) {
  held_semaphore = 0;
  return semUnlock(shm.sem_id, num);
}
