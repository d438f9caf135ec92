// A shipped write lands only on the record the primary changed. Each UPDATE, DELETE and
// RECALL carries the check of its record as the primary found it before the write, each
// APPEND the record number it landed on; a replica whose record is another (the primary's
// table was packed or rewritten by hand, a client wrote on the replica, an old primary
// ships its backlog after a failover) refuses that table with one log line on each side,
// leaves its files as they were byte for byte, and takes the other tables' writes. The
// table comes back by copying the stopped primary's tables over the replica's and
// removing the primary's transaction log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "replica_pair.h"

using namespace vexatest;

namespace {

const std::string kAliases = "alias = people data/people.dbf\nalias = other data/other.dbf\n";

// PEOPLE of 10 records, 2 to 5 deleted; OTHER of two.
std::vector<std::string> ten_records() {
  std::vector<std::string> images;
  for (int i = 1; i <= 10; i++)
    images.push_back(person_record("P" + std::to_string(i), i, i >= 2 && i <= 5 ? '*' : ' '));
  return images;
}
bool make_people_images(const std::string& path, const std::vector<std::string>& images) {
  const FieldDef fields[] = {
      {"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0},
                         {"AGE", "AGE", nullptr, 0, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  return make_table(path, fields, tags, images);
}
bool make_both(const ServerHome& home) {
  return make_people_images(home.path("data/people.dbf"), ten_records()) &&
         make_people(home.path("data/other.dbf"), {{"SMITH", 20}, {"JONES", 40}});
}

std::string replica_line(int port) {
  return "use_fsync = 1\nreplica_server = 127.0.0.1," + std::to_string(port) + ",0.02\n";
}

void open_both(RawClient& c, const ServerHome& server) {
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "other").h.Command, 2);
}

std::string both_logs(const ServerHome& primary, const ServerHome& replica) {
  return "--- primary\n" + primary.log_text() + "\n--- replica\n" + replica.log_text();
}

// Commits on OTHER until the replica's OTHER equals the primary's: the table the replica
// refused holds nothing else back.
void other_table_ships(RawClient& c, const ServerHome& primary, const ServerHome& replica,
                       const std::string& name) {
  ASSERT_NO_FATAL_FAILURE(commit_writes(c, {{CMD_APPEND, 2, 0, person_record(name, 1)},
                                            {CMD_UPDATE, 2, 1, person_record(name + "U", 2)}}));
  const auto want = table_images(primary.path("data/other.dbf"));
  ASSERT_TRUE(harness::wait_until(
      [&] { return table_images(replica.path("data/other.dbf")) == want; }, 30000))
      << both_logs(primary, replica);
}

// The refusal is logged once on each side, naming the table.
void refusal_logged_once(const ServerHome& primary, const ServerHome& replica) {
  ASSERT_TRUE(replica.log_has("of people refused, nothing written", 20000))
      << both_logs(primary, replica);
  ASSERT_TRUE(primary.log_has("Replica refused a write of people", 20000))
      << both_logs(primary, replica);
  EXPECT_EQ(occurrences(replica.log_text(), "refused, nothing written"), 1)
      << both_logs(primary, replica);
  EXPECT_EQ(occurrences(primary.log_text(), "Replica refused a write of"), 1)
      << both_logs(primary, replica);
}

// The documented way back: both stopped, the primary's tables copied over the replica's,
// the primary's log removed; then a write of the table reaches the replica again, and
// dbfread reads the same records on both sides.
void bring_the_table_back(ServerHome& primary, ServerHome& replica) {
  ASSERT_TRUE(primary.stop());
  ASSERT_TRUE(replica.stop());
  std::filesystem::remove_all(replica.path("data"));
  std::filesystem::copy(primary.path("data"), replica.path("data"),
                        std::filesystem::copy_options::recursive);
  std::filesystem::remove(primary.path("etc/vexalog.tts"));
  ASSERT_TRUE(replica.start()) << replica.log_text();
  ASSERT_TRUE(primary.start()) << primary.log_text();
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_both(c, primary));
  ASSERT_NO_FATAL_FAILURE(commit_writes(c, {{CMD_UPDATE, 1, 1, person_record("BACK", 77)},
                                            {CMD_DELETE, 1, 6, ""},
                                            {CMD_APPEND, 1, 0, person_record("BACKNEW", 78)}}));
  std::string why;
  ASSERT_TRUE(harness::wait_until(
      [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 30000))
      << why << "\n"
      << both_logs(primary, replica);
  for (const char* t : {"data/people.dbf", "data/other.dbf"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(table_images(replica.path(t)), table_images(primary.path(t)));
    const std::string listing = dbfread_listing(primary.path(t));
    EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
    EXPECT_EQ(dbfread_listing(replica.path(t)), listing);
  }
}

// What the primary's table becomes outside the log: packed by the table tool, or
// rewritten by hand without the deleted records and its index built again.
struct Renumbering {
  const char* name;
  bool (*apply)(const std::string& dbf);
};

bool packed_by_the_tool(const std::string& dbf) {
  const std::string tool = std::string(VEXA_BINARY_DIR) + "/tools/vexapack";
  return std::system((tool + " " + dbf + " >/dev/null 2>&1").c_str()) == 0;
}

bool rewritten_by_hand(const std::string& dbf) {
  std::vector<std::string> kept;
  for (const std::string& image : ten_records())
    if (image[0] != '*') kept.push_back(image);
  const std::string stem = dbf.substr(0, dbf.size() - 4);
  for (const char* ext : {".dbf", ".fpt", ".cdx"}) std::filesystem::remove(stem + ext);
  return make_people_images(dbf, kept);
}

// The first write of PEOPLE after the renumbering, and the writes that follow it.
struct FirstWrite {
  const char* name;
  std::vector<LoggedWrite> writes;
};

TEST(ReplicaRecordCheck, WritesAfterTheRecordsWereRenumberedOnThePrimaryAreRefused) {
  const std::vector<FirstWrite> firsts = {
      {"update", {{CMD_UPDATE, 1, 3, person_record("NEWKEY", 33)}}},
      {"delete", {{CMD_DELETE, 1, 6, ""}}},
      {"recall", {{CMD_RECALL, 1, 2, ""}}},
      {"append", {{CMD_APPEND, 1, 0, person_record("APPENDED", 44)}}},
  };
  const Renumbering ways[] = {{"packed by the tool", packed_by_the_tool},
                              {"rewritten by hand", rewritten_by_hand}};
  int round = 0;
  for (const FirstWrite& first : firsts) {
    const Renumbering& way = ways[round++ % 2];
    SCOPED_TRACE(std::string(first.name) + ", " + way.name);
    ServerHome replica(kAliases);
    ASSERT_TRUE(make_both(replica));
    ASSERT_TRUE(replica.start()) << replica.log_text();
    ServerHome primary(kAliases + replica_line(replica.port()));
    ASSERT_TRUE(make_both(primary));
    ASSERT_TRUE(way.apply(primary.path("data/people.dbf")));
    ASSERT_EQ(table_images(primary.path("data/people.dbf")).size(), 6u);
    ASSERT_TRUE(primary.start()) << primary.log_text();
    const auto before = table_files(replica.path("data/people.dbf"));

    RawClient a;
    ASSERT_NO_FATAL_FAILURE(open_both(a, primary));
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, first.writes));
    // Every other kind of write of the table follows, in later transactions.
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{CMD_UPDATE, 1, 3, person_record("LATER", 1)}}));
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{CMD_DELETE, 1, 1, ""}, {CMD_RECALL, 1, 1, ""}}));
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{CMD_APPEND, 1, 0, person_record("LAST", 2)}}));
    ASSERT_NO_FATAL_FAILURE(other_table_ships(a, primary, replica, "OTHER1"));
    ASSERT_NO_FATAL_FAILURE(refusal_logged_once(primary, replica));
    ASSERT_NO_FATAL_FAILURE(other_table_ships(a, primary, replica, "OTHER2"));
    EXPECT_EQ(table_files(replica.path("data/people.dbf")), before)
        << "the refused table changed on the replica";
    EXPECT_EQ(occurrences(replica.log_text(), "refused, nothing written"), 1);
    a.close_socket();
    ASSERT_NO_FATAL_FAILURE(bring_the_table_back(primary, replica));
  }
}

TEST(ReplicaRecordCheck, AShippedWriteOfARecordAClientChangedOnTheReplicaIsRefused) {
  for (const int32_t command : {CMD_UPDATE, CMD_DELETE, CMD_RECALL}) {
    SCOPED_TRACE(command);
    ServerHome replica(kAliases);
    ASSERT_TRUE(make_both(replica));
    ASSERT_TRUE(replica.start()) << replica.log_text();
    ServerHome primary(kAliases + replica_line(replica.port()));
    ASSERT_TRUE(make_both(primary));
    ASSERT_TRUE(primary.start()) << primary.log_text();
    RawClient a, local;
    ASSERT_NO_FATAL_FAILURE(open_both(a, primary));
    // Shipping works before the client's write.
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{CMD_UPDATE, 1, 7, person_record("SHIPPED", 7)}}));
    ASSERT_NO_FATAL_FAILURE(other_table_ships(a, primary, replica, "OTHER1"));
    EXPECT_EQ(table_images(replica.path("data/people.dbf")),
              table_images(primary.path("data/people.dbf")));
    // A client of the replica changes record 8 (RECALL: record 2, deleted on both).
    const int32_t recno = command == CMD_RECALL ? 2 : 8;
    ASSERT_NO_FATAL_FAILURE(open_both(local, replica));
    ASSERT_EQ(reply_code(local.request(CMD_UPDATE, 1, recno, 0, "",
                                       person_record("LOCAL", 5, command == CMD_RECALL ? '*' : ' '))),
              0);
    local.close_socket();
    const auto before = table_files(replica.path("data/people.dbf"));
    const std::string image = command == CMD_UPDATE ? person_record("PRIMARY", 8) : "";
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{command, 1, recno, image}}));
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{CMD_UPDATE, 1, 9, person_record("AFTER", 9)}}));
    ASSERT_NO_FATAL_FAILURE(other_table_ships(a, primary, replica, "OTHER2"));
    ASSERT_NO_FATAL_FAILURE(refusal_logged_once(primary, replica));
    EXPECT_EQ(table_files(replica.path("data/people.dbf")), before);
  }
}

TEST(ReplicaRecordCheck, AnOldPrimarysBacklogAfterAFailoverIsRefused) {
  ServerHome replica(kAliases);
  ASSERT_TRUE(make_both(replica));
  ASSERT_TRUE(replica.start()) << replica.log_text();
  ServerHome primary(kAliases + replica_line(replica.port()));
  ASSERT_TRUE(make_both(primary));
  ASSERT_TRUE(primary.start()) << primary.log_text();
  {
    RawClient a;
    ASSERT_NO_FATAL_FAILURE(open_both(a, primary));
    ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{CMD_UPDATE, 1, 1, person_record("BEFORE", 1)}}));
    std::string why;
    ASSERT_TRUE(harness::wait_until(
        [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 30000))
        << why << "\n"
        << both_logs(primary, replica);
    // The replica goes away; five updates stay unshipped when the primary dies.
    ASSERT_TRUE(replica.stop());
    for (int i = 1; i <= 5; i++)
      ASSERT_NO_FATAL_FAILURE(
          commit_writes(a, {{CMD_UPDATE, 1, 1, person_record("P-OLD" + std::to_string(i), i)},
                            {CMD_UPDATE, 1, 6, person_record("P-SIX" + std::to_string(i), i)}}));
    a.close_socket();
  }
  crash_server(primary);

  // The replica becomes the primary, shipping to the old one, and commits record 1.
  replica.write_conf(kAliases + replica_line(primary.port()));
  ASSERT_TRUE(replica.start()) << replica.log_text();
  RawClient b;
  ASSERT_NO_FATAL_FAILURE(open_both(b, replica));
  ASSERT_NO_FATAL_FAILURE(commit_writes(b, {{CMD_UPDATE, 1, 1, person_record("R-NEW1", 11)}}));
  const auto new_primary_people = table_files(replica.path("data/people.dbf"));

  // The old primary comes back with its configuration unchanged: its backlog is refused
  // by the new primary, and the new primary's commit by the old one.
  ASSERT_TRUE(primary.start()) << primary.log_text();
  ASSERT_NO_FATAL_FAILURE(refusal_logged_once(primary, replica));
  ASSERT_TRUE(primary.log_has("of people refused, nothing written", 20000))
      << both_logs(primary, replica);
  RawClient a;
  ASSERT_NO_FATAL_FAILURE(open_both(a, primary));
  ASSERT_NO_FATAL_FAILURE(other_table_ships(a, primary, replica, "OLDSIDE"));
  EXPECT_EQ(table_files(replica.path("data/people.dbf")), new_primary_people);
  const auto ours = table_images(replica.path("data/people.dbf"));
  ASSERT_GE(ours.size(), 6u);
  EXPECT_EQ(ours[0], person_record("R-NEW1", 11));
  const auto theirs = table_images(primary.path("data/people.dbf"));
  ASSERT_GE(theirs.size(), 6u);
  EXPECT_EQ(theirs[0], person_record("P-OLD5", 5));
  EXPECT_EQ(theirs[5], person_record("P-SIX5", 5));
}

}  // namespace
