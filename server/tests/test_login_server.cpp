// Logins against a running vexad: a real system account (created with useradd and chpasswd
// when the tests run as root, removed afterwards), the refusal codes, password-less logins
// over TCP and the UNIX socket, access-list patterns, the shutdown right, and the requests
// that a connection may not send before its login or at all.
#include <gtest/gtest.h>

#include <shadow.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server_harness.h"
#include "test_login_packets.h"
#include "util/vexaerr_codes.h"

namespace {

const char* kPassword = "Vx-t3st-pass";

// A system account for the duration of a test.
class TestAccount {
 public:
  TestAccount() : name_("vxt" + std::to_string(getpid() % 100000)) {
    run("userdel " + name_);
    ok_ = run("useradd -M -N -s /usr/sbin/nologin " + name_) &&
          run("echo '" + name_ + ":" + kPassword + "' | chpasswd");
  }
  ~TestAccount() { run("userdel " + name_); }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool lock() const { return run("usermod -L " + name_); }
  std::string stored_hash() const {
    const spwd* sp = getspnam(name_.c_str());
    return sp && sp->sp_pwdp ? sp->sp_pwdp : "";
  }

 private:
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string name_;
  bool ok_ = false;
};

// Logs in on a fresh TCP connection; the reply's code (0 accepted, -1009 no reply).
int32_t login_code(harness::Client& c, const std::string& user, int32_t mode,
                   const std::string& password) {
  vexatest::LoginPacket p = vexatest::make_login(user.c_str(), mode, password);
  if (!c.send(p.h, p.data)) return -1009;
  harness::Reply r = c.receive();
  if (!r.ok) return -1009;
  return r.h.Command == REPLY_ERROR ? r.h.Parm1 : 0;
}

int32_t tcp_login(const harness::Server& s, const std::string& user, int32_t mode,
                  const std::string& password, bool* closed = nullptr) {
  harness::Client c = s.connect();
  int32_t code = login_code(c, user, mode, password);
  if (closed) *closed = c.closed_by_server(5000);
  return code;
}

TEST(LoginServer, RealAccountPasswordsCodesTrustAndShutdownRight) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to create a system account";
  TestAccount account;
  ASSERT_TRUE(account.ok());
  const std::string user = account.name();
  harness::Server server("shadow = 1\naccess_allow = " + user + "\n", true);
  ASSERT_TRUE(server.start());

  // Right and wrong passwords, an unknown user, a client-sent hash.
  harness::Client first = server.connect();
  EXPECT_EQ(login_code(first, user, 101, kPassword), 0);
  harness::Client second = server.connect();
  EXPECT_EQ(login_code(second, user, 101, kPassword), 0);  // two connections, two slots
  EXPECT_TRUE(first.alive());
  EXPECT_TRUE(second.alive());
  bool closed = false;
  EXPECT_EQ(tcp_login(server, user, 101, "wrong", &closed), -1007);
  EXPECT_TRUE(closed);
  EXPECT_EQ(tcp_login(server, "nosuchvxuser", 101, kPassword), -1029);
  std::string hash = account.stored_hash();
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(tcp_login(server, user, 102, hash), -1000);

  // Without a password: refused over TCP, accepted over the UNIX socket from root.
  EXPECT_EQ(tcp_login(server, user, 0, ""), -1007);
  harness::Client local;
  ASSERT_TRUE(local.connect_unix(server.socket_path()));
  EXPECT_EQ(login_code(local, user, 0, ""), 0);

  // The account may not stop the server; the server goes on.
  harness::Reply r = first.request(CMD_SHUTDOWN, (int32_t)getuid());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -1013);
  EXPECT_TRUE(second.alive());

  // Trusted by the configuration: password-less over TCP works for that user at that host.
  server.write_conf("shadow = 1\naccess_allow = " + user + "\ntrust_allow = " + user +
                    "@127.0.0.1\n");
  EXPECT_EQ(tcp_login(server, user, 0, ""), 0);

  // Access-list patterns: user@host, @*.suffix, and none that matches.
  server.write_conf("access_allow = " + user + "@127.0.0.1\n");
  EXPECT_EQ(tcp_login(server, user, 101, kPassword), 0);
  server.write_conf("access_allow = " + user + "@10.1.1.1, other\n");
  EXPECT_EQ(tcp_login(server, user, 101, kPassword), -1001);
  server.write_conf("access_allow = @*host\n");  // 127.0.0.1 is "localhost"
  EXPECT_EQ(tcp_login(server, user, 101, kPassword), 0);

  // A locked account never matches, even with the right password.
  server.write_conf("access_allow = " + user + "\n");
  ASSERT_TRUE(account.lock());
  EXPECT_EQ(tcp_login(server, user, 101, kPassword), -1007);

  std::string log = server.log_text();
  EXPECT_EQ(log.find(kPassword), std::string::npos);

  // The server's own user may stop it.
  harness::Client owner = server.connect_logged_in();
  ASSERT_TRUE(owner.send(PacketHeader{0, 0, CMD_SHUTDOWN, 0, 0, 0, {}}, ""));
  pid_t master = server.master();
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(master); }, 15000));
  EXPECT_TRUE(server.log_has("Attempt to shutdown server userid=0"));
}

TEST(LoginServer, RequestsBeforeLoginAndInternalCodesFromTheNetwork) {
  harness::Server server("", false, {{"VEXAREAP", "6"}});
  ASSERT_TRUE(server.start());

  // Before the login: one error reply, then the connection ends.
  harness::Client early = server.connect();
  harness::Reply r = early.request(CMD_ALIAS_LIST);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -1030);
  EXPECT_TRUE(early.closed_by_server(5000));

  // A connection that never logs in is closed after the worker's wait.
  harness::Client idle = server.connect();
  EXPECT_TRUE(idle.closed_by_server(15000));

  // Logged in: internal codes are refused (answered or dropped as their kind is), and the
  // connection goes on.
  harness::Client c = server.connect_logged_in();
  ASSERT_TRUE(c.alive());
  for (int32_t code : {102, 104, 106, 107, 115, 116, 117, 129, 3}) {
    r = c.request(code, 1);
    ASSERT_TRUE(r.ok) << code;
    EXPECT_EQ(r.h.Parm1, -1011) << code;
  }
  for (int32_t code : {549, 601, 602}) {
    PacketHeader h{};
    h.Command = code;
    h.Parm1 = 1;
    header_set_tag(&h, "x");
    ASSERT_TRUE(c.send(h, "data"));
    EXPECT_TRUE(c.silent(300)) << code;
  }
  EXPECT_TRUE(c.alive());
}

// A refused login ends the connection, also a second login on a connection that is logged
// in already: the client hears the refusal first, and the server serves others on.
TEST(LoginServer, RefusedSecondLoginIsAnsweredThenEndsTheConnection) {
  harness::Server server;
  ASSERT_TRUE(server.start());
  harness::Client c = server.connect_logged_in();
  ASSERT_TRUE(c.alive());
  EXPECT_EQ(login_code(c, "vx-nobody-here", 101, "x"), ERR_UNKNOWN_USER);
  EXPECT_TRUE(c.closed_by_server(5000));
  harness::Client other = server.connect_logged_in();
  harness::Reply r = other.request(CMD_NOOP);
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.h.Command, REPLY_ERROR);
}

// Anyone who reaches the port could hold every connection slot without logging in: a
// login header that stalls before its data, or a client that sends one byte now and then.
// The whole login (header, data and check) is due within the worker's wait (2 s with a
// reaping interval of 6 s): both lose their slots then, and another client's login
// succeeds while they still try.
TEST(LoginServer, StalledAndDribblingLoginsLoseTheirSlotsWithinTheWait) {
  harness::Server server("", false, {{"VEXAREAP", "6"}, {"VEXASLOTS", "3"}});  // two client slots
  ASSERT_TRUE(server.start());
  PacketHeader h{};
  h.Command = CMD_LOGIN;
  h.PktLen = 100;
  unsigned char wire[PKT_HEADER_SIZE];
  header_to_wire(&h, wire);

  harness::Client stalled = server.connect();
  ASSERT_TRUE(stalled.send_raw(wire, sizeof wire));  // and never the 100 data bytes
  harness::Client dribbler = server.connect();
  std::atomic<bool> stop{false};
  std::thread drip([&] {  // one byte every 250 ms: 10 s for the header alone
    for (size_t i = 0; i < sizeof wire && !stop; i++) {
      if (!dribbler.send_raw(wire + i, 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  const auto started = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - started < std::chrono::seconds(8)) {
    harness::Client c;
    served = c.connect_tcp(server.port()) && c.login() == 0 && c.alive();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(served) << "no login within 8 s while two clients held the slots";
  EXPECT_TRUE(stalled.closed_by_server(5000));
  EXPECT_TRUE(dribbler.closed_by_server(5000));
  stop = true;
  drip.join();
}

}  // namespace
