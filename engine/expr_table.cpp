// The expression function table: every operand kind, operator and function
// with its variants by operand type. Row numbers are fixed (see ExprRow).
#include "engine/table_impl.h"
#include "engine/expr_table.h"

#include "engine/expr_routines.h"

namespace {

// Row builders keep the table readable: operand rows have no name.
constexpr ExprFunctionRow named(ExprRoutine r, const char* name, uint8_t name_length, uint16_t code,
                                uint8_t priority, char result, int8_t count, const char* types) {
  // The braces follow the field order of ExprFunctionRow, not the argument order: name_length is
  // passed after name but stored after code.
  ExprFunctionRow row{r, name, code, name_length, priority, result, count, {}};
  // At most six type letters are copied; the rest keep the zeros from the empty braces, so a row's
  // parameter types end at the first zero.
  for (int i = 0; i < 6 && types[i] != 0; ++i) row.param_types[i] = types[i];
  return row;
}
constexpr ExprFunctionRow operand(ExprRoutine r, uint16_t code, char result) {
  // Operand rows have no name, priority 0 and no parameters; the name scans in parse_operator and
  // find_function skip any row whose name is null.
  return named(r, nullptr, 0, code, 0, result, 0, "");
}
// Nameless rows that share a code, and for operators a priority, with the named row above them,
// differing only in operand and result types.
constexpr ExprFunctionRow variant(ExprRoutine r, uint16_t code, uint8_t priority, char result,
                                  int8_t count, const char* types) {
  return named(r, nullptr, 0, code, priority, result, count, types);
}

}  // namespace

// A row's index is the row number used by operations and the operator stack. Priority orders
// operators in expr_parse_expression, and a higher value binds tighter: * and / 8, + and - 7,
// comparisons and $ 6, .NOT. 5, .AND. 4, .OR. 3. A count of -1 marks the n-ary rows. Order
// matters: parse_operator takes the first matching name, so >= (35), <> (31) and <= (38) come
// before > (41) and < (44). The EXPR_END_CODE row ends find_function's search.
const ExprFunctionRow ExprFunctionTable[] = {
    /*  0 */ operand(expr_op_field_ref, 0, 'C'),
    /*  1 */ operand(expr_op_field_copy, 1, 'C'),
    /*  2 */ operand(expr_op_field_logical, 2, 'L'),
    /*  3 */ operand(expr_op_field_daynum, 3, 'd'),
    /*  4 */ operand(expr_op_field_date, 4, 'D'),
    /*  5 */ operand(expr_op_field_double, 5, 'n'),
    /*  6 */ operand(expr_op_field_numeric, 6, 'N'),
    /*  7 */ operand(expr_op_field_memo, 7, 'C'),
    /*  8 */ operand(expr_op_number, 8, 'n'),
    /*  9 */ operand(expr_op_string, 9, 'C'),
    /* 10 */ named(expr_op_true, ".TRUE.", 6, 14, 0, 'L', 0, ""),
    /* 11 */ named(expr_op_true, ".T.", 3, 14, 0, 'L', 0, ""),
    /* 12 */ named(expr_op_false, ".FALSE.", 7, 16, 0, 'L', 0, ""),
    /* 13 */ named(expr_op_false, ".F.", 3, 16, 0, 'L', 0, ""),
    /* 14 */ named(expr_op_not, ".NOT.", 5, 18, 5, 'L', 1, "L"),
    /* 15 */ named(expr_op_or, ".OR.", 4, 20, 3, 'L', -1, "L"),
    /* 16 */ named(expr_op_and, ".AND.", 5, 22, 4, 'L', -1, "L"),
    /* 17 */ named(expr_op_join, "+", 1, 25, 7, 'C', 2, "CC"),
    /* 18 */ variant(expr_op_join_compact, 25, 7, 'C', 2, "CC"),
    /* 19 */ variant(expr_op_add, 25, 7, 'n', 2, "nn"),
    /* 20 */ variant(expr_op_add_days_right, 25, 7, 'd', 2, "nd"),
    /* 21 */ variant(expr_op_add_days_left, 25, 7, 'd', 2, "dn"),
    /* 22 */ named(expr_op_join_blanks, "-", 1, 30, 7, 'C', 2, "CC"),
    /* 23 */ variant(expr_op_subtract, 30, 7, 'n', 2, "nn"),
    /* 24 */ variant(expr_op_date_diff, 30, 7, 'n', 2, "dd"),
    /* 25 */ variant(expr_op_subtract_days, 30, 7, 'd', 2, "dn"),
    /* 26 */ named(expr_op_equal_bytes, "=", 1, 40, 6, 'L', 2, "CC"),
    /* 27 */ variant(expr_op_equal_bytes, 40, 6, 'L', 2, "LL"),
    /* 28 */ variant(expr_op_equal_number, 40, 6, 'L', 2, "nn"),
    /* 29 */ variant(expr_op_equal_number, 40, 6, 'L', 2, "dd"),
    /* 30 */ named(expr_op_unequal_bytes, "#", 1, 50, 6, 'L', 2, "CC"),
    /* 31 */ named(expr_op_unequal_bytes, "<>", 2, 50, 6, 'L', 2, "CC"),
    /* 32 */ variant(expr_op_unequal_number, 50, 6, 'L', 2, "nn"),
    /* 33 */ variant(expr_op_unequal_number, 50, 6, 'L', 2, "dd"),
    /* 34 */ variant(expr_op_unequal_bytes, 50, 6, 'L', 2, "LL"),
    /* 35 */ named(expr_op_string_not_less, ">=", 2, 60, 6, 'L', 2, "CC"),
    /* 36 */ variant(expr_op_number_ge, 60, 6, 'L', 2, "nn"),
    /* 37 */ variant(expr_op_number_ge, 60, 6, 'L', 2, "dd"),
    /* 38 */ named(expr_op_string_not_greater, "<=", 2, 70, 6, 'L', 2, "CC"),
    /* 39 */ variant(expr_op_number_le, 70, 6, 'L', 2, "nn"),
    /* 40 */ variant(expr_op_number_le, 70, 6, 'L', 2, "dd"),
    /* 41 */ named(expr_op_string_greater, ">", 1, 80, 6, 'L', 2, "CC"),
    /* 42 */ variant(expr_op_number_gt, 80, 6, 'L', 2, "nn"),
    /* 43 */ variant(expr_op_number_gt, 80, 6, 'L', 2, "dd"),
    /* 44 */ named(expr_op_string_less, "<", 1, 90, 6, 'L', 2, "CC"),
    /* 45 */ variant(expr_op_number_lt, 90, 6, 'L', 2, "nn"),
    /* 46 */ variant(expr_op_number_lt, 90, 6, 'L', 2, "dd"),
    /* 47 */ variant(expr_op_unused, 95, 0, 'n', 2, "n"),
    /* 48 */ variant(expr_op_unused, 95, 0, 'n', 2, "n"),
    /* 49 */ named(expr_op_multiply, "*", 1, 102, 8, 'n', 2, "nn"),
    /* 50 */ named(expr_op_divide, "/", 1, 105, 8, 'n', 2, "nn"),
    /* 51 */ named(expr_op_contained, "$", 1, 110, 6, 'L', 2, "CC"),
    /* 52 */ named(expr_fn_del, "DEL", 3, 130, 0, 'C', 0, ""),
    /* 53 */ named(expr_fn_str, "STR", 3, 140, 0, 'C', 1, "n"),
    /* 54 */ named(expr_fn_substr, "SUBSTR", 6, 150, 0, 'C', 1, "C"),
    /* 55 */ named(expr_fn_time, "TIME", 4, 160, 0, 'C', 0, ""),
    /* 56 */ named(expr_fn_upper, "UPPER", 5, 170, 0, 'C', 1, "C"),
    /* 57 */ named(expr_fn_dtos, "DTOS", 4, 180, 0, 'C', 1, "D"),
    /* 58 */ variant(expr_fn_dtos_daynum, 180, 0, 'C', 1, "d"),
    /* 59 */ named(expr_fn_dtoc, "DTOC", 4, 200, 0, 'C', 1, "D"),
    /* 60 */ variant(expr_fn_dtoc_daynum, 200, 0, 'C', 1, "d"),
    /* 61 */ named(expr_fn_alltrim, "ALLTRIM", 7, 220, 0, 'C', 1, "C"),
    /* 62 */ named(expr_fn_ltrim, "LTRIM", 5, 230, 0, 'C', 1, "C"),
    /* 63 */ named(expr_fn_substr, "LEFT", 4, 240, 0, 'C', 1, "C"),
    /* 64 */ named(expr_fn_iif, "IIF", 3, 250, 0, 'C', 3, "LCC"),
    /* 65 */ variant(expr_fn_iif, 250, 0, 'n', 3, "Lnn"),
    /* 66 */ variant(expr_fn_iif, 250, 0, 'd', 3, "Ldd"),
    /* 67 */ variant(expr_fn_iif, 250, 0, 'L', 3, "LLL"),
    /* 68 */ named(expr_fn_stod, "STOD", 4, 260, 0, 'd', 1, "C"),
    /* 69 */ named(expr_fn_ctod, "CTOD", 4, 270, 0, 'd', 1, "C"),
    /* 70 */ named(expr_fn_date, "DATE", 4, 280, 0, 'd', 0, ""),
    /* 71 */ named(expr_fn_day, "DAY", 3, 290, 0, 'n', 1, "D"),
    /* 72 */ variant(expr_fn_day_daynum, 290, 0, 'n', 1, "d"),
    /* 73 */ named(expr_fn_month, "MONTH", 5, 310, 0, 'n', 1, "D"),
    /* 74 */ variant(expr_fn_month_daynum, 310, 0, 'n', 1, "d"),
    /* 75 */ named(expr_fn_year, "YEAR", 4, 340, 0, 'n', 1, "D"),
    /* 76 */ variant(expr_fn_year_daynum, 340, 0, 'n', 1, "d"),
    /* 77 */ named(expr_fn_deleted, "DELETED", 7, 350, 0, 'L', 0, ""),
    /* 78 */ named(expr_fn_reccount, "RECCOUNT", 8, 360, 0, 'n', 0, ""),
    /* 79 */ named(expr_fn_recno, "RECNO", 5, 370, 0, 'n', 0, ""),
    /* 80 */ named(expr_fn_val, "VAL", 3, 380, 0, 'n', 1, "C"),
    /* 81 */ variant(expr_fn_calc_ref, 390, 0, 'n', 0, ""),
    /* 82 */ variant(expr_fn_total_ref, 400, 0, 'n', 0, ""),
    /* 83 */ named(expr_fn_pageno, "PAGENO", 6, 410, 0, 'n', 0, ""),
    /* 84 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 85 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 86 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 87 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 88 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 89 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 90 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 91 */ variant(expr_op_unused, 430, 0, 'n', 2, "n"),
    /* 92 */ named(expr_fn_abs, "ABS", 3, 440, 0, 'n', 1, "n"),
    /* 93 */ named(expr_fn_length, "LENGTH", 6, 450, 0, 'n', 1, "C"),
    /* 94 */ named(expr_fn_trail, "TRAIL", 5, 460, 0, 'C', 1, "C"),
    /* 95 */ {nullptr, nullptr, EXPR_END_CODE, 0, 0, 0, 0, ""},
};
