// The type pass of the compiler: a simulated run over the postfix list that
// picks each operator's variant by its operand types, fixes every result's
// length and lays the values out in the value area.
//
// Layout: a result lies at the offset of its first operand, and the next value
// starts right after it, so the two operands of a string + are already
// contiguous and the join costs nothing at run time. N and D values reserve at
// least 8 bytes because a later operator may turn them into doubles in place.
#include "util/vexaerr_codes.h"
#include <algorithm>
#include <cstring>

#include "engine/table_impl.h"
#include "engine/expr_parser.h"
#include "engine/expr_table.h"

namespace {

struct PendingValue {
  char type;
  int32_t length;
  int32_t offset;
  int32_t op;  // index of the producing operation
};

struct TypePass {
  ExprParser& p;
  ExprOp* ops;
  PendingValue stack[EXPR_MAX_PENDING];
  int32_t depth = 0;
  int32_t next_free = 0;
  int32_t highest_end = 0;
  int32_t longest = 0;
  bool nul_padding_seen = false;  // a memo, ALLTRIM or LTRIM value may end in NULs
  char key_form = 0;
};

const ExprFunctionRow& row_of(int32_t row) { return ExprFunctionTable[row]; }

char wanted_type(const ExprFunctionRow& r, int32_t i) {
  return r.param_count < 0 ? r.param_types[0] : r.param_types[i];
}

// Whether a value of `have` is accepted where `want` is expected; N and D
// fields are accepted as doubles and converted.
bool type_fits(const PendingValue& v, char want, const ExprOp* ops) {
  if (v.type == want) return true;
  int32_t producer = ops[v.op].row;
  return (v.type == 'D' && want == 'd' && producer == ROW_FIELD_DATE) ||
         (v.type == 'N' && want == 'n' && producer == ROW_FIELD_NUMERIC);
}

bool row_fits(const ExprFunctionRow& r, const PendingValue* args, int32_t n, const ExprOp* ops) {
  for (int32_t i = 0; i < n; ++i)
    if (!type_fits(args[i], wanted_type(r, i), ops)) return false;
  return true;
}

// The first variant of the operation's row whose parameter types fit; -1 if none.
int32_t choose_variant(int32_t row, const PendingValue* args, int32_t n, const ExprOp* ops) {
  for (int32_t v = row; row_of(v).code == row_of(row).code; ++v)
    if (row_fits(row_of(v), args, n, ops)) return v;
  return -1;
}

// Turns N and D field operands into their double forms where the variant wants them.
void convert_operands(TypePass& t, int32_t row, PendingValue* args, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    char want = wanted_type(row_of(row), i);
    if (args[i].type == want) continue;
    ExprOp& producer = t.ops[args[i].op];
    producer.row = producer.row == ROW_FIELD_DATE ? ROW_FIELD_DAYNUM : ROW_FIELD_DOUBLE;
    producer.length = 8;
    args[i].type = want;
    args[i].length = 8;
  }
}

bool needs_copied_operands(int32_t row) {
  switch (row) {
    case ROW_FIELD_MEMO:
    case ROW_JOIN:
    case ROW_JOIN_BLANKS:
    case ROW_SUBSTR:
    case ROW_UPPER:
    case ROW_ALLTRIM:
    case ROW_LTRIM:
    case ROW_LEFT:
      return true;
    default:
      return false;
  }
}

bool append_picture(TypePass& t, ExprOp& op) {
  const char* picture = t.p.settings->date_picture;
  int32_t length = static_cast<int32_t>(strnlen(picture, sizeof t.p.settings->date_picture - 1));
  char copy[sizeof t.p.settings->date_picture] = {};
  std::memcpy(copy, picture, static_cast<size_t>(length));
  int32_t offset = expr_add_constant(t.p, copy, length + 1);
  if (offset < 0) return false;
  op.aux = offset;
  op.length = length;
  return true;
}

// Sets the result length (and aux) of the operation by its final row.
bool size_result(TypePass& t, ExprOp& op, const PendingValue* args) {
  int32_t row = op.row;
  char type = row_of(row).result_type;
  int32_t left = op.operand_count >= 1 ? args[0].length : 0;
  int32_t right = op.operand_count >= 2 ? args[1].length : 0;
  switch (row) {
    case ROW_JOIN:
    case ROW_JOIN_COMPACT:
    case ROW_JOIN_BLANKS:
      op.aux = left;
      op.length = left + right;
      return true;
    case ROW_DEL:
      op.length = 1;
      return true;
    case ROW_SUBSTR:
    case ROW_LEFT:
      op.aux = std::clamp(op.aux, 0, left);
      op.length = std::clamp(op.length, 0, left - op.aux);
      return true;
    case ROW_TIME:
    case ROW_DTOS:
    case ROW_DTOS_DAYNUM:
      op.length = 8;
      return true;
    case ROW_DTOC:
    case ROW_DTOC_DAYNUM:
      return append_picture(t, op);
    case ROW_ALLTRIM:
    case ROW_LTRIM:
      t.key_form = 1;
      [[fallthrough]];
    case ROW_UPPER:
      op.length = left;
      return true;
    case ROW_IIF:
    case ROW_IIF + 1:
    case ROW_IIF + 2:
    case ROW_IIF + 3:
      if (args[1].length != args[2].length) return expr_parse_fail(t.p, ERR_EXPR_IIF_LENGTH);
      op.length = args[1].length;
      return true;
    case ROW_CTOD: {
      int32_t text_length = left;
      if (!append_picture(t, op)) return false;
      op.operand.length2 = text_length;
      op.length = 8;
      return true;
    }
    case ROW_TRAIL:
      op.aux = left;
      return true;  // count fixed by the parser
    case ROW_STR:
    case ROW_STRING:
    case ROW_FIELD_REF:
    case ROW_FIELD_COPY:
    case ROW_FIELD_NUMERIC:
    case ROW_FIELD_MEMO:
      return true;  // fixed by the parser
    default:
      break;
  }
  if (row >= ROW_EQUAL && row <= ROW_LAST_COMPARISON) {
    op.aux = std::min(left, right);  // compare length
    if (row == ROW_GREATER || row == ROW_NOT_GREATER) op.operand.tie = left > right;
    if (row == ROW_LESS || row == ROW_NOT_LESS) op.operand.tie = left < right;
  }
  if (row == ROW_CONTAINED) {
    op.aux = left;
    op.operand.length2 = right;
  }
  if (row == ROW_STOD || row == ROW_VAL || row == ROW_LENGTH) op.aux = left;
  if (type == 'L') op.length = 4;
  if (type == 'n' || type == 'd' || type == 'D') op.length = 8;
  return true;
}

bool step(TypePass& t, int32_t index) {
  ExprOp& op = t.ops[index];
  const ExprFunctionRow& named = row_of(op.row);
  int32_t n = op.operand_count;
  if (named.param_count >= 0 && n != named.param_count)
    return expr_parse_fail(t.p, ERR_EXPR_PARAM_COUNT);
  if (n > t.depth) return expr_parse_fail(t.p, ERR_RESULT);
  PendingValue* args = t.stack + t.depth - n;

  int32_t row = choose_variant(op.row, args, n, t.ops);
  if (row < 0) return expr_parse_fail(t.p, ERR_EXPR_TYPE);
  convert_operands(t, row, args, n);
  if (needs_copied_operands(row))
    for (int32_t i = 0; i < n; ++i)
      if (t.ops[args[i].op].row == ROW_FIELD_REF) t.ops[args[i].op].row = ROW_FIELD_COPY;
  if (row == ROW_JOIN && t.nul_padding_seen) row = ROW_JOIN_COMPACT;
  op.row = row;
  if (!size_result(t, op, args)) return false;
  if (row == ROW_FIELD_MEMO || row == ROW_ALLTRIM || row == ROW_LTRIM || row == ROW_CALC_REF)
    t.nul_padding_seen = true;

  PendingValue result{row_of(row).result_type, op.length, n > 0 ? args[0].offset : t.next_free,
                      index};
  if (op.length < 0 || op.length > EXPR_MAX_VALUE) return expr_parse_fail(t.p, ERR_EXPR_OVERFLOW);
  op.subtree = 1;
  for (int32_t i = 0; i < n; ++i) op.subtree += t.ops[args[i].op].subtree;
  t.depth -= n;
  if (t.depth >= EXPR_MAX_PENDING) return expr_parse_fail(t.p, ERR_EXPR_OVERFLOW);
  t.stack[t.depth++] = result;

  op.offset = result.offset;
  int32_t room = op.length;
  if ((result.type == 'N' || result.type == 'D') && room < 8) room = 8;
  t.next_free = result.offset + room;
  t.highest_end = std::max(t.highest_end, t.next_free);
  t.longest = std::max(t.longest, op.length);
  if (t.next_free > EXPR_MAX_VALUE) return expr_parse_fail(t.p, ERR_EXPR_OVERFLOW);
  return true;
}

}  // namespace

bool expr_resolve_types(ExprParser& p, ExprLayout& layout) {
  TypePass t{p, expr_parser_ops(p)};
  for (int32_t i = 0; i < p.op_count; ++i)
    if (!step(t, i)) return false;
  if (t.depth != 1) return expr_parse_fail(p, ERR_RESULT);
  for (int32_t i = 0; i < p.op_count; ++i) t.ops[i].routine = row_of(t.ops[i].row).routine;
  if (buffer_reserve(p.settings, &p.settings->compile_buffer, &p.settings->compile_buffer_size,
                     static_cast<uint32_t>(t.longest) + 1) != 0)
    return expr_parse_fail(p, ERR_MEMORY);
  layout.type = t.stack[0].type;
  layout.length = t.stack[0].length;
  layout.value_size = t.highest_end + 1;
  layout.key_form = t.key_form;
  return true;
}
