// Operator routines: logic, string joins, arithmetic and comparisons.
#include <cstring>

#include "engine/expr_routines.h"

namespace {

double arg_double(ExprRun* run, const ExprOp* op, int i) {
  return expr_load_double(expr_args(run, op)[i]);
}

void finish_double(ExprRun* run, const ExprOp* op, double v) {
  expr_store_double(expr_result_ptr(run, op), v);
  expr_finish(run, op);
}

void finish_logical(ExprRun* run, const ExprOp* op, bool v) {
  expr_store_logical(expr_result_ptr(run, op), v ? 1 : 0);
  expr_finish(run, op);
}

// Lays the two operands out side by side at the result offset. The compiler
// places them there already; the moves only guard the layout.
void place_pair(ExprRun* run, const ExprOp* op) {
  const char* const* a = expr_args(run, op);
  char* out = expr_result_ptr(run, op);
  int32_t left = op->aux;
  int32_t right = op->length - left;
  if (a[1] != out + left) std::memmove(out + left, a[1], static_cast<size_t>(right));
  if (a[0] != out) std::memmove(out, a[0], static_cast<size_t>(left));
}

// Moves the run of `filler` bytes at the end of the left value behind the right value.
void join_moving(ExprRun* run, const ExprOp* op, char filler) {
  place_pair(run, op);
  char* out = expr_result_ptr(run, op);
  int32_t left = op->aux;
  int32_t right = op->length - left;
  int32_t kept = left;
  while (kept > 0 && out[kept - 1] == filler) --kept;
  if (kept < left) {
    std::memmove(out + kept, out + left, static_cast<size_t>(right));
    std::memset(out + kept + right, filler, static_cast<size_t>(left - kept));
  }
  expr_finish(run, op);
}

// -1, 0 or 1 for the compared bytes of a string comparison (unsigned bytes).
int compare_bytes(ExprRun* run, const ExprOp* op) {
  const char* const* a = expr_args(run, op);
  return std::memcmp(a[0], a[1], static_cast<size_t>(op->aux));
}

// Day arithmetic: a blank date (0) makes the result 0.
double shift_days(double day, double n) { return day == 0.0 ? 0.0 : day + n; }

}  // namespace

void expr_op_not(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, expr_load_logical(expr_args(run, op)[0]) == 0);
}

void expr_op_or(ExprRun* run, const ExprOp* op) {
  bool any = false;
  for (int i = 0; i < op->operand_count; ++i)
    any = any || expr_load_logical(expr_args(run, op)[i]) != 0;
  finish_logical(run, op, any);
}

void expr_op_and(ExprRun* run, const ExprOp* op) {
  bool all = true;
  for (int i = 0; i < op->operand_count; ++i)
    all = all && expr_load_logical(expr_args(run, op)[i]) != 0;
  finish_logical(run, op, all);
}

void expr_op_join(ExprRun* run, const ExprOp* op) {
  place_pair(run, op);
  expr_finish(run, op);
}

void expr_op_join_compact(ExprRun* run, const ExprOp* op) { join_moving(run, op, '\0'); }

void expr_op_join_blanks(ExprRun* run, const ExprOp* op) { join_moving(run, op, ' '); }

void expr_op_add(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, arg_double(run, op, 0) + arg_double(run, op, 1));
}

// number + date
void expr_op_add_days_right(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, shift_days(arg_double(run, op, 1), arg_double(run, op, 0)));
}

// date + number
void expr_op_add_days_left(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, shift_days(arg_double(run, op, 0), arg_double(run, op, 1)));
}

void expr_op_subtract(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, arg_double(run, op, 0) - arg_double(run, op, 1));
}

void expr_op_date_diff(ExprRun* run, const ExprOp* op) {
  double a = arg_double(run, op, 0);
  double b = arg_double(run, op, 1);
  finish_double(run, op, (a == 0.0 || b == 0.0) ? 0.0 : a - b);
}

void expr_op_subtract_days(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, shift_days(arg_double(run, op, 0), -arg_double(run, op, 1)));
}

void expr_op_multiply(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, arg_double(run, op, 0) * arg_double(run, op, 1));
}

void expr_op_divide(ExprRun* run, const ExprOp* op) {
  double divisor = arg_double(run, op, 1);
  finish_double(run, op, divisor == 0.0 ? 0.0 : arg_double(run, op, 0) / divisor);
}

void expr_op_equal_bytes(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, compare_bytes(run, op) == 0);
}

void expr_op_unequal_bytes(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, compare_bytes(run, op) != 0);
}

// Numbers compare as numbers, so that 0 and -0 are equal.
void expr_op_equal_number(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, arg_double(run, op, 0) == arg_double(run, op, 1));
}

void expr_op_unequal_number(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, arg_double(run, op, 0) != arg_double(run, op, 1));
}

// String order: the first differing byte decides; equal compared bytes give the
// tie flag the compiler fixed from the operand lengths.
void expr_op_string_greater(ExprRun* run, const ExprOp* op) {
  int c = compare_bytes(run, op);
  finish_logical(run, op, c > 0 || (c == 0 && op->operand.tie != 0));
}

void expr_op_string_less(ExprRun* run, const ExprOp* op) {
  int c = compare_bytes(run, op);
  finish_logical(run, op, c < 0 || (c == 0 && op->operand.tie != 0));
}

void expr_op_string_not_less(ExprRun* run, const ExprOp* op) {
  int c = compare_bytes(run, op);
  finish_logical(run, op, !(c < 0 || (c == 0 && op->operand.tie != 0)));
}

void expr_op_string_not_greater(ExprRun* run, const ExprOp* op) {
  int c = compare_bytes(run, op);
  finish_logical(run, op, !(c > 0 || (c == 0 && op->operand.tie != 0)));
}

void expr_op_number_ge(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, arg_double(run, op, 0) >= arg_double(run, op, 1));
}

void expr_op_number_le(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, arg_double(run, op, 0) <= arg_double(run, op, 1));
}

void expr_op_number_gt(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, arg_double(run, op, 0) > arg_double(run, op, 1));
}

void expr_op_number_lt(ExprRun* run, const ExprOp* op) {
  finish_logical(run, op, arg_double(run, op, 0) < arg_double(run, op, 1));
}

// $: the left text occurs somewhere in the right text.
void expr_op_contained(ExprRun* run, const ExprOp* op) {
  const char* const* a = expr_args(run, op);
  int32_t left = op->aux;
  int32_t right = static_cast<int32_t>(op->operand.length2);
  bool found = false;
  for (int32_t i = 0; !found && i + left <= right; ++i)
    found = std::memcmp(a[1] + i, a[0], static_cast<size_t>(left)) == 0;
  finish_logical(run, op, found);
}

// Rows kept only to hold the table's numbering; the compiler never selects them.
void expr_op_unused(ExprRun* run, const ExprOp* op) { finish_double(run, op, 0.0); }
