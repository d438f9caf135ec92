// Checkpoint tests' setting (use_fsync on): the people and events tables, transaction
// levels committed through a raw client, the log's pending records, and the connection
// processes of a running server.
#pragma once

#include <signal.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tts_fixture.h"

namespace vexatest {

inline constexpr const char* kConf =
    "alias = people data/people.dbf\nalias = events data/events.dbf\nuse_fsync = 1\n";
// No idle checkpoint and no timer checkpoint while a test runs its steps: each test
// decides when one runs.
inline const std::map<std::string, std::string> kNoIdleCheckpoint{
    {"VEXA_CHECKPOINT_IDLE_MS", "600000"}, {"VEXA_CHECKPOINT_INTERVAL_MS", "600000"}};

inline std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                               const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) env[k] = v;  // `more` wins
  return env;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
  return out.good();
}

inline int pending_records(const std::string& log) {
  int n = 0;
  for (const auto& l : read_log(log)) n += l.rec.Mode > 0 ? 1 : 0;
  return n;
}

inline void open_both(RawClient& c, const ServerHome& server) {
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "events").h.Command, 2);
}

inline void make_tables(const ServerHome& server) {
  ASSERT_TRUE(
      make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
  ASSERT_TRUE(
      make_events(server.path("data/events.dbf"), {event_record("OPENING", "20240105", 10)}));
}

// The connection processes of the server (client slots with a process).
inline std::vector<pid_t> connection_pids(const ServerHome& server) {
  harness::SharedView view;
  std::vector<pid_t> out;
  if (!view.attach(server.key())) return out;
  for (int i = 1; i < view.info().slots; i++)
    if (view.slot(i).pid > 0) out.push_back((pid_t)view.slot(i).pid);
  return out;
}

inline void kill_connections(const ServerHome& server) {
  for (pid_t pid : connection_pids(server)) {
    kill(pid, SIGKILL);
    EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(pid); }, 10000));
  }
}

// One transaction level of writes: (handle, command, record, image).
struct Write {
  int handle;
  int32_t command;
  int32_t recno;
  std::string image;
};

inline void commit_level(RawClient& c, const std::vector<Write>& writes) {
  ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0);
  for (const Write& w : writes)
    ASSERT_EQ(c.request(w.command, w.handle, w.recno, 0, "", w.image).h.Command, 0) << w.image;
  const Reply r = c.request(CMD_COMMIT, 0);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.h.Command, 0) << "commit refused with " << r.h.Parm1;
}

// Answered commits on two tables, the same record written twice, appends, an appended
// record written again: the tables as they must be afterwards.
struct Expected {
  std::vector<std::string> people;
  std::vector<std::string> events;
};

inline Expected run_commits(RawClient& c) {
  commit_level(c, {{1, CMD_UPDATE, 1, person_record("ALPHA", 21)},
                   {1, CMD_APPEND, 0, person_record("NEWONE", 50)}});
  // The appended record is written again while its append is still pending.
  commit_level(c, {{1, CMD_UPDATE, 1, person_record("BETA", 22)},
                   {1, CMD_UPDATE, 4, person_record("NEWONEB", 51)}});
  commit_level(c, {{1, CMD_UPDATE, 2, person_record("GAMMA", 41)},
                   {2, CMD_UPDATE, 1, event_record("CHANGED", "20240106", 11)},
                   {2, CMD_APPEND, 0, event_record("PARTY", "20240301", 7)}});
  commit_level(c, {{1, CMD_APPEND, 0, person_record("NEWTWO", 60)},
                   {1, CMD_UPDATE, 3, person_record("DELTA", 31)}});
  return {{person_record("BETA", 22), person_record("GAMMA", 41), person_record("DELTA", 31),
           person_record("NEWONEB", 51), person_record("NEWTWO", 60)},
          {event_record("CHANGED", "20240106", 11), event_record("PARTY", "20240301", 7)}};
}

inline void expect_tables(const ServerHome& server, const Expected& want, const std::string& what) {
  EXPECT_EQ(table_images(server.path("data/people.dbf")), want.people) << what;
  EXPECT_EQ(table_images(server.path("data/events.dbf")), want.events) << what;
  std::string why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/people.dbf"), &why)) << what << ": " << why;
  EXPECT_TRUE(tags_equal_rebuild(server.path("data/events.dbf"), &why)) << what << ": " << why;
}

}  // namespace vexatest
