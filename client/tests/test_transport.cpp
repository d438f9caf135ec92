// Connection, login and packet exchange against a scripted server: framing, byte order,
// the scramble, error replies, events, time-outs and broken or lying servers.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/transport.h"
#include "util/vexaerr.h"
#include "client/vexa.h"
#include "fake_server.h"

using fake::header;

namespace {

// Every call of the event handler lands here, both server events and the library's own notices
// such as ("timeout", "reading"); SetUp clears it so each test sees only its own.
std::vector<std::pair<std::string, std::string>> events;
// The name and data are copied into strings because the texts passed to the handler need not
// outlive the call.
void record_event(const char* name, const char* data) { events.emplace_back(name, data); }

// The login carries the user name cut to ten characters, the same cut vexaUserName makes, so the
// expected tag is the running user's account name cut the same way.
std::string login_name() {
  const passwd* pw = getpwuid(getuid());
  return std::string(pw->pw_name).substr(0, 10);
}

// NAME is ten characters and AGE three digits, so the record text " Smith     042" sent later is
// one byte, then 10, then 3: 14 bytes, the length its header gives.
const std::vector<fake::FieldDef> kPeople = {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}};

class Transport : public ::testing::Test {
 protected:
  // The handler and both time-outs live in library globals that outlive a test, and some tests
  // shorten the time-outs, so each test starts again from 180 and 300 seconds.
  void SetUp() override {
    events.clear();
    vexaEventHandler(record_event);
    vexaWaitTimeout(180);
    vexaReplyTimeout(300);
  }
};

TEST_F(Transport, LoginScramblesUserAndPasswordAndCarriesThePasswordMode) {
  struct Case {
    const char* password;
    int crypted;  // -2: leave the password unset
    int32_t mode;
  };
  // The first case never calls vexaPassword, so the login goes out with empty data and mode 0; the
  // second sets "secret" in plain form and expects mode 101.
  const Case cases[] = {{"", -2, 0}, {"secret", 0, 101}};
  for (const Case& c : cases) {
    if (c.crypted != -2) vexaPassword(c.password, c.crypted);
    fake::Packet login;
    // Here the script receives the login packet itself and answers by echoing its header with
    // Parm1 set to 0, which the connect accepts.
    fake::Server server(
        [&](fake::Connection& conn) {
          login = conn.next();
          PacketHeader reply = login.h;
          reply.Parm1 = 0;
          conn.send(reply);
          conn.wait_for_close();
        },
        false);
    int s = vexaConnect(nullptr);
    ASSERT_GT(s, 0) << vexaErrno();
    // The shutdown comes before finish so the script's wait_for_close returns; `login`, written by
    // the script, is read only after finish.
    vexaShutdown(s);
    server.finish();
    EXPECT_EQ(login.h.Command, CMD_LOGIN);
    // Parm1 of the login carries the socket number that the connect returned.
    EXPECT_EQ(login.h.Parm1, s);
    EXPECT_EQ(login.h.Parm2, c.mode);
    // The last byte of the 16-byte tag stays a terminator, so the unscrambled name reads as a C
    // string.
    EXPECT_EQ(login.h.Tag[15], '\0');
    // Applying the scramble to the received header gives back the plain text, so the test undoes
    // it with the same functions: first the tag, then the data.
    login_scramble_tag(&login.h);
    EXPECT_EQ(std::string(login.h.Tag), login_name());
    login_scramble_data(&login.h, login.data.data(), static_cast<int32_t>(login.data.size()));
    EXPECT_EQ(login.data, c.password);
  }
}

TEST_F(Transport, UserNameAndPasswordAreCutToTheirSlots) {
  // The user name is cut to 10 characters and the password to 29; a null password reads the
  // current one back unchanged, even with crypted set to 1.
  EXPECT_STREQ(vexaUserName("abcdefghijklmno"), "abcdefghij");
  std::string long_password(40, 'p');
  EXPECT_EQ(std::string(vexaPassword(long_password.c_str(), 0)), std::string(29, 'p'));
  EXPECT_EQ(vexaPassword(nullptr, 1), std::string(29, 'p'));
}

// The server refuses a password sent in crypt form, so the library refuses it at once
// with its own code and keeps the password and mode it had.
TEST_F(Transport, CryptedPasswordIsRefusedLocallyAndNothingChanges) {
  // A plain password set first gives the checks below something that must survive each refusal.
  ASSERT_NE(vexaPassword("typed", 0), nullptr);
  for (int crypted : {1, -1, 102}) {
    // Cleared each pass so the check below proves this refusal set the code.
    vexa_errno = 0;
    EXPECT_EQ(vexaPassword("$1$abc$defghijkl", crypted), nullptr) << crypted;
    EXPECT_EQ(vexaErrno(), ERR_CRYPTED_PASSWORD) << crypted;
    EXPECT_STREQ(vexaErr_Text(vexaErrno()), "Encrypted passwords are not accepted");
    EXPECT_STREQ(vexaPassword(nullptr, 0), "typed");
  }
  fake::Packet login;
  fake::Server server(
      [&](fake::Connection& conn) {
        login = conn.next();
        PacketHeader reply = login.h;
        reply.Parm1 = 0;
        conn.send(reply);
        conn.wait_for_close();
      },
      false);
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0) << vexaErrno();
  vexaShutdown(s);
  server.finish();
  // After the refused attempts the login still goes out with the plain mode.
  EXPECT_EQ(login.h.Parm2, LOGIN_PASSWORD_PLAIN);
}

TEST_F(Transport, ScrambleKeyUsesEightBitAddition) {
  PacketHeader h{};
  // 0x10 is what remains of 0xF0 + 0x20 = 0x110 when only eight bits are kept.
  h.Recno = 0x123456F0;
  h.Aux = 0x20;
  EXPECT_EQ(login_scramble_key(&h), 0x10);
}

TEST_F(Transport, RefusedLoginClosesTheSocketWithTheServersCode) {
  fake::Server server(
      [](fake::Connection& conn) {
        fake::Packet login = conn.next();
        PacketHeader reply = login.h;
        // A negative command marks a refusal: the connect fails and vexaErrno takes the code from
        // Parm1.
        reply.Command = -1;
        reply.Parm1 = -1001;
        conn.send(reply);
      },
      false);
  EXPECT_EQ(vexaConnect(nullptr), -1);
  EXPECT_EQ(vexaErrno(), -1001);
}

TEST_F(Transport, PortFromEnvironmentFallsBackTo7979WhenNotANumber) {
  // "abc" is not a port number, so the port falls back to 7979; the one-second reply time-out
  // keeps the attempt short whatever answers on that host.
  setenv("VEXAHOST", "127.0.0.1", 1);
  setenv("VEXAPORT", "abc", 1);
  vexaReplyTimeout(1);
  int s = vexaConnect(nullptr);
  if (s > 0) vexaShutdown(s);
  EXPECT_EQ(vexaPort(0), 7979);
  unsetenv("VEXAPORT");
  EXPECT_EQ(vexaPort(4321), 4321);
}

TEST_F(Transport, UnresolvableHostAndRefusedConnectGiveTheirCodes) {
  // With neither variable set, the host given to vexaConnect is used; names under .invalid never
  // resolve.
  unsetenv("VEXAHOST");
  unsetenv("VEXAPORT");
  EXPECT_EQ(vexaConnect("no-such-host.invalid"), -1);
  EXPECT_EQ(vexaErrno(), -1008);
  // A socket path inside a directory that does not exist makes the connect fail with a code of its
  // own.
  setenv("VEXASOCKET", "/nonexistent-dir/vexa.socket", 1);
  EXPECT_EQ(vexaConnect(nullptr), -1);
  EXPECT_EQ(vexaErrno(), -1007);
  unsetenv("VEXASOCKET");
}

TEST_F(Transport, ConnectsOverTheUnixSocketWithoutAHost) {
  // The process id in the path keeps test runs in parallel from sharing one socket file.
  std::string path = "/tmp/vexa-client-test-" + std::to_string(getpid()) + ".socket";
  fake::Server server(path, [](fake::Connection& conn) {
    fake::Packet p = conn.next();
    conn.send(header(0, 0, 7));  // record count
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0) << vexaErrno();
  // A table built by hand with only a socket and a handle is enough for vexaReccount; the handle
  // goes out as Parm1 of the request.
  ClientTable t{};
  t.socket = s;
  t.handle = 3;
  EXPECT_EQ(vexaReccount(&t), 7);
  vexaShutdown(s);
  server.finish();
  // VEXASOCKET is removed so later tests do not connect to this path.
  unsetenv("VEXASOCKET");
  // requests[0] is the login, so the record count request is the second.
  ASSERT_GE(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[1].h.Command, CMD_RECORD_COUNT);
  EXPECT_EQ(server.requests[1].h.Parm1, 3);
}

TEST_F(Transport, ErrorReplySetsCodeProcedureAndSystemErrno) {
  fake::Server server([](fake::Connection& conn) {
    conn.next();
    // The checks below show the order of header's arguments: command, code, procedure and the
    // server's system errno, which readPkt1 copies into vexa_errno, vexa_procedure and
    // vexaLastErrno.
    PacketHeader h = header(-1, -1024, CMD_OPEN, 17);
    conn.send(h);
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  EXPECT_EQ(vexaOpen(s, "NOSUCH", 0), nullptr);
  EXPECT_EQ(vexaErrno(), -1024);
  EXPECT_EQ(vexa_procedure, CMD_OPEN);
  EXPECT_EQ(vexaLastErrno(), 17);
  // The text joins the message for the code with the name of the call that failed.
  std::string text = vexaErr_Text(vexaErrno());
  EXPECT_NE(text.find("Alias not found"), std::string::npos) << text;
  EXPECT_NE(text.find("vexaOpen"), std::string::npos) << text;
  vexaShutdown(s);
}

TEST_F(Transport, ErrorReplyWithDataKeepsTheStreamInStep) {
  // The error reply carries five data bytes; the client reads all PktLen bytes of it, so the reply
  // to the top starts on a header boundary. Were "SMITH" left behind, it would be read as the
  // start of the next header.
  fake::Server server([](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, 4);
    conn.next();                                 // seek
    conn.send(header(-1, -105, 0, 0), "SMITH");  // error reply that echoes the key
    conn.next();                                 // top
    conn.send(header(0, 14, 0, 1), " Smith     042");
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  ASSERT_NE(t, nullptr);
  vexaSetTag(t, "NAME");
  EXPECT_EQ(vexaSeek(t, "SMITH"), -1);
  EXPECT_EQ(vexaErrno(), -105);
  EXPECT_EQ(vexaTop(t), 0);
  // The field is found by name without regard to case, and "042" reads as 42.
  EXPECT_EQ(vexaLong(vexaField(t, "age")), 42);
  vexaShutdown(s);
}

TEST_F(Transport, EventBeforeReplyGoesToTheHandlerAndTheCallGetsItsReply) {
  fake::Server server([](fake::Connection& conn) {
    conn.next();
    // Two events come before the reply: readPkt1 hands each to the handler and keeps reading until
    // a packet that is not an event. The data of the second is not checked.
    conn.send(header(CMD_EVENT, 0, 0, 0, "PRICES"));
    conn.send(header(CMD_EVENT, 0, 0, 0, "STOCK"), "ignored");
    conn.send(header(0, 0, 12));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable t{};
  t.socket = s;
  EXPECT_EQ(vexaReccount(&t), 12);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "PRICES");
  EXPECT_EQ(events[1].first, "STOCK");
  vexaShutdown(s);
}

// The reply is read with one large receive, which may bring an event that followed it;
// that event is handed to the handler before the next request goes out.
TEST_F(Transport, EventThatCameWithTheReplyIsDeliveredAtTheNextCall) {
  int requests = 0;
  fake::Server server([&](fake::Connection& conn) {
    conn.next();
    requests++;
    std::string both;
    // Both headers are serialised into one buffer of two 40-byte headers, so one receive of the
    // client can take both.
    for (PacketHeader h : {header(0, 0, 7), header(CMD_EVENT, 0, 0, 0, "BEHIND")}) {
      unsigned char wire[PKT_HEADER_SIZE];
      header_to_wire(&h, wire);
      both.append(reinterpret_cast<char*>(wire), sizeof wire);
    }
    conn.raw(both.data(), both.size());  // reply and event in one segment
    conn.next();
    requests++;
    conn.send(header(0, 0, 8));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable t{};
  t.socket = s;
  // The first call returns at the reply; the event stays in the connection's inbox and nothing
  // reaches the handler yet.
  EXPECT_EQ(vexaReccount(&t), 7);
  EXPECT_TRUE(events.empty());
  // The next call finds the inbox not empty and delivers the event before writing its request, so
  // the server still sees only two requests.
  EXPECT_EQ(vexaReccount(&t), 8);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "BEHIND");
  vexaShutdown(s);
  server.finish();
  EXPECT_EQ(requests, 2);
}

TEST_F(Transport, EventBetweenCallsIsDeliveredByThePoll) {
  fake::Server server([](fake::Connection& conn) {
    conn.send(header(CMD_EVENT, 0, 0, 0, "ALARM"));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  // Up to 500 polls 10 ms apart, about five seconds, for the unprompted event; vexaCheckEvent
  // returns 0 while the connection holds.
  for (int i = 0; i < 500 && events.empty(); i++) {
    EXPECT_EQ(vexaCheckEvent(s), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "ALARM");
  vexaShutdown(s);
}

TEST_F(Transport, SilentServerEndsTheCallWithResetAndClosesTheSocket) {
  // With a one-second wait and a two-second reply limit, readPkt1 waits in slices of at most 1000
  // ms: the first ends in a ("timeout", "reading") notice, the second too, and once 2000 ms have
  // passed the call gives up and the socket is closed.
  vexaWaitTimeout(1);
  vexaReplyTimeout(2);
  bool closed = false;
  fake::Server server([&](fake::Connection& conn) {
    conn.next();
    closed = conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable t{};
  t.socket = s;
  EXPECT_EQ(vexaReccount(&t), -1);
  EXPECT_EQ(vexaErrno(), -1009);
  server.finish();
  EXPECT_TRUE(closed);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("timeout"), std::string("reading")));
  // The library never reconnects and never writes to the closed descriptor again.
  EXPECT_EQ(vexaReccount(&t), -1);
  // A call on the closed socket fails with another code and opens no new connection, which
  // has_pending_connection confirms.
  EXPECT_EQ(vexaErrno(), -1030);
  EXPECT_FALSE(server.has_pending_connection());
}

TEST_F(Transport, ServerThatClosesMidReplyGivesResetWithoutReconnecting) {
  struct Case {
    const char* name;
    std::function<void(fake::Connection&)> reply;
    const char* notice;
  };
  // Three ways for the server to stop: before any reply, after 3 of the 40 header bytes, and ten
  // bytes into data the header promised as 100; the last notice names the stage.
  const Case cases[] = {
      {"before the header", [](fake::Connection&) {}, "reading header"},
      {"inside the header", [](fake::Connection& c) { c.raw("\0\0\0", 3); }, "reading header"},
      {"inside the data",
       [](fake::Connection& c) {
         PacketHeader h = header(0, 0, 0, 0);
         h.PktLen = 100;  // ten bytes of a hundred, then the end of the stream
         c.send_with_length(h, "0123456789");
       },
       "reading data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    fake::Server server([&](fake::Connection& conn) {
      conn.next();
      c.reply(conn);
    });
    int s = vexaConnect(nullptr);
    ASSERT_GT(s, 0);
    ClientTable t{};
    t.socket = s;
    EXPECT_EQ(vexaReccount(&t), -1);
    EXPECT_EQ(vexaErrno(), -1009);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), std::make_pair(std::string("error"), std::string(c.notice)));
    // Once closed, the socket is refused by later calls instead of being written to.
    EXPECT_EQ(vexaBegin(s), -1);
    EXPECT_EQ(vexaErrno(), -1030);
    server.finish();
    EXPECT_FALSE(server.has_pending_connection());
  }
}

TEST_F(Transport, ReplyWithImpossibleLengthIsRefusedWithoutAllocating) {
  // A negative length, the largest int32 and one more than the limit are each refused from the
  // header alone, before any buffer is sized; a length equal to the limit passes this check.
  for (int32_t length : {-5, INT32_MAX, vexa_client::MAX_REPLY_LENGTH + 1}) {
    SCOPED_TRACE(length);
    fake::Server server([&](fake::Connection& conn) {
      conn.next();
      PacketHeader h = header(0, 0, 0, 0);
      h.PktLen = length;
      conn.send_with_length(h, "abc");
      conn.wait_for_close();
    });
    int s = vexaConnect(nullptr);
    ASSERT_GT(s, 0);
    ClientTable t{};
    t.socket = s;
    EXPECT_EQ(vexaReccount(&t), -1);
    EXPECT_EQ(vexaErrno(), -1010);
    EXPECT_EQ(vexaCheckEvent(s), -1);  // the socket is gone
  }
}

TEST_F(Transport, HeaderSplitOverManySegmentsIsReadWhole) {
  fake::Server server([](fake::Connection& conn) {
    conn.next();
    // A header with no data, sent one byte every 2 ms: the first receive brings one byte and the
    // rest is gathered by polling until all 40 are in, within the reply time-out.
    PacketHeader h = header(0, 0, 99);
    unsigned char wire[40];
    h.PktLen = 0;
    header_to_wire(&h, wire);
    for (unsigned char b : wire) {
      conn.raw(&b, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable t{};
  t.socket = s;
  EXPECT_EQ(vexaReccount(&t), 99);
  vexaShutdown(s);
}

TEST_F(Transport, HeaderTravelsInNetworkOrder) {
  fake::Server server([](fake::Connection& conn) {
    conn.next();
    conn.send(header(0, 0, 0, 0));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable t{};
  t.socket = s;
  // Each value has four distinct bytes, so a byte out of order on the way shows in the decoded
  // header. The table's record number differs from the one given to vexaLock, so the check on
  // Recno shows which one travels.
  t.handle = 0x01020304;
  t.recno = 0x0A0B0C0D;
  vexaLock(&t, 0x11223344);
  vexaShutdown(s);
  server.finish();
  ASSERT_GE(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[1].h.Parm1, 0x01020304);  // decoded big-endian by the fake
  EXPECT_EQ(server.requests[1].h.Recno, 0x11223344);
  EXPECT_EQ(server.requests[1].h.Command, CMD_LOCK);
}

// Every call that fails says why: a call made without a connection (socket 0, a socket
// that was never connected or is closed) fails with "Not connected", a call on a null
// table with "table not opened". Before, such calls failed with vexaErrno still 0, and a
// script that checked it took a lost write for a done one.
TEST_F(Transport, CallsWithoutAConnectionOrATableFailWithTheirReason) {
  struct Case {
    const char* call;
    std::function<bool()> fails;  // runs the call; true when it reported failure
    int32_t error;
  };
  ClientTable* none = nullptr;
  // Sockets 0 and 77 were never registered by a connect, so each connection call fails before
  // writing. Calls that return nothing report true, leaving only the code to check.
  const Case cases[] = {
      {"vexaOpen", [] { return vexaOpen(0, "PEOPLE", 0) == nullptr; }, ERR_NOT_CONNECTED},
      {"vexaOpen on a closed socket", [] { return vexaOpen(77, "PEOPLE", 0) == nullptr; },
       ERR_NOT_CONNECTED},
      {"vexaBegin", [] { return vexaBegin(0) == -1; }, ERR_NOT_CONNECTED},
      {"vexaCommit", [] { return vexaCommit(0) == -1; }, ERR_NOT_CONNECTED},
      {"vexaAbort",
       [] {
         vexaAbort(0);
         return true;
       },
       ERR_NOT_CONNECTED},
      {"vexaInsert", [] { return vexaInsert(0, "PEOPLE", "NAME", "ZED") == nullptr; },
       ERR_NOT_CONNECTED},
      {"vexaModify", [] { return vexaModify(0, "PEOPLE", "NAME", "ZED") == nullptr; },
       ERR_NOT_CONNECTED},
      {"vexaCreateDBF", [] { return vexaCreateDBF(0, "MADE", "A(C:3)", nullptr) == nullptr; },
       ERR_NOT_CONNECTED},
      {"vexaDrop", [] { return vexaDrop(0, "PEOPLE") == -1; }, ERR_NOT_CONNECTED},
      {"vexaExchange", [] { return vexaExchange(0, "A", "B") == -1; }, ERR_NOT_CONNECTED},
      {"vexaCall", [] { return vexaCall(0, "p", "", nullptr) == -1; }, ERR_NOT_CONNECTED},
      {"vexaRegisterEvent", [] { return vexaRegisterEvent(0, "e") == -1; }, ERR_NOT_CONNECTED},
      {"vexaRaiseEvent", [] { return vexaRaiseEvent(0, "e", "d") == -1; }, ERR_NOT_CONNECTED},
      {"vexaSetOnOff",
       [] {
         vexaSetOnOff(0, 1, 1);
         return true;
       },
       ERR_NOT_CONNECTED},
      {"vexaAliasList", [] { return vexaAliasList(0) == nullptr; }, ERR_NOT_CONNECTED},
      {"vexaCloseall",
       [] {
         vexaCloseall(0);
         return true;
       },
       ERR_NOT_CONNECTED},
      {"vexaGo", [&] { return vexaGo(none, 1) == -1; }, ERR_NOT_OPEN},
      {"vexaSeek", [&] { return vexaSeek(none, "A") == -1; }, ERR_NOT_OPEN},
      {"vexaAppend", [&] { return vexaAppend(none) == -1; }, ERR_NOT_OPEN},
      {"vexaUpdate", [&] { return vexaUpdate(none) == -1; }, ERR_NOT_OPEN},
      {"vexaDelete", [&] { return vexaDelete(none) == -1; }, ERR_NOT_OPEN},
      {"vexaLock", [&] { return vexaLock(none, 1) == -1; }, ERR_NOT_OPEN},
      {"vexaUnlock", [&] { return vexaUnlock(none, 1) == -1; }, ERR_NOT_OPEN},
      {"vexaRecno", [&] { return vexaRecno(none) == -1; }, ERR_NOT_OPEN},
      {"vexaZap", [&] { return vexaZap(none) == -1; }, ERR_NOT_OPEN},
      {"vexaClose",
       [&] {
         vexaClose(none);
         return true;
       },
       ERR_NOT_OPEN},
      {"vexaTaginfo", [&] { return vexaTaginfo(none) == nullptr; }, ERR_NOT_OPEN},
      {"vexaMemoValue", [&] { return vexaMemoValue(none, "M", nullptr) == nullptr; }, ERR_NOT_OPEN},
      {"vexaReplace of an alias not open",
       [] {
         vexaReplace("NOSUCH", "NAME", "x");
         return true;
       },
       ERR_NOT_OPEN},
      {"vexaValue of an alias not open", [] { return vexaValue("NOSUCH", "NAME") == nullptr; },
       ERR_NOT_OPEN},
  };
  for (const Case& c : cases) {
    // Cleared before each call so a code left by the case before cannot pass for this one.
    vexa_errno = 0;
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_EQ(vexaErrno(), c.error) << c.call;
  }
  // The event poll on socket 0 fails as well.
  EXPECT_EQ(vexaCheckEvent(0), -1);
}

TEST_F(Transport, DefaultTimeoutsAreTheWaitAndTheServersRequestLimit) {
  // Set directly so the reads below see known values; 0 and -1 are not positive and only return
  // the setting.
  vexa_client::wait_timeout = 180;
  vexa_client::reply_timeout = 300;
  EXPECT_EQ(vexaWaitTimeout(0), 180);
  EXPECT_EQ(vexaReplyTimeout(-1), 300);
  // Settings are capped at 2000000 seconds: 2000000 × 1000 = 2,000,000,000 ms still fits an int,
  // whose largest value is 2,147,483,647.
  EXPECT_EQ(vexaWaitTimeout(INT32_MAX), 2000000);  // no overflow when counted in ms
  vexaWaitTimeout(180);
}

TEST_F(Transport, ShutdownSendsDisconnectAndFreesTheConnectionsTables) {
  fake::Server server([](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, 4);
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ASSERT_NE(vexaOpen(s, "PEOPLE", 0), nullptr);
  vexaShutdown(s);
  server.finish();
  // After shutdown the alias no longer resolves to a table.
  EXPECT_EQ(vexaTableByName("PEOPLE"), nullptr);
  // The script sees the login, the open and the disconnect, in that order.
  ASSERT_EQ(server.requests.size(), 3u);
  EXPECT_EQ(server.requests[2].h.Command, CMD_DISCONNECT);
}

// The handler is a lambda without captures so it can become the plain function pointer
// additional_handler; it reaches the pipe through this global.
int handler_pipe[2];

TEST_F(Transport, PipeHandlerDisconnectsCallsTheAdditionalHandlerAndExits) {
  fake::Server server([](fake::Connection& conn) { conn.wait_for_close(); });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ASSERT_EQ(pipe(handler_pipe), 0);
  pid_t child = fork();
  // In the child pipeHandler is called directly, not through a signal: it calls the additional
  // handler, which writes the signal number to the pipe, then ends the process with status 1.
  // Status 99 would mean it returned.
  if (child == 0) {
    additional_handler = [](int sig) {
      char c = static_cast<char>(sig);
      (void)!write(handler_pipe[1], &c, 1);
    };
    pipeHandler(SIGPIPE);
    _exit(99);  // never reached
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // Exit status 1 and one byte equal to SIGPIPE in the pipe show that both steps ran in the child.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  char sig = 0;
  EXPECT_EQ(read(handler_pipe[0], &sig, 1), 1);
  EXPECT_EQ(sig, SIGPIPE);
  close(handler_pipe[0]);
  close(handler_pipe[1]);
  vexaShutdown(s);
  server.finish();
  ASSERT_GE(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[1].h.Command, CMD_DISCONNECT);
}

}  // namespace
