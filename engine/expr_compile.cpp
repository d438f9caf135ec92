// expr_compile: parse, check that nothing is left over, run the type pass and
// pack everything into one Expr allocation (header, operations, constants,
// source). Also the small accessors of a compiled expression.
#include "util/vexaerr_codes.h"
#include <cstring>

#include "engine/table_impl.h"
#include "engine/expr_parser.h"
#include "engine/expr_table.h"
#include "engine/table.h"

namespace {

// Rounds n up to a multiple of a: align_up(52, 8) is 56, which keeps the operations after the
// header aligned.
constexpr size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

void report(ExprParser& p, const char* text) {
  // Nothing is recorded when no error was set or report_expr is off; the parser's error name, when
  // set, is shown instead of the whole source text.
  if (p.error == 0 || !p.settings->report_expr) return;
  engine_error(p.settings, p.error, p.error_name[0] != '\0' ? p.error_name : text);
}

Expr* pack(ExprParser& p, const ExprLayout& layout, const char* text, size_t text_length) {
  size_t header = align_up(sizeof(Expr), alignof(ExprOp));
  size_t ops_size = static_cast<size_t>(p.op_count) * sizeof(ExprOp);
  // One block holds the header, the operation array, the fixed constants area and the
  // NUL-terminated source, so expr_free releases everything at once.
  size_t total = header + ops_size + EXPR_CONSTANTS_SIZE + text_length + 1;
  auto* block = static_cast<char*>(mem_alloc_checked(p.settings, total));
  if (block == nullptr) {
    expr_parse_fail(p, ERR_MEMORY);
    return nullptr;
  }
  auto* expr = reinterpret_cast<Expr*>(block);
  expr->ops = reinterpret_cast<ExprOp*>(block + header);
  expr->op_count = p.op_count;
  expr->constants = block + header + ops_size;
  expr->source = expr->constants + EXPR_CONSTANTS_SIZE;
  if (ops_size > 0) std::memcpy(static_cast<void*>(expr->ops), expr_parser_ops(p), ops_size);
  // The whole constants area is copied, however much of it the parser filled.
  std::memcpy(expr->constants, p.constants.bytes.data(), EXPR_CONSTANTS_SIZE);
  std::memcpy(expr->source, text, text_length);
  expr->source[text_length] = '\0';
  expr->length = layout.length;
  expr->type = layout.type;
  expr->table = p.table;
  expr->settings = p.settings;
  expr->value_size = layout.value_size;
  expr->key_form = layout.key_form;
  return expr;
}

}  // namespace

Expr* expr_compile(Table* table, const char* text) {
  if (table == nullptr || table->settings == nullptr || text == nullptr) return nullptr;
  EngineSettings* settings = table->settings;
  // With an error already pending, every compile returns null and records nothing more.
  if (settings->error < 0) return nullptr;

  size_t text_length = std::strlen(text);
  ExprParser p{};
  p.settings = settings;
  p.table = table;
  // The scanner keeps positions as int32_t, so longer text is refused before it is set up.
  if (text_length > static_cast<size_t>(INT32_MAX) - 1) {
    expr_parse_fail(p, ERR_EXPR_OVERFLOW);
    report(p, text);
    return nullptr;
  }
  p.scan = ExprScanner{text, 0, static_cast<int32_t>(text_length)};

  ExprLayout layout{};
  bool ok = expr_parse_expression(p);
  // Operators still pending after a complete parse mean the text ended early, as in "A +".
  if (ok && p.operators.count != 0) ok = expr_parse_fail(p, ERR_EXPR_INCOMPLETE);
  if (ok) {
    // Anything after a complete expression (a stray ')' or ',', a second
    // operand) is an error rather than silently ignored.
    expr_skip_space(p.scan);
    if (p.scan.pos < p.scan.length)
      ok = expr_parse_fail(p, ERR_EXPR_OPERATOR, text + p.scan.pos, 1);
  }
  if (ok) ok = expr_resolve_types(p, layout);
  // The value area is grown to the size the type pass fixed, so a memory shortage fails the
  // compile.
  if (ok && expr_eval_init(settings, layout.value_size) != 0) ok = expr_parse_fail(p, ERR_MEMORY);
  Expr* expr = ok ? pack(p, layout, text, text_length) : nullptr;
  // Every failure after the scanner is set up reaches this single report.
  if (expr == nullptr) report(p, text);
  return expr;
}

void expr_free(Expr* expr) { mem_free(expr); }

int expr_type(const Expr* expr) { return expr == nullptr ? 0 : expr->type; }

int32_t expr_length(const Expr* expr) { return expr == nullptr ? 0 : expr->length; }

const char* expr_source(const Expr* expr) { return expr == nullptr ? "" : expr->source; }

int32_t expr_lone_char_field(const Expr* expr) {
  if (expr == nullptr || expr->op_count != 1 || expr->type != EXPR_CHAR || expr->key_form ||
      !expr->table)
    return -1;
  const ExprOp& op = expr->ops[0];
  // Only a field operation on this table's own record qualifies (a field reached through an alias
  // points at another table's record pointer); its result must be the whole expression's length,
  // and aux is then the field's offset in the record.
  if ((op.row != ROW_FIELD_REF && op.row != ROW_FIELD_COPY) ||
      op.operand.record != &expr->table->record || op.length != expr->length || op.aux < 0)
    return -1;
  return op.aux;
}

int32_t expr_key_length(const Expr* expr) {
  if (expr == nullptr) return -1;
  // D, N, n and d results all key as the 8-byte double form, L as one byte, and C by its own
  // length.
  switch (expr->type) {
    case EXPR_DATETEXT:
    case EXPR_NUMTEXT:
    case EXPR_DOUBLE:
    case EXPR_DAYNUM:
      return 8;
    case EXPR_LOGICAL:
      return 1;
    default:
      return expr->length;
  }
}
