// The shared lock that an index reader takes on the .cdx lock byte waits as every other
// lock wait does: lock_tries bounds the wait, then it fails. It once waited with
// F_SETLKW for as long as another process held the byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "engine/cdx_tree_internal.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "index_test_util.h"

namespace {

class IndexLockWait : public EngineTest {};

TEST_F(IndexLockWait, SharedIndexLockGivesUpAfterLockTries) {
  std::vector<FieldDef> defs = {{"NAME", 'C', 10, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("w").c_str(), defs.data(), tags.data());
  ASSERT_NE(t, nullptr);
  IndexFile* index = table_index_by_name(t, path("w.cdx").c_str());
  ASSERT_NE(index, nullptr);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // Another process writing the index: it holds the lock byte exclusively.
    const int fd = open(path("w.cdx").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = CDX_LOCK_OFFSET;
    fl.l_len = 1;
    const char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    sleep(20);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  s_.lock_tries = 2;
  const auto start = std::chrono::steady_clock::now();
  const int r = cdx_read_lock(index, true);
  const auto waited = std::chrono::steady_clock::now() - start;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  EXPECT_NE(r, 0);
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_EQ(engine_get_error(&s_), ERR_LOCK);
  engine_set_error(&s_, 0);
  // With the writer gone the lock is granted at once.
  EXPECT_EQ(cdx_read_lock(index, true), 0);
  EXPECT_EQ(cdx_read_lock(index, false), 0);
  table_close(t);
}

}  // namespace
