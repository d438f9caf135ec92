// A master that runs out of descriptors must neither spin nor flood its log: a connection
// that cannot be taken is dropped, the shortage is logged once, and the server serves again
// as soon as descriptors come back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>
#include <sstream>

#include "server_harness.h"

using harness::Client;
using harness::Server;
using harness::wait_until;

namespace {

// The lowest descriptor number the process does not have open.
int lowest_free_fd(pid_t pid) {
  std::set<int> open_fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') open_fds.insert(std::atoi(e->d_name));
  closedir(d);
  int n = 0;
  while (open_fds.count(n)) n++;
  return n;
}

// User plus system CPU time of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(MasterDescriptors, ShortageDropsTheConnectionLogsOnceAndServesWhenDescriptorsReturn) {
  Server s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.wait_no_connections());
  const pid_t master = s.master();

  // Every descriptor number the master could take next is out of its reach.
  rlimit old{};
  ASSERT_EQ(prlimit(master, RLIMIT_NOFILE, nullptr, &old), 0);
  const int limit = lowest_free_fd(master);
  ASSERT_GT(limit, 0);
  rlimit tight = old;
  tight.rlim_cur = (rlim_t)limit;
  ASSERT_EQ(prlimit(master, RLIMIT_NOFILE, &tight, nullptr), 0);

  const long ticks_before = cpu_ticks(master);
  Client turned_away;
  ASSERT_TRUE(turned_away.connect_tcp(s.port()));
  // The client is told at once (the connection closed), not left in the backlog.
  EXPECT_TRUE(turned_away.closed_by_server(10000));
  EXPECT_TRUE(s.log_has("Cannot accept connections"));
  // More clients during the shortage: still one line for the episode, and no spinning.
  for (int i = 0; i < 3; i++) {
    Client more;
    ASSERT_TRUE(more.connect_tcp(s.port()));
    EXPECT_TRUE(more.closed_by_server(10000));
  }
  const long ticks_after = cpu_ticks(master);
  EXPECT_EQ(count_of(s.log_text(), "Cannot accept connections"), 1u) << s.log_text();
  // A loop that polled a readable listener without taking the connection would use
  // about a CPU for the seconds above; a waiting master uses next to nothing.
  EXPECT_LT(ticks_after - ticks_before, sysconf(_SC_CLK_TCK) / 2);

  // Descriptors come back: the next client is served, and the end of the episode is logged.
  ASSERT_EQ(prlimit(master, RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        Client c;
        return c.connect_tcp(s.port()) && c.login() == 0 && c.alive();
      },
      15000));
  EXPECT_TRUE(s.log_has("Accepting connections again"));
  EXPECT_EQ(count_of(s.log_text(), "VEXADNET:Error in accept"), 0u);
}

}  // namespace
