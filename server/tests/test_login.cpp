// The login over a socket, with the password lookup replaced by a table of test accounts:
// right and wrong passwords, unknown, locked and unreadable accounts, client-sent hashes,
// password-less logins over TCP and over the UNIX-domain socket, the access lists, and the
// password never reaching the log. Each login runs in a forked worker, as in the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "server/daemon/worker.h"
#include "test_config_home.h"
#include "test_login_packets.h"

using vexatest::LoginPacket;
using vexatest::TempHome;

namespace {

const char* kPassword = "s3cret-Pa55";

std::string hash_of(const char* password) {
  crypt_data data{};
  const char* h = crypt_r(password, "$6$vexasalt$", &data);
  return h ? h : "";
}

// uid given to the test user "alice" (the UNIX-socket peer check compares with it).
uid_t alice_uid;

int fake_lookup(const char* user, int, PasswordAccount* out) {
  static const std::string good = hash_of(kPassword);
  std::string hash;
  std::string name = user;
  if (name == "alice")
    hash = good;
  else if (name == "locked")
    hash = "!" + good;
  else if (name == "disabled")
    hash = "*";
  else if (name == "shadowed")
    hash = "x";
  else if (name == "nohash")
    hash = "";
  else
    return 0;
  out->uid = name == "alice" ? alice_uid : 4242;
  out->gid = 4242;
  std::snprintf(out->hash, sizeof out->hash, "%s", hash.c_str());
  return 1;
}

struct Outcome {
  bool replied = false;
  PacketHeader reply{};
  bool closed = false;  // the worker ended the connection
  int status = -1;      // the worker's exit status
};

// A connected pair: `server` for the worker, `client` for the test.
struct SocketPair {
  int server = -1;
  int client = -1;
};

SocketPair tcp_pair() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  SocketPair p;
  p.client = socket(AF_INET, SOCK_STREAM, 0);
  connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  p.server = accept(listener, nullptr, nullptr);
  close(listener);
  TempHome::set_peer("", "localhost", "127.0.0.1");
  return p;
}

SocketPair unix_pair() {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  TempHome::set_peer("", "localhost", "0.0.0.0");
  return {fds[0], fds[1]};
}

// Runs the request through the frame in a forked worker that serves `pair.server`.
Outcome run_login(SocketPair pair, const LoginPacket& p) {
  log_flush();
  pid_t pid = fork();
  if (pid == 0) {
    close(pair.client);
    conn.sock = pair.server;
    vexatest::load_request(p.h, p.data);
    command(test_pkt, 1);
    log_flush();
    _exit(logged_in ? 0 : 3);
  }
  close(pair.server);
  Outcome o;
  std::string data;
  o.replied = vexatest::read_reply(pair.client, &o.reply, &data);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.closed = vexatest::stream_closed(pair.client, 1000);
  close(pair.client);
  return o;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_uid = getuid();
    password_lookup = fake_lookup;
    home_.write("etc/vexalog.tts", std::string(8, '\0'));
    // debug_log traces every request: the password must not show up even then.
    home_.write_conf("debug_log\naccess_allow = alice, locked, disabled, shadowed, nohash\n");
  }
  TempHome home_;
};

struct LoginCase {
  const char* what;
  const char* user;
  int32_t mode;
  std::string password;
  bool tcp;
  int32_t command;  // expected reply Command
  int32_t code;     // expected Parm1
};

TEST_F(LoginTest, PasswordChecksOverTcpAndTheirRefusalCodes) {
  const std::string alice_hash = hash_of(kPassword);
  const LoginCase cases[] = {
      {"right password", "alice", 101, kPassword, true, CMD_LOGIN, 0},
      {"wrong password", "alice", 101, "guess", true, -1, -1007},
      {"password with a prefix of the right one", "alice", 101, "s3cret", true, -1, -1007},
      {"empty password", "alice", 101, "", true, -1, -1007},
      {"unknown user", "mallory", 101, kPassword, true, -1, -1029},
      {"empty user name", "", 101, kPassword, true, -1, -1029},
      {"user name with a line end", "alice\nUser x", 101, kPassword, true, -1, -1029},
      {"locked account", "locked", 101, kPassword, true, -1, -1007},
      {"disabled account", "disabled", 101, "*", true, -1, -1007},
      {"account without hash", "nohash", 101, "", true, -1, -1007},
      {"unreadable shadow hash", "shadowed", 101, "x", true, -1, -1007},
      {"client-sent hash (mode 102)", "alice", 102, alice_hash, true, -1, -1000},
      {"unknown password mode", "alice", 105, kPassword, true, -1, -1000},
      {"no password over TCP", "alice", 0, "", true, -1, -1007},
      {"no password over the UNIX socket from the user itself", "alice", 0, "", false, CMD_LOGIN,
       0},
      {"right password over the UNIX socket", "alice", 101, kPassword, false, CMD_LOGIN, 0},
  };
  for (const LoginCase& c : cases) {
    Outcome o = run_login(c.tcp ? tcp_pair() : unix_pair(),
                          vexatest::make_login(c.user, c.mode, c.password));
    ASSERT_TRUE(o.replied) << c.what;
    EXPECT_EQ(o.reply.Command, c.command) << c.what;
    EXPECT_EQ(o.reply.Parm1, c.code) << c.what;
    if (c.command == CMD_LOGIN) {
      EXPECT_STREQ(o.reply.Tag, c.user) << c.what;  // the user name comes back in clear
      EXPECT_EQ(o.reply.PktLen, 0) << c.what;
      EXPECT_EQ(o.status, 0) << c.what;
    } else {
      EXPECT_TRUE(o.closed) << c.what;  // a refused login ends the connection
      EXPECT_EQ(o.status, 1) << c.what;
    }
  }
  std::string log = home_.log();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(alice_hash), std::string::npos);
  EXPECT_NE(log.find("User alice(localhost:127.0.0.1) logged in:0"), std::string::npos);
  EXPECT_NE(log.find("User mallory(localhost:127.0.0.1) connection refused:-1029"),
            std::string::npos);
  EXPECT_NE(log.find("VEXA has to be run with root privileges"), std::string::npos);
  EXPECT_NE(log.find("User alice?User?x(localhost"), std::string::npos);
}

TEST_F(LoginTest, PasswordlessTcpLoginNeedsTrustForThatUserAtThatHost) {
  home_.write_conf("access_allow = alice\ntrust_allow = alice@127.0.0.1\n");
  Outcome o = run_login(tcp_pair(), vexatest::make_login("alice", 0, ""));
  EXPECT_EQ(o.reply.Command, CMD_LOGIN);
  EXPECT_EQ(o.reply.Parm1, 0);

  home_.write_conf("access_allow = alice\ntrust_allow = bob@127.0.0.1, alice@10.9.9.9\n");
  o = run_login(tcp_pair(), vexatest::make_login("alice", 0, ""));
  EXPECT_EQ(o.reply.Command, -1);
  EXPECT_EQ(o.reply.Parm1, -1007);
}

TEST_F(LoginTest, AccessListsRefuseWith1001AfterARightPassword) {
  home_.write_conf("access_allow = bob, alice@10.9.9.9, @*.example.com\n");
  Outcome o = run_login(tcp_pair(), vexatest::make_login("alice", 101, kPassword));
  EXPECT_EQ(o.reply.Command, -1);
  EXPECT_EQ(o.reply.Parm1, -1001);
  EXPECT_TRUE(o.closed);
}

TEST_F(LoginTest, PasswordlessUnixLoginFromAnotherUserIsRefused) {
  if (getuid() != 0) {
    alice_uid = getuid() + 1;  // the peer (this process) is neither root nor alice
    Outcome o = run_login(unix_pair(), vexatest::make_login("alice", 0, ""));
    EXPECT_EQ(o.reply.Parm1, -1007);
    return;
  }
  // As root: the client is a process running as nobody that claims to be alice.
  alice_uid = 4343;
  std::string path = home_.dir() + "/sock";
  chmod(home_.dir().c_str(), 0755);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  chmod(path.c_str(), 0777);
  listen(listener, 1);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  log_flush();
  pid_t client = fork();
  if (client == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    PacketHeader h{};
    std::string data;
    if (!vexatest::read_reply(s, &h, &data)) _exit(2);
    ssize_t w = write(result[1], &h.Parm1, sizeof h.Parm1);
    _exit(w == sizeof h.Parm1 ? 0 : 2);
  }
  int server = accept(listener, nullptr, nullptr);
  close(listener);
  TempHome::set_peer("", "localhost", "0.0.0.0");
  log_flush();
  pid_t worker = fork();
  if (worker == 0) {
    conn.sock = server;
    LoginPacket p = vexatest::make_login("alice", 0, "");
    vexatest::load_request(p.h, p.data);
    command(test_pkt, 1);
    _exit(logged_in ? 0 : 3);
  }
  close(server);
  int32_t code = 0;
  EXPECT_TRUE(vexatest::read_full(result[0], &code, sizeof code, 10000));
  EXPECT_EQ(code, -1007);
  waitpid(worker, nullptr, 0);
  waitpid(client, nullptr, 0);
  close(result[0]);
  close(result[1]);
}

// The worker reports its engine cache state through its exit status when the connection
// closes: 40 + 2 * (cache running) + (data files cached).
void report_cache_state(int) {
  _exit(40 + 2 * (conn.settings.cache.running ? 1 : 0) + (conn.settings.data_cache_mode ? 1 : 0));
}

// The optimize key of the login pass switches the worker's block cache: read at set-up,
// before the login, it was never seen and every worker ran without the cache.
TEST_F(LoginTest, WorkersBlockCacheFollowsTheOptimizeKey) {
  struct Case {
    const char* what;
    const char* conf;
    int status;
  };
  const Case cases[] = {
      {"optimize = 1 turns the cache on", "optimize = 1\naccess_allow = alice\n", 43},
      {"optimize = 0 leaves it off", "optimize = 0\naccess_allow = alice\n", 40},
      {"no optimize key leaves it off", "access_allow = alice\n", 40},
  };
  for (const Case& c : cases) {
    home_.write_conf(c.conf);
    SocketPair pair = unix_pair();
    log_flush();
    pid_t worker = fork();
    if (worker == 0) {
      close(pair.client);
      server_config.optimize = 0;  // the master's value: the key is a login key
      connection_exit_hook = report_cache_state;
      serve_connection(pair.server, 0);
      _exit(2);
    }
    close(pair.server);
    LoginPacket p = vexatest::make_login("alice", 0, "");
    ASSERT_TRUE(vexatest::send_request(pair.client, p.h, p.data)) << c.what;
    PacketHeader reply{};
    std::string data;
    ASSERT_TRUE(vexatest::read_reply(pair.client, &reply, &data)) << c.what;
    EXPECT_EQ(reply.Command, CMD_LOGIN) << c.what;
    PacketHeader bye{};
    bye.Command = CMD_DISCONNECT;
    EXPECT_TRUE(vexatest::send_request(pair.client, bye, "")) << c.what;
    int status = 0;
    waitpid(worker, &status, 0);
    close(pair.client);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
  }
}

TEST(PasswordMatches, CryptFormsAndFailures) {
  const std::string sha = hash_of("pw");
  struct Case {
    const char* what;
    std::string password;
    std::string hash;
    int expected;
  } cases[] = {
      {"sha-512 right", "pw", sha, 1},
      {"sha-512 wrong", "pW", sha, 0},
      {"locked with !", "pw", "!" + sha, 0},
      {"disabled with *", "pw", "*", 0},
      {"empty hash", "pw", "", 0},
      {"crypt failure string", "pw", "*0", 0},
      {"hash that crypt does not know", "pw", "$99$zz$abc", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(password_matches(c.password.c_str(), c.hash.c_str()), c.expected) << c.what;
  crypt_data data{};
  const char* yes = crypt_r("pw", "$y$j9T$vexasaltvexasalt$", &data);
  if (yes && yes[0] == '$') {  // yescrypt, Debian's default hash
    std::string y = yes;
    EXPECT_EQ(password_matches("pw", y.c_str()), 1);
    EXPECT_EQ(password_matches("px", y.c_str()), 0);
  }
}

}  // namespace
