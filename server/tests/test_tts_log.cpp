// The transaction log codec: the byte layout of the header and the 48-byte record
// header, reading past a torn record, in-place patches, the refusal of records that
// would pass the 32-bit offset range, the log's end kept beside the file for appends and
// apply stamps, and the one-read form of reading back an own record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "proto/protocol.h"
#include "server/base/tts_log.h"

namespace {

class TtsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexattslogXXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(write(fd_, std::string(TTS_HEADER_SIZE, '\0').data(), TTS_HEADER_SIZE),
              TTS_HEADER_SIZE);
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  std::string bytes() const {
    std::string out;
    char buf[4096];
    for (off_t pos = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, pos);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
      pos += n;
    }
    return out;
  }
  static LogRecord sample() {
    LogRecord r{};
    r.Mode = 2;
    r.ID = 0x1234;
    r.Connection = 7;
    r.Pid = 0x01020304;
    std::snprintf(r.Alias, sizeof r.Alias, "%s", "people");
    r.Command = 7;
    r.Recno = 0x0A0B0C0D;
    r.TableNo = 3;
    r.Length = 5;
    r.Time = 1700000000;
    return r;
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(TtsLog, RecordHeaderHasTheLittleEndianLayout) {
  unsigned char b[TTS_RECORD_SIZE];
  tts_encode(sample(), b);
  const struct {
    int offset;
    std::string expected;
  } fields[] = {
      {0, std::string("\x02\x00", 2)},
      {2, "\x34\x12"},
      {4, std::string("\x07\x00\x00\x00", 4)},
      {8, "\x04\x03\x02\x01"},
      {12, std::string("people\0", 7)},
      {28, std::string("\x07\x00\x00\x00", 4)},
      {32, "\x0D\x0C\x0B\x0A"},
      {36, std::string("\x03\x00\x00\x00", 4)},
      {40, std::string("\x05\x00\x00\x00", 4)},
  };
  for (const auto& f : fields)
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + f.offset, f.expected.size()), f.expected)
        << "offset " << f.offset;
  EXPECT_EQ(b[27], 0) << "the alias is NUL-terminated";
  LogRecord back{};
  tts_decode(b, &back);
  EXPECT_EQ(back.Pid, sample().Pid);
  EXPECT_EQ(back.Recno, sample().Recno);
  EXPECT_EQ(back.Time, sample().Time);
  EXPECT_STREQ(back.Alias, "people");
}

TEST_F(TtsLog, AppendReadAndPatchInPlace) {
  const int64_t first = tts_append(fd_, sample(), "ABCDE", nullptr);
  EXPECT_EQ(first, TTS_HEADER_SIZE);
  const int64_t second = tts_append(fd_, sample(), "VWXYZ", nullptr);
  EXPECT_EQ(second, TTS_HEADER_SIZE + TTS_RECORD_SIZE + 5);
  ASSERT_EQ(tts_write_mode(fd_, first, 0), 0);
  ASSERT_EQ(tts_write_int32(fd_, first, TTS_OFF_CONNECTION, sample().Pid), 0);
  LogRecord r{};
  std::string data;
  EXPECT_EQ(read_tts_rec(fd_, first, &r, &data), second);
  EXPECT_EQ(r.Mode, 0);
  EXPECT_TRUE(tts_is_commit_mark(r));
  EXPECT_EQ(data, "ABCDE");
  EXPECT_EQ(read_tts_rec(fd_, second, &r, &data), second + TTS_RECORD_SIZE + 5);
  EXPECT_EQ(r.Mode, 2);
  EXPECT_EQ(data, "VWXYZ");
  EXPECT_EQ(read_tts_rec(fd_, second + TTS_RECORD_SIZE + 5, &r, &data), 0);
  ASSERT_EQ(write_tts_header(fd_, 1234), 0);
  int32_t header = 0;
  ASSERT_EQ(tts_read_header(fd_, &header), 0);
  EXPECT_EQ(header, 1234);
}

TEST_F(TtsLog, TornRecordsAtTheEndAreNotRecords) {
  const int64_t first = tts_append(fd_, sample(), "ABCDE", nullptr);
  const std::string whole = bytes();
  for (size_t cut : {whole.size() - 1, (size_t)TTS_HEADER_SIZE + 47, (size_t)TTS_HEADER_SIZE + 3}) {
    ASSERT_EQ(ftruncate(fd_, (off_t)cut), 0);
    LogRecord r{};
    std::string data;
    EXPECT_EQ(read_tts_rec(fd_, first, &r, &data), 0) << cut;
    EXPECT_EQ(read_tts_rec(fd_, first, &r, nullptr), 0) << cut;
  }
}

TEST_F(TtsLog, FailedAppendLeavesNothing) {
  const int ro = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(tts_append(ro, sample(), "ABCDE", nullptr), -1);
  close(ro);
  EXPECT_EQ(bytes().size(), (size_t)TTS_HEADER_SIZE);
}

TEST_F(TtsLog, RecordsPastTheOffsetRangeAreRefused) {
  // A sparse file just below 2 GiB: one more record would need offsets above 32 bits.
  ASSERT_EQ(ftruncate(fd_, (off_t)(TTS_MAX_OFFSET - TTS_RECORD_SIZE - 2)), 0);
  EXPECT_EQ(tts_append(fd_, sample(), "ABCDE", nullptr), -2);
  struct stat st;
  ASSERT_EQ(fstat(fd_, &st), 0);
  EXPECT_EQ(st.st_size, (off_t)(TTS_MAX_OFFSET - TTS_RECORD_SIZE - 2));
}

// The log's last TTS_MOVE_RESERVE bytes are the alias moves' alone.
TEST_F(TtsLog, TheLastBytesOfTheRangeAreKeptForMoves) {
  const off_t start = (off_t)(TTS_MAX_OFFSET - TTS_MOVE_RESERVE - TTS_RECORD_SIZE - 2);
  ASSERT_EQ(ftruncate(fd_, start), 0);
  EXPECT_FALSE(tts_has_room(fd_, 5, nullptr));
  EXPECT_EQ(tts_append(fd_, sample(), "ABCDE", nullptr), -2);
  EXPECT_TRUE(tts_has_room(fd_, 5, nullptr, true));
  EXPECT_EQ(tts_append(fd_, sample(), "ABCDE", nullptr, true), (int64_t)start);
  // Up to the very end of the range, and not one byte past it.
  const int32_t rest = (int32_t)(TTS_MAX_OFFSET - (start + TTS_RECORD_SIZE + 5) - TTS_RECORD_SIZE);
  EXPECT_TRUE(tts_has_room(fd_, rest, nullptr, true));
  EXPECT_FALSE(tts_has_room(fd_, rest + 1, nullptr, true));
}

// How far every record is completed: a record's data is stepped over unread (here a hole
// of almost 2 GiB), and the first pending or cut-short record stops the reading.
TEST_F(TtsLog, CompletedPrefixStopsAtThePendingRecord) {
  LogRecord done = sample();
  done.Mode = TTS_MODE_COMPLETED;
  ASSERT_EQ(tts_append(fd_, done, "ABCDE", nullptr), TTS_HEADER_SIZE);
  // A completed record whose data reaches near the end of the offset range.
  LogRecord big = done;
  big.Mode = TTS_MODE_REPLICATED;
  big.Length = (int32_t)(TTS_MAX_OFFSET - TTS_MOVE_RESERVE - 4096);
  unsigned char head[TTS_RECORD_SIZE];
  tts_encode(big, head);
  const int64_t at_big = TTS_HEADER_SIZE + TTS_RECORD_SIZE + 5;
  ASSERT_EQ(pwrite(fd_, head, sizeof head, at_big), (ssize_t)sizeof head);
  const int64_t after_big = at_big + TTS_RECORD_SIZE + big.Length;
  ASSERT_EQ(ftruncate(fd_, (off_t)after_big), 0);
  LogRecord pending = sample();
  const int64_t at_pending = tts_append(fd_, pending, "ABCDE", nullptr);
  ASSERT_EQ(at_pending, after_big);
  ASSERT_EQ(tts_append(fd_, done, "ABCDE", nullptr), at_pending + TTS_RECORD_SIZE + 5);
  const int64_t end = at_pending + 2 * (TTS_RECORD_SIZE + 5);
  EXPECT_EQ(tts_completed_until(fd_, TTS_HEADER_SIZE, end), at_pending);
  EXPECT_EQ(tts_completed_until(fd_, at_big, end), at_pending);
  ASSERT_EQ(tts_write_mode(fd_, at_pending, TTS_MODE_COMPLETED), 0);
  EXPECT_EQ(tts_completed_until(fd_, TTS_HEADER_SIZE, end), end);
  // A record whose data the log's length does not hold is cut short.
  EXPECT_EQ(tts_completed_until(fd_, TTS_HEADER_SIZE, end - 1), end - TTS_RECORD_SIZE - 5);
}

TEST_F(TtsLog, AppendStartsAtTheSharedEndAndMovesIt) {
  int32_t end = 0;  // not known: the file is asked
  const int64_t first = tts_append(fd_, sample(), "ABCDE", &end);
  EXPECT_EQ(first, TTS_HEADER_SIZE);
  EXPECT_EQ(end, TTS_HEADER_SIZE + TTS_RECORD_SIZE + 5);
  // Another writer appended without this end (it must never happen while a server runs):
  // the known end wins, so the next record lands where the end says.
  ASSERT_EQ(tts_append(fd_, sample(), "VWXYZ", nullptr), end);
  const int32_t stale = end;
  EXPECT_EQ(tts_append(fd_, sample(), "12345", &end), stale);
  EXPECT_EQ(end, stale + TTS_RECORD_SIZE + 5);
  // The apply stamp takes the log's length from the same place.
  ASSERT_EQ(tts_stamp_applied(fd_, first, &end), 0);
  LogRecord r{};
  ASSERT_GT(read_tts_rec(fd_, first, &r, nullptr), 0);
  EXPECT_TRUE(tts_has_apply_stamp(r));
  EXPECT_EQ(tts_apply_stamp(r), end);
  tts_forget_end(&end);
  EXPECT_EQ(end, 0);
  ASSERT_EQ(tts_stamp_applied(fd_, first, &end), 0);
  ASSERT_GT(read_tts_rec(fd_, first, &r, nullptr), 0);
  EXPECT_EQ(tts_apply_stamp(r), (int64_t)bytes().size()) << "an unknown end is the file's length";
}

// A failed append leaves the log ending where it did: what it wrote is cut away, and the
// shared end stays. When the cut fails too (here: a descriptor that can neither write nor
// cut), the end keeps the place as a cut still owed: the next append cuts the torn bytes
// away before it writes, so no record lands behind them for a reader to misread.
TEST_F(TtsLog, FailedAppendLeavesTheEndWhereItWasAndNoTornRecordBehindTheNext) {
  int32_t end = 0;
  const int64_t first = tts_append(fd_, sample(), "ABCDE", &end);
  ASSERT_GT(first, 0);
  const int32_t was = end;
  ASSERT_GT(was, 0);
  // What a write that stopped halfway leaves: a whole header announcing 40 bytes, 7 of them.
  LogRecord torn = sample();
  torn.Length = 40;
  unsigned char head[TTS_RECORD_SIZE];
  tts_encode(torn, head);
  std::string tail(reinterpret_cast<const char*>(head), sizeof head);
  tail += "1234567";
  ASSERT_EQ(pwrite(fd_, tail.data(), tail.size(), was), (ssize_t)tail.size());
  const int ro = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(tts_append(ro, sample(), "VWXYZ", &end), -1);
  close(ro);
  EXPECT_EQ(end, -was) << "a cut still owed at the old end";
  EXPECT_EQ(tts_has_room(fd_, 5, &end), true);
  // The next append cuts first and lands at the old end; a reader sees two whole records.
  EXPECT_EQ(tts_append(fd_, sample(), "12345", &end), was);
  EXPECT_EQ(end, was + TTS_RECORD_SIZE + 5);
  EXPECT_EQ(bytes().size(), (size_t)end);
  LogRecord r{};
  std::string data;
  EXPECT_EQ(read_tts_rec(fd_, first, &r, &data), was);
  EXPECT_EQ(read_tts_rec(fd_, was, &r, &data), end);
  EXPECT_EQ(data, "12345");
  EXPECT_EQ(read_tts_rec(fd_, end, &r, &data), 0);
}

// A record held for a change: pending and its own mark until released (completed, stamped
// when asked) or voided.
TEST_F(TtsLog, HeldRecordIsReleasedOrVoided) {
  int32_t end = 0;
  LogRecord rec = sample();
  rec.Command = CMD_EXCHANGE;
  rec.TableNo = 0;
  const int64_t held = tts_append_held(fd_, rec, "ABCDE", &end, true);
  ASSERT_GT(held, 0);
  LogRecord r{};
  ASSERT_GT(read_tts_rec(fd_, held, &r, nullptr), 0);
  EXPECT_GT(r.Mode, 0);
  EXPECT_TRUE(tts_is_commit_mark(r));
  EXPECT_TRUE(tts_is_held(r));
  EXPECT_EQ(tts_completed_until(fd_, TTS_HEADER_SIZE, end), held) << "held is not completed";
  ASSERT_EQ(tts_release_held(fd_, held, true, &end), 0);
  ASSERT_GT(read_tts_rec(fd_, held, &r, nullptr), 0);
  EXPECT_EQ(r.Mode, TTS_MODE_COMPLETED);
  EXPECT_TRUE(tts_is_commit_mark(r));
  EXPECT_FALSE(tts_is_held(r));
  EXPECT_TRUE(tts_has_apply_stamp(r));
  EXPECT_EQ(tts_apply_stamp(r), end);

  rec.Command = CMD_SETMEMO;
  const int64_t voided = tts_append_held(fd_, rec, "VWXYZ", &end);
  ASSERT_GT(voided, 0);
  ASSERT_GT(read_tts_rec(fd_, voided, &r, nullptr), 0);
  EXPECT_TRUE(tts_is_held(r));
  ASSERT_EQ(tts_void_held(fd_, voided), 0);
  ASSERT_GT(read_tts_rec(fd_, voided, &r, nullptr), 0);
  EXPECT_EQ(r.Mode, TTS_MODE_COMPLETED);
  EXPECT_EQ(r.Connection, TTS_VOID_CONNECTION);
  EXPECT_FALSE(tts_is_held(r));
  EXPECT_EQ(tts_completed_until(fd_, TTS_HEADER_SIZE, end), end);
}

TEST_F(TtsLog, OwnRecordIsReadWholeOrAsTheCarefulReadSeesIt) {
  const int64_t first = tts_append(fd_, sample(), "ABCDE", nullptr);
  const int64_t second = tts_append(fd_, sample(), "VWXYZ", nullptr);
  const struct {
    const char* what;
    int64_t offset;
    int32_t length;  // what the caller believes
    int64_t next;    // what it must get
    const char* data;
  } cases[] = {
      {"the length the caller knows", first, 5, second, "ABCDE"},
      {"a length the record does not have", first, 3, second, "ABCDE"},
      {"a length past the end of the file", second, 4000, second + TTS_RECORD_SIZE + 5, "VWXYZ"},
      {"no record there", second + TTS_RECORD_SIZE + 5, 5, 0, ""},
  };
  for (const auto& c : cases) {
    LogRecord r{};
    std::string data;
    EXPECT_EQ(read_tts_rec_sized(fd_, c.offset, c.length, &r, &data), c.next) << c.what;
    if (c.next > 0) {
      EXPECT_EQ(data, c.data) << c.what;
    }
  }
  // A record cut short at the end is no record, whatever length the caller believes.
  ASSERT_EQ(ftruncate(fd_, (off_t)(second + TTS_RECORD_SIZE + 2)), 0);
  LogRecord r{};
  std::string data;
  EXPECT_EQ(read_tts_rec_sized(fd_, second, 5, &r, &data), 0);
}

}  // namespace

namespace {

// The record check at the end of an UPDATE's, DELETE's or RECALL's data: appended not
// known, filled in place once at the end of the record's data, read back as the hash of
// the record it was filled from; other writes and data without the tag carry none.
TEST_F(TtsLog, RecordCheckIsFilledInPlaceAtTheEndOfTheData) {
  const std::string image = "*SMITH   20";
  LogRecord r = sample();
  r.Command = 7;
  const std::string logged = image + tts_blank_check();
  r.Length = (int32_t)logged.size();
  const int64_t at = tts_append(fd_, r, logged.data(), nullptr);
  ASSERT_EQ(at, TTS_HEADER_SIZE);
  LogRecord back{};
  std::string data;
  ASSERT_GT(read_tts_rec(fd_, at, &back, &data), 0);
  uint64_t hash = 0;
  EXPECT_EQ(tts_record_check(back.Command, data.data(), data.size(), &hash), TtsCheck::kUnknown);
  const std::string before = " SMITH   19";
  ASSERT_EQ(tts_write_check(fd_, at, back.Length, tts_record_hash(before.data(), before.size())),
            0);
  ASSERT_GT(read_tts_rec(fd_, at, &back, &data), 0);
  ASSERT_EQ(tts_record_check(back.Command, data.data(), data.size(), &hash), TtsCheck::kKnown);
  EXPECT_EQ(hash, tts_record_hash(before.data(), before.size()));
  EXPECT_NE(hash, tts_record_hash(image.data(), image.size()));
  EXPECT_EQ(data.substr(0, image.size()), image) << "the request's data stay as they were";

  struct Case {
    const char* what;
    int32_t command;
    std::string data;
  };
  for (const Case& c : {Case{"an APPEND", 6, logged}, Case{"an earlier version's UPDATE", 7, image},
                        Case{"a DELETE without data", 16, ""},
                        Case{"a tag without its state", 7, image + std::string(TTS_CHECK_TAG) +
                                                               "x" + std::string(8, '\0')}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tts_record_check(c.command, c.data.data(), c.data.size(), nullptr), TtsCheck::kNone);
  }
  EXPECT_EQ(tts_write_check(fd_, at, TTS_CHECK_SIZE - 1, 0), -1);
}

}  // namespace
