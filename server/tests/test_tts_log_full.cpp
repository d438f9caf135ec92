// A transaction log at its limit (started near its end by VEXA_TTS_LOG_START): every write
// that needs a record in the log and cannot have it is refused with -1026, nothing written
// (a transaction's write, a memo text and an alias move that a replica must get). The log
// is cut while the server runs once every record in it is done with: after the
// transaction that held it back is committed, with or without use_fsync; with a replica,
// only once the replica is back and has received everything. A cut killed halfway leaves
// a log that the running server and the next start read as they should.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "table_fixture.h"
#include "tts_fixture.h"
#include "server/session/tts_cut.h"
#include "util/vexaerr_codes.h"

using namespace vexatest;

namespace {

const std::vector<Person> kStart = {{"SMITH", 20}, {"JONES", 40}};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int32_t code_of(const Reply& r) {
  return r.ok ? (r.h.Command == REPLY_ERROR ? r.h.Parm1 : 0) : -1009;
}

std::string rights() {
  const std::string user = current_user();
  return "drop_allow = " + user + "\ncreate_allow = " + user + "\nexchange_allow = " + user + "\n";
}

// `fresh` names a table not made yet (for CREATE).
const char* kAliases =
    "alias = people data/people.dbf\nalias = other data/other.dbf\n"
    "alias = fresh data/fresh.dbf\n";

// Makes the tables every home of these tests has: people, other and a spare table that no
// alias names.
void make_tables(const ServerHome& home) {
  for (const char* t : {"data/people.dbf", "data/other.dbf", "data/spare.dbf"})
    ASSERT_TRUE(make_people(home.path(t), kStart));
}

// With a replica configured (and not running), the log started so near its end that only
// moves still have room, two of them: the third move is refused like the memo text and
// the transaction's write before it, and none of them changes a table, the configuration
// or the log.
TEST(FullLog, WritesWhoseRecordForTheReplicaCannotBeMadeAreRefusedWithNothingWritten) {
  ServerHome replica(kAliases + rights());  // never started: its port names the replica
  ServerHome primary(std::string(kAliases) + rights() +
                         "use_fsync = 1\nreplica_server = 127.0.0.1," +
                         std::to_string(replica.port()) + ",0.02\n",
                     false, {{"VEXA_TTS_LOG_START", std::to_string(TTS_MAX_OFFSET - 160)}});
  ASSERT_NO_FATAL_FAILURE(make_tables(primary));
  ASSERT_TRUE(primary.start()) << primary.log_text();
  const std::string log = primary.path("etc/vexalog.tts");
  const std::string conf = primary.path("etc/vexa.conf");
  ASSERT_EQ(file_size(log), (off_t)(TTS_MAX_OFFSET - 160));

  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  const auto people = table_images(primary.path("data/people.dbf"));

  // A memo text: refused, the record's memo as it was.
  EXPECT_EQ(code_of(a.request(CMD_SETMEMO, 1, 1, 0, "NOTES", "never written")), ERR_LOG_FULL);
  EXPECT_EQ(a.request(CMD_GETMEMO, 1, 1, 0, "NOTES").data, "");
  // A transaction's write: refused, and its COMMIT has nothing to apply.
  ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
  EXPECT_EQ(code_of(a.request(CMD_APPEND, 1, 0, 0, "", person_record("NEVER", 1))), ERR_LOG_FULL);
  EXPECT_EQ(code_of(a.request(CMD_COMMIT, 0)), 0);
  EXPECT_EQ(table_images(primary.path("data/people.dbf")), people);
  EXPECT_EQ(file_size(log), (off_t)(TTS_MAX_OFFSET - 160));

  // Two moves fit in the log's last bytes, which moves have to themselves.
  Reply moved = a.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/spare.dbf");
  ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
  moved = a.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/people.dbf");
  ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
  const off_t full = file_size(log);
  ASSERT_GT(full, (off_t)(TTS_MAX_OFFSET - 160));
  const std::string conf_before = read_text(conf);
  ASSERT_NE(conf_before.find("people=data/people.dbf"), std::string::npos) << conf_before;

  // Every further move is refused before it acts.
  struct Case {
    int32_t command;
    std::string tag, data;
  };
  const std::vector<Case> moves = {
      {CMD_EXCHANGE, "people", "data/spare.dbf"},
      {CMD_NEW_ALIAS, "extra", "data/spare.dbf"},
      {CMD_DROP, "other", ""},
      {CMD_CREATE, "", create_data("fresh", {field("CODE", 'C', 6)}, {})},
  };
  for (const Case& c : moves) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(code_of(a.request(c.command, 0, 0, 0, c.tag, c.data)), ERR_LOG_FULL);
  }
  EXPECT_EQ(read_text(conf), conf_before) << "no alias moved or was added";
  EXPECT_EQ(access(primary.path("data/other.dbf").c_str(), F_OK), 0) << "no table dropped";
  EXPECT_NE(access(primary.path("data/fresh.dbf").c_str(), F_OK), 0) << "no table made";
  EXPECT_EQ(file_size(log), full);
  // The alias still names the file it named: a read through it reads that file.
  EXPECT_EQ(a.request(CMD_GOTO, 1, 1).data, people[0]);
  EXPECT_EQ(table_images(primary.path("data/people.dbf")), people);
  EXPECT_EQ(primary.log_text().find("the replica does not get it"), std::string::npos);
  EXPECT_EQ(primary.log_text().find("for the replica, connection"), std::string::npos);
}

// The log's records, headers only (a record's data, such as the hole of a log started
// near its end, is never read): whether every one is completed.
bool all_completed(const std::string& log) {
  const int fd = open(log.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const int64_t size = file_size(log);
  const bool done = tts_completed_until(fd, TTS_HEADER_SIZE, size) == size;
  close(fd);
  return done;
}

// Commits one APPEND per transaction until the APPEND is refused; the number committed
// (at most `most`), the refusal's code in *refusal.
int commit_until_refused(RawClient& a, int most, int32_t* refusal) {
  *refusal = 0;
  for (int i = 0; i < most; i++) {
    if (a.request(CMD_BEGIN, 0).h.Command <= 0) return i;
    const int32_t code = code_of(
        a.request(CMD_APPEND, 1, 0, 0, "", person_record("P" + std::to_string(i), i % 1000)));
    if (code != 0) {
      *refusal = code;
      a.request(CMD_ABORT, 0, 0, 0, "", "", false);
      return i;
    }
    if (code_of(a.request(CMD_COMMIT, 0)) != 0) return i;
  }
  return most;
}

// A log started 8 KiB before the limit of a transaction's records.
const int64_t kNearTheEnd = TTS_MAX_OFFSET - TTS_MOVE_RESERVE - 8192;

class CutWhileRunning : public ::testing::TestWithParam<int> {};

// Another connection's open transaction holds the log back: the commits fill it to its
// limit and are refused. Once that transaction is committed, the log is cut (by the
// commit itself without use_fsync, by its checkpoint with it), and writes go on.
TEST_P(CutWhileRunning, AFullLogIsCutOnceTheTransactionHoldingItIsDone) {
  ServerHome server(
      "alias = people data/people.dbf\nuse_fsync = " + std::to_string(GetParam()) + "\n", false,
      {{"VEXA_TTS_LOG_START", std::to_string(kNearTheEnd)}});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), kStart));
  ASSERT_TRUE(server.start()) << server.log_text();
  const std::string log = server.path("etc/vexalog.tts");
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(log_in(a, server));
  ASSERT_NO_FATAL_FAILURE(log_in(b, server));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(b.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_GT(b.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(code_of(b.request(CMD_UPDATE, 1, 2, 0, "", person_record("HELD", 41))), 0);

  int32_t refusal = 0;
  const int committed = commit_until_refused(a, 1000, &refusal);
  EXPECT_EQ(refusal, ERR_LOG_FULL);
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, 1000);
  EXPECT_EQ(table_images(server.path("data/people.dbf")).size(), kStart.size() + (size_t)committed);
  // Refused again while the transaction holds the log back.
  EXPECT_EQ(commit_until_refused(a, 1, &refusal), 0);
  EXPECT_EQ(refusal, ERR_LOG_FULL);
  EXPECT_GE(file_size(log), (off_t)kNearTheEnd);

  ASSERT_EQ(code_of(b.request(CMD_COMMIT, 0)), 0);
  ASSERT_TRUE(harness::wait_until([&] { return file_size(log) < (off_t)kNearTheEnd; }, 20000))
      << file_size(log) << " completed " << all_completed(log) << "\n"
      << server.log_text();
  EXPECT_EQ(commit_until_refused(a, 3, &refusal), 3);
  const auto images = table_images(server.path("data/people.dbf"));
  ASSERT_EQ(images.size(), kStart.size() + (size_t)committed + 3);
  EXPECT_EQ(images[1].substr(0, PEOPLE_RECLEN - 10),
            person_record("HELD", 41).substr(0, PEOPLE_RECLEN - 10));
  EXPECT_EQ(server.log_text().find("Commit processing error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(UseFsync, CutWhileRunning, ::testing::Values(0, 1));

// With the replica down nothing is shipped, so the log is never cut, whatever the
// checkpoints complete, and the commits fill it until they are refused. Once the replica
// is back, the shipper sends everything and cuts the log; the writes go on, and the
// replica has every committed one.
TEST(CutWhileRunning, WithTheReplicaDownTheLogIsCutOnlyOnceTheBatchIsShipped) {
  ServerHome replica(kAliases + rights());
  ASSERT_NO_FATAL_FAILURE(make_tables(replica));
  ServerHome primary(std::string(kAliases) + rights() +
                         "use_fsync = 1\nreplica_server = 127.0.0.1," +
                         std::to_string(replica.port()) + ",0.02\n",
                     false, {{"VEXA_TTS_LOG_START", std::to_string(kNearTheEnd)}});
  ASSERT_NO_FATAL_FAILURE(make_tables(primary));
  ASSERT_TRUE(primary.start()) << primary.log_text();
  const std::string log = primary.path("etc/vexalog.tts");
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);

  int32_t refusal = 0;
  const int committed = commit_until_refused(a, 1000, &refusal);
  EXPECT_EQ(refusal, ERR_LOG_FULL);
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, 1000);
  EXPECT_EQ(code_of(a.request(CMD_SETMEMO, 1, 1, 0, "NOTES", std::string(200, 'n'))), ERR_LOG_FULL);
  // The checkpoints complete every record; the log stays, for the replica.
  ASSERT_TRUE(harness::wait_until([&] { return all_completed(log); }, 20000)) << primary.log_text();
  EXPECT_EQ(commit_until_refused(a, 1, &refusal), 0);
  EXPECT_EQ(refusal, ERR_LOG_FULL);
  EXPECT_GE(file_size(log), (off_t)kNearTheEnd);

  ASSERT_TRUE(replica.start()) << replica.log_text();
  ASSERT_TRUE(harness::wait_until([&] { return file_size(log) < (off_t)kNearTheEnd; }, 40000))
      << file_size(log) << "\n"
      << primary.log_text() << "\n--- replica\n"
      << replica.log_text();
  EXPECT_EQ(commit_until_refused(a, 3, &refusal), 3);
  EXPECT_EQ(code_of(a.request(CMD_SETMEMO, 1, 1, 0, "NOTES", "now written")), 0);
  std::string why;
  ASSERT_TRUE(harness::wait_until([&] { return all_shipped(log, &why); }, 40000)) << why;
  const auto want = table_images(primary.path("data/people.dbf"));
  ASSERT_EQ(want.size(), kStart.size() + (size_t)committed + 3);
  EXPECT_TRUE(harness::wait_until(
      [&] { return table_images(replica.path("data/people.dbf")) == want; }, 20000))
      << primary.log_text() << "\n--- replica\n"
      << replica.log_text();
}

// WIDE: four C(250) fields, so that a few hundred commits pass the length at which the
// log is cut.
constexpr int kWideLength = 1 + 4 * 250;
bool make_wide(const std::string& path) {
  const FieldDef fields[] = {{"A", 'C', 250, 0},
                             {"B", 'C', 250, 0},
                             {"C", 'C', 250, 0},
                             {"D", 'C', 250, 0},
                             {nullptr, 0, 0, 0}};
  return make_table(path, fields, nullptr, {});
}
std::string wide_record(int i) {
  std::string r(kWideLength, ' ');
  const std::string n = std::to_string(i);
  r.replace(1, n.size(), n);
  return r;
}

enum class Killed { kConnection, kServer };
class CutKilled : public ::testing::TestWithParam<Killed> {};

// The connection that cuts the log (a COMMIT without use_fsync) is killed once the header
// points at the log's start and before the file is cut. Then either the server goes on
// (the next commit appends after the last record, and cuts the log itself) or the whole
// server is killed too and started again (its start reads the log and empties it). Every
// committed record is in the table, and writes go on.
TEST_P(CutKilled, AKillInTheMiddleOfACutLeavesALogThatIsReadAsItShouldBe) {
  ServerHome server("alias = wide data/wide.dbf\n", false, {{"VEXA_TTS_CUT_PAUSE_MS", "3000"}});
  ASSERT_TRUE(make_wide(server.path("data/wide.dbf")));
  ASSERT_TRUE(server.start()) << server.log_text();
  const std::string log = server.path("etc/vexalog.tts");
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, server));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "wide").h.Command, 1);
  int appended = 0;
  for (;; appended++) {
    ASSERT_LT(appended, 1000);
    ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
    ASSERT_EQ(code_of(a.request(CMD_APPEND, 1, 0, 0, "", wide_record(appended))), 0);
    if (file_size(log) >= (off_t)TTS_CUT_LOG_BYTES) break;
    ASSERT_EQ(code_of(a.request(CMD_COMMIT, 0)), 0);
  }
  appended++;
  // This COMMIT is applied, then its connection cuts the log, and pauses there.
  ASSERT_TRUE(a.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
  ASSERT_TRUE(server.log_has("Transaction log cut pauses")) << server.log_text();
  std::vector<pid_t> workers;
  {
    harness::SharedView view;  // detached again before the server is killed
    ASSERT_TRUE(view.attach(server.key()));
    workers = view.used_pids();
  }
  ASSERT_EQ(workers.size(), 1u);
  const off_t before = file_size(log);
  // The whole server: its master is held first, so that nobody finishes anything before
  // the next start, as in a crash of the machine.
  if (GetParam() == Killed::kServer) {
    ASSERT_EQ(kill(server.master(), SIGSTOP), 0);
  }
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);
  ASSERT_TRUE(harness::wait_until([&] { return !harness::process_alive(workers[0]); }));
  EXPECT_EQ(file_size(log), before) << "killed before the file was cut";
  a.close_socket();
  if (GetParam() == Killed::kServer) {
    crash_server(server);
    ASSERT_TRUE(server.start()) << server.log_text();
    EXPECT_EQ(file_size(log), (off_t)TTS_HEADER_SIZE) << server.log_text();
  } else {
    ASSERT_TRUE(server.wait_no_connections()) << server.log_text();
  }
  EXPECT_EQ(table_images(server.path("data/wide.dbf")).size(), (size_t)appended);
  RawClient b;
  ASSERT_NO_FATAL_FAILURE(log_in(b, server));
  ASSERT_EQ(b.request(CMD_OPEN, 0, 0, 0, "wide").h.Command, 1);
  ASSERT_GT(b.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(code_of(b.request(CMD_APPEND, 1, 0, 0, "", wide_record(appended))), 0);
  if (GetParam() == Killed::kConnection) {
    // Appended after the last record (the log's length was forgotten, not left stale):
    // every record reads back whole, completed.
    EXPECT_EQ(file_size(log), before + TTS_RECORD_SIZE + kWideLength);
    const auto records = read_log(log);
    ASSERT_EQ(records.size(), (size_t)appended + 1);
    for (size_t i = 0; i + 1 < records.size(); i++) {
      EXPECT_EQ(records[i].rec.Mode, TTS_MODE_COMPLETED) << i;
    }
  }
  ASSERT_EQ(code_of(b.request(CMD_COMMIT, 0)), 0);
  const auto images = table_images(server.path("data/wide.dbf"));
  ASSERT_EQ(images.size(), (size_t)appended + 1);
  for (int i = 0; i <= appended; i++) EXPECT_EQ(images[(size_t)i], wide_record(i)) << i;
  if (GetParam() == Killed::kConnection) {
    EXPECT_EQ(file_size(log), (off_t)TTS_HEADER_SIZE) << "the commit cut the log itself";
  }
}

INSTANTIATE_TEST_SUITE_P(Where, CutKilled, ::testing::Values(Killed::kConnection, Killed::kServer));

}  // namespace
