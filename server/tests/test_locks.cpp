// The shared objects' sizes, the record-lock table and the semaphores, on private objects
// created by the test under a free key.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "server/base/options.h"
#include "server/protocol.h"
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
  EXPECT_EQ(4u * 4u * 4u, ds.shm_segsz);
  EXPECT_EQ(SEM_FREE_VALUE, semctl(shm.sem_id, SEM_TTS, GETVAL));
  TearDown();
  create(2, {300, 500, 99, 5000});
  EXPECT_EQ(256, shm.max_tables);
  EXPECT_EQ(1000, shm.max_locks);
  EXPECT_EQ(128, shm.max_rules);
  EXPECT_EQ(32, shm.max_events);
  ASSERT_EQ(0, shmctl(shm.locks_id, IPC_STAT, &ds));
  EXPECT_EQ(256u * 1000u * 4u, ds.shm_segsz);
  EXPECT_EQ(shm.status_id, probe_running(ipc_key));
}

TEST_F(SharedObjectsTest, SecondConnectionCannotLockARecordTheFirstHolds) {
  EXPECT_EQ(0, set_lock(1, 7));
  as_slot(2);
  EXPECT_EQ(-1, set_lock(1, 7));
  EXPECT_EQ(0, set_lock(2, 7));  // another table's row is independent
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

TEST_F(SharedObjectsTest, BadRecordNumbersAndHandlesAreRefused) {
  struct Case {
    int handle;
    int32_t recno;
  } cases[] = {{1, 0}, {1, -3}, {1, 0x1000000}, {0, 5}, {-1, 5}, {4, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.handle << "/" << c.recno);
      EXPECT_EQ(-1, set_lock(c.handle, c.recno));
    }
  EXPECT_EQ(-1, clear_lock(1, 0x1000000));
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

}  // namespace
