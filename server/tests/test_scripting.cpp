// The "vexa" intrinsics, exercised by scripts in an in-process connection to a real
// server: requests, positioning, fields, records, results, dates, code pages and words.
// Each case is a script body (setup statements) and an expression whose text is checked.
#include <gtest/gtest.h>

#include "script_fixture.h"
#include "server/session/dispatch.h"
#include "server/inprocess.h"
#include "server/script/script_runtime.h"
#include "server/script/slang_api.h"

using namespace vexatest;

namespace {

// Each alias names a table file under data/. The echo procedure is what vexaCall("echo", ...)
// reaches in the first test.
const char* kConf =
    "alias = people data/people.dbf\n"
    "alias = work data/work.dbf\n"
    "alias = other data/other.dbf\n"
    "procedure = echo, echo\n";
// echo puts "got " plus its parameter into the result, so vexaCall("echo", "hi") followed by
// vexaFetchResult leaves "got hi" in vexaResultData.
const char* kScript = "define echo() { vexaStr2Result(\"got \" + vexaParamStr); }\n";

// Creates other.dbf with NAME and CITY but no AGE, as a copy target. vexaCopyTable from people
// fills NAME and leaves CITY blank, as the "0 2 JONES []" case shows.
bool make_other(const std::string& path) {
  EngineSettings s;
  settings_init(&s);
  // The entry with a null name ends the field list.
  const FieldDef fields[] = {{"NAME", 'C', 10, 0}, {"CITY", 'C', 8, 0}, {nullptr, 0, 0, 0}};
  Table* t = table_create(&s, path.c_str(), fields, nullptr);
  // The table is closed and the settings released before returning, so the result only tells
  // whether table_create succeeded.
  if (t) table_close(t);
  settings_release(&s);
  return t != nullptr;
}

class Intrinsics : public ::testing::Test {
 protected:
  // One server serves the whole suite, so table changes carry over between cases and between
  // tests. For example, work starts with 2 rows, the ZED insert makes 3, the AMY insert makes 4
  // and vexaRawAppend makes 5.
  static void SetUpTestSuite() {
    const std::string user = harness::current_user();
    // The made alias and the create and drop permissions for the current user are what
    // TableAdministration needs for vexaCreate and vexaDrop.
    server_ =
        new ScriptServer(std::string(kConf) + "alias = made data/made.dbf\ncreate_allow = " + user +
                             "\ndrop_allow = " + user + "\n",
                         kScript);
    // Records 1 to 3 are SMITH 20, JONES 40 and BROWN 30. In NAME order they run BROWN, JONES,
    // SMITH, which is why Top gives BROWN, Bottom gives SMITH and one skip from Top gives JONES.
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"),
                            {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_TRUE(make_people(server_->path("data/work.dbf"), {{"ONE", 1}, {"TWO", 2}}));
    ASSERT_TRUE(make_other(server_->path("data/other.dbf")));
    ASSERT_TRUE(server_->start());
    // The key must be set before vexaConnect("") so the connection reaches this server. A
    // non-positive result fails the suite and prints vexaerrno.
    set_server_key(server_->key());
    ASSERT_GT(vexaConnect(""), 0) << vexaerrno;
  }
  static void TearDownTestSuite() {
    // Disconnects before the server is deleted, so the connection does not outlive it.
    local_disconnect();
    delete server_;
    server_ = nullptr;
  }

 public:
  // Runs `setup` and returns string(expr), or "<error>" when the script failed.
  static std::string eval(const std::string& setup, const std::string& expr) {
    // Clears any error left by an earlier script so it cannot mark this one as failed.
    clear_script_error();
    // Wraps both parts in tcase. For setup "vexaGo(\"people\", 2);" and expr
    // "vexaRecno(\"people\")", tcase runs the go and returns "2". Each load redefines tcase.
    const std::string src = "define tcase() { " + setup + "\n return string(" + expr + "); }";
    // A load failure returns "<compile error>", which is kept apart from "<error>" for scripts
    // that compile but fail when run.
    if (SLang_load_string(src.c_str()) != 0) {
      clear_script_error();
      return "<compile error>";
    }
    char* out = nullptr;
    // The script fails if the call does not return 1, if it leaves a script error pending, or if
    // no string can be popped.
    if (SLang_execute_function("tcase") != 1 || script_error_pending() ||
        SLang_pop_slstring(&out) != 0) {
      clear_script_error();
      return "<error>";
    }
    std::string s = out;
    // The popped string is copied into s before it is freed, so the returned value does not depend
    // on S-Lang memory.
    SLang_free_slstring(out);
    return s;
  }

 protected:
  static ScriptServer* server_;
};
ScriptServer* Intrinsics::server_ = nullptr;

struct Case {
  std::string setup;
  std::string expr;
  std::string expected;
};

// Uses EXPECT so every case runs and reports. The message shows the setup and the expression of
// the case that failed.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(Intrinsics::eval(c.setup, c.expr), c.expected) << c.setup << " => " << c.expr;
}

// vexaConnect returning the same value for "x" and "" shows that a second connect reuses the first
// handle. The marker written by vexaLog is looked for in the server log afterwards.
TEST_F(Intrinsics, ConnectionOpenAndServerFunctions) {
  run_cases({
      {"", "vexaConnect(\"x\") == vexaConnect(\"\")", "1"},
      {"", "vexaOpen(\"people\")", "1"},
      {"", "vexaOpen(\"people\") == vexaOpenRO(\"people\")", "1"},
      {"variable h = vexaOpen(\"nosuch\");", "sprintf(\"%d %d\", h, vexaerrno)", "-1 -1024"},
      {"", "vexaUserName() == \"" + harness::current_user() + "\"", "1"},
      {"", "vexaErr_Text(-1025)", "Error in SLang script"},
      {"vexaLog(\"script-log-marker\\n\");", "1", "1"},
      {"vexaCall(\"echo\", \"hi\"); () = vexaFetchResult();", "vexaResultData", "got hi"},
      {"vexaCall(\"nosuch\", \"\");", "vexaerrno", "-1023"},
      {"vexaRegisterEvent(\"ev\"); vexaRaiseEvent(\"ev\", \"d\");", "vexaerrno", "0"},
      {"vexaCreateAliasDef(\"x\", sprintf(\"%123s\", \"f\"));", "vexaerrno", "-1012"},
  });
  EXPECT_TRUE(server_->log_has("script-log-marker"));
}

// The cases run against people as created: 3 records. vexaLocateFirst with "AGE > 35" stops at
// record 2, JONES 40, and vexaLocate with the same condition stays there.
TEST_F(Intrinsics, Positioning) {
  run_cases({
      {"", "vexaReccount(\"people\")", "3"},
      {"vexaTop(\"people\", \"NAME\");", "strtrim(vexaStr(\"people\", \"NAME\"))", "BROWN"},
      {"vexaBottom(\"people\", \"NAME\");", "strtrim(vexaValue(\"people\", \"NAME\"))", "SMITH"},
      {"vexaTop(\"people\", \"NAME\"); vexaSkip(\"people\", \"NAME\", 1);",
       "strtrim(vexaStr(\"people\", \"NAME\"))", "JONES"},
      {"vexaTop(\"people\", \"\");", "vexaRecno(\"people\")", "1"},
      {"vexaGo(\"people\", 2);", "vexaRecno(\"people\")", "2"},
      {"variable r = vexaSeek(\"people\", \"NAME\", \"C\");",
       "sprintf(\"%d %s\", r, strtrim(vexaStr(\"people\", \"NAME\")))", "1 JONES"},
      {"variable r = vexaSeek(\"people\", \"NAME\", \"ZZZ\");", "sprintf(\"%d %d\", r, vexaerrno)",
       "0 3"},
      {"vexaGo(\"people\", 1); variable f = vexaFound(\"people\", \"NAME\", \"BROWN\");",
       "sprintf(\"%d %d\", f, vexaRecno(\"people\"))", "1 1"},
      {"vexaLocateFirst(\"people\", \"\", \"\", \"\", \"AGE > 35\");",
       "sprintf(\"%d %d\", vexaerrno, vexaRecno(\"people\"))", "0 2"},
      {"vexaLocateFirst(\"people\", \"\", \"\", \"\", \"AGE > 35\"); "
       "vexaLocate(\"people\", \"\", \"\", \"AGE > 35\");",
       "vexaRecno(\"people\")", "2"},
      {"vexaLocateFirst(\"people\", \"\", \"\", \"AGE > 99\", \"AGE > 35\");", "vexaerrno", "-105"},
      {"", "vexaDeleted(\"people\")", "0"},
      {"", "vexaReccount(\"nosuch\")", "-1"},
  });
}

// vexaGetFieldList gives lower-case names, and vexaLongValue accepts "age" in lower case. The
// replace cases change record 1 of work, which WritesGoThroughTheDispatcher later reads as the ONE
// row.
TEST_F(Intrinsics, FieldsOfEveryType) {
  run_cases({
      {"vexaGo(\"people\", 2);", "vexaLong(\"people\", \"AGE\")", "40"},
      {"vexaGo(\"people\", 2);", "vexaLongValue(\"people\", \"age\")", "40"},
      {"vexaGo(\"people\", 2);", "vexaDouble(\"people\", \"AGE\")", "40.0"},
      {"vexaGo(\"people\", 2);", "vexaDoubleValue(\"people\", \"AGE\")", "40.0"},
      {"vexaGo(\"people\", 2);", "vexaEmpty(\"people\", \"AGE\")", "0"},
      {"vexaGo(\"people\", 2);", "vexaEmpty(\"people\", \"NOSUCH\")", "1"},
      {"vexaGo(\"people\", 2); () = vexaOpen(\"nosuch\");",
       "sprintf(\"[%s] %d\", vexaStr(\"people\", \"NOSUCH\"), vexaerrno)", "[] -1024"},
      {"", "vexaGetFieldList(\"people\")", "name,age,notes"},
      {"vexaGo(\"work\", 1); vexaReplace(\"work\", \"NAME\", \"CHANGED\");",
       "strtrim(vexaStr(\"work\", \"NAME\"))", "CHANGED"},
      {"vexaReplaceLong(\"work\", \"AGE\", 7);", "vexaLong(\"work\", \"AGE\")", "7"},
      {"vexaReplaceDouble(\"work\", \"AGE\", 8.0);", "vexaDouble(\"work\", \"AGE\")", "8.0"},
      {"vexaReplace(\"work\", \"NOSUCH\", \"x\");", "vexaerrno", "-210"},
      {"vexaReplace(\"work\", \"NOTES\", \"a memo\");", "vexaStr(\"work\", \"NOTES\")", "a memo"},
      {"vexaBlank(\"work\");", "vexaEmpty(\"work\", \"NAME\")", "1"},
      {"vexaBlank(\"nosuch\");", "vexaerrno", "-1019"},
  });
}

// The case that inserts only "ONLY" for two fields is refused and leaves 3 rows. In the
// NAME,NOPE,AGE insert, the value for NOPE is dropped and AMY 9 becomes record 4.
TEST_F(Intrinsics, WritesGoThroughTheDispatcher) {
  run_cases({
      {"vexaInsert(\"work\", \"NAME,AGE\", \"ZED,33\");",
       "sprintf(\"%d %d\", vexaerrno, vexaReccount(\"work\"))", "0 3"},
      {"vexaInsert(\"work\", \"NAME,AGE\", \"ONLY\");",
       "sprintf(\"%d %d\", vexaerrno, vexaReccount(\"work\"))", "-430 3"},
      {"vexaInsert(\"work\", \"NAME,NOPE,AGE\", \"AMY,1,9\"); vexaGo(\"work\", 4);",
       "sprintf(\"%s %d\", strtrim(vexaStr(\"work\", \"NAME\")), vexaLong(\"work\", \"AGE\"))",
       "AMY 9"},
      {"vexaGo(\"work\", 1); vexaModify(\"work\", \"AGE\", \"99\"); vexaGo(\"work\", 2); "
       "vexaGo(\"work\", 1);",
       "vexaLong(\"work\", \"AGE\")", "99"},
      {"vexaGo(\"work\", 2); vexaReplace(\"work\", \"NAME\", \"UPDATED\"); vexaUpdate(\"work\"); "
       "vexaGo(\"work\", 1); vexaGo(\"work\", 2);",
       "strtrim(vexaStr(\"work\", \"NAME\"))", "UPDATED"},
      {"vexaGo(\"work\", 2); vexaDelete(\"work\");", "vexaDeleted(\"work\")", "1"},
      {"vexaGo(\"work\", 2); vexaRecall(\"work\");", "vexaDeleted(\"work\")", "0"},
      {"vexaGo(\"work\", 1); variable r = vexaGetRecordContents(\"work\"); vexaGo(\"work\", 2); "
       "vexaSetRecordContents(\"work\", r);",
       "strtrim(vexaStr(\"work\", \"NAME\"))", "ONE"},
      {"vexaSetRecordContents(\"work\", \"short\");", "vexaerrno", "-910"},
      {"vexaRawAppend(\"work\", \"short\");", "vexaerrno", "-910"},
      {"vexaGo(\"work\", 1); vexaRawAppend(\"work\", vexaGetRecordContents(\"work\"));",
       "sprintf(\"%d %d\", vexaerrno, vexaReccount(\"work\"))", "0 5"},
      {"vexaCopyTable(\"people\", \"other\", \"AGE > 100\");",
       "sprintf(\"%d %d\", vexaerrno, vexaReccount(\"other\"))", "0 0"},
      {"vexaTop(\"people\", \"\"); vexaCopyTable(\"people\", \"other\", \"AGE > 25\"); "
       "vexaGo(\"other\", 1);",
       "sprintf(\"%d %d %s [%s]\", vexaerrno, vexaReccount(\"other\"), "
       "strtrim(vexaStr(\"other\", \"NAME\")), strtrim(vexaStr(\"other\", \"CITY\")))",
       "0 2 JONES []"},
      {"vexaCopyTable(\"people\", \"other\", \"NOT A VALID (\");", "vexaerrno != 0", "1"},
      {"vexaSetFilter(\"people\", \"AGE > 25\"); vexaTop(\"people\", \"\");",
       "vexaRecno(\"people\")", "2"},
      {"vexaSetFilter(\"people\", \"\"); vexaTop(\"people\", \"\");", "vexaRecno(\"people\")", "1"},
  });
  // After all the cases, the rows on disk are read back to confirm that inserts went through to
  // the file.
  auto rows = read_records(server_->path("data/work.dbf"));
  ASSERT_GE(rows.size(), 3u);
  // Offset 1 skips the record's first byte, so the third record's NAME field must start with ZED.
  EXPECT_EQ(rows[2].substr(1, 3), "ZED");
}

// Only two entries are counted: "one" and the nm entry. The empty string and the zero-length data
// add nothing. vexaData2Result keeps 3 bytes of "twoXX", so the second fetch shows "nm 2 3 two".
TEST_F(Intrinsics, ResultList) {
  run_cases({
      {"vexaClearResult(); vexaStr2Result(\"one\"); vexaStr2Result(\"\"); "
       "vexaData2Result(\"nm\", 2, \"twoXX\", 3); vexaData2Result(\"z\", 1, \"abc\", 0);",
       "vexaResultCount()", "2"},
      {"() = vexaFetchResult(); () = vexaFetchResult();",
       "sprintf(\"%s %d %d %s\", vexaResultTable, vexaResultRecno, vexaResultLen, vexaResultData)",
       "nm 2 3 two"},
      {"", "sprintf(\"%d %d [%s]\", vexaFetchResult(), vexaResultLen, vexaResultTable)", "-1 0 []"},
      {"vexaClearResult();", "vexaFetchResult()", "-1"},
      {"vexaClearResult(); vexaGo(\"people\", 1); vexaRecord2Result(\"people\"); "
       "() = vexaFetchResult(); vexaResultRecno = 3; vexaResult2Record();",
       "sprintf(\"%s %d\", strtrim(vexaStr(\"people\", \"NAME\")), vexaRecno(\"people\"))",
       "SMITH 3"},
      {"vexaGo(\"people\", 3);", "strtrim(vexaStr(\"people\", \"NAME\"))", "BROWN"},
  });
}

// 19700101 maps to 2440588 and 2440589 maps back to 19700102, so the two functions invert each
// other across one day. 20240229 and 20240307 are seven days apart, so their weekdays match.
// vexadtol truncates toward zero, giving -2 for -2.7.
TEST_F(Intrinsics, DatesAndNumbers) {
  run_cases({
      {"", "vexaDate2Long(\"19700101\")", "2440588"},
      {"", "vexaLong2Date(2440589)", "19700102"},
      {"", "vexaDay(\"20240229\")", "29"},
      {"", "vexaMonth(\"20240229\")", "2"},
      {"", "vexaDOW(\"20240229\") == vexaDOW(\"20240307\")", "1"},
      {"", "vexaDateFormat(\"20240229\", \"DD.MM.CCYY\")", "29.02.2024"},
      {"", "vexaDateInit(\"29.02.2024\", \"DD.MM.CCYY\")", "20240229"},
      {"", "strlen(vexaToday())", "8"},
      {"", "strlen(vexaTimeNow())", "8"},
      {"", "vexadtol(-2.7)", "-2"},
      {"", "vexadtol(2.7)", "2"},
      {"vexaSetDateFormat(\"DD/MM/YY\");", "vexaerrno", "0"},
  });
}

// Each converter returns a new string and leaves its argument unchanged: s keeps "abc" while u
// holds "ABC". In getword, a quoted part keeps its commas, so word 2 of a,"b,c",d is b,c. A word
// number past the end gives "".
TEST_F(Intrinsics, TextsWorkOnCopies) {
  run_cases({
      {"", "vexaUpper(\"abc\")", "ABC"},
      {"", "vexaLower(\"ABC\")", "abc"},
      {"variable s = \"abc\"; variable u = vexaUpper(s);", "s + u", "abcABC"},
      {"variable s = \"ABC\"; variable l = vexaLowerWIN(s);", "s + l", "ABCabc"},
      {"variable s = \"\\xC1\"; variable u = vexaUpperKOI(s);", "sprintf(\"%d %d\", s[0], u[0])",
       "193 225"},
      {"variable s = \"\\xE1\";", "sprintf(\"%d\", vexaLowerKOI(s)[0])", "193"},
      {"variable s = \"\\xC1\";", "vexakoi2alt(vexaalt2koi(vexakoi2alt(s))) == vexakoi2alt(s)",
       "1"},
      {"variable s = \"\\xC1\";", "vexawin2koi(vexakoi2win(s)) == s", "1"},
      {"variable s = \"\\xE0\";", "sprintf(\"%d\", vexaUpperWIN(s)[0])", "192"},
      {"variable s = \"\\xA0\";", "sprintf(\"%d\", vexaUpper(s)[0])", "128"},
      {"", "getword(2, \"a,\\\"b,c\\\",d\", \",\")", "b,c"},
      {"", "getword(5, \"a,b\", \",\")", ""},
      {"", "wordcnt(\"a,b,c\", \",\")", "3"},
  });
}

// Counts are taken relative to n because earlier tests change work. With vexaSetOnOff(2, 1),
// vexaTop skips the deleted record 1 and lands on 2. Switching it off brings Top back to 1, where
// vexaRecall clears the deletion.
TEST_F(Intrinsics, TransactionsOptionsAndHandles) {
  run_cases({
      {"variable n = vexaReccount(\"work\"); vexaBegin(); "
       "vexaInsert(\"work\", \"NAME,AGE\", \"GONE,1\"); vexaAbort();",
       "vexaReccount(\"work\") - n", "0"},
      {"variable n = vexaReccount(\"work\"); vexaBegin(); "
       "vexaInsert(\"work\", \"NAME,AGE\", \"KEPT,1\"); vexaCommit();",
       "sprintf(\"%d %d\", vexaerrno, vexaReccount(\"work\") - n)", "0 1"},
      {"vexaGo(\"work\", 1); vexaDelete(\"work\"); vexaSetOnOff(2, 1); vexaTop(\"work\", \"\");",
       "vexaRecno(\"work\")", "2"},
      {"vexaSetOnOff(2, 0); vexaTop(\"work\", \"\"); vexaRecall(\"work\");",
       "sprintf(\"%d %d\", vexaRecno(\"work\"), vexaDeleted(\"work\"))", "1 0"},
      {"vexaClose(\"other\");", "vexaerrno", "0"},
      {"", "vexaOpenTTS(\"other\") > 0", "1"},
      {"vexaCloseAll();", "vexaOpenExclu(\"other\") > 0", "1"},
  });
}

// The second insert sets only NAME, so WHEN and QTY of record 2 read as empty. The BYNAME index
// puts AA before ZZ and still does so after vexaReindex. A field spec without a name is refused.
TEST_F(Intrinsics, TableAdministration) {
  run_cases({
      {"vexaCreate(\"made\", \"NAME(C:10);QTY(N:6:2);WHEN(D:8);OK(L:1);CNT()\", "
       "\"BYNAME(NAME)\");",
       "sprintf(\"%d %d\", vexaerrno, vexaReccount(\"made\"))", "0 0"},
      {"", "vexaGetFieldList(\"made\")", "name,qty,when,ok,cnt"},
      {"vexaInsert(\"made\", \"NAME,QTY,WHEN,OK,CNT\", \"ZZ,1.5,20240101,T,3\"); "
       "vexaInsert(\"made\", \"NAME\", \"AA\"); vexaGo(\"made\", 1);",
       "sprintf(\"%s %.2f %s %d %d\", strtrim(vexaStr(\"made\", \"NAME\")), "
       "vexaDouble(\"made\", \"QTY\"), vexaStr(\"made\", \"WHEN\"), vexaEmpty(\"made\", \"OK\"), "
       "vexaLong(\"made\", \"CNT\"))",
       "ZZ 1.50 20240101 0 3"},
      {"vexaGo(\"made\", 2);",
       "sprintf(\"%d %d\", vexaEmpty(\"made\", \"WHEN\"), vexaEmpty(\"made\", \"QTY\"))", "1 1"},
      {"vexaTop(\"made\", \"BYNAME\");", "strtrim(vexaStr(\"made\", \"NAME\"))", "AA"},
      {"vexaReindex(\"made\"); variable e = vexaerrno; vexaTop(\"made\", \"BYNAME\");",
       "sprintf(\"%d %s\", e, strtrim(vexaStr(\"made\", \"NAME\")))", "0 AA"},
      {"vexaCreate(\"made\", \"(C:10)\", \"\");", "vexaerrno", "-430"},
      {"vexaClose(\"made\"); vexaDrop(\"made\");", "vexaerrno", "0"},
  });
}

// A thrown error must not leak into the next eval, because eval clears the error both before and
// after each script.
TEST_F(Intrinsics, ScriptErrorsAreClearedForTheNextScript) {
  EXPECT_EQ(eval("throw RunTimeError, \"x\";", "1"), "<error>");
  EXPECT_EQ(eval("", "1 + 1"), "2");
}

}  // namespace
