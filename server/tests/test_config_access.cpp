// Access lists: one pattern against a user and peer, and the access keys of the login pass
// (verdict, permissions, marks, the internal-login rule).
#include <gtest/gtest.h>

#include <string>

#include "server/config/access.h"
#include "test_config_home.h"

using vexatest::TempHome;

namespace {

uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST(MatchAccess, PatternsAgainstUsersAndPeers) {
  struct Case {
    const char* pattern;
    const char* user;
    const char* host;
    const char* addr;
    int expected;
  } cases[] = {
      {"joe", "joe", "db.example.com", "10.0.0.5", 1},
      {"  joe  ", "joe", "db.example.com", "10.0.0.5", 1},
      {"bob", "joe", "db.example.com", "10.0.0.5", 0},
      {"Joe", "joe", "db.example.com", "10.0.0.5", 0},  // exact case
      {"joe@127.0.0.1", "joe", "localhost", "127.0.0.1", 1},
      {"joe@127.0.0.1", "joe", "db.example.com", "10.0.0.5", 0},
      {"joe@127.0.0.1", "bob", "localhost", "127.0.0.1", 0},
      {"@127.0.0.1", "anyone", "localhost", "127.0.0.1", 1},
      {"@*.example.com", "anyone", "db.example.com", "10.0.0.5", 1},
      {"@*.example.com", "anyone", "example.com.evil.net", "10.0.0.5", 0},
      {"joe@*.example.com", "bob", "db.example.com", "10.0.0.5", 0},
      {"joe@*.example.com", "joe", "db.example.com", "10.0.0.5", 1},
      {"*", "*", "localhost", "0.0.0.0", 1},  // "*" is a user called "*"
      {"*", "joe", "localhost", "0.0.0.0", 0},
      {"@", "joe", "localhost", "0.0.0.0", 0},
      {"", "joe", "localhost", "0.0.0.0", 0},
      {"joe@localhost", "joe", "localhost", "0.0.0.0", 1},    // UNIX-socket peer
      {"joe@localhost", "joe", "localhost", "127.0.0.1", 1},  // TCP loopback
      {"joe@no-such-host.invalid", "joe", "localhost", "127.0.0.1", 0},
      {"joe@", "joe", "localhost", "127.0.0.1", 1},
  };
  // On a failure, the message prints the whole triple so the failing row can be found.
  for (const auto& c : cases) {
    AccessPeer peer{c.user, c.host, ip(c.addr)};
    EXPECT_EQ(match_access_peer(c.pattern, &peer), c.expected)
        << c.pattern << " vs " << c.user << "@" << c.host << "/" << c.addr;
  }
}

// These are the reply header's Command and Parm1 after a login pass: 0 admits, and -1 with -1001
// refuses.
struct Verdict {
  int32_t command;
  int32_t parm1;
};

// The peer is set before the pass, because the pass matches every pattern against it. Mode 10 runs
// the connection's login pass rather than the master's start-up pass.
Verdict login_pass(TempHome& home, const char* user, const char* conf) {
  TempHome::set_peer(user, "ws1.example.com", "10.1.2.3");
  home.write_conf(conf);
  vexatest::read_conf(10);
  return {test_pkt.h.Command, test_pkt.h.Parm1};
}

// bob is not named, but his host ws1.example.com matches "@*.example.com". The second pass reuses
// the same file and changes only the host, so the refusal comes from the host alone.
TEST(AccessKeys, AccessAllowDecidesTheLogin) {
  TempHome home;
  const char* conf = "access_allow = alice, @*.example.com\n";
  Verdict v = login_pass(home, "bob", conf);
  EXPECT_EQ(v.command, 0);  // from a host of the domain
  TempHome::set_peer("bob", "elsewhere.net", "10.1.2.3");
  vexatest::read_conf(10);
  EXPECT_EQ(test_pkt.h.Command, -1);
  EXPECT_EQ(test_pkt.h.Parm1, -1001);
}

// The file has no access_allow line, so even a user with no other restriction is refused.
TEST(AccessKeys, NoAccessLineRefusesWith1001) {
  TempHome home;
  Verdict v = login_pass(home, "alice", "alias a = a\n");
  EXPECT_EQ(v.command, -1);
  EXPECT_EQ(v.parm1, -1001);
}

// trust_allow is checked against alice together with her host ws1.example.com. The second pass
// must recompute every flag, because the file grants bob exchange but not create or trust.
TEST(AccessKeys, PermissionsFollowTheirPatternsAndDoNotOutliveALogin) {
  TempHome home;
  const char* conf =
      "access_allow = alice, bob\ncreate_allow = alice\nexchange_allow = bob, alice\n"
      "drop_allow = carol\ntrust_allow = alice@*.example.com\n";
  login_pass(home, "alice", conf);
  EXPECT_EQ(server_config.create_allow, 1);
  EXPECT_EQ(server_config.exchange_allow, 1);
  EXPECT_EQ(server_config.drop_allow, 0);
  EXPECT_EQ(server_config.trusted, 1);
  // The same process logging in again as someone else keeps none of alice's rights.
  login_pass(home, "bob", conf);
  EXPECT_EQ(server_config.create_allow, 0);
  EXPECT_EQ(server_config.exchange_allow, 1);
  EXPECT_EQ(server_config.trusted, 0);
}

// Each mark key takes an alias and then patterns. read_only marks matching users only,
// read_only_except marks everyone except the match, and open_deny marks matching users.
TEST(AccessKeys, MarksForMatchingAndForOtherUsers) {
  const char* conf =
      "access_allow = alice, bob\n"
      "alias t1 = t1\nalias t2 = t2\nalias t3 = t3\n"
      "read_only = t1, alice\nread_only_except = t2, alice\nopen_deny = t3, bob\n";
  TempHome home;
  login_pass(home, "alice", conf);
  EXPECT_EQ(find_alias("t1")->marks, ALIAS_READ_ONLY);
  EXPECT_EQ(find_alias("t2")->marks, 0);
  EXPECT_EQ(find_alias("t3")->marks, 0);
  login_pass(home, "bob", conf);
  EXPECT_EQ(find_alias("t1")->marks, 0);
  EXPECT_EQ(find_alias("t2")->marks, ALIAS_READ_ONLY);
  EXPECT_EQ(find_alias("t3")->marks, ALIAS_OPEN_DENIED);
}

// The flag is cleared before the checks, so a failing check cannot leave later tests logging in
// internally. The empty user matches none of the "nobody" patterns. Even so, open_deny_except,
// which would mark any other user, leaves no mark.
TEST(AccessKeys, InternalLoginIsAdmittedWithoutRightsOrMarks) {
  TempHome home;
  internal_login = 1;
  Verdict v = login_pass(home, "",
                         "access_allow = nobody\ncreate_allow = nobody\nalias t = t\n"
                         "open_deny = t, nobody\nopen_deny_except = t, nobody\n");
  internal_login = 0;
  EXPECT_EQ(v.command, 0);
  EXPECT_EQ(server_config.create_allow, 0);
  // ASSERT stops the test here, so the dereference below never reads a null alias.
  ASSERT_NE(find_alias("t"), nullptr);
  EXPECT_EQ(find_alias("t")->marks, 0);
}

}  // namespace
