// The administration server's parts one by one: credentials, resource entries, values,
// merging the configuration, the log tail, the origin check and safe writing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "admin/admin.h"
#include "admin/auth.h"
#include "admin/commands.h"
#include "admin/http.h"
#include "admin/params.h"
#include "admin/resources.h"
#include "admin_harness.h"

using namespace admintest;

// Unit tests for the administration server's pieces, each driven through the public admin
// functions with small case tables. Home gives a test its own scratch directory, and path() builds
// file names inside it. The harness helpers write_file, read_file, run_output and have_program set
// up inputs and call system tools. The credential tests read password_hash_runs before and after
// each check, so they assert how many hashes a call computed and not only its verdict. The
// configuration tests go through load_params, then edits to the ParamList, then merge_conf, in
// that order, via the merged helper.
TEST(Credentials, Base64DecodesAndRefusesForeignCharacters) {
  std::string out;
  EXPECT_TRUE(base64_decode("YWRtaW46c2VjcmV0", out));
  EXPECT_EQ(out, "admin:secret");
  EXPECT_TRUE(base64_decode("YQ==", out));
  EXPECT_EQ(out, "a");
  EXPECT_FALSE(base64_decode("YW*h", out));
}

TEST(Credentials, ModernAndClassicCryptHashesAreAccepted) {
  struct Case {
    const char* command;
  };
  // Hashes made by the system's own tools.
  std::vector<std::string> hashes;
  // Each command prints a crypt-format hash and a newline, which the loop strips; -6 and -1 give
  // SHA-512 and MD5 crypt with a fixed salt, and the password contains a space.
  hashes.push_back(run_output("openssl passwd -6 -salt abcdefgh 'pa ss' 2>/dev/null"));
  hashes.push_back(run_output("openssl passwd -1 -salt abcdefgh 'pa ss' 2>/dev/null"));
  // yescrypt is tried only where mkpasswd exists, so the loop covers two or three hashes.
  if (have_program("mkpasswd"))
    hashes.push_back(run_output("mkpasswd -m yescrypt 'pa ss' 2>/dev/null"));
  for (auto& h : hashes) {
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    // An empty result means a tool produced nothing; the test stops here because checks against an
    // empty hash would prove nothing about that format.
    ASSERT_FALSE(h.empty());
    EXPECT_TRUE(password_matches("pa ss", h)) << h;
    // This password differs from the right one only in the case of its last letter, so matching
    // must be case-sensitive.
    EXPECT_FALSE(password_matches("pa sS", h)) << h;
    EXPECT_FALSE(password_matches("", h)) << h;
  }
  // An empty stored hash, a bare '*' and a '!'-prefixed hash all refuse, whatever the password.
  EXPECT_FALSE(password_matches("", ""));
  EXPECT_FALSE(password_matches("x", "*"));
  EXPECT_FALSE(password_matches("x", "!$6$abc$def"));
}

TEST(Credentials, PasswordFileCases) {
  Home home;
  std::string six = run_output("openssl passwd -6 -salt abcdefgh 'a:b c' 2>/dev/null");
  // pop_back drops the newline openssl prints; the password holds a colon and a space, so the name
  // must end at the first colon only.
  six.pop_back();
  // The file has a comment, a commented-out user, a blank line, a user padded with blanks, a line
  // with no colon, an empty hash and a '!'-locked copy of the real hash.
  write_file(home.path("etc/admpw"), "# comment\n#hidden:" + six + "\n\n  admin:" + six +
                                         "  \nnohash\nempty:\nlocked:!" + six + "\n");
  // Every check that reaches the file computes exactly one hash, whether the name is
  // there or not, so the time taken tells no names.
  struct Case {
    const char* name;
    std::string header;
    bool ok;
    // How much password_hash_runs must rise during the call: 1 whenever the header decodes to
    // name:password, and 0 when it is refused before any hash.
    unsigned long hashes;
  } cases[] = {
      {"right", "Basic " + base64("admin:a:b c"), true, 1},
      {"extra blanks between words", "Basic    " + base64("admin:a:b c"), true, 1},
      {"wrong password", "Basic " + base64("admin:a:b"), false, 1},
      {"commented user", "Basic " + base64("hidden:a:b c"), false, 1},
      {"unknown user", "Basic " + base64("nobody:a:b c"), false, 1},
      {"unknown user, wrong password", "Basic " + base64("nobody:x"), false, 1},
      {"line without hash", "Basic " + base64("nohash:"), false, 1},
      {"empty hash", "Basic " + base64("empty:"), false, 1},
      {"locked account", "Basic " + base64("locked:a:b c"), false, 1},
      {"no colon", "Basic " + base64("admin"), false, 0},
      {"no second word", "Basic", false, 0},
      {"not base64", "Basic ****", false, 0},
  };
  for (const auto& c : cases) {
    std::string user;
    unsigned long before = password_hash_runs();
    EXPECT_EQ(check_credentials(home.path("etc/admpw"), &c.header, user), c.ok) << c.name;
    // The equal count of 1 for known and unknown users is what the timing rule above rests on.
    EXPECT_EQ(password_hash_runs() - before, c.hashes) << c.name;
  }
  std::string user;
  // A missing header and a missing file both fail; hash counts are not checked for these two.
  EXPECT_FALSE(check_credentials(home.path("etc/admpw"), nullptr, user));
  EXPECT_FALSE(check_credentials(home.path("etc/none"), &cases[0].header, user));
  // A file without any usable hash: a built-in decoy is checked.
  write_file(home.path("etc/admpw"), "locked:!x\n");
  unsigned long before = password_hash_runs();
  // cases[4] is the unknown-user header; exactly one hash still runs, against the decoy.
  EXPECT_FALSE(check_credentials(home.path("etc/admpw"), &cases[4].header, user));
  EXPECT_EQ(password_hash_runs() - before, 1u);
}

TEST(Credentials, FailedLoginsInARowWaitLongerUpToACap) {
  struct Case {
    int failures, ms;
  } cases[] = {{0, 0}, {1, 100}, {2, 200}, {3, 400}, {6, 3200}, {7, 3200}, {1000000, 3200}};
  // The delay doubles from 100 ms per further failure: 1 gives 100, 2 gives 200, 3 gives 400 and 6
  // gives 3200; 7 and a million both stay at the 3200 cap.
  for (const auto& c : cases) EXPECT_EQ(login_failure_delay_ms(c.failures), c.ms) << c.failures;
}

TEST(Resources, EntryLinesFollowTheClosingMarkerRule) {
  // Each entry opens with a marker line whose remainder is ignored; open.html has no closing
  // marker, so find_entry reports it absent.
  const std::string res =
      "x\n<ADMIN_ENTRY=a.html> rest of the marker line\none\ntwo\n</ADMIN_ENTRY=a.html>\n"
      "<ADMIN_ENTRY=b.html>\none\ntwo</ADMIN_ENTRY=b.html>\n"
      "<ADMIN_ENTRY=ba.html>\nother\n\n</ADMIN_ENTRY=ba.html>\n"
      "<ADMIN_ENTRY=open.html>\nno end\n";
  struct Case {
    const char* path;
    bool found;
    const char* lines;
  } cases[] = {
      {"a.html", true, "one\n"},  // the closing marker starts a line: "two" is lost
      {"b.html", true, "one\n"},  // the marker ends the last text line: that line is lost
      {"ba.html", true, "other\n"}, {"open.html", false, ""}, {"missing.html", false, ""},
  };
  for (const auto& c : cases) {
    std::string entry;
    // ASSERT stops the test when found differs, since entry would then hold nothing worth passing
    // to page_lines_of.
    ASSERT_EQ(find_entry(res, c.path, entry), c.found) << c.path;
    if (!c.found) continue;
    bool ok;
    // In every case the last line before the closing marker is dropped: for ba.html that is the
    // empty line, which leaves only "other".
    EXPECT_EQ(page_lines_of(entry, ok), c.lines) << c.path;
  }
}

TEST(Resources, UudecodeGivesTheBytesBack) {
  // "Cat" and a NUL byte, as uuencode writes them, then the end line.
  EXPECT_EQ(uudecode("$0V%T`````\n`\n"), std::string("Cat\0", 4));
  // The line whose length character is a space ends decoding, so "ignored" adds nothing.
  EXPECT_EQ(uudecode("#0V%T\n \nignored\n"), "Cat");
  // Empty input gives empty output.
  EXPECT_EQ(uudecode(""), "");
}

TEST(Values, FormatTakesDefaultsAndPadsMissingFields) {
  const AdminParam* task = catalogue_row("schedule_task");
  const AdminParam* alias = catalogue_row("alias");
  const AdminParam* rule = catalogue_row("after_append");
  ASSERT_TRUE(task && alias && rule);
  struct Case {
    const AdminParam* row;
    std::vector<std::string> values;
    const char* want;
  } cases[] = {
      {task, {"0", "", "1", "", "", "backup"}, "0 * 1 * * backup"},
      {task, {}, "* * * * * "},        // no values at all: defaults, nothing read past
      {alias, {"people"}, "people="},  // fewer values than fields
      {alias, {"people", "data/people.dbf", "x"}, "people=data/people.dbf"},
      {rule, {"t", "p"}, "in t call p "},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_value(*c.row, c.values), c.want);
  // The catalogue has 31 rows, and debug_log is not one of them, which is why the parser test
  // below gets a null row for it.
  EXPECT_EQ(ADMIN_CATALOGUE_SIZE, 31);
  EXPECT_EQ(catalogue_row("debug_log"), nullptr);
  // catalogue_first_of_page gives the first row shown on the page with that letter.
  EXPECT_STREQ(catalogue_first_of_page('d')->key, "open_deny");
}

TEST(Configuration, RulesRunToTheirClosingBraceAndValuesAreTrimmed) {
  auto entries = parse_conf_text(
      "# comment\nalias  people data/people.dbf  \nappend_deny in people {\n  x == 1\n}\n"
      "trust_allow = me\ndebug_log\nflush_count=7");
  // Six entries: comment, alias, rule, trust_allow, debug_log and flush_count; the last line
  // counts even though no newline ends it.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].row, nullptr);
  // Blanks after the key and at the end are trimmed, while the blank between name and path stays.
  EXPECT_EQ(entries[1].value, "people data/people.dbf");
  EXPECT_STREQ(entries[2].row->key, "append_deny");
  // A rule's value runs across lines up to its closing brace, while text keeps the full source
  // line range, key and final newline included.
  EXPECT_EQ(entries[2].value, "in people {\n  x == 1\n}");
  EXPECT_EQ(entries[2].text, "append_deny in people {\n  x == 1\n}\n");
  EXPECT_EQ(entries[3].row, nullptr);  // unknown to the catalogue
  // A bare word with no value is still an entry, here with no catalogue row.
  EXPECT_EQ(entries[4].row, nullptr);
  // With '=' and no blanks, the value is what follows the sign.
  EXPECT_EQ(entries[5].value, "7");
}

namespace {

// Writes loaded as the file, loads it into a fresh list, applies edit, then merges against
// current, the file as it stands now, so a test can stand in another writer between load and save.
std::string merged(const std::string& loaded, const std::string& current,
                   const std::function<void(ParamList&)>& edit) {
  Home home;
  write_file(home.path("etc/vexa.conf"), loaded);
  ParamList list;
  EXPECT_TRUE(load_params(list, home.path("etc/vexa.conf")));
  edit(list);
  return merge_conf(list, current);
}

// Returns the first item whose catalogue key equals key, or null when none does.
Param* first_of(ParamList& list, const char* key) {
  for (auto& p : list.items)
    if (std::string(p.row->key) == key) return &p;
  return nullptr;
}

}  // namespace

TEST(Configuration, MergeKeepsWhatItDoesNotManageAndWhatOthersAdded) {
  const std::string base =
      "# settings\naccess_allow = me\nalias people data/people.dbf\n"
      "append_deny in people {\n  1\n}\ntrust_allow = me@127.0.0.1\ndebug_log\n";
  // Unchanged: the file comes back byte for byte, even with a line added meanwhile.
  std::string meanwhile = base + "alias extra=data/extra.dbf\n";
  EXPECT_EQ(merged(base, meanwhile, [](ParamList&) {}), meanwhile);
  // An edit replaces its own entry only.
  std::string out = merged(base, meanwhile, [](ParamList& l) {
    Param* p = first_of(l, "access_allow");
    // A quote, an ampersand and a closing TEXTAREA tag must reach the file as they are, not
    // escaped.
    p->value = "me,\"you\" & </TEXTAREA>";
    p->changed = true;
  });
  // The changed entry is rewritten as key=value without its old spacing; every other line,
  // including the one added meanwhile, is kept.
  EXPECT_EQ(out,
            "# settings\naccess_allow=me,\"you\" & </TEXTAREA>\nalias people data/people.dbf\n"
            "append_deny in people {\n  1\n}\ntrust_allow = me@127.0.0.1\ndebug_log\n"
            "alias extra=data/extra.dbf\n");
  // A removal leaves out its entry; a new alias goes after the last alias.
  out = merged(base, meanwhile, [](ParamList& l) {
    remove_param(l, first_of(l, "append_deny")->number);
    Param p;
    p.row = catalogue_row("alias");
    p.value = "new=data/new.dbf";
    p.changed = true;
    // Taking next_number and then advancing it gives the new item a number no other item has.
    p.number = l.next_number++;
    l.items.push_back(p);
  });
  // The rule block is gone, and the new alias follows the last alias in current, the one added
  // meanwhile.
  EXPECT_EQ(out,
            "# settings\naccess_allow = me\nalias people data/people.dbf\n"
            "trust_allow = me@127.0.0.1\ndebug_log\nalias extra=data/extra.dbf\n"
            "alias new=data/new.dbf\n");
  // The general settings that the file does not hold are not written empty.
  out = merged("", "", [](ParamList& l) { EXPECT_NE(first_of(l, "shadow"), nullptr); });
  // An empty file with no edits merges to an empty file, even though the list holds general
  // settings such as shadow.
  EXPECT_EQ(out, "");
}

TEST(Configuration, NumbersStayUniqueAfterRemovalsAndAdds) {
  Home home;
  write_file(home.path("etc/vexa.conf"), "alias a x\nalias b y\n");
  ParamList list;
  load_params(list, home.path("etc/vexa.conf"));
  std::set<int> seen;
  // Every loaded item has a distinct number.
  for (auto& p : list.items) EXPECT_TRUE(seen.insert(p.number).second);
  int removed = list.items[0].number;
  EXPECT_TRUE(remove_param(list, removed));
  // A second removal of the same number reports false.
  EXPECT_FALSE(remove_param(list, removed));
  EXPECT_EQ(find_param(list, removed), nullptr);
  // next_number is above every number handed out at load, so a later add cannot reuse one.
  EXPECT_GT(list.next_number, *seen.rbegin());
}

TEST(LogTail, LastLinesAndTheUserFilter) {
  Home home;
  std::string path = home.path("log/vexa.log");
  std::string text;
  // Lines cycle by i mod 3: 1 gives Connection, 2 gives other, 0 gives User, 3000 lines in all.
  for (int i = 1; i <= 3000; i++)
    text += (i % 3 == 0   ? "User u"
             : i % 3 == 1 ? "Connection c"
                          : "other ") +
            std::to_string(i) + "\n";
  write_file(path, text);
  bool opened = false;
  std::string tail = log_tail(path, 2, false, opened);
  EXPECT_TRUE(opened);
  EXPECT_EQ(tail, "other 2999\nUser u3000\n");
  tail = log_tail(path, 6, true, opened);
  EXPECT_EQ(tail, "Connection c2995\nUser u2997\nConnection c2998\nUser u3000\n");
  // A count above the file's 3000 lines returns the whole file.
  EXPECT_EQ(log_tail(path, 100000, false, opened), text);
  write_file(path, "a\nb");  // an unterminated last line is a line
  EXPECT_EQ(log_tail(path, 1, false, opened), "b");
  write_file(path, "");
  EXPECT_EQ(log_tail(path, 5, false, opened), "");
  log_tail(home.path("log/none"), 5, false, opened);
  // A missing file sets opened to false.
  EXPECT_FALSE(opened);
  // A line across a block boundary is judged whole.
  std::string long_line = "User " + std::string(1500, 'x') + "\n";
  write_file(path, "other\n" + long_line);
  // The "other" line is filtered out, and the 1500-character User line comes back whole.
  EXPECT_EQ(log_tail(path, 5, true, opened), long_line);
}

TEST(Origin, OnlyThisServerMayPostCommands) {
  auto request = [](std::vector<std::pair<std::string, std::string>> headers) {
    Request r;
    for (auto& [n, v] : headers) {
      HeaderLine h;
      h.name = n;
      h.value = v;
      r.lines.push_back(h);
    }
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {"same origin", {{"Host", "127.0.0.1:7980"}, {"Origin", "http://127.0.0.1:7980"}}, true},
      {"origin by local address", {{"Origin", "http://127.0.0.1:7980"}}, true},
      {"referer of a page",
       {{"Host", "adm:7980"}, {"Referer", "http://adm:7980/index.html"}},
       true},
      {"other site", {{"Host", "127.0.0.1:7980"}, {"Origin", "http://evil.example"}}, false},
      {"other port", {{"Host", "127.0.0.1:7980"}, {"Origin", "http://127.0.0.1:7981"}}, false},
      {"prefix trick", {{"Host", "adm:7980"}, {"Referer", "http://adm:7980.evil/x"}}, false},
      {"null origin", {{"Host", "adm:7980"}, {"Origin", "null"}}, false},
      {"origin wins over referer",
       {{"Host", "adm:7980"}, {"Origin", "http://evil"}, {"Referer", "http://adm:7980/"}},
       false},
      {"neither", {{"Host", "adm:7980"}}, false},
  };
  // From the cases: Origin, or Referer when there is no Origin, must name exactly the Host's host
  // and port, or the local address when no Host is given; a longer host name, a "null" origin or
  // neither header fails.
  for (const auto& c : cases)
    EXPECT_EQ(same_origin(request(c.headers), "127.0.0.1:7980"), c.ok) << c.name;
}

TEST(SafeWrite, AFullDiskLeavesTheOldFileWhole) {
  Home home;
  std::string path = home.path("etc/vexa.conf");
  write_file(path, "old text\n");
  // The new file takes the 0640 mode asked for, whatever the old file's mode was.
  ASSERT_TRUE(write_file_safely(path, "new text\n", 0640));
  EXPECT_EQ(read_file(path), "new text\n");
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  // In a child with a file size limit, as a full disk fails the write.
  pid_t child = fork();
  if (child == 0) {
    // With SIGXFSZ ignored, a write over the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte limit, far below the 100000 bytes written next.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    bool ok = write_file_safely(path, std::string(100000, 'x'), 0640);
    // The status is inverted: 0 means the write failed as it should; _exit leaves the child
    // without running the parent's test teardown.
    _exit(ok ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The old contents remain after the failed write.
  EXPECT_EQ(read_file(path), "new text\n");
  // Counts names starting with a dot in etc; 0 means the failed write left no such file behind.
  EXPECT_EQ(run_output("ls -A '" + home.path("etc") + "' | grep -c '^\\.' || true"), "0\n");
}

TEST(Parameters, AValueWithoutItsRestShowsAnEmptyRestNotTheValueTwice) {
  AdminState st;
  Request r;
  Param p;
  p.number = 3;
  p.row = catalogue_row("alias");
  p.value = "people";
  // The true argument asks for the edit form on page b.
  std::string form = show_param(st, r, p, true, 'b');
  EXPECT_NE(form.find("NAME=\"data3\" SIZE=40 MAXLENGTH=80 VALUE=\"people\"><BR>"),
            std::string::npos)
      << form;
  // The second field is empty rather than repeating "people".
  EXPECT_NE(form.find("NAME=\"data3\" SIZE=40 MAXLENGTH=80 VALUE=\"\">"), std::string::npos)
      << form;
  p.value = "people data/people.dbf";
  std::string page = show_param(st, r, p, false, 'b');
  EXPECT_NE(page.find("[people] <B><FONT SIZE=2>Path   [data/people.dbf]"), std::string::npos)
      << page;
  // The Remove link carries the page letter and the parameter number, here b,3.
  EXPECT_NE(page.find("<A HREF=\"/cgi-bin/8?b,3\">[Remove]</A>"), std::string::npos);
  // Page 'a' has no Remove link; a schedule shows its parts and its procedure.
  p.row = catalogue_row("log_level");
  p.value = "4";
  page = show_param(st, r, p, false, 'a');
  EXPECT_EQ(page.find("[Remove]"), std::string::npos);
  EXPECT_NE(page.find("log_level = 4"), std::string::npos);
  p.row = catalogue_row("schedule_task");
  p.value = "0 3 * * * backup";
  page = show_param(st, r, p, false, 'm');
  // The schedule value's second word is shown as the hour.
  EXPECT_NE(page.find("Hour         </FONT></B> [3]<BR>"), std::string::npos) << page;
  EXPECT_NE(page.find("Procedure    </FONT></B> [backup]<BR>"), std::string::npos) << page;
}
