// Transaction tests' setting: a server home with the PEOPLE table and a dated EVENTS
// table, the raw client, and a reader of the transaction log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "server/session/tts_log.h"
#include "table_fixture.h"

namespace vexatest {

// EVENTS: NAME C(10), DAY D, SCORE N(5,0); tags NAME, DAY, SCORE. Record length 24.
constexpr int EVENTS_RECLEN = 1 + 10 + 8 + 5;
inline std::string event_record(const std::string& name, const std::string& day, int score) {
  return " " + pad(name, 10) + day + rpad_num(score, 5);
}

inline bool make_events(const std::string& path, const std::vector<std::string>& rows) {
  const FieldDef fields[] = {{"NAME", 'C', 10, 0}, {"DAY", 'D', 8, 0}, {"SCORE", 'N', 5, 0},
                             {nullptr, 0, 0, 0}};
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
      if (table_goto(t, r) == 0) out.emplace_back(table_record_bytes(t), (size_t)table_record_length(t));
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
      for (int rc = table_top(t); rc == 0 && !table_at_end(t); rc = table_skip(t, 1)) order.push_back(table_recno(t));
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

}  // namespace vexatest
