// A real vexad whose home holds an etc/vexa.sl and PEOPLE tables, for the scripting,
// rule, procedure and in-process tests.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "table_fixture.h"

namespace vexatest {

class ScriptServer : public harness::Server {
 public:
  ScriptServer(const std::string& conf, const std::string& script,
               std::map<std::string, std::string> env = {})
      : harness::Server(conf, false, std::move(env)) {
    mkdir((home() + "/data").c_str(), 0700);
    std::ofstream out(home() + "/etc/vexa.sl");
    out << script;
  }
  // A server started with run() (no login check) is stopped through its pid file.
  ~ScriptServer() {
    if (master() != 0) return;
    std::vector<long> pids = read_pid_file();
    if (pids.empty() || pids[0] <= 0) return;
    const pid_t pid = (pid_t)pids[0];
    kill(pid, SIGTERM);
    if (!harness::wait_until([&] { return !harness::process_alive(pid); }, 15000))
      kill(pid, SIGKILL);
    remove_ipc();
  }
  std::string path(const std::string& rel) const { return home() + "/" + rel; }
  void write_file(const std::string& rel, const std::string& text) const {
    std::ofstream out(path(rel));
    out << text;
  }
};

// Number of records and the record images of a table, read with the engine here.
inline std::vector<std::string> read_records(const std::string& path) {
  std::vector<std::string> out;
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, path.c_str());
  if (!t) return out;
  for (int32_t r = 1; table_goto(t, r) == 0 && table_recno(t) == r && !table_at_end(t); r++)
    out.emplace_back(table_record_bytes(t), (size_t)table_record_length(t));
  table_close(t);
  settings_release(&s);
  return out;
}

}  // namespace vexatest
