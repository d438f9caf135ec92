// REGISTER_EVENT and RAISE_EVENT against a real server: a configured event reaches every
// other logged-in connection once, an unconfigured one reaches nobody.
#include <gtest/gtest.h>

#include <memory>

#include "server_harness.h"

using namespace harness;

namespace {

// One server for the suite; every test gets four fresh connections, made once the
// workers of the previous test's connections have left their slots.
class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Server>("event = ping\nevent = reload\n");
    if (!server_->start()) server_.reset();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server_ != nullptr);
    ASSERT_TRUE(server_->wait_no_connections());
    for (auto& c : clients_) {
      ASSERT_TRUE(c.connect_tcp(server_->port()));
      ASSERT_EQ(c.login(), 0);
    }
  }
  void TearDown() override {
    for (auto& c : clients_) c.close_socket();
  }
  void send_event_request(Client& c, int32_t command, const char* name, int32_t parm1 = 0,
                          int32_t recno = 0, const std::string& data = "") {
    PacketHeader h{};
    h.Command = command;
    h.Parm1 = parm1;
    h.Recno = recno;
    header_set_tag(&h, name);
    ASSERT_TRUE(c.send(h, data));
  }
  static std::unique_ptr<Server> server_;
  Client clients_[4];
};
std::unique_ptr<Server> Events::server_;

TEST_F(Events, ConfiguredEventReachesEveryOtherConnectionOnce) {
  send_event_request(clients_[0], CMD_RAISE_EVENT, "ping", 7, 42, "payload");
  for (int i = 1; i < 4; i++) {
    Reply r = clients_[i].receive();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.h.Command, CMD_EVENT) << i;
    EXPECT_STREQ(r.h.Tag, "ping") << i;
    EXPECT_EQ(r.h.Parm1, 7) << i;
    EXPECT_EQ(r.h.Recno, 42) << i;
    EXPECT_EQ(r.h.PktLen, 0) << i;
    // Once: the next packet is the answer to a request.
    EXPECT_TRUE(clients_[i].alive()) << i;
  }
  // The raiser gets nothing, not even a reply.
  EXPECT_TRUE(clients_[0].silent(300));
  EXPECT_TRUE(clients_[0].alive());
}

TEST_F(Events, UnconfiguredEventReachesNobody) {
  send_event_request(clients_[0], CMD_RAISE_EVENT, "nosuch");
  send_event_request(clients_[0], CMD_RAISE_EVENT, "");
  EXPECT_TRUE(clients_[0].alive());
  for (int i = 1; i < 4; i++) EXPECT_TRUE(clients_[i].silent(300)) << i;
}

TEST_F(Events, ConnectionThatHasNotLoggedInGetsNoEvent) {
  Client fresh;
  ASSERT_TRUE(fresh.connect_tcp(server_->port()));
  ASSERT_TRUE(clients_[1].alive());
  send_event_request(clients_[0], CMD_RAISE_EVENT, "reload");
  ASSERT_EQ(clients_[1].receive().h.Command, CMD_EVENT);
  ASSERT_EQ(fresh.login(), 0);  // the first packet it sees is its login reply
  EXPECT_TRUE(fresh.alive());
}

TEST_F(Events, RegisterMarksTheEventsPlaceInTheSlot) {
  send_event_request(clients_[0], CMD_REGISTER_EVENT, "reload");
  send_event_request(clients_[0], CMD_REGISTER_EVENT, "nosuch");
  ASSERT_TRUE(clients_[0].alive());
  SharedView view;
  ASSERT_TRUE(view.attach(server_->key()));
  int registered = 0;
  for (pid_t pid : view.used_pids()) {
    const ConnectionSlot& s = view.slot(view.slot_of(pid));
    if (s.events[1] == EVENT_REGISTERED) registered++;
    EXPECT_EQ(s.events[0], 0);
    EXPECT_EQ(s.events[2], 0);
  }
  EXPECT_EQ(registered, 1);
}

TEST_F(Events, EventPacketsFromTheNetworkAreRefused) {
  send_event_request(clients_[0], CMD_EVENT, "ping");
  EXPECT_TRUE(clients_[0].alive());
  for (int i = 1; i < 4; i++) EXPECT_TRUE(clients_[i].silent(300)) << i;
}

}  // namespace
