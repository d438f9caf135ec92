// Operand routines: fields of the current record, constants and the logical
// constants. A field by reference pushes a pointer into the record buffer; every
// other operand writes its value at its offset in the value area.
#include <cmath>
#include <cstring>

#include "util/convert.h"
#include "util/words.h"
#include "util/date.h"
#include "engine/expr_routines.h"
#include "engine/field.h"
#include "engine/table.h"

int32_t expr_double_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void expr_date_text8(const char* text, int32_t length, char* out8) {
  std::memset(out8, ' ', 8);
  std::memcpy(out8, text, static_cast<size_t>(length < 8 ? (length < 0 ? 0 : length) : 8));
}

void expr_op_field_ref(ExprRun* run, const ExprOp* op) { expr_push(run, expr_field_bytes(op)); }

void expr_op_field_copy(ExprRun* run, const ExprOp* op) {
  std::memcpy(expr_result_ptr(run, op), expr_field_bytes(op), static_cast<size_t>(op->length));
  expr_finish(run, op);
}

void expr_op_field_logical(ExprRun* run, const ExprOp* op) {
  char c = expr_field_bytes(op)[0];
  expr_store_logical(expr_result_ptr(run, op), c == 'T' || c == 't' || c == 'Y' || c == 'y');
  expr_finish(run, op);
}

// Date fields normally hold 8 bytes; a field stored with another length is read
// blank-padded so that no routine reads past it.
void expr_op_field_daynum(ExprRun* run, const ExprOp* op) {
  char text[8];
  expr_date_text8(expr_field_bytes(op), op->field->length, text);
  expr_store_double(expr_result_ptr(run, op), vexadate(text));
  expr_finish(run, op);
}

void expr_op_field_date(ExprRun* run, const ExprOp* op) {
  if (op->field->length == 8) {
    expr_push(run, expr_field_bytes(op));
    return;
  }
  expr_date_text8(expr_field_bytes(op), op->field->length, expr_result_ptr(run, op));
  expr_finish(run, op);
}

void expr_op_field_double(ExprRun* run, const ExprOp* op) {
  expr_store_double(expr_result_ptr(run, op),
                    text_to_double(expr_field_bytes(op), op->field->length));
  expr_finish(run, op);
}

void expr_op_field_numeric(ExprRun* run, const ExprOp* op) { expr_push(run, expr_field_bytes(op)); }

// The memo's text cut to the operation's length, NUL-padded.
void expr_op_field_memo(ExprRun* run, const ExprOp* op) {
  char* out = expr_result_ptr(run, op);
  int32_t length = memo_length(op->field);
  const char* value = memo_value(op->field);
  if (value == nullptr || length < 0) length = 0;
  if (length > op->length) length = op->length;
  if (length > 0) std::memcpy(out, value, static_cast<size_t>(length));
  std::memset(out + length, 0, static_cast<size_t>(op->length - length));
  expr_finish(run, op);
}

void expr_op_number(ExprRun* run, const ExprOp* op) {
  std::memcpy(expr_result_ptr(run, op), run->constants + op->aux, sizeof(double));
  expr_finish(run, op);
}

void expr_op_string(ExprRun* run, const ExprOp* op) {
  std::memcpy(expr_result_ptr(run, op), run->constants + op->aux, static_cast<size_t>(op->length));
  expr_finish(run, op);
}

void expr_op_true(ExprRun* run, const ExprOp* op) {
  expr_store_logical(expr_result_ptr(run, op), 1);
  expr_finish(run, op);
}

void expr_op_false(ExprRun* run, const ExprOp* op) {
  expr_store_logical(expr_result_ptr(run, op), 0);
  expr_finish(run, op);
}
