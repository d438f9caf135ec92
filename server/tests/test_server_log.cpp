// log/vexa.log stays bounded however long the server runs and whatever its clients do: it is
// moved aside at log_max_size while many processes write to it, and a refusal that a client
// repeats at will is written once, not once per request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "table_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;

namespace {

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

// Four connections trace every request (debug_log) at once, about twenty times the bound in
// all: the log and the one moved aside each stay near the bound, and every line in them is
// whole (a process that wrote on after another moved the log follows it at its next flush).
TEST(ServerLog, IsMovedAsideAtItsBoundWhileConnectionsWriteAtOnce) {
  constexpr int kBoundKiB = 64;
  ServerHome server("log_max_size = " + std::to_string(kBoundKiB) +
                    "\n"
                    "debug_log\n"
                    "alias = people data/people.dbf\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  ASSERT_TRUE(server.start());

  constexpr int kClients = 4, kRequests = 1500;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&] {
      RawClient client;
      if (!client.connect_tcp(server.port()) || client.login(current_user()) != 0) {
        failures++;
        return;
      }
      if (client.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1) failures++;
      for (int i = 0; i < kRequests; i++)
        if (client.request(CMD_RECORD_COUNT, 1).h.Parm2 != 2) failures++;
      client.close_socket();
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Slack for what one process buffered and wrote before its next flush saw the bound.
  constexpr int64_t kBound = kBoundKiB * 1024, kSlack = 16 * 1024;
  const std::string log = server.path("log/vexa.log"), old = server.path("log/vexa.log.1");
  ASSERT_GT(file_size(old), 0) << "never moved aside";
  EXPECT_LE(file_size(log), kBound + kSlack);
  EXPECT_LE(file_size(old), kBound + kClients * kSlack);
  for (const std::string& path : {log, old}) {
    std::istringstream lines(read_file(path));
    std::string line;
    int traced = 0;
    const std::string trace = "Command " + std::to_string(CMD_RECORD_COUNT) + " Conn=";
    while (std::getline(lines, line)) {
      // A trace line names its command; no line holds the start of another.
      if (line.rfind(trace, 0) == 0) traced++;
      EXPECT_LE(count_of(line, "Command "), 1u) << path << ": " << line;
    }
    EXPECT_GT(traced, 100) << path;
  }
  // The server still logs after the moves: a new connection's lines arrive.
  RawClient late;
  ASSERT_TRUE(late.connect_tcp(server.port()));
  ASSERT_EQ(late.login(current_user()), 0);
  ASSERT_EQ(late.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  late.close_socket();
  EXPECT_LE(file_size(log), kBound + kSlack);
}

// A client that sends the same refused request again and again does not grow the log with
// it: EXCHANGE and NEW_ALIAS refusals, a thousand of each.
TEST(ServerLog, ARefusalAClientRepeatsIsWrittenOnce) {
  const std::string user = current_user();
  ServerHome server(
      "alias = people data/people.dbf\n"
      "alias = other data/other.dbf\n"
      "exchange_allow = " +
      user + "\ncreate_allow = " + user + "\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(make_people(server.path("data/other.dbf"), {{"A", 1}}));
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_TRUE(c.connect_tcp(server.port()));
  ASSERT_EQ(c.login(user), 0);
  const int64_t before = file_size(server.path("log/vexa.log"));
  struct Case {
    int32_t command;
    const char* alias;
    const char* file;
    int32_t code;
  } cases[] = {
      {CMD_EXCHANGE, "people", "data/other.dbf", ERR_ALIAS_FILE_TAKEN},  // another alias's file
      {CMD_NEW_ALIAS, "pnew", "data/other.dbf", ERR_ALIAS_FILE_TAKEN},   // the same for a new one
  };
  for (const Case& k : cases) {
    for (int i = 0; i < 1000; i++) {
      Reply r = c.request(k.command, 0, 0, 0, k.alias, k.file);
      ASSERT_EQ(r.h.Command, -1) << k.alias << " " << k.file;
      if (k.code) {
        ASSERT_EQ(r.h.Parm1, k.code);
      }
    }
  }
  ASSERT_TRUE(c.sync());
  const std::string log = read_file(server.path("log/vexa.log"));
  // Both refusals are the same warning: written once for the two thousand.
  EXPECT_EQ(count_of(log, "not moved to data/other.dbf"), 1u) << log;
  // A few lines at most, where a line per refusal would be some 100 KB.
  EXPECT_LT(file_size(server.path("log/vexa.log")) - before, 4096) << log;
  c.close_socket();
}
