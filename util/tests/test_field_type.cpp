// The field type table: each letter's shape and rules, the copy rules between types, and
// the bytes each type holds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/field_type.h"

using namespace std::literals;

namespace {

struct TypeCase {
  char letter;
  const char* name;
  int32_t fixed_length, max_length;
  bool wide_length, decimals, numeric, memo;
  char expr_type, key_type;
  FieldValueKind value;
};

const TypeCase kTypes[] = {
    {'C', "Character", 0, 65535, true, false, false, false, 'C', 'C', FIELD_VALUE_TEXT},
    {'N', "Numeric", 0, 255, false, true, true, false, 'N', 'N', FIELD_VALUE_NUMBER},
    {'F', nullptr, 0, 255, false, true, true, false, 'N', 'N', FIELD_VALUE_NUMBER},
    {'D', "Date", 8, 8, false, false, false, false, 'D', 'D', FIELD_VALUE_DATE},
    {'M', "Memo", 10, 10, false, false, false, true, 'C', 'C', FIELD_VALUE_MEMO},
    {'G', nullptr, 10, 10, false, false, false, true, 0, 0, FIELD_VALUE_MEMO},
    {'B', nullptr, 10, 10, false, false, false, true, 0, 0, FIELD_VALUE_MEMO},
    {'L', "Logic", 1, 1, false, false, false, false, 'L', 'L', FIELD_VALUE_LOGIC},
};

TEST(FieldType, EachLetterInEitherCaseHasItsRow) {
  ASSERT_EQ(field_type_count(), static_cast<int32_t>(sizeof kTypes / sizeof kTypes[0]));
  for (int32_t i = 0; i < field_type_count(); i++) {
    const TypeCase& c = kTypes[i];
    SCOPED_TRACE(std::string(1, c.letter));
    const FieldTypeInfo* row = field_type_at(i);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->letter, c.letter);
    for (char asked : {c.letter, static_cast<char>(c.letter - 'A' + 'a')}) {
      const FieldTypeInfo* t = field_type_info(asked);
      ASSERT_EQ(t, row);
      EXPECT_STREQ(t->name ? t->name : "", c.name ? c.name : "");
      EXPECT_EQ(t->fixed_length, c.fixed_length);
      EXPECT_EQ(t->max_length, c.max_length);
      EXPECT_EQ(t->wide_length != 0, c.wide_length);
      EXPECT_EQ(t->decimals != 0, c.decimals);
      EXPECT_EQ(t->numeric != 0, c.numeric);
      EXPECT_EQ(t->memo != 0, c.memo);
      EXPECT_EQ(t->expr_type, c.expr_type);
      EXPECT_EQ(t->key_type, c.key_type);
      EXPECT_EQ(t->value, c.value);
      EXPECT_EQ(field_type_is_memo(asked) != 0, c.memo);
      EXPECT_EQ(field_type_is_numeric(asked) != 0, c.numeric);
      EXPECT_EQ(field_type_length(asked, 37), c.fixed_length ? c.fixed_length : 37);
    }
  }
  EXPECT_EQ(field_type_at(-1), nullptr);
  EXPECT_EQ(field_type_at(field_type_count()), nullptr);
}

// The value kind is the one question the readers of dates and texts ask of a letter; an
// unknown letter has none (it is neither read as a date nor as text).
TEST(FieldType, ValueKindIsTheRowsAndNoneForUnknownLetters) {
  for (const TypeCase& c : kTypes) {
    EXPECT_EQ(field_type_value_kind(c.letter), c.value) << c.letter;
    EXPECT_EQ(field_type_value_kind(static_cast<char>(c.letter - 'A' + 'a')), c.value) << c.letter;
  }
  for (char c : {'X', 'I', ' ', '\0'})
    EXPECT_EQ(field_type_value_kind(c), 0) << static_cast<int>(c);
}

TEST(FieldType, UnknownLettersHaveNoRow) {
  for (char c : {'X', 'I', 'Y', 'T', '0', ' ', '\0', static_cast<char>(0xC3)}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(field_type_info(c), nullptr);
    EXPECT_EQ(field_type_is_memo(c), 0);
    EXPECT_EQ(field_type_is_numeric(c), 0);
    EXPECT_EQ(field_type_length(c, 12), 12);
    EXPECT_EQ(field_copy_rule('C', c, 1), FIELD_COPY_TEXT);
    EXPECT_EQ(field_copy_rule(c, 'C', 1), FIELD_COPY_NONE);
    EXPECT_EQ(field_value_allowed(c, "any*bytes", 9), 1);
  }
}

TEST(FieldType, TheDesignerOffersTheNamedRowsInItsOrder) {
  std::string named;
  for (int32_t i = 0; i < field_type_count(); i++)
    if (field_type_at(i)->name)
      named += std::string(field_type_at(i)->name) + ":" + field_type_at(i)->letter + " ";
  EXPECT_EQ(named, "Character:C Numeric:N Date:D Memo:M Logic:L ");
}

struct CopyCase {
  char to, from;
  int same_shape;
  FieldCopyRule rule;
};

const CopyCase kCopies[] = {
    {'C', 'C', 1, FIELD_COPY_TEXT},   {'C', 'N', 0, FIELD_COPY_TEXT},
    {'C', 'D', 0, FIELD_COPY_TEXT},   {'C', 'L', 0, FIELD_COPY_TEXT},
    {'C', 'M', 0, FIELD_COPY_TEXT},   {'c', 'n', 0, FIELD_COPY_TEXT},
    {'N', 'N', 1, FIELD_COPY_BYTES},  {'N', 'F', 1, FIELD_COPY_BYTES},
    {'F', 'N', 1, FIELD_COPY_BYTES},  {'N', 'N', 0, FIELD_COPY_NUMBER},
    {'F', 'F', 0, FIELD_COPY_NUMBER}, {'N', 'C', 1, FIELD_COPY_NUMBER},
    {'N', 'D', 1, FIELD_COPY_NUMBER}, {'N', 'L', 1, FIELD_COPY_NUMBER},
    {'N', 'M', 1, FIELD_COPY_NUMBER}, {'N', 'X', 1, FIELD_COPY_NUMBER},
    {'D', 'D', 1, FIELD_COPY_BYTES},  {'D', 'D', 0, FIELD_COPY_BYTES},
    {'D', 'C', 0, FIELD_COPY_NONE},   {'D', 'N', 0, FIELD_COPY_NONE},
    {'L', 'L', 1, FIELD_COPY_BYTES},  {'L', 'C', 1, FIELD_COPY_NONE},
    {'L', 'N', 0, FIELD_COPY_NONE},   {'M', 'M', 1, FIELD_COPY_NONE},
    {'M', 'C', 0, FIELD_COPY_NONE},   {'G', 'G', 1, FIELD_COPY_NONE},
    {'B', 'C', 0, FIELD_COPY_NONE},
};

TEST(FieldType, CopyRulesByDestinationAndSource) {
  for (const CopyCase& c : kCopies) {
    SCOPED_TRACE(std::string(1, c.from) + " to " + c.to + (c.same_shape ? " same shape" : ""));
    EXPECT_EQ(field_copy_rule(c.to, c.from, c.same_shape), c.rule);
  }
}

struct ValueCase {
  char type;
  std::string_view bytes;
  int allowed;
};

const ValueCase kValues[] = {
    {'N', "  12.50", 1},
    {'N', " -1.5", 1},
    {'n', "+3", 1},
    {'N', "     ", 1},
    {'N', "*****", 1},
    {'N', "", 1},
    {'N', "1,5", 0},
    {'N', "**1", 0},
    {'N', "abc", 0},
    {'F', "1e5", 0},
    {'f', "12.5", 1},
    {'F', "*", 1},
    {'D', "20240229", 1},
    {'D', "        ", 1},
    {'d', "20240229", 1},
    {'D', "2024 1 1", 0},
    {'D', "2024011", 0},
    {'D', "202401011", 0},
    {'D', "2024-1-1", 0},
    {'C', "\x01*x", 1},
    {'L', "Q", 0},
    {'M', "abc", 1},
    {'G', "*", 1},
    {'B', "\xff", 1},
    // numbers: one sign before the digits, one point, blanks only around the text
    {'N', "   --1", 0},
    {'N', " 1 2  ", 0},
    {'N', "1-", 0},
    {'N', "  -", 0},
    {'N', "  .", 0},
    {'N', "1.2.3", 0},
    {'N', "- 1", 0},
    {'N', "+-1", 0},
    {'N', "  -0.5", 1},
    {'N', "   .5", 1},
    {'N', "  12.", 1},
    {'N', "12   ", 1},
    {'F', " 1e5", 0},
    {'F', "\0\0\0"sv, 0},
    {'F', "  -12.25", 1},
    {'N', "12\0"sv, 0},
    // dates name a real day
    {'D', "20241399", 0},
    {'D', "20240230", 0},
    {'D', "20230229", 0},
    {'D', "20240001", 0},
    {'D', "20241232", 0},
    {'D', "00000000", 0},
    {'D', "19991231", 1},
    {'D', "20241231", 1},
    // logic: T, F, Y, N, ? in either case, or a blank
    {'L', "X", 0},
    {'L', "T", 1},
    {'L', "t", 1},
    {'L', "F", 1},
    {'L', "f", 1},
    {'L', "Y", 1},
    {'l', "y", 1},
    {'L', "N", 1},
    {'L', "n", 1},
    {'L', "?", 1},
    {'L', " ", 1},
    {'L', "1", 0},
    {'L', "TT", 0},
    {'L', "\0"sv, 0},
};

TEST(FieldType, ValueBytesEachTypeHolds) {
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(std::string(1, c.type) + " '" + std::string(c.bytes) + "'");
    EXPECT_EQ(field_value_allowed(c.type, c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
              c.allowed);
  }
  EXPECT_EQ(field_value_allowed('C', nullptr, 0), 0);
  EXPECT_EQ(field_value_allowed('C', "x", -1), 0);
}

}  // namespace
