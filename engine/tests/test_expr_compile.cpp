// The compiler: error cases, the shape of the compiled operation list (chains,
// compare lengths, constant arguments, layout) and what is left in the settings.
#include <string>

#include "engine/expr.h"
#include "engine/expr_table.h"
#include "test_expr_fixture.h"

namespace {

class ExprCompile : public ExprSettingsTest {
 protected:
  // The main table has one field of each type; dept is a second table for alias references such as
  // DEPT.CODE.
  void SetUp() override {
    ExprSettingsTest::SetUp();
    main_ = &add_table("staff", {{"NAME", 'C', 20, 0},
                                 {"FIRST", 'C', 10, 0},
                                 {"QTY", 'N', 5, 0},
                                 {"HIRED", 'D', 8, 0},
                                 {"ACTIVE", 'L', 1, 0},
                                 {"NOTE", 'M', 10, 0},
                                 {"PIC", 'G', 10, 0}});
    add_table("dept", {{"CODE", 'C', 3, 0}});
  }

  // Compiles a text that must fail with `code`; clears the error again.
  void expect_error(const char* text, ErrorCode code) {
    SCOPED_TRACE(text);
    ExprPtr e = compile(main_->table(), text);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(engine_get_error(&settings_), code);
    // The error is cleared because a pending error makes every later compile fail.
    engine_set_error(&settings_, 0);
  }

  // The last operation in the list; for the shapes tested here it is the top-level one.
  const ExprOp& last_op(const ExprPtr& e) { return e->ops[e->op_count - 1]; }

  FakeTable* main_ = nullptr;
};

// Only an expression that is one character field of its own table, as it stands, is taken
// for that field: everything that changes, joins, cuts or converts the bytes is not.
TEST_F(ExprCompile, LoneCharacterFieldIsOnlyThePlainFieldOfItsOwnTable) {
  const struct {
    const char* text;
    int32_t offset;  // -1: not a lone character field
  } cases[] = {
      {"NAME", 1},  // after the deletion mark
      {"FIRST", 21},         {"name", 1},
      {"(NAME)", 1},         {"SUBSTR(NAME, 2, 5)", -1},
      {"UPPER(NAME)", -1},   {"LEFT(NAME, 3)", -1},
      {"NAME + FIRST", -1},  {"NAME + ''", -1},
      {"ALLTRIM(NAME)", -1}, {"QTY", -1},
      {"HIRED", -1},         {"DTOS(HIRED)", -1},
      {"ACTIVE", -1},        {"DEPT.CODE", -1},  // another table's record
      {"'NAME'", -1},
  };
  // FIRST follows the 20-byte NAME, so its offset is 1 + 20 = 21.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExprPtr e = compile(main_->table(), c.text);
    ASSERT_NE(e, nullptr) << engine_get_error(&settings_);
    EXPECT_EQ(expr_lone_char_field(e.get()), c.offset);
  }
  // A null expression is never a lone field.
  EXPECT_EQ(expr_lone_char_field(nullptr), -1);
}

TEST_F(ExprCompile, ErrorCases) {
  const struct {
    const char* text;
    ErrorCode code;
  } cases[] = {
      {"NOSUCH", -210},
      {"NAME + NOSUCH", -210},
      {"DEPT.NOSUCH", -210},
      {"ABCDEFGHIJK", -490},  // longer than a field name can be
      {"FOO(1)", -470},
      {"SUBSTRING(NAME, 1, 2)", -470},
      {"NAME + 1", -460},
      {"QTY + NAME", -460},
      {"DTOS(NAME)", -460},
      {"ACTIVE .AND. QTY", -460},
      {"NAME $ QTY", -460},
      {"HIRED = '20260115'", -460},
      {"PIC", -460},  // general fields are no operands
      {"(NAME", -450},
      {"((QTY + 1) * 2", -450},
      {"UPPER(NAME", -450},
      {"NAME)", -480},
      {"(QTY))", -480},
      {"NAME = 'A',", -480},
      {"NAME NAME", -480},
      {"SUBSTR(NAME 3)", -480},
      {"NAME.X", -480},
      {"QTY .NOT. QTY", -480},
      {"5.T.", -480},
      {"NOALIAS->X", -420},
      {"SUBSTR(NAME, QTY)", -425},
      {"STR(QTY, 1 + 2)", -425},
      {"LEFT(NAME, 'a')", -425},
      {"IIF(.T., 'ab', 'abc')", -422},
      {"IIF(ACTIVE, FIRST, NAME)", -422},
      {"STR()", -430},
      {"STR(QTY, 5, 2, 1)", -430},
      {"UPPER(NAME, FIRST)", -430},
      {"DATE(1)", -430},
      {"IIF(.T., 1)", -430},
      {"'abc", -500},
      {"[abc", -500},
      {"", -490},
      {"   ", -490},
      {"NAME +", -490},
      {"1 +* 2", -490},
      {"-X", -490},
      {"()", -490},
      {"- 5", -490},
  };
  // Each case must fail with its own code and leaves no error behind for the next.
  for (const auto& c : cases) expect_error(c.text, c.code);
}

TEST_F(ExprCompile, TooLongIsRefused) {
  // A value longer than 32767 bytes.
  expect_error("STR(QTY, 40000)", -440);
  // More than 19 values pending at once.
  std::string chain = ".T.";
  // 21 values: the first .T. and 20 more; the 19-value chain below compiles.
  for (int i = 0; i < 20; ++i) chain += " .AND. .T.";
  expect_error(chain.c_str(), -440);
  // More constants than the 512-byte constants area holds.
  std::string big = "'" + std::string(300, 'a') + "' + '" + std::string(300, 'b') + "'";
  expect_error(big.c_str(), -920);
  // Nesting deeper than the operator stack.
  std::string deep = std::string(40, '(') + "QTY" + std::string(40, ')');
  expect_error(deep.c_str(), -920);
  // Within the limits the same shapes compile.
  std::string ok_chain = ".T.";
  for (int i = 0; i < 18; ++i) ok_chain += " .AND. .T.";
  EXPECT_NE(compile(main_->table(), ok_chain.c_str()), nullptr);
  std::string ok_deep = std::string(20, '(') + "QTY" + std::string(20, ')');
  EXPECT_NE(compile(main_->table(), ok_deep.c_str()), nullptr);
}

// User text with endless .NOT. chains must be refused like deep nesting, not
// recursed into until the stack runs out.
TEST_F(ExprCompile, EndlessNotChainIsRefusedNotRecursed) {
  std::string nots;
  // Two million characters of .NOT. must fail with the same code as 40 parentheses, while three
  // .NOT.s compile.
  for (int i = 0; i < 400000; ++i) nots += ".NOT.";
  std::string text = nots + ".T.";
  expect_error(text.c_str(), -920);
  std::string ok = ".NOT. .NOT. .NOT. ACTIVE";
  EXPECT_NE(compile(main_->table(), ok.c_str()), nullptr);
}

TEST_F(ExprCompile, QuietModeRecordsNothing) {
  // With both report switches off, failures still return null but leave the error at 0.
  settings_.report_expr = 0;
  settings_.report_field_name = 0;
  for (const char* text : {"NOSUCH", "FOO(1)", "(NAME", "NAME + 1", "NAME)"}) {
    EXPECT_EQ(compile(main_->table(), text), nullptr) << text;
    EXPECT_EQ(engine_get_error(&settings_), 0) << text;
  }
}

TEST_F(ExprCompile, NothingCompilesWhileAnErrorIsPending) {
  engine_set_error(&settings_, -70);
  // A pending error makes compile return null and leaves that error as it was.
  EXPECT_EQ(compile(main_->table(), "NAME"), nullptr);
  EXPECT_EQ(engine_get_error(&settings_), -70);
}

TEST_F(ExprCompile, AndChainIsOneOperation) {
  // Both .AND.s fold into one operation with three operands whose subtree spans the whole list.
  ExprPtr e = compile(main_->table(), "ACTIVE .AND. QTY = 1 .AND. .T.");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(last_op(e).row, 16);
  EXPECT_EQ(last_op(e).operand_count, 3);
  EXPECT_EQ(last_op(e).subtree, e->op_count);
  // .AND. binds tighter, so this reads .T. .OR. .F. .OR. (.T. .AND. .F. .AND. .T.): the last
  // operation is a three-operand .OR. and the one before it the three-operand .AND.
  ExprPtr mixed = compile(main_->table(), ".T. .OR. .F. .OR. .T. .AND. .F. .AND. .T.");
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(last_op(mixed).row, 15);
  EXPECT_EQ(last_op(mixed).operand_count, 3);
  EXPECT_EQ(mixed->ops[mixed->op_count - 2].row, 16);
  EXPECT_EQ(mixed->ops[mixed->op_count - 2].operand_count, 3);
}

TEST_F(ExprCompile, StringCompareUsesTheShorterLength) {
  ExprPtr e = compile(main_->table(), "NAME = 'SMITH'");
  ASSERT_NE(e, nullptr);
  // NAME is 20 bytes and 'SMITH' 5, so '=' compares 5 bytes.
  EXPECT_EQ(last_op(e).aux, 5);
  ExprPtr g = compile(main_->table(), "NAME > 'SMITH'");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(last_op(g).operand.tie, 1);
}

TEST_F(ExprCompile, ConstantArguments) {
  const struct {
    const char* text;
    int32_t length;
    int32_t aux;
  } cases[] = {
      {"STR(QTY, 5, 4)", 5, 3},
      {"STR(QTY, -1)", 10, 0},
      {"STR(QTY)", 10, 0},
      {"STR(QTY, 8, -3)", 8, 0},
      {"STR(QTY, 0)", 0, 0},
      {"SUBSTR(NAME, 30, 5)", 0, 20},
      {"SUBSTR(NAME, 3)", 0, 2},
      {"SUBSTR(NAME, 3, 50)", 18, 2},
      {"SUBSTR(NAME, -5, 3)", 3, 0},
      {"LEFT(NAME, 4)", 4, 0},
      {"LEFT(NAME)", 0, 0},
      {"TRAIL(NAME, 6)", 6, 20},
      {"SUBSTR(NAME, 1E0, 2)", -1, -1},
  };
  // Constant arguments are clamped at compile time: STR keeps its length, with decimals cut to 3
  // for length 5 and negatives to 0, and a missing or negative length becomes 10; SUBSTR stores
  // its zero-based start in aux and cuts its length to what the 20-byte field has left, e.g. start
  // 3 and length 50 give aux 2 and length 18, a start past the end gives aux 20, and a negative
  // start gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExprPtr e = compile(main_->table(), c.text);
    if (c.length < 0) {  // 1E0 is no number literal here
      EXPECT_EQ(e, nullptr);
      engine_set_error(&settings_, 0);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op_count, 2);  // the constants live in the function's operation
    EXPECT_EQ(expr_length(e.get()), c.length);
    EXPECT_EQ(last_op(e).aux, c.aux);
  }
}

TEST_F(ExprCompile, DateFieldAgainstDayNumberUsesTheDoubleForm) {
  // The first operation loads the field, and its row depends on the use: 3 for HIRED compared with
  // DATE(), 5 for QTY in a sum, 4 for HIRED passed to DTOS.
  ExprPtr e = compile(main_->table(), "HIRED = DATE()");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ops[0].row, 3);
  EXPECT_EQ(e->ops[0].length, 8);
  ExprPtr n = compile(main_->table(), "QTY + 1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ops[0].row, 5);
  ExprPtr plain = compile(main_->table(), "DTOS(HIRED)");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->ops[0].row, 4);
}

TEST_F(ExprCompile, JoinedStringsAreLaidOutSideBySide) {
  ExprPtr e = compile(main_->table(), "FIRST + NAME + 'x'");
  ASSERT_NE(e, nullptr);
  // FIRST fills bytes 0 to 9 and NAME 10 to 29, with 'x' after them: 31 bytes, within a value area
  // and compile buffer of at least 32.
  EXPECT_EQ(e->ops[0].offset, 0);
  EXPECT_EQ(e->ops[1].offset, 10);
  EXPECT_EQ(e->ops[0].row, 1);  // copied, so that the join needs no move
  EXPECT_EQ(expr_length(e.get()), 31);
  EXPECT_GE(e->value_size, 32);
  EXPECT_GE(settings_.compile_buffer_size, 32u);
  ExprPtr compact = compile(main_->table(), "ALLTRIM(FIRST) + NAME");
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(last_op(compact).row, 18);
  EXPECT_EQ(compact->key_form, 1);
}

TEST_F(ExprCompile, TypesLengthsAndKeyLengths) {
  const struct {
    const char* text;
    char type;
    int32_t length;
    int32_t key_length;
  } cases[] = {
      {"NAME", 'C', 20, 20},         {"QTY", 'N', 5, 8},
      {"HIRED", 'D', 8, 8},          {"ACTIVE", 'L', 4, 1},
      {"QTY * 2", 'n', 8, 8},        {"HIRED + 1", 'd', 8, 8},
      {"NOTE", 'C', 1024, 1024},     {"DTOC(HIRED)", 'C', 8, 8},
      {"TIME()", 'C', 8, 8},         {"DEL()", 'C', 1, 1},
      {"STR(QTY, 7, 2)", 'C', 7, 7},
  };
  // Field types come back upper-case and computed ones lower-case; QTY's key is 8 bytes although
  // the field is 5, a logical is 4 bytes with a 1-byte key, and a memo is a 1024-byte character
  // value. The source text is kept as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExprPtr e = compile(main_->table(), c.text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(expr_type(e.get()), c.type);
    EXPECT_EQ(expr_length(e.get()), c.length);
    EXPECT_EQ(expr_key_length(e.get()), c.key_length);
    EXPECT_STREQ(expr_source(e.get()), c.text);
  }
  // A null expression has an empty source.
  EXPECT_STREQ(expr_source(nullptr), "");
}

TEST_F(ExprCompile, DatePictureIsTheOneCurrentAtCompileTime) {
  std::strcpy(settings_.date_picture, "DD.MM.CCYY");
  ExprPtr e = compile(main_->table(), "DTOC(HIRED)");
  // The picture in force at compile time stays with the expression: changing it afterwards still
  // leaves DTOC giving the 10-byte DD.MM.CCYY form.
  ASSERT_NE(e, nullptr);
  std::strcpy(settings_.date_picture, "MM/DD/YY");
  main_->set("HIRED", "20261201");
  const char* v = nullptr;
  ASSERT_EQ(expr_evaluate(e.get(), &v), 10);
  EXPECT_EQ(std::string(v, 10), "01.12.2026");
}

TEST_F(ExprCompile, CompilingReusesTheValueArea) {
  ExprPtr a = compile(main_->table(), "FIRST");
  ExprPtr b = compile(main_->table(), "UPPER(FIRST)");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  main_->set("FIRST", "abc");
  const char* v = nullptr;
  // v points into the value area that a later compile may reuse, yet evaluating b again still
  // gives its value.
  ASSERT_EQ(expr_evaluate(b.get(), &v), 10);
  std::string copy(v, 10);  // what must survive is copied before the next compile
  ExprPtr c = compile(main_->table(), "NAME + FIRST + NAME");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(copy, "ABC       ");
  ASSERT_EQ(expr_evaluate(b.get(), &v), 10);
  EXPECT_EQ(std::string(v, 10), "ABC       ");
}

TEST_F(ExprCompile, FunctionTableRowsAreConsistent) {
  int rows = 0;
  // The table ends at the row with code 0xFFFF; every row before it needs a routine, and a named
  // row's name_length must equal the length of its name. 95 rows precede the end.
  for (const ExprFunctionRow* r = ExprFunctionTable; r->code != 0xFFFF; ++r, ++rows) {
    EXPECT_NE(r->routine, nullptr) << rows;
    if (r->name != nullptr) {
      EXPECT_EQ(std::strlen(r->name), r->name_length) << rows;
    }
  }
  EXPECT_EQ(rows, 95);
}

}  // namespace
