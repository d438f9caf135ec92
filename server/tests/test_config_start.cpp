// A server whose etc/vexa.conf is malformed does not start, and says why in its log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "server_harness.h"

namespace {

TEST(ConfigStart, MalformedFileStopsTheStartWithTheLineInTheLog) {
  harness::Server server("flush_count = 99999999999\n");
  EXPECT_EQ(server.run(), 1);  // the process the caller started tells of the refusal
  EXPECT_TRUE(server.log_has(
      "ERROR: Number out of range in etc/vexa.conf line 3: flush_count = 99999999999"));
  EXPECT_TRUE(harness::wait_until([&] { return !server.ipc_exists(); }));
  harness::Client c;
  EXPECT_FALSE(c.connect_tcp(server.port()));
}

// An administrator's typo in a number neither stops the server nor locks anyone out.
TEST(ConfigStart, TextAfterANumberStartsTheServerAndLetsClientsIn) {
  harness::Server server("flush_count = 5x\nschedule_interval = 3 minutes\n");
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.log_has(
      "WARNING: Text after the number in etc/vexa.conf line 4: schedule_interval = 3 minutes"));
  harness::Client c;
  ASSERT_TRUE(c.connect_tcp(server.port()));
  EXPECT_EQ(c.login(), 0);
  EXPECT_TRUE(
      server.log_has("WARNING: Text after the number in etc/vexa.conf line 3: flush_count = 5x"));
}

// VEXALISTEN names the one address to bind. A value that is no IPv4 address stops the
// start with the reason in the log, rather than opening every interface.
TEST(ConfigStart, VexalistenBindsItsAddressOnlyAndAnythingElseStopsTheStart) {
  for (const char* bad : {"localhost", "127.1", "::1", "127.0.0.1 ", "0.0.0.0.0"}) {
    SCOPED_TRACE(bad);
    harness::Server server("", false, {{"VEXALISTEN", bad}});
    EXPECT_EQ(server.run(), 0);
    EXPECT_TRUE(server.log_has(std::string("VEXALISTEN ") + bad + " is no IPv4 address"));
    EXPECT_TRUE(harness::wait_until([&] { return !server.ipc_exists(); }));
    harness::Client c;
    EXPECT_FALSE(c.connect_tcp(server.port()));
  }
  harness::Server server("", false, {{"VEXALISTEN", "127.0.0.2"}});
  EXPECT_EQ(server.run(), 0);
  ASSERT_TRUE(server.adopt_master());
  auto reaches = [&](const char* address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    inet_pton(AF_INET, address, &a.sin_addr);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };
  EXPECT_TRUE(harness::wait_until([&] { return reaches("127.0.0.2"); }));
  EXPECT_FALSE(reaches("127.0.0.1"));
  EXPECT_TRUE(server.stop());
}

// Runs a shell command, bounded by `timeout`; its output (standard output and error) and
// its exit status.
std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout -k 5 120 bash -c '" + command + "' 2>&1").c_str(), "r");
  if (!p) return {out, -1};
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A start refused for its configuration: the process the caller started exits 1 with one
// line on its standard error (the log has the details), and lets go of the caller's
// streams, as a server that starts does.
TEST(ConfigStart, ARefusedConfigurationIsToldByTheStartersStatusAndOneLine) {
  harness::Server server("flush_count = 99999999999\n");
  const std::string start = "VEXAHOME=" + server.home() + " " + VEXAD_PATH + " -p" +
                            std::to_string(server.port()) + " -i" + std::to_string(server.key()) +
                            " -u </dev/null";
  const auto [out, status] = shell(start + " | cat; exit ${PIPESTATUS[0]}");
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out.rfind("VEXAD:Configuration refused (", 0), 0u) << out;
  const std::string tail = "), see " + server.home() + "/log/vexa.log\n";
  EXPECT_TRUE(out.size() > tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(server.log_has("Number out of range in etc/vexa.conf line 3"));
}

// The README's start of the sample server, read through a pipe (`run.sh | tee log`): the
// pipe ends once the sample has run, the server keeps running on its own.
TEST(ConfigStart, ThePipedSampleStartReturnsWhileTheServerRuns) {
  char tmpl[] = "/tmp/vexapipedXXXXXX";
  const std::string home = mkdtemp(tmpl);
  const int port = harness::free_port();
  const int key = harness::free_ipc_key();
  const std::string log = home + "/run.log";
  const auto [out, status] =
      shell(std::string("bash ") + VEXA_SOURCE_DIR + "/scripts/serve-sample.sh " + VEXA_BINARY_DIR +
            " " + home + "/home " + std::to_string(port) + " " + std::to_string(key) +
            " 2>&1 | tee " + log + " >/dev/null; exit ${PIPESTATUS[0]}");
  EXPECT_EQ(status, 0) << out << "(124: the pipe never ended)";
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Seek Smith: found record"), std::string::npos) << text;
  std::ifstream pid_file(home + "/home/etc/vexa.pid");
  long pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness::process_alive((pid_t)pid)) << "the server runs on";
  kill((pid_t)pid, SIGTERM);
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive((pid_t)pid); }, 15000));
  for (int k : {key, key + 1}) {
    const int id = shmget(k, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  const int sem = semget(key + 2, 0, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
  EXPECT_EQ(std::system(("rm -rf '" + home + "'").c_str()), 0);
}

}  // namespace
