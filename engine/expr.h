// dBASE-style expressions over the fields of a Table: compile once, evaluate
// per record.
//
// expr_compile turns a text such as `LAST + FIRST`, `DTOS(HIRED)` or
// `AMOUNT > 100 .AND. .NOT. DELETED()` into one Expr block: a postfix list of
// operations already bound to their routines and to their places in a value
// area, the constants, and a copy of the source. Evaluation is a straight run
// over that list against the current record of the table.
//
// Ownership and lifetime:
// - An Expr is one allocation, freed whole by expr_free.
// - An Expr refers to its Table and to every table named in `alias.field` or
//   `alias->field` references; it must be freed before any of them is closed.
// - Compiling and evaluating share the settings' `value_stack`: compiling an
//   expression overwrites the result of an earlier evaluation, and every
//   evaluation overwrites the previous result. Copy what must survive.
// - A result may point straight into a table's record buffer (a lone field) and
//   then changes with the record.
// - One evaluation at a time per EngineSettings (no threads).
#pragma once

#include <cstdint>

struct EngineSettings;
struct FieldDesc;
struct Table;
struct ExprOp;
struct ExprRun;

// The routine behind one row of the function table (engine/expr_table.h).
using ExprRoutine = void (*)(ExprRun* run, const ExprOp* op);

// One operand, operator or function of a compiled expression, in postfix order.
struct ExprOp {
  FieldDesc* field;  // field operations
  union {
    char** record;     // field ops, DEL, DELETED: the address of the table's record pointer
    Table* table;      // RECNO, RECCOUNT
    intptr_t tie;      // string > < >= <=: the result when the compared bytes are equal
    intptr_t length2;  // $: the right operand's length; CTOD: the text's length
  } operand;
  int32_t length;   // result length in bytes
  int32_t subtree;  // operations producing this value, itself included
  int32_t operand_count;
  int32_t offset;  // result offset in the value area
  // Field offset in the record; constant offset in the constants area; left
  // length of string + and -; compare length (left length for $); SUBSTR start; STR decimals;
  // offset of the date picture in the constants area (DTOC, CTOD); the
  // operand's length (VAL, LENGTH, TRAIL, STOD).
  int32_t aux;
  int32_t row;  // row of the function table
  ExprRoutine routine;
};

// Result type letters.
enum : char {
  EXPR_CHAR = 'C',      // text bytes
  EXPR_NUMTEXT = 'N',   // a numeric field's text
  EXPR_DATETEXT = 'D',  // "CCYYMMDD" text
  EXPR_LOGICAL = 'L',   // 32-bit integer 0 or 1
  EXPR_DOUBLE = 'n',    // 8-byte double
  EXPR_DAYNUM = 'd',    // Julian day number as an 8-byte double
};

constexpr int EXPR_CONSTANTS_SIZE = 512;  // bytes of constants one expression may carry
constexpr int EXPR_MAX_PENDING = 19;      // values pending at once during an evaluation
constexpr int EXPR_MAX_VALUE = 32767;     // longest single value in bytes
constexpr int EXPR_MAX_KEY = 240;         // longest index key in bytes

// Header of the single allocation: header, operations, constants, source.
struct Expr {
  ExprOp* ops;
  int32_t op_count;
  char* source;
  char* constants;  // EXPR_CONSTANTS_SIZE bytes
  int32_t length;   // result length
  int32_t type;     // result type letter
  Table* table;
  EngineSettings* settings;
  int32_t value_size;  // bytes of value area an evaluation needs (one byte of slack)
  int32_t reserved;
  char key_form;  // ALLTRIM or LTRIM used: trailing NULs of a C key become blanks
};

// Compiles `text` against `table`. Null on failure; the error is recorded in the
// table's settings only while their `report_expr` switch is on.
Expr* expr_compile(Table* table, const char* text);
void expr_free(Expr* expr);

int expr_type(const Expr* expr);
int32_t expr_length(const Expr* expr);
const char* expr_source(const Expr* expr);
// 8 for D, N, n and d results, 1 for L, else the result length.
int32_t expr_key_length(const Expr* expr);

// Gives the evaluator the settings' value area (every evaluation calls it).
// 0, or -1 with -920 recorded when the area cannot be grown to `size`.
int expr_eval_init(EngineSettings* settings, int32_t size);
// Result length with *result pointing at the value; -1 while an error is pending.
int32_t expr_evaluate(Expr* expr, const char** result);
// The result as a double (0 for L results and failures).
double expr_eval_double(Expr* expr);
// 0 or 1; -1 on failure (-950 for a result that is not logical).
int expr_eval_logical(Expr* expr);
// The result in index-key form in the settings' compile_buffer (NUL follows):
// the key length with *key set, or -1 (-910 for a key length of 0 or above 240).
int32_t expr_eval_key(Expr* expr, const char** key);
// The offset in its table's record of the one character field that makes up the whole
// expression (`NAME`; not `TRIM(NAME)`, `NAME + ""` nor another table's field): its value
// and its key are the field's bytes as they stand. -1 for every other expression.
int32_t expr_lone_char_field(const Expr* expr);
// The key length when it is usable for an index tag (1 to 240); otherwise -1
// with -910 recorded.
int32_t expr_key_check(Expr* expr);

// The 8-byte sortable form of a double (big-endian, sign handled) so that keys
// compare by memcmp as the numbers do. Zero of either sign gives one key.
void double_to_key(double value, uint8_t* key8);
double key_to_double(const uint8_t* key8);
