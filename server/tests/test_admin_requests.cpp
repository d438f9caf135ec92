// CREATE, DROP, EXCHANGE, REINDEX and NEW_ALIAS against a real server, with the effects
// that other connections must see.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "table_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;
using harness::wait_until;

namespace {

TagSpec tag(const char* name, const char* expr, const char* filter = "", uint8_t unique = 0,
            uint8_t descending = 0) {
  TagSpec t{};
  std::snprintf(t.name, sizeof t.name, "%s", name);
  std::snprintf(t.expr, sizeof t.expr, "%s", expr);
  std::snprintf(t.filter, sizeof t.filter, "%s", filter);
  t.unique = unique;
  t.descending = descending;
  return t;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> tag_names(const Reply& r) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < r.h.Parm2; i++)
    out.push_back(r.data.c_str() + (size_t)i * sizeof(TagSpec));
  std::sort(out.begin(), out.end());
  return out;
}

// Every file under a directory (links not followed), by path, with its bytes.
std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink())
      out[it->path().string()] = read_file(it->path().string());
  return out;
}

class AdminRequests : public TwoClientTest {
 protected:
  void SetUp() override {
    const std::string user = current_user();
    server_ = std::make_unique<ServerHome>(
        "alias = people data/people.dbf\n"
        "alias = fresh data/fresh.dbf\n"
        "alias = other data/other.dbf\n"
        "alias = ro data/ro.dbf\n"
        "read_only = ro, " +
        user +
        "\n"
        "create_allow = " +
        user +
        "\n"
        "drop_allow = " +
        user +
        "\n"
        "exchange_allow = " +
        user +
        "\n"
        "access_allow = nobody\n"
        "trust_allow = nobody@127.0.0.1\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_TRUE(make_people(server_->path("data/other.dbf"), {{"A", 1}, {"B", 2}, {"C", 3}}));
    ASSERT_TRUE(make_people(server_->path("data/ro.dbf"), {{"R", 1}}));
    // Not behind any alias yet: the configuration gives one table one alias only.
    ASSERT_TRUE(make_people(server_->path("data/spare.dbf"), {{"A", 1}, {"B", 2}, {"C", 3}}));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  }
  // The directory "outside" of the home, beside data/, and data/link leading to it.
  std::string outside_dir() {
    const std::string outside = server_->path("outside");
    EXPECT_EQ(mkdir(outside.c_str(), 0700), 0);
    EXPECT_EQ(symlink(outside.c_str(), server_->path("data/link").c_str()), 0);
    return outside;
  }
  // Request data as text, as EXCHANGE, NEW_ALIAS and REINDEX send it.
  Reply text_request(RawClient& c, int32_t command, const std::string& tag,
                     const std::string& text) {
    return c.request(command, 0, 0, 0, tag, text);
  }
};

TEST_F(AdminRequests, CreateMakesEveryFieldTypeAndTagsAndOthersCanOpenIt) {
  const std::vector<FieldSpec> fields = {field("NAME", 'C', 200),    field("QTY", 'N', 8, 2),
                                         field("PRICE", 'F', 10, 3), field("BORN", 'D', 8),
                                         field(" OK ", 'L', 1),      field("NOTES", 'M', 10)};
  const std::vector<TagSpec> tags = {tag("NAME", "NAME"), tag("QTY", "QTY", "OK", 1, 1)};
  Reply r = a_.request(CMD_CREATE, 0, 0, 0, "", create_data("fresh", fields, tags));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.h.Command, 2) << r.h.Parm1;  // the alias's own handle
  EXPECT_EQ(r.h.Parm1, 1 + 200 + 8 + 10 + 8 + 1 + 10);
  ASSERT_EQ(r.h.PktLen, 6 * 28);
  FieldListEntry e;
  field_entry_from_wire(reinterpret_cast<const unsigned char*>(r.data.data()) + 4 * 28, &e);
  EXPECT_STREQ(e.name, "OK");
  EXPECT_EQ(e.type, 'L');
  EXPECT_EQ(e.handle, 2);
  EXPECT_TRUE(file_exists(server_->path("data/fresh.dbf")));
  EXPECT_TRUE(file_exists(server_->path("data/fresh.cdx")));
  EXPECT_TRUE(file_exists(server_->path("data/fresh.fpt")));

  // The creator holds the table under the handle and can write to it.
  std::string rec(1 + 200 + 8 + 10 + 8 + 1 + 10, ' ');
  rec.replace(1, 3, "ZED");
  rec[1 + 200 + 8 + 10 + 8] = 'T';
  Reply w = a_.request(CMD_APPEND, 2, 0, 0, "", rec);
  EXPECT_EQ(w.h.Command, 0) << w.h.Parm1;

  Reply o = b_.request(CMD_OPEN, 0, 0, 0, "fresh");
  ASSERT_EQ(o.h.Command, 2);
  EXPECT_EQ(o.h.Parm2, 1);
  EXPECT_EQ(o.data, r.data);
  Reply t = b_.request(CMD_TAG_LIST, 2);
  ASSERT_EQ(t.h.Parm2, 2);
  const auto* qty = reinterpret_cast<const TagSpec*>(t.data.data() + sizeof(TagSpec));
  EXPECT_STREQ(qty->name, "QTY");
  EXPECT_STREQ(qty->filter, "OK");
  EXPECT_NE(qty->unique, 0);  // a .cdx keeps only that the tag is unique
  EXPECT_EQ(qty->descending, TAGSPEC_DESCENDING);
}

TEST_F(AdminRequests, CreateRefusalsCarryTheirCodesAndLeaveNoFiles) {
  std::string no_nul = create_data("fresh", {field("A", 'C', 5)}, {});
  std::memset(no_nul.data() + CREATE_SPECS_OFFSET, 'X', 16);  // field name without NUL
  std::string bad_tag = create_data("fresh", {field("A", 'C', 5)}, {tag("T", "A")});
  std::memset(bad_tag.data() + CREATE_SPECS_OFFSET + 19 + 16, 'Y', 246);  // key without NUL
  std::string long_alias = create_data("fresh", {field("A", 'C', 5)}, {});
  std::memset(long_alias.data(), 'Q', 16);
  struct Case {
    const char* what;
    std::string data;
    int32_t code;
  } cases[] = {
      {"field count beyond the data", create_data("fresh", {field("A", 'C', 5)}, {}, 2), -1012},
      {"tag count beyond the data", create_data("fresh", {field("A", 'C', 5)}, {}, 1, 1), -1012},
      {"negative count", create_data("fresh", {field("A", 'C', 5)}, {}, -5), -1012},
      {"short data", std::string(10, '\0'), -1012},
      {"field name without NUL", no_nul, -1012},
      {"key expression without NUL", bad_tag, -1012},
      {"alias without NUL", long_alias, -1012},
      {"unknown alias", create_data("nosuch", {field("A", 'C', 5)}, {}), -1024},
      {"read-only alias", create_data("ro", {field("A", 'C', 5)}, {}), -1017},
      {"no fields", create_data("fresh", {}, {}), -1019},
      {"bad field type", create_data("fresh", {field("A", 'X', 5)}, {}), -220},
      {"bad key expression", create_data("fresh", {field("A", 'C', 5)}, {tag("T", "NOSUCH+")}), 0},
  };
  for (const Case& c : cases) {
    Reply r = a_.request(CMD_CREATE, 0, 0, 0, "", c.data);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.h.Command, -1) << c.what;
    if (c.code)
      EXPECT_EQ(r.h.Parm1, c.code) << c.what;
    else
      EXPECT_LT(r.h.Parm1, 0) << c.what;
    EXPECT_FALSE(file_exists(server_->path("data/fresh.dbf"))) << c.what;
    EXPECT_FALSE(file_exists(server_->path("data/fresh.cdx"))) << c.what;
  }
  // An existing table is never overwritten.
  Reply r = a_.request(CMD_CREATE, 0, 0, 0, "", create_data("people", {field("A", 'C', 5)}, {}));
  EXPECT_EQ(r.h.Command, -1);
  EXPECT_LT(r.h.Parm1, 0);
  EXPECT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Parm2, 2);
}

// Field names follow the dBASE rule; a refused one is named in the reply's Tag and no
// file is made.
TEST_F(AdminRequests, CreateRefusesFieldNamesOutsideTheDbaseRule) {
  const struct {
    const char* name;
    int32_t code;
  } cases[] = {{"1BAD", ERR_FIELD_NAME_FORM},
               {"A B", ERR_FIELD_NAME_FORM},
               {"TOOLONGNAME", ERR_FIELD_NAME_FORM},
               {"name", ERR_FIELD_DUPLICATE}};
  for (const auto& c : cases) {
    Reply r = a_.request(CMD_CREATE, 0, 0, 0, "",
                         create_data("fresh", {field("NAME", 'C', 5), field(c.name, 'C', 5)}, {}));
    EXPECT_EQ(r.h.Command, REPLY_ERROR) << c.name;
    EXPECT_EQ(r.h.Parm1, c.code) << c.name;
    EXPECT_STREQ(r.h.Tag, c.name);
    EXPECT_FALSE(file_exists(server_->path("data/fresh.dbf"))) << c.name;
  }
  Reply made = a_.request(CMD_CREATE, 0, 0, 0, "",
                          create_data("fresh", {field("NAME", 'C', 5), field("x_9", 'N', 5)}, {}));
  EXPECT_GT(made.h.Command, 0) << made.h.Parm1;
}

TEST_F(AdminRequests, PrivilegesAreCheckedForEveryAdministrationRequest) {
  RawClient n;
  ASSERT_TRUE(n.connect_tcp(server_->port()));
  ASSERT_EQ(n.login("nobody"), 0);
  struct Case {
    int32_t command;
    std::string tag, data;
  } cases[] = {
      {CMD_CREATE, "", create_data("fresh", {field("A", 'C', 5)}, {})},
      {CMD_DROP, "people", ""},
      {CMD_EXCHANGE, "people", "data/other.dbf"},
      {CMD_REINDEX, "", "people@data/people.cdx"},
      {CMD_NEW_ALIAS, "extra", "data/other.dbf"},
  };
  for (const Case& c : cases) {
    Reply r = n.request(c.command, 0, 0, 0, c.tag, c.data);
    ASSERT_TRUE(r.ok) << c.command;
    EXPECT_EQ(r.h.Command, -1) << c.command;
    EXPECT_EQ(r.h.Parm1, -1013) << c.command;
  }
  EXPECT_TRUE(file_exists(server_->path("data/people.dbf")));
  EXPECT_EQ(read_file(server_->path("etc/vexa.conf")).find("extra"), std::string::npos);
}

TEST_F(AdminRequests, DropRemovesDataMemoAndIndexButNotAnOpenTable) {
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  Reply busy = a_.request(CMD_DROP, 0, 0, 0, "people");
  EXPECT_EQ(busy.h.Command, -1);
  EXPECT_EQ(busy.h.Parm1, -150);
  b_.request(CMD_CLOSE, 1, 0, 0, "", "", false);
  ASSERT_TRUE(b_.sync());
  // The requester's own open counts as well.
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(a_.request(CMD_DROP, 0, 0, 0, "people").h.Parm1, -150);
  a_.request(CMD_CLOSE, 1, 0, 0, "", "", false);

  Reply r = a_.request(CMD_DROP, 0, 0, 0, "people");
  EXPECT_EQ(r.h.Command, 0);
  EXPECT_EQ(r.h.PktLen, 0);
  for (const char* f : {"data/people.dbf", "data/people.fpt", "data/people.cdx"})
    EXPECT_FALSE(file_exists(server_->path(f))) << f;
  EXPECT_NE(read_file(server_->path("etc/vexa.conf")).find("alias = people"), std::string::npos);
  EXPECT_EQ(a_.request(CMD_DROP, 0, 0, 0, "nosuch").h.Parm1, -1024);
  EXPECT_EQ(a_.request(CMD_DROP, 0, 0, 0, "ro").h.Parm1, -1017);
}

// A configuration file the server may not replace: NEW_ALIAS and EXCHANGE say so (not that
// the user lacks rights), and the file and the aliases stay as they were.
TEST_F(AdminRequests, AnUnwritableConfigurationIsNamedAsTheReason) {
  const std::string conf_path = server_->path("etc/vexa.conf");
  const std::string before = read_file(conf_path);
  ASSERT_EQ(chmod(conf_path.c_str(), 0444), 0);
  const Reply added = text_request(a_, CMD_NEW_ALIAS, "extra", "data/spare");
  const Reply moved = text_request(a_, CMD_EXCHANGE, "people", "data/spare.dbf");
  chmod(conf_path.c_str(), 0644);
  EXPECT_EQ(added.h.Command, -1);
  EXPECT_EQ(added.h.Parm1, -1038);
  EXPECT_EQ(moved.h.Command, -1);
  EXPECT_EQ(moved.h.Parm1, -1038);
  EXPECT_EQ(read_file(conf_path), before);
  EXPECT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "extra").h.Parm1, -1024);
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(a_.request(CMD_RECORD_COUNT, 1).h.Parm2, 2);  // still data/people.dbf
}

// Alias lines removed by hand while connections run: the file's next alias number is one
// these connections already use, so they cannot take the new alias before their next
// login. NEW_ALIAS says so (not that the user lacks rights); the configuration names the
// alias and a new login reaches it.
TEST_F(AdminRequests, NewAliasThatThisConnectionCannotTakeSaysWhy) {
  const std::string conf_path = server_->path("etc/vexa.conf");
  std::string conf = read_file(conf_path);
  const std::string other_line = "alias = other data/other.dbf\n";
  const size_t at = conf.find(other_line);
  ASSERT_NE(at, std::string::npos);
  conf.erase(at, other_line.size());
  ASSERT_TRUE(std::ofstream(conf_path, std::ios::trunc) << conf);
  const Reply added = text_request(a_, CMD_NEW_ALIAS, "extra", "data/spare");
  ASSERT_TRUE(added.ok);
  EXPECT_EQ(added.h.Command, -1);
  EXPECT_EQ(added.h.Parm1, ERR_ALIAS_NOT_LEARNED);
  EXPECT_NE(read_file(conf_path).find("alias extra=data/spare\n"), std::string::npos);
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  const Reply opened = c.request(CMD_OPEN, 0, 0, 0, "extra");
  EXPECT_EQ(opened.h.Command, 4);
  EXPECT_EQ(opened.h.Parm2, 3);
}

TEST_F(AdminRequests, NewAliasIsReachableEverywhereAndWrittenSafely) {
  Reply r = text_request(a_, CMD_NEW_ALIAS, "extra", "data/spare");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.h.Command, CMD_NEW_ALIAS_NOTICE) << r.h.Parm1;
  EXPECT_EQ(r.h.Parm1, 0);
  const std::string conf = read_file(server_->path("etc/vexa.conf"));
  EXPECT_NE(conf.find("alias extra=data/spare\n"), std::string::npos);
  EXPECT_TRUE(file_exists(server_->path("etc/vexa.conf.OLD")));

  // The requester, a connection that was already logged in, and a new login all reach
  // it under the same handle (the fifth alias).
  Reply mine = a_.request(CMD_OPEN, 0, 0, 0, "extra");
  EXPECT_EQ(mine.h.Command, 5);
  EXPECT_EQ(mine.h.Parm2, 3);
  Reply theirs;
  ASSERT_TRUE(wait_until([&] {
    theirs = b_.request(CMD_OPEN, 0, 0, 0, "extra");
    return theirs.h.Command == 5;
  }));
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  EXPECT_EQ(c.request(CMD_OPEN, 0, 0, 0, "extra").h.Command, 5);

  // Defining it again changes nothing and answers the request header.
  Reply again = text_request(a_, CMD_NEW_ALIAS, "extra", "data/people");
  EXPECT_EQ(again.h.Command, CMD_NEW_ALIAS);
  EXPECT_EQ(read_file(server_->path("etc/vexa.conf")), conf);

  // Texts that could break the file are refused.
  for (auto [alias, path] : {std::pair<std::string, std::string>{"evil", "data/x\nalias q=y"},
                             {"ev=il", "data/x"},
                             {"evil", std::string(130, 'p')}}) {
    Reply bad = text_request(a_, CMD_NEW_ALIAS, alias, path);
    EXPECT_EQ(bad.h.Command, -1) << alias;
    EXPECT_EQ(bad.h.Parm1, -1012) << alias;
  }
  EXPECT_EQ(read_file(server_->path("etc/vexa.conf")), conf);
}

// With the create right, NEW_ALIAS then CREATE would write tables wherever the alias
// points. An alias added by a client must lie in a data directory of the home; the
// refusal has its own code and leaves the configuration as it was.
TEST_F(AdminRequests, NewAliasOutsideTheDataDirectoriesIsRefused) {
  const std::string outside = outside_dir();
  ASSERT_EQ(mkdir(server_->path("data/sub").c_str(), 0700), 0);
  const std::string conf = read_file(server_->path("etc/vexa.conf"));
  const struct {
    const char* alias;
    std::string path;
  } refused[] = {
      {"abs", outside + "/t"},
      {"up", "../t"},
      {"upmore", "data/../../t"},
      {"etc", "etc/t"},
      {"home", "t"},
      {"linked", "data/link/t"},
      {"nodir", "data/missing/t"},
      {"tmp", "/tmp/t"},
  };
  for (const auto& c : refused) {
    Reply r = text_request(a_, CMD_NEW_ALIAS, c.alias, c.path);
    EXPECT_EQ(r.h.Command, REPLY_ERROR) << c.path;
    EXPECT_EQ(r.h.Parm1, ERR_ALIAS_PATH) << c.path;
  }
  EXPECT_EQ(read_file(server_->path("etc/vexa.conf")), conf);
  // CREATE under a refused name makes nothing outside the home.
  Reply made = a_.request(CMD_CREATE, 0, 0, 0, "", create_data("abs", {field("A", 'C', 5)}, {}));
  EXPECT_EQ(made.h.Command, REPLY_ERROR);
  EXPECT_FALSE(file_exists(outside + "/t.dbf"));

  // Inside the data directories (and a sub-directory of one) is fine.
  for (auto [alias, path] : {std::pair<const char*, const char*>{"inside", "data/new1"},
                             {"deeper", "data/sub/new2"},
                             {"dotted", "data/sub/../new3"}}) {
    Reply r = text_request(a_, CMD_NEW_ALIAS, alias, path);
    EXPECT_EQ(r.h.Command, CMD_NEW_ALIAS_NOTICE) << path << " " << r.h.Parm1;
  }
  Reply created =
      a_.request(CMD_CREATE, 0, 0, 0, "", create_data("deeper", {field("A", 'C', 5)}, {}));
  EXPECT_GT(created.h.Command, 0) << created.h.Parm1;
  EXPECT_TRUE(file_exists(server_->path("data/sub/new2.dbf")));
}

// EXCHANGE is held to the data directories as NEW_ALIAS is: an alias moved outside would
// read and write a table there, and its directory would then count as a data directory.
TEST_F(AdminRequests, ExchangeOutsideTheDataDirectoriesIsRefused) {
  const std::string outside = outside_dir();
  ASSERT_TRUE(make_people(outside + "/o.dbf", {{"OUT", 1}}));
  ASSERT_EQ(symlink((outside + "/o.dbf").c_str(), server_->path("data/lo.dbf").c_str()), 0);
  const std::string conf = read_file(server_->path("etc/vexa.conf"));
  const std::map<std::string, std::string> kept = files_under(outside);
  const struct {
    const char* what;
    std::string path;
  } refused[] = {
      {"absolute", outside + "/o.dbf"},          {"up", "../outside/o.dbf"},
      {"up from data", "data/../outside/o.dbf"}, {"through a linked directory", "data/link/o.dbf"},
      {"a linked file", "data/lo.dbf"},          {"the home", "etc/vexa"},
  };
  for (const auto& c : refused) {
    Reply r = text_request(a_, CMD_EXCHANGE, "people", c.path);
    EXPECT_EQ(r.h.Command, REPLY_ERROR) << c.what;
    EXPECT_EQ(r.h.Parm1, ERR_ALIAS_PATH) << c.what;
    // Nor, after the refusal, does a new alias reach that directory.
    Reply again = text_request(a_, CMD_NEW_ALIAS, "later", c.path);
    EXPECT_EQ(again.h.Parm1, ERR_ALIAS_PATH) << c.what;
  }
  EXPECT_EQ(read_file(server_->path("etc/vexa.conf")), conf);
  EXPECT_EQ(files_under(outside), kept);
  EXPECT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, 2);
}

// OPEN holds what it opened to the data directories: a link planted under one of a
// configured table's file names after the alias was checked (the data, memo or index
// file) leads outside, and the OPEN is refused with nothing read from there.
TEST_F(AdminRequests, OpenOfATableWhoseFileWasReplacedByALinkOutsideIsRefused) {
  const std::string outside = outside_dir();
  ASSERT_TRUE(make_people(outside + "/secret.dbf", {{"SECRET", 1}}));
  // "fresh" is a table of its own first: the same files, copied into data/.
  for (const char* ext : {".dbf", ".fpt", ".cdx"}) {
    std::ofstream(server_->path(std::string("data/fresh") + ext), std::ios::binary)
        << read_file(outside + "/secret" + ext);
  }
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "fresh").h.Command, 2);
  b_.request(CMD_CLOSE, 2, 0, 0, "", "", false);
  for (const char* ext : {".dbf", ".fpt", ".cdx"}) {
    SCOPED_TRACE(ext);
    const std::string planted = server_->path(std::string("data/fresh") + ext);
    const std::string kept = planted + ".kept";
    ASSERT_EQ(rename(planted.c_str(), kept.c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret" + ext).c_str(), planted.c_str()), 0);
    Reply r = a_.request(CMD_OPEN, 0, 0, 0, "fresh");
    EXPECT_EQ(r.h.Command, REPLY_ERROR);
    EXPECT_EQ(r.h.Parm1, ERR_ALIAS_PATH);
    EXPECT_EQ(a_.request(CMD_RECORD_COUNT, 2).h.Command, REPLY_ERROR) << "no handle is held";
    ASSERT_EQ(unlink(planted.c_str()), 0);
    ASSERT_EQ(rename(kept.c_str(), planted.c_str()), 0);
  }
  // Its own files again: the table opens.
  EXPECT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "fresh").h.Command, 2);
}

TEST_F(AdminRequests, ExchangeIsSeenByAConnectionThatHadTheTableOpen) {
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, 2);

  Reply r = text_request(a_, CMD_EXCHANGE, "people", "data/spare.dbf");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.Command, CMD_REOPEN) << r.h.Parm1;
  EXPECT_EQ(r.h.PktLen, 0);
  EXPECT_STREQ(r.h.Tag, "people");
  EXPECT_NE(read_file(server_->path("etc/vexa.conf")).find("alias people=data/spare.dbf"),
            std::string::npos);
  // B reopens the handle on the new file without asking.
  EXPECT_TRUE(wait_until([&] { return b_.request(CMD_RECORD_COUNT, 1).h.Parm2 == 3; }));
  Reply top = b_.request(CMD_TOP, 1);
  EXPECT_EQ(top.data.substr(1, 1), "A");

  // Refusals leave the configuration as it was.
  ASSERT_TRUE(std::ofstream(server_->path("data/junk.dbf")) << "not a table");
  const std::string conf = read_file(server_->path("etc/vexa.conf"));
  struct Case {
    const char* alias;
    std::string path;
    int32_t code;
  } cases[] = {{"people", "data/junk.dbf", 0},
               {"people", "data/none.dbf", 0},
               {"nosuch", "data/ro.dbf", -1024},
               {"people", std::string(130, 'x'), -1012},
               {"people", "data/a\nb.dbf", -1012},
               {"ro", "data/spare.dbf", -1017},
               {"people", "data/other.dbf", ERR_ALIAS_FILE_TAKEN}};  // behind another alias already
  for (const Case& c : cases) {
    Reply bad = text_request(a_, CMD_EXCHANGE, c.alias, c.path);
    EXPECT_EQ(bad.h.Command, -1) << c.path;
    if (c.code)
      EXPECT_EQ(bad.h.Parm1, c.code) << c.path;
    else
      EXPECT_LT(bad.h.Parm1, 0) << c.path;
  }
  EXPECT_EQ(read_file(server_->path("etc/vexa.conf")), conf);
}

// A new index for people with one tag AGEDESC, written next to the table.
bool make_new_index(const std::string& table, const std::string& index) {
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  s.open_production_index = 0;
  Table* t = table_open(&s, table.c_str());
  if (!t) return false;
  const TagDef tags[] = {{"AGEDESC", "AGE", nullptr, 0, 1}, {nullptr, nullptr, nullptr, 0, 0}};
  IndexFile* ix = index_create(t, index.c_str(), tags);
  bool ok = ix != nullptr;
  if (ix) index_close(ix);
  table_close(t);
  settings_release(&s);
  return ok;
}

TEST_F(AdminRequests, ReindexIsSeenByConnectionsThatHadTheTableOpen) {
  ASSERT_TRUE(make_new_index(server_->path("data/people.dbf"), server_->path("data/newidx.cdx")));
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(tag_names(b_.request(CMD_TAG_LIST, 1)), (std::vector<std::string>{"AGE", "NAME"}));

  // The name without extension gets .cdx.
  Reply r = text_request(a_, CMD_REINDEX, "", "people@data/newidx");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.h.Command, 0) << r.h.Parm1;
  EXPECT_EQ(r.h.Parm1, 0);
  EXPECT_FALSE(file_exists(server_->path("data/newidx.cdx")));
  EXPECT_TRUE(file_exists(server_->path("data/people.cdx.old")));
  // The requester and the other connection both use the new index at once.
  EXPECT_EQ(tag_names(a_.request(CMD_TAG_LIST, 1)), (std::vector<std::string>{"AGEDESC"}));
  EXPECT_TRUE(wait_until([&] {
    return tag_names(b_.request(CMD_TAG_LIST, 1)) == std::vector<std::string>{"AGEDESC"};
  }));
  Reply top = b_.request(CMD_TOP, 1, 0, 0, "AGEDESC");
  EXPECT_EQ(top.data.substr(1, 5), "JONES");
  // A write through B lands in the new index.
  EXPECT_EQ(b_.request(CMD_APPEND, 1, 0, 0, "", person_record("OLDEST", 99)).h.Command, 0);
  EXPECT_EQ(a_.request(CMD_TOP, 1, 0, 0, "AGEDESC").data.substr(1, 6), "OLDEST");

  // Refusals.
  ASSERT_TRUE(std::ofstream(server_->path("data/bogus.cdx")) << "garbage");
  ASSERT_EQ(
      symlink(server_->path("data/people.cdx").c_str(), server_->path("data/link.cdx").c_str()), 0);
  struct Case {
    const char* what;
    std::string data;
    int32_t code;
  } cases[] = {{"no index name", "people", -310},
               {"empty index name", "people@ ", -310},
               {"not an index", "people@data/bogus.cdx", -310},
               {"missing file", "people@data/none.cdx", -310},
               {"a link", "people@data/link.cdx", -310},
               {"outside the allowed directories", "people@/etc/passwd", -310},
               {"the table's own index", "people@data/people.cdx", -310},
               {"unknown alias", "nosuch@data/newidx.cdx", -1024},
               {"read-only alias", "ro@data/newidx.cdx", -1017}};
  for (const Case& c : cases) {
    Reply bad = text_request(a_, CMD_REINDEX, "", c.data);
    EXPECT_EQ(bad.h.Command, -1) << c.what;
    EXPECT_EQ(bad.h.Parm1, c.code) << c.what;
  }
  // The table still works with its index after the refusals.
  EXPECT_EQ(a_.request(CMD_TOP, 1, 0, 0, "AGEDESC").data.substr(1, 6), "OLDEST");
}

TEST_F(AdminRequests, NoticesBetweenWorkersAreNotAcceptedFromTheNetwork) {
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  // 549 and 601 are above 499: refused without a reply, and without effect.
  a_.request(CMD_NEW_ALIAS_NOTICE, 0, 0, 0, "sneaky", "data/other.dbf", false);
  a_.request(CMD_REOPEN, 1, 0, 0, "people", "", false);
  a_.request(CMD_EVENT, 0, 0, 0, "fake", "", false);
  ASSERT_TRUE(a_.sync());
  EXPECT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "sneaky").h.Parm1, -1024);
  EXPECT_EQ(read_file(server_->path("etc/vexa.conf")).find("sneaky"), std::string::npos);
}

constexpr int32_t kAccepted = 0;  // a reply that is no error
constexpr int32_t kAnyError = 1;  // an error, whichever code

// Aliases whose names differ from other tables' only in case, written by the administrator
// and asked for by a client, beside the table `people`.
class TableNames : public TwoClientTest {
 protected:
  void SetUp() override {
    const std::string user = current_user();
    server_ = std::make_unique<ServerHome>(
        "alias = people data/people.dbf\n"
        "alias = shadow data/People.dbf\n"  // capitals: the administrator's own line
        "alias = upper data/Upper.dbf\n"
        "alias = half data/half.dbf\n"
        "alias = dang data/dang.dbf\n"  // a link that leads out of the home
        "create_allow = " +
        user +
        "\n"
        "drop_allow = " +
        user +
        "\n"
        "exchange_allow = " +
        user +
        "\n"
        "access_allow = nobody\n"
        "trust_allow = nobody@127.0.0.1\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    // An index file that no table made: a CREATE of `half` must not take it, nor remove it.
    ASSERT_TRUE(std::ofstream(server_->path("data/half.cdx")) << "someone else's file");
    ASSERT_EQ(symlink("/nonexistent-vexa-dir/made.dbf", server_->path("data/dang.dbf").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  }
  void run(int32_t command, const std::string& tag, const std::string& data, int32_t code,
           const char* what) {
    Reply r = a_.request(command, 0, 0, 0, tag, data);
    ASSERT_TRUE(r.ok) << what;
    if (code == kAccepted) {
      EXPECT_NE(r.h.Command, REPLY_ERROR) << what << " " << r.h.Parm1;
    } else {
      EXPECT_EQ(r.h.Command, REPLY_ERROR) << what;
    }
    if (code < 0) {
      EXPECT_EQ(r.h.Parm1, code) << what;
    }
  }
};

// A CREATE that is refused leaves every file as it was, another alias's above all; one
// that could not be opened under its alias afterwards is refused before it makes anything.
TEST_F(TableNames, CreateAndDropNeverReachAnotherTablesFilesAndMakeNothingUnopenable) {
  const std::map<std::string, std::string> before = files_under(server_->path("data"));
  ASSERT_EQ(before.size(), 4u);  // people's .dbf, .fpt, .cdx and half.cdx
  const std::vector<FieldSpec> one = {field("A", 'C', 5)};
  const std::vector<TagSpec> by_a = {tag("A", "A")};
  const struct {
    const char* what;
    int32_t command;
    std::string tag, data;
    int32_t code;
  } steps[] = {
      {"a case variant of people's file", CMD_NEW_ALIAS, "pp", "data/People", ERR_ALIAS_FILE_TAKEN},
      {"people's file in capitals", CMD_NEW_ALIAS, "pq", "data/PEOPLE.dbf", ERR_ALIAS_FILE_TAKEN},
      {"people's file by another way", CMD_NEW_ALIAS, "px", "data/../data/peoplE",
       ERR_ALIAS_FILE_TAKEN},
      {"a table under the refused alias", CMD_CREATE, "", create_data("pp", one, {}),
       ERR_UNKNOWN_ALIAS},
      {"people's file for another alias", CMD_EXCHANGE, "shadow", "data/people.dbf",
       ERR_ALIAS_FILE_TAKEN},
      {"the administrator's case variant", CMD_CREATE, "", create_data("shadow", one, {}),
       ERR_TABLE_NAME_CASE},
      {"the administrator's case variant, dropped", CMD_DROP, "shadow", "", kAccepted},
      {"capitals of no other table", CMD_CREATE, "", create_data("upper", one, {}),
       ERR_TABLE_NAME_CASE},
      {"a client's alias with capitals", CMD_NEW_ALIAS, "mixa", "data/MixA", kAccepted},
      {"its table", CMD_CREATE, "", create_data("mixa", one, {}), ERR_TABLE_NAME_CASE},
      {"its table again", CMD_CREATE, "", create_data("mixa", one, {}), ERR_TABLE_NAME_CASE},
      {"a table whose index file exists", CMD_CREATE, "", create_data("half", one, by_a),
       kAnyError},
      {"people itself", CMD_CREATE, "", create_data("people", one, {}), kAnyError},
      {"a table through a link leading outside", CMD_CREATE, "", create_data("dang", one, {}),
       ERR_ALIAS_PATH},
  };
  for (const auto& s : steps)
    ASSERT_NO_FATAL_FAILURE(run(s.command, s.tag, s.data, s.code, s.what));
  EXPECT_EQ(files_under(server_->path("data")), before);
  EXPECT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, 2);
  // A table made is one its alias opens: the answer and the files agree.
  ASSERT_EQ(std::remove(server_->path("data/half.cdx").c_str()), 0);
  Reply made = a_.request(CMD_CREATE, 0, 0, 0, "", create_data("half", one, by_a));
  EXPECT_GT(made.h.Command, 0) << made.h.Parm1;
  for (const char* f : {"data/half.dbf", "data/half.cdx"})
    EXPECT_TRUE(file_exists(server_->path(f))) << f;
}

}  // namespace

namespace {

// A table whose index could not be put back after a failed key write carries the rebuild
// mark. OPEN through the server refuses it with the code that says so, every time, and
// touches nothing in the home; once the reindex tool has built the index anew, OPEN
// succeeds and every key is found again.
TEST(MarkedIndex, OpenIsRefusedUntilTheIndexIsRebuiltThenEveryKeyIsFound) {
  ServerHome server("alias = people data/people.dbf\n");
  std::vector<Person> rows;
  for (int i = 0; i < 12; i++) rows.push_back({"NAME" + std::to_string(100 + i * 7), 10 + i * 3});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), rows));
  {
    // Marked with the engine's own call, before the server has opened the table.
    EngineSettings s;
    settings_init(&s);
    s.exclusive = 1;
    Table* t = table_open(&s, server.path("data/people").c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(index_mark_rebuild(table_first_index(t)), 0);
    ASSERT_EQ(table_close(t), 0);
    settings_release(&s);
  }
  ASSERT_TRUE(server.start());
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(log_in(c, server));

  const std::map<std::string, std::string> data_before = files_under(server.path("data"));
  const std::map<std::string, std::string> etc_before = files_under(server.path("etc"));
  for (int attempt = 0; attempt < 2; attempt++) {
    Reply r = c.request(CMD_OPEN, 0, 0, 0, "people");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.Command, -1) << attempt;
    // The error number a client library hands its caller.
    EXPECT_EQ(r.h.Parm1, ERR_INDEX_REBUILD) << attempt;
    // No handle was left behind: the next handle request still finds none.
    EXPECT_EQ(c.request(CMD_RECORD_COUNT, 1).h.Command, -1) << attempt;
  }
  EXPECT_TRUE(files_under(server.path("data")) == data_before);
  EXPECT_TRUE(files_under(server.path("etc")) == etc_before);

  // The reindex tool works on the files beside the running server.
  const std::string tool = std::string(VEXA_BINARY_DIR) + "/tools/vexareindex";
  FILE* out = popen((tool + " " + server.path("data/people") + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char text[512] = "";
  const size_t n = fread(text, 1, sizeof text - 1, out);
  text[n] = 0;
  ASSERT_EQ(pclose(out), 0) << text;

  Reply open = c.request(CMD_OPEN, 0, 0, 0, "people");
  ASSERT_EQ(open.h.Command, 1) << open.h.Parm1;
  EXPECT_EQ(c.request(CMD_RECORD_COUNT, 1).h.Parm2, (int32_t)rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const int32_t recno = (int32_t)i + 1;
    Reply by_name = c.request(CMD_SEEK, 1, 0, 0, "NAME", rows[i].name);
    EXPECT_EQ(by_name.h.Command, 0) << rows[i].name;
    EXPECT_EQ(by_name.h.Recno, recno) << rows[i].name;
    Reply by_age = c.request(CMD_SEEK, 1, 0, 0, "AGE", std::to_string(rows[i].age));
    EXPECT_EQ(by_age.h.Command, 0) << rows[i].age;
    EXPECT_EQ(by_age.h.Recno, recno) << rows[i].age;
  }
  c.close_socket();
}

}  // namespace
