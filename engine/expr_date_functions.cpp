// Date and time function routines: TIME, DTOS, DTOC, STOD, CTOD, DATE, DAY,
// MONTH, YEAR. D values are "CCYYMMDD" texts, d values day numbers as doubles.
#include <cstring>

#include "util/date.h"
#include "engine/expr_routines.h"

namespace {

constexpr int PICTURE_MAX = 19;

void finish_double(ExprRun* run, const ExprOp* op, double v) {
  expr_store_double(expr_result_ptr(run, op), v);
  expr_finish(run, op);
}

// The date text of a day-number operand, NUL-terminated (blanks for 0 or less).
void daynum_text(const char* operand, char* text9) {
  vexadate_assign(text9, expr_double_to_int(expr_load_double(operand)));
  text9[8] = '\0';
}

void date_operand_text(const char* operand, char* text9) {
  std::memcpy(text9, operand, 8);
  text9[8] = '\0';
}

// The date picture kept in the constants area when the expression was compiled;
// copied because the date routines upper-case it in place.
void picture_copy(const ExprRun* run, const ExprOp* op, char* picture) {
  std::strncpy(picture, run->constants + op->aux, PICTURE_MAX);
  picture[PICTURE_MAX] = '\0';
}

void format_date(ExprRun* run, const ExprOp* op, const char* text9) {
  char picture[PICTURE_MAX + 1];
  char formatted[PICTURE_MAX + 2];
  picture_copy(run, op, picture);
  date_format(text9, formatted, picture);
  std::memcpy(expr_result_ptr(run, op), formatted, static_cast<size_t>(op->length));
  expr_finish(run, op);
}

}  // namespace

void expr_fn_time(ExprRun* run, const ExprOp* op) {
  vexatime_now(expr_result_ptr(run, op));
  expr_finish(run, op);
}

void expr_fn_dtos(ExprRun* run, const ExprOp* op) {
  std::memmove(expr_result_ptr(run, op), expr_args(run, op)[0], 8);
  expr_finish(run, op);
}

void expr_fn_dtos_daynum(ExprRun* run, const ExprOp* op) {
  char text[9];
  daynum_text(expr_args(run, op)[0], text);
  std::memcpy(expr_result_ptr(run, op), text, 8);
  expr_finish(run, op);
}

void expr_fn_dtoc(ExprRun* run, const ExprOp* op) {
  char text[9];
  date_operand_text(expr_args(run, op)[0], text);
  format_date(run, op, text);
}

void expr_fn_dtoc_daynum(ExprRun* run, const ExprOp* op) {
  char text[9];
  daynum_text(expr_args(run, op)[0], text);
  format_date(run, op, text);
}

void expr_fn_stod(ExprRun* run, const ExprOp* op) {
  char text[9];
  expr_date_text8(expr_args(run, op)[0], op->aux, text);
  text[8] = '\0';
  finish_double(run, op, vexadate(text));
}

// The text is read through the compiled picture; it is blank-padded to the
// picture's length so the parser never reads past the operand.
void expr_fn_ctod(ExprRun* run, const ExprOp* op) {
  char picture[PICTURE_MAX + 1];
  picture_copy(run, op, picture);
  int32_t picture_length = static_cast<int32_t>(std::strlen(picture));
  char text[PICTURE_MAX + 1];
  std::memset(text, ' ', static_cast<size_t>(picture_length));
  text[picture_length] = '\0';
  int32_t n = static_cast<int32_t>(op->operand.length2);
  if (n > picture_length) n = picture_length;
  if (n > 0) std::memcpy(text, expr_args(run, op)[0], static_cast<size_t>(n));
  char date[9];
  vexadate_init(date, text, picture);
  date[8] = '\0';
  finish_double(run, op, vexadate(date));
}

void expr_fn_date(ExprRun* run, const ExprOp* op) {
  char text[9];
  vexatoday(text);
  text[8] = '\0';
  finish_double(run, op, vexadate(text));
}

void expr_fn_day(ExprRun* run, const ExprOp* op) {
  char text[9];
  date_operand_text(expr_args(run, op)[0], text);
  finish_double(run, op, vexaday(text));
}

void expr_fn_day_daynum(ExprRun* run, const ExprOp* op) {
  char text[9];
  daynum_text(expr_args(run, op)[0], text);
  finish_double(run, op, vexaday(text));
}

void expr_fn_month(ExprRun* run, const ExprOp* op) {
  char text[9];
  date_operand_text(expr_args(run, op)[0], text);
  finish_double(run, op, vexamonth(text));
}

void expr_fn_month_daynum(ExprRun* run, const ExprOp* op) {
  char text[9];
  daynum_text(expr_args(run, op)[0], text);
  finish_double(run, op, vexamonth(text));
}

void expr_fn_year(ExprRun* run, const ExprOp* op) {
  char text[9];
  date_operand_text(expr_args(run, op)[0], text);
  finish_double(run, op, vexayear(text));
}

void expr_fn_year_daynum(ExprRun* run, const ExprOp* op) {
  char text[9];
  daynum_text(expr_args(run, op)[0], text);
  finish_double(run, op, vexayear(text));
}
