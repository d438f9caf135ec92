// Expressions evaluated on a known record: every function of the table, the
// operators with their precedence, mixed types, dates, memos and alias.field.
#include <cmath>
#include <string>

#include "engine/table_impl.h"
#include "engine/expr.h"
#include "test_expr_fixture.h"

namespace {

// Uppercase types are compared as raw result bytes. Lowercase 'n' and 'd' results are 8-byte
// values read back through expr_eval_double. number defaults to 0, so byte cases can leave it out.
struct Case {
  const char* text;
  char type;          // expected result type
  std::string bytes;  // C, N, D: the expected bytes (length included)
  double number = 0;  // n, d: the expected value; L: 0 or 1
};

// Cuts s to n characters or extends it with fill; pad("JOHN", 10) gives JOHN and six blanks, the
// width of FIRST. A '\0' fill builds results whose unused tail is NUL rather than blank, as after
// ALLTRIM or for memo operands.
std::string pad(const std::string& s, size_t n, char fill = ' ') {
  std::string r = s.substr(0, n);
  r.resize(n, fill);
  return r;
}

class ExprEval : public ExprSettingsTest {
 protected:
  void SetUp() override {
    ExprSettingsTest::SetUp();
    // Set before any compile, so each memo operand here evaluates to 16 bytes: "hello" followed by
    // 11 NULs.
    settings_.memo_expr_length = 16;
    // Offsets start after the deletion-mark byte. staff and the dept table added below share
    // settings_, which is what lets aliases like DEPT.CODE resolve while compiling against staff.
    main_ = &add_table("staff", {{"NAME", 'C', 20, 0},
                                 {"FIRST", 'C', 10, 0},
                                 {"AMOUNT", 'N', 10, 2},
                                 {"QTY", 'N', 5, 0},
                                 {"HIRED", 'D', 8, 0},
                                 {"ACTIVE", 'L', 1, 0},
                                 {"NOTE", 'M', 10, 0}});
    // set stores raw field bytes, blank-padded: AMOUNT and QTY are right-aligned as numeric fields
    // hold them, HIRED is YYYYMMDD and ACTIVE is a single letter.
    main_->set("NAME", "SMITHSON");
    main_->set("FIRST", "JOHN");
    main_->set("AMOUNT", "   -123.45");
    main_->set("QTY", "   42");
    main_->set("HIRED", "20260115");
    main_->set("ACTIVE", "Y");
    main_->set_memo("NOTE", "hello");
    // Written straight into the table so RECNO() gives 2 and RECCOUNT() gives 3.
    main_->table()->recno = 2;
    main_->table()->count = 3;
    // dept is never the compile target; expressions reach CODE only through its alias.
    FakeTable& other = add_table("dept", {{"CODE", 'C', 3, 0}});
    other.set("CODE", "XYZ");
  }

  // Compiles against staff and checks the declared type before evaluating. Each ASSERT returns
  // from this call only, so a case that fails to compile or evaluate is reported and the calling
  // loop goes on with the next case.
  void check(const Case& c) {
    SCOPED_TRACE(c.text);
    // Adds the expression text to every failure report from this case.
    ExprPtr e = compile(main_->table(), c.text);
    ASSERT_NE(e, nullptr) << "error " << engine_get_error(&settings_);
    EXPECT_EQ(expr_type(e.get()), c.type);
    const char* value = nullptr;
    // A negative length means evaluation failed; value is read only after that is ruled out.
    int32_t length = expr_evaluate(e.get(), &value);
    ASSERT_GE(length, 0);
    switch (c.type) {
      case 'C':
      case 'N':
      case 'D':
        EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.bytes);
        break;
      case 'L':
        // A logical result is 4 bytes long, and its truth is read through expr_eval_logical rather
        // than from the bytes.
        EXPECT_EQ(length, 4);
        EXPECT_EQ(expr_eval_logical(e.get()), static_cast<int>(c.number));
        break;
      default:
        // Every lowercase type in the tables ('n', 'd') yields an 8-byte value.
        EXPECT_EQ(length, 8);
        EXPECT_DOUBLE_EQ(expr_eval_double(e.get()), c.number);
        break;
    }
  }

  // Points into tables_, owned by the base fixture; it stays valid until TearDown clears that
  // vector.
  FakeTable* main_ = nullptr;
};

constexpr double kJan15_2026 = 2461056;  // day number of 20260115

// Field names are case-insensitive. '+' joins full widths, while '-' moves the left operand's
// trailing blanks to the end: JOHN and SMITHSON give JOHNSMITHSON padded to 30, the summed widths.
// After ALLTRIM(FIRST) the '|' lands right after JOHN and the 6 freed bytes are NULs, 11 in all.
// Aliases accept '.' or '->', with or without spaces.
TEST_F(ExprEval, FieldsConstantsAndJoins) {
  const Case cases[] = {
      {"NAME", 'C', pad("SMITHSON", 20)},
      {"name", 'C', pad("SMITHSON", 20)},
      {"AMOUNT", 'N', "   -123.45"},
      {"HIRED", 'D', "20260115"},
      {"'abc'", 'C', "abc"},
      {"\"a'b\"", 'C', "a'b"},
      {"[x\"y]", 'C', "x\"y"},
      {"''", 'C', ""},
      {"FIRST + NAME", 'C', pad("JOHN", 10) + pad("SMITHSON", 20)},
      {"FIRST - NAME", 'C', pad("JOHNSMITHSON", 30)},
      {"FIRST - NAME + 'X'", 'C', pad("JOHNSMITHSON", 30) + "X"},
      {"ALLTRIM(FIRST) + '|'", 'C', pad("JOHN|", 11, '\0')},
      {"LTRIM('  ab') + '|'", 'C', pad("ab|", 5, '\0')},
      {"staff.FIRST", 'C', pad("JOHN", 10)},
      {"DEPT.CODE + FIRST", 'C', "XYZ" + pad("JOHN", 10)},
      {"dept->code", 'C', "XYZ"},
      {"DEPT -> CODE", 'C', "XYZ"},
      {"NOTE", 'C', pad("hello", 16, '\0')},
      {"NOTE + FIRST", 'C', pad("hello" + pad("JOHN", 10), 26, '\0')},
      {"UPPER(NOTE)", 'C', pad("HELLO", 16, '\0')},
  };
  for (const Case& c : cases) check(c);
}

// SUBSTR starts at 1: from 19 of a 20-wide field it gives 2 blanks, beyond the end or without a
// length it gives nothing, and start 0 acts as 1. LEFT stops at the field width. STR defaults to
// width 10, also for a negative width; it gives up decimals to fit, STR(2.5, 5, 4) being "2.500",
// and cuts wide integers to their leading digits, STR(12345, 3) being "123". LTRIM shifts text
// left and NUL-fills the tail, keeping the length.
TEST_F(ExprEval, TextFunctions) {
  const Case cases[] = {
      {"UPPER('aBc1z')", 'C', "ABC1Z"},
      {"upper(first)", 'C', pad("JOHN", 10)},
      {"SUBSTR(NAME, 3, 4)", 'C', "ITHS"},
      {"SUBSTR(NAME, 19, 5)", 'C', "  "},
      {"SUBSTR(NAME, 30, 5)", 'C', ""},
      {"SUBSTR(NAME, 3)", 'C', ""},
      {"SUBSTR(NAME, 0, 3)", 'C', "SMI"},
      {"LEFT(NAME, 5)", 'C', "SMITH"},
      {"LEFT(FIRST, 40)", 'C', pad("JOHN", 10)},
      {"STR(3.14159, 6, 2)", 'C', "  3.14"},
      {"STR(AMOUNT, 10, 2)", 'C', "   -123.45"},
      {"STR(QTY)", 'C', "        42"},
      {"STR(QTY, -1)", 'C', "        42"},
      {"STR(2.5, 5, 4)", 'C', "2.500"},
      {"STR(12345, 3)", 'C', "123"},
      {"STR(QTY * 1000000, 6)", 'C', "420000"},
      {"ALLTRIM(FIRST)", 'C', pad("JOHN", 10, '\0')},
      {"ALLTRIM('  ab  ')", 'C', pad("  ab", 6, '\0')},
      {"LTRIM('  ab  ')", 'C', pad("ab  ", 6, '\0')},
      {"TRAIL(NAME, 4)", 'C', "HSON"},
      {"TRAIL(FIRST, 6)", 'C', "JOHN  "},
      {"TRAIL('    ', 3)", 'C', "   "},
      // Nothing but blanks after the first character: a blank result.
      {"TRAIL('A    ', 3)", 'C', "   "},
      {"TRAIL('A', 3)", 'C', "   "},
      {"TRAIL('AB   ', 3)", 'C', "AB "},
      {"TRAIL(' B   ', 3)", 'C', " B "},
      {"DEL()", 'C', " "},
      {"IIF(QTY > 40, 'big', 'sml')", 'C', "big"},
      {"IIF(QTY > 50, 'big', 'sml')", 'C', "sml"},
      {"IIF(ACTIVE, FIRST, LEFT(NAME, 10))", 'C', pad("JOHN", 10)},
  };
  for (const Case& c : cases) check(c);
}

// '*' and '/' bind tighter than '+' and '-', and equal levels group left to right: 10 - 4 - 3 is 3
// and 100 / 10 / 5 is 2. Division by zero gives 0. ABS also drops the fraction: ABS(-2.7) is 2 and
// ABS(AMOUNT) is 123. VAL stops at the first character that cannot continue the number. LENGTH
// ignores trailing blanks, so an all-blank text has length 0.
TEST_F(ExprEval, NumbersAndPrecedence) {
  const Case cases[] = {
      {"2 + 3 * 4", 'n', "", 14},
      {"(2 + 3) * 4", 'n', "", 20},
      {"10 - 4 - 3", 'n', "", 3},
      {"100 / 10 / 5", 'n', "", 2},
      {"2 * 3 + 4 * 5", 'n', "", 26},
      {"10 / 0", 'n', "", 0},
      {".5 + 1.5", 'n', "", 2},
      {"-1.5 * -2", 'n', "", 3},
      {"+7", 'n', "", 7},
      {"AMOUNT * 2", 'n', "", -246.9},
      {"AMOUNT + QTY", 'n', "", -81.45},
      {"QTY / 4", 'n', "", 10.5},
      {"ABS(-2.7)", 'n', "", 2},
      {"ABS(AMOUNT)", 'n', "", 123},
      {"ABS(-3000000000.5)", 'n', "", 3000000000.0},
      {"VAL('  12.5xyz')", 'n', "", 12.5},
      {"VAL(STR(QTY) + '.25')", 'n', "", 42.25},
      {"LENGTH(NAME)", 'n', "", 8},
      {"LENGTH(ALLTRIM(FIRST))", 'n', "", 4},
      {"LENGTH('   ')", 'n', "", 0},
      {"RECNO()", 'n', "", 2},
      {"RECCOUNT()", 'n', "", 3},
      {"PAGENO()", 'n', "", 0},
      {"IIF(.T., 1, 2)", 'n', "", 1},
      {"IIF(.F., 1, QTY)", 'n', "", 42},
  };
  for (const Case& c : cases) check(c);
}

// .NOT. applies to a whole comparison, so .NOT. QTY = 42 is false. Operator periods may touch
// their operands, as in QTY=42.AND.ACTIVE. For text, '=' succeeds when the right side is a prefix,
// yet NAME > 'SMITHSON' holds because of the field's trailing blanks, and 'AB' sorts before 'ABC'.
// Bytes compare with case, so 'ab' > 'AB'. '$' tests whether the left text occurs in the right. 0
// and -0 are equal.
TEST_F(ExprEval, LogicAndComparisons) {
  const Case cases[] = {
      {".T. .AND. .F.", 'L', "", 0},
      {".T. .OR. .F.", 'L', "", 1},
      {".TRUE. .AND. .NOT. .FALSE.", 'L', "", 1},
      {".F. .OR. .T. .AND. .F.", 'L', "", 0},
      {".NOT. .F.", 'L', "", 1},
      {".NOT. .NOT. .NOT. .F.", 'L', "", 1},
      {".NOT..NOT. ACTIVE", 'L', "", 1},
      {".not. .not. .t.", 'L', "", 1},
      {".NOT. ACTIVE", 'L', "", 0},
      {".NOT. QTY = 42", 'L', "", 0},
      {"ACTIVE .AND. QTY = 42", 'L', "", 1},
      {"QTY=42.AND.ACTIVE", 'L', "", 1},
      {"QTY > 10 .AND. QTY < 50 .AND. AMOUNT < 0", 'L', "", 1},
      {"QTY > 10 .AND. QTY < 50 .AND. AMOUNT > 0", 'L', "", 0},
      {"QTY >= 42 .AND. QTY <= 42 .AND. QTY # 41 .AND. QTY <> 43", 'L', "", 1},
      {"NAME = 'SMITH'", 'L', "", 1},
      {"NAME = 'SMITHSON'", 'L', "", 1},
      {"NAME > 'SMITHSON'", 'L', "", 1},
      {"NAME >= 'SMITHSON'", 'L', "", 1},
      {"NAME < 'SMITHSON'", 'L', "", 0},
      {"NAME <= 'SMITHSON'", 'L', "", 0},
      {"'ABC' < 'ABD'", 'L', "", 1},
      {"'ABC' >= 'ABC'", 'L', "", 1},
      {"'AB' < 'ABC'", 'L', "", 1},
      {"'AB' <= 'ABC'", 'L', "", 1},
      {"'ABD' > 'ABC'", 'L', "", 1},
      {"'ab' > 'AB'", 'L', "", 1},
      {"'ABC' # 'ABD'", 'L', "", 1},
      {"'ABC' <> 'ABC'", 'L', "", 0},
      {"'SON' $ NAME", 'L', "", 1},
      {"'XYZ' $ NAME", 'L', "", 0},
      {"'ell' $ NOTE", 'L', "", 1},
      {"NAME $ 'SMITH'", 'L', "", 0},
      {"ACTIVE = .T.", 'L', "", 1},
      {"ACTIVE # .F.", 'L', "", 1},
      {"AMOUNT < 0", 'L', "", 1},
      {"0 = -0", 'L', "", 1},
      {"0 # -0", 'L', "", 0},
      {"DELETED()", 'L', "", 0},
      {"IIF(ACTIVE, .F., .T.)", 'L', "", 0},
  };
  for (const Case& c : cases) check(c);
}

// A number may be added on either side of a date, and date minus date gives days: HIRED + 20 falls
// on 20260204, so DAY is 4 and MONTH is 2. A blank date stays blank through arithmetic and counts
// as 0. CTOD reads a two-digit year as 19YY: '12/01/26' becomes 19261201.
TEST_F(ExprEval, Dates) {
  const Case cases[] = {
      {"DTOS(HIRED)", 'C', "20260115"},
      {"DTOS(HIRED + 30)", 'C', "20260214"},
      {"DTOS(30 + HIRED)", 'C', "20260214"},
      {"DTOS(HIRED - 15)", 'C', "20251231"},
      {"DTOS(STOD('20000228') + 1)", 'C', "20000229"},
      {"DTOC(HIRED)", 'C', "01/15/26"},
      {"DTOC(HIRED + 1)", 'C', "01/16/26"},
      {"DTOS(CTOD('12/01/26'))", 'C', "19261201"},
      {"DTOS(STOD('        ') + 5)", 'C', "        "},
      {"HIRED - STOD('20260101')", 'n', "", 14},
      {"STOD('') - HIRED", 'n', "", 0},
      {"STOD('        ') + 5", 'd', "", 0},
      {"HIRED + 0", 'd', "", kJan15_2026},
      {"STOD('19700101')", 'd', "", 2440588},
      {"DAY(HIRED)", 'n', "", 15},
      {"MONTH(HIRED)", 'n', "", 1},
      {"YEAR(HIRED)", 'n', "", 2026},
      {"DAY(HIRED + 20)", 'n', "", 4},
      {"MONTH(HIRED + 20)", 'n', "", 2},
      {"YEAR(HIRED - 15)", 'n', "", 2025},
      {"HIRED = STOD('20260115')", 'L', "", 1},
      {"HIRED < STOD('20260201')", 'L', "", 1},
      {"HIRED > STOD('20260201')", 'L', "", 0},
      {"HIRED >= STOD('20260115') .AND. HIRED <= STOD('20260115')", 'L', "", 1},
      {"HIRED # STOD('20260116') .AND. HIRED <> STOD('20260114')", 'L', "", 1},
      {"HIRED + 1 > HIRED", 'L', "", 1},
      {"HIRED < DATE() + 100000", 'L', "", 1},
      {"IIF(ACTIVE, HIRED, HIRED + 1)", 'd', "", kJan15_2026},
  };
  for (const Case& c : cases) check(c);
}

// Only the shape is tested because the values follow the wall clock: TIME() gives 8 bytes with
// colons at positions 2 and 5.
TEST_F(ExprEval, ClockFunctionsHaveTheirShape) {
  ExprPtr t = compile(main_->table(), "TIME()");
  ASSERT_NE(t, nullptr);
  const char* v = nullptr;
  ASSERT_EQ(expr_evaluate(t.get(), &v), 8);
  std::string s(v, 8);
  EXPECT_EQ(s[2], ':');
  EXPECT_EQ(s[5], ':');
  ExprPtr d = compile(main_->table(), "DATE()");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(expr_type(d.get()), 'd');
  EXPECT_GT(expr_eval_double(d.get()), 2461000);  // later than 2025
}

// One compiled expression rereads the field on each evaluation. T, t, Y and y read as true; N, F,
// a blank and '?' read as false.
TEST_F(ExprEval, LogicalFieldLetters) {
  ExprPtr e = compile(main_->table(), "ACTIVE");
  ASSERT_NE(e, nullptr);
  const struct {
    const char* letter;
    int expected;
  } letters[] = {{"T", 1}, {"t", 1}, {"Y", 1}, {"y", 1}, {"N", 0}, {"F", 0}, {" ", 0}, {"?", 0}};
  for (const auto& l : letters) {
    main_->set("ACTIVE", l.letter);
    EXPECT_EQ(expr_eval_logical(e.get()), l.expected) << l.letter;
  }
}

// set_deleted writes the record's first byte. DELETED() then gives 1, and DEL() returns '*' where
// it returned a blank before.
TEST_F(ExprEval, DeletionMarkFollowsTheRecord) {
  ExprPtr e = compile(main_->table(), "DELETED()");
  ExprPtr d = compile(main_->table(), "DEL()");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(d, nullptr);
  main_->set_deleted(true);
  EXPECT_EQ(expr_eval_logical(e.get()), 1);
  const char* v = nullptr;
  ASSERT_EQ(expr_evaluate(d.get(), &v), 1);
  EXPECT_EQ(v[0], '*');
}

// The compiled expression reads the current field bytes on each call. The 14 bytes are FIRST's 10
// plus STR's 4, and -7 is right-aligned in that width.
TEST_F(ExprEval, ResultFollowsRecordChanges) {
  ExprPtr e = compile(main_->table(), "UPPER(FIRST) + STR(QTY, 4)");
  ASSERT_NE(e, nullptr);
  const char* v = nullptr;
  ASSERT_EQ(expr_evaluate(e.get(), &v), 14);
  EXPECT_EQ(std::string(v, 14), "JOHN        42");
  main_->set("FIRST", "mary");
  main_->set("QTY", "  -7");
  ASSERT_EQ(expr_evaluate(e.get(), &v), 14);
  EXPECT_EQ(std::string(v, 14), "MARY        -7");
}

// Asking a character result for a logical sets error -950 and returns -1.
TEST_F(ExprEval, LogicalOfNonLogicalIsUnexpectedResult) {
  ExprPtr e = compile(main_->table(), "NAME");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(expr_eval_logical(e.get()), -1);
  EXPECT_EQ(engine_get_error(&settings_), -950);
  // The error is sticky: nothing evaluates until it is cleared.
  EXPECT_EQ(expr_evaluate(e.get(), nullptr), -1);
  EXPECT_EQ(expr_eval_double(e.get()), 0.0);
  engine_set_error(&settings_, 0);
  // Once the error is back to 0, NAME evaluates again to its 20 bytes, even with a null output
  // pointer.
  EXPECT_EQ(expr_evaluate(e.get(), nullptr), 20);
}

// Conversions of huge or negative day numbers and numbers into integers and
// texts must stay defined and inside their buffers (checked under the sanitizers).
TEST_F(ExprEval, ExtremeValuesStayDefined) {
  // Each result must keep its declared width even when a day number or an integer conversion is
  // far out of range. A huge SUBSTR start gives 0 bytes, and a huge negative start gives all 20
  // bytes of NAME. Two of these results have their bytes checked below.
  const struct {
    const char* text;
    int32_t length;
  } cases[] = {
      {"DTOS(HIRED + 3000000000)", 8},
      {"DTOS(HIRED - 3000000000)", 8},
      {"DTOC(HIRED + 3000000000)", 8},
      {"DTOC(HIRED - 3000000000)", 8},
      {"STR(YEAR(HIRED + 3000000000), 12)", 12},
      {"STR(DAY(HIRED - 3000000000), 3)", 3},
      {"STR(1 / 3, 3000, 2990)", 3000},
      {"STR(QTY * 99999999999999999999, 5)", 5},
      {"STR(ABS(-99999999999999999999), 25)", 25},
      {"SUBSTR(NAME, 99999999999, 99999999999)", 0},
      {"SUBSTR(NAME, -99999999999, 99999999999)", 20},
  };
  for (const auto& c : cases) {
    ExprPtr e = compile(main_->table(), c.text);
    ASSERT_NE(e, nullptr) << c.text;
    const char* v = nullptr;
    EXPECT_EQ(expr_evaluate(e.get(), &v), c.length) << c.text;
  }
  // A date far before any valid day converts to eight blanks.
  ExprPtr blank = compile(main_->table(), "DTOS(HIRED - 3000000000)");
  const char* v = nullptr;
  ASSERT_EQ(expr_evaluate(blank.get(), &v), 8);
  EXPECT_EQ(std::string(v, 8), "        ");
  // The value comes out whole: 21 digits right-aligned by four blanks in the width of 25.
  ExprPtr big = compile(main_->table(), "STR(ABS(-99999999999999999999), 25)");
  ASSERT_EQ(expr_evaluate(big.get(), &v), 25);
  EXPECT_EQ(std::string(v, 25), "    100000000000000000000");
}

// expr_eval_double takes any result type. Numeric fields parse, a character constant is read as a
// number (' 12.5' gives 12.5), a date gives its day number, and the logical ACTIVE gives 0 here.
TEST_F(ExprEval, DoubleOfEveryResultType) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {{"AMOUNT", -123.45}, {"' 12.5'", 12.5}, {"HIRED", kJan15_2026},
               {"QTY * 2", 84},     {"ACTIVE", 0},     {"HIRED + 1", kJan15_2026 + 1}};
  for (const auto& c : cases) {
    ExprPtr e = compile(main_->table(), c.text);
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_DOUBLE_EQ(expr_eval_double(e.get()), c.expected) << c.text;
  }
}

}  // namespace
