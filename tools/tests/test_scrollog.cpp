// scrollog over a log written by a running server's transactions (completed and still
// open), its switches, a header-only log, a torn tail, a replicated record, data longer
// than its buffer, and a file it cannot open.
#include <gtest/gtest.h>

#include <vector>

#include "server/tests/tts_fixture.h"
#include "tool_run.h"

using namespace vexatest;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

tooltest::Outcome scrollog(const std::string& args) {
  return tooltest::run(tooltest::tool("scrollog") + " " + args, false);
}

class Scrollog : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = people data/people.dbf\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
    for (RawClient* c : {&a_, &b_}) ASSERT_EQ(c->request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    // A completed transaction of A, then one of B left open.
    ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(a_.request(CMD_APPEND, 1, 0, 0, "", person_record("ADAMS", 50)).h.Command, 0);
    ASSERT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", person_record("JONES", 41)).h.Command, 0);
    ASSERT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
    ASSERT_EQ(b_.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(b_.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMITH", 21)).h.Command, 0);
    log_ = server_->path("etc/vexalog.tts");
    ASSERT_EQ(read_log(log_).size(), 3u);
  }
  std::string log_;
};

}  // namespace

// The log of the fixture: an APPEND, then two UPDATEs, whose data end with the record check.
constexpr int kUpdateData = PEOPLE_RECLEN + TTS_CHECK_SIZE;
constexpr int kLogSize = 8 + 3 * 48 + PEOPLE_RECLEN + 2 * kUpdateData;

TEST_F(Scrollog, ListsTheRecordsOfARunningServersTransactions) {
  const auto recs = read_log(log_);
  tooltest::Outcome r = scrollog(log_);
  EXPECT_EQ(r.status, 0) << r.out;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "Last replicated record position:0");
  // Position is the offset after the record's data; the first is 8 + 48 + its length.
  EXPECT_EQ(lines[1].find("Position:" + std::to_string(8 + 48 + PEOPLE_RECLEN) + " ID:"), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find(" Mode:completed Connection:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" Alias:people Command:; vexaAppend  Recno:3 Length:34 Time:"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" Mode:completed "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("Command:; vexaUpdate  Recno:2 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" Mode:not completed "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" Pid:" + std::to_string(recs[2].rec.Pid) + " "), std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[3].find("Position:" + std::to_string(kLogSize) + " "), 0u) << lines[3];
  // The time is in ctime form, which ends the line.
  const time_t when = recs[0].rec.Time;
  char stamp[64];
  ctime_r(&when, stamp);
  EXPECT_NE(r.out.find(std::string("Time:") + stamp), std::string::npos);
}

TEST_F(Scrollog, SwitchesShowDataAndOnlyIncompleteTransactions) {
  const std::string adams = "|" + person_record("ADAMS", 50) + "|";
  const std::string smith = "|" + person_record("SMITH", 21) + "|";
  struct Case {
    std::string args;
    size_t records;
    size_t completed;
    bool data;
  } cases[] = {
      {"-r", 3, 2, true},   {"-i", 1, 0, false}, {"-ri", 1, 0, true},
      {"-ir", 1, 0, false},  // only the 'i' counts; the 'r' after it is not looked at
      {"-x", 3, 2, false},   // an unknown switch switches nothing on
  };
  for (const auto& c : cases) {
    tooltest::Outcome r = scrollog(c.args + " " + log_);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_EQ(count(r.out, "Position:"), c.records) << c.args << "\n" << r.out;
    EXPECT_EQ(count(r.out, "Mode:completed"), c.completed) << c.args;
    EXPECT_EQ(r.out.find(smith) != std::string::npos, c.data) << c.args << "\n" << r.out;
    if (c.completed) {
      EXPECT_EQ(r.out.find(adams) != std::string::npos, c.data) << c.args;
    }
  }
  // Two arguments whose first is not a switch: the first is the file, the other ignored.
  tooltest::Outcome r = scrollog(log_ + " other");
  EXPECT_EQ(count(r.out, "Position:"), 3u) << r.out;
  // More than two arguments: the first is the file even when it looks like a switch.
  r = scrollog("-r " + log_ + " x");
  EXPECT_EQ(r.out, "Unable open file -r\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Scrollog, TornTailReplicatedRecordsAndLongDataEndOrShowSafely) {
  tooltest::TempDir d;
  const std::string whole = tooltest::read_file(log_);
  ASSERT_EQ(whole.size(), (size_t)kLogSize);
  // A header-only log.
  tooltest::write_file(d.path("header.tts"), whole.substr(0, 8));
  tooltest::Outcome r = scrollog(d.path("header.tts"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Last replicated record position:0\n");
  // The last record cut inside its data, then inside its header.
  for (size_t cut : {(size_t)10, (size_t)(48 + kUpdateData - 5)}) {
    tooltest::write_file(d.path("torn.tts"), whole.substr(0, whole.size() - cut));
    r = scrollog("-r " + d.path("torn.tts"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "Position:"), 2u) << r.out;
    EXPECT_NE(
        r.out.find("Torn record at position " + std::to_string(kLogSize - 48 - kUpdateData) + ":"),
        std::string::npos)
        << r.out;
  }
  // A replicated record is listed as such and counts as not completed for -i.
  tooltest::write_file(d.path("repl.tts"), whole);
  int fd = open(d.path("repl.tts").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tts_write_mode(fd, 8, TTS_MODE_REPLICATED), 0);
  ASSERT_EQ(write_tts_header(fd, 8 + 48 + PEOPLE_RECLEN), 0);
  // A record whose data is longer than the buffer, then one more record after it.
  LogRecord big{};
  big.Mode = 1;
  big.ID = 9;
  big.Pid = 4242;
  std::snprintf(big.Alias, sizeof big.Alias, "%s", "people");
  big.Command = CMD_UPDATE;
  big.Length = 70000;
  const std::string data(70000, 'x');
  ASSERT_GE(tts_append(fd, big, data.c_str(), nullptr), 0);
  big.Length = 3;
  big.ID = 10;
  ASSERT_GE(tts_append(fd, big, "end", nullptr), 0);
  close(fd);
  r = scrollog("-ri " + d.path("repl.tts"));
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Last replicated record position:" + std::to_string(8 + 48 + PEOPLE_RECLEN));
  EXPECT_NE(lines[1].find(" Mode:replicated "), std::string::npos) << lines[1];
  EXPECT_EQ(count(r.out, "Position:"), 4u);
  EXPECT_NE(r.out.find("|" + std::string(65538, 'x') + "|\nData cut: 65538 of 70000 bytes shown\n"),
            std::string::npos);
  const int64_t after_big = kLogSize + 48 + 70000;
  EXPECT_NE(r.out.find("Position:" + std::to_string(after_big + 48 + 3) + " ID:10 "),
            std::string::npos);
  EXPECT_NE(r.out.find("|end|\n"), std::string::npos);
}

TEST(ScrollogArguments, UsageAndUnopenableFilesExitNonZero) {
  tooltest::Outcome r = scrollog("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Usage: scrollog [-ri] transaction_log_file\n   where r - show record contents\n"
            "         i - show incomplete transactions only\n");
  r = scrollog("/nonexistent/vexalog.tts");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable open file /nonexistent/vexalog.tts\n");
  tooltest::TempDir d;
  tooltest::write_file(d.path("short.tts"), "abc");
  r = scrollog(d.path("short.tts"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ends inside its header"), std::string::npos) << r.out;
}

// The record kinds a server with a replica writes besides its transactions' writes: a
// voided record (an aborted level) and a memo record (SETMEMO outside a transaction).
// Both are completed and named so (the aborted one shows Connection -1).
TEST(ScrollogRecordKinds, VoidedAndMemoRecordsShowWhatTheyAre) {
  // The replica is never reached: the records stay in the log as written.
  ServerHome server("alias = people data/people.dbf\nreplica_server = 127.0.0.1," +
                    std::to_string(harness::free_port()) + ",60\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  ASSERT_TRUE(server.start()) << server.log_text();
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(c.request(CMD_BEGIN, 0).h.Command, 1);
  ASSERT_EQ(c.request(CMD_UPDATE, 1, 2, 0, "", person_record("GHOST", 99)).h.Command, 0);
  c.request(CMD_ABORT, 0, 0, 0, "", "", false);
  ASSERT_TRUE(c.sync());
  ASSERT_EQ(c.request(CMD_SETMEMO, 1, 1, 0, "NOTES", "a note of smith").h.Command, 0);
  const std::string log = server.path("etc/vexalog.tts");
  ASSERT_EQ(read_log(log).size(), 2u);

  tooltest::Outcome r = scrollog("-r " + log);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_NE(lines[1].find(" Mode:completed Connection:-1 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Command:; vexaUpdate  Recno:2 "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "|" + person_record("GHOST", 99) + "|");
  // A memo record has an ID of its own, so that a replica recognises it when it comes again.
  EXPECT_NE(lines[3].find(" Mode:completed "), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find(" ID:0 "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" Alias:people Command:; vexaSetMemo  Recno:1 Length:31 "),
            std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[4], "Memo field:NOTES");
  EXPECT_EQ(lines[5], "|a note of smith|");
  // Both are completed: the incomplete-only listing passes them over.
  r = scrollog("-ri " + log);
  EXPECT_EQ(count(r.out, "Position:"), 0u) << r.out;
}
