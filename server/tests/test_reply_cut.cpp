// A reply cut off in the middle (the worker ended while its client read slowly) ends the
// stream where the cut was: the close notice is sent only between packets, never inside the
// unfinished one, where the client would read its bytes as the reply's data (or, with fewer
// than a header's worth left, take them for the end of the reply).
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "table_fixture.h"

using namespace vexatest;
using harness::SharedView;
using harness::wait_until;

namespace {

// Everything the server sends until it closes the connection (bounded wait).
std::string read_to_end(harness::Client& c) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

TEST(ReplyCut, AWorkerEndedInTheMiddleOfAReplyWritesNoNoticeIntoIt) {
  ServerHome server("alias = people data/people.dbf\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(server.start());
  const std::string memo(12 * 1024 * 1024, 'M');
  {
    RawClient w;
    ASSERT_NO_FATAL_FAILURE(log_in(w, server));
    ASSERT_EQ(w.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(w.request(CMD_SETMEMO, 1, 1, 0, "NOTES", memo).h.Command, 0)
        << server.log_text();
  }
  ASSERT_TRUE(server.wait_no_connections());

  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  // A client that reads nothing until the worker is gone: with a receive buffer of its own
  // size (no growing to tens of megabytes) the reply stops far from its end.
  const int room = 64 * 1024;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ASSERT_TRUE(c.request(CMD_GETMEMO, 1, 1, 0, "NOTES", "", false).ok);
  SharedView view;
  ASSERT_TRUE(view.attach(server.key()));
  std::vector<pid_t> workers;
  ASSERT_TRUE(wait_until([&] { return (workers = view.used_pids()).size() == 1; }));
  // The worker is stopped as the reaper and an operator stop it: SIGTERM, once it is in
  // its write (the client's buffer has filled, and the rest of the reply waits).
  ASSERT_TRUE(wait_until(
      [&] {
        int queued = 0;
        return ioctl(c.fd(), FIONREAD, &queued) == 0 && queued >= room / 2;
      },
      60000));
  usleep(200 * 1000);
  ASSERT_EQ(kill(workers[0], SIGTERM), 0);

  const std::string got = read_to_end(c);
  ASSERT_GE(got.size(), (size_t)PKT_HEADER_SIZE);
  PacketHeader h{};
  header_from_wire(reinterpret_cast<const unsigned char*>(got.data()), &h);
  ASSERT_EQ(h.PktLen, (int32_t)memo.size());
  // Only the reply's own bytes, cut short: nothing past its end, nothing foreign inside.
  EXPECT_LT(got.size(), PKT_HEADER_SIZE + memo.size());
  const size_t data = got.size() - PKT_HEADER_SIZE;
  EXPECT_EQ(got.find_first_not_of('M', PKT_HEADER_SIZE), std::string::npos)
      << data << " data bytes, the first foreign one at "
      << got.find_first_not_of('M', PKT_HEADER_SIZE) - PKT_HEADER_SIZE;
}

}  // namespace
