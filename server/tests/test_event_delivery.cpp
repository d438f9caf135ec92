// Events posted to a connection faster than it takes them are all delivered (raised events
// up to the poster's bound for one receiver): a newer event never overwrites an
// undelivered one, and a raiser never waits for the receiver. The receiver's worker is stopped
// (SIGSTOP) to hold its event area full while others post, then let go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/session/events.h"
#include "table_fixture.h"

using namespace vexatest;
using harness::SharedView;

namespace {

constexpr int32_t kReceiverSocket = 4242;  // names the receiver's slot

// A new index for a PEOPLE table with the tags AGEDESC and NAME.
bool make_agedesc_index(const std::string& table, const std::string& index) {
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  s.open_production_index = 0;
  Table* t = table_open(&s, table.c_str());
  if (!t) return false;
  const TagDef tags[] = {{"AGEDESC", "AGE", nullptr, 0, 1},
                         {"NAME", "NAME", nullptr, 0, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  IndexFile* ix = index_create(t, index.c_str(), tags);
  const bool ok = ix != nullptr;
  if (ix) index_close(ix);
  table_close(t);
  settings_release(&s);
  return ok;
}

// The worker serving the connection that logged in with kReceiverSocket, or 0.
pid_t receiver_worker(int key) {
  SharedView view;
  if (!view.attach(key)) return 0;
  for (int i = 1; i < view.info().slots; i++)
    if (view.slot(i).pid > 0 && view.slot(i).client_socket == kReceiverSocket)
      return view.slot(i).pid;
  return 0;
}

// Stops a worker for the life of the object (continued at the latest on destruction).
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Stopped() { resume(); }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// The first `n` characters of a reply's record (after its deletion flag), or "" without one.
std::string record_start(const Reply& r, size_t n) {
  return r.data.size() > n ? r.data.substr(1, n) : std::string();
}

// The inode of a file, or 0.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class EventDelivery : public TwoClientTest {
 protected:
  virtual std::map<std::string, std::string> server_env() const { return {}; }
  void SetUp() override {
    const std::string user = current_user();
    server_ = std::make_unique<ServerHome>(
        "alias = people data/people.dbf\n"
        "alias = other data/other.dbf\n"
        "event = ping\nevent = pong\n"
        "create_allow = " +
            user + "\nexchange_allow = " + user + "\n",
        false, server_env());
    for (const char* t : {"data/people.dbf", "data/other.dbf"})
      ASSERT_TRUE(make_people(server_->path(t), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in(kReceiverSocket));
    b_worker_ = receiver_worker(server_->key());
    ASSERT_GT(b_worker_, 0);
  }
  void raise(RawClient& c, const char* name, int32_t n) {
    ASSERT_TRUE(c.request(CMD_RAISE_EVENT, n, 0, 0, name, "", false).ok);
  }
  pid_t b_worker_ = 0;
};

// Two REINDEX requests in a row while B holds both tables and does not take events: B must
// reopen every table whose index was replaced, else its writes go to the renamed old index
// and seeks through the new index miss them.
TEST_F(EventDelivery, ReopenNoticesInARowAreNotLost) {
  struct Case {
    const char* first;                 // alias of the first REINDEX
    const char* second;                // alias of the second
  } cases[] = {{"people", "other"},    // two notices for different handles: both queue
               {"people", "people"}};  // the same notice twice: one reopen sees both
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    const std::string first_index = std::string("data/n").append(std::to_string(round)) + "a";
    const std::string second_index = std::string("data/n").append(std::to_string(round)) + "b";
    round++;
    ASSERT_TRUE(make_agedesc_index(server_->path(std::string("data/") + c.first + ".dbf"),
                                   server_->path(first_index + ".cdx")));
    ASSERT_TRUE(make_agedesc_index(server_->path(std::string("data/") + c.second + ".dbf"),
                                   server_->path(second_index + ".cdx")));
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "other").h.Command, 2);
    const bool same = std::string(c.first) == c.second;
    const ino_t second_file = inode_of(server_->path(second_index + ".cdx"));
    ASSERT_NE(second_file, 0u);
    {
      Stopped hold(b_worker_);
      Reply r = a_.request(CMD_REINDEX, 0, 0, 0, "", std::string(c.first) + "@" + first_index);
      ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
      ASSERT_TRUE(a_.send(
          [] {
            PacketHeader h{};
            h.Command = CMD_REINDEX;
            return h;
          }(),
          std::string(c.second) + "@" + second_index));
      // The second index is the table's own before B runs again, so B's one reopen (or
      // two) must end on it, whichever notice B takes first.
      ASSERT_TRUE(harness::wait_until([&] {
        return inode_of(server_->path(std::string("data/") + c.second + ".cdx")) == second_file;
      }));
      if (same) {
        // The notice already waiting for B stands for the second one: no wait for B.
        r = a_.receive(10000);
        ASSERT_TRUE(r.ok) << "the equal notice waited for the stopped receiver";
        ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
      }
      hold.resume();
      if (!same) {
        r = a_.receive(30000);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
      }
    }
    // B writes through both handles; A sees the rows through the new indexes.
    const std::string name = std::string("OLDEST").append(std::to_string(round));
    for (int32_t h : {1, 2})
      ASSERT_EQ(b_.request(CMD_APPEND, h, 0, 0, "", person_record(name, 99)).h.Command, 0);
    for (const char* alias : {"people", "other"}) {
      ASSERT_GT(a_.request(CMD_OPEN, 0, 0, 0, alias).h.Command, 0) << alias;
      const int32_t h = std::string(alias) == "people" ? 1 : 2;
      Reply top = a_.request(CMD_TOP, h, 0, 0, "AGEDESC");
      ASSERT_EQ(top.h.Command, 0) << alias << " " << top.h.Parm1;
      EXPECT_EQ(top.data.substr(1, name.size()), name) << alias;
      Reply seek = a_.request(CMD_SEEK, h, 0, 0, "NAME", name);
      EXPECT_EQ(seek.h.Command, 0) << alias;
      EXPECT_EQ(seek.data.substr(1, name.size()), name) << alias;
      a_.request(CMD_CLOSE, h, 0, 0, "", "", false);
    }
    b_.request(CMD_CLOSE_ALL, 0, 0, 0, "", "", false);
    ASSERT_TRUE(a_.sync());
    ASSERT_TRUE(b_.sync());
  }
  EXPECT_EQ(server_->log_text().find("not posted"), std::string::npos) << server_->log_text();
}

// A worker slow to deliver an event (VEXA_EVENT_HOLD_FILE holds it right after each one).
class SlowEventDelivery : public EventDelivery {
 protected:
  static constexpr const char* kHold = "data/event.hold";  // relative to the server's home
  std::map<std::string, std::string> server_env() const override {
    return {{"VEXA_EVENT_HOLD_FILE", kHold}};
  }
};

// A reopen notice posted after B last looked at its event area, but before B's client sent
// its next request, is taken before that request runs: else the request runs on the
// replaced index (a write's keys go to a file that is no longer the table's, a read misses
// the new tags). B is held right after delivering an event while the notice is posted and
// its next request arrives, so that request and the notice's signal wait together.
TEST_F(SlowEventDelivery, ANoticePostedBeforeTheNextRequestIsTakenFirst) {
  struct Case {
    const char* what;
    bool write;  // B appends (A then seeks the key); else B reads through the new tag
  } cases[] = {{"read", false},  // the table's first index has no AGEDESC tag
               {"write", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string index = std::string("data/slow").append(std::to_string(round++));
    ASSERT_TRUE(
        make_agedesc_index(server_->path("data/people.dbf"), server_->path(index + ".cdx")));
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    const std::string hold = server_->path(kHold);
    { std::ofstream(hold.c_str()) << "held\n"; }
    raise(a_, "ping", round);
    Reply ping = b_.receive(10000);  // B delivered it and now holds
    ASSERT_TRUE(ping.ok);
    ASSERT_EQ(ping.h.Command, CMD_EVENT);
    Reply r = a_.request(CMD_REINDEX, 0, 0, 0, "", "people@" + index);
    ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
    const std::string name = std::string("OLDEST").append(std::to_string(round));
    PacketHeader next{};
    next.Command = c.write ? CMD_APPEND : CMD_TOP;
    next.Parm1 = 1;
    if (!c.write) header_set_tag(&next, "AGEDESC");  // a write request carries no tag
    ASSERT_TRUE(b_.send(next, c.write ? person_record(name, 99) : std::string()));
    std::remove(hold.c_str());
    Reply answer = b_.receive(10000);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.h.Command, 0) << answer.h.Parm1;
    if (c.write) {
      ASSERT_GT(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 0);
      Reply seek = a_.request(CMD_SEEK, 1, 0, 0, "NAME", name);
      EXPECT_EQ(seek.h.Command, 0);
      EXPECT_EQ(record_start(seek, name.size()), name);
      Reply top = a_.request(CMD_TOP, 1, 0, 0, "AGEDESC");
      EXPECT_EQ(record_start(top, name.size()), name);
      a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
    } else {
      EXPECT_EQ(record_start(answer, 5), "JONES");  // the older of the two
    }
    b_.request(CMD_CLOSE_ALL, 0, 0, 0, "", "", false);
    ASSERT_TRUE(a_.sync());
    ASSERT_TRUE(b_.sync());
  }
  EXPECT_EQ(server_->log_text().find("not posted"), std::string::npos) << server_->log_text();
}

// An index swap held once the old index is saved, before the new one takes its name.
class HeldIndexSwap : public EventDelivery {
 protected:
  static constexpr const char* kHold = "data/swap.hold";  // relative to the server's home
  std::map<std::string, std::string> server_env() const override {
    return {{"VEXA_REINDEX_HOLD_FILE", kHold}};
  }
};

// A table opened, or reopened on a notice, while a REINDEX swaps its index is opened (on the
// old index or the new one), never refused for a missing index file: a refused reopen
// would close the receiver's handle and its client's next write would fail. B holds people
// through two REINDEX requests; it takes the first one's notice while the second is held
// midway through its swap.
TEST_F(HeldIndexSwap, OpenAndReopenDuringTheSwapKeepTheTable) {
  ASSERT_TRUE(
      make_agedesc_index(server_->path("data/people.dbf"), server_->path("data/first.cdx")));
  ASSERT_TRUE(
      make_agedesc_index(server_->path("data/people.dbf"), server_->path("data/second.cdx")));
  const ino_t first_file = inode_of(server_->path("data/first.cdx"));
  ASSERT_NE(first_file, 0u);
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  const std::string hold = server_->path(kHold);
  {
    Stopped stopped(b_worker_);
    Reply r = a_.request(CMD_REINDEX, 0, 0, 0, "", "people@data/first");
    ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
    { std::ofstream(hold.c_str()) << "held\n"; }
    PacketHeader reindex{};
    reindex.Command = CMD_REINDEX;
    ASSERT_TRUE(a_.send(reindex, "people@data/second"));
    // The first index has been saved aside: the second swap is held right there.
    ASSERT_TRUE(harness::wait_until(
        [&] { return inode_of(server_->path("data/people.cdx.old")) == first_file; }));
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
    Reply open = c.request(CMD_OPEN, 0, 0, 0, "people");
    EXPECT_GT(open.h.Command, 0) << open.h.Parm1;
    stopped.resume();
    ASSERT_TRUE(b_.sync());  // B has taken the first notice (it goes before the request)
  }
  std::remove(hold.c_str());
  Reply r = a_.receive(30000);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
  ASSERT_EQ(b_.request(CMD_APPEND, 1, 0, 0, "", person_record("OLDEST", 99)).h.Command, 0);
  ASSERT_GT(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 0);
  Reply seek = a_.request(CMD_SEEK, 1, 0, 0, "NAME", "OLDEST");
  EXPECT_EQ(seek.h.Command, 0);
  EXPECT_EQ(record_start(seek, 6), "OLDEST");
  EXPECT_EQ(server_->log_text().find("not posted"), std::string::npos) << server_->log_text();
}

// A write that waited for the swap's whole-file lock through a handle on the old index (or
// on the table without one) is refused with nothing written (its reopen notice comes after
// it), never done past the new index: its key would be missing from the table's index for
// every later reader. Written again after the notice, it is found through the new index.
TEST_F(HeldIndexSwap, AWriteWaitingForTheSwapIsNotDoneIntoTheOldIndex) {
  struct Case {
    const char* alias;
    bool had_index;  // else the swap gives the table its first index
  } cases[] = {{"people", true}, {"other", false}};
  // OTHER again, without an index.
  for (const char* f : {"data/other.dbf", "data/other.fpt", "data/other.cdx"})
    std::remove(server_->path(f).c_str());
  ASSERT_TRUE(make_people(server_->path("data/other.dbf"), {{"SMITH", 20}, {"JONES", 40}}, false));
  const std::string hold = server_->path(kHold);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    const std::string alias = c.alias;
    const std::string index = "data/" + alias + "-new";
    ASSERT_TRUE(
        make_agedesc_index(server_->path("data/" + alias + ".dbf"), server_->path(index + ".cdx")));
    ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, alias).h.Command, alias == "people" ? 1 : 2);
    const int32_t h = alias == "people" ? 1 : 2;
    { std::ofstream(hold.c_str()) << "held\n"; }
    PacketHeader reindex{};
    reindex.Command = CMD_REINDEX;
    ASSERT_TRUE(a_.send(reindex, alias + "@" + index));
    // The swap holds the whole-file lock with the new index staged beside the table
    // (under the swap's staged name).
    ASSERT_TRUE(harness::wait_until(
        [&] { return inode_of(server_->path("data/" + alias + ".cdx.swapin")) != 0; }));
    PacketHeader append{};
    append.Command = CMD_APPEND;
    append.Parm1 = h;
    const std::string oldest = person_record("OLDEST", 99);
    ASSERT_TRUE(b_.send(append, oldest));
    b_.silent(200);  // B's APPEND waits for the lock (or would run first: then all is well)
    std::remove(hold.c_str());
    Reply r = a_.receive(30000);
    ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
    Reply first_try = b_.receive(30000);
    ASSERT_TRUE(first_try.ok);
    if (first_try.h.Command != 0) {
      EXPECT_EQ(first_try.h.Parm1, ERR_HANDLE_MOVED);
      EXPECT_EQ(a_.request(CMD_OPEN, 0, 0, 0, alias).h.Command, h);
      EXPECT_EQ(a_.request(CMD_RECORD_COUNT, h).h.Parm2, 2);  // nothing was written
      a_.request(CMD_CLOSE, h, 0, 0, "", "", false);
      Reply again = b_.request(CMD_APPEND, h, 0, 0, "", oldest);
      ASSERT_EQ(again.h.Command, 0) << again.h.Parm1;
    }
    ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, alias).h.Command, h);
    EXPECT_EQ(a_.request(CMD_RECORD_COUNT, h).h.Parm2, 3);
    Reply seek = a_.request(CMD_SEEK, h, 0, 0, "NAME", "OLDEST");
    EXPECT_EQ(seek.h.Command, 0);
    EXPECT_EQ(record_start(seek, 6), "OLDEST");
    Reply top = a_.request(CMD_TOP, h, 0, 0, "AGEDESC");
    EXPECT_EQ(record_start(top, 6), "OLDEST");
    a_.request(CMD_CLOSE, h, 0, 0, "", "", false);
    ASSERT_TRUE(a_.sync());
  }
}

// The same for a commit: one that waited for the swap's whole-file lock through a handle on
// the old index is refused with its level open; committed again after the reopen notice,
// its change is found through the new index and the old key is gone from it.
TEST_F(HeldIndexSwap, ACommitWaitingForTheSwapIsNotAppliedThroughTheOldIndex) {
  ASSERT_TRUE(
      make_agedesc_index(server_->path("data/people.dbf"), server_->path("data/commit.cdx")));
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_GT(b_.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(b_.request(CMD_UPDATE, 1, 1, 0, "", person_record("ADAMS", 20)).h.Command, 0);
  const std::string hold = server_->path(kHold);
  { std::ofstream(hold.c_str()) << "held\n"; }
  PacketHeader reindex{};
  reindex.Command = CMD_REINDEX;
  ASSERT_TRUE(a_.send(reindex, "people@data/commit"));
  ASSERT_TRUE(
      harness::wait_until([&] { return inode_of(server_->path("data/people.cdx.swapin")) != 0; }));
  ASSERT_TRUE(b_.request(CMD_COMMIT, 0, 0, 0, "", "", false).ok);
  b_.silent(200);  // the commit waits for the whole-file lock
  std::remove(hold.c_str());
  Reply r = a_.receive(30000);
  ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
  Reply commit = b_.receive(30000);
  ASSERT_TRUE(commit.ok);
  if (commit.h.Command != 0) {
    EXPECT_EQ(commit.h.Parm1, ERR_TABLE_MOVED);
    commit = b_.request(CMD_COMMIT, 0);
    ASSERT_EQ(commit.h.Command, 0) << commit.h.Parm1;
  }
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  Reply seek = a_.request(CMD_SEEK, 1, 0, 0, "NAME", "ADAMS");
  EXPECT_EQ(seek.h.Command, 0);
  EXPECT_EQ(record_start(seek, 5), "ADAMS");
  Reply old_key = a_.request(CMD_SEEK, 1, 0, 0, "NAME", "SMITH");
  EXPECT_NE(old_key.h.Command, 0) << "the replaced key is still in the new index";
}

// Raised events wait for the receiver like the notices: a stopped connection gets them all,
// in order, once it runs again.
TEST_F(EventDelivery, RaisedEventsToABusyConnectionAllArriveInOrder) {
  {
    Stopped hold(b_worker_);
    for (int32_t n = 1; n <= 3; n++) raise(a_, n % 2 ? "ping" : "pong", n);
    a_.silent(300);
    hold.resume();
    ASSERT_TRUE(a_.sync());
  }
  for (int32_t n = 1; n <= 3; n++) {
    Reply r = b_.receive();
    ASSERT_TRUE(r.ok) << n;
    EXPECT_EQ(r.h.Command, CMD_EVENT);
    EXPECT_EQ(r.h.Parm1, n);
    EXPECT_STREQ(r.h.Tag, n % 2 ? "ping" : "pong");
  }
  EXPECT_TRUE(b_.alive());
}

// A receiver that takes no events (its worker stopped) holds up nobody who raises one: the
// raiser's requests are answered while the receiver is still stopped, and once it runs
// again it gets every event, in order. Past the poster's bound for one receiver the rest
// are dropped, logged once, and the receiver still gets the first ones in order; a third,
// idle connection gets them all.
TEST_F(EventDelivery, ARaiserNeverWaitsForAReceiverThatTakesNoEvents) {
  struct Case {
    int32_t raises;
    int32_t b_gets;
    bool third;  // an idle third connection that must get every event
  } cases[] = {{3, 3, true},
               {EVENT_OUTBOX_PER_RECEIVER + 20, EVENT_OUTBOX_PER_RECEIVER + 1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE("raises " + std::to_string(k.raises));
    std::unique_ptr<RawClient> c;
    if (k.third) {
      c = std::make_unique<RawClient>();
      ASSERT_NO_FATAL_FAILURE(log_in(*c, *server_));
    }
    {
      Stopped hold(b_worker_);
      for (int32_t n = 1; n <= k.raises; n++) raise(a_, "ping", n);
      // Answered while B is stopped: on a server whose raise waits for B, the wait ends
      // only by giving up on B's events.
      ASSERT_TRUE(a_.sync());
      for (int32_t n = 1; c && n <= k.raises; n++) {
        Reply r = c->receive(20000);
        ASSERT_TRUE(r.ok) << n;
        EXPECT_EQ(r.h.Parm1, n);
      }
      EXPECT_EQ(server_->log_text().find("not taken within"), std::string::npos)
          << server_->log_text();
    }
    for (int32_t n = 1; n <= k.b_gets; n++) {
      Reply r = b_.receive(20000);
      ASSERT_TRUE(r.ok) << n << "\n" << server_->log_text();
      EXPECT_EQ(r.h.Command, CMD_EVENT);
      EXPECT_EQ(r.h.Parm1, n);
    }
    Reply more = b_.request(CMD_NOOP, 0);  // and nothing more
    EXPECT_EQ(more.h.Command, CMD_NOOP) << more.h.Parm1;
  }
  const std::string log = server_->log_text();
  const size_t first = log.find("not posted to connection");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("not posted to connection", first + 1), std::string::npos) << log;
  EXPECT_TRUE(server_->log_has("19 events for it were dropped")) << log;
}

// Notices of moves never wait for their receiver either, and one that never arrives loses
// nothing. B is stopped with a raised event in its area; A moves people to another file,
// gives other a new index and adds an alias (all answered while B is stopped, nothing
// "not taken within"), then ends with the three notices still in its outbox. B then meets
// each change on its own: its read through the moved handle is refused once (nothing read
// from the old file) and then reads the new file, its read through the rebuilt table
// follows the new index at once, and it opens the added alias.
TEST_F(EventDelivery, ANoticeNeverWaitsAndOneThatNeverArrivesLosesNothing) {
  ASSERT_TRUE(make_people(server_->path("data/third.dbf"), {{"THIRD", 30}}));
  ASSERT_TRUE(make_people(server_->path("data/late.dbf"), {{"LATE", 50}}));
  ASSERT_TRUE(
      make_agedesc_index(server_->path("data/other.dbf"), server_->path("data/agedesc.cdx")));
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "other").h.Command, 2);
  {
    Stopped hold(b_worker_);
    raise(a_, "ping", 1);  // B's area is full from here on
    Reply r = a_.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/third.dbf");
    ASSERT_EQ(r.h.Command, CMD_REOPEN) << r.h.Parm1;
    r = a_.request(CMD_REINDEX, 0, 0, 0, "", "other@data/agedesc");
    ASSERT_EQ(r.h.Command, 0) << r.h.Parm1;
    r = a_.request(CMD_NEW_ALIAS, 0, 0, 0, "late", "data/late");
    ASSERT_EQ(r.h.Command, CMD_NEW_ALIAS_NOTICE) << r.h.Parm1;
    a_.close_socket();
    ASSERT_TRUE(harness::wait_until([&] { return server_->log_has("events not posted"); }))
        << server_->log_text();
    EXPECT_EQ(server_->log_text().find("not taken within"), std::string::npos)
        << server_->log_text();
  }
  Reply ping = b_.receive(20000);
  ASSERT_TRUE(ping.ok);
  EXPECT_EQ(ping.h.Command, CMD_EVENT);
  Reply moved = b_.request(CMD_TOP, 1);
  ASSERT_TRUE(moved.ok);
  EXPECT_EQ(moved.h.Command, REPLY_ERROR);
  EXPECT_EQ(moved.h.Parm1, ERR_HANDLE_MOVED);
  Reply top = b_.request(CMD_TOP, 1);
  ASSERT_EQ(top.h.Command, 0) << top.h.Parm1;
  EXPECT_EQ(record_start(top, 5), "THIRD");
  Reply oldest = b_.request(CMD_TOP, 2, 0, 0, "AGEDESC");
  ASSERT_EQ(oldest.h.Command, 0) << oldest.h.Parm1;
  EXPECT_EQ(record_start(oldest, 5), "JONES");
  Reply late = b_.request(CMD_OPEN, 0, 0, 0, "late");
  ASSERT_GT(late.h.Command, 0) << late.h.Parm1;
  top = b_.request(CMD_TOP, late.h.Command);
  ASSERT_EQ(top.h.Command, 0) << top.h.Parm1;
  EXPECT_EQ(record_start(top, 4), "LATE");
}

// Two connections raising to each other as fast as they can (each posting while its own
// area is full) neither lock each other up nor lose an event; an idle third one gets all.
TEST_F(EventDelivery, ConnectionsRaisingToEachOtherLoseNothing) {
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  constexpr int32_t kEach = 25;
  for (int32_t n = 0; n < kEach; n++) {
    raise(a_, "ping", n);
    raise(b_, "pong", n);
  }
  for (RawClient* x : {&a_, &b_}) {
    PacketHeader h{};
    h.Command = CMD_NOOP;
    h.Parm1 = 77;
    ASSERT_TRUE(x->send(h, ""));
  }
  // Each of A and B sees the other's events in order and its own NOOP answer; C sees all.
  struct Expect {
    RawClient* client;
    std::set<std::string> from;
    bool noop;
  } expects[] = {{&a_, {"pong"}, true}, {&b_, {"ping"}, true}, {&c, {"ping", "pong"}, false}};
  for (Expect& e : expects) {
    std::map<std::string, int32_t> next;
    bool answered = !e.noop;
    int events = 0;
    while (events < kEach * (int)e.from.size() || !answered) {
      Reply r = e.client->receive(20000);
      ASSERT_TRUE(r.ok) << "events so far " << events << "\n" << server_->log_text();
      if (r.h.Command == CMD_NOOP) {
        answered = true;
        continue;
      }
      ASSERT_EQ(r.h.Command, CMD_EVENT);
      ASSERT_TRUE(e.from.count(r.h.Tag)) << r.h.Tag;
      EXPECT_EQ(r.h.Parm1, next[r.h.Tag]++) << r.h.Tag;
      events++;
    }
    EXPECT_TRUE(e.client->alive());
  }
  EXPECT_EQ(server_->log_text().find("not posted"), std::string::npos) << server_->log_text();
}

// A poster never waits for a full area: the event it cannot post yet stays in its outbox
// and goes out, behind nothing, once the receiver has taken the one before. Meanwhile the
// poster's own area is left to its own delivery. The poster here is this test process,
// joined to the server with a slot of its own.
TEST_F(EventDelivery, APosterKeepsWhatItCannotPostYetAndPostsItLater) {
  signal(SIGUSR1, SIG_IGN);
  ASSERT_EQ(open_existing_ipc(server_->key()), 0);
  ASSERT_EQ(attach_shm(), 0);
  ASSERT_EQ(sem_take(SEM_SLOTS), 0);
  for (int i = 1; i < shm.slots && !conn.slot; i++)
    if (shm.slot[i].pid == 0) {
      shm.slot[i].pid = getpid();
      conn.slot = i;
    }
  sem_release(SEM_SLOTS);
  ASSERT_GT(conn.slot, 0);
  const int own = conn.slot;
  {
    Stopped hold(b_worker_);
    raise(a_, "ping", 1);  // fills B's area and this process's own
    ASSERT_TRUE(a_.sync());
    ASSERT_TRUE(harness::wait_until([&] { return shm.slot[own].event_pending != 0; }));
    PacketHeader pong{};
    pong.Command = CMD_EVENT;
    pong.Parm1 = 2;
    header_set_tag(&pong, "pong");
    send_event(pong, nullptr);  // returns at once: B is stopped
    EXPECT_EQ(events_to_post(), 1);
    hold.resume();
    EXPECT_TRUE(harness::wait_until([&] {
      post_waiting_events();
      return events_to_post() == 0;
    }));
  }
  shm.slot[own].event_pending = 0;
  for (const char* tag : {"ping", "pong"}) {
    Reply r = b_.receive();
    ASSERT_TRUE(r.ok) << tag;
    EXPECT_STREQ(r.h.Tag, tag);
  }
  Reply to_a = a_.receive();  // A gets this process's event too
  EXPECT_STREQ(to_a.h.Tag, "pong");
  EXPECT_TRUE(a_.alive());
  std::memset(&shm.slot[own], 0, sizeof(ConnectionSlot));
  conn.slot = 0;
  detach_shm();
  shm.status_id = shm.locks_id = shm.sem_id = -1;
}

}  // namespace
