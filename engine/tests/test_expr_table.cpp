// Expressions over tables on disk: memo values read from the memo file, the
// record count and number, and alias references to a second open table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/expr.h"
#include "engine/field.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"

namespace {

// Each test gets a fresh directory under /tmp and its own settings; SetUp initialises the settings
// and TearDown releases them, then removes the directory and everything in it through the shell.
class ExprOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the name of
    // the directory it created.
    char pattern[] = "/tmp/vexa_expr_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_init(&settings_);
  }
  void TearDown() override {
    settings_release(&settings_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Builds staff.dbf with a character, a numeric and a memo field, then appends three rows. On a
  // failed create it returns nullptr after the failed expectation. The field list ends at the
  // entry whose name is null. BOB's empty note is the row where 'note' $ NOTE is false.
  Table* create_staff() {
    const FieldDef fields[] = {
        {"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}, {"NOTE", 'M', 10, 0}, {nullptr, 0, 0, 0}};
    std::string path = dir_ + "/staff.dbf";
    Table* t = table_create(&settings_, path.c_str(), fields, nullptr);
    EXPECT_NE(t, nullptr) << engine_get_error(&settings_);
    if (t == nullptr) return nullptr;
    const struct {
      const char* name;
      int qty;
      const char* note;
    } rows[] = {{"ANN", 5, "first note"}, {"BOB", -7, ""}, {"CY", 12, "a longer third note"}};
    // Each row is appended in the same order of steps: begin the append, blank the buffer, assign
    // the fields, then append.
    for (const auto& r : rows) {
      EXPECT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "NAME"), r.name);
      field_put_long(field_by_name(t, "QTY"), r.qty);
      memo_assign(field_by_name(t, "NOTE"), r.note, static_cast<int32_t>(std::strlen(r.note)));
      EXPECT_EQ(table_append(t), 0) << engine_get_error(&settings_);
    }
    return t;
  }

  // expr_evaluate returns the result's length and points v at its bytes, which need not end in a
  // NUL. A negative length fails the expectation and yields an empty string.
  std::string text_of(Expr* e) {
    const char* v = nullptr;
    int32_t n = expr_evaluate(e, &v);
    EXPECT_GE(n, 0);
    return n < 0 ? std::string() : std::string(v, static_cast<size_t>(n));
  }

  std::string dir_;
  EngineSettings settings_{};
};

TEST_F(ExprOnDisk, MemoRecordNumberAndCountFollowTheTable) {
  Table* t = create_staff();
  ASSERT_NE(t, nullptr);
  // Closing and reopening makes the memo values come from the memo file rather than from what was
  // just assigned.
  ASSERT_EQ(table_close(t), 0);
  t = table_open(&settings_, (dir_ + "/staff.dbf").c_str());
  ASSERT_NE(t, nullptr);

  // Set before compiling. The test expects every UPPER(NOTE) result to be exactly 24 bytes: the
  // text followed by NULs. For example, "FIRST NOTE" is 10 bytes followed by 14 NULs.
  settings_.memo_expr_length = 24;
  Expr* note = expr_compile(t, "UPPER(NOTE)");
  Expr* has = expr_compile(t, "'note' $ NOTE .AND. RECNO() <= RECCOUNT()");
  // STR(RECNO(), 2) is two characters wide and NAME is ten, so each key is 12 bytes. Record 1
  // gives " 1" followed by "ANN       ".
  Expr* key = expr_compile(t, "STR(RECNO(), 2) + NAME");
  ASSERT_NE(note, nullptr);
  ASSERT_NE(has, nullptr);
  ASSERT_NE(key, nullptr);

  const struct {
    int32_t recno;
    const char* upper_note;
    int has_note;
    const char* key;
  } expected[] = {{1, "FIRST NOTE", 1, " 1ANN       "},
                  {2, "", 0, " 2BOB       "},
                  {3, "A LONGER THIRD NOTE", 1, " 3CY        "}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.recno);
    ASSERT_EQ(table_goto(t, e.recno), 0);
    std::string want(e.upper_note);
    want.resize(24, '\0');
    EXPECT_EQ(text_of(note), want);
    EXPECT_EQ(expr_eval_logical(has), e.has_note);
    const char* k = nullptr;
    ASSERT_EQ(expr_eval_key(key, &k), 12);
    EXPECT_STREQ(k, e.key);
  }
  expr_free(note);
  expr_free(has);
  expr_free(key);
  EXPECT_EQ(table_close(t), 0);
}

TEST_F(ExprOnDisk, AliasFieldsReadTheOtherTablesRecord) {
  Table* staff = create_staff();
  ASSERT_NE(staff, nullptr);
  const FieldDef fields[] = {{"CODE", 'C', 3, 0}, {"RATE", 'N', 6, 2}, {nullptr, 0, 0, 0}};
  Table* dept = table_create(&settings_, (dir_ + "/dept.dbf").c_str(), fields, nullptr);
  ASSERT_NE(dept, nullptr);
  ASSERT_EQ(table_begin_append(dept, 0), 0);
  table_blank(dept);
  field_assign_str(field_by_name(dept, "CODE"), "XY");
  field_put_double(field_by_name(dept, "RATE"), 1.5);
  ASSERT_EQ(table_append(dept), 0);

  // Both alias spellings, DEPT.CODE and dept->rate, name the open dept table regardless of case.
  // For CY: 12 * 1.5 = 18, and STR(..., 6, 1) gives "  18.0". Appended to 10 NAME bytes and 3 CODE
  // bytes, the result is 19 bytes.
  Expr* e = expr_compile(staff, "NAME + DEPT.CODE + STR(QTY * dept->rate, 6, 1)");
  ASSERT_NE(e, nullptr) << engine_get_error(&settings_);
  ASSERT_EQ(table_goto(staff, 3), 0);
  ASSERT_EQ(table_goto(dept, 1), 0);
  EXPECT_EQ(text_of(e), "CY        XY   18.0");
  // Only staff moves; dept stays on record 1, so BOB gives -7 * 1.5 = " -10.5".
  ASSERT_EQ(table_goto(staff, 2), 0);
  EXPECT_EQ(text_of(e), "BOB       XY  -10.5");
  // The expression refers to dept: it is freed before dept is closed.
  expr_free(e);
  EXPECT_EQ(table_close(dept), 0);
  // With dept closed the alias is unknown again: DEPT is read as a field name.
  EXPECT_EQ(expr_compile(staff, "DEPT.CODE"), nullptr);
  EXPECT_EQ(engine_get_error(&settings_), -210);
  // Clearing the pending error keeps the next compile's error code from being masked by this one.
  engine_set_error(&settings_, 0);
  EXPECT_EQ(expr_compile(staff, "DEPT->CODE"), nullptr);
  EXPECT_EQ(engine_get_error(&settings_), -420);
  engine_set_error(&settings_, 0);
  EXPECT_EQ(table_close(staff), 0);
}

}  // namespace
