// One case table for the rows that need no table and no connection, run through the
// server's interpreter (in this process, registered as the server registers its "vexa"
// table), through vexadcgi and through vexacgi (each a real gateway run on a script):
// every side must give the expected answer. Before the rows were shared, the server read
// date pictures case-sensitively and without month names, vexaDateInit moved characters
// instead of reading the date, and vexacgi's vexaToday and vexaTimeNow showed the end of
// an earlier, longer date result.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "server/script/scripting.h"
#include "server/script/script_runtime.h"
#include "server/script/slang_api.h"

namespace {

struct Case {
  const char* setup;  // statements before the expression
  const char* expr;   // its string() is the answer
  const char* expected;
  bool in_vexacgi = true;  // vexacgi's table has no vexadtol
};

// High bytes are compared as numbers, so the page stays plain text.
const Case kCases[] = {
    {"", "vexaUpper(\"abc\")", "ABC"},
    {"", "vexaLower(\"ABC\")", "abc"},
    {"variable s = \"abc\"; variable u = vexaUpper(s);", "s + u", "abcABC"},
    {"", "sprintf(\"%d\", vexaUpper(\"\\xA0\")[0])", "128"},
    {"", "sprintf(\"%d\", vexaLower(\"\\x80\")[0])", "160"},
    {"", "sprintf(\"%d\", vexaUpperKOI(\"\\xC1\")[0])", "225"},
    {"", "sprintf(\"%d\", vexaLowerKOI(\"\\xE1\")[0])", "193"},
    {"", "sprintf(\"%d\", vexaUpperWIN(\"\\xE0\")[0])", "192"},
    {"", "sprintf(\"%d\", vexaLowerWIN(\"\\xC0\")[0])", "224"},
    {"", "sprintf(\"%d\", vexakoi2alt(\"\\xC1\")[0])", "160"},
    {"", "sprintf(\"%d\", vexaalt2koi(\"\\xA0\")[0])", "193"},
    {"", "sprintf(\"%d\", vexakoi2win(\"\\xC1\")[0])", "224"},
    {"", "sprintf(\"%d\", vexawin2koi(\"\\xE0\")[0])", "193"},
    {"variable s = \"\\xC1\"; variable c = vexakoi2win(s);", "sprintf(\"%d\", s[0])", "193"},
    {"", "getword(2, \"a,\\\"b,c\\\",d\", \",\")", "b,c"},
    {"", "\"[\" + getword(5, \"a,b\", \",\") + \"]\"", "[]"},
    {"", "wordcnt(\"a,b,c\", \",\")", "3"},
    {"", "wordcnt(\"\", \",\")", "0"},
    {"", "vexaDate2Long(\"19700101\")", "2440588"},
    {"", "vexaDate2Long(\"19000229\")", "-1"},
    {"", "vexaDate2Long(\"        \")", "0"},
    {"", "vexaDate2Long(\"\")", "-1"},
    {"", "vexaLong2Date(2451604)", "20000229"},
    {"", "\"[\" + vexaLong2Date(0) + \"]\"", "[        ]"},
    {"", "vexaDay(\"20240229\")", "29"},
    {"", "vexaMonth(\"20240229\")", "2"},
    {"", "vexaDOW(\"19700101\")", "5"},
    {"", "vexaDOW(\"\")", "0"},
    {"", "vexaDOW(\"        \")", "2"},
    {"", "vexaDateFormat(\"20261201\", \"DD.MM.CCYY\")", "01.12.2026"},
    {"", "vexaDateFormat(\"20261201\", \"mm/dd/yy\")", "12/01/26"},
    {"", "vexaDateFormat(\"20261201\", \"MMM DD\")", "Dec 01"},
    {"", "\"[\" + vexaDateFormat(\"20261201\", \"MMMMMMMMMMMM\") + \"]\"", "[December    ]"},
    {"", "vexaDateFormat(\"19991231\", \"YYYY\")", "99YY"},
    {"", "\"[\" + vexaDateFormat(\"2026\", \"DD.MM.CCYY\") + \"]\"", "[  .  .2026]"},
    {"variable p = \"dd.mm.yy\"; () = vexaDateFormat(\"20261201\", p);", "p", "dd.mm.yy"},
    {"", "vexaDateInit(\"12/01/26\", \"MM/DD/YY\")", "19261201"},
    {"", "vexaDateInit(\"01.12.2026\", \"dd.mm.ccyy\")", "20261201"},
    {"", "vexaDateInit(\"Dec 01, 2026\", \"MMM DD, CCYY\")", "20261201"},
    {"", "vexaDateInit(\"2026\", \"CCYY\")", "20260101"},
    {"", "\"[\" + vexaDateInit(\"        \", \"MM/DD/YY\") + \"]\"", "[        ]"},
    {"", "strlen(vexaToday())", "8"},
    {"", "vexaDate2Long(vexaToday()) > 2460000", "1"},
    {"", "strlen(vexaTimeNow())", "8"},
    {"() = vexaDateFormat(\"20240229\", \"DD MMMMMMMMM CCYY, DD.MM.CCYY\");", "strlen(vexaToday())",
     "8"},
    {"() = vexaDateFormat(\"20240229\", \"DD MMMMMMMMM CCYY, DD.MM.CCYY\");",
     "strlen(vexaTimeNow())", "8"},
    {"vexaSetDateFormat(\"DD/MM/YY\"); vexaSetDateFormat(\"\");", "1", "1"},
    {"", "vexaErr_Text(-1019)", "table not opened"},
    {"", "vexaErr_Text(-77777)", "    -77777"},
    {"", "vexadtol(-2.7)", "-2", false},
    {"", "vexadtol(1e12)", "2147483647", false},
};

std::string function_text(size_t i, const Case& c) {
  return "define shared_case_" + std::to_string(i) + "() { " + c.setup + "\n return string(" +
         c.expr + "); }\n";
}

// The answer of each case in the server's interpreter, registered as vexad, the console
// and vexadcgi register it.
std::vector<std::string> in_server_interpreter() {
  std::vector<std::string> out;
  if (!init_scripting()) return out;
  for (size_t i = 0; i < std::size(kCases); i++) {
    clear_script_error();
    std::string answer = "<error>";
    if (SLang_load_string(function_text(i, kCases[i]).c_str()) == 0 &&
        SLang_execute_function(("shared_case_" + std::to_string(i)).c_str()) == 1 &&
        !script_error_pending()) {
      char* s = nullptr;
      if (SLang_pop_slstring(&s) == 0) {
        answer = s;
        SLang_free_slstring(s);
      }
    }
    clear_script_error();
    out.push_back(answer);
  }
  return out;
}

// The answers of a gateway run on a script that writes "<case>=<answer>" lines.
std::map<size_t, std::string> in_gateway(const std::string& program, bool vexacgi) {
  std::map<size_t, std::string> answers;
  char dir_template[] = "/tmp/vexasharedXXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return answers;
  std::string script;
  for (size_t i = 0; i < std::size(kCases); i++) {
    if (vexacgi && !kCases[i].in_vexacgi) continue;
    script += function_text(i, kCases[i]);
    script += "vexaPuts(\"" + std::to_string(i) + "=\" + shared_case_" + std::to_string(i) +
              "() + \"\\n\");\n";
  }
  cgitest::write_file(std::string(dir) + "/cases.sl", script);
  const std::map<std::string, std::string> env = {
      {"VEXACGIDIR", dir}, {"VEXACGILOG", std::string(dir) + "/cgi.log"}, {"VEXAKEY", "1"}};
  cgitest::Output o = cgitest::run_program(program, env, "", {"cases.sl"}, dir);
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.find_first_not_of("0123456789") != eq) continue;
    answers[std::stoul(line.substr(0, eq))] = line.substr(eq + 1);
  }
  std::remove((std::string(dir) + "/cases.sl").c_str());
  std::remove((std::string(dir) + "/cgi.log").c_str());
  rmdir(dir);
  return answers;
}

TEST(SharedRowsEverySide, ServerInterpreterGivesTheExpectedAnswers) {
  const std::vector<std::string> answers = in_server_interpreter();
  ASSERT_EQ(answers.size(), std::size(kCases));
  for (size_t i = 0; i < answers.size(); i++)
    EXPECT_EQ(answers[i], kCases[i].expected) << kCases[i].setup << " " << kCases[i].expr;
}

class SharedRowsInGateway : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedRowsInGateway, GatewayGivesTheSameAnswersAsTheServer) {
  const std::string program = cgitest::gateway_path(GetParam());
  if (program.empty()) GTEST_SKIP() << GetParam() << " is not built";
  const bool vexacgi = std::string(GetParam()) == "vexacgi";
  const std::map<size_t, std::string> answers = in_gateway(program, vexacgi);
  for (size_t i = 0; i < std::size(kCases); i++) {
    const Case& c = kCases[i];
    if (vexacgi && !c.in_vexacgi) {
      EXPECT_EQ(answers.count(i), 0u);
      continue;
    }
    auto it = answers.find(i);
    ASSERT_NE(it, answers.end()) << "no answer for " << c.setup << " " << c.expr;
    EXPECT_EQ(it->second, c.expected) << c.setup << " " << c.expr;
  }
}

// What differs between the sides comes through each side's hooks: in vexacgi the picture
// of vexaSetDateFormat becomes the client library's date format, so vexaStr of a date
// field follows it; in vexadcgi (the server's table) the picture is only kept. vexaLog
// writes the text unchanged to the gateway's log: vexacgi's CGI log, vexadcgi's in-process
// log stream (the server's log/vexa.log, which vexaConnect opens in the server's home,
// until an error opens the CGI log).
TEST_P(SharedRowsInGateway, EachSideKeepsItsOwnHooks) {
  const std::string program = cgitest::gateway_path(GetParam());
  if (program.empty()) GTEST_SKIP() << GetParam() << " is not built";
  cgitest::GatewayHome home;
  ASSERT_TRUE(home.start());
  home.server().write_conf(
      "alias people = data/people.dbf\nalias made = data/made.dbf\n"
      "create_allow = " +
      harness::current_user() + "\n");
  ASSERT_TRUE(home.server().stop());
  ASSERT_TRUE(home.server().start());
  home.script("hooks.sl", R"SL(
if (vexaConnect("") < 1) vexaPuts("no server\n");
vexaCreate("made", "WHEN(D:8)", "");
vexaInsert("made", "WHEN", "20240229");
vexaGo("made", 1);
vexaPuts("raw=" + vexaStr("made", "WHEN") + "\n");
vexaSetDateFormat("dd.mm.ccyy");
vexaGo("made", 1);
vexaPuts("set=" + vexaStr("made", "WHEN") + "\n");
vexaLog("shared log line 100%d\n");
vexaPuts("done\n");
)SL");
  cgitest::Output o =
      cgitest::run_program(program, home.settings(), "", {"hooks.sl"}, home.scripts());
  ASSERT_NE(o.out.find("done\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("raw=20240229\n"), std::string::npos) << o.out;
  const bool vexacgi = std::string(GetParam()) == "vexacgi";
  EXPECT_NE(o.out.find(vexacgi ? "set=29.02.2024\n" : "set=20240229\n"), std::string::npos)
      << o.out;
  const std::string log =
      vexacgi ? home.cgi_log() : cgitest::read_file(home.base() + "/log/vexa.log");
  EXPECT_NE(log.find("shared log line 100%d\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Both, SharedRowsInGateway, ::testing::Values("vexadcgi", "vexacgi"));

}  // namespace
