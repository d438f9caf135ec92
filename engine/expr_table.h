// The function table of the expression engine and the helpers its routines share.
//
// Every operand kind, operator and function is one or more consecutive rows that
// share an operator code; the rows after the first are the variants by operand
// type. The compiler finds a name at its first row and takes the first variant
// whose parameter types fit (engine/expr_compile_types.cpp). Row numbers are
// fixed: the compiler refers to rows by number.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/expr.h"

struct ExprFunctionRow {
  ExprRoutine routine;
  const char* name;  // null for variant rows and operand rows
  uint16_t code;     // shared by the rows of one operator or function
  uint8_t name_length;
  uint8_t priority;  // operators only
  char result_type;
  int8_t param_count;  // -1: any number, each checked against the first type
  char param_types[6];
};

extern const ExprFunctionRow ExprFunctionTable[];

constexpr uint16_t EXPR_END_CODE = 0xFFFF;

// Row numbers the compiler and the evaluator refer to.
enum ExprRow : int32_t {
  ROW_FIELD_REF = 0,   // character field by reference
  ROW_FIELD_COPY = 1,  // character field copied into the value area
  ROW_FIELD_LOGICAL = 2,
  ROW_FIELD_DAYNUM = 3,   // date field as day number
  ROW_FIELD_DATE = 4,     // date field by reference
  ROW_FIELD_DOUBLE = 5,   // numeric field as double
  ROW_FIELD_NUMERIC = 6,  // numeric field by reference
  ROW_FIELD_MEMO = 7,
  ROW_NUMBER = 8,
  ROW_STRING = 9,
  ROW_TRUE = 10,
  ROW_NOT = 14,
  ROW_FIRST_OPERATOR = 15,
  ROW_JOIN = 17,
  ROW_JOIN_COMPACT = 18,
  ROW_JOIN_BLANKS = 22,
  ROW_EQUAL = 26,
  ROW_NOT_LESS = 35,     // string >=
  ROW_NOT_GREATER = 38,  // string <=
  ROW_GREATER = 41,      // string >
  ROW_LESS = 44,         // string <
  ROW_LAST_COMPARISON = 46,
  ROW_CONTAINED = 51,  // $
  ROW_LAST_OPERATOR = 51,
  ROW_FIRST_FUNCTION = 52,
  ROW_DEL = 52,
  ROW_STR = 53,
  ROW_SUBSTR = 54,
  ROW_TIME = 55,
  ROW_UPPER = 56,
  ROW_DTOS = 57,
  ROW_DTOS_DAYNUM = 58,
  ROW_DTOC = 59,
  ROW_DTOC_DAYNUM = 60,
  ROW_ALLTRIM = 61,
  ROW_LTRIM = 62,
  ROW_LEFT = 63,
  ROW_IIF = 64,
  ROW_STOD = 68,
  ROW_CTOD = 69,
  ROW_DELETED = 77,
  ROW_RECCOUNT = 78,
  ROW_RECNO = 79,
  ROW_VAL = 80,
  ROW_CALC_REF = 81,
  ROW_LENGTH = 93,
  ROW_TRAIL = 94,
};

// Operator-stack markers (row numbers are never negative).
constexpr int32_t EXPR_MARK_GROUP = -5;  // open parenthesis or argument list
constexpr int32_t EXPR_MARK_CHAIN = -6;  // one more operand of an n-ary operator
constexpr int32_t EXPR_MARK_EMPTY = -3;  // read from an empty stack

// State of one evaluation: the value area and the stack of value pointers.
struct ExprRun {
  char* base;                               // the settings' value area
  const char* stack[EXPR_MAX_PENDING + 1];  // pending values (top entries are operands)
  int32_t top;
  const Expr* expr;
  const char* constants;
};

// --- helpers of the routines ---

inline char* expr_result_ptr(ExprRun* run, const ExprOp* op) { return run->base + op->offset; }

// The operands of `op`: the top operand_count pointers of the stack.
inline const char* const* expr_args(const ExprRun* run, const ExprOp* op) {
  return run->stack + run->top - op->operand_count;
}

// Replaces the operands by the result at the operation's offset.
inline void expr_finish(ExprRun* run, const ExprOp* op) {
  run->top -= op->operand_count;
  run->stack[run->top++] = run->base + op->offset;
}

// Pushes a value that lies elsewhere (a field in the record buffer).
inline void expr_push(ExprRun* run, const char* value) { run->stack[run->top++] = value; }

// Doubles and logicals sit at any byte offset: always copy them.
inline double expr_load_double(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void expr_store_double(char* p, double v) { std::memcpy(p, &v, sizeof v); }
inline int32_t expr_load_logical(const char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void expr_store_logical(char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

// The record bytes of a field operation's field.
inline const char* expr_field_bytes(const ExprOp* op) { return *op->operand.record + op->aux; }

// A double converted to int32 for every input: NaN gives 0, out-of-range
// values saturate.
int32_t expr_double_to_int(double value);

// Copies a date text of any stored length into 8 bytes, blank-padded or cut.
void expr_date_text8(const char* text, int32_t length, char* out8);
