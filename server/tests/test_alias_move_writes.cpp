// Tables that DROP removes or EXCHANGE moves while other connections work on them: an
// OPEN that comes while a DROP removes the files never leaves a handle on the removed
// file (a write through it would be answered "done" and go nowhere), a DROP killed in
// the middle leaves the table whole, a write that waits while EXCHANGE moves the alias
// is refused with nothing written in either file (and goes into the new file once the
// connection has reopened the handle), a table held exclusively by another connection is
// not moved under it, and a table that a tool holds alone is not dropped under it. A
// connection whose reopen notice was lost reads nothing from the file its alias no
// longer names: its next read is refused and its handle follows the move.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tts_fixture.h"
#include "util/vexaerr_codes.h"

using namespace vexatest;

namespace {

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// PLAIN: NAME C(20), AGE N(3,0); no memo and no index, so its data file is all there is.
std::string plain_record(const std::string& name, int age, char deleted = ' ') {
  return std::string(1, deleted) + pad(name, 20) + rpad_num(age, 3);
}

bool make_plain(const std::string& path, const std::vector<std::string>& images) {
  const FieldDef fields[] = {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {nullptr, 0, 0, 0}};
  return make_table(path, fields, nullptr, images);
}

// people is handle 1, plain handle 2.
std::string conf() {
  const std::string user = current_user();
  return "alias = people data/people.dbf\n"
         "alias = plain data/plain.dbf\n"
         "drop_allow = " +
         user +
         "\n"
         "exchange_allow = " +
         user + "\n";
}
constexpr int kPeople = 1;
constexpr int kPlain = 2;

// The process serving the connection whose last request was `command`, or 0.
pid_t process_of_last(const ServerHome& server, int32_t command) {
  harness::SharedView view;
  if (!view.attach(server.key())) return 0;
  for (int i = 1; i < view.info().slots; i++)
    if (view.slot(i).pid > 0 && view.slot(i).last_command == command) return view.slot(i).pid;
  return 0;
}

// Where the OPEN meets the DROP: the OPEN has opened the data file and not yet marked it
// open when the DROP removes the files; or the DROP holds the table alone (its files not
// yet removed) when the OPEN comes.
enum class Meeting { kDropBetweenOpenAndMark, kOpenWhileDropHolds };

class OpenRacingDrop : public ::testing::TestWithParam<Meeting> {};

TEST_P(OpenRacingDrop, LeavesNoHandleOnTheRemovedFile) {
  const bool open_paused = GetParam() == Meeting::kDropBetweenOpenAndMark;
  ServerHome server(conf(), false,
                    {{open_paused ? "VEXA_OPEN_MARK_PAUSE_MS" : "VEXA_DROP_PAUSE_MS", "1000"}});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(make_plain(server.path("data/plain.dbf"),
                         {plain_record("FIRST", 1), plain_record("SECOND", 2)}));
  ASSERT_TRUE(server.start());
  RawClient w, d;
  ASSERT_NO_FATAL_FAILURE(log_in(w, server));
  ASSERT_NO_FATAL_FAILURE(log_in(d, server));
  Reply opened, dropped;
  if (open_paused) {
    ASSERT_TRUE(w.request(CMD_OPEN, 0, 0, 0, "plain", "", false).ok);
    ASSERT_TRUE(server.log_has("OPEN pauses", 10000)) << server.log_text();
    dropped = d.request(CMD_DROP, 0, 0, 0, "plain");
    opened = w.receive(10000);
  } else {
    ASSERT_TRUE(d.request(CMD_DROP, 0, 0, 0, "plain", "", false).ok);
    ASSERT_TRUE(server.log_has("DROP pauses", 10000)) << server.log_text();
    opened = w.request(CMD_OPEN, 0, 0, 0, "plain");
    dropped = d.receive(10000);
  }
  ASSERT_TRUE(dropped.ok);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(dropped.h.Command, 0) << dropped.h.Parm1;
  EXPECT_FALSE(file_exists(server.path("data/plain.dbf")));
  // The OPEN failed: no handle on the removed file.
  EXPECT_EQ(opened.h.Command, REPLY_ERROR) << "the OPEN got a handle on a file that DROP removed";
  if (open_paused) {
    EXPECT_EQ(opened.h.Parm1, ERR_OPEN);
  }
  const Reply appended = w.request(CMD_APPEND, kPlain, 0, 0, "", plain_record("LOST", 3));
  ASSERT_TRUE(appended.ok);
  EXPECT_EQ(appended.h.Command, REPLY_ERROR) << "an APPEND answered done into a removed file";
  // The connection goes on: another table, and the dropped alias once it is made again.
  EXPECT_EQ(w.request(CMD_OPEN, 0, 0, 0, "people").h.Command, kPeople);
  EXPECT_EQ(w.request(CMD_UPDATE, kPeople, 1, 0, "", person_record("AFTER", 21)).h.Command, 0);
  ASSERT_TRUE(make_plain(server.path("data/plain.dbf"), {plain_record("REMADE", 5)}));
  EXPECT_EQ(w.request(CMD_OPEN, 0, 0, 0, "plain").h.Command, kPlain);
  EXPECT_EQ(w.request(CMD_APPEND, kPlain, 0, 0, "", plain_record("KEPT", 6)).h.Recno, 2);
  w.close_socket();
  d.close_socket();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/plain.dbf")),
            (std::vector<std::string>{plain_record("REMADE", 5), plain_record("KEPT", 6)}));
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("AFTER", 21));
}

INSTANTIATE_TEST_SUITE_P(Meeting, OpenRacingDrop,
                         ::testing::Values(Meeting::kDropBetweenOpenAndMark,
                                           Meeting::kOpenWhileDropHolds),
                         [](const ::testing::TestParamInfo<Meeting>& i) {
                           return i.param == Meeting::kDropBetweenOpenAndMark
                                      ? std::string("DropBetweenOpenAndMark")
                                      : std::string("OpenWhileDropHolds");
                         });

// The dropping connection is killed while it holds the table alone, before any file is
// removed: the table stays whole and usable, and a later DROP removes it.
TEST(DropKilled, MidwayLeavesTheTableWholeAndUsable) {
  ServerHome server(conf(), false, {{"VEXA_DROP_PAUSE_MS", "1000"}});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  ASSERT_TRUE(make_plain(server.path("data/plain.dbf"), {plain_record("FIRST", 1)}));
  ASSERT_TRUE(server.start());
  {
    RawClient d;
    ASSERT_NO_FATAL_FAILURE(log_in(d, server));
    ASSERT_TRUE(d.request(CMD_DROP, 0, 0, 0, "people", "", false).ok);
    ASSERT_TRUE(server.log_has("DROP pauses", 10000)) << server.log_text();
    const pid_t dropper = process_of_last(server, CMD_DROP);
    ASSERT_GT(dropper, 0);
    kill(dropper, SIGKILL);
    ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(dropper); }, 10000));
  }
  for (const char* f : {"data/people.dbf", "data/people.fpt", "data/people.cdx"})
    EXPECT_TRUE(file_exists(server.path(f))) << f;
  RawClient w;
  ASSERT_NO_FATAL_FAILURE(log_in(w, server));
  ASSERT_EQ(w.request(CMD_OPEN, 0, 0, 0, "people").h.Command, kPeople);
  EXPECT_EQ(w.request(CMD_APPEND, kPeople, 0, 0, "", person_record("NEW", 50)).h.Recno, 3);
  EXPECT_EQ(w.request(CMD_UPDATE, kPeople, 1, 0, "", person_record("CHANGED", 21)).h.Command, 0);
  EXPECT_EQ(w.request(CMD_SETMEMO, kPeople, 2, 0, "NOTES", "a memo text").h.Command, 0);
  const Reply memo = w.request(CMD_GETMEMO, kPeople, 2, 0, "NOTES");
  EXPECT_EQ(memo.data, "a memo text");
  w.request(CMD_CLOSE, kPeople, 0, 0, "", "", false);
  ASSERT_TRUE(w.sync());
  const std::vector<std::string> images = table_images(server.path("data/people.dbf"));
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], person_record("CHANGED", 21));
  EXPECT_EQ(images[1].substr(0, 24),
            person_record("JONES", 40).substr(0, 24));  // and its memo's block
  EXPECT_EQ(images[2], person_record("NEW", 50));
  const Reply dropped = w.request(CMD_DROP, 0, 0, 0, "people");
  EXPECT_EQ(dropped.h.Command, 0) << dropped.h.Parm1;
  for (const char* f : {"data/people.dbf", "data/people.fpt", "data/people.cdx"})
    EXPECT_FALSE(file_exists(server.path(f))) << f;
}

// A table tool (pack, reindex) holds the table alone: DROP's own look at the table cannot
// even open it, which must not count as "nobody has it open". The files stay, and go once
// the tool is done.
TEST(DropBesideATool, IsRefusedWhileTheToolHoldsTheTableAlone) {
  ServerHome server(conf());
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(server.start());
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* tool = table_open(&s, server.path("data/people.dbf").c_str());
  ASSERT_NE(tool, nullptr);
  ASSERT_EQ(table_claim_sole_use(tool), 0);
  RawClient d;
  ASSERT_NO_FATAL_FAILURE(log_in(d, server));
  const Reply refused = d.request(CMD_DROP, 0, 0, 0, "people");
  EXPECT_EQ(refused.h.Command, REPLY_ERROR);
  EXPECT_EQ(refused.h.Parm1, ERR_LOCKED);
  for (const char* f : {"data/people.dbf", "data/people.fpt", "data/people.cdx"})
    EXPECT_TRUE(file_exists(server.path(f))) << f << " removed under the tool";
  table_close(tool);
  settings_release(&s);
  const Reply dropped = d.request(CMD_DROP, 0, 0, 0, "people");
  EXPECT_EQ(dropped.h.Command, 0) << dropped.h.Parm1;
  EXPECT_FALSE(file_exists(server.path("data/people.dbf")));
}

// A write of a connection that has the table open arrives while EXCHANGE holds the old
// file (moving the alias): it waits for the file, then finds the alias moved and is
// refused; neither file changes. The reopen notice then reaches the connection, and the
// same write goes into the new file.
struct WaitingWrite {
  const char* name;
  int32_t command;
  int32_t recno;
  const char* tag;
  std::string data;
};

class WriteDuringExchange : public ::testing::TestWithParam<WaitingWrite> {};

TEST_P(WriteDuringExchange, IsRefusedWithNothingWrittenThenGoesIntoTheNewFile) {
  const WaitingWrite& write = GetParam();
  ServerHome server(conf(), false, {{"VEXA_MOVE_PAUSE_MS", "800"}});
  const std::vector<std::string> people{person_record("SMITH", 20), person_record("JONES", 40)};
  const std::vector<std::string> other{person_record("OTHER", 1), person_record("OTHER2", 2)};
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  ASSERT_TRUE(make_people(server.path("data/other.dbf"), {{"OTHER", 1}, {"OTHER2", 2}}));
  ASSERT_TRUE(server.start());
  RawClient w, e;
  ASSERT_NO_FATAL_FAILURE(log_in(w, server));
  ASSERT_NO_FATAL_FAILURE(log_in(e, server));
  ASSERT_EQ(w.request(CMD_OPEN, 0, 0, 0, "people").h.Command, kPeople);
  ASSERT_TRUE(e.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf", false).ok);
  ASSERT_TRUE(server.log_has("EXCHANGE pauses", 10000)) << server.log_text();
  const Reply refused = w.request(write.command, kPeople, write.recno, 0, write.tag, write.data);
  const Reply moved = e.receive(10000);
  ASSERT_TRUE(moved.ok);
  ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.h.Command, REPLY_ERROR)
      << "a write answered done into the file the alias no longer names";
  EXPECT_EQ(refused.h.Parm1, ERR_HANDLE_MOVED);
  EXPECT_EQ(table_images(server.path("data/people.dbf")), people);
  EXPECT_EQ(table_images(server.path("data/other.dbf")), other);
  EXPECT_NE(read_text(server.path("etc/vexa.conf")).find("data/other.dbf"), std::string::npos);

  const Reply again = w.request(write.command, kPeople, write.recno, 0, write.tag, write.data);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.h.Command, 0) << again.h.Parm1;
  w.request(CMD_CLOSE, kPeople, 0, 0, "", "", false);
  ASSERT_TRUE(w.sync());
  EXPECT_EQ(table_images(server.path("data/people.dbf")), people) << "the old file changed";
  std::vector<std::string> want = other;
  if (write.command == CMD_APPEND) want.push_back(write.data);
  if (write.command == CMD_UPDATE) want[0] = write.data;
  if (write.command == CMD_DELETE) want[0] = person_record("OTHER", 1, '*');
  if (write.command != CMD_SETMEMO) {
    EXPECT_EQ(table_images(server.path("data/other.dbf")), want);
  } else {
    ASSERT_EQ(w.request(CMD_OPEN, 0, 0, 0, "people").h.Command, kPeople);
    EXPECT_EQ(w.request(CMD_GETMEMO, kPeople, 1, 0, "NOTES").data, write.data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Write, WriteDuringExchange,
    ::testing::Values(WaitingWrite{"Append", CMD_APPEND, 0, "", person_record("NEWONE", 50)},
                      WaitingWrite{"Update", CMD_UPDATE, 1, "", person_record("CHANGED", 21)},
                      WaitingWrite{"Delete", CMD_DELETE, 1, "", ""},
                      WaitingWrite{"Setmemo", CMD_SETMEMO, 1, "NOTES", "a memo text"}),
    [](const ::testing::TestParamInfo<WaitingWrite>& i) { return std::string(i.param.name); });

// A table that another connection holds exclusively takes no engine locks, so nothing
// would keep that connection's writes out of the old file: EXCHANGE refuses to move it.
TEST(ExchangeOfAnExclusiveTable, IsRefusedWhileAnotherConnectionHoldsIt) {
  ServerHome server(conf());
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(make_people(server.path("data/other.dbf"), {{"OTHER", 1}}));
  ASSERT_TRUE(server.start());
  RawClient w, e;
  ASSERT_NO_FATAL_FAILURE(log_in(w, server));
  ASSERT_NO_FATAL_FAILURE(log_in(e, server));
  ASSERT_EQ(w.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "people").h.Command, kPeople);
  const Reply refused = e.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf");
  EXPECT_EQ(refused.h.Command, REPLY_ERROR);
  EXPECT_EQ(refused.h.Parm1, ERR_OPENED_BY_ANOTHER);
  EXPECT_EQ(read_text(server.path("etc/vexa.conf")).find("data/other.dbf"), std::string::npos);
  EXPECT_EQ(w.request(CMD_UPDATE, kPeople, 1, 0, "", person_record("HELD", 22)).h.Command, 0);
  w.request(CMD_CLOSE, kPeople, 0, 0, "", "", false);
  ASSERT_TRUE(w.sync());
  const Reply moved = e.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf");
  EXPECT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
  EXPECT_EQ(table_images(server.path("data/people.dbf")),
            std::vector<std::string>{person_record("HELD", 22)});
  EXPECT_EQ(table_images(server.path("data/other.dbf")),
            std::vector<std::string>{person_record("OTHER", 1)});
}

// A read through a handle whose alias moved while its reopen notice was lost (the server
// posts none here) never answers from the file the alias no longer names: it is refused
// with a registered code, or answers from the new file, and the handle follows the move
// (the next read answers from the new file). The alias goes back and forth several rounds.
struct MissedMoveRead {
  const char* name;
  int32_t command;
  int32_t recno;
  const char* tag;
  std::string in_people;  // the answer from data/people.dbf
  std::string in_other;   // the answer from data/other.dbf
};

// What a read answered: "refused N", "count N" or the record's name.
std::string answer_of(const Reply& r) {
  if (r.h.Command == REPLY_ERROR) return "refused " + std::to_string(r.h.Parm1);
  if (r.h.Command == 0 && r.data.empty()) return "count " + std::to_string(r.h.Parm2);
  std::string name = r.data.size() > 21 ? r.data.substr(1, 20) : r.data;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

class ReadAfterMissedMove : public ::testing::TestWithParam<MissedMoveRead> {};

TEST_P(ReadAfterMissedMove, NeverAnswersFromTheOldFile) {
  const MissedMoveRead& read = GetParam();
  ServerHome server(conf(), false, {{"VEXA_REOPEN_NOTICES_LOST", "1"}});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  ASSERT_TRUE(
      make_people(server.path("data/other.dbf"), {{"OTHER", 1}, {"OTHER2", 2}, {"OTHER3", 3}}));
  ASSERT_TRUE(server.start());
  RawClient b, a;
  ASSERT_NO_FATAL_FAILURE(log_in(b, server));
  ASSERT_NO_FATAL_FAILURE(log_in(a, server));
  ASSERT_EQ(b.request(CMD_OPEN, 0, 0, 0, "people").h.Command, kPeople);
  ASSERT_EQ(answer_of(b.request(read.command, kPeople, read.recno, 0, read.tag)), read.in_people);
  const std::string refused = "refused " + std::to_string(ERR_HANDLE_MOVED);
  for (int round = 1; round <= 4; round++) {
    const bool to_other = round % 2 == 1;
    const Reply moved =
        a.request(CMD_EXCHANGE, 0, 0, 0, "people", to_other ? "data/other.dbf" : "data/people.dbf");
    ASSERT_EQ(moved.h.Command, CMD_REOPEN) << "round " << round << ": " << moved.h.Parm1;
    const std::string now = to_other ? read.in_other : read.in_people;
    const std::string first = answer_of(b.request(read.command, kPeople, read.recno, 0, read.tag));
    EXPECT_TRUE(first == refused || first == now)
        << "round " << round << ": the read after the move answered \"" << first
        << "\", from the file the alias no longer names (\"" << now << "\" there)";
    EXPECT_EQ(answer_of(b.request(read.command, kPeople, read.recno, 0, read.tag)), now)
        << "round " << round << ": the handle did not follow the move";
  }
  EXPECT_TRUE(server.log_has("not posted", 1000)) << server.log_text();
  b.close_socket();
  a.close_socket();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/people.dbf")),
            (std::vector<std::string>{person_record("SMITH", 20), person_record("JONES", 40)}));
}

INSTANTIATE_TEST_SUITE_P(
    Read, ReadAfterMissedMove,
    ::testing::Values(MissedMoveRead{"Goto", CMD_GOTO, 2, "", "JONES", "OTHER2"},
                      MissedMoveRead{"TopByName", CMD_TOP, 0, "NAME", "JONES", "OTHER"},
                      MissedMoveRead{"BottomByName", CMD_BOTTOM, 0, "NAME", "SMITH", "OTHER3"},
                      MissedMoveRead{"RecordCount", CMD_RECORD_COUNT, 0, "", "count 2", "count 3"}),
    [](const ::testing::TestParamInfo<MissedMoveRead>& i) { return std::string(i.param.name); });

}  // namespace
