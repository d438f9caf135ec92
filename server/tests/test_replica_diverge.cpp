// A replica whose table is not what the primary's writes expect: the table was made again
// with longer or shorter records, or a record the replica holds sits where the primary's
// APPEND lands. The replica refuses those writes with nothing written and logs the alias
// once; the shipper holds that table back and the committed writes of the other table go
// on; the replica's operator can drop the table while its writes wait, and the replica's
// marker files do not pile up.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "tts_fixture.h"

using namespace vexatest;

namespace {

const std::vector<Person> kStart = {{"SMITH", 20}, {"JONES", 40}};

int files_starting(const std::string& dir, const std::string& prefix) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) n++;
    closedir(d);
  }
  return n;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The replica's `people` as each case makes it; `other` is the same on both servers.
struct DivergeCase {
  const char* name;
  bool (*make_replica_people)(const std::string& path);
};

bool longer_records(const std::string& path) {
  const FieldDef fields[] = {{"NAME", 'C', 40, 0}, {"AGE", 'N', 3, 0}, {nullptr, 0, 0, 0}};
  return make_table(path, fields, nullptr, {" SMITH", " JONES"});
}

bool shorter_records(const std::string& path) {
  const FieldDef fields[] = {{"ID", 'N', 2, 0}, {"NAME", 'C', 6, 0}, {nullptr, 0, 0, 0}};
  return make_table(path, fields, nullptr, {"  1SMITH ", "  2JONES "});
}

bool record_taken(const std::string& path) {
  return make_people(path, {{"SMITH", 20}, {"JONES", 40}, {"LOCAL", 5}});
}

TEST(ReplicaDivergence, RefusedWithoutDamageWhileTheOtherTableShips) {
  for (const DivergeCase& c : {DivergeCase{"longer records", longer_records},
                               DivergeCase{"shorter records", shorter_records},
                               DivergeCase{"record number taken", record_taken}}) {
    SCOPED_TRACE(c.name);
    const std::string user = current_user();
    ServerHome replica(
        "alias = people data/people.dbf\nalias = other data/other.dbf\ndrop_allow = " + user +
        "\n");
    ASSERT_TRUE(c.make_replica_people(replica.path("data/people.dbf")));
    ASSERT_TRUE(make_people(replica.path("data/other.dbf"), kStart));
    ASSERT_TRUE(replica.start()) << replica.log_text();
    const auto replica_people = table_images(replica.path("data/people.dbf"));
    ServerHome primary(
        "alias = people data/people.dbf\nalias = other data/other.dbf\nuse_fsync = 1\n"
        "replica_server = 127.0.0.1," +
        std::to_string(replica.port()) + ",0.02\n");
    ASSERT_TRUE(make_people(primary.path("data/people.dbf"), kStart));
    ASSERT_TRUE(make_people(primary.path("data/other.dbf"), kStart));
    ASSERT_TRUE(primary.start()) << primary.log_text();

    RawClient a;
    ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
    ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "other").h.Command, 2);
    // The refused table's write first, then writes of the other table in later commits.
    ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
    ASSERT_EQ(a.request(CMD_APPEND, 1, 0, 0, "", person_record("BROWN", 30)).h.Command, 0);
    ASSERT_EQ(a.request(CMD_UPDATE, 1, 1, 0, "", person_record("SMYTHE", 21)).h.Command, 0);
    ASSERT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
    for (int i = 0; i < 3; i++) {
      ASSERT_GT(a.request(CMD_BEGIN, 0).h.Command, 0);
      ASSERT_EQ(a.request(CMD_APPEND, 2, 0, 0, "", person_record("OTHER" + std::to_string(i), i))
                    .h.Command,
                0);
      ASSERT_EQ(a.request(CMD_UPDATE, 2, 1, 0, "", person_record("FIRST" + std::to_string(i), i))
                    .h.Command,
                0);
      ASSERT_EQ(a.request(CMD_COMMIT, 0).h.Command, 0);
    }
    const auto primary_other = table_images(primary.path("data/other.dbf"));
    ASSERT_TRUE(harness::wait_until(
        [&] { return table_images(replica.path("data/other.dbf")) == primary_other; }, 30000))
        << primary.log_text() << "\n--- replica\n"
        << replica.log_text();
    // The refused table is as it was, byte for byte, however often the shipper retried.
    ASSERT_TRUE(replica.log_has("refused, nothing written", 10000)) << replica.log_text();
    sleep(1);
    EXPECT_EQ(table_images(replica.path("data/people.dbf")), replica_people);
    const std::string replica_log = replica.log_text();
    EXPECT_EQ(count_of(replica_log, "refused, nothing written"), 1) << replica_log;
    EXPECT_NE(replica_log.find("of people refused"), std::string::npos) << replica_log;
    EXPECT_EQ(count_of(primary.log_text(), "Replica refused a write of people"), 1)
        << primary.log_text();

    // The operator can drop the replica's table while its writes wait: the shipper's
    // connection does not keep it open.
    RawClient op;
    ASSERT_NO_FATAL_FAILURE(log_in(op, replica));
    int32_t dropped = -1;
    ASSERT_TRUE(harness::wait_until(
        [&] {
          const Reply r = op.request(CMD_DROP, 0, 0, 0, "people");
          dropped = r.h.Command == REPLY_ERROR ? r.h.Parm1 : r.h.Command;
          return dropped == 0;
        },
        10000))
        << dropped << "\n"
        << replica.log_text();
    EXPECT_LE(files_starting(replica.path("tts"), "reP"), 1);
  }
}

}  // namespace
