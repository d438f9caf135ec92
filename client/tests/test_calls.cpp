// Table, record, memo, procedure and event calls against a scripted server: what each
// call sends, what it does with the reply, and how it refuses a malformed one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/transport.h"
#include "client/vexa.h"
#include "fake_server.h"
#include "util/memory.h"

using fake::header;

namespace {

// Record layout used by every test: byte 0 is the deletion flag, then NAME at 1, AGE at 11, PRICE
// at 14 and NOTES at 20, so the record is 1+10+3+6+10 = 30 bytes. The expected offsets and substr
// positions below follow from this.
const std::vector<fake::FieldDef> kPeople = {
    {"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"PRICE", 'N', 6, 2}, {"NOTES", 'M', 10, 0}};
// Server-side table number the fake OPEN reply carries; requests for the table must echo it in
// Parm1.
constexpr int32_t kHandle = 4;

// Runs `client` against a server that opens PEOPLE and then follows `script`; returns
// every request after the login and the OPEN.
std::vector<fake::Packet> run(const fake::Script& script,
                              const std::function<void(int, ClientTable*)>& client) {
  // The first two requests (login and OPEN) are consumed here before the test's script runs. That
  // is why run() drops them from its result.
  fake::Server server([&](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, kHandle, 3);
    script(conn);
    // Keeps the server side running after the script has sent its last reply, until the client
    // closes.
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  EXPECT_GT(s, 0) << vexaErrno();
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  EXPECT_NE(t, nullptr) << vexaErrno();
  // The client body runs only if OPEN worked, but vexaShutdown still runs, so the server sees the
  // connection end either way.
  if (t) client(s, t);
  vexaShutdown(s);
  server.finish();
  std::vector<fake::Packet> out;
  // Skipping indexes 0 and 1 and every DISCONNECT leaves only what the client body sent. The
  // expected counts below are exact: a call that is refused locally must not show up here.
  for (size_t i = 2; i < server.requests.size(); i++)
    if (server.requests[i].h.Command != CMD_DISCONNECT) out.push_back(server.requests[i]);
  return out;
}

// A script that answers `n` requests with `reply` (header and data).
fake::Script answer(int n, PacketHeader reply, std::string data = "") {
  // Captured by value because the returned script outlives answer()'s arguments. With n = 0 the
  // script reads nothing, so only the login and OPEN are answered.
  return [=](fake::Connection& conn) {
    for (int i = 0; i < n; i++) {
      conn.next();
      conn.send(reply, data);
    }
  };
}

std::string person(const char* name, int age) {
  char buf[64];
  // Builds one PEOPLE record: a blank deletion byte, NAME padded to 10, AGE right-aligned in 3, "
  // 1.50" for PRICE (6 bytes) and 10 blanks for NOTES. For example, person("Smith", 42) is " Smith
  // 42  1.50" followed by 10 blanks. A name longer than 10 is not truncated by %-10s and would
  // shift the later fields.
  std::snprintf(buf, sizeof buf, " %-10s%3d  1.50%10s", name, age, "");
  // Exactly 30 bytes are kept from buf; the snprintf output is longer than that only when the name
  // exceeds 10 characters.
  return std::string(buf, 30);
}

TEST(Open, BuildsTheHandleFromTheReply) {
  run(answer(0, {}), [](int s, ClientTable* t) {
    EXPECT_EQ(t->handle, kHandle);
    EXPECT_EQ(t->reclen, 30);
    EXPECT_EQ(t->reccount, 3);
    // No record has been read yet, so recno starts at -1.
    EXPECT_EQ(t->recno, -1);
    EXPECT_EQ(t->nfields, 4);
    // fields holds nfields+1 entries; the last one is zeroed so it can be walked like a list.
    EXPECT_EQ(t->fields[4].name[0], '\0');  // the closing zeroed entry
    // 14 = 1 (deletion flag) + 10 (NAME) + 3 (AGE).
    EXPECT_EQ(vexaField(t, "PRICE")->offset, 14);
    EXPECT_EQ(vexaField(t, "PRICE")->table, t);
    EXPECT_EQ(std::string(t->record, 30), std::string(30, ' '));
    EXPECT_EQ(vexaDeleted(t), 0);
    EXPECT_STREQ(t->alias, "PEOPLE");
    // Opening an open alias on its connection gives the same handle without a request,
    // counted: the first close leaves it open. A stricter mode than the handle's is
    // refused, never served by the weaker handle.
    EXPECT_EQ(vexaOpen(s, "PEOPLE", OPEN_READ_ONLY), t);
    EXPECT_EQ(t->opens, 2);
    EXPECT_EQ(vexaOpen(s, "PEOPLE", OPEN_EXCLUSIVE), nullptr);
    EXPECT_EQ(vexaErrno(), ERR_OPEN_MODE);
    vexaClose(t);
    EXPECT_EQ(vexaErrno(), 0);
    EXPECT_EQ(t->opens, 1);
    EXPECT_EQ(vexaTableByName("PEOPLE"), t);
    // Lookup by alias is case-sensitive: the table was opened as "PEOPLE".
    EXPECT_EQ(vexaTableByName("people"), nullptr);
    EXPECT_EQ(vexaTableByNo(kHandle), t);
    EXPECT_EQ(vexaFieldinfo(t), t->fields);
  });
}

// The reply gives a record length of 5 while kPeople's fields need 30 bytes. The open must fail
// with -910 and must not leave a registered handle.
TEST(Open, ReplyWithAFieldOutsideTheRecordIsRefused) {
  fake::Server server([](fake::Connection& conn) {
    conn.next();
    // This reply is sent without any login having been answered first, so the server here answers
    // only the OPEN request.
    conn.send(header(kHandle, 5, 0, -1), fake::field_list(kPeople, kHandle));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  EXPECT_EQ(vexaOpen(s, "PEOPLE", 0), nullptr);
  EXPECT_EQ(vexaErrno(), -910);
  EXPECT_EQ(vexaTableByName("PEOPLE"), nullptr);
  vexaShutdown(s);
}

TEST(Taginfo, ReadsTagsOnceAndAsksAgainWhileThereAreNone) {
  TagSpec tag{};
  std::strcpy(tag.name, "BYNAME");
  std::strcpy(tag.expr, "UPPER(NAME)");
  tag.descending = TAGSPEC_DESCENDING;
  // The tag travels as the raw bytes of one TagSpec, so the client parses exactly its own struct
  // layout.
  std::string one(reinterpret_cast<char*>(&tag), sizeof tag);
  auto requests = run(
      [&](fake::Connection& conn) {
        conn.next();
        // A count of 0: vexaTaginfo returns nullptr and caches nothing, so the next call asks
        // again.
        conn.send(header(CMD_TAG_LIST, 0, 0));
        conn.next();
        conn.send(header(CMD_TAG_LIST, 0, 1), one);
      },
      [](int, ClientTable* t) {
        EXPECT_EQ(vexaTaginfo(t), nullptr);
        TagSpec* tags = vexaTaginfo(t);
        ASSERT_NE(tags, nullptr);
        EXPECT_STREQ(tags[0].name, "BYNAME");
        EXPECT_EQ(tags[0].descending, TAGSPEC_DESCENDING);
        EXPECT_EQ(tags[1].name[0], '\0');
        EXPECT_EQ(t->ntags, 1);
        // The third call sends no request, which is why exactly two requests are expected below.
        EXPECT_EQ(vexaTaginfo(t), tags);  // cached
      });
  EXPECT_EQ(requests.size(), 2u);
}

TEST(Taginfo, CountBeyondTheDataIsRefused) {
  // The reply claims three tags but carries only 510 bytes. A count beyond what the data holds is
  // refused with -910 instead of reading past the packet.
  run(answer(1, header(CMD_TAG_LIST, 0, 3), std::string(510, 'x')), [](int, ClientTable* t) {
    EXPECT_EQ(vexaTaginfo(t), nullptr);
    EXPECT_EQ(vexaErrno(), -910);
  });
}

TEST(Records, SeekNeedsATagAndSendsTheKeyWithIt) {
  auto requests = run(answer(1, header(2, 30, 0, 3), person("Smith", 42)), [](int, ClientTable* t) {
    // With no tag set, the seek is refused locally with -330 and nothing is sent. This is why only
    // one request appears below.
    EXPECT_EQ(vexaSeek(t, "SM"), -1);
    EXPECT_EQ(vexaErrno(), -330);
    vexaSetTag(t, "BYNAME");
    // The seek's result (2) comes from the reply's Command. recno is taken from the reply's record
    // number (3), and the record buffer is filled from the reply data.
    EXPECT_EQ(vexaSeek(t, "SM"), 2);
    EXPECT_EQ(t->recno, 3);
    EXPECT_STREQ(vexaStr(vexaField(t, "NAME")), "Smith     ");
  });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].h.Command, CMD_SEEK);
  EXPECT_STREQ(requests[0].h.Tag, "BYNAME");
  EXPECT_EQ(requests[0].h.Parm1, kHandle);
  EXPECT_EQ(requests[0].data, "SM");
}

TEST(Records, PositioningCallsSendTheirFieldsAndKeepTheRightRecno) {
  // All nine calls get the same reply, with record number 7. The checks show which calls adopt the
  // reply's number and which keep their own.
  auto requests = run(answer(9, header(0, 30, 0, 7), person("Jones", 30)), [](int, ClientTable* t) {
    EXPECT_EQ(vexaGo(t, 2), 0);
    EXPECT_EQ(t->recno, 2);  // the requested number, not the reply's
    // The SKIP request carries the current recno (2) and the count (-1 in Parm2); afterwards recno
    // is the reply's 7.
    EXPECT_EQ(vexaSkip(t, -1), 0);
    EXPECT_EQ(t->recno, 7);
    EXPECT_EQ(vexaTop(t), 0);
    EXPECT_EQ(vexaBottom(t), 0);
    EXPECT_EQ(vexaPosition(t), 7);
    EXPECT_EQ(vexaPositionSet(t, 50), 0);
    // Missing expression parts are sent as empty pieces joined by '|'. Here (nullptr, nullptr,
    // "AGE>20") becomes "||AGE>20".
    EXPECT_EQ(vexaLocateFirst(t, nullptr, nullptr, "AGE>20"), 0);
    EXPECT_EQ(vexaLocate(t, "AGE<99", "AGE>20"), 0);
    // This Locate is refused locally with -930 and sends nothing, which is why nine calls give
    // nine requests with DELETE last, at index 8.
    EXPECT_EQ(vexaLocate(t, "x", nullptr), -1);
    EXPECT_EQ(vexaErrno(), -930);
    EXPECT_EQ(vexaDelete(t), 0);
    // After the DELETE reply, the local deletion flag reads as set.
    EXPECT_EQ(vexaDeleted(t), 1);
  });
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].h.Command, CMD_GOTO);
  EXPECT_EQ(requests[0].h.Recno, 2);
  EXPECT_EQ(requests[1].h.Command, CMD_SKIP);
  EXPECT_EQ(requests[1].h.Recno, 2);
  EXPECT_EQ(requests[1].h.Parm2, -1);
  EXPECT_EQ(requests[4].h.Command, CMD_GETPOSITION);
  EXPECT_EQ(requests[5].h.Recno, 50);
  EXPECT_EQ(requests[6].data, "||AGE>20");
  EXPECT_EQ(requests[7].data, "AGE<99|AGE>20");
  EXPECT_EQ(requests[7].h.Recno, 7);
  EXPECT_EQ(requests[8].h.Command, CMD_DELETE);
  EXPECT_EQ(requests[8].h.Recno, 7);
}

TEST(Records, RecordsTravelWholeWithTheirNulBytes) {
  std::string reply = person("Nul", 1);
  // A NUL inside the NAME field must survive both the read and the write, so records are copied by
  // length, never as C strings.
  reply[5] = '\0';
  auto requests = run(
      [&](fake::Connection& conn) {
        conn.next();
        conn.send(header(0, 30, 0, 1), reply);
        conn.next();
        conn.send(header(0, 0, 0, 1));
        conn.next();
        conn.send(header(0, 0, 0, 4));
      },
      [&](int, ClientTable* t) {
        ASSERT_EQ(vexaGo(t, 1), 0);
        EXPECT_EQ(std::string(t->record, 30), reply);
        // Assigning to a field marks the record changed; a successful UPDATE clears the mark.
        vexaAssign(vexaField(t, "AGE"), " 77");
        EXPECT_EQ(t->changed, 1);
        EXPECT_EQ(vexaUpdate(t), 0);
        EXPECT_EQ(t->changed, 0);
        EXPECT_EQ(vexaAppend(t), 0);
        EXPECT_EQ(t->recno, 4);
      });
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].h.Command, CMD_UPDATE);
  EXPECT_EQ(requests[1].h.Recno, 1);
  ASSERT_EQ(requests[1].data.size(), 30u);
  EXPECT_EQ(requests[1].data[5], '\0');
  // Bytes 11..13 are AGE, so the update carries the assigned " 77" in place, next to the untouched
  // NUL at byte 5.
  EXPECT_EQ(requests[1].data.substr(11, 3), " 77");
  EXPECT_EQ(requests[2].h.Command, CMD_APPEND);
  EXPECT_EQ(requests[2].data.size(), 30u);
}

TEST(Records, ShortOrLongRecordRepliesStayInsideTheBuffer) {
  run(
      [](fake::Connection& conn) {
        conn.next();
        // A 4-byte reply for a 30-byte record: the rest of the buffer is filled with blanks.
        conn.send(header(0, 30, 0, 1), " Ann");
        conn.next();
        // A 500-byte reply is cut to reclen. The byte after the record stays NUL, so the buffer
        // holds reclen+1 bytes.
        conn.send(header(0, 30, 0, 2), std::string(500, 'Z'));
      },
      [](int, ClientTable* t) {
        ASSERT_EQ(vexaGo(t, 1), 0);
        EXPECT_EQ(std::string(t->record, 30), " Ann" + std::string(26, ' '));
        ASSERT_EQ(vexaGo(t, 2), 0);
        EXPECT_EQ(std::string(t->record, 30), std::string(30, 'Z'));
        EXPECT_EQ(t->record[30], '\0');
      });
}

TEST(Records, FailedCallLeavesTheHandleAsItWas) {
  // A Command of -1 marks a failed reply whose second header value (-103) becomes vexaErrno.
  run(answer(1, header(-1, -103, 0, 0)), [](int, ClientTable* t) {
    // recno is set by hand so the test can show that a failed skip leaves it, and the record
    // bytes, unchanged.
    t->recno = 2;
    std::string before(t->record, t->reclen);
    EXPECT_EQ(vexaSkip(t, 1), -1);
    EXPECT_EQ(vexaErrno(), -103);
    EXPECT_EQ(t->recno, 2);
    EXPECT_EQ(std::string(t->record, t->reclen), before);
  });
}

TEST(Records, LocksFlushOptionsAndCountsSendTheirCodes) {
  auto requests = run(
      [](fake::Connection& conn) {
        conn.next();
        conn.send(header(0));  // flock
        // FUNLOCK, UNLOCK, FLUSH and ONOFF expect no reply. The script only reads them, and the
        // client must not wait for an answer.
        conn.next();           // funlock: no reply
        conn.next();           // unlock 5
        conn.next();           // flush
        conn.next();           // onoff
        conn.next();
        conn.send(header(0, 0, 11));  // reccount
        conn.next();
        conn.send(header(0));  // recall
        conn.next();
        conn.send(header(-1, -410, 0, 0));  // filter refused
      },
      [](int s, ClientTable* t) {
        EXPECT_EQ(vexaFlock(t), 0);
        EXPECT_EQ(vexaFunlock(t), 0);
        EXPECT_EQ(vexaUnlock(t, 5), 0);
        vexaFlush(t);
        vexaSetOnOff(s, OPTION_SKIP_DELETED, 1);
        EXPECT_EQ(vexaReccount(t), 11);
        EXPECT_EQ(t->reccount, 11);
        // The deletion flag is set locally; a successful RECALL must clear it again.
        t->record[0] = '*';
        EXPECT_EQ(vexaRecall(t, 9), 0);
        EXPECT_EQ(vexaDeleted(t), 0);
        // A refused filter returns the server's error code itself (-410), not -1.
        EXPECT_EQ(vexaSetFilter(t, "AGE >"), -410);
        EXPECT_EQ(vexaErrno(), -410);
      });
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].h.Command, CMD_LOCK);
  // A record number of -1 in LOCK and UNLOCK stands for the whole file, as opposed to record 5 in
  // vexaUnlock(t, 5).
  EXPECT_EQ(requests[0].h.Recno, -1);
  EXPECT_EQ(requests[1].h.Command, CMD_UNLOCK);
  EXPECT_EQ(requests[1].h.Recno, -1);
  EXPECT_EQ(requests[2].h.Recno, 5);
  EXPECT_EQ(requests[3].h.Command, CMD_FLUSH);
  EXPECT_EQ(requests[4].h.Command, CMD_ONOFF);
  EXPECT_EQ(requests[4].h.Parm1, OPTION_SKIP_DELETED);
  EXPECT_EQ(requests[4].h.Parm2, 1);
  EXPECT_EQ(requests[6].h.Recno, 9);
  EXPECT_EQ(requests[7].data, "AGE >");
}

TEST(Records, InsertFillsFieldsByTypeAndAppends) {
  auto requests = run(answer(1, header(0, 0, 0, 4)), [](int s, ClientTable* t) {
    // More values than names: refused locally with -430, so the one request below is the later
    // APPEND.
    EXPECT_EQ(vexaInsert(s, "PEOPLE", "NAME,AGE", "a,b,c"), nullptr);
    EXPECT_EQ(vexaErrno(), -430);
    // Names are matched case-insensitively and trimmed, and the quoted value keeps its comma. NOPE
    // has no field, so its value is dropped. NOTES is a memo, so its 10 bytes stay blank. The call
    // returns the already open handle for PEOPLE.
    EXPECT_EQ(vexaInsert(s, "PEOPLE", "name, PRICE ,NOPE,NOTES", "\"Smith, J\",12.5,x,memo"), t);
    EXPECT_EQ(t->recno, 4);
  });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].h.Command, CMD_APPEND);
  EXPECT_EQ(requests[0].data.substr(1, 10), "Smith, J  ");
  // PRICE is N(6,2), so 12.5 is written right-aligned with two decimals as " 12.50".
  EXPECT_EQ(requests[0].data.substr(14, 6), " 12.50");
  EXPECT_EQ(requests[0].data.substr(20, 10), std::string(10, ' '));
}

TEST(Memo, ReadsAndWritesWithoutLosingThePacketBuffer) {
  // A memo is measured by the returned length, not by NUL, so the embedded NUL must come through.
  std::string memo = std::string("line one\n") + '\0' + "after nul";
  auto requests = run(
      [&](fake::Connection& conn) {
        conn.next();
        conn.send(header(CMD_GETMEMO), memo);
        conn.next();
        conn.send(header(0));
        conn.next();
        conn.send(header(0, 0, 5));
      },
      [&](int, ClientTable* t) {
        // The memo request takes its record number from recno (3), as the Recno check on
        // requests[0] shows.
        t->recno = 3;
        int32_t length = 0;
        const char* text = vexaMemoValue(t, "NOTES", &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, length), memo);
        // An empty replacement is refused without a request, which is why only three requests are
        // recorded.
        EXPECT_EQ(vexaReplaceMemo(t, "NOTES", "", 0), -1);
        std::string big(20000, 'm');
        // 20000 bytes are sent as the SETMEMO data in one request.
        EXPECT_EQ(vexaReplaceMemo(t, "NOTES", big.c_str(), 20000), 0);
        EXPECT_EQ(vexaReccount(t), 5);  // the packet buffer is the library's own again
      });
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_STREQ(requests[0].h.Tag, "NOTES");
  EXPECT_EQ(requests[0].h.Recno, 3);
  EXPECT_EQ(requests[1].h.Command, CMD_SETMEMO);
  EXPECT_EQ(requests[1].data, std::string(20000, 'm'));
}

TEST(Tables, CreateTakesFieldsFromTheReplyAndRefusesWhatTheRequestCannotCarry) {
  const std::vector<fake::FieldDef> created = {
      {"NAME", 'C', 20, 0}, {"AGE", 'N', 10, 0}, {"BORN", 'D', 8, 0}, {"NOTE", 'M', 10, 0}};
  fake::Server server([&](fake::Connection& conn) {
    conn.next();
    // The reply's field list, not the request's, gives the table its layout: BORN comes back with
    // length 8 although 3 was asked.
    conn.send(header(6, fake::record_length(created)), fake::field_list(created, 6));
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  // Each of these four malformed specs is refused locally: the server sees only login, the one
  // good CREATE and the disconnect.
  EXPECT_EQ(vexaCreateDBF(s, "X", "NAME(C:300)", nullptr), nullptr);
  EXPECT_EQ(vexaErrno(), -1012);
  EXPECT_EQ(vexaCreateDBF(s, "X", "(C:3)", nullptr), nullptr);
  EXPECT_EQ(vexaErrno(), -410);
  EXPECT_EQ(vexaCreateDBF(s, "X", "A(C:3)", "NOPAREN"), nullptr);
  EXPECT_EQ(vexaErrno(), -410);
  std::string many;
  // 300 one-byte fields, more than the request can carry: refused with -1010.
  for (int i = 0; i < 300; i++) {
    many += 'F';
    many += std::to_string(i);
    many += "(C:1);";
  }
  EXPECT_EQ(vexaCreateDBF(s, "X", many.c_str(), nullptr), nullptr);
  EXPECT_EQ(vexaErrno(), -1010);

  const char name[] = "  PEOPLE2 ";
  // The bare AGE is sent as N with length 10, and the lowercase 'd' is sent as 'D'. The tag specs
  // are expr:filter:unique:descending. In the first, "AGE::1" gives an empty filter and unique 1.
  // In the second, the quoted filter keeps its ';' and ':', and the fourth part "x" gives
  // descending 1.
  ClientTable* t = vexaCreateDBF(s, name, "NAME(C:20);AGE;BORN(d:3);NOTE(M:4)",
                                 "BYAGE(AGE::1);OLD(AGE:AGE>65 .AND. NAME<>\"A;B:C\"::x)");
  ASSERT_NE(t, nullptr) << vexaErrno();
  // The caller's name is not modified; the trimmed copy "PEOPLE2" is used for the alias and the
  // request.
  EXPECT_STREQ(name, "  PEOPLE2 ");
  EXPECT_STREQ(t->alias, "PEOPLE2");
  EXPECT_EQ(t->handle, 6);
  EXPECT_EQ(vexaField(t, "BORN")->length, 8);  // the server's length, not the request's
  // 39 = 1 (deletion flag) + 20 (NAME) + 10 (AGE) + 8 (BORN, the server's length).
  EXPECT_EQ(vexaField(t, "NOTE")->offset, 39);
  EXPECT_EQ(t->ntags, 2);
  EXPECT_EQ(t->taginfo[0].unique, 1);
  EXPECT_EQ(t->taginfo[0].filter[0], '\0');
  EXPECT_EQ(t->taginfo[0].descending, 0);
  EXPECT_STREQ(t->taginfo[1].filter, "AGE>65 .AND. NAME<>\"A;B:C\"");
  EXPECT_EQ(t->taginfo[1].unique, 0);
  EXPECT_EQ(t->taginfo[1].descending, 1);
  vexaShutdown(s);
  server.finish();

  ASSERT_EQ(server.requests.size(), 3u);
  const fake::Packet& create = server.requests[1];
  EXPECT_EQ(create.h.Command, CMD_CREATE);
  // A 24-byte head, 4 field entries of 19 bytes and 2 tag entries of 510 bytes: 1120 bytes in all.
  ASSERT_EQ(create.data.size(), 24u + 4 * 19 + 2 * 510);
  const auto* d = reinterpret_cast<const unsigned char*>(create.data.data());
  EXPECT_STREQ(create.data.c_str(), "PEOPLE2");
  // The head holds the table name from byte 0, the field count as little-endian at 16 and the tag
  // count at 20.
  EXPECT_EQ(get_le32(d + 16), 4);
  EXPECT_EQ(get_le32(d + 20), 2);
  const auto* fields = reinterpret_cast<const FieldSpec*>(d + 24);
  EXPECT_STREQ(fields[1].name, "AGE");
  EXPECT_EQ(fields[1].type, 'N');
  EXPECT_EQ(fields[1].length, 10);
  EXPECT_EQ(fields[2].type, 'D');
}

TEST(Tables, AdministrationCallsSendTrimmedNames) {
  fake::Server server([](fake::Connection& conn) {
    conn.next();
    conn.send(header(CMD_ALIAS_LIST), " PEOPLE, _RO, ");
    conn.next();
    conn.send(header(0));  // drop
    conn.next();
    conn.send(header(-1, -1024, 0, 0));  // exchange refused
    conn.next();
    conn.send(header(549));  // new alias
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  // The alias list comes back exactly as the server sent it, untrimmed.
  EXPECT_STREQ(vexaAliasList(s), " PEOPLE, _RO, ");
  const char name[] = " OLD ";
  EXPECT_EQ(vexaDrop(s, name), 0);
  EXPECT_STREQ(name, " OLD ");
  // A null name is refused without a request: six requests in all, counting login and disconnect.
  EXPECT_EQ(vexaDrop(s, nullptr), -1);
  // Only the name is trimmed. The path goes out as data with its leading blank kept, and the
  // refused exchange returns -1 with the server's code in vexaErrno.
  EXPECT_EQ(vexaExchange(s, "OLD", " /data/new.dbf"), -1);
  EXPECT_EQ(vexaErrno(), -1024);
  // The result is the reply's Command value, 549.
  EXPECT_EQ(vexaCreateAliasDef(s, "NEWA", "/data/newa.dbf"), 549);
  vexaShutdown(s);
  server.finish();
  ASSERT_EQ(server.requests.size(), 6u);
  EXPECT_STREQ(server.requests[2].h.Tag, "OLD");
  EXPECT_EQ(server.requests[3].data, " /data/new.dbf");
  EXPECT_EQ(server.requests[4].h.Command, CMD_NEW_ALIAS);
  EXPECT_EQ(server.requests[4].data, "/data/newa.dbf");
}

TEST(Tables, CloseAllKeepsTheHandlesOfOtherConnections) {
  fake::Server first([](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, 4);
    conn.next();  // close all
    conn.wait_for_close();
  });
  int a = vexaConnect(nullptr);
  ASSERT_GT(a, 0);
  ASSERT_NE(vexaOpen(a, "PEOPLE", 0), nullptr);
  fake::Server second([](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, 5);
    conn.next();  // close
    conn.wait_for_close();
  });
  int b = vexaConnect(nullptr);
  ASSERT_GT(b, 0);
  ClientTable* other = vexaOpen(b, "OTHER", 0);
  ASSERT_NE(other, nullptr);
  // Only connection a's handles are released; OTHER, opened on b, stays registered.
  vexaCloseall(a);
  EXPECT_EQ(vexaTableByName("PEOPLE"), nullptr);
  EXPECT_EQ(vexaTableByName("OTHER"), other);
  vexaClose(other);
  EXPECT_EQ(vexaTableByName("OTHER"), nullptr);
  vexaShutdown(a);
  vexaShutdown(b);
}

TEST(Tables, CloseOnABrokenSocketKeepsTheHandleUntilTheConnectionIsGone) {
  fake::Server server([](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, 4);
    fake::answer_open(conn, kPeople, 5);
    conn.next();
    conn.send(header(0), "");  // reply to reccount, then the server goes away
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  ClientTable* other = vexaOpen(s, "OTHER", 0);
  ASSERT_TRUE(t && other);
  EXPECT_EQ(vexaReccount(t), 0);
  server.finish();
  // The failed CLOSE request does not release the handle; it stays findable by name.
  vexaClose(t);  // the socket breaks here: the handle stays
  EXPECT_EQ(vexaTableByName("PEOPLE"), t);
  // Polling for events on the closed socket notices the end of the connection and reports -1030.
  EXPECT_EQ(vexaCheckEvent(s), -1);
  EXPECT_EQ(vexaErrno(), -1030);
  // After the connection is known to be gone, closing needs no request and frees the handle at
  // once.
  vexaClose(t);  // the connection is gone: only the local handle is left to release
  EXPECT_EQ(vexaTableByName("PEOPLE"), nullptr);
  EXPECT_EQ(vexaTableByName("OTHER"), other);
  // Shutdown also releases the handles still open on the connection.
  vexaShutdown(s);
  EXPECT_EQ(vexaTableByName("OTHER"), nullptr);
}

TEST(Tables, HandlesOfAClosedConnectionNeverRideOnANewOneWithTheSameNumber) {
  int a = 0;
  ClientTable* stale = nullptr;
  {
    fake::Server first([](fake::Connection& conn) { fake::answer_open(conn, kPeople, 4); });
    a = vexaConnect(nullptr);
    ASSERT_GT(a, 0);
    stale = vexaOpen(a, "PEOPLE", 0);
    ASSERT_NE(stale, nullptr);
    first.finish();
    // Noticing the dead connection is what detaches `stale` (its socket becomes -1) before the
    // number is reused.
    EXPECT_EQ(vexaCheckEvent(a), -1);  // notices the end of the connection
  }
  fake::Server second([](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, 4);
    conn.wait_for_close();
  });
  int b = vexaConnect(nullptr);
  // The system hands out the lowest free numbers again, in the same order.
  ASSERT_EQ(b, a);
  EXPECT_EQ(stale->socket, -1);
  // A detached handle fails locally, so its call never reaches the new connection with the same
  // number.
  EXPECT_EQ(vexaGo(stale, 1), -1);
  ClientTable* fresh = vexaOpen(b, "PEOPLE", 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, stale);
  EXPECT_EQ(vexaTableByName("PEOPLE"), fresh);
  vexaClose(stale);
  vexaShutdown(b);
  second.finish();
  // Only login, open and disconnect arrive: neither vexaGo nor vexaClose on `stale` sent anything.
  ASSERT_EQ(second.requests.size(), 3u);  // login, open, disconnect: nothing from `stale`
}

std::vector<int32_t> callback_counts;
// Records each count passed to the CALL callback, so the test can tell how often and with what it
// ran.
void count_items(int32_t n) { callback_counts.push_back(n); }

std::string result_item(const char* name, int32_t recno, const std::string& value) {
  ResultItemWire w{};
  // w is zero-initialized and at most 15 characters are copied, so the name stays NUL-terminated.
  std::strncpy(w.name, name, 15);
  w.recno = recno;
  w.length = static_cast<int32_t>(value.size());
  unsigned char head[24];
  result_item_to_wire(&w, head);
  // One wire item is the 24-byte head written by result_item_to_wire, followed by the value bytes.
  return std::string(reinterpret_cast<char*>(head), 24) + value;
}

TEST(Procedures, ResultItemsAreReadInOrderAndFetchedInARing) {
  std::string items =
      result_item("A", 1, "ab") + result_item("B", 2, "0123456789") + result_item("C", 3, "");
  fake::Server server([&](fake::Connection& conn) {
    conn.next();
    // A CALL reply carries its item count in Command: 3 items here.
    conn.send(header(3), items);
    conn.next();
    conn.send(header(0));
    conn.next();
    conn.send(header(2), result_item("X", 1, "abc"));  // claims 2 items, carries 1
    conn.next();
    PacketHeader h = header(1);
    std::string lying = result_item("Y", 1, "abc");
    lying[23] = 100;  // value length beyond the data
    conn.send(h, lying);
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  callback_counts.clear();
  const char proc[] = " TOTALS ";
  // The call returns the item count and runs the callback once with it. The procedure name is
  // trimmed for the Tag without touching the caller's string.
  EXPECT_EQ(vexaCall(s, proc, "2024", count_items), 3);
  EXPECT_STREQ(proc, " TOTALS ");
  EXPECT_EQ(callback_counts, std::vector<int32_t>{3});
  ResultItem* a = vexaFetchResult();
  ResultItem* b = vexaFetchResult();
  ResultItem* c = vexaFetchResult();
  ASSERT_TRUE(a && b && c);
  EXPECT_STREQ(a->name, "A");
  EXPECT_STREQ(a->value, "ab");
  EXPECT_EQ(b->length, 10);
  EXPECT_EQ(b->recno, 2);
  EXPECT_EQ(c->length, 0);
  // An empty value is stored as nullptr with length 0.
  EXPECT_EQ(c->value, nullptr);
  EXPECT_EQ(vexaFetchResult(), nullptr);
  // Fetching is a ring: after the last item one nullptr is returned, then it starts again at the
  // first.
  EXPECT_EQ(vexaFetchResult(), a);

  // A reply with no items returns 0, skips the callback and leaves no items to fetch.
  EXPECT_EQ(vexaCall(s, "NONE", nullptr, count_items), 0);
  EXPECT_EQ(callback_counts.size(), 1u);
  EXPECT_EQ(vexaFetchResult(), nullptr);

  // The reply claims 2 items but carries 1: the call fails with -910 and keeps no partial items.
  EXPECT_EQ(vexaCall(s, "SHORT", nullptr, nullptr), -1);
  EXPECT_EQ(vexaErrno(), -910);
  EXPECT_EQ(vexaFetchResult(), nullptr);
  // A length byte of the only item was altered so the value length exceeds the data: the call
  // fails and no items are kept.
  EXPECT_EQ(vexaCall(s, "LYING", nullptr, nullptr), -1);
  EXPECT_EQ(vexaFetchResult(), nullptr);
  vexaClearResult();
  EXPECT_EQ(vexaFetchResult(), nullptr);
  vexaShutdown(s);
  server.finish();
  EXPECT_STREQ(server.requests[1].h.Tag, "TOTALS");
  EXPECT_EQ(server.requests[1].data, "2024");
}

TEST(Procedures, TransactionsAndEventsSendTheirCodes) {
  fake::Server server([](fake::Connection& conn) {
    conn.next();
    conn.send(header(1));  // begin: depth 1
    conn.next();
    conn.send(header(0));  // commit
    conn.next();           // abort
    conn.next();           // register
    conn.next();           // raise
    conn.next();
    conn.send(header(-1, -1002, 0, 0));  // commit refused
    conn.wait_for_close();
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  // BEGIN returns the depth from the reply's Command.
  EXPECT_EQ(vexaBegin(s), 1);
  EXPECT_EQ(vexaCommit(s), 0);
  vexaAbort(s);
  // The 20-character name is refused before sending; the 15-character one below is sent.
  EXPECT_EQ(vexaRegisterEvent(s, "ABCDEFGHIJKLMNOPQRST"), -1);  // refused, nothing sent
  EXPECT_EQ(vexaErrno(), ERR_NAME_TOO_LONG);
  EXPECT_EQ(vexaRegisterEvent(s, "ABCDEFGHIJKLMNO"), 0);
  // The event name is trimmed into the Tag; the text "up" goes out as data.
  EXPECT_EQ(vexaRaiseEvent(s, " PRICES ", "up"), 0);
  EXPECT_EQ(vexaCommit(s), -1);
  EXPECT_EQ(vexaErrno(), -1002);
  vexaShutdown(s);
  server.finish();
  ASSERT_EQ(server.requests.size(), 8u);
  EXPECT_EQ(server.requests[1].h.Command, CMD_BEGIN);
  // BEGIN carries no data.
  EXPECT_EQ(server.requests[1].h.PktLen, 0);
  EXPECT_EQ(server.requests[3].h.Command, CMD_ABORT);
  EXPECT_STREQ(server.requests[4].h.Tag, "ABCDEFGHIJKLMNO");
  EXPECT_STREQ(server.requests[5].h.Tag, "PRICES");
  EXPECT_EQ(server.requests[5].data, "up");
}

TEST(Robustness, RandomRepliesNeverCrashTheApplication) {
  // A fixed seed makes every run send the same sequence of random replies.
  std::mt19937 rng(20261214);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  fake::Server server([&](fake::Connection& conn) {
    fake::answer_open(conn, kPeople, kHandle);
    fake::Packet p;
    while (conn.read(&p) && p.h.Command != CMD_DISCONNECT) {
      PacketHeader h = header(pick(-2, 60), pick(-2000, 2000), pick(-5, 40), pick(-5, 100));
      // A random Command equal to CMD_EVENT would be read as an unasked event, so it is changed to
      // 0.
      if (h.Command == CMD_EVENT) h.Command = 0;
      std::string data(static_cast<size_t>(pick(0, 700)), '\0');
      for (char& c : data) c = static_cast<char>(pick(0, 255));
      conn.send(h, data);
    }
  });
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  ClientTable* t = vexaOpen(s, "PEOPLE", 0);
  ASSERT_NE(t, nullptr);
  vexaSetTag(t, "NAME");
  for (int round = 0; round < 300; round++) {
    switch (round % 11) {
      case 0:
        vexaGo(t, round);
        break;
      case 1:
        vexaSkip(t, 1);
        break;
      case 2:
        vexaSeek(t, "KEY");
        break;
      case 3:
        // Freeing the cached tag list forces vexaTaginfo to ask the server again, so the random
        // reply is parsed each time.
        vexaFree(t->taginfo);
        t->taginfo = nullptr;
        vexaTaginfo(t);
        break;
      case 4: {
        int32_t length = 0;
        vexaMemoValue(t, "NOTES", &length);
        break;
      }
      case 5:
        vexaAliasList(s);
        break;
      case 6:
        vexaCall(s, "P", "x", nullptr);
        while (ResultItem* item = vexaFetchResult()) {
          if (item->value) {
            // Every fetched value must be NUL-terminated at its length, whatever the reply
            // claimed.
            EXPECT_EQ(item->value[item->length], '\0');
          }
        }
        break;
      case 7:
        vexaReccount(t);
        break;
      case 8: {
        std::string alias = std::string("R").append(std::to_string(round));
        ClientTable* r = vexaOpen(s, alias.c_str(), 0);
        if (r) {
          for (int j = 1; j <= r->nfields; j++) vexaStr(vexaField_j(r, j));
          vexaClose(r);
        }
        break;
      }
      case 9:
        if (ClientTable* c = vexaCreateDBF(s, "C", "A(C:5);B(N:3)", nullptr)) vexaClose(c);
        break;
      default:
        vexaPosition(t);
        break;
    }
    // Reading every field after each round checks that no random reply left the record or field
    // table in a state that breaks reading.
    for (int j = 1; j <= t->nfields; j++) vexaStr(vexaField_j(t, j));
  }
  vexaShutdown(s);
}

}  // namespace

// A CALL reply carries its item count in Command, so 601 and 602 items give the codes of
// the packets a server sends unasked. The library tells them apart by what an event can
// be (602 with at most 95 data bytes): the replies are read as replies, whatever their
// count, and a real event in front of them still reaches the handler.
TEST(Procedures, ReplyCountsAtTheReservedCodesAreRepliesNotEvents) {
  // These counts sit around the codes reserved for unasked packets, so each must be read as a
  // plain reply count.
  const int32_t counts[] = {600, 601, 602, 603};
  fake::Server server([&](fake::Connection& conn) {
    for (int32_t n : counts) {
      conn.next();
      // At the event code, a real event is sent first; it must reach the handler and not be taken
      // as the reply.
      if (n == CMD_EVENT) conn.send(header(CMD_EVENT, 0, 0, 0, "TICK"));
      std::string items;
      for (int32_t i = 0; i < n; i++) items += result_item("I", i + 1, "");
      conn.send(header(n), items);
    }
    conn.wait_for_close();
  });
  std::vector<std::string> seen;
  // The handler must be a captureless lambda to convert to a plain function pointer, so it reaches
  // the vector through a static pointer.
  static std::vector<std::string>* sink;
  sink = &seen;
  vexaEventHandler([](const char* name, const char*) { sink->emplace_back(name); });
  // A reply taken for an event would leave the call waiting: keep that wait short.
  const int wait = vexaWaitTimeout(0), reply = vexaReplyTimeout(0);
  // The previous values, returned by the calls just above, are restored at the end so later tests
  // run with their usual timeouts.
  vexaWaitTimeout(5);
  vexaReplyTimeout(5);
  int s = vexaConnect(nullptr);
  ASSERT_GT(s, 0);
  for (int32_t n : counts) {
    SCOPED_TRACE(n);
    EXPECT_EQ(vexaCall(s, "MANY", nullptr, nullptr), n);
    int32_t fetched = 0;
    while (vexaFetchResult() != nullptr) fetched++;
    EXPECT_EQ(fetched, n);
  }
  EXPECT_EQ(seen, std::vector<std::string>{"TICK"});
  vexaEventHandler(nullptr);
  vexaShutdown(s);
  vexaWaitTimeout(wait);
  vexaReplyTimeout(reply);
}
