// The scratch home of the targets that run requests as a logged-in worker (dispatch,
// rollforward): etc/vexa.conf, an empty transaction log and two tables with an index and a
// memo file, saved once and put back before every input, so that each input starts from
// the same state.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "fuzz/fuzz_common.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/packet.h"
#include "server/session/connection.h"
#include "server/session/dispatch.h"
#include "server/session/login.h"
#include "server/session/script_hooks.h"
#include "server/base/tts_log.h"
#include "server/tests/fresh_worker.h"

namespace fuzz::home {

inline const char* const kConf =
    "alias = people data/people.dbf\n"
    "alias = other data/other.dbf\n"
    "access_allow = fuzz\n"
    "create_allow = fuzz\n"
    "drop_allow = fuzz\n"
    "exchange_allow = fuzz\n"
    "event changed\n";

struct SavedFile {
  std::string path;
  std::string bytes;
};
inline std::vector<SavedFile> home_files;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void make_table(const char* path) {
  EngineSettings s;
  settings_init(&s);
  index_module_install();
  const FieldDef fields[] = {
      {"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0},
                         {"AGE", "AGE", "AGE>0", 20, 1},
                         {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s, path, fields, tags);
  if (t == nullptr) std::abort();
  const char* names[] = {"SMITH", "JONES", "BROWN"};
  for (int i = 0; i < 3; i++) {
    table_begin_append(t, 0);
    table_blank(t);
    field_assign_str(field_by_number(t, 1), names[i]);
    field_put_long(field_by_number(t, 2), 20 + 10 * i);
    memo_assign(field_by_number(t, 3), "a note", 6);
    table_append(t);
  }
  table_close(t);
  engine_set_error(&s, 0);
  settings_release(&s);
}

inline void restore_home() {
  for (const SavedFile& f : home_files) {
    fuzz::put_file(f.path, reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size(), false);
  }
  // Files a request created (CREATE, NEW_ALIAS) go again.
  for (const char* extra : {"etc/vexa.conf.OLD"}) unlink(extra);
}

// A login pass as the worker runs it, for `user` (internal: as the server's own processes
// log in, granted nothing by the access lists).
inline void log_in(const char* user = "fuzz", bool internal = false) {
  vexatest::fresh_worker_state(user, "127.0.0.1");
  internal_login = internal ? 1 : 0;
  const ConfigLogin login = connection_login();
  // As the worker's login: procedure lines find their functions once scripting is installed.
  const ConfigHooks hooks{script_hooks.function, nullptr};
  (void)read_config(1, &login, &hooks);
  logged_in = 1;
}

// The worker closed its connection; the process would leave now.
struct WorkerEnded {
  int sig;
};

[[noreturn]] inline void worker_ended(int sig) { throw WorkerEnded{sig}; }

// The dispositions the close sets aside (the sanitizers' handlers among them).
inline constexpr int kCloseSignals[] = {SIGSEGV, SIGPIPE, SIGBUS};
inline struct sigaction saved_actions[3];

// From now on a worker's close comes back to run() as an exception.
inline void catch_worker_end() {
  for (int i = 0; i < 3; i++) sigaction(kCloseSignals[i], nullptr, &saved_actions[i]);
  connection_exit_hook = worker_ended;
}

// The worker's packet: each request arrives in it and its reply is built in it.
inline Packet pkt{};

// Runs one request as the worker loop does (the reply is built, not sent). False when the
// worker ended on it.
inline bool run(const PacketHeader& h, const uint8_t* data, size_t n) {
  if (check_pkt(pkt, static_cast<int32_t>(n)) != 0) return true;
  pkt.h = h;
  pkt.h.PktLen = static_cast<int32_t>(n);
  if (n) std::memcpy(pkt.data, data, n);
  pkt.data[n] = '\0';
  try {
    (void)command(pkt, 1);
  } catch (const WorkerEnded&) {
    for (int i = 0; i < 3; i++) sigaction(kCloseSignals[i], &saved_actions[i], nullptr);
    (void)open_server_log();
    shrink_pkt(pkt);
    return false;
  }
  shrink_pkt(pkt);
  return true;
}

// What the process's end would give back: open levels (their records stay pending in the
// log, as a killed worker leaves them), tables and the log.
inline void close_everything() {
  PacketHeader h{};
  h.Command = CMD_ABORT;
  while (conn.tts_depth > 0 && run(h, nullptr, 0) && conn.tts_depth > 0) {
  }
  conn.tts_depth = 0;
  h.Command = CMD_CLOSE_ALL;
  run(h, nullptr, 0);
  // The worker's close path closes the log itself; any other end leaves it here.
  if (conn.tts_fd >= 0) close(conn.tts_fd);
  conn.tts_fd = -1;
}

// `conf` is etc/vexa.conf; `script`, when given, etc/vexa.sl. An empty transaction log
// (its header) is part of the home.
inline void setup(const char* conf = kConf, const char* script = nullptr) {
  const std::string& home = fuzz::scratch_dir();
  for (const char* d : {"/etc", "/log", "/data", "/tts"}) mkdir((home + d).c_str(), 0700);
  if (chdir(home.c_str()) != 0) std::abort();
  open_server_log();
  make_table("data/people.dbf");
  make_table("data/other.dbf");
  fuzz::put_file("etc/vexa.conf", reinterpret_cast<const uint8_t*>(conf), std::strlen(conf), false);
  if (script)
    fuzz::put_file("etc/vexa.sl", reinterpret_cast<const uint8_t*>(script), std::strlen(script),
                   false);
  // An empty log as the server's start makes it: the header's bytes, all zero.
  static const uint8_t empty_log[TTS_HEADER_SIZE] = {};
  fuzz::put_file(TTS_FILE_PATH, empty_log, sizeof empty_log, false);
  for (const char* f : {"etc/vexa.conf", TTS_FILE_PATH, "data/people.dbf", "data/people.cdx",
                        "data/people.fpt", "data/other.dbf", "data/other.cdx", "data/other.fpt"})
    home_files.push_back({f, slurp(f)});
  log_in();
  if (init_session() != 0) std::abort();
}

}  // namespace fuzz::home
