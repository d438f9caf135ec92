// A COMMIT whose writes cannot all be made is refused before the level is marked: the
// writes are checked under the commit's locks (the last record number), the COMMIT
// answers the reason, nothing is applied and the level stays open for another try or
// ABORT. The tables stay free for everyone else, and the next start has nothing to
// finish. A level that repeats a key of a unique tag is applied whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "table_fixture.h"
#include "checkpoint_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;

namespace {

void expect_refused(const Reply& r, int32_t code, const char* what) {
  ASSERT_TRUE(r.ok) << what;
  EXPECT_EQ(r.h.Command, REPLY_ERROR) << what;
  EXPECT_EQ(r.h.Parm1, code) << what;
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// A C(1) table with a tag whose header counts the last record number there is, over a
// sparse file: record 1 is written, an APPEND has no number left.
class LastRecordNumber : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = last data/last.dbf\n");
    const std::string file = server_->path("data/last.dbf");
    const FieldDef fields[] = {{"C", 'C', 1, 0}, {nullptr, 0, 0, 0}};
    const TagDef tags[] = {{"C", "C", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    ASSERT_TRUE(make_table(file, fields, tags, {" a"}));
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t head[12] = {};
    ASSERT_EQ(pread(fd, head, sizeof head, 0), (ssize_t)sizeof head);
    const int64_t header = head[8] | (head[9] << 8);
    ASSERT_EQ(head[10] | (head[11] << 8), 2);
    const int32_t count = INT32_MAX - 1;  // the last record number
    const int64_t end = header + int64_t{count} * 2;
    ASSERT_EQ(ftruncate(fd, end + 1), 0);
    ASSERT_EQ(pwrite(fd, "\x1A", 1, end), 1);
    const uint8_t bytes[4] = {(uint8_t)count, (uint8_t)(count >> 8), (uint8_t)(count >> 16),
                              (uint8_t)(count >> 24)};
    ASSERT_EQ(pwrite(fd, bytes, 4, 4), 4);
    close(fd);
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
    ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "last").h.Command, 1);
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "last").h.Command, 1);
  }
};

TEST_F(LastRecordNumber, ACommitThatAppendsPastItIsRefusedWholeAndTheLevelStaysOpen) {
  const std::string file = server_->path("data/last.dbf");
  const int64_t size = file_size(file);
  ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", " x").h.Command, 0);
  ASSERT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "", " y").h.Command, 0);
  expect_refused(a_.request(CMD_COMMIT, 0), ERR_TABLE_FULL, "commit");
  // Still open: the next COMMIT is refused alike, a BEGIN nests inside it.
  expect_refused(a_.request(CMD_COMMIT, 0), ERR_TABLE_FULL, "commit again");
  ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 2);
  a_.request(CMD_ABORT, 0, 0, 0, "", "", false);
  a_.request(CMD_ABORT, 0, 0, 0, "", "", false);
  ASSERT_TRUE(a_.sync());
  // Nothing applied, nothing held: another connection writes record 1 at once.
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 1).data, " a");
  EXPECT_EQ(b_.request(CMD_UPDATE, 1, 1, 0, "", " b").h.Command, 0);
  EXPECT_EQ(a_.request(CMD_GOTO, 1, 1).data, " b");
  EXPECT_EQ(file_size(file), size);
  // The next start has nothing to finish.
  a_.close_socket();
  b_.close_socket();
  ASSERT_TRUE(server_->stop());
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_EQ(pending_records(server_->path("etc/vexalog.tts")), 0);
  EXPECT_EQ(server_->log_text().find("Committed transaction of process"), std::string::npos)
      << server_->log_text();
  EXPECT_NE(server_->log_text().find("would pass the last record number"), std::string::npos);
  EXPECT_EQ(file_size(file), size);
}

// A level whose writes repeat a key of a unique tag: the server's handles leave a
// duplicate out of the tag (the record that had the key keeps it), so no key stops a
// write: the COMMIT applies every write, and nothing is left for a finisher or the next
// start.
class UniqueKeys : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = uniq data/uniq.dbf\n");
    ASSERT_TRUE(make_people(server_->path("data/uniq.dbf"), {{"SMITH", 1}, {"JONES", 2}}, true,
                            true));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
    ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "uniq").h.Command, 1);
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "uniq").h.Command, 1);
  }
};

TEST_F(UniqueKeys, ALevelThatRepeatsAKeyIsAppliedWhole) {
  ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("SMITH", 3)).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "", person_record("BROWN", 4)).h.Command, 0);
  ASSERT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "", person_record("BROWN", 5)).h.Command, 0);
  const Reply done = a_.request(CMD_COMMIT, 0);
  ASSERT_EQ(done.h.Command, 0) << done.h.Parm1;
  EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, 4);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, person_record("SMITH", 3));
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 4).data, person_record("BROWN", 5));
  // The tag keeps the first record of each key.
  EXPECT_EQ(b_.request(CMD_SEEK, 1, 0, 0, "NAME", "SMITH").h.Recno, 1);
  EXPECT_EQ(b_.request(CMD_SEEK, 1, 0, 0, "NAME", "BROWN").h.Recno, 3);
  EXPECT_EQ(b_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMITH", 9)).h.Command, 0);
  a_.close_socket();
  b_.close_socket();
  ASSERT_TRUE(server_->stop());
  ASSERT_TRUE(server_->start()) << server_->log_text();
  EXPECT_EQ(pending_records(server_->path("etc/vexalog.tts")), 0);
  EXPECT_EQ(server_->log_text().find("Committed transaction of process"), std::string::npos)
      << server_->log_text();
  EXPECT_EQ(table_images(server_->path("data/uniq.dbf")).size(), 4u);
}

}  // namespace
