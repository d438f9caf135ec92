#include <poll.h>
#include <signal.h>

#include <chrono>

#include "engine/table_impl.h"
#include "engine/lock.h"
#include "engine_test_util.h"

namespace {

// enginectl holding a lock in another process until released or timed out.
class Holder {
 public:
  Holder(const std::string& table, const std::vector<std::string>& lock, int seconds = 0) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<std::string> args{ENGINECTL_PATH, "hold", table, std::to_string(seconds)};
      args.insert(args.end(), lock.begin(), lock.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    release_fd_ = to_child[1];
    output_fd_ = from_child[0];
    char buffer[64] = {};
    pollfd p{output_fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) > 0) {
      const ssize_t n = read(output_fd_, buffer, sizeof buffer - 1);
      held_ = n > 0 && std::string(buffer, n).rfind("held", 0) == 0;
    }
  }
  ~Holder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (output_fd_ >= 0) close(output_fd_);
    output_fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  int output_fd_ = -1;
  bool held_ = false;
};

// Whether another process gets a shared lock on the byte (without waiting).
bool try_shared_lock_in_other_process(const std::string& file, int64_t offset) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(file.c_str(), O_RDONLY);
    struct flock request {};
    request.l_type = F_RDLCK;
    request.l_whence = SEEK_SET;
    request.l_start = offset;
    request.l_len = 1;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &request) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Locks : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t_ = create("l", {{"A", 'C', 7, 0}, {"M", 'M', 10, 0}});
    ASSERT_NE(t_, nullptr);
    for (int i = 0; i < 9; i++) ASSERT_EQ(append(t_, {"x", ""}), 0);
    ASSERT_EQ(table_unlock_all(t_), 0);
    file_ = path("l.dbf");
  }
  std::string try_in_other_process(const char* kind, const char* n = nullptr) {
    std::string command = std::string(ENGINECTL_PATH) + " try " + path("l") + " " + kind;
    if (n != nullptr) command += std::string(" ") + n;
    return run(command);
  }
  Table* t_ = nullptr;
  std::string file_;
};

TEST_F(Locks, OffsetsWithoutProductionIndex) {
  const int64_t record3 = 0x40000000 + t_->header_length + 2 * t_->record_length;
  ASSERT_EQ(table_lock_record(t_, 3), 0);
  EXPECT_TRUE(lock_seen_by_other_process(file_, record3, 1));
  EXPECT_FALSE(lock_seen_by_other_process(file_, 0x7FFFFFFE - 3, 1));
  ASSERT_EQ(table_lock_append(t_), 0);
  EXPECT_TRUE(lock_seen_by_other_process(file_, 0x7FFFFFFE, 1));
  ASSERT_EQ(table_lock_file(t_), 0);
  EXPECT_TRUE(lock_seen_by_other_process(file_, 0x40000000, 1));
  EXPECT_TRUE(lock_seen_by_other_process(file_, 0x7FFFFFFE, 1));
  EXPECT_TRUE(lock_seen_by_other_process(file_, 0, 1));
  EXPECT_TRUE(lock_seen_by_other_process(file_, (int64_t{1} << 47) - 1, 1));
  EXPECT_FALSE(lock_seen_by_other_process(file_, int64_t{1} << 47, 1));
  ASSERT_EQ(memofile_lock_append(&t_->memo_file), 0);
  EXPECT_TRUE(lock_seen_by_other_process(path("l.fpt"), 0x7FFFFFFE, 1));
  ASSERT_EQ(table_flush_unlock(t_), 0);
  EXPECT_FALSE(lock_seen_by_other_process(file_, 0, int64_t{1} << 47));
  EXPECT_FALSE(lock_seen_by_other_process(path("l.fpt"), 0x7FFFFFFE, 1));
}

TEST_F(Locks, OffsetsWithProductionIndex) {
  ASSERT_EQ(table_set_production(t_, 1), 0);
  ASSERT_EQ(table_lock_record(t_, 1), 0);
  EXPECT_TRUE(lock_seen_by_other_process(file_, 0x7FFFFFFD, 1));
  EXPECT_FALSE(lock_seen_by_other_process(file_, 0x40000000 + t_->header_length, 1));
}

TEST_F(Locks, OneRecordLockAtATime) {
  ASSERT_EQ(table_lock_record(t_, 5), 0);
  ASSERT_EQ(table_lock_record(t_, 7), 0);
  EXPECT_EQ(table_is_record_locked(t_, 5), 0);
  EXPECT_EQ(table_is_record_locked(t_, 7), 1);
  EXPECT_EQ(try_in_other_process("record", "5"), "0\n");
  EXPECT_EQ(try_in_other_process("record", "7"), "50\n");
  EXPECT_EQ(try_in_other_process("append"), "0\n");
  EXPECT_EQ(try_in_other_process("file"), "50\n");
}

TEST_F(Locks, FileLockCoversEverythingWithoutSystemCalls) {
  ASSERT_EQ(table_lock_file(t_), 0);
  EXPECT_EQ(table_lock_record(t_, 4), 0);
  EXPECT_EQ(table_lock_append(t_), 0);
  EXPECT_EQ(t_->locked_count, 0);
  for (int32_t n : {1, 5, 9, 100}) EXPECT_EQ(table_is_record_locked(t_, n), 1);
  EXPECT_EQ(try_in_other_process("record", "4"), "50\n");
  EXPECT_EQ(try_in_other_process("append"), "50\n");
}

TEST_F(Locks, SecondProcessHoldingARecordGivesLockedAfterTries) {
  Holder holder(file_, {"record", "3"});
  ASSERT_TRUE(holder.held());
  s_.lock_tries = 2;
  EXPECT_EQ(table_lock_record(t_, 3), ENG_LOCKED);
  EXPECT_EQ(engine_get_error(&s_), 0);
  EXPECT_EQ(table_lock_record(t_, 4), 0);
  s_.lock_tries = 1;
  ASSERT_EQ(table_goto(t_, 3), 0);
  field_assign_str(field_by_name(t_, "A"), "mine");
  EXPECT_EQ(table_flush(t_), ENG_LOCKED);  // the write waits for the record lock
  EXPECT_EQ(t_->changed, 1);
  holder.release();
  EXPECT_EQ(table_flush(t_), 0);
}

TEST_F(Locks, WaitingWithoutEndReturnsOnceTheOtherReleases) {
  Holder holder(file_, {"record", "2"}, 1);
  ASSERT_TRUE(holder.held());
  s_.lock_tries = -1;
  EXPECT_EQ(table_lock_record(t_, 2), 0);
}

TEST_F(Locks, AppendAndFileLocksContend) {
  {
    Holder holder(file_, {"append"});
    ASSERT_TRUE(holder.held());
    s_.lock_tries = 1;
    ASSERT_EQ(table_begin_append(t_, 0), 0);
    EXPECT_EQ(table_append(t_), ENG_LOCKED);
    EXPECT_EQ(table_reccount(t_), 9);
  }
  EXPECT_EQ(table_append(t_), 0);
  EXPECT_EQ(table_reccount(t_), 10);
  ASSERT_EQ(table_unlock_all(t_), 0);
  Holder holder(file_, {"file"});
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(table_lock_record(t_, 1), ENG_LOCKED);
  EXPECT_EQ(table_lock_append(t_), ENG_LOCKED);
  EXPECT_EQ(table_lock_file(t_), ENG_LOCKED);
}

TEST_F(Locks, TwoTablesOfOneProcessExcludeEachOtherAndClosingOneKeepsTheOthersLocks) {
  Table* other = table_open(&s_, path("l").c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(table_lock_record(t_, 2), 0);
  s_.lock_tries = -1;  // must not wait forever on ourselves
  EXPECT_EQ(table_lock_record(other, 2), ENG_LOCKED);
  EXPECT_EQ(table_lock_file(other), ENG_LOCKED);
  EXPECT_EQ(table_lock_record(other, 3), 0);
  EXPECT_EQ(table_close(other), 0);
  EXPECT_TRUE(lock_seen_by_other_process(file_, table_record_lock_offset(t_, 2), 1));
  EXPECT_EQ(try_in_other_process("record", "2"), "50\n");
  EXPECT_EQ(try_in_other_process("record", "3"), "0\n");
}

// The system keeps one lock per process and byte: a shared lock taken through one handle
// of a file over a range that another handle of the process holds for writing would turn
// that write lock into a shared one, and giving it back would drop it (and the other way
// round). Whichever handle comes second is refused at once, in both orders, and the
// first handle's lock stays whole as another process sees it.
TEST_F(Locks, ASharedAndAWriteLockThroughTwoHandlesOfOneFileNeverWeakenEachOther) {
  constexpr int64_t kByte = 0x7FFFFFF0;
  const int32_t tries = s_.lock_tries;
  for (const bool writer_first : {true, false}) {
    SCOPED_TRACE(writer_first ? "write lock first" : "shared lock first");
    DiskFile writer{}, reader{};
    ASSERT_EQ(file_open(&writer, &s_, file_.c_str(), 0), 0);
    ASSERT_EQ(file_open(&reader, &s_, file_.c_str(), 0), 0);
    s_.lock_tries = -1;  // must not wait forever on ourselves
    if (writer_first) {
      ASSERT_EQ(file_lock(&writer, kByte, 1), 0);
      EXPECT_EQ(file_read_lock(&reader, kByte, 1), ENG_LOCKED);
      EXPECT_TRUE(lock_seen_by_other_process(file_, kByte, 1));
      // Only a write lock keeps another process's shared lock out.
      EXPECT_EQ(try_shared_lock_in_other_process(file_, kByte), false);
      EXPECT_EQ(file_unlock(&writer, kByte, 1), 0);
      EXPECT_FALSE(lock_seen_by_other_process(file_, kByte, 1));
    } else {
      ASSERT_EQ(file_read_lock(&reader, kByte, 1), 0);
      EXPECT_EQ(file_lock(&writer, kByte, 1), ENG_LOCKED);
      EXPECT_TRUE(lock_seen_by_other_process(file_, kByte, 1));
      EXPECT_EQ(try_shared_lock_in_other_process(file_, kByte), true);
      EXPECT_EQ(file_read_unlock(&reader, kByte, 1), 0);
      EXPECT_FALSE(lock_seen_by_other_process(file_, kByte, 1));
    }
    // Once the first has let go, the second takes the range.
    EXPECT_EQ(file_lock(&writer, kByte, 1), 0);
    EXPECT_EQ(file_unlock(&writer, kByte, 1), 0);
    EXPECT_EQ(file_read_lock(&reader, kByte, 1), 0);
    EXPECT_EQ(file_read_unlock(&reader, kByte, 1), 0);
    s_.lock_tries = tries;
    EXPECT_EQ(file_close(&reader), 0);
    EXPECT_EQ(file_close(&writer), 0);
  }
}

TEST_F(Locks, ExclusiveTablesNeverLock) {
  table_close(t_);
  s_.exclusive = 1;
  t_ = table_open(&s_, path("l").c_str());
  ASSERT_NE(t_, nullptr);
  EXPECT_EQ(table_lock_record(t_, 1), 0);
  EXPECT_EQ(table_lock_file(t_), 0);
  EXPECT_EQ(table_is_record_locked(t_, 8), 1);
  EXPECT_EQ(table_is_append_locked(t_), 1);
  EXPECT_EQ(table_is_file_locked(t_), 1);
  EXPECT_FALSE(lock_seen_by_other_process(file_, 0x40000000, 0x40000000));
}

// The memo append lock used to wait without end: a holder that never lets go hung
// every memo write. The wait is bounded by lock_tries, or by memo_lock_tries where
// lock_tries has no end, and running out is -50 naming the memo file.
TEST_F(Locks, MemoAppendLockWaitIsBoundedAndNamesTheMemoFile) {
  const struct {
    const char* what;
    int32_t lock_tries;
    int32_t memo_lock_tries;
    int hold_seconds;  // 0: until released
    ErrorCode expected;
  } cases[] = {
      {"the caller's tries", 2, ENG_MEMO_LOCK_TRIES, 0, ERR_LOCK},
      {"tries without end take the memo bound", -1, 2, 0, ERR_LOCK},
      {"a holder that lets go in time", -1, 5, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Holder holder(path("l.dbf"), {"memo"}, c.hold_seconds);
    ASSERT_TRUE(holder.held());
    s_.lock_tries = c.lock_tries;
    s_.memo_lock_tries = c.memo_lock_tries;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(memofile_lock_append(&t_->memo_file), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    if (c.expected != 0) {
      EXPECT_EQ(engine_get_error(&s_), ERR_LOCK);
      char text[512];
      EXPECT_NE(std::string(engine_error_describe(&s_, text, sizeof text)).find("l.fpt"),
                std::string::npos)
          << text;
      EXPECT_EQ(t_->memo_file.append_locked, 0);
      engine_set_error(&s_, 0);
    } else {
      EXPECT_EQ(t_->memo_file.append_locked, 1);
      ASSERT_EQ(memofile_unlock_append(&t_->memo_file), 0);
    }
  }
  // A memo write under a stuck holder fails as well instead of hanging.
  Holder holder(path("l.dbf"), {"memo"});
  ASSERT_TRUE(holder.held());
  s_.lock_tries = -1;
  s_.memo_lock_tries = 1;
  ASSERT_EQ(table_goto(t_, 2), 0);
  FieldDesc* memo = field_by_name(t_, "M");
  ASSERT_NE(memo, nullptr);
  const std::string text(300, 'm');
  ASSERT_EQ(memo_assign(memo, text.data(), static_cast<int32_t>(text.size())), 0);
  EXPECT_NE(table_flush(t_), 0);
  EXPECT_EQ(engine_get_error(&s_), ERR_LOCK);
  engine_set_error(&s_, 0);
  holder.release();
  ASSERT_EQ(table_unlock_all(t_), 0);
}

TEST_F(Locks, ProductionFlagSetElsewhereMovesOurRecordLocks) {
  // `t_` read the flag as 0 at open; another handle gives the table an index.
  Table* other = table_open(&s_, path("l").c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(table_set_production(other, 1), 0);
  ASSERT_EQ(table_close(other), 0);
  ASSERT_EQ(table_lock_record(t_, 1), 0);
  EXPECT_TRUE(table_has_production(t_));
  EXPECT_TRUE(lock_seen_by_other_process(file_, 0x7FFFFFFD, 1));
  EXPECT_FALSE(lock_seen_by_other_process(file_, 0x40000000 + t_->header_length, 1));
}

}  // namespace

namespace {

// A record whose lock byte (without a production index) lies at 0x80000000
// and beyond: it must not meet the byte that marks a table as open.
TEST_F(EngineTest, RecordLocksPastOneGibibyteMeetNoOtherLock) {
  Table* t = create("big", {{"T", 'C', 438, 0}});  // 439-byte records
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(append(t, {"one"}), 0);
  ASSERT_EQ(t->header_length, 65);
  ASSERT_EQ(table_close(t), 0);
  // header + (n - 1) * 439 == 0x40000000 for this n.
  constexpr int32_t n = 2445882;
  ASSERT_EQ(65 + int64_t{n - 1} * 439, 0x40000000);
  ASSERT_EQ(truncate(path("big.dbf").c_str(), 65 + int64_t{n} * 439 + 1), 0);
  Holder holder(path("big.dbf"), {"record", "1"});
  ASSERT_TRUE(holder.held());
  t = table_open(&s_, path("big").c_str());
  ASSERT_NE(t, nullptr);
  s_.lock_tries = 1;
  for (int32_t k : {n - 1, n}) EXPECT_EQ(table_lock_record(t, k), 0) << k;
  ASSERT_EQ(table_close(t), 0);
}

}  // namespace

namespace {

// A write lock on a byte range of a file, held by a forked process until the
// object goes: a peer that locks by the classic offsets without the engine.
class RangeHolder {
 public:
  RangeHolder(const std::string& file, int64_t offset, int64_t length) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      const int fd = open(file.c_str(), O_RDWR);
      struct flock request = write_lock_request(offset, length);
      const char held = fd >= 0 && fcntl(fd, F_SETLK, &request) == 0 ? 'y' : 'n';
      if (write(from_child[1], &held, 1) != 1) _exit(1);
      char byte;
      while (read(to_child[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    release_fd_ = to_child[1];
    char held = 'n';
    pollfd p{from_child[0], POLLIN, 0};
    if (poll(&p, 1, 30000) > 0 && read(from_child[0], &held, 1) != 1) held = 'n';
    close(from_child[0]);
    held_ = held == 'y';
  }
  ~RangeHolder() {
    if (release_fd_ >= 0) close(release_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

// Makes the table's file as long as `count` records (sparse) and its header count them.
void stretch(const std::string& file, int64_t header, int64_t record_length, int32_t count) {
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int64_t end = header + count * record_length;
  ASSERT_EQ(ftruncate(fd, end + 1), 0);
  ASSERT_EQ(pwrite(fd, "\x1A", 1, end), 1);
  const uint8_t bytes[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                            static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  ASSERT_EQ(pwrite(fd, bytes, 4, 4), 4);
  close(fd);
}

// Records whose lock bytes lie past the first GiB (4001-byte records, 300000 of them in a
// sparse file) or below 0x40000000 (production scheme past 2^30-2): the whole-file lock
// held by another process stops their record locks and updates, and a record lock held
// by another process stops the whole-file lock. The other process locks the record
// where a peer by the classic scheme does.
TEST_F(EngineTest, WholeFileLockExcludesEveryRecordLockOfALargeTable) {
  Table* t = create_wide("wide", 16, 250);
  ASSERT_NE(t, nullptr);
  const int64_t header = t->header_length;
  const int64_t length = t->record_length;
  ASSERT_EQ(length, 4001);
  ASSERT_EQ(table_close(t), 0);
  constexpr int32_t kCount = 300000;
  stretch(path("wide.dbf"), header, length, kCount);
  t = table_open(&s_, path("wide").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_reccount(t), kCount);
  s_.lock_tries = 1;
  const std::string file = path("wide.dbf");

  const struct {
    bool production;
    int32_t n;
  } cases[] = {
      {false, 268437},    {false, kCount},    {false, DBF_MAX_RECORDS},
      {true, 0x3FFFFFFE}, {true, 0x3FFFFFFF}, {true, DBF_MAX_RECORDS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + (c.production ? " production" : ""));
    ASSERT_EQ(table_set_production(t, c.production ? 1 : 0), 0);
    ASSERT_EQ(table_unlock_all(t), 0);
    const int64_t classic =
        c.production ? 0x7FFFFFFE - int64_t{c.n} : 0x40000000 + header + (c.n - 1) * length;
    EXPECT_EQ(table_record_lock_offset(t, c.n), classic);
    {
      RangeHolder peer(file, classic, 1);
      ASSERT_TRUE(peer.held());
      EXPECT_EQ(table_lock_file(t), ENG_LOCKED);
      EXPECT_EQ(table_lock_record(t, c.n), ENG_LOCKED);
    }
    ASSERT_EQ(table_lock_record(t, c.n), 0);
    EXPECT_TRUE(lock_seen_by_other_process(file, classic, 1));
    ASSERT_EQ(table_unlock_all(t), 0);
    {
      RangeHolder other(file, LOCK_FILE_OFFSET, LOCK_FILE_LENGTH);
      ASSERT_TRUE(other.held());
      EXPECT_EQ(table_lock_record(t, c.n), ENG_LOCKED);
    }
    ASSERT_EQ(table_lock_file(t), 0);
    EXPECT_TRUE(lock_seen_by_other_process(file, classic, 1));
    EXPECT_TRUE(lock_seen_by_other_process(file, 0x40000000, 0x3FFFFFFF));
    ASSERT_EQ(table_unlock_all(t), 0);
  }

  // The same through the engine in both processes: an update of record 300000 waits for
  // the other's whole-file lock, and the whole-file lock for the other's record lock.
  ASSERT_EQ(table_set_production(t, 0), 0);
  ASSERT_EQ(table_unlock_all(t), 0);
  {
    Holder holder(file, {"file"});
    ASSERT_TRUE(holder.held());
    ASSERT_EQ(table_goto(t, kCount), 0);
    field_assign_str(field_by_name(t, "F3"), "mine");
    EXPECT_EQ(table_flush(t), ENG_LOCKED);
  }
  EXPECT_EQ(table_flush(t), 0);
  ASSERT_EQ(table_unlock_all(t), 0);
  {
    Holder holder(file, {"record", std::to_string(kCount)});
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(table_lock_file(t), ENG_LOCKED);
  }
  EXPECT_EQ(table_lock_file(t), 0);
  EXPECT_EQ(table_close(t), 0);
}

// A table whose record n would lock the append byte: holding that record leaves appends
// free, holding the append lock leaves the record free, and the record still excludes
// itself and the whole-file lock in another process.
TEST_F(EngineTest, NoRecordLockTakesTheAppendByte) {
  Table* probe = create("probe", {{"A", 'C', 1, 0}});
  ASSERT_NE(probe, nullptr);
  const int64_t header = probe->header_length;
  ASSERT_EQ(table_close(probe), 0);
  const int64_t span = 0x7FFFFFFE - 0x40000000 - header;
  int32_t width = 1;
  while (width < 254 && span % (width + 1) != 0) width++;
  ASSERT_EQ(span % (width + 1), 0) << "no record length puts a record on the append byte";
  const auto n = static_cast<int32_t>(span / (width + 1) + 1);

  Table* t = create("edge", {{"A", 'C', width, 0}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->header_length, header);
  ASSERT_EQ(0x40000000 + table_record_offset(t, n), LOCK_APPEND_OFFSET);
  EXPECT_NE(table_record_lock_offset(t, n), LOCK_APPEND_OFFSET);
  ASSERT_EQ(append(t, {"a"}), 0);
  ASSERT_EQ(table_unlock_all(t), 0);
  s_.lock_tries = 1;
  const std::string file = path("edge.dbf");
  {
    Holder holder(file, {"record", std::to_string(n)});
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(table_lock_append(t), 0);
    ASSERT_EQ(table_unlock_all(t), 0);
    EXPECT_EQ(table_lock_record(t, n), ENG_LOCKED);
    EXPECT_EQ(table_lock_file(t), ENG_LOCKED);
  }
  {
    Holder holder(file, {"append"});
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(table_lock_record(t, n), 0);
    ASSERT_EQ(table_unlock_all(t), 0);
  }
  ASSERT_EQ(table_lock_record(t, n), 0);
  EXPECT_FALSE(lock_seen_by_other_process(file, LOCK_APPEND_OFFSET, 1));
  EXPECT_TRUE(lock_seen_by_other_process(file, table_record_lock_offset(t, n), 1));
  EXPECT_EQ(table_close(t), 0);
}

}  // namespace
