// A real vexad beside vexaadmin in one temporary home: the admin server runs standalone,
// the server is started and stopped through it; whatever a test leaves running is stopped.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <memory>
#include <set>

#include "admin_harness.h"
#include "server/tests/server_harness.h"

using namespace admintest;

namespace harness {
// Stops a server that a test started through the admin server, and its IPC objects.
struct PidFileGuard {
  // Only the first number of the pid file is read. The process is signalled only if its executable
  // path contains "vexad": SIGTERM, then SIGKILL after 10 s.
  static void stop(const std::string& home, int key) {
    std::ifstream in(home + "/etc/vexa.pid");
    long pid = 0;
    in >> pid;
    if (pid > 0 && process_alive((pid_t)pid)) {
      std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
      if (exe.find("vexad") != std::string::npos) {
        kill((pid_t)pid, SIGTERM);
        if (!wait_until([&] { return !process_alive((pid_t)pid); }, 10000))
          kill((pid_t)pid, SIGKILL);
      }
    }
    // The segments at key and key + 1 and the semaphore set at key + 2 are removed whether or not
    // a server was running, so a crashed server leaves nothing behind.
    for (int k : {key, key + 1}) {
      int id = shmget(k, 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    int sem = semget(key + 2, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
  }
  static std::string read_link(const std::string& p) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    // An empty result means the link could not be read.
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
  }
};
}  // namespace harness

namespace {

inline std::set<std::string> open_files(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  // "." and ".." fail readlink and are skipped; the descriptor opendir holds is listed too.
  while (dirent* e = readdir(d)) {
    char target[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) out.insert(std::string(target, (size_t)n));
  }
  closedir(d);
  return out;
}

class WithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // vexad is reached through a link in the home, and a sample table is made for the alias the
    // configuration defines.
    ASSERT_EQ(symlink(VEXAD_PATH, home_.path("vexad").c_str()), 0);
    mkdir(home_.path("data").c_str(), 0700);
    int status = 0;
    run_output(std::string(VEXA_SAMPLE_TABLE) + " " + home_.path("data/people.dbf") + " 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    std::string user = harness::current_user();
    write_file(home_.path("etc/vexa.conf"), "access_allow = " + user + "\ntrust_allow = " + user +
                                                "@127.0.0.1\ncreate_allow = " + user +
                                                "\nalias people data/people.dbf\n");
    // The key and port are only chosen here; the server starts when a test posts start_body.
    key_ = harness::free_ipc_key();
    port_ = harness::free_port();
    admin_ = std::make_unique<Admin>(home_, std::vector<std::string>{"-t", "5"});
    ASSERT_TRUE(admin_->up());
  }
  void TearDown() override {
    // vexaadmin is stopped before the server and its IPC objects are cleared by key_.
    admin_.reset();
    harness::PidFileGuard::stop(home_.dir(), key_);
  }
  std::string start_body() const {
    // The start form's fields: this fixture's IPC key and port, with log level and home left
    // empty.
    return "id=" + std::to_string(key_) + "&port=" + std::to_string(port_) +
           "&log_level=&home=&unix=not_used";
  }
  pid_t master() const {
    std::ifstream in(home_.path("etc/vexa.pid"));
    long pid = 0;
    in >> pid;
    // 0 when the pid file is missing or its first number does not parse.
    return (pid_t)pid;
  }
  bool ipc_exists() const { return harness::ipc_key_used(key_); }

  Home home_;
  int key_ = 0;
  int port_ = 0;
  std::unique_ptr<Admin> admin_;
};

}  // namespace
