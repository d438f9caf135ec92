// A full disk under the tables: appends with memos fail cleanly with the full disk's code (-125)
// once the data directory's file system is full, the failed write is logged with the table and the
// error, nothing half-written stays behind (every tag equals a rebuild), and once space
// returns writing works again. The data directory is a small tmpfs mounted in a private
// mount namespace of this test program (the server it starts inherits it); without the
// privilege for that the test is skipped.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include "tts_fixture.h"

using namespace vexatest;

namespace {

bool private_mounts() {
  static const bool ok =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

bool mount_tmpfs(const std::string& dir, const std::string& size) {
  const std::string options = "size=" + size + ",mode=0700";
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool resize_tmpfs(const std::string& dir, const std::string& size) {
  const std::string options = "size=" + size;
  return mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

TEST(DiskFull, WritesFailCleanlyAndWorkAgainWhenSpaceReturns) {
  if (!private_mounts()) GTEST_SKIP() << "no private mount namespace (needs CAP_SYS_ADMIN)";
  ServerHome server("alias = people data/people.dbf\n");
  const std::string data = server.path("data");
  if (!mount_tmpfs(data, "384k")) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{data};
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);

  const std::string memo(3000, 'm');
  int32_t appended = 1, failures = 0, full_code = 0;
  std::vector<int32_t> with_memo;
  for (int i = 0; i < 5000 && failures < 40; i++) {
    // Names that land all over the NAME tag, so splits happen everywhere.
    const std::string name = "N" + std::to_string((i * 7919) % 10007) + "X" + std::to_string(i);
    Reply r = c.request(CMD_APPEND, 1, 0, 0, "", person_record(name, i % 1000));
    ASSERT_TRUE(r.ok);
    if (r.h.Command == -1) {
      failures++;
      full_code = r.h.Parm1;
      continue;
    }
    appended++;
    ASSERT_EQ(r.h.Recno, appended);
    Reply m = c.request(CMD_SETMEMO, 1, appended, 0, "NOTES", memo);
    ASSERT_TRUE(m.ok);
    if (m.h.Command == -1) {
      failures++;
      full_code = m.h.Parm1;
    } else {
      with_memo.push_back(appended);
    }
  }
  ASSERT_GT(failures, 0) << "the file system never filled";
  EXPECT_EQ(full_code, ERR_DISK_FULL) << "a full disk says so";
  EXPECT_TRUE(server.log_has("people")) << "the failed write is logged with its table";
  EXPECT_NE(server.log_text().find("No space left on device"), std::string::npos)
      << server.log_text();

  // Space returns: writing works again, the tags are whole.
  ASSERT_TRUE(resize_tmpfs(data, "16m"));
  for (int i = 0; i < 50; i++) {
    Reply r = c.request(CMD_APPEND, 1, 0, 0, "", person_record("AFTER" + std::to_string(i), i));
    ASSERT_EQ(r.h.Command, 0) << "append after space returned: " << r.h.Parm1;
    appended++;
  }
  Reply seek = c.request(CMD_SEEK, 1, 0, 0, "NAME", "AFTER7");
  EXPECT_EQ(seek.h.Command, 0);
  for (int32_t n : {with_memo.front(), with_memo.back()}) {
    Reply g = c.request(CMD_GETMEMO, 1, n, 0, "NOTES");
    EXPECT_EQ(g.data, memo) << "memo of record " << n;
  }
  c.close_socket();
  server.stop();
  EXPECT_EQ((int32_t)table_images(server.path("data/people.dbf")).size(), appended);
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << why;
}

}  // namespace
