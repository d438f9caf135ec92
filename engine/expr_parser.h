// State of one expression compile and the steps of the compiler: the scanner
// and precedence parser (engine/expr_parse.cpp), the function-call arguments
// (engine/expr_parse_call.cpp) and the type pass (engine/expr_compile_types.cpp).
// The entry point expr_compile is in engine/expr_compile.cpp.
#pragma once

#include <array>
#include <cstdint>

#include "engine/expr.h"
#include "engine/settings.h"

// Operator stack: row numbers of pending operators and the group/chain markers.
// Fixed capacity; running out is -920 (so nesting depth is bounded).
struct ExprOperatorStack {
  std::array<int32_t, 32> items;
  int32_t count;
};

// Constants (numbers, strings, date pictures) of the expression being compiled.
struct ExprConstantBuffer {
  std::array<char, EXPR_CONSTANTS_SIZE> bytes;
  int32_t used;
};

struct ExprScanner {
  const char* text;
  int32_t pos;
  int32_t length;
};

struct ExprParser {
  EngineSettings* settings;
  Table* table;
  ExprScanner scan;
  ExprOperatorStack operators;
  ExprConstantBuffer constants;
  int32_t op_count;     // operations built so far, kept in settings->value_stack
  ErrorCode error;      // first error met (0 none)
  char error_name[64];  // the name the error concerns, or empty for the source
};

// Results of the type pass.
struct ExprLayout {
  int32_t type;
  int32_t length;
  int32_t value_size;
  char key_form;
};

// Records the first error of the compile; always returns false.
bool expr_parse_fail(ExprParser& p, ErrorCode code, const char* name = nullptr,
                     int32_t name_length = -1);

// The operation list under construction (it lives in the settings' value_stack).
ExprOp* expr_parser_ops(ExprParser& p);
// Appends a zeroed operation of `row`; null (with -920) when the list cannot grow.
ExprOp* expr_parser_add_op(ExprParser& p, int32_t row);

bool expr_push_operator(ExprParser& p, int32_t entry);
int32_t expr_top_operator(const ExprParser& p);  // EXPR_MARK_EMPTY when empty
int32_t expr_pop_operator(ExprParser& p);

// Appends bytes to the constants; the offset, or -1 (with -920) when full.
int32_t expr_add_constant(ExprParser& p, const void* bytes, int32_t length);

// Skips characters 1 to 32 (never the terminating NUL).
void expr_skip_space(ExprScanner& s);
// Case-insensitive (ASCII) test whether `name` starts the text at the position.
bool expr_text_starts(const ExprScanner& s, int32_t pos, const char* name, int32_t name_length);

bool expr_parse_expression(ExprParser& p);
// A function call: the name has been read and the scanner stands on '('.
bool expr_parse_call(ExprParser& p, const char* name, int32_t name_length);
bool expr_resolve_types(ExprParser& p, ExprLayout& layout);
