// Crash safety of transactions: a workload of flat and nested transactions runs against
// a server whose connection process is killed (SIGKILL) at the n-th point of its journal
// and commit paths, for every n the workload passes; then the master is killed too, the
// server restarts (its rollforward runs), and the table must hold exactly the writes of
// the levels whose COMMIT was answered (the one COMMIT in flight all or nothing), no
// APPEND twice, and tags equal to a rebuild. Then the rollforward itself is killed at
// each of its points and the server restarted until it completes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tts_fixture.h"

using namespace vexatest;

namespace {

enum Kind { kBegin, kCommit, kAbort, kAppend, kUpdate, kDelete, kRecall };
struct Step {
  Kind kind;
  int32_t recno;
  std::string image;
};

std::vector<Step> workload() {
  auto p = [](const char* n, int age) { return person_record(n, age); };
  return {
      {kBegin, 0, ""},
      {kAppend, 0, p("A1", 1)},
      {kUpdate, 1, p("U1", 11)},
      {kCommit, 0, ""},
      {kBegin, 0, ""},
      {kUpdate, 2, p("U2", 12)},
      {kBegin, 0, ""},
      {kAppend, 0, p("A2", 2)},
      {kDelete, 3, ""},
      {kCommit, 0, ""},
      {kUpdate, 1, p("U3", 13)},
      {kCommit, 0, ""},
      {kBegin, 0, ""},
      {kAppend, 0, p("A3", 3)},
      {kUpdate, 2, p("U4", 14)},
      {kAbort, 0, ""},
      {kBegin, 0, ""},
      {kBegin, 0, ""},
      {kUpdate, 3, p("U5", 15)},
      {kRecall, 3, ""},
      {kCommit, 0, ""},
      {kAbort, 0, ""},
      {kBegin, 0, ""},
      {kAppend, 0, p("A4", 4)},
      {kAppend, 0, p("A5", 5)},
      {kUpdate, 4, p("U6", 16)},
      {kDelete, 1, ""},
      {kCommit, 0, ""},
      {kBegin, 0, ""},
      {kUpdate, 2, p("NEVER", 99)},
      {kAppend, 0, p("NEVER", 98)},
  };
}

using Rows = std::vector<std::string>;

void apply(Rows& rows, const Step& s) {
  switch (s.kind) {
    case kAppend:
      rows.push_back(s.image);
      break;
    case kUpdate:
      rows[(size_t)s.recno - 1] = s.image;
      break;
    case kDelete:
      rows[(size_t)s.recno - 1][0] = '*';
      break;
    case kRecall:
      rows[(size_t)s.recno - 1][0] = ' ';
      break;
    default:
      break;
  }
}

Rows initial_rows() {
  return {person_record("SMITH", 20), person_record("JONES", 40), person_record("BROWN", 30)};
}

// Runs the workload until the connection breaks. Returns the states the table may be in
// after recovery: the committed state, and with a COMMIT in flight also that state with
// the in-flight level applied. *completed tells whether the workload ran to its end.
std::vector<Rows> run_workload(int port, bool* completed) {
  RawClient c;
  *completed = false;
  Rows state = initial_rows();
  if (!c.connect_tcp(port) || c.login() != 0) return {state};
  if (c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1) return {state};
  std::vector<std::vector<Step>> levels;
  for (const Step& s : workload()) {
    Reply r;
    switch (s.kind) {
      case kBegin:
        r = c.request(CMD_BEGIN, 0);
        break;
      case kCommit:
        r = c.request(CMD_COMMIT, 0);
        break;
      case kAbort:
        c.request(CMD_ABORT, 0, 0, 0, "", "", false);
        r = c.request(CMD_NOOP, 0);
        break;
      case kAppend:
        r = c.request(CMD_APPEND, 1, 0, 0, "", s.image);
        break;
      case kUpdate:
        r = c.request(CMD_UPDATE, 1, s.recno, 0, "", s.image);
        break;
      case kDelete:
        r = c.request(CMD_DELETE, 1, s.recno);
        break;
      case kRecall:
        r = c.request(CMD_RECALL, 1, s.recno);
        break;
    }
    if (!r.ok) {
      if (s.kind == kCommit && !levels.empty()) {
        Rows with = state;
        for (const Step& w : levels.back()) apply(with, w);
        return {state, with};
      }
      return {state};
    }
    EXPECT_NE(r.h.Command, -1) << "step " << s.kind << " failed: " << r.h.Parm1;
    if (s.kind == kBegin)
      levels.emplace_back();
    else if (s.kind == kAbort)
      levels.pop_back();
    else if (s.kind == kCommit) {
      for (const Step& w : levels.back()) apply(state, w);
      levels.pop_back();
    } else
      levels.back().push_back(s);
  }
  *completed = true;
  // The last transaction never commits; the connection dies with the test's end.
  return {state};
}

void expect_one_of(const Rows& actual, const std::vector<Rows>& allowed, const std::string& what) {
  bool match = false;
  for (const Rows& a : allowed) match = match || a == actual;
  EXPECT_TRUE(match) << what << ": the table holds " << actual.size()
                     << " records, not a state the answered commits allow";
}

TEST(TtsCrash, CommittedWritesSurviveAKillAtEveryPointAndNothingElseDoes) {
  int points = 0;
  for (int n = 1; n <= 100; n++) {
    TtsHome server("alias = people data/people.dbf\n",
                   {{"VEXA_TTS_CRASH_POINT", std::to_string(n)}});
    ASSERT_TRUE(
        make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(server.start());
    bool completed = false;
    const std::vector<Rows> allowed = run_workload(server.port(), &completed);
    crash_server(server);
    ASSERT_TRUE(server.start()) << "restart after crash point " << n << "\n" << server.log_text();
    server.stop();
    const std::string what = "crash point " + std::to_string(n);
    expect_one_of(table_images(server.path("data/people.dbf")), allowed, what);
    std::string why;
    EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << what << ": " << why;
    if (completed) break;
    points = n;
  }
  EXPECT_GE(points, 20) << "the workload passes every journal and commit point";
  std::printf("crash points tried: %d\n", points);
}

TEST(TtsCrash, KilledRollforwardIsResumedByTheNextStart) {
  // Crash inside the big nested commit so the rollforward has a partly applied level;
  // the rollforward of the first restart is killed at its k-th point, the next completes.
  int rollforward_kills = 0;
  for (int k = 1; k <= 8; k++) {
    // The whole server crashes with the connection, so the level is left to the rollforward.
    TtsHome server("alias = people data/people.dbf\nlog_level = 3\n",
                   {{"VEXA_TTS_CRASH_POINT", "31"}, {"VEXA_TTS_CRASH_SERVER", "1"}});
    ASSERT_TRUE(
        make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(server.start());
    bool completed = false;
    const std::vector<Rows> allowed = run_workload(server.port(), &completed);
    ASSERT_FALSE(completed);
    crash_server(server);
    setenv("VEXA_ROLLFORWARD_CRASH_POINT", std::to_string(k).c_str(), 1);
    const bool up = server.start();
    unsetenv("VEXA_ROLLFORWARD_CRASH_POINT");
    ASSERT_TRUE(up) << server.log_text();
    const bool killed = server.log_text().find("Completed ") == std::string::npos;
    crash_server(server);
    ASSERT_TRUE(server.start()) << server.log_text();
    server.stop();
    const std::string what = "rollforward crash point " + std::to_string(k);
    EXPECT_NE(server.log_text().find("Completed "), std::string::npos) << what;
    expect_one_of(table_images(server.path("data/people.dbf")), allowed, what);
    std::string why;
    EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << what << ": " << why;
    if (!killed) break;  // the rollforward has fewer points than k
    rollforward_kills++;
  }
  EXPECT_GE(rollforward_kills, 2) << "the rollforward had a partly applied level to replay";
  std::printf("rollforward crash points tried: %d\n", rollforward_kills);
}

}  // namespace
