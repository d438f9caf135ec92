// Transaction tests' setting: a server home with the PEOPLE table and a dated EVENTS
// table, the raw client, and a reader of the transaction log.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/base/tts_log.h"
#include "table_fixture.h"

namespace vexatest {

// EVENTS: NAME C(10), DAY D, SCORE N(5,0); tags NAME, DAY, SCORE. Record length 24.
constexpr int EVENTS_RECLEN = 1 + 10 + 8 + 5;
inline std::string event_record(const std::string& name, const std::string& day, int score) {
  return " " + pad(name, 10) + day + rpad_num(score, 5);
}

inline bool make_events(const std::string& path, const std::vector<std::string>& rows) {
  const FieldDef fields[] = {
      {"NAME", 'C', 10, 0}, {"DAY", 'D', 8, 0}, {"SCORE", 'N', 5, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0},
                         {"DAY", "DAY", nullptr, 0, 0},
                         {"SCORE", "SCORE", nullptr, 0, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  return make_table(path, fields, tags, rows);
}

struct LoggedRecord {
  int64_t offset;
  LogRecord rec;
  std::string data;
};

// Every complete record of a log file.
inline std::vector<LoggedRecord> read_log(const std::string& path) {
  std::vector<LoggedRecord> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  int64_t pos = TTS_HEADER_SIZE;
  for (;;) {
    LoggedRecord r{pos, {}, {}};
    int64_t next = read_tts_rec(fd, pos, &r.rec, &r.data);
    if (next <= 0) break;
    out.push_back(r);
    pos = next;
  }
  close(fd);
  return out;
}

// Whether every completed write of a committed transaction is marked replicated.
inline bool all_shipped(const std::string& log, std::string* why = nullptr) {
  const auto records = read_log(log);
  std::set<std::pair<int32_t, int16_t>> committed;
  for (const auto& r : records)
    if (tts_is_commit_mark(r.rec)) committed.insert({r.rec.Pid, r.rec.ID});
  for (const auto& r : records) {
    if (r.rec.Mode > 0) {
      if (why) *why = std::string("pending record at ").append(std::to_string(r.offset));
      return false;
    }
    if (r.rec.Mode == TTS_MODE_COMPLETED && r.rec.Connection != TTS_VOID_CONNECTION &&
        committed.count({r.rec.Pid, r.rec.ID})) {
      if (why) *why = std::string("not shipped: record at ").append(std::to_string(r.offset));
      return false;
    }
  }
  return true;
}

inline off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The records of a table read with the engine in this process (images, in record order).
inline std::vector<std::string> table_images(const std::string& path) {
  std::vector<std::string> out;
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, path.c_str());
  if (t) {
    const int32_t n = table_reccount(t);
    for (int32_t r = 1; r <= n; r++)
      if (table_goto(t, r) == 0)
        out.emplace_back(table_record_bytes(t), (size_t)table_record_length(t));
    table_close(t);
  }
  settings_release(&s);
  return out;
}

// Record numbers of every tag in tag order, before and after a rebuild of the indexes:
// equal when the tags the server maintained are exactly what a rebuild makes.
inline bool tags_equal_rebuild(const std::string& path, std::string* why) {
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, path.c_str());
  if (!t) return *why = "cannot open", false;
  auto walk = [&] {
    std::vector<std::vector<int32_t>> orders;
    for (IndexTag* tag = table_next_tag(t, nullptr); tag; tag = table_next_tag(t, tag)) {
      table_set_tag(t, tag);
      std::vector<int32_t> order;
      for (int rc = table_top(t); rc == 0 && !table_at_end(t); rc = table_skip(t, 1))
        order.push_back(table_recno(t));
      orders.push_back(order);
    }
    return orders;
  };
  const auto before = walk();
  const bool rebuilt = table_reindex(t) == 0;
  const auto after = walk();
  table_close(t);
  settings_release(&s);
  if (!rebuilt) return *why = "reindex failed", false;
  if (before != after) return *why = "a tag differs from its rebuild", false;
  return true;
}

}  // namespace vexatest

namespace vexatest {

// A server home with a data/ directory and extra environment settings of the server.
class TtsHome : public ServerHome {
 public:
  TtsHome(const std::string& conf, std::map<std::string, std::string> env)
      : ServerHome(conf, false, std::move(env)) {}
};

// Processes attached to the server's shared objects (status and lock segments).
inline int attachments(int key) {
  int n = 0;
  for (int k : {key, key + 1}) {
    struct shmid_ds ds {};
    const int id = shmget(k, 0, 0);
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) n += (int)ds.shm_nattch;
  }
  return n;
}

// Whether a new server could listen on the loopback port (nobody listens there).
inline bool port_free(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(s, (sockaddr*)&a, sizeof a) == 0;
  close(s);
  return free;
}

// SIGKILL to the master, then a bounded wait until every process of the old server has
// left its shared objects and its port: the connection's process when the workload ran
// to its end (it only sees the client's close, or its master's death, after this
// returns), a process finishing a commit the connection left, service processes. A start
// refuses to run while any of them is still attached, and cannot listen while the port
// is held, which a loaded machine makes likely.
inline void crash_server(ServerHome& server) {
  auto pids = server.read_pid_file();
  if (!pids.empty() && pids[0] > 0) {
    kill((pid_t)pids[0], SIGKILL);
    harness::wait_until([&] { return !harness::process_alive((pid_t)pids[0]); }, 10000);
  }
  server.forget_master();
  EXPECT_TRUE(harness::wait_until([&] { return attachments(server.key()) == 0; }, 10000))
      << attachments(server.key()) << " processes of the killed server are still attached";
  EXPECT_TRUE(harness::wait_until([&] { return port_free(server.port()); }, 10000))
      << "a process of the killed server still listens on its port";
}

}  // namespace vexatest
