// A temporary server home for tests of the configuration, login and dispatch code that run
// inside the test process: etc/ and log/ directories, the server log opened in it, the
// process's working directory moved there (the server works relative to its home), and
// the connection and configuration state reset to a fresh worker's.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/base/log.h"
#include "server/session/login.h"
#include "server/base/options.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/tests/fresh_worker.h"
#include "test_login_packets.h"
#include "server/daemon/schedule.h"
#include "server/script/scripting.h"

namespace vexatest {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/vexahomeXXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    dir_ = made;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
    std::filesystem::create_directories(dir_ + "/etc");
    std::filesystem::create_directories(dir_ + "/log");
    if (chdir(dir_.c_str()) != 0) std::abort();
    open_server_log();
    reset_state();
  }
  ~TempHome() {
    close_server_log();
    free_config_lists();
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
    }
    std::error_code ec;
    std::filesystem::permissions(dir_ + "/etc", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& dir() const { return dir_; }

  void write(const std::string& relative, const std::string& text) const {
    std::ofstream out(dir_ + "/" + relative, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(dir_ + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_conf(const std::string& text) const { write("etc/vexa.conf", text); }
  std::string conf() const { return read("etc/vexa.conf"); }
  std::string log() const {
    log_flush();
    return read("log/vexa.log");
  }

  // The state of a freshly forked worker: master's defaults, no login yet.
  static void reset_state() {
    install_scripting();  // as the daemon and vexaConnect do before the first login
    fresh_worker_state("joe", "0.0.0.0");
    password_lookup = system_password_lookup;
  }

  static void set_peer(const char* user, const char* host, const char* addr) {
    vexatest::set_peer(user, host, addr);
  }

 private:
  std::string dir_;
  std::string old_cwd_;
};

// Runs a pass of etc/vexa.conf as the server does (mode 0: the master's start-up pass;
// otherwise the connection's login pass) and puts the verdict into the reply header, as
// the login request does.
inline void read_conf(int mode) {
  ConfigVerdict verdict;
  if (mode == 0) {
    const ConfigHooks hooks{nullptr, ParseSchedule};
    verdict = read_config(0, nullptr, &hooks);
  } else {
    verdict = login_config_pass(mode);
  }
  std::memset(&test_pkt.h, 0, sizeof test_pkt.h);
  test_pkt.h.Command = verdict.command;
  test_pkt.h.Parm1 = verdict.code;
}

}  // namespace vexatest
