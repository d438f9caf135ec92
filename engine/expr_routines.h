// The routines behind the rows of the expression function table.
//
// Each routine takes its operands from the top of the evaluation stack, writes
// its result at the operation's offset in the value area and replaces the
// operands by that result (operand routines only push). Results may overlap
// their operands, so every routine reads its operands before writing, and
// byte moves use memmove.
#pragma once

#include "engine/expr_table.h"

// Operands (engine/expr_operands.cpp).
void expr_op_field_ref(ExprRun* run, const ExprOp* op);
// Serves row 1; the other character-field operand row, row 0, uses expr_op_field_ref.
void expr_op_field_copy(ExprRun* run, const ExprOp* op);
void expr_op_field_logical(ExprRun* run, const ExprOp* op);
// Row 3 gives a 'd' result and row 4 a 'D' one; the table keeps these types apart, with variant
// rows such as DTOS row 58 for 'd' operands.
void expr_op_field_daynum(ExprRun* run, const ExprOp* op);
void expr_op_field_date(ExprRun* run, const ExprOp* op);
void expr_op_field_double(ExprRun* run, const ExprOp* op);
void expr_op_field_numeric(ExprRun* run, const ExprOp* op);
void expr_op_field_memo(ExprRun* run, const ExprOp* op);
// Rows 8 and 9, whose operations carry the constant's offset in the constants buffer as aux and
// its size as length.
void expr_op_number(ExprRun* run, const ExprOp* op);
void expr_op_string(ExprRun* run, const ExprOp* op);
// Serves both .TRUE. and .T. (rows 10, 11); expr_op_false serves rows 12 and 13 in the same way.
void expr_op_true(ExprRun* run, const ExprOp* op);
void expr_op_false(ExprRun* run, const ExprOp* op);

// Operators (engine/expr_operators.cpp).
void expr_op_not(ExprRun* run, const ExprOp* op);
// Rows 15 and 16 take a variable operand count (param_count -1); the parser stores the chain
// length in operand_count.
void expr_op_or(ExprRun* run, const ExprOp* op);
void expr_op_and(ExprRun* run, const ExprOp* op);
void expr_op_join(ExprRun* run, const ExprOp* op);
void expr_op_join_compact(ExprRun* run, const ExprOp* op);
// Row 22: '-' between two strings is handled by a join routine, not a subtraction.
void expr_op_join_blanks(ExprRun* run, const ExprOp* op);
void expr_op_add(ExprRun* run, const ExprOp* op);
// Row 21 takes a day number then a number ("dn"); the right form, row 20, takes them as "nd".
void expr_op_add_days_left(ExprRun* run, const ExprOp* op);
void expr_op_add_days_right(ExprRun* run, const ExprOp* op);
void expr_op_subtract(ExprRun* run, const ExprOp* op);
// Subtracting two day numbers gives a number (row 24); subtracting a number from a day number
// gives a day number (row 25).
void expr_op_date_diff(ExprRun* run, const ExprOp* op);
void expr_op_subtract_days(ExprRun* run, const ExprOp* op);
void expr_op_multiply(ExprRun* run, const ExprOp* op);
void expr_op_divide(ExprRun* run, const ExprOp* op);
// Serves = both on strings (row 26) and on logicals (row 27); expr_op_unequal_bytes covers #, <>
// and logical inequality in the same way.
void expr_op_equal_bytes(ExprRun* run, const ExprOp* op);
void expr_op_unequal_bytes(ExprRun* run, const ExprOp* op);
// Serves both number and day-number operands (rows 28, 29), as the ordered number comparisons
// below also do.
void expr_op_equal_number(ExprRun* run, const ExprOp* op);
void expr_op_unequal_number(ExprRun* run, const ExprOp* op);
void expr_op_string_greater(ExprRun* run, const ExprOp* op);
void expr_op_string_less(ExprRun* run, const ExprOp* op);
void expr_op_string_not_less(ExprRun* run, const ExprOp* op);
void expr_op_string_not_greater(ExprRun* run, const ExprOp* op);
void expr_op_number_ge(ExprRun* run, const ExprOp* op);
void expr_op_number_le(ExprRun* run, const ExprOp* op);
void expr_op_number_gt(ExprRun* run, const ExprOp* op);
void expr_op_number_lt(ExprRun* run, const ExprOp* op);
void expr_op_contained(ExprRun* run, const ExprOp* op);
// Fills rows 47, 48 and 84 to 91, none of which has a name, so no text selects them by name.
void expr_op_unused(ExprRun* run, const ExprOp* op);

// Functions (engine/expr_functions.cpp, engine/expr_date_functions.cpp).
void expr_fn_del(ExprRun* run, const ExprOp* op);
void expr_fn_deleted(ExprRun* run, const ExprOp* op);
void expr_fn_str(ExprRun* run, const ExprOp* op);
// Also serves LEFT (row 63), whose operation gets aux 0 from expr_parse_call, so it starts at the
// first character.
void expr_fn_substr(ExprRun* run, const ExprOp* op);
void expr_fn_upper(ExprRun* run, const ExprOp* op);
void expr_fn_alltrim(ExprRun* run, const ExprOp* op);
void expr_fn_ltrim(ExprRun* run, const ExprOp* op);
// Serves all four IIF rows, one for each result type.
void expr_fn_iif(ExprRun* run, const ExprOp* op);
void expr_fn_reccount(ExprRun* run, const ExprOp* op);
void expr_fn_recno(ExprRun* run, const ExprOp* op);
void expr_fn_val(ExprRun* run, const ExprOp* op);
// Rows 81 and 82 have no name, so find_function never returns them.
void expr_fn_calc_ref(ExprRun* run, const ExprOp* op);
void expr_fn_total_ref(ExprRun* run, const ExprOp* op);
void expr_fn_pageno(ExprRun* run, const ExprOp* op);
void expr_fn_abs(ExprRun* run, const ExprOp* op);
void expr_fn_length(ExprRun* run, const ExprOp* op);
void expr_fn_trail(ExprRun* run, const ExprOp* op);

void expr_fn_time(ExprRun* run, const ExprOp* op);
void expr_fn_dtos(ExprRun* run, const ExprOp* op);
void expr_fn_dtos_daynum(ExprRun* run, const ExprOp* op);
void expr_fn_dtoc(ExprRun* run, const ExprOp* op);
void expr_fn_dtoc_daynum(ExprRun* run, const ExprOp* op);
void expr_fn_stod(ExprRun* run, const ExprOp* op);
void expr_fn_ctod(ExprRun* run, const ExprOp* op);
void expr_fn_date(ExprRun* run, const ExprOp* op);
void expr_fn_day(ExprRun* run, const ExprOp* op);
void expr_fn_day_daynum(ExprRun* run, const ExprOp* op);
void expr_fn_month(ExprRun* run, const ExprOp* op);
void expr_fn_month_daynum(ExprRun* run, const ExprOp* op);
void expr_fn_year(ExprRun* run, const ExprOp* op);
void expr_fn_year_daynum(ExprRun* run, const ExprOp* op);
