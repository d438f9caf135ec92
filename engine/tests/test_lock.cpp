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
  EXPECT_FALSE(lock_seen_by_other_process(file_, 0x7FFFFFFF, 1));
  ASSERT_EQ(memofile_lock_append(&t_->memo_file), 0);
  EXPECT_TRUE(lock_seen_by_other_process(path("l.fpt"), 0x7FFFFFFE, 1));
  ASSERT_EQ(table_flush_unlock(t_), 0);
  EXPECT_FALSE(lock_seen_by_other_process(file_, 0x40000000, 0x3FFFFFFF));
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
      EXPECT_NE(std::string(engine_error_describe(&s_, text, sizeof text)).find("l.fpt"), std::string::npos)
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
