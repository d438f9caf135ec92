// The shared objects' sizes, the record-lock table and the semaphores, on private objects
// created by the test under a free key.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include "server/base/options.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server_harness.h"

namespace {

class SharedObjectsTest : public ::testing::Test {
 protected:
  void create(int slots, CapacityLimits l) {
    ipc_key = harness::free_ipc_key();
    connection_slots = slots;
    limits = l;
    shm.mode = 0600;
    ASSERT_EQ(0, init_msg(IPC_CREAT | IPC_EXCL));
    ASSERT_EQ(0, attach_shm());
    std::memset(shm.info, 0, status_segment_bytes(shm.slots));
    std::memset(shm.locks, 0, lock_table_bytes(shm.max_tables, shm.max_locks));
  }
  void SetUp() override {
    create(10, {4, 21, 21, 4});
    tables_.assign(8, nullptr);
    sessions_.assign(8, SessionTable{});
    conn.tables = tables_.data();
    conn.session = sessions_.data();
    conn.max_tables = 8;
    as_slot(1);
  }
  void TearDown() override {
    detach_shm();
    remove_ipc_objects();
    conn.tables = nullptr;
    conn.session = nullptr;
    conn.max_tables = 0;
    conn.slot = 0;
  }
  static void as_slot(int s) { conn.slot = s; }
  static std::vector<LockEntry> row(int handle) {
    const LockEntry* r = shm.locks + (size_t)(handle - 1) * shm.max_locks;
    return std::vector<LockEntry>(r, r + shm.max_locks);
  }
  static LockEntry e(int slot, int recno) { return lock_entry(slot, recno); }
  std::vector<Table*> tables_;
  std::vector<SessionTable> sessions_;
};

TEST_F(SharedObjectsTest, SegmentsHaveTheirSizesAndCapsApply) {
  struct shmid_ds ds;
  ASSERT_EQ(0, shmctl(shm.status_id, IPC_STAT, &ds));
  EXPECT_EQ(13u * 592u, ds.shm_segsz);  // 10 slots + 3 task slots
  ASSERT_EQ(0, shmctl(shm.locks_id, IPC_STAT, &ds));
  EXPECT_EQ(4u * 4u * 8u, ds.shm_segsz);
  EXPECT_EQ(SEM_FREE_VALUE, semctl(shm.sem_id, SEM_TTS, GETVAL));
  TearDown();
  create(2, {300, 500, 99, 5000});
  EXPECT_EQ(256, shm.max_tables);
  EXPECT_EQ(1000, shm.max_locks);
  EXPECT_EQ(128, shm.max_rules);
  EXPECT_EQ(32, shm.max_events);
  ASSERT_EQ(0, shmctl(shm.locks_id, IPC_STAT, &ds));
  EXPECT_EQ(256u * 1000u * 8u, ds.shm_segsz);
  EXPECT_EQ(shm.status_id, probe_running(ipc_key));
}

TEST_F(SharedObjectsTest, SecondConnectionCannotLockARecordTheFirstHolds) {
  EXPECT_EQ(0, set_lock(1, 7));
  as_slot(2);
  EXPECT_EQ(-1, set_lock(1, 7));
  EXPECT_EQ(0, set_lock(2, 7));  // another table's row is independent
}

// Record numbers are kept whole: records 2^24 (or 2^32 in the low bits) apart are two
// records, and the last record numbers are records, not guards or marks, in either order.
TEST_F(SharedObjectsTest, LocksOfRecordsFarApartNeverMeet) {
  struct Case {
    int32_t first, second;
  } cases[] = {{5, 5 + (1 << 24)},    {5 + (1 << 24), 5},         {84, 16777300},
               {16777300, 84},        {INT32_MAX, INT32_MAX - 1}, {INT32_MAX - 2, INT32_MAX},
               {0xFFFFFF, 0x1FFFFFF}, {0x7FFFFFFD, 0x00FFFFFD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    as_slot(1);
    ASSERT_EQ(0, set_lock(1, c.first));
    as_slot(2);
    EXPECT_EQ(0, set_lock(1, c.second)) << "another record";
    EXPECT_EQ(-1, set_lock(1, c.first)) << "the same record";
    EXPECT_EQ(0, guarded_by_other(1)) << "a record is no guard";
    EXPECT_EQ((std::vector<LockEntry>{e(1, c.first), e(2, c.second), 0, 0}), row(1));
    EXPECT_EQ(c.second, lock_recno(row(1)[1]));
    EXPECT_EQ(2, lock_owner(row(1)[1]));
    ASSERT_EQ(0, clear_lock(1, c.first)) << "names no entry of slot 2";
    ASSERT_EQ(0, clear_lock(1, c.second));
    EXPECT_EQ((std::vector<LockEntry>{e(1, c.first), 0, 0, 0}), row(1));
    as_slot(1);
    ASSERT_EQ(0, clear_lock(1, c.first));
    EXPECT_EQ((std::vector<LockEntry>{0, 0, 0, 0}), row(1));
  }
}

// Handle 3 names the file of handle 1 (its lock row is 1): every entry taken through
// either handle is in row 1, and each handle sees the other's, in both orders; the guard
// of one is the guard of the other.
TEST_F(SharedObjectsTest, TwoHandlesOfOneFileShareTheirRow) {
  sessions_[3].lock_row = 1;
  struct Case {
    int holder, other;
  } cases[] = {{1, 3}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "held through " << c.holder << ", asked through " << c.other);
    as_slot(1);
    ASSERT_EQ(0, set_lock(c.holder, 7));
    EXPECT_EQ(0, set_lock(c.other, 7)) << "the connection's own lock, through the other handle";
    ASSERT_GE(is_locked(c.holder, LOCK_COMMIT_GUARD, 1), 0);
    as_slot(2);
    EXPECT_EQ(-1, set_lock(c.other, 7));
    EXPECT_EQ(-2, is_locked(c.other, 7, 0));
    EXPECT_EQ(1, guarded_by_other(c.other));
    EXPECT_EQ(0, set_lock(2, 7)) << "another file keeps its own row";
    EXPECT_EQ((std::vector<LockEntry>{e(1, 7), e(1, LOCK_COMMIT_GUARD), 0, 0}), row(1));
    EXPECT_EQ((std::vector<LockEntry>{0, 0, 0, 0}), row(3));
    ASSERT_EQ(0, clear_lock(2, 7));
    as_slot(1);
    ASSERT_EQ(0, clear_lock(c.other, 0)) << "released through the other handle";
    EXPECT_EQ((std::vector<LockEntry>{LOCK_RELEASED, 0, 0, 0}), row(1));
  }
}

TEST_F(SharedObjectsTest, LockingTwiceKeepsOneEntry) {
  EXPECT_EQ(0, set_lock(1, 7));
  EXPECT_EQ(0, set_lock(1, 7));
  EXPECT_EQ((std::vector<LockEntry>{e(1, 7), 0, 0, 0}), row(1));
}

TEST_F(SharedObjectsTest, ReleasedPositionIsReusedAndTheRowStaysARun) {
  for (int r : {1, 2, 3}) ASSERT_EQ(0, set_lock(1, r));
  ASSERT_EQ(0, clear_lock(1, 2));
  EXPECT_EQ((std::vector<LockEntry>{e(1, 1), LOCK_RELEASED, e(1, 3), 0}), row(1));
  ASSERT_EQ(0, set_lock(1, 4));
  EXPECT_EQ((std::vector<LockEntry>{e(1, 1), e(1, 4), e(1, 3), 0}), row(1));
  ASSERT_EQ(0, clear_lock(1, 4));
  ASSERT_EQ(0, clear_lock(1, 3));  // the last used entry becomes the row's end
  EXPECT_EQ((std::vector<LockEntry>{e(1, 1), LOCK_RELEASED, 0, 0}), row(1));
}

TEST_F(SharedObjectsTest, ClearAllReleasesOnlyTheCallersEntries) {
  ASSERT_EQ(0, set_lock(1, 1));
  as_slot(2);
  ASSERT_EQ(0, set_lock(1, 2));
  ASSERT_EQ(0, set_lock(3, 5));
  as_slot(1);
  ASSERT_EQ(0, set_lock(3, 6));
  ASSERT_EQ(0, clear_lock(0, 0));
  EXPECT_EQ((std::vector<LockEntry>{LOCK_RELEASED, e(2, 2), 0, 0}), row(1));
  EXPECT_EQ((std::vector<LockEntry>{e(2, 5), 0, 0, 0}), row(3));
  ASSERT_EQ(0, clear_locks_of_slot(2));  // the master freeing a dead worker's locks
  EXPECT_EQ((std::vector<LockEntry>{LOCK_RELEASED, 0, 0, 0}), row(1));
  EXPECT_EQ((std::vector<LockEntry>{0, 0, 0, 0}), row(3));
}

// A commit's guards and record locks go in one turn: each entry of the list as
// clear_lock would release it, only the caller's, across rows; a list that names a bad
// handle releases nothing.
TEST_F(SharedObjectsTest, ListReleaseFreesExactlyTheCallersListedEntries) {
  ASSERT_EQ(0, set_lock(1, 1));
  ASSERT_EQ(0, set_lock(1, 2));
  ASSERT_GE(is_locked(1, LOCK_UPDATE_GUARD, 1), 0);
  ASSERT_EQ(0, set_lock(3, 4));
  as_slot(2);
  ASSERT_EQ(0, set_lock(1, 3));
  ASSERT_EQ(0, set_lock(3, 5));
  const LockRelease bad[] = {{1, 1}, {0, 2}};
  EXPECT_EQ(-1, clear_locks(bad, 2));
  const LockRelease too_far[] = {{1, 1}, {4, 2}};
  EXPECT_EQ(-1, clear_locks(too_far, 2));
  as_slot(1);
  EXPECT_EQ((std::vector<LockEntry>{e(1, 1), e(1, 2), e(1, LOCK_UPDATE_GUARD), e(2, 3)}), row(1));
  // Slot 2's record 3 and 5 are listed too, as slot 1 would name them: they stay.
  const LockRelease mine[] = {{1, LOCK_UPDATE_GUARD}, {1, 1}, {3, 4}, {1, 3}, {3, 5}};
  ASSERT_EQ(0, clear_locks(mine, 5));
  EXPECT_EQ((std::vector<LockEntry>{LOCK_RELEASED, e(1, 2), LOCK_RELEASED, e(2, 3)}), row(1));
  EXPECT_EQ((std::vector<LockEntry>{LOCK_RELEASED, e(2, 5), 0, 0}), row(3));
  EXPECT_EQ(0, clear_locks(nullptr, 0)) << "an empty list takes no turn and fails nothing";
  EXPECT_EQ(SEM_FREE_VALUE, semctl(shm.sem_id, SEM_LOCKS, GETVAL));
}

TEST_F(SharedObjectsTest, BadRecordNumbersAndHandlesAreRefused) {
  struct Case {
    int handle;
    int32_t recno;
  } cases[] = {{1, 0},
               {1, -3},
               {1, -4},
               {1, INT32_MIN},
               {1, LOCK_TABLE_WAIT},
               {1, LOCK_COMMIT_GUARD},
               {1, LOCK_UPDATE_GUARD},
               {0, 5},
               {-1, 5},
               {4, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.handle << "/" << c.recno);
    EXPECT_EQ(-1, set_lock(c.handle, c.recno));
  }
  EXPECT_EQ(-1, clear_lock(1, -4));
  EXPECT_EQ(-1, clear_lock(1, INT32_MIN));
  EXPECT_EQ((std::vector<LockEntry>{0, 0, 0, 0}), row(1));
}

TEST_F(SharedObjectsTest, FullRowIsALockFailure) {
  for (int r = 1; r <= 4; r++) ASSERT_EQ(0, set_lock(2, r));
  EXPECT_EQ(-1, set_lock(2, 9));
  EXPECT_EQ(-3, is_locked(2, 9, 1));
  EXPECT_EQ(0, set_lock(2, 3));  // one the caller already holds is still granted
}

TEST_F(SharedObjectsTest, ExclusiveTableNeedsNoEntry) {
  static int dummy;
  tables_[2] = reinterpret_cast<Table*>(&dummy);
  sessions_[2].open_mode = OPEN_EXCLUSIVE;
  EXPECT_EQ(-1, is_locked(2, 7, 1));
  EXPECT_EQ(0, set_lock(2, 7));
  EXPECT_EQ((std::vector<LockEntry>{0, 0, 0, 0}), row(2));
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Commit guards: an update guard (a commit that only updates the table, possibly between
// its log sync and its writes) stands in the way of nothing but a LOCK -1; an append
// guard of another connection (a dead commit the master is finishing, when a lookup
// meets it) refuses any other guard at once. guarded_by_other sees either kind of
// another connection, never the caller's own.
TEST_F(SharedObjectsTest, UpdateGuardsStandOnlyInTheWayOfTheWholeTable) {
  struct Case {
    const char* what;
    int32_t held;    // guard of slot 2
    int32_t lookup;  // by slot 1
    bool granted;
  } cases[] = {
      {"record lock beside an update guard", LOCK_UPDATE_GUARD, 5, true},
      {"update guard beside an update guard", LOCK_UPDATE_GUARD, LOCK_UPDATE_GUARD, true},
      {"append guard beside an update guard", LOCK_UPDATE_GUARD, LOCK_COMMIT_GUARD, true},
      {"update guard beside an append guard", LOCK_COMMIT_GUARD, LOCK_UPDATE_GUARD, false},
      {"append guard beside an append guard", LOCK_COMMIT_GUARD, LOCK_COMMIT_GUARD, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    as_slot(2);
    ASSERT_GE(is_locked(1, c.held, 1), 0);
    EXPECT_EQ(-1, is_locked(1, c.held, 1)) << "one guard of a kind per connection and table";
    as_slot(1);
    EXPECT_EQ(1, guarded_by_other(1));
    EXPECT_EQ(0, guarded_by_other(2)) << "another table";
    int got = 0;
    EXPECT_LT(seconds_of([&] { got = is_locked(1, c.lookup, 1); }), 0.5);
    EXPECT_EQ(got >= 0, c.granted) << got;
    if (got >= 0) {
      EXPECT_EQ(1, guarded_by_other(1)) << "the other guard is still there";
      ASSERT_EQ(0, clear_lock(1, 0));
    }
    as_slot(2);
    EXPECT_EQ(0, guarded_by_other(1)) << "its own guard is no other's";
    ASSERT_EQ(0, clear_lock(1, 0));
    as_slot(1);
    EXPECT_EQ(0, guarded_by_other(1));
    EXPECT_EQ((std::vector<LockEntry>{0, 0, 0, 0}), row(1));
  }
}

// A connection waiting for a whole table enters its wait mark; other connections' record
// locks hold back while it is there, for at most their own lock wait, and go on at once
// when it goes. Marks and guards do not wait for marks, nor does the mark's owner.
TEST_F(SharedObjectsTest, WaitMarkHoldsBackOtherRecordLocksForTheirLockWaitOnly) {
  const int32_t saved_tries = conn.settings.lock_tries;
  as_slot(2);
  ASSERT_GE(is_locked(1, LOCK_TABLE_WAIT, 1), 0);
  EXPECT_EQ(-1, is_locked(1, LOCK_TABLE_WAIT, 1));  // one mark per connection and table
  conn.settings.lock_tries = -1;
  EXPECT_LT(seconds_of([] { EXPECT_EQ(0, set_lock(1, 5)); }), 0.5);  // its owner's own lock
  as_slot(3);
  EXPECT_LT(seconds_of([] { EXPECT_GE(is_locked(1, LOCK_TABLE_WAIT, 1), 0); }), 0.5);
  EXPECT_LT(seconds_of([] { EXPECT_GE(is_locked(1, LOCK_COMMIT_GUARD, 1), 0); }), 0.5);
  ASSERT_EQ(0, clear_lock(1, 0));
  EXPECT_LT(seconds_of([] { EXPECT_EQ(0, set_lock(2, 5)); }), 0.5);  // another table

  as_slot(1);
  conn.settings.lock_tries = 1;  // no lock wait: no wait for the mark either
  EXPECT_LT(seconds_of([] { EXPECT_EQ(0, set_lock(1, 6)); }), 0.5);
  conn.settings.lock_tries = 2;  // one second
  const double held_back = seconds_of([] { EXPECT_EQ(0, set_lock(1, 7)); });
  EXPECT_GE(held_back, 0.9);
  EXPECT_LT(held_back, 2.0);

  // The mark goes after 200 ms: a connection waiting without end goes on at once. (Timed
  // from before the fork: the child may well run its sleep before the parent goes on.)
  conn.settings.lock_tries = -1;
  const auto before_fork = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    usleep(200000);
    conn.slot = 2;
    _exit(clear_lock(1, LOCK_TABLE_WAIT) == 0 ? 0 : 1);
  }
  EXPECT_EQ(0, set_lock(1, 8));
  const double until_gone =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before_fork).count();
  EXPECT_GE(until_gone, 0.15);
  EXPECT_LT(until_gone, 0.6);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, status);

  // The master's clean-up of an ended connection takes its mark with its other entries.
  ASSERT_EQ(0, clear_lock(1, 0));
  as_slot(2);
  ASSERT_GE(is_locked(1, LOCK_TABLE_WAIT, 1), 0);
  ASSERT_EQ(0, clear_locks_of_slot(2));
  as_slot(1);
  EXPECT_LT(seconds_of([] { EXPECT_EQ(0, set_lock(1, 9)); }), 0.5);
  conn.settings.lock_tries = saved_tries;
}

TEST_F(SharedObjectsTest, SemaphoreOfAKilledHolderIsGivenBack) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  if (child == 0) {
    if (sem_take(SEM_LOCKS) == 0 && sem_take(SEM_SLOTS) == 0) {
      char b = 1;
      if (write(ready[1], &b, 1) != 1) _exit(2);
    }
    pause();
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(1, read(ready[0], &b, 1));
  EXPECT_EQ(0, semctl(shm.sem_id, SEM_LOCKS, GETVAL));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(SEM_FREE_VALUE, semctl(shm.sem_id, SEM_LOCKS, GETVAL));
  EXPECT_EQ(SEM_FREE_VALUE, semctl(shm.sem_id, SEM_SLOTS, GETVAL));
  EXPECT_EQ(0, set_lock(1, 1));  // the table is usable again
  close(ready[0]);
  close(ready[1]);
}

// A release leaves the semaphore free for whoever runs: a waiter that is woken but cannot
// run yet (on a busy machine, one waiting for a CPU) is not handed it, so the processes that
// run do not wait behind it; it takes the semaphore itself once it runs. Here the waiter
// shares one CPU with this process, which runs there first (real-time policy; skipped where
// that is not allowed) from the release to its own take.
TEST_F(SharedObjectsTest, ReleasedSemaphoreIsNotHandedToAWaiterThatCannotRun) {
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t one, all;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  ASSERT_EQ(0, sem_take(SEM_LOCKS));
  const pid_t waiter = fork();  // on the same CPU
  if (waiter == 0) {
    if (sem_take(SEM_LOCKS) != 0) _exit(2);
    sem_release(SEM_LOCKS);
    _exit(0);
  }
  ASSERT_GT(waiter, 0);
  // The waiter sleeps on the semaphore.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (semctl(shm.sem_id, SEM_LOCKS, GETNCNT) < 1 && std::chrono::steady_clock::now() < until)
    usleep(1000);
  EXPECT_GE(semctl(shm.sem_id, SEM_LOCKS, GETNCNT), 1);
  struct sched_param first {};
  first.sched_priority = 1;
  const bool ahead = sched_setscheduler(0, SCHED_FIFO, &first) == 0;
  int took = -1;
  if (ahead) {
    // From here to the take this process does not sleep, and the waiter cannot run.
    sem_release(SEM_LOCKS);
    struct sembuf take {};
    take.sem_num = SEM_LOCKS;
    take.sem_op = -SEM_FREE_VALUE;
    take.sem_flg = SEM_UNDO | IPC_NOWAIT;
    took = semop(shm.sem_id, &take, 1);
    if (took == 0) sem_release(SEM_LOCKS);
    struct sched_param normal {};
    sched_setscheduler(0, SCHED_OTHER, &normal);
  } else {
    sem_release(SEM_LOCKS);
  }
  sched_setaffinity(0, sizeof all, &all);
  int status = 0;
  ASSERT_EQ(waiter, waitpid(waiter, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(SEM_FREE_VALUE, semctl(shm.sem_id, SEM_LOCKS, GETVAL));
  if (!ahead) GTEST_SKIP() << "a real-time policy is not allowed here";
  EXPECT_EQ(0, took) << "the release handed the semaphore to the waiter that could not run";
}

// The server's own takes refuse a second semaphore (debug builds stop); the raw take above,
// of a process that dies holding two, stays as it is.
TEST(SemaphoreOrder, TakingASecondSemaphoreStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  held_semaphore = SEM_LOCKS + 1;
  EXPECT_DEATH(sem_take_alone(SEM_SLOTS), "at most one server semaphore");
  held_semaphore = 0;
#endif
}

}  // namespace
