// The library used wrongly, as applications do: texts it handed out passed back in, names
// too long for their slot, requests over the packet limit, ports out of range, calls
// without a record, and a connection used by a child after fork. Every mistake is refused
// with a registered code, nothing is cut into something else, and the connection stays
// usable. A scripted server gives the exact timing (an event right behind a reply).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/transport.h"
#include "client/vexa.h"
#include "fake_server.h"
#include "util/vexaerr.h"

using fake::header;

namespace {

const std::vector<fake::FieldDef> kPeople = {
    {"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}};
constexpr int32_t kHandle = 2;

// A memo value read from one record and written to another, while an event waits right
// behind the read's reply: the event is read into the packet buffer before the write, and
// the value sent is still the value read.
TEST(Misuse, MemoValuePassedBackIsSentWhole) {
  const std::string memo = "HELLOWORLD";
  fake::Server server([&](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, kHandle, 2);
    conn.next();
    // The reply and an event (with no data) in one write: both arrive together.
    unsigned char wire[2][PKT_HEADER_SIZE];
    PacketHeader reply = header(CMD_GETMEMO);
    reply.PktLen = static_cast<int32_t>(memo.size());
    PacketHeader event = header(CMD_EVENT, 0, 0, 0, "PRICES");
    header_to_wire(&reply, wire[0]);
    header_to_wire(&event, wire[1]);
    std::string both(reinterpret_cast<char*>(wire[0]), PKT_HEADER_SIZE);
    both += memo;
    both.append(reinterpret_cast<char*>(wire[1]), PKT_HEADER_SIZE);
    conn.raw(both.data(), both.size());
    conn.next();
    conn.send(header(0));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  ASSERT_NE(t, nullptr);
  t->recno = 1;
  int32_t length = 0;
  const char* v = vexaMemoValue(t, "NOTES", &length);
  ASSERT_NE(v, nullptr);
  t->recno = 2;
  EXPECT_EQ(vexaReplaceMemo(t, "NOTES", v, length), 0);
  vexaShutdown(s);
  server.finish();
  ASSERT_GE(server.requests.size(), 4u);
  EXPECT_EQ(server.requests[3].h.Command, CMD_SETMEMO);
  EXPECT_EQ(server.requests[3].data, memo);
}

// Names longer than 15 characters are refused before anything is sent; a name of 15 goes.
// The request over the packet limit is refused the same way, and the connection stays.
TEST(Misuse, LongNamesAndOversizedRequestsAreRefusedWithTheConnectionKept) {
  fake::Server server([&](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, kHandle, 2);
    conn.next();
    conn.send(header(0));  // the drop of a 15-character name
    conn.next();
    conn.send(header(0, 0, 2));  // the record count after the refusals
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  ASSERT_NE(t, nullptr);
  const char* const longer = "abcdefghijklmnoXYZ";
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  const FieldSpec fields[] = {{"NAME", 'C', 10, 0}, {}};
  const Case cases[] = {
      {"drop", [&] { return vexaDrop(s, longer) == -1; }},
      {"open", [&] { return vexaOpen(s, longer, 0) == nullptr; }},
      {"create", [&] { return vexaCreate(s, longer, fields, nullptr) == nullptr; }},
      {"create by text", [&] { return vexaCreateDBF(s, longer, "NAME(C:10:0)", "") == nullptr; }},
      {"exchange", [&] { return vexaExchange(s, longer, "/data/x.dbf") == -1; }},
      {"alias definition", [&] { return vexaCreateAliasDef(s, longer, "/data/x.dbf") == -1; }},
      {"memo field", [&] { return vexaReplaceMemo(t, "NOTESNOTESNOTESNOTES", "x", 1) == -1; }},
      {"memo read", [&] { return vexaMemoValue(t, "NOTESNOTESNOTESNOTES", nullptr) == nullptr; }},
      {"event", [&] { return vexaRaiseEvent(s, longer, "x") == -1; }},
      {"register", [&] { return vexaRegisterEvent(s, longer) == -1; }},
      {"procedure", [&] { return vexaCall(s, longer, "", nullptr) == -1; }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(vexaErrno(), ERR_NAME_TOO_LONG) << c.what;
  }
  EXPECT_EQ(vexaDrop(s, " abcdefghijklmno "), 0);
  std::string big(static_cast<size_t>(vexa_client::MAX_REQUEST_DATA) + 1, 'x');
  EXPECT_EQ(vexaReplaceMemo(t, "NOTES", big.data(), static_cast<int32_t>(big.size())), -1);
  EXPECT_EQ(vexaErrno(), ERR_REQUEST_TOO_BIG);
  EXPECT_EQ(vexaReccount(t), 2);  // the connection, its tables and locks are still there
  vexaShutdown(s);
  server.finish();
  ASSERT_EQ(server.requests.size(), 5u);  // login, open, drop, count, disconnect
  EXPECT_STREQ(server.requests[2].h.Tag, "abcdefghijklmno");
}

// Every refusal leaves a code that has a text.
TEST(Misuse, EveryRefusalLeavesACodeWithAText) {
  fake::Server server([&](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, kHandle, 2);
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* what;
    std::function<bool()> call;
    int32_t code;
  };
  const Case cases[] = {
      {"create by text without fields",
       [&] { return vexaCreateDBF(s, "NEW", nullptr, nullptr) == nullptr; }, ERR_PARAMETER},
      {"create by text with empty fields",
       [&] { return vexaCreateDBF(s, "NEW", "", nullptr) == nullptr; }, ERR_PARAMETER},
      {"create without fields", [&] { return vexaCreate(s, "NEW", nullptr, nullptr) == nullptr; },
       ERR_PARAMETER},
      {"update before any record", [&] { return vexaUpdate(t) == -1; }, ERR_NO_RECORD},
      {"delete before any record", [&] { return vexaDelete(t) == -1; }, ERR_NO_RECORD},
      {"recall of record -7", [&] { return vexaRecall(t, -7) == -1; }, ERR_NO_RECORD},
      {"port 100000", [&] { return vexaPort(100000) == -1; }, ERR_PORT},
      {"port -1", [&] { return vexaPort(-1) == -1; }, ERR_PORT},
  };
  const int port = vexaPort(0);
  for (const Case& c : cases) {
    vexa_errno = ERR_LOCKED;  // what an earlier call left
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(vexaErrno(), c.code) << c.what;
    EXPECT_NE(vexaerr_text_of(vexaErrno()), nullptr) << c.what;
  }
  EXPECT_EQ(vexaPort(0), port);
  EXPECT_EQ(vexaPort(65535), 65535);
  vexaPort(port);
  vexaShutdown(s);
  server.finish();
  EXPECT_EQ(server.requests.size(), 3u);  // login, open, disconnect: nothing else was sent
}

// A child made by fork does not use its parent's connection: its calls are refused with a
// code, its shutdown sends nothing, and the parent goes on with its own connection.
TEST(Misuse, ChildAfterForkIsRefusedAndTheParentKeepsItsConnection) {
  fake::Server server([&](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, kHandle, 2);
    conn.next();
    conn.send(header(0, 0, 2));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  ASSERT_NE(t, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    if (vexaReccount(t) != -1 || vexaErrno() != ERR_FORKED) status |= 1;
    if (vexaBegin(s) != -1 || vexaErrno() != ERR_FORKED) status |= 2;
    vexaShutdown(s);
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vexaReccount(t), 2);
  vexaShutdown(s);
  server.finish();
  ASSERT_EQ(server.requests.size(), 4u);  // login, open, count, the parent's disconnect
  EXPECT_EQ(server.requests[2].h.Command, CMD_RECORD_COUNT);
}

}  // namespace
