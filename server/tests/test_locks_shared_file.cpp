// Two aliases that name one file are one table: what one connection holds through one of
// them (a record lock, the whole table, a commit's guard) refuses another connection
// through the other, in either order of the aliases in the configuration, and goes
// through once it is released. Driven over the socket of a real server.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/vexaerr_codes.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

// The configuration names data/acct.dbf twice; `holder` is the alias the first connection
// takes its lock through, `other` the alias the second connection is refused through.
struct AliasOrder {
  const char* what;
  const char* holder;
  const char* other;
};
constexpr AliasOrder kOrders[] = {{"held through acct, asked through acctb", "acct", "acctb"},
                                  {"held through acctb, asked through acct", "acctb", "acct"}};
constexpr const char* kConf = "alias = acct data/acct.dbf\nalias = acctb data/acct.dbf\n";

int32_t open_alias(RawClient& c, const char* alias) {
  return c.request(CMD_OPEN, 0, 0, 0, alias).h.Command;
}

// A refusal for a lock another connection holds: the record-lock refusal or "Record or
// file locked".
bool refused_as_locked(const Reply& r) {
  return r.ok && r.h.Command == REPLY_ERROR && (r.h.Parm1 == ERR_LOCK || r.h.Parm1 == ERR_LOCKED);
}

TEST(LocksSharedFile, WhatOneAliasHoldsRefusesTheOtherUntilReleased) {
  // `hold` is what the holder locks (a record, or -1 for the whole table); `ask` is the
  // other connection's request through its own handle, run while the lock is held (it
  // must be refused) and again after the holder's UNLOCK (it must go through).
  // `after` tidies the asking connection up after its request went through.
  struct Case {
    const char* what;
    int32_t hold;
    std::function<Reply(RawClient&, int32_t)> ask;
    std::function<void(RawClient&, int32_t)> after;
  };
  const auto nothing = [](RawClient&, int32_t) {};
  const Case cases[] = {
      {"LOCK of the record", 2, [](RawClient& c, int32_t h) { return c.request(CMD_LOCK, h, 2); },
       [](RawClient& c, int32_t h) { c.request(CMD_UNLOCK, h, 0, 0, "", "", false); }},
      {"UPDATE of the record", 2,
       [](RawClient& c, int32_t h) {
         return c.request(CMD_UPDATE, h, 2, 0, "", person_record("OTHER", 33));
       },
       nothing},
      {"DELETE of the record", 2,
       [](RawClient& c, int32_t h) { return c.request(CMD_DELETE, h, 2); }, nothing},
      {"UPDATE of the record in a transaction", 2,
       [](RawClient& c, int32_t h) {
         if (c.request(CMD_BEGIN, 0).h.Command != 1) return Reply{};
         const Reply r = c.request(CMD_UPDATE, h, 2, 0, "", person_record("INTRAN", 34));
         if (r.h.Command != 0) c.request(CMD_ABORT, 0, 0, 0, "", "", false);
         return r;
       },
       [](RawClient& c, int32_t) { EXPECT_EQ(c.request(CMD_COMMIT, 0).h.Command, 0); }},
      {"APPEND to the table locked whole", -1,
       [](RawClient& c, int32_t h) {
         return c.request(CMD_APPEND, h, 0, 0, "", person_record("ADDED", 35));
       },
       nothing},
      {"LOCK of the whole table", -1,
       [](RawClient& c, int32_t h) { return c.request(CMD_LOCK, h, -1); },
       [](RawClient& c, int32_t h) { c.request(CMD_UNLOCK, h, 0, 0, "", "", false); }},
  };
  for (const AliasOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    ServerHome server(kConf);
    ASSERT_TRUE(
        make_people(server.path("data/acct.dbf"), {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 60}}));
    ASSERT_TRUE(server.start());
    RawClient a, b;
    ASSERT_NO_FATAL_FAILURE(log_in(a, server));
    ASSERT_NO_FATAL_FAILURE(log_in(b, server));
    const int32_t ha = open_alias(a, order.holder), hb = open_alias(b, order.other);
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    ASSERT_NE(ha, hb);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      ASSERT_EQ(a.request(CMD_LOCK, ha, k.hold).h.Command, 0);
      const Reply refused = k.ask(b, hb);
      EXPECT_TRUE(refused_as_locked(refused))
          << "answer " << refused.h.Command << " " << refused.h.Parm1;
      if (!refused_as_locked(refused)) k.after(b, hb);  // it went through: undone for the next case
      a.request(CMD_UNLOCK, ha, 0, 0, "", "", false);
      ASSERT_TRUE(a.sync());
      const Reply through = k.ask(b, hb);
      EXPECT_TRUE(through.ok && through.h.Command >= 0)
          << "answer " << through.h.Command << " " << through.h.Parm1;
      k.after(b, hb);
      ASSERT_TRUE(b.sync());
    }
    a.close_socket();
    b.close_socket();
    server.stop();
  }
}

bool level_marked(const ServerHome& server) {
  for (const auto& l : read_log(server.path("etc/vexalog.tts")))
    if (l.rec.Pid > 0 && l.rec.Connection == l.rec.Pid) return true;
  return false;
}

// A commit that only updates the table gives its whole-file lock back while its log sync
// runs and keeps its guard on the table meanwhile: a LOCK -1 through the other alias must
// see that guard and be refused, not slip in between the commit's mark and its writes.
TEST(LocksSharedFile, ACommitsGuardThroughOneAliasRefusesLockingTheWholeTableThroughTheOther) {
  constexpr int kGapMs = 6000;  // well past the refused LOCK's own wait (two seconds)
  for (const AliasOrder& order : kOrders) {
    SCOPED_TRACE(order.what);
    ServerHome server(
        std::string(kConf) + "use_fsync = 1\n", false,
        {{"VEXA_CHECKPOINT_IDLE_MS", "600000"}, {"VEXA_TTS_GAP_PAUSE_MS", std::to_string(kGapMs)}});
    ASSERT_TRUE(make_people(server.path("data/acct.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_TRUE(server.start());
    RawClient committer, locker;
    ASSERT_NO_FATAL_FAILURE(log_in(committer, server));
    ASSERT_NO_FATAL_FAILURE(log_in(locker, server));
    const int32_t hc = open_alias(committer, order.holder), hl = open_alias(locker, order.other);
    ASSERT_GT(hc, 0);
    ASSERT_GT(hl, 0);
    ASSERT_EQ(committer.request(CMD_BEGIN, 0).h.Command, 1);
    ASSERT_EQ(committer.request(CMD_UPDATE, hc, 1, 0, "", person_record("GUARDED", 21)).h.Command,
              0);
    ASSERT_TRUE(committer.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
    ASSERT_TRUE(harness::wait_until([&] { return level_marked(server); }, 5000));
    const Reply whole = locker.request(CMD_LOCK, hl, -1);
    EXPECT_TRUE(refused_as_locked(whole)) << "answer " << whole.h.Command << " " << whole.h.Parm1;
    if (whole.ok && whole.h.Command == 0) locker.request(CMD_UNLOCK, hl, 0, 0, "", "", false);
    const Reply done = committer.receive(kGapMs + 30000);
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(done.h.Command, 0) << done.h.Parm1;
    // The guard went with the commit: the whole table can be had now.
    EXPECT_EQ(locker.request(CMD_LOCK, hl, -1).h.Command, 0);
    locker.request(CMD_UNLOCK, hl, 0, 0, "", "", false);
    EXPECT_EQ(locker.request(CMD_GOTO, hl, 1).data, person_record("GUARDED", 21));
    committer.close_socket();
    locker.close_socket();
    server.stop();
  }
}

}  // namespace
