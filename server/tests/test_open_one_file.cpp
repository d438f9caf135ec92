// Two aliases that name one file are one table for every exclusivity check: a connection
// that holds the file through one alias keeps another connection's exclusive open (and so
// its ZAP and the console's Modify) out through the other, and an exclusive holder keeps
// every writable open out, whether the second alias line names the file by the same text,
// through "./" or through a link. A name that differs in case only names another file
// where the file system tells case (as Linux's do): it conflicts with nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tts_fixture.h"
#include "util/vexaerr_codes.h"

using namespace vexatest;

namespace {

constexpr int kPeople = 1;
constexpr int kPeople2 = 2;

struct OneFileCase {
  const char* name;
  const char* second_path;  // the file as the alias people2 names it
  int32_t holder_mode;      // people2's OPEN mode in the holding connection
  int32_t other_mode;       // people's OPEN mode in the other connection
  bool one_file = true;     // false: people2 names a file of its own (another case)
};

class OneFileTwoAliases : public ::testing::TestWithParam<OneFileCase> {};

TEST_P(OneFileTwoAliases, ConflictAsOneAlias) {
  const OneFileCase& c = GetParam();
  ServerHome server(std::string("alias = people data/people.dbf\nalias = people2 ") +
                    c.second_path + "\n");
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  // "data/same" is a link to data/ itself: a path through it names the same files.
  ASSERT_EQ(symlink(".", server.path("data/same").c_str()), 0);
  if (!c.one_file) {
    // A table of its own whose name differs from people's in case only (the engine makes
    // its files lower-case: made elsewhere and renamed).
    if (access(server.path("data/PEOPLE.DBF").c_str(), F_OK) == 0)
      GTEST_SKIP() << "the file system ignores case: one name is one file";
    mkdir(server.path("other").c_str(), 0700);
    ASSERT_TRUE(make_people(server.path("other/people.dbf"), {{"OTHER", 50}}));
    // The data file under the name the configuration gives (its extension in either
    // case), the memo and index files beside it as the engine names them.
    for (const char* ext : {"dbf", "fpt", "cdx"})
      ASSERT_EQ(rename(server.path(std::string("other/people.") + ext).c_str(),
                       server.path(std::string(ext) == "dbf" ? std::string(c.second_path)
                                                             : std::string("data/PEOPLE.") + ext)
                           .c_str()),
                0);
  }
  ASSERT_TRUE(server.start());
  RawClient holder, other;
  ASSERT_NO_FATAL_FAILURE(log_in(holder, server));
  ASSERT_NO_FATAL_FAILURE(log_in(other, server));
  ASSERT_EQ(holder.request(CMD_OPEN, 0, 0, c.holder_mode, "people2").h.Command, kPeople2);
  if (!c.one_file) {
    // Another file: held through people2, it keeps nobody out of people, and each
    // table's writes stay in its own file.
    ASSERT_EQ(other.request(CMD_OPEN, 0, 0, c.other_mode, "people").h.Command, kPeople);
    EXPECT_EQ(holder.request(CMD_UPDATE, kPeople2, 1, 0, "", person_record("HOLDER", 21)).h.Command,
              0);
    EXPECT_EQ(other.request(CMD_ZAP, kPeople, 0, 0, "").h.Command, CMD_ZAP);
    holder.request(CMD_CLOSE, kPeople2, 0, 0, "", "", false);
    other.request(CMD_CLOSE, kPeople, 0, 0, "", "", false);
    ASSERT_TRUE(holder.sync());
    ASSERT_TRUE(other.sync());
    EXPECT_TRUE(table_images(server.path("data/people.dbf")).empty());
    const std::vector<std::string> kept = table_images(server.path(c.second_path));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].substr(0, 21), person_record("HOLDER", 21).substr(0, 21));
    return;
  }
  const Reply refused = other.request(CMD_OPEN, 0, 0, c.other_mode, "people");
  EXPECT_EQ(refused.h.Command, REPLY_ERROR) << "the file was held through the other alias";
  EXPECT_EQ(refused.h.Parm1, ERR_OPENED_BY_ANOTHER);
  // Nothing was taken from the holder: its writes go into the one file.
  if (!(c.holder_mode & OPEN_READ_ONLY)) {
    const Reply updated =
        holder.request(CMD_UPDATE, kPeople2, 1, 0, "", person_record("HOLDER", 21));
    EXPECT_EQ(updated.h.Command, 0) << updated.h.Parm1;
  }
  holder.request(CMD_CLOSE, kPeople2, 0, 0, "", "", false);
  ASSERT_TRUE(holder.sync());
  // Given back: the same open goes through now, and an exclusive one may ZAP.
  ASSERT_EQ(other.request(CMD_OPEN, 0, 0, c.other_mode, "people").h.Command, kPeople);
  if (c.other_mode & OPEN_EXCLUSIVE) {
    EXPECT_EQ(other.request(CMD_ZAP, kPeople, 0, 0, "").h.Command, CMD_ZAP);
    other.request(CMD_CLOSE, kPeople, 0, 0, "", "", false);
    ASSERT_TRUE(other.sync());
    EXPECT_TRUE(table_images(server.path("data/people.dbf")).empty());
  } else {
    other.request(CMD_CLOSE, kPeople, 0, 0, "", "", false);
    ASSERT_TRUE(other.sync());
    EXPECT_EQ(table_images(server.path("data/people.dbf"))[0].substr(0, 21),
              person_record("HOLDER", 21).substr(0, 21));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, OneFileTwoAliases,
    ::testing::Values(
        OneFileCase{"SharedKeepsOutExclusive", "data/people.dbf", 0, OPEN_EXCLUSIVE},
        OneFileCase{"DotSlashSharedKeepsOutExclusive", "./data/people.dbf", 0, OPEN_EXCLUSIVE},
        OneFileCase{"ReadOnlyKeepsOutExclusive", "data/people.dbf", OPEN_READ_ONLY,
                    OPEN_EXCLUSIVE},
        OneFileCase{"ExclusiveKeepsOutShared", "./data/people.dbf", OPEN_EXCLUSIVE, 0},
        OneFileCase{"ThroughALinkKeepsOutExclusive", "data/same/people.dbf", 0, OPEN_EXCLUSIVE},
        OneFileCase{"ExclusiveThroughALinkKeepsOutShared", "data/same/./people.dbf",
                    OPEN_EXCLUSIVE, 0},
        OneFileCase{"OtherCaseIsAnotherFile", "data/PEOPLE.dbf", 0, OPEN_EXCLUSIVE, false},
        OneFileCase{"UpperCaseExtensionIsKept", "data/PEOPLE.DBF", 0, OPEN_EXCLUSIVE, false}),
    [](const ::testing::TestParamInfo<OneFileCase>& i) { return std::string(i.param.name); });

}  // namespace
