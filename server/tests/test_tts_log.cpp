// The transaction log codec: the byte layout of the header and the 48-byte record
// header, reading past a torn record, in-place patches, and the refusal of records that
// would pass the 32-bit offset range.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/session/tts_log.h"

namespace {

class TtsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexattslogXXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(write(fd_, std::string(TTS_HEADER_SIZE, '\0').data(), TTS_HEADER_SIZE), TTS_HEADER_SIZE);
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
      {0, std::string("\x02\x00", 2)},           {2, "\x34\x12"},
      {4, std::string("\x07\x00\x00\x00", 4)},   {8, "\x04\x03\x02\x01"},
      {12, std::string("people\0", 7)},          {28, std::string("\x07\x00\x00\x00", 4)},
      {32, "\x0D\x0C\x0B\x0A"},                  {36, std::string("\x03\x00\x00\x00", 4)},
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
  const int64_t first = tts_append(fd_, sample(), "ABCDE");
  EXPECT_EQ(first, TTS_HEADER_SIZE);
  const int64_t second = tts_append(fd_, sample(), "VWXYZ");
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
  const int64_t first = tts_append(fd_, sample(), "ABCDE");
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
  EXPECT_EQ(tts_append(ro, sample(), "ABCDE"), -1);
  close(ro);
  EXPECT_EQ(bytes().size(), (size_t)TTS_HEADER_SIZE);
}

TEST_F(TtsLog, RecordsPastTheOffsetRangeAreRefused) {
  // A sparse file just below 2 GiB: one more record would need offsets above 32 bits.
  ASSERT_EQ(ftruncate(fd_, (off_t)(TTS_MAX_OFFSET - TTS_RECORD_SIZE - 2)), 0);
  EXPECT_EQ(tts_append(fd_, sample(), "ABCDE"), -2);
  struct stat st;
  ASSERT_EQ(fstat(fd_, &st), 0);
  EXPECT_EQ(st.st_size, (off_t)(TTS_MAX_OFFSET - TTS_RECORD_SIZE - 2));
}

}  // namespace
