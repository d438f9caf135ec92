// Alias moves on the primary reach the replica in their place among the committed writes:
// an EXCHANGE between two committed writes of its alias, and a DROP and a CREATE with
// another structure followed by writes to the new table and to another one. Afterwards
// the replica's tables equal the primary's, file by file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "table_fixture.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

const std::vector<Person> kStart = {{"SMITH", 20}, {"JONES", 40}};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A replica, and a primary shipping to it, both with `people` (data/people.dbf), `other`
// (data/other.dbf) and a spare table data/spare.dbf that no alias names, all alike.
struct Pair {
  std::unique_ptr<ServerHome> replica;
  std::unique_ptr<ServerHome> primary;
};

void start_pair(Pair& p, const std::string& more_aliases = "") {
  const std::string user = current_user();
  const std::string rights =
      "drop_allow = " + user + "\ncreate_allow = " + user + "\nexchange_allow = " + user + "\n";
  const std::string aliases =
      "alias = people data/people.dbf\nalias = other data/other.dbf\n" + more_aliases;
  p.replica = std::make_unique<ServerHome>(aliases + rights);
  for (const char* t : {"data/people.dbf", "data/other.dbf", "data/spare.dbf"})
    ASSERT_TRUE(make_people(p.replica->path(t), kStart));
  ASSERT_TRUE(p.replica->start()) << p.replica->log_text();
  p.primary =
      std::make_unique<ServerHome>(aliases + rights + "use_fsync = 1\nreplica_server = 127.0.0.1," +
                                   std::to_string(p.replica->port()) + ",0.02\n");
  for (const char* t : {"data/people.dbf", "data/other.dbf", "data/spare.dbf"})
    ASSERT_TRUE(make_people(p.primary->path(t), kStart));
  ASSERT_TRUE(p.primary->start()) << p.primary->log_text();
}

void commit_append(RawClient& c, int handle, const std::string& record) {
  ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(c.request(CMD_APPEND, handle, 0, 0, "", record).h.Command, 0);
  ASSERT_EQ(c.request(CMD_COMMIT, 0).h.Command, 0);
}

// Waits until every listed table file holds on the replica what it holds on the primary.
// Waits until the shipper has shipped every committed record (`all`), or only until the
// files agree (a move held back on purpose), then compares the tables file by file. The
// replica's tables are read only once everything is there: this process opening a table
// on the replica while a move of it is on its way would make the replica refuse the move
// (the table is in use) and ship it a cycle later.
void expect_same_tables(const Pair& p, const std::vector<std::string>& files, bool all = true) {
  std::string why;
  if (all) {
    ASSERT_TRUE(harness::wait_until(
        [&] { return all_shipped(p.primary->path("etc/vexalog.tts"), &why); }, 30000))
        << why << "\n"
        << p.primary->log_text() << "\n--- replica\n"
        << p.replica->log_text();
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const auto want = table_images(p.primary->path(f));
    EXPECT_TRUE(harness::wait_until([&] { return table_images(p.replica->path(f)) == want; },
                                    all ? 0 : 30000))
        << p.primary->log_text() << "\n--- replica\n"
        << p.replica->log_text();
  }
}

TEST(ReplicaMoves, ExchangeBetweenCommittedWritesMovesTheReplicasAliasInItsPlace) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(start_pair(p));
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, *p.primary));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_NO_FATAL_FAILURE(commit_append(a, 1, person_record("BEFORE", 1)));
  // The alias moves to the spare table; the handle follows it.
  const Reply moved = a.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/spare.dbf");
  ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
  ASSERT_NO_FATAL_FAILURE(commit_append(a, 1, person_record("AFTER", 2)));
  ASSERT_EQ(table_images(p.primary->path("data/people.dbf")).size(), 3u);
  ASSERT_EQ(table_images(p.primary->path("data/spare.dbf")).size(), 3u);
  expect_same_tables(p, {"data/people.dbf", "data/spare.dbf", "data/other.dbf"});
  EXPECT_NE(read_text(p.replica->path("etc/vexa.conf")).find("people=data/spare.dbf"),
            std::string::npos)
      << read_text(p.replica->path("etc/vexa.conf"));
}

TEST(ReplicaMoves, DropAndCreateWithAnotherStructureThenWritesOfBothTables) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(start_pair(p));
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, *p.primary));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "other").h.Command, 2);
  ASSERT_NO_FATAL_FAILURE(commit_append(a, 1, person_record("OLD", 3)));
  ASSERT_NO_FATAL_FAILURE(commit_append(a, 2, person_record("OTHER1", 4)));
  a.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  const Reply dropped = a.request(CMD_DROP, 0, 0, 0, "people");
  ASSERT_EQ(dropped.h.Command, 0) << dropped.h.Parm1;
  // People again, with other fields: a record of 1 + 6 + 2 bytes.
  const Reply created =
      a.request(CMD_CREATE, 0, 0, 0, "",
                create_data("people", {field("CODE", 'C', 6), field("N", 'N', 2)}, {}));
  ASSERT_GT(created.h.Command, 0) << created.h.Parm1;
  const int h = created.h.Command;
  ASSERT_NO_FATAL_FAILURE(commit_append(a, h, " ALPHA  1"));
  ASSERT_NO_FATAL_FAILURE(commit_append(a, h, " BETA   2"));
  ASSERT_NO_FATAL_FAILURE(commit_append(a, 2, person_record("OTHER2", 5)));
  ASSERT_EQ(table_images(p.primary->path("data/people.dbf")),
            (std::vector<std::string>{" ALPHA  1", " BETA   2"}));
  expect_same_tables(p, {"data/people.dbf", "data/other.dbf"});
  // Nothing of the old table's last write reached the new one, and nothing was refused.
  EXPECT_EQ(p.primary->log_text().find("Replica refused"), std::string::npos)
      << p.primary->log_text() << "\n--- replica\n"
      << p.replica->log_text();
}

// A move the replica cannot make (its table is held open there) waits, with one line in
// the replica's log naming the alias, and goes through once the table is let go.
TEST(ReplicaMoves, AMoveTheReplicaRefusesWaitsAndGoesThroughLater) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(start_pair(p));
  RawClient holder;
  ASSERT_NO_FATAL_FAILURE(log_in(holder, *p.replica));
  ASSERT_EQ(holder.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, *p.primary));
  ASSERT_EQ(a.request(CMD_DROP, 0, 0, 0, "people").h.Command, 0);
  ASSERT_TRUE(p.replica->log_has("of people refused by this server", 30000))
      << p.replica->log_text();
  // The other table's writes go on meanwhile.
  const int other = a.request(CMD_OPEN, 0, 0, 0, "other").h.Command;
  ASSERT_GT(other, 0);
  ASSERT_NO_FATAL_FAILURE(commit_append(a, other, person_record("OTHER", 6)));
  expect_same_tables(p, {"data/other.dbf"}, false);
  EXPECT_EQ(table_images(p.replica->path("data/people.dbf")).size(), kStart.size());
  holder.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  ASSERT_TRUE(holder.request(CMD_RECORD_COUNT, 0).ok);
  EXPECT_TRUE(harness::wait_until(
      [&] { return access(p.replica->path("data/people.dbf").c_str(), F_OK) != 0; }, 30000))
      << p.replica->log_text();
}

}  // namespace

// A replica set up by copying the primary's files of a table made by CREATE (empty, or with
// the records written so far) counts the shipped CREATE as done when the copy has its
// fields, and then gets the writes; a table there with other fields still refuses it.
TEST(ReplicaMoves, AShippedCreateOfATableTheReplicaHoldsAlreadyCountsAsMade) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(
      start_pair(p, "alias = fresh data/fresh.dbf\nalias = wrong data/wrong.dbf\n"));
  ASSERT_TRUE(p.replica->stop());
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, *p.primary));
  const std::vector<FieldSpec> fields = {field("CODE", 'C', 6), field("N", 'N', 2)};
  int fresh = 0;
  for (const char* alias : {"fresh", "wrong"}) {
    const Reply created = a.request(CMD_CREATE, 0, 0, 0, "", create_data(alias, fields, {}));
    ASSERT_GT(created.h.Command, 0) << alias << " " << created.h.Parm1;
    if (!fresh) fresh = created.h.Command;
  }
  // The operator copies fresh's files as they are now; wrong gets other fields there.
  for (const char* ext : {".dbf", ".cdx", ".fpt"}) {
    const std::string from = p.primary->path(std::string("data/fresh") + ext);
    if (access(from.c_str(), F_OK) != 0) continue;
    std::filesystem::copy_file(from, p.replica->path(std::string("data/fresh") + ext));
  }
  ASSERT_TRUE(make_people(p.replica->path("data/wrong.dbf"), kStart));
  ASSERT_TRUE(p.replica->start()) << p.replica->log_text();
  ASSERT_NO_FATAL_FAILURE(commit_append(a, fresh, " ALPHA  1"));
  ASSERT_NO_FATAL_FAILURE(commit_append(a, fresh, " BETA   2"));
  expect_same_tables(p, {"data/fresh.dbf"}, false);
  // The table with other fields is left as it was, and said so once.
  EXPECT_TRUE(p.replica->log_has("of wrong refused by this server")) << p.replica->log_text();
  EXPECT_EQ(table_images(p.replica->path("data/wrong.dbf")).size(), kStart.size());
}

// The documented set-up of a replica from a populated primary: the primary, which had no
// replica, is stopped cleanly, its data directory copied to the replica's home, the replica
// named in its configuration, and both started. The replica then gets exactly the writes
// made after the copy: nothing of the primary's history is sent again.
TEST(ReplicaSetUp, AReplicaMadeFromACopyOfAStoppedPrimaryGetsOnlyTheLaterWrites) {
  const std::string aliases = "alias = people data/people.dbf\nalias = other data/other.dbf\n";
  ServerHome primary(aliases + "use_fsync = 1\n");
  for (const char* t : {"data/people.dbf", "data/other.dbf"})
    ASSERT_TRUE(make_people(primary.path(t), kStart));
  ASSERT_TRUE(primary.start()) << primary.log_text();
  {
    RawClient a;
    ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
    ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    for (int i = 0; i < 5; i++)
      ASSERT_NO_FATAL_FAILURE(commit_append(a, 1, person_record("EARLY" + std::to_string(i), i)));
    ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
    ASSERT_EQ(a.request(CMD_UPDATE, 1, 3, 0, "", person_record("CHANGED", 9)).h.Command, 0);
    ASSERT_EQ(a.request(CMD_DELETE, 1, 1).h.Command, 0);
    ASSERT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
    a.close_socket();
  }
  ASSERT_TRUE(primary.stop());

  ServerHome replica(aliases);
  std::filesystem::remove_all(replica.path("data"));
  std::filesystem::copy(primary.path("data"), replica.path("data"),
                        std::filesystem::copy_options::recursive);
  ASSERT_TRUE(replica.start()) << replica.log_text();
  primary.write_conf(aliases + "use_fsync = 1\nreplica_server = 127.0.0.1," +
                     std::to_string(replica.port()) + ",0.02\n");
  ASSERT_TRUE(primary.start()) << primary.log_text();

  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_NO_FATAL_FAILURE(commit_append(a, 1, person_record("LATE", 1)));
  ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
  ASSERT_EQ(a.request(CMD_UPDATE, 1, 4, 0, "", person_record("LATER", 2)).h.Command, 0);
  ASSERT_EQ(a.request(CMD_RECALL, 1, 1).h.Command, 0);
  ASSERT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
  std::string why;
  ASSERT_TRUE(harness::wait_until(
      [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 30000))
      << why << "\n"
      << primary.log_text() << "\n--- replica\n"
      << replica.log_text();
  for (const char* f : {"data/people.dbf", "data/other.dbf"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(table_images(replica.path(f)), table_images(primary.path(f)));
  }
  EXPECT_EQ(replica.log_text().find("refused"), std::string::npos) << replica.log_text();
}
