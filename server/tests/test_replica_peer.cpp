// Replicated writes (1306, 1307, 1316, 1317) against a real server: applied for the
// server's own account, answered as done when the batch's marker says so, refused for
// anyone else. A marker is named after the batch, the transaction and the primary (the
// sender's address, 127.0.0.1 here, and the port the sender gives in Parm1).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "table_fixture.h"
#include "util/vexaerr_codes.h"

using namespace vexatest;

namespace {

class ReplicaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>(
        "alias = people data/people.dbf\n"
        "access_allow = nobody\n"
        "trust_allow = nobody@127.0.0.1\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    mkdir(server_->path("tts").c_str(), 0700);
    ASSERT_TRUE(server_->start());
    ASSERT_NO_FATAL_FAILURE(log_in(peer_, *server_));  // the server's own account
  }
  void TearDown() override {
    peer_.close_socket();
    server_.reset();
  }
  Reply replicated(RawClient& c, int32_t command, int32_t tts, int32_t batch, int32_t recno,
                   const std::string& data = "", int32_t parm1 = 0) {
    PacketHeader h{};
    h.Command = command;
    h.Aux = tts;
    h.Parm1 = parm1;
    h.Parm2 = batch;
    h.Recno = recno;
    header_set_tag(&h, "people");
    if (!c.send(h, data)) return Reply{};
    return c.receive();
  }
  int32_t record_count() {
    RawClient c;
    if (!c.connect_tcp(server_->port()) || c.login() != 0) return -1;
    return c.request(CMD_OPEN, 0, 0, 0, "people").h.Parm2;
  }
  // The marker of (batch, transaction) from the primary whose port is `port`.
  std::string marker_path(int32_t batch, int32_t tts, int32_t port = 0) {
    return server_->path("tts/reP" + std::to_string(batch) + "." + std::to_string(tts) +
                         ".7f000001." + std::to_string(port));
  }
  std::vector<std::string> markers() {
    std::vector<std::string> found;
    if (DIR* d = opendir(server_->path("tts").c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("reP", 0) == 0) found.push_back(e->d_name);
      closedir(d);
    }
    return found;
  }
  // Connections that ended because their peer went away (the log's "closed 13" lines).
  size_t gone_connections() {
    const std::string log = server_->log_text();
    size_t n = 0;
    for (size_t at = log.find(") closed 13 "); at != std::string::npos;
         at = log.find(") closed 13 ", at + 1))
      n++;
    return n;
  }
  std::unique_ptr<ServerHome> server_;
  RawClient peer_;
};

TEST_F(ReplicaPeer, ReplicatedWritesAreApplied) {
  Reply a = replicated(peer_, CMD_REPLICA_APPEND, -5, 900, 0, person_record("BROWN", 30));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.h.Command, 0) << a.h.Parm1;
  EXPECT_EQ(a.h.Recno, 3);
  Reply u = replicated(peer_, CMD_REPLICA_UPDATE, 5, 900, 1, person_record("SMYTHE", 21));
  EXPECT_EQ(u.h.Command, 0) << u.h.Parm1;
  Reply d = replicated(peer_, CMD_REPLICA_DELETE, 5, 900, 2);
  EXPECT_EQ(d.h.Command, 0) << d.h.Parm1;
  Reply r = replicated(peer_, CMD_REPLICA_RECALL, 5, 900, 2);
  EXPECT_EQ(r.h.Command, 0) << r.h.Parm1;
  EXPECT_EQ(record_count(), 3);

  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("SMYTHE", 21));
  EXPECT_EQ(c.request(CMD_GOTO, 1, 2).data, person_record("JONES", 40));
}

TEST_F(ReplicaPeer, FirstRecordOfABatchAppliedBeforeIsNotAppliedTwice) {
  const std::string marker = marker_path(900, 7);
  ASSERT_TRUE(std::ofstream(marker).good());
  Reply a = replicated(peer_, CMD_REPLICA_APPEND, -7, 900, 0, person_record("TWICE", 1));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.h.Command, 0);
  EXPECT_EQ(a.h.Parm1, 0);
  EXPECT_EQ(a.h.Recno, 0);
  EXPECT_EQ(a.h.PktLen, 0);
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(record_count(), 2);
}

TEST_F(ReplicaPeer, UnknownAliasAnswersTheOpenError) {
  PacketHeader h{};
  h.Command = CMD_REPLICA_APPEND;
  h.Aux = 1;
  h.Parm2 = 1;
  header_set_tag(&h, "nosuch");
  ASSERT_TRUE(peer_.send(h, person_record("X", 1)));
  Reply r = peer_.receive();
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_EQ(r.h.Parm1, -1024);
}

TEST_F(ReplicaPeer, ReplicatedWritesFromAnOrdinaryUserAreRefused) {
  RawClient other;
  ASSERT_TRUE(other.connect_tcp(server_->port()));
  ASSERT_EQ(other.login("nobody"), 0);
  for (int32_t command :
       {CMD_REPLICA_APPEND, CMD_REPLICA_UPDATE, CMD_REPLICA_DELETE, CMD_REPLICA_RECALL}) {
    Reply r = replicated(other, command, 3, 900, 1, person_record("HACK", 1));
    ASSERT_TRUE(r.ok) << command;
    EXPECT_EQ(r.h.Command, -1) << command;
    EXPECT_EQ(r.h.Parm1, -1013) << command;
  }
  EXPECT_EQ(record_count(), 2);
}

// A shipped APPEND carries the record number it got on the primary: sent twice (the
// shipper died before it marked it) it is applied once; sent ahead of an earlier append
// (committed later on the primary) both land on their primary record numbers.
TEST_F(ReplicaPeer, AppendWithItsPrimaryRecordNumberLandsThereOnce) {
  Reply a = replicated(peer_, CMD_REPLICA_APPEND, 4, 901, 3, person_record("THIRD", 3));
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  a = replicated(peer_, CMD_REPLICA_APPEND, -4, 901, 3, person_record("THIRD", 3));
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  EXPECT_EQ(record_count(), 3);
  a = replicated(peer_, CMD_REPLICA_APPEND, 6, 902, 5, person_record("FIFTH", 5));
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  EXPECT_EQ(record_count(), 5);
  a = replicated(peer_, CMD_REPLICA_APPEND, 5, 903, 4, person_record("FOURTH", 4));
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  a = replicated(peer_, CMD_REPLICA_APPEND, 6, 902, 5, person_record("FIFTH", 5));
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  EXPECT_EQ(record_count(), 5);
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(c.request(CMD_GOTO, 1, 3).data, person_record("THIRD", 3));
  EXPECT_EQ(c.request(CMD_GOTO, 1, 4).data, person_record("FOURTH", 4));
  EXPECT_EQ(c.request(CMD_GOTO, 1, 5).data, person_record("FIFTH", 5));
}

// Two records of one transaction share the batch identity and transaction number: the
// marker of the first must not make the replica skip the second after a reconnect.
TEST_F(ReplicaPeer, MarkerOfAnotherWriteOfTheSameTransactionDoesNotSkip) {
  Reply a = replicated(peer_, CMD_REPLICA_UPDATE, 8, 904, 1, person_record("ONE", 1));
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  struct stat st;
  ASSERT_EQ(stat(marker_path(904, 8).c_str(), &st), 0);
  peer_.close_socket();
  RawClient again;
  ASSERT_NO_FATAL_FAILURE(log_in(again, *server_));
  a = replicated(again, CMD_REPLICA_UPDATE, -8, 904, 2, person_record("TWO", 2));
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(c.request(CMD_GOTO, 1, 1).data, person_record("ONE", 1));
  EXPECT_EQ(c.request(CMD_GOTO, 1, 2).data, person_record("TWO", 2));
}

// Without its marker directory the replica cannot recognise a repeated write: it refuses
// the request instead of applying it unguarded.
TEST_F(ReplicaPeer, MarkerThatCannotBeWrittenRefusesTheRequest) {
  ASSERT_EQ(std::system(("rm -rf '" + server_->path("tts") + "'").c_str()), 0);
  Reply a = replicated(peer_, CMD_REPLICA_UPDATE, 9, 905, 1, person_record("ONE", 1));
  EXPECT_EQ(a.h.Command, -1);
  EXPECT_EQ(a.h.Parm1, ERR_REPLICA_MARKER);
}

// A sender that goes away right after a write whose marker it may still need: a write
// that is safe to apply again (an APPEND that lands on its record number) leaves no marker
// once its connection is gone; one that is not (an APPEND without its record number) keeps
// it for its primary's next connection, whose first write looks at it and then removes
// what is left of that primary's markers.
TEST_F(ReplicaPeer, MarkersOfAGoneSenderAreRemoved) {
  struct Case {
    const char* name;
    int32_t recno;  // of the APPEND: 0 none
    bool kept;      // until the primary's next connection
  } cases[] = {{"lands on its record number", 3, false}, {"without its record number", 0, true}};
  int32_t batch = 960;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    batch++;
    RawClient gone;
    ASSERT_NO_FATAL_FAILURE(log_in(gone, *server_));
    Reply a = replicated(gone, CMD_REPLICA_APPEND, 4, batch, k.recno, person_record("GONE", 1),
                         7001);
    ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
    ASSERT_EQ(markers().size(), 1u);
    const size_t ended = gone_connections();
    gone.close_socket();
    if (!k.kept) {
      EXPECT_TRUE(harness::wait_until([&] { return markers().empty(); }, 10000));
      continue;
    }
    // The worker of the gone connection has ended and kept it.
    ASSERT_TRUE(harness::wait_until([&] { return gone_connections() > ended; }, 10000))
        << server_->log_text();
    EXPECT_EQ(markers().size(), 1u);
    // The primary's next connection: its first write is another one.
    RawClient next;
    ASSERT_NO_FATAL_FAILURE(log_in(next, *server_));
    a = replicated(next, CMD_REPLICA_UPDATE, -9, batch + 100, 1, person_record("NEXT", 2), 7001);
    ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
    next.request(CMD_DISCONNECT, 0, 0, 0, "", "", false);
    next.close_socket();
    EXPECT_TRUE(harness::wait_until([&] { return markers().empty(); }, 10000));
  }
}

// Two primaries whose records share batch identity and transaction number keep markers of
// their own: the first write of one primary's connection neither takes the other's marker
// for its own nor removes it, so the other's write sent again is still applied once.
TEST_F(ReplicaPeer, PrimariesWithTheSameBatchKeepMarkersOfTheirOwn) {
  const int32_t before = record_count();
  RawClient first;
  ASSERT_NO_FATAL_FAILURE(log_in(first, *server_));
  // An APPEND without its record number: its marker alone keeps it from landing twice.
  Reply a = replicated(first, CMD_REPLICA_APPEND, 3, 950, 0, person_record("ONCE", 1), 7001);
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  first.close_socket();
  RawClient second;
  ASSERT_NO_FATAL_FAILURE(log_in(second, *server_));
  a = replicated(second, CMD_REPLICA_APPEND, -3, 950, 0, person_record("ONCE", 1), 7002);
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  EXPECT_EQ(record_count(), before + 2) << "the second primary's write was taken as done";
  // The first primary's shipper sends its write again.
  RawClient again;
  ASSERT_NO_FATAL_FAILURE(log_in(again, *server_));
  a = replicated(again, CMD_REPLICA_APPEND, -3, 950, 0, person_record("ONCE", 1), 7001);
  ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
  EXPECT_EQ(record_count(), before + 2) << "the first primary's write was applied twice";
}

// Writes sent with REPLICA_SYNC_LATER are applied at once, leave no marker and are synced
// before the next request that is not such a write is answered; sent again on a new
// connection (their sender went away before it marked them), they change nothing.
TEST_F(ReplicaPeer, WritesWhoseSyncWaitsAreAppliedOnceAndLeaveNoMarker) {
  const int32_t later = 7001 | REPLICA_SYNC_LATER;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
    Reply a = replicated(c, CMD_REPLICA_APPEND, round ? -4 : 4, 970, 3, person_record("THIRD", 3),
                         later);
    ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
    a = replicated(c, CMD_REPLICA_APPEND, 5, 971, 4, person_record("FOURTH", 4), later);
    ASSERT_EQ(a.h.Command, 0) << a.h.Parm1;
    EXPECT_TRUE(markers().empty());
    EXPECT_EQ(c.request(CMD_NOOP, 0).h.Command, CMD_NOOP);
    c.close_socket();
  }
  EXPECT_EQ(record_count(), 4);
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(c.request(CMD_GOTO, 1, 3).data, person_record("THIRD", 3));
  EXPECT_EQ(c.request(CMD_GOTO, 1, 4).data, person_record("FOURTH", 4));
}

}  // namespace
