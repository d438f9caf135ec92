// Both gateways against a real vexad: direct runs with crafted CGI environments and
// requests through lighttpd with mod_cgi. The same scripts run in vexadcgi (in-process
// server API) and vexacgi (client library).
#include <dirent.h>

#include <algorithm>
#include <set>

#include "cgi/cgi_intrinsics.h"
#include "intrinsics/call_codes.h"
#include "gateway_fixture.h"

namespace {

using cgitest::GatewayHome;
using cgitest::Output;
using cgitest::WebServer;

// Reads and writes PEOPLE: adds the posted person, then lists every record.
const char* const PEOPLE_SCRIPT = R"SL(
define people() {
if (vexaConnect("") < 1) { vexaPuts("<P>no server " + string(vexaerrno) + "\n"); return; }
variable name = vexaGetCGIValue("name");
if (strlen(name)) {
  vexaInsert("people", "NAME,AGE", name + "," + vexaGetCGIValue("age"));
  vexaPuts("<P>insert " + string(vexaerrno) + "\n");
}
variable i, n = vexaReccount("people");
vexaPuts("<UL>\n");
for (i = 1; i <= n; i++) {
  vexaGo("people", i);
  vexaPuts("<LI>" + strtrim(vexaStr("people", "NAME")) + " " + string(vexaLong("people", "AGE")) + "\n");
}
vexaPuts("</UL>\n");
}
people();
)SL";

// The CGI rows of both gateways.
const char* const ROWS_SCRIPT = R"SL(
vexaPuts("prog=" + vexaWhatProgram() + "\n");
vexaPuts("method=" + request_method + "\n");
vexaPuts("query=" + query_string + "\n");
vexaPuts("length=" + content_length + "\n");
vexaPuts("a=" + vexaGetCGIValue("a") + "\n");
vexaPuts("sp=[" + vexaGetCGIValue("sp") + "]\n");
vexaPuts("empty=[" + vexaGetCGIValue("e") + "]\n");
vexaPuts("zz=[" + vexaGetCGIValue("zz") + "]\n");
vexaPuts("absent=[" + vexaGetCGIValue("nothere") + "]\n");
vexaPuts("get=" + vexaGetHTMLValue("<OPTION VALUE=\"b\">", "VALUE", "a,b,c") + "\n");
vexaPuts("get2=" + vexaGetHTMLValue("<INPUT TYPE=radio VALUE=c>", "VALUE", "a,b,c") + "\n");
vexaPuts("get3=[" + vexaGetHTMLValue("<INPUT TYPE=radio>", "VALUE", "a,b,c") + "]\n");
vexaPuts("repl=" + vexaReplaceHTMLValue("<INPUT NAME=x VALUE=5>", "VALUE", "7") + "\n");
vexaPuts("evil=" + vexaReplaceHTMLValue("<INPUT NAME=x VALUE=5>", "VALUE", vexaGetCGIValue("evil")) + "\n");
vexaPuts("rem=" + vexaRemoveHTMLValue("<INPUT VALUE=5 NAME=x>", "VALUE") + "\n");
vexaPuts("add=" + vexaAddHTMLValue("<OPTION>Red</OPTION>", " SELECTED") + "\n");
vexaPuts("add2=" + vexaAddHTMLValue("<INPUT NAME=x>", " DISABLED") + "\n");
vexaPuts("pct=100%d%s\n");
vexaPuts("remote=" + string(vexaCheckRemote("@127.0.0.1")) + string(vexaCheckRemote("@10.9.9.9")) + "\n");
if (vexaConnect("") < 1) vexaPuts("no server\n");
vexaPuts("cv=" + vexaConstructValues("people") + "\n");
variable a = "mixed Case", b = "mixed Case";
variable up = vexaUpper(a);
vexaPuts("upper=" + up + " kept=" + b + " " + a + "\n");
variable t = "  pad  ";
vexaPuts("lower=" + vexaLower("ABC") + " t=[" + t + "]\n");
vexaStr2Result("first");
vexaStr2Result("second");
vexaPuts("results=" + string(vexaResultCount()) + "\n");
() = vexaFetchResult();
variable kept = vexaResultData;
vexaClearResult();
vexaPuts("fetched=" + kept + " after=[" + vexaResultData + "] next=" + string(vexaFetchResult()) + "\n");
vexaPuts("date=" + string(vexaDate2Long("19700101")) + "\n");
vexaPuts("words=" + string(wordcnt("a,b,c", ",")) + getword(2, "a,b,c", ",") + "\n");
vexaPuts("fields=" + vexaGetFieldList("people") + "\n");
vexaPuts("done\n");
)SL";

struct GatewayCase {
  const char* name;
};

// Parameterised by the gateway's program name: each test gets a fresh GatewayHome with a running
// server and the three common scripts, so no test sees another's table changes.
class Gateways : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    program_ = cgitest::gateway_path(GetParam());
    // A build with only one gateway still runs the other one's tests.
    if (program_.empty()) GTEST_SKIP() << GetParam() << " is not built";
    home_ = std::make_unique<GatewayHome>();
    ASSERT_TRUE(home_->start());
    home_->script("people.sl", PEOPLE_SCRIPT);
    home_->script("rows.sl", ROWS_SCRIPT);
    // bad.sl prints, calls an undefined function, then would print again, which shows how far
    // output gets before the error page.
    home_->script(
        "bad.sl",
        "vexaPuts(\"before\\n\");\nundefined_function_xyz(1);\nvexaPuts(\"after\\n\");\n");
  }
  // The body is fed to the program's stdin, args go on its command line, and the scripts directory
  // comes from the home.
  Output run(const std::map<std::string, std::string>& env, const std::string& body = "",
             const std::vector<std::string>& args = {}) {
    return cgitest::run_program(program_, env, body, args, home_->scripts());
  }
  std::string program_;
  std::unique_ptr<GatewayHome> home_;
};

TEST_P(Gateways, PostWritesTheTableAndThePageListsIt) {
  const std::string body = "name=CAROL&age=25";
  // The body is 17 bytes, and that count is passed as CONTENT_LENGTH, so the gateway reads it all.
  Output o = run(home_->request("POST", "people", std::to_string(body.size())), body);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("Content-type: text/html\n\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("<P>insert 0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("<LI>ANN 30\n<LI>BOB 40\n<LI>CAROL 25\n"), std::string::npos) << o.out;
  // Reading the table file directly shows that the insert reached the table and not only the page.
  EXPECT_EQ(cgitest::dbfread_names(home_->table_path()), "ANN 30\nBOB 40\nCAROL 25\n");
}

TEST_P(Gateways, GetDoesNotDecodeTheQueryIntoFormValues) {
  // Both the script name and the pairs stay in query_string whole, and a GET's pairs are not
  // decoded into CGI values, so "a" is empty.
  Output o = run(home_->request("GET", "rows?a=1&b=2"));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("query=rows?a=1&b=2\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("a=\n"), std::string::npos) << o.out;
}

TEST_P(Gateways, CgiRowsBehave) {
  // "a" appears twice and the last one wins; "%zzq" ends at the NUL that "%zz" decodes to; "evil"
  // and "name" decode to markup that must come back as entities once it is put into a tag.
  const std::string body = "a=1&sp=x+y%20z&e=&a=2&zz=%zzq&evil=%22%3E%3Cscript%3E&name=%3Cb%3E";
  auto env = home_->request("POST", "rows", std::to_string(body.size()));
  env["REMOTE_USER"] = "joe";
  Output o = run(env, body);
  ASSERT_EQ(o.status, 0) << o.out;
  const std::string expected[] = {
      std::string("prog=") + GetParam() + "\n",
      "method=POST\n",
      "query=rows\n",
      "length=" + std::to_string(body.size()) + "\n",
      "a=2\n",
      "sp=[x y z]\n",
      "empty=[]\n",
      "zz=[]\n",
      "absent=[]\n",
      "get=b\n",
      "get2=c\n",
      "get3=[]\n",
      "repl=<INPUT NAME=x VALUE=\"7\" >\n",
      "evil=<INPUT NAME=x VALUE=\"&quot;&gt;&lt;script&gt;\" >\n",
      "rem=<INPUT  NAME=x>\n",
      "add=<OPTION>Red SELECTED</OPTION>\n",
      "add2=<INPUT NAME=x DISABLED>\n",
      "pct=100%d%s\n",
      "remote=10\n",
      "cv=\"&lt;b&gt;\",\"\",\"\"\n",
      "upper=MIXED CASE kept=mixed Case mixed Case\n",
      "lower=abc t=[  pad  ]\n",
      "results=2\n",
      "fetched=first after=[",
      "date=2440588\n",
      "words=3b\n",
      "fields=name,age,notes\n",
      "done\n",
  };
  // Each expected line is searched for anywhere in the output, so their order on the page is not
  // checked.
  for (const std::string& line : expected)
    EXPECT_NE(o.out.find(line), std::string::npos) << "missing " << line << " in\n" << o.out;
  // The fetched text stays what it was or is cleared, never freed memory.
  EXPECT_TRUE(o.out.find("after=[] next=-1\n") != std::string::npos ||
              o.out.find("after=[first] next=-1\n") != std::string::npos)
      << o.out;
}

// A character key that begins with blanks is found as the engine finds it, whole or as a
// prefix, by both gateways; a name key ignores only trailing blanks.
TEST_P(Gateways, SeekKeepsTheLeadingBlanksOfAKey) {
  GatewayHome home;
  // A home of its own whose second record has a key starting with two blanks, so record numbers 1
  // to 3 follow this list.
  ASSERT_TRUE(home.start({{"ANN", 30}, {"  ZED", 50}, {"BOB", 40}}));
  home.script("seek.sl", R"SL(
define look(key) {
  () = vexaSeek("people", "NAME", key);
  vexaPuts("[" + key + "]=" + string(vexaRecno("people")) + "\n");
}
if (vexaConnect("") < 1) vexaPuts("no server\n");
else { look("  ZED"); look("  ZE"); look("BOB  "); look("ANN"); }
)SL");
  Output o = cgitest::run_program(program_, home.request("GET", "seek"), "", {}, home.scripts());
  ASSERT_EQ(o.status, 0) << o.out;
  // "  ZE" finds "  ZED" as a prefix, and the trailing blanks of "BOB  " are ignored.
  for (const char* line : {"[  ZED]=2\n", "[  ZE]=2\n", "[BOB  ]=3\n", "[ANN]=1\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << "missing " << line << " in\n" << o.out;
}

TEST_P(Gateways, ScriptErrorGivesAnErrorPageAndLogLines) {
  Output o = run(home_->request("GET", "bad"));
  EXPECT_EQ(o.status, 0);
  // Output written before the error stays on the page, directly followed by the error heading.
  EXPECT_NE(o.out.find("before\n<H1>Script error</H1>"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("after"), std::string::npos);
  const std::string log = home_->cgi_log();
  EXPECT_NE(log.find("Error messages started (:bad.sl)"), std::string::npos) << log;
  EXPECT_NE(log.find("VEXA:Error:undefined_function_xyz is undefined"), std::string::npos) << log;
  EXPECT_NE(log.find("bad.sl:2"), std::string::npos) << log;
}

TEST_P(Gateways, MissingScriptGivesNotFoundAndALogLine) {
  Output o = run(home_->request("GET", "nosuch"));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("Status: 404"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("<H1>Script not found</H1>"), std::string::npos) << o.out;
  EXPECT_NE(home_->cgi_log().find("VEXA:Error:Script nosuch.sl not found"), std::string::npos);
}

TEST_P(Gateways, NoScriptInCgiModeSaysSo) {
  Output o = run(home_->request("GET", ""));
  EXPECT_EQ(o.status, 0);
  // The whole output is compared, so nothing else may be printed when no script is named.
  EXPECT_EQ(o.out, "Content-type: text/html\n\n<H1>There is no parameters</H1>\n");
}

TEST_P(Gateways, CommandLineRunTakesTheQueryFromTheArgument) {
  // The settings environment has no CGI variables, so the argument is the request: the text after
  // '?' becomes the query and no header is printed.
  Output o = run(home_->settings(), "", {"rows.sl?x=1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find("Content-type"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("query=x=1\n"), std::string::npos) << o.out;
}

// Includes "." and ".."; a directory that cannot be opened gives an empty set.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Every hostile request answers an error page, runs and compiles nothing, and the next
// normal request works.
TEST_P(Gateways, HostileRequestsAreRefusedAndHarmless) {
  // Any of the planted scripts that runs creates the marker file through vexaIncCount, so the
  // marker's absence proves that nothing ran.
  const std::string marker = home_->base() + "/ran";
  const std::string marking = "() = vexaIncCount(\"" + marker + "\");\n";
  home_->script("x", marking);
  home_->script("x.sl", marking);
  // Scripts named "x" sit both in the scripts directory and one level up, so a traversal that
  // resolved would have something to run.
  cgitest::write_file(home_->base() + "/x.sl", marking);
  // The listing taken before is compared after all cases, which catches compiled files written by
  // a refused request.
  const auto before = listing(home_->scripts());
  struct Case {
    std::string method, query, length, body;
    const char* page;
  } cases[] = {
      {"GET", "../x", "", "", "Script refused"},
      {"GET", "-x", "", "", "Script refused"},
      {"GET", "/etc/passwd", "", "", "Script refused"},
      {"GET", "x/../x", "", "", "Script refused"},
      {"GET", std::string(5000, 'a'), "", "", "Bad request"},
      {"GET", std::string(100000, 'a'), "", "", "Request address too long"},
      {"POST", "x", "100", "a=1", "Bad request"},
      {"POST", "x", "-1", "a=1", "Bad request"},
      {"POST", "x", "1099511627776", "a=1", "Request too large"},
      {"POST", "x", "12abc", "a=1", "Bad request"},
      {"POST", "x", "", "a=1", "Bad request"},
      {"PUT", "x", "50", "a=1", "Bad request"},
  };
  for (const Case& c : cases) {
    Output o = run(home_->request(c.method, c.query, c.length), c.body);
    // A refusal is still an orderly answer: the program exits 0 and sends a 4xx status.
    EXPECT_EQ(o.status, 0) << c.query.substr(0, 20) << " " << c.length;
    EXPECT_NE(o.out.find("Status: 4"), std::string::npos) << o.out.substr(0, 200);
    EXPECT_NE(o.out.find(std::string("<H1>") + c.page + "</H1>"), std::string::npos)
        << c.query.substr(0, 20) << " " << c.length << ": " << o.out.substr(0, 200);
  }
  // Outside CGI mode an option-like argument in a web server's environment stays refused.
  auto env = home_->settings();
  // REQUEST_METHOD alone marks a web server's environment, and there an option-like argument is
  // refused rather than treated as a command-line option.
  env["REQUEST_METHOD"] = "GET";
  Output o = run(env, "", {"-x"});
  EXPECT_NE(o.out.find("Script refused"), std::string::npos) << o.out;
  EXPECT_FALSE(cgitest::exists(marker)) << "a refused request ran a script";
  EXPECT_EQ(listing(home_->scripts()), before) << "a refused request wrote a file";
  EXPECT_NE(home_->cgi_log().find("VEXA CGI:Refused request from 127.0.0.1"), std::string::npos);
  // A normal request afterwards still works.
  o = run(home_->request("GET", "people"));
  EXPECT_NE(o.out.find("<LI>ANN 30"), std::string::npos) << o.out;
}

// The HTML rows return their whole result: before, results were cut at 1023 bytes, so a
// long value lost its closing quote and '>' and an entity could be cut in half.
TEST_P(Gateways, LongHtmlResultsAreWhole) {
  // v is "a&b" 300 times, 900 bytes; every '&' becomes "&amp;", so each repeat grows to 7 bytes.
  home_->script("html.sl", R"SL(
variable v = "";
loop (300) v += "a&b";
variable r = vexaReplaceHTMLValue("<INPUT NAME=x VALUE=5>", "VALUE", v);
vexaPuts("replace=" + string(strlen(r)) + " end=" + r[[strlen(r) - 2:]] + "\n");
r = vexaAddHTMLValue("<OPTION>Red</OPTION>", v);
vexaPuts("add=" + string(strlen(r)) + " end=" + r[[strlen(r) - 9:]] + "\n");
)SL");
  Output o = run(home_->request("GET", "html"));
  // 300 values of "a&amp;b" (7 bytes) in quotes, one blank, the '>'.
  const size_t value = 300 * 7;
  // The rewritten tag without its value is 24 bytes, so the expected length is 2124, and the last
  // two bytes show that the blank and '>' survived.
  const std::string replaced = "<INPUT NAME=x VALUE=\"\" >";
  EXPECT_NE(o.out.find("replace=" + std::to_string(replaced.size() + value) + " end= >\n"),
            std::string::npos)
      << o.out.substr(0, 400);
  // The value goes in before the closing tag, so the result is 20 + 2100 = 2120 bytes and still
  // ends in "</OPTION>".
  const std::string added = "<OPTION>Red</OPTION>";
  EXPECT_NE(o.out.find("add=" + std::to_string(added.size() + value) + " end=</OPTION>\n"),
            std::string::npos)
      << o.out.substr(0, 400);
}

// Request variables arrive whole up to their caps (64 KiB for the query string): a long
// GET form and a long login name work; only past the cap is the request refused, with the
// status HTTP has for it. Before, a query string of 300 bytes or a REMOTE_USER of 20
// characters turned the whole request into 400.
TEST_P(Gateways, LongRequestVariablesArriveWhole) {
  home_->script(
      "long.sl",
      "vexaPuts(\"q=\" + string(strlen(query_string)) + \" u=\" + remote_user + \"\\n\");\n");
  // 40 characters for the user name, which must pass whole.
  const std::string user(40, 'u');
  struct Case {
    size_t query_length;
    std::string user;
    std::string expected;
  } cases[] = {
      {300, "", "q=300 u=\n"},
      {20000, user, "q=20000 u=" + user + "\n"},
      {65535, "", "q=65535 u=\n"},
      {65536, "", "Status: 414"},
      {10, std::string(300, 'u'), "Status: 431"},
  };
  for (const Case& c : cases) {
    // "long?" is 5 bytes, so the query is exactly query_length long; each case needs at least 5.
    const std::string query = "long?" + std::string(c.query_length - 5, 'x');
    auto env = home_->request("GET", query);
    if (!c.user.empty()) env["REMOTE_USER"] = c.user;
    Output o = run(env);
    EXPECT_NE(o.out.find(c.expected), std::string::npos)
        << c.query_length << ": " << o.out.substr(0, 300);
  }
}

TEST_P(Gateways, ByteCompilingOnlyFromTheCommandLine) {
  home_->script("cart", "vexaPuts(\"cart\\n\");\n");
  // A leading '-' in a command-line argument byte-compiles the script it names: nothing is
  // printed, and "cart" is compiled to "cartc".
  Output o = run(home_->settings(), "", {"-cart"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(cgitest::exists(home_->scripts() + "/cartc"));
}

// A page that logs nothing still leaves the shared log in place, private, so later requests
// find it usable without looking the user up; no per-user log appears.
TEST_P(Gateways, MissingCgiLogIsCreatedPrivateBeforeTheScript) {
  const std::string shared = home_->base() + "/vexacgi.log";
  unlink(shared.c_str());
  home_->script("quiet.sl", "vexaPuts(\"quiet\\n\");\n");
  Output o = run(home_->request("GET", "quiet"));
  EXPECT_NE(o.out.find("quiet"), std::string::npos) << o.out;
  struct stat st {};
  // lstat checks the entry itself, so a link in that place would fail S_ISREG.
  ASSERT_EQ(lstat(shared.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(cgitest::exists(shared + "." + harness::current_user()));
}

TEST_P(Gateways, CgiLogIsPrivateAndNeverFollowsALink) {
  // Running bad.sl writes error lines, which creates the shared log.
  Output o = run(home_->request("GET", "bad"));
  struct stat st {};
  ASSERT_EQ(lstat((home_->base() + "/vexacgi.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A planted link is not followed: the log goes to the per-user name instead.
  const std::string victim = home_->base() + "/victim";
  cgitest::write_file(victim, "");
  unlink((home_->base() + "/vexacgi.log").c_str());
  ASSERT_EQ(symlink(victim.c_str(), (home_->base() + "/vexacgi.log").c_str()), 0);
  // With the link in place, the error lines go to the log name with the current user appended, and
  // the link's target stays empty.
  o = run(home_->request("GET", "bad"));
  EXPECT_EQ(cgitest::read_file(victim), "");
  EXPECT_NE(cgitest::read_file(home_->base() + "/vexacgi.log." + harness::current_user())
                .find("undefined_function_xyz"),
            std::string::npos);
}

TEST_P(Gateways, TablesCreatedByScriptsKeepTheGatewayUmask) {
  home_->script("mk.sl", R"SL(
if (vexaConnect("") < 1) vexaPuts("no server\n");
vexaCreate("made", "NAME(C:10:0)", "");
vexaPuts("create " + string(vexaerrno) + "\n");
)SL");
  // The new alias and the create permission take effect only after the server is stopped and
  // started again.
  home_->server().write_conf(
      "alias people = data/people.dbf\nalias made = data/made.dbf\n"
      "create_allow = " +
      harness::current_user() + "\n");
  ASSERT_TRUE(home_->server().stop());
  ASSERT_TRUE(home_->server().start());
  Output o = run(home_->request("GET", "mk"));
  ASSERT_NE(o.out.find("create 0"), std::string::npos) << o.out;
  struct stat st {};
  ASSERT_EQ(stat((home_->base() + "/data/made.dbf").c_str(), &st), 0);
  // No permission bit for others may be set on the created table.
  EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
}

// Values set by a script: what a field's type cannot hold is refused when it is set (the
// field keeps its value) and a whole record image holding it is refused by the server;
// good values are stored, by both gateways alike.
TEST_P(Gateways, FieldValuesAreCheckedByType) {
  // Each put appends a record whatever its set result, so the nine puts leave 9 records; the
  // refused image append adds none, and a refused value leaves the field blank.
  home_->script("typed.sl", R"SL(
if (vexaConnect("") < 1) vexaPuts("no server\n");
vexaCreate("typed", "LOG(L:1:0);NUM(N:6:2);DAY(D:8:0)", "");
vexaPuts("create " + string(vexaerrno) + "\n");
() = vexaOpen("typed");
define put(field, value) {
  vexaBlank("typed");
  vexaReplace("typed", field, value);
  variable set = vexaerrno;
  vexaAppend("typed");
  vexaPuts(field + "[" + value + "]=" + string(set) + "," + string(vexaerrno) + ":" +
           vexaStr("typed", field) + "\n");
}
put("LOG", "X"); put("LOG", "y"); put("NUM", "--1"); put("NUM", "1 2"); put("NUM", "12345");
put("NUM", "-1.5"); put("DAY", "20241399"); put("DAY", "20240230"); put("DAY", "20240229");
vexaBlank("typed");
vexaReplaceLong("typed", "NUM", 123456);
vexaPuts("long=" + string(vexaerrno) + "\n");
vexaReplaceDouble("typed", "NUM", 12.5);
vexaPuts("double=" + string(vexaerrno) + ":" + vexaStr("typed", "NUM") + "\n");
vexaSetRecordContents("typed", " Q  12.5020240101");
vexaAppend("typed");
vexaPuts("image=" + string(vexaerrno) + "\n");
vexaPuts("count=" + string(vexaReccount("typed")) + "\n");
)SL");
  home_->server().write_conf(
      "alias people = data/people.dbf\nalias typed = data/typed.dbf\n"
      "create_allow = " +
      harness::current_user() + "\n");
  ASSERT_TRUE(home_->server().stop());
  ASSERT_TRUE(home_->server().start());
  Output o = run(home_->request("GET", "typed"));
  ASSERT_EQ(o.status, 0) << o.out;
  // -1.5 is stored right-aligned with two decimals, and the leap day 20240229 is accepted while
  // 20240230 is not.
  for (const char* line :
       {"create 0\n", "LOG[X]=-1077,0: \n", "LOG[y]=0,0:Y\n", "NUM[--1]=-1074,0:      \n",
        "NUM[1 2]=-1074,0:      \n", "NUM[12345]=-1075,0:      \n", "NUM[-1.5]=0,0: -1.50\n",
        "DAY[20241399]=-1076,0:        \n", "DAY[20240230]=-1076,0:        \n",
        "DAY[20240229]=0,0:20240229\n", "long=-1075\n", "double=0: 12.50\n", "image=-246\n",
        "count=9\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << "missing " << line << " in\n" << o.out;
}

// A failed call leaves nothing behind, and each call's code is the same in both gateways:
// one table of calls, each followed by the code it left, run as one script through each.
// The page also defines a function named like an intrinsic of the server's interpreter.
TEST_P(Gateways, AFailedCallLeavesNothingBehindAndBothGatewaysAgree) {
  // Each step ends with show, which reads vexaerrno first, so its own output calls cannot change
  // the code it prints.
  struct Step {
    const char* call;  // S-Lang statement
    const char* line;  // what the page shows after it: "<label>=<vexaerrno>[:<value>]"
  } steps[] = {
      {"vexaGo(\"people\", 99999); show(\"go-past-end\", \"\");", "go-past-end=-70\n"},
      {"vexaGo(\"people\", 2); show(\"go-2\", vexaStr(\"people\", \"NAME\"));", "go-2=0:BOB"},
      {"vexaReplace(\"people\", \"NAME\", \"BOBBY\"); show(\"replace\", \"\");", "replace=0\n"},
      {"vexaGo(\"people\", 99999); () = vexaStr(\"people\", \"NOFIELD\");"
       "show(\"str-unknown\", \"\");",
       "str-unknown=-70\n"},
      {"vexaReplace(\"people\", \"NOFIELD\", \"X\"); show(\"replace-unknown\", \"\");",
       "replace-unknown=-210\n"},
      {"vexaGo(\"people\", 1); show(\"go-1\", vexaStr(\"people\", \"NAME\"));", "go-1=0:ANN"},
      {"vexaGo(\"people\", 99999); vexaGo(\"people\", -5); show(\"go-minus\", \"\");",
       "go-minus=-70\n"},
      {"vexaGo(\"people\", 1); vexaReplace(\"people\", \"AGE\", \"31\"); vexaUpdate(\"people\");"
       "show(\"update\", vexaStr(\"people\", \"AGE\"));",
       "update=0: 31"},
      {"() = vexaLong(\"people\", \"NOFIELD\"); vexaGo(\"people\", 2); show(\"after-long\", "
       "vexaStr(\"people\", \"NAME\"));",
       "after-long=0:BOB"},
      {"write(\"own\");", "write:own\n"},
  };
  std::string script = R"SL(
if (vexaConnect("") < 1) vexaPuts("no server\n");
() = vexaOpen("people");
define show(label, value) {
  variable code = vexaerrno;
  if (strlen(value)) vexaPuts(label + "=" + string(code) + ":" + value + "\n");
  else vexaPuts(label + "=" + string(code) + "\n");
}
define write(x) { vexaPuts("write:" + x + "\n"); }
)SL";
  // All steps run in order in one script, so each starts from the state the previous step left,
  // such as the record 2 that replace acts on.
  for (const Step& step : steps) script += std::string(step.call) + "\n";
  script += "vexaPuts(\"done\\n\");\n";
  home_->script("failed.sl", script);
  Output o = run(home_->request("GET", "failed"));
  ASSERT_EQ(o.status, 0) << o.out;
  // A failed call sets a code but does not abort the script.
  EXPECT_EQ(o.out.find("Script error"), std::string::npos) << o.out;
  for (const Step& step : steps)
    EXPECT_NE(o.out.find(step.line), std::string::npos)
        << "missing " << step.line << " after " << step.call << " in\n" << o.out;
  EXPECT_NE(o.out.find("done\n"), std::string::npos) << o.out;
}

// Every line of the call code table, through each gateway: the call with an alias that
// cannot be opened, and (for calls that name a field) with a field the table does not
// have, each after a failed vexaGo that left -70, so that a call which keeps vexaerrno
// shows it.
TEST_P(Gateways, EveryLineOfTheCallCodeTableHoldsInBothGateways) {
  // Maps each call of the code table to a statement template in which %A and %F stand for the
  // quoted alias and field.
  const std::map<std::string, std::string> call = {
      {"vexaGo", "vexaGo(%A, 1);"},
      {"vexaSkip", "vexaSkip(%A, \"\", 1);"},
      {"vexaTop", "vexaTop(%A, \"\");"},
      {"vexaBottom", "vexaBottom(%A, \"\");"},
      {"vexaSeek", "() = vexaSeek(%A, \"\", \"X\");"},
      {"vexaRecno", "() = vexaRecno(%A);"},
      {"vexaReccount", "() = vexaReccount(%A);"},
      {"vexaDeleted", "() = vexaDeleted(%A);"},
      {"vexaDelete", "vexaDelete(%A);"},
      {"vexaRecall", "vexaRecall(%A);"},
      {"vexaAppend", "vexaAppend(%A);"},
      {"vexaUpdate", "vexaUpdate(%A);"},
      {"vexaBlank", "vexaBlank(%A);"},
      {"vexaRecord2Result", "vexaRecord2Result(%A);"},
      {"vexaStr", "() = vexaStr(%A, %F);"},
      {"vexaValue", "() = vexaValue(%A, %F);"},
      {"vexaLong", "() = vexaLong(%A, %F);"},
      {"vexaLongValue", "() = vexaLongValue(%A, %F);"},
      {"vexaDouble", "() = vexaDouble(%A, %F);"},
      {"vexaDoubleValue", "() = vexaDoubleValue(%A, %F);"},
      {"vexaEmpty", "() = vexaEmpty(%A, %F);"},
      {"vexaReplace", "vexaReplace(%A, %F, \"X\");"},
      {"vexaReplaceLong", "vexaReplaceLong(%A, %F, 1);"},
      {"vexaReplaceDouble", "vexaReplaceDouble(%A, %F, 1.5);"},
  };
  // The statement of a call with the alias and field texts put in.
  auto statement = [&](const std::string& name, const std::string& alias,
                       const std::string& field) {
    std::string text = call.at(name);
    // Every occurrence of each token is replaced, and the text is searched again from the start
    // after each replacement.
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"%A", alias},
                                       std::pair<std::string, std::string>{"%F", field}})
      for (size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), "\"" + value + "\"");
    return text;
  };
  std::string script = R"SL(
if (vexaConnect("") < 1) vexaPuts("no server\n");
() = vexaOpen("people");
define show(label) { vexaPuts(label + "=" + string(vexaerrno) + "\n"); }
)SL";
  std::vector<std::string> expected;
  // Each table entry must have a template here, so a call added to kCallCodes without one fails
  // the test rather than going untested.
  for (const CallCodes& c : kCallCodes) {
    ASSERT_TRUE(call.count(c.name)) << "no statement for " << c.name;
    // A call that fails when the open is refused is expected to report ERR_UNKNOWN_ALIAS for the
    // alias "nosuch".
    const int32_t unopened = c.unopened == CALL_OPEN_REFUSAL ? ERR_UNKNOWN_ALIAS : c.unopened;
    // Every statement follows a vexaGo past the end that leaves -70, so a call that keeps
    // vexaerrno shows -70.
    script += "vexaGo(\"people\", 99999); " + statement(c.name, "nosuch", "NAME") +
              " show(\"u-" + c.name + "\");\n";
    expected.push_back("u-" + std::string(c.name) + "=" + std::to_string(unopened) + "\n");
    // Calls that take no field get no unknown-field case.
    if (c.unknown_field == CALL_NAMES_NO_FIELD) continue;
    const int32_t unknown = c.unknown_field == CALL_KEEPS_ERRNO ? -70 : c.unknown_field;
    script += "vexaGo(\"people\", 99999); " + statement(c.name, "people", "NOFIELD") +
              " show(\"f-" + c.name + "\");\n";
    expected.push_back("f-" + std::string(c.name) + "=" + std::to_string(unknown) + "\n");
  }
  script += "vexaPuts(\"done\\n\");\n";
  home_->script("codes.sl", script);
  Output o = run(home_->request("GET", "codes"));
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("Script error"), std::string::npos) << o.out;
  for (const std::string& line : expected)
    EXPECT_NE(o.out.find(line), std::string::npos) << "missing " << line << " in\n" << o.out;
  EXPECT_NE(o.out.find("done\n"), std::string::npos) << o.out;
}

TEST_P(Gateways, UnderLighttpd) {
  // Skipped unless both the web server and the client tool are installed.
  if (!WebServer::available()) GTEST_SKIP() << "lighttpd or curl missing";
  WebServer web;
  ASSERT_TRUE(web.start(*home_));
  const std::string cgi = std::string("/cgi-bin/") + GetParam();

  auto a = web.get(cgi + "?people");
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.body.find("<LI>ANN 30\n<LI>BOB 40\n"), std::string::npos) << a.body;

  // A POST through the web server adds DAVE, and the table file confirms the write.
  a = web.get(cgi + "?people", {"--data-raw", "'name=DAVE&age=51'"});
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.body.find("<LI>DAVE 51"), std::string::npos) << a.body;
  EXPECT_EQ(cgitest::dbfread_names(home_->table_path()), "ANN 30\nBOB 40\nDAVE 51\n");

  a = web.get(cgi + "?rows", {"--data-raw", "'a=1&a=2&sp=x+y%20z&e=&zz=%zz&name=Ann'"});
  EXPECT_NE(a.body.find("a=2\nsp=[x y z]\nempty=[]\nzz=[]\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("cv=\"Ann\",\"\",\"\"\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("method=POST\n"), std::string::npos) << a.body;

  // Requests refused by the gateway reach the client as HTTP 400 with the same page as a direct
  // run.
  for (const char* q : {"?../x", "?-x", "?/etc/passwd"}) {
    a = web.get(cgi + q);
    EXPECT_EQ(a.code, 400) << q;
    EXPECT_NE(a.body.find("<H1>Script refused</H1>"), std::string::npos) << q << a.body;
  }
  a = web.get(cgi + "?" + std::string(5000, 'a'));
  EXPECT_GE(a.code, 400) << a.body;
  // A 1 MiB query string: lighttpd or the gateway refuses it; both are error answers.
  std::string huge =
      web.raw("GET " + cgi + "?" + std::string(1 << 20, 'a') + " HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(huge.empty() || huge.find("HTTP/1.0 4") == 0 || huge.find("HTTP/1.1 4") == 0)
      << huge.substr(0, 100);
  for (const char* length : {"-1", "1099511627776", "100", "12abc"}) {
    std::string r = web.raw(
        "POST " + cgi + "?people HTTP/1.0\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\na=1");
    // "HTTP/1.x" is 8 bytes, so " 4" at offset 8 means a 4xx status; an empty answer means the web
    // server dropped the request, which also counts as a refusal.
    EXPECT_TRUE(r.empty() || r.find(" 4") == 8) << length << ": " << r.substr(0, 100);
  }
  a = web.get(cgi + "?nosuch");
  EXPECT_EQ(a.code, 404);
  // The request after the hostile ones still works and still sees DAVE.
  a = web.get(cgi + "?people");
  EXPECT_NE(a.body.find("<LI>DAVE 51"), std::string::npos) << "the next request works";
}

TEST_P(Gateways, FiftyConcurrentRequestsThroughLighttpdCountFifty) {
  if (!WebServer::available()) GTEST_SKIP() << "lighttpd or curl missing";
  const std::string counter = home_->base() + "/counter";
  home_->script("count.sl", R"SL(
define main() {
  if (vexaConnect("") < 1) { vexaPuts("no server " + string(vexaerrno) + "\n"); return; }
  variable n = vexaIncCount(")SL" +
                                counter + R"SL(");
  vexaPuts("count=" + string(n) + " people=" + string(vexaReccount("people")) + "\n");
}
main();
)SL");
  WebServer web;
  ASSERT_TRUE(web.start(*home_));
  const std::string url = std::string("/cgi-bin/") + GetParam() + "?count";
  constexpr int REQUESTS = 50;
  // Pre-sized so that each thread writes only its own element.
  std::vector<WebServer::Answer> answers(REQUESTS);
  std::vector<std::thread> threads;
  for (int i = 0; i < REQUESTS; i++) threads.emplace_back([&, i] { answers[i] = web.get(url); });
  for (auto& t : threads) t.join();
  std::set<int> counts;
  for (const auto& a : answers) {
    EXPECT_EQ(a.code, 200) << a.body;
    size_t at = a.body.find("count=");
    ASSERT_NE(at, std::string::npos) << a.body;
    EXPECT_NE(a.body.find("people=2\n"), std::string::npos) << a.body;
    // at + 6 skips "count=".
    counts.insert(std::atoi(a.body.c_str() + at + 6));
  }
  // Fifty distinct counts running from 1 to 50 mean that no two increments of the shared counter
  // read the same value.
  EXPECT_EQ(counts.size(), (size_t)REQUESTS);
  EXPECT_EQ(*counts.begin(), 1);
  EXPECT_EQ(*counts.rbegin(), REQUESTS);
  EXPECT_EQ(cgitest::read_file(counter), "50\n");
}

TEST(IncCount, MissingFileStartsAtOneAndTextReadsAsZero) {
  // mkdtemp creates a directory of its own for the counter file.
  char tmpl[] = "/tmp/vexacountXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/c";
  EXPECT_EQ(cgi_inc_count(file.c_str()), 1);
  EXPECT_EQ(cgitest::read_file(file), "1\n");
  cgitest::write_file(file, "41\n");
  EXPECT_EQ(cgi_inc_count(file.c_str()), 42);
  // Text that is not a number counts as 0, so the next value is 1.
  cgitest::write_file(file, "junk\n");
  EXPECT_EQ(cgi_inc_count(file.c_str()), 1);
  // A link planted in place of the counter is not followed.
  unlink(file.c_str());
  ASSERT_EQ(symlink("/etc/hostname", file.c_str()), 0);
  // The planted link is not followed: the call gives 0.
  EXPECT_EQ(cgi_inc_count(file.c_str()), 0);
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// Both gateways run every test, and each test name ends with the gateway's name.
INSTANTIATE_TEST_SUITE_P(Both, Gateways, ::testing::Values("vexadcgi", "vexacgi"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
