// Which whole-file lock a COMMIT holds between its mark and its writes. With use_fsync a
// commit that only updates a table gives the table's whole-file lock back while its log
// sync runs (commits of one table share their syncs) and takes it again for its writes;
// without use_fsync there is no log sync to share and the lock is held from the mark to
// the last write. Seen from outside with F_GETLK on the data file's whole-file range
// while the test seam holds the commit after its log sync (VEXA_TTS_GAP_PAUSE_MS).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "engine/lock.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

constexpr int kGapMs = 800;

// The process holding a lock that conflicts with a whole-file lock of the table at
// `path`: 0 when there is none, -1 when the file cannot be asked.
pid_t whole_file_holder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = LOCK_FILE_OFFSET;
  fl.l_len = LOCK_FILE_LENGTH;
  const int rc = fcntl(fd, F_GETLK, &fl);
  close(fd);
  if (rc != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

bool level_marked(const ServerHome& server) {
  for (const auto& l : read_log(server.path("etc/vexalog.tts")))
    if (l.rec.Pid > 0 && l.rec.Connection == l.rec.Pid) return true;
  return false;
}

TEST(CommitLocks, TheWholeFileLockIsGivenBackForTheLogSyncOnlyWhenThereIsOne) {
  struct Case {
    const char* what;
    bool use_fsync;
    bool held_in_gap;
  } cases[] = {{"use_fsync: given back for the log sync", true, false},
               {"no use_fsync: held from the mark to the writes", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerHome server(std::string("alias = people data/people.dbf\nuse_fsync = ") + (k.use_fsync ? "1" : "0") + "\n",
                      false,
                      {{"VEXA_CHECKPOINT_IDLE_MS", "600000"}, {"VEXA_TTS_GAP_PAUSE_MS", std::to_string(kGapMs)}});
    ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_TRUE(server.start());
    const std::string dbf = server.path("data/people.dbf");
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(log_in(c, server));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(c.request(CMD_UPDATE, 1, 1, 0, "", person_record("GAPPED", 21)).h.Command, 0);
    ASSERT_TRUE(c.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
    ASSERT_TRUE(harness::wait_until([&] { return level_marked(server); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs / 4));  // in the gap
    const pid_t holder = whole_file_holder(dbf);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(holder != 0, k.held_in_gap) << "holder " << holder;
    const Reply done = c.receive(10000);
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(done.h.Command, 0) << done.h.Parm1;
    EXPECT_EQ(whole_file_holder(dbf), 0) << "given back once the commit is answered";
    EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("GAPPED", 21));
    c.close_socket();
    server.stop();
  }
}

}  // namespace
