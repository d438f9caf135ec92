// Function routines on texts, numbers and the record: DEL, DELETED, STR,
// SUBSTR, LEFT, UPPER, ALLTRIM, LTRIM, IIF, RECCOUNT, RECNO, VAL, PAGENO, ABS,
// LENGTH, TRAIL and the dormant calculation references.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/convert.h"
#include "util/words.h"
#include "engine/expr_routines.h"
#include "engine/record.h"

namespace {

void finish_double(ExprRun* run, const ExprOp* op, double v) {
  expr_store_double(expr_result_ptr(run, op), v);
  expr_finish(run, op);
}

// Moves the single text operand to the result offset (a no-op when it is there).
char* move_operand_to_result(ExprRun* run, const ExprOp* op, int32_t length) {
  const char* src = expr_args(run, op)[0];
  char* out = expr_result_ptr(run, op);
  if (src != out && length > 0) std::memmove(out, src, static_cast<size_t>(length));
  return out;
}

bool is_blank_or_nul(char c) { return c == ' ' || c == '\0'; }

}  // namespace

void expr_fn_del(ExprRun* run, const ExprOp* op) {
  *expr_result_ptr(run, op) = (*op->operand.record)[0];
  expr_finish(run, op);
}

void expr_fn_deleted(ExprRun* run, const ExprOp* op) {
  expr_store_logical(expr_result_ptr(run, op), (*op->operand.record)[0] == '*');
  expr_finish(run, op);
}

// The number in fixed point with the compiled width and decimals, right-aligned
// and blank-filled; a number wider than the field is cut to the width. The
// result area always has one byte of room after it for the formatter's NUL.
void expr_fn_str(ExprRun* run, const ExprOp* op) {
  double value = expr_load_double(expr_args(run, op)[0]);
  char* out = expr_result_ptr(run, op);
  int32_t width = op->length;
  // The one number writer gives the text a field write gives (a value that rounds to zero
  // has no sign); only a number wider than the width is cut to it instead of starred.
  vexadtoa(value, out, width, op->aux);
  if (width <= 0 || out[0] != '*') {
    expr_finish(run, op);
    return;
  }
  int n = std::snprintf(out, static_cast<size_t>(width) + 1, "%.*f", op->aux, value);
  if (n < 0) n = 0;
  if (n < width) {
    std::memmove(out + (width - n), out, static_cast<size_t>(n));
    std::memset(out, ' ', static_cast<size_t>(width - n));
  }
  expr_finish(run, op);
}

// SUBSTR and LEFT: `length` bytes from the compiled start.
void expr_fn_substr(ExprRun* run, const ExprOp* op) {
  const char* src = expr_args(run, op)[0];
  if (op->length > 0)
    std::memmove(expr_result_ptr(run, op), src + op->aux, static_cast<size_t>(op->length));
  expr_finish(run, op);
}

void expr_fn_upper(ExprRun* run, const ExprOp* op) {
  char* out = move_operand_to_result(run, op, op->length);
  for (int32_t i = 0; i < op->length; ++i)
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  expr_finish(run, op);
}

// Trailing blanks (and NULs) become NULs; leading blanks stay.
void expr_fn_alltrim(ExprRun* run, const ExprOp* op) {
  char* out = move_operand_to_result(run, op, op->length);
  for (int32_t i = op->length; i > 0 && is_blank_or_nul(out[i - 1]); --i) out[i - 1] = '\0';
  expr_finish(run, op);
}

// Leading blanks and NULs are removed; NULs fill the end.
void expr_fn_ltrim(ExprRun* run, const ExprOp* op) {
  const char* src = expr_args(run, op)[0];
  int32_t skip = 0;
  while (skip < op->length && is_blank_or_nul(src[skip])) ++skip;
  char* out = expr_result_ptr(run, op);
  std::memmove(out, src + skip, static_cast<size_t>(op->length - skip));
  std::memset(out + (op->length - skip), 0, static_cast<size_t>(skip));
  expr_finish(run, op);
}

void expr_fn_iif(ExprRun* run, const ExprOp* op) {
  const char* const* a = expr_args(run, op);
  const char* chosen = expr_load_logical(a[0]) != 0 ? a[1] : a[2];
  if (op->length > 0)
    std::memmove(expr_result_ptr(run, op), chosen, static_cast<size_t>(op->length));
  expr_finish(run, op);
}

void expr_fn_reccount(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, table_reccount(op->operand.table));
}

void expr_fn_recno(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, table_recno(op->operand.table));
}

void expr_fn_val(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, text_to_double(expr_args(run, op)[0], op->aux));
}

// Named calculations and totals cannot be created, so the compiler never emits
// these rows; they yield 0 should one ever be reached.
void expr_fn_calc_ref(ExprRun* run, const ExprOp* op) { finish_double(run, op, 0.0); }
void expr_fn_total_ref(ExprRun* run, const ExprOp* op) { finish_double(run, op, 0.0); }

// Nothing sets a page number in this system.
void expr_fn_pageno(ExprRun* run, const ExprOp* op) { finish_double(run, op, 0.0); }

// The number truncated toward zero, then made positive. Done on the double so
// that it is defined for every value (no 32-bit overflow).
void expr_fn_abs(ExprRun* run, const ExprOp* op) {
  finish_double(run, op, std::fabs(std::trunc(expr_load_double(expr_args(run, op)[0]))));
}

// The length without trailing blanks (and the NULs ALLTRIM and LTRIM leave).
void expr_fn_length(ExprRun* run, const ExprOp* op) {
  const char* src = expr_args(run, op)[0];
  int32_t n = op->aux;
  while (n > 0 && is_blank_or_nul(src[n - 1])) --n;
  finish_double(run, op, n);
}

// TRAIL(text, count): the count characters that end at the text's last
// non-blank character (from the text's start when it is shorter), blank-filled
// to count. A text with no non-blank character after its first gives all blanks.
void expr_fn_trail(ExprRun* run, const ExprOp* op) {
  const char* src = expr_args(run, op)[0];
  int32_t text_length = op->aux;
  int32_t count = op->length;
  int32_t end = text_length;
  while (end > 0 && is_blank_or_nul(src[end - 1])) --end;
  if (end <= 1) end = 0;
  int32_t start = end - count < 0 ? 0 : end - count;
  int32_t n = end - start;
  char* out = expr_result_ptr(run, op);
  if (n > 0) std::memmove(out, src + start, static_cast<size_t>(n));
  std::memset(out + n, ' ', static_cast<size_t>(count - n));
  expr_finish(run, op);
}
