// Rewriting the alias lines of etc/vexa.conf (modi_conf): placement, the .OLD copy, the
// atomic replacement, and text from clients that must never reach the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_config_home.h"

using vexatest::TempHome;

namespace {

// The text has no final newline, an indented alias line without blanks around '=', and comments on
// both sides. This lets the tests check that untouched bytes survive a rewrite.
const char* kConf =
    "# aliases\n"
    "access_allow = joe\n"
    "alias a = a.dbf\n"
    "   alias b=b.dbf\n"
    "# after\n"
    "flush_count = 2";

// The new line takes the compact form "alias c=path" and goes after b's line, the last alias line.
// Only one byte changes elsewhere: the unterminated last line gains its newline. The .OLD copy
// holds the exact original bytes.
TEST(ModiConf, NewAliasGoesAfterTheLastAliasLineAndTheRestStaysByteForByte) {
  TempHome home;
  home.write_conf(kConf);
  ASSERT_EQ(modi_conf("c", "data/c.dbf", MODI_ADD), 0);
  EXPECT_EQ(home.conf(),
            "# aliases\naccess_allow = joe\nalias a = a.dbf\n   alias b=b.dbf\nalias c=data/c.dbf\n"
            "# after\nflush_count = 2\n");
  EXPECT_EQ(home.read("etc/vexa.conf.OLD"), kConf);
  // A new login numbers the run-time alias after the others, as the running ones did.
  vexatest::read_conf(10);
  ASSERT_NE(find_alias("c"), nullptr);
  EXPECT_EQ(find_alias("c")->index, 3);
}

// When there is no alias line to follow, the new line goes at the end.
TEST(ModiConf, NewAliasInAFileWithoutAliasesIsAppended) {
  TempHome home;
  home.write_conf("access_allow = joe\n");
  ASSERT_EQ(modi_conf("c", "c", MODI_ADD), 0);
  EXPECT_EQ(home.conf(), "access_allow = joe\nalias c=c\n");
}

// The replacement is written in compact form, so b loses its indentation and blanks. Every other
// line keeps its bytes.
TEST(ModiConf, ChangeReplacesOnlyThatAliasLine) {
  TempHome home;
  home.write_conf(kConf);
  ASSERT_EQ(modi_conf("b", "new/b2.dbf", MODI_CHANGE), 0);
  EXPECT_EQ(home.conf(),
            "# aliases\naccess_allow = joe\nalias a = a.dbf\nalias b=new/b2.dbf\n# after\n"
            "flush_count = 2\n");
}

// NEW_ALIAS taking back the line it added: only that alias's line goes.
TEST(ModiConf, RemoveTakesOnlyThatAliasLineAway) {
  // Adding and then removing c restores the lines of kConf, apart from the newline now ending the
  // last line.
  TempHome home;
  home.write_conf(kConf);
  ASSERT_EQ(modi_conf("c", "data/c.dbf", MODI_ADD), 0);
  ASSERT_EQ(modi_conf("c", "data/c.dbf", MODI_REMOVE), 0);
  EXPECT_EQ(home.conf(),
            "# aliases\naccess_allow = joe\nalias a = a.dbf\n   alias b=b.dbf\n# after\n"
            "flush_count = 2\n");
}

// No .OLD file appears, so each refusal happens before the old file is copied.
TEST(ModiConf, NothingIsWrittenWhenTheChangeHasNoTarget) {
  TempHome home;
  home.write_conf(kConf);
  EXPECT_EQ(modi_conf("zz", "z.dbf", MODI_CHANGE), -1);  // no such alias line
  EXPECT_EQ(modi_conf("a", "other.dbf", MODI_ADD), -1);  // alias already has a line
  EXPECT_EQ(modi_conf("zz", "z.dbf", MODI_REMOVE), -1);  // no such alias line
  EXPECT_EQ(modi_conf("a", "other.dbf", 9), -1);         // no such kind
  EXPECT_EQ(home.conf(), kConf);
  EXPECT_FALSE(std::filesystem::exists(home.dir() + "/etc/vexa.conf.OLD"));
}

TEST(ModiConf, ClientTextCannotInjectLinesOrKeys) {
  struct Case {
    const char* what;
    const char* alias;
    const char* file;
  } cases[] = {
      {"newline in the path", "c", "c.dbf\naccess_allow = mallory"},
      {"carriage return in the path", "c", "c.dbf\rx"},
      {"newline in the alias", "c\naccess_allow", "c.dbf"},
      {"key in the alias", "c=x", "c.dbf"},
      {"blank in the alias", "c d", "c.dbf"},
      {"comma in the alias", "c,joe", "c.dbf"},
      {"quote in the path", "c", "c.dbf\" x"},
      {"empty alias", "", "c.dbf"},
      {"empty path", "c", ""},
      {"alias too long", "a_very_long_alias", "c.dbf"},
      {"path too long", "c",
       "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  // Each case gets a fresh home, so a write made in one case cannot hide or cause a failure in the
  // next.
  for (const Case& c : cases) {
    TempHome home;
    home.write_conf(kConf);
    EXPECT_EQ(modi_conf(c.alias, c.file, MODI_ADD), -1) << c.what;
    EXPECT_EQ(modi_conf(c.alias, c.file, MODI_CHANGE), -1) << c.what;
    EXPECT_EQ(home.conf(), kConf) << c.what;
  }
}

// A second alias for a table would not carry the read-only and open restrictions of the
// first, so a path that another alias names is refused.
TEST(ModiConf, AliasForATableThatAnotherAliasNamesIsRefused) {
  // a.dbf exists on disk. "a", "./a.dbf" and "sub/../a.dbf" are all refused for a new alias, like
  // "a.dbf" and b's "b". Changing a to another spelling of its own table is accepted, but changing
  // it to b's is not.
  TempHome home;
  home.write("a.dbf", "");
  home.write_conf(kConf);
  for (const char* file : {"a.dbf", "a", "./a.dbf", "sub/../a.dbf", "b"}) {
    EXPECT_EQ(modi_conf("c", file, MODI_ADD), -1) << file;
    EXPECT_EQ(modi_conf("a", file, MODI_CHANGE), std::string(file) == "b" ? -1 : 0) << file;
  }
  // An unnamed path still works after the refusals above.
  EXPECT_EQ(modi_conf("c", "c.dbf", MODI_ADD), 0);
}

// A path with a blank and an '=' is quoted on its line. The login pass parses it back to the exact
// string.
TEST(ModiConf, PathWithBlanksIsQuotedAndReadsBackTheSame) {
  TempHome home;
  home.write_conf("access_allow = joe\n");
  ASSERT_EQ(modi_conf("c", "my data/c=1.dbf", MODI_ADD), 0);
  vexatest::read_conf(10);
  ASSERT_NE(find_alias("c"), nullptr);
  EXPECT_STREQ(find_alias("c")->path, "my data/c=1.dbf");
}

// A file with mode 0444 makes the rewrite fail with -1 and leaves the text as it was.
TEST(ModiConf, FileWithoutWriteBitIsLeftAlone) {
  TempHome home;
  home.write_conf(kConf);
  std::filesystem::permissions(home.dir() + "/etc/vexa.conf", std::filesystem::perms(0444));
  EXPECT_EQ(modi_conf("c", "c.dbf", MODI_ADD), -1);
  EXPECT_EQ(home.conf(), kConf);
}

// After two rewrites, etc/ holds only the two files, so no temporary file is left over. The new
// file keeps the old file's mode 0640. .OLD contains "alias c=c.dbf", the state just before the
// CHANGE, so each rewrite replaces .OLD with the version it overwrote.
TEST(ModiConf, RewriteLeavesNoTemporaryFilesAndKeepsTheMode) {
  TempHome home;
  home.write_conf(kConf);
  std::filesystem::permissions(home.dir() + "/etc/vexa.conf", std::filesystem::perms(0640));
  ASSERT_EQ(modi_conf("c", "c.dbf", MODI_ADD), 0);
  ASSERT_EQ(modi_conf("c", "d.dbf", MODI_CHANGE), 0);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.dir() + "/etc")) {
    (void)entry;
    files++;
  }
  EXPECT_EQ(files, 2);  // vexa.conf and vexa.conf.OLD
  auto perms = std::filesystem::status(home.dir() + "/etc/vexa.conf").permissions();
  EXPECT_EQ(perms, std::filesystem::perms(0640));
  EXPECT_NE(home.read("etc/vexa.conf.OLD").find("alias c=c.dbf"), std::string::npos);
}

}  // namespace
