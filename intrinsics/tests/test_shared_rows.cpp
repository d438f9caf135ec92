// The shared rows under recording hooks: what each row tells its side, the picture that
// vexaSetDateFormat keeps, the log line, and dates that scripts give short or long.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "intrinsics/shared_rows.h"

namespace {

std::vector<std::pair<std::string, int32_t>> entered;
std::vector<std::string> logged;
std::vector<std::string> pictures;

void record_enter(const char* name, int32_t operation) {
  entered.emplace_back(name ? name : "<none>", operation);
}
// The log and picture hooks keep each text they are given, in call order, so a test can check both
// how many calls came and what each one carried.
void record_log(const char* text) { logged.emplace_back(text); }
void record_picture(const char* picture) { pictures.emplace_back(picture); }

// The hooks in the order enter, log, picture. shared_rows gives rows for these hooks. The last
// test checks that an all-null set and a null pointer get none.
const SharedRowHooks kHooks = {record_enter, record_log, record_picture};

class SharedRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(SLang_init_slang(), 0);
    std::vector<SLang_Intrin_Fun_Type> rows = shared_rows(&kHooks, SHARED_ALL_ROWS);
    // 25 is the row count for SHARED_ALL_ROWS. Adding or removing a row changes it.
    ASSERT_EQ(rows.size(), 25u);
    ASSERT_EQ(register_intrinsic_table(std::move(rows), {}, "vexa"), 0);
    ASSERT_EQ(define_result_table_variable(), 0);
  }
  // The hooks write to globals that live for the whole suite, so they are cleared here. Each test
  // then sees only its own calls.
  void SetUp() override {
    entered.clear();
    logged.clear();
    pictures.clear();
  }

 public:
  // string(expr) after `setup`, or "<error>".
  static std::string eval(const std::string& setup, const std::string& expr) {
    // Every eval redefines tcase. string(...) turns any result into text, so a number compares as
    // text: vexaDate2Long's -1 comes back as "-1".
    const std::string src = "define tcase() { " + setup + "\n return string(" + expr + "); }";
    // SLang_execute_function returns 1 only when the function ran. The restart and the error reset
    // clear the interpreter, so one failing case leaves the next eval unharmed.
    if (SLang_load_string(src.c_str()) != 0 || SLang_execute_function("tcase") != 1) {
      SLang_restart(1);
      SLang_set_error(0);
      return "<error>";
    }
    char* out = nullptr;
    // The popped slstring must be freed after it is copied into s.
    if (SLang_pop_slstring(&out) != 0) return "<error>";
    std::string s = out;
    SLang_free_slstring(out);
    return s;
  }
};

TEST_F(SharedRows, EachRowTellsItsSideItsNameAndOperation) {
  struct Case {
    const char* call;
    // operation is nonzero only for the date rows (544-548). vexaDateInit reports "DateInit", not
    // its row name.
    const char* name;  // "<none>": the row records no name
    int32_t operation;
  } cases[] = {
      {"vexaLower(\"A\")", "vexaLower", 0},
      {"vexaUpperKOI(\"a\")", "vexaUpperKOI", 0},
      {"vexawin2koi(\"a\")", "vexawin2koi", 0},
      {"getword(1, \"a\", \",\")", "<none>", 0},
      {"wordcnt(\"a\", \",\")", "<none>", 0},
      {"vexaDate2Long(\"19700101\")", "<none>", 0},
      {"vexaDOW(\"19700101\")", "<none>", 0},
      {"vexaLong2Date(1)", "vexaLong2Date", 544},
      {"vexaDateFormat(\"19700101\", \"DD\")", "vexaDateFormat", 545},
      {"vexaTimeNow()", "vexaTimeNow", 546},
      {"vexaToday()", "vexaToday", 547},
      {"vexaDateInit(\"01\", \"DD\")", "DateInit", 548},
      {"vexadtol(1.5)", "<none>", 0},
      {"vexaErr_Text(-1019)", "<none>", 0},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not per case, so the recordings are cleared here for each case.
    entered.clear();
    ASSERT_NE(eval("", c.call), "<error>") << c.call;
    ASSERT_EQ(entered.size(), 1u) << c.call;
    EXPECT_EQ(entered[0].first, c.name) << c.call;
    EXPECT_EQ(entered[0].second, c.operation) << c.call;
  }
}

// The script's \\n reaches S-Lang as \n, which becomes a newline. The text with its %d and %s must
// reach the hook byte for byte and must not be expanded.
TEST_F(SharedRows, LogLineGoesToTheSideUnchanged) {
  EXPECT_EQ(eval("vexaLog(\"100%d %s\\n\");", "1"), "1");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "100%d %s\n");
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0].first, "vexaLog");
}

// The picture starts as "CCYYMMDD". An empty picture keeps it and never calls the hook. A
// 40-character picture is kept, and reported, as its first 31.
TEST_F(SharedRows, SetDateFormatKeepsANonEmptyPictureCutTo31) {
  EXPECT_STREQ(script_date_picture(), "CCYYMMDD");
  eval("vexaSetDateFormat(\"\");", "1");
  EXPECT_STREQ(script_date_picture(), "CCYYMMDD");
  EXPECT_TRUE(pictures.empty());
  eval("vexaSetDateFormat(\"dd.mm.ccyy\");", "1");
  EXPECT_STREQ(script_date_picture(), "dd.mm.ccyy");
  const std::string long_picture(40, 'D');
  eval("vexaSetDateFormat(\"" + long_picture + "\");", "1");
  EXPECT_EQ(std::string(script_date_picture()), std::string(31, 'D'));
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0], "dd.mm.ccyy");
  EXPECT_EQ(pictures[1], std::string(31, 'D'));
  // Restores the default, because the picture outlives this test and later tests format dates with
  // it.
  eval("vexaSetDateFormat(\"CCYYMMDD\");", "1");
}

// A script's date text shorter than a date is never read past its end (ASan watches):
// the day-number rows take it as an invalid date, vexaDateFormat as blanks.
TEST_F(SharedRows, ShortDatesAreInvalidOrBlankAndNeverOverread) {
  struct Case {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"vexaDate2Long(\"\")", "-1"},
      {"vexaDate2Long(\"1970\")", "-1"},
      {"vexaDate2Long(\"        \")", "0"},
      {"vexaMonth(\"1970\")", "0"},
      {"vexaDay(\"197001\")", "0"},
      {"vexaDOW(\"\")", "0"},
      {"vexaDOW(\"        \")", "2"},
      {"vexaDate2Long(\"19700101trailing\")", "2440588"},
      {"\"[\" + vexaDateFormat(\"2026\", \"DD.MM.CCYY\") + \"]\"", "[  .  .2026]"},
      {"\"[\" + vexaDateFormat(\"\", \"MMM DD\") + \"]\"", "[      ]"},
      {"\"[\" + vexaDateFormat(\"202612\", \"MMM CCYY\") + \"]\"", "[Dec 2026]"},
      {"\"[\" + vexaDateInit(\"\", \"MM/DD/YY\") + \"]\"", "[        ]"},
  };
  // Eight blanks read as a valid date (0, weekday 2), while shorter text is invalid (-1, 0). Text
  // after the eighth character is ignored, so "19700101trailing" reads as 19700101. vexaDateFormat
  // shows missing parts as blanks of the part's width.
  for (const Case& c : cases) EXPECT_EQ(eval("", c.expr), c.expected) << c.expr;
}

// vexatoday and vexatime_now write 8 characters and no NUL into the buffer the date rows
// share: a longer earlier result must not show behind them.
TEST_F(SharedRows, TodayAndTimeNowAfterALongerDateResultAreEightCharacters) {
  // "() =" drops the long result, which is only there to fill the shared buffer with more than
  // eight characters first.
  EXPECT_EQ(eval("() = vexaDateFormat(\"20240229\", \"DD MMMMMMMMM CCYY, DD.MM.CCYY\");",
                 "strlen(vexaToday())"),
            "8");
  EXPECT_EQ(eval("() = vexaDateFormat(\"20240229\", \"DD MMMMMMMMM CCYY, DD.MM.CCYY\");",
                 "strlen(vexaTimeNow())"),
            "8");
}

// The interpreter shares equal strings, so a change made in place would show in p. A 100-character
// picture gives a 63-character result: "29" and then 61 Ds.
TEST_F(SharedRows, PicturesAreNeverChangedInPlace) {
  EXPECT_EQ(eval("variable p = \"dd.mm.ccyy\"; () = vexaDateFormat(\"20240229\", p);", "p"),
            "dd.mm.ccyy");
  EXPECT_EQ(eval("variable p = \"dd.mm.ccyy\"; () = vexaDateInit(\"29.02.2024\", p);", "p"),
            "dd.mm.ccyy");
  EXPECT_EQ(eval("", "vexaDateFormat(\"20240229\", \"" + std::string(100, 'D') + "\")"),
            "29" + std::string(61, 'D'));
}

TEST_F(SharedRows, ResultTableVariableIsCutTo15AndSharedWithScripts) {
  // The stored name is cut to 15 characters. A script's assignment is then visible through
  // result_table_variable.
  set_result_table_variable("a_very_long_table_name");
  EXPECT_EQ(eval("", "vexaResultTable"), "a_very_long_tab");
  eval("vexaResultTable = \"people\";", "1");
  EXPECT_EQ(result_table_variable(), "people");
  ScriptText text;
  // script_text_set keeps at most n characters, so "abcdef" with 3 gives "abc". A null text gives
  // "".
  script_text_set(&text, "abcdef", 3);
  EXPECT_STREQ(text.pointer, "abc");
  script_text_set(&text, nullptr, 5);
  EXPECT_STREQ(text.pointer, "");
}

TEST_F(SharedRows, AnotherSetOfHooksGetsNoRows) {
  const SharedRowHooks other = {};
  EXPECT_TRUE(shared_rows(&other, SHARED_ALL_ROWS).empty());
  EXPECT_TRUE(shared_rows(nullptr, SHARED_ALL_ROWS).empty());
  // SHARED_NUMBER_ROWS alone yields a single row.
  EXPECT_EQ(shared_rows(&kHooks, SHARED_NUMBER_ROWS).size(), 1u);
}

}  // namespace
