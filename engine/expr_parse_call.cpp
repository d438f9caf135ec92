// Function calls: the name is looked up in the function table, the arguments
// are parsed as sub-expressions, and the constant arguments of STR, SUBSTR,
// LEFT and TRAIL (widths, starts, counts) are taken off the operation list into
// the function's own operation.
#include "util/vexaerr_codes.h"
#include <cstring>

#include "engine/table_impl.h"
#include "engine/expr_parser.h"
#include "engine/expr_table.h"
#include "engine/table.h"

namespace {

constexpr int32_t MAX_ARGS = 16;

int32_t find_function(const char* name, int32_t length) {
  ExprScanner probe{name, 0, length};
  for (int32_t row = ROW_FIRST_FUNCTION; ExprFunctionTable[row].code != EXPR_END_CODE; ++row) {
    const ExprFunctionRow& r = ExprFunctionTable[row];
    if (r.name != nullptr && r.name_length == length && expr_text_starts(probe, 0, r.name, length))
      return row;
  }
  return -1;
}

// How many trailing constant arguments the function takes.
int32_t constant_arg_limit(int32_t row) {
  switch (row) {
    case ROW_STR:
    case ROW_SUBSTR:
      return 2;
    case ROW_LEFT:
    case ROW_TRAIL:
      return 1;
    default:
      return 0;
  }
}

// int64 for sums that must not overflow.
int64_t to_int(double v) { return expr_double_to_int(v); }
int32_t clamp_int(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Applies the constants to the function's operation: result length and aux.
void apply_constants(ExprOp& op, int32_t row, const double* values, int32_t count) {
  switch (row) {
    case ROW_STR: {
      int64_t width = count >= 1 ? to_int(values[0]) : 10;
      int64_t decimals = count >= 2 ? to_int(values[1]) : 0;
      if (width < 0) width = 10;
      if (decimals + 1 >= width) decimals = width - 2;
      if (decimals < 0) decimals = 0;
      op.length = clamp_int(width);
      op.aux = clamp_int(decimals);
      break;
    }
    case ROW_SUBSTR:
      op.aux = count >= 1 ? clamp_int(to_int(values[0]) - 1) : 0;
      op.length = count >= 2 ? clamp_int(to_int(values[1])) : 0;
      break;
    case ROW_LEFT:
      op.aux = 0;
      op.length = count >= 1 ? clamp_int(to_int(values[0])) : 0;
      break;
    case ROW_TRAIL:
      op.length = count >= 1 ? clamp_int(to_int(values[0])) : 0;
      break;
    default:
      break;
  }
}

// Parses `(arg, ...)`; the scanner stands on '('. Records each argument's first op.
bool parse_arguments(ExprParser& p, int32_t* starts, int32_t& count) {
  ExprScanner& s = p.scan;
  ++s.pos;
  count = 0;
  if (!expr_push_operator(p, EXPR_MARK_GROUP)) return false;
  expr_skip_space(s);
  if (s.pos < s.length && s.text[s.pos] == ')') {
    ++s.pos;
    expr_pop_operator(p);
    return true;
  }
  for (;;) {
    if (count < MAX_ARGS) starts[count] = p.op_count;
    ++count;
    if (!expr_parse_expression(p)) return false;
    expr_skip_space(s);
    char c = s.pos < s.length ? s.text[s.pos] : '\0';
    if (c == '\0') return expr_parse_fail(p, ERR_EXPR_RIGHT_BRACKET);
    ++s.pos;
    if (c == ')') break;
    if (c != ',') return expr_parse_fail(p, ERR_EXPR_COMMA);
  }
  expr_pop_operator(p);
  return true;
}

}  // namespace

bool expr_parse_call(ExprParser& p, const char* name, int32_t name_length) {
  int32_t row = find_function(name, name_length);
  // Named calculations would be looked up here; nothing creates them.
  if (row < 0) return expr_parse_fail(p, ERR_EXPR_FUNCTION, name, name_length);

  int32_t starts[MAX_ARGS];
  int32_t count = 0;
  if (!parse_arguments(p, starts, count)) return false;
  if (count > MAX_ARGS) return expr_parse_fail(p, ERR_EXPR_PARAM_COUNT, name, name_length);

  double values[2] = {0, 0};
  int32_t constants = 0;
  int32_t limit = constant_arg_limit(row);
  if (limit > 0 && count >= 2) {
    if (count - 1 > limit) return expr_parse_fail(p, ERR_EXPR_PARAM_COUNT, name, name_length);
    ExprOp* ops = expr_parser_ops(p);
    for (int32_t k = 1; k < count; ++k) {
      int32_t end = k + 1 < count ? starts[k + 1] : p.op_count;
      const ExprOp& arg = ops[starts[k]];
      if (end - starts[k] != 1 || arg.row != ROW_NUMBER)
        return expr_parse_fail(p, ERR_EXPR_CONSTANT, name, name_length);
      std::memcpy(&values[constants++], p.constants.bytes.data() + arg.aux, sizeof(double));
    }
    // The constants were the last ones stored: give their room back.
    p.constants.used = ops[starts[1]].aux;
    p.op_count = starts[1];
    count = 1;
  }

  const ExprFunctionRow& r = ExprFunctionTable[row];
  if (r.param_count >= 0 && count != r.param_count)
    return expr_parse_fail(p, ERR_EXPR_PARAM_COUNT, name, name_length);
  ExprOp* op = expr_parser_add_op(p, row);
  if (op == nullptr) return false;
  op->operand_count = count;
  apply_constants(*op, row, values, constants);
  if (row == ROW_DEL || row == ROW_DELETED) op->operand.record = &p.table->record;
  if (row == ROW_RECNO || row == ROW_RECCOUNT) op->operand.table = p.table;
  return true;
}
