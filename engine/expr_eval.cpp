// The evaluator: runs a compiled expression's operations in order against the
// current record, and converts the result into a double, a logical value or an
// index key. No allocation happens here unless a buffer must first grow (after
// settings_release freed it, or for an expression of another settings block).
#include <cstring>

#include "util/convert.h"
#include "util/words.h"
#include "util/date.h"
#include "engine/expr_table.h"
#include "engine/settings.h"

// Grows the shared value stack only when it is smaller than size, so it never shrinks; a null
// settings block, a negative size or a failed reserve gives -1.
int expr_eval_init(EngineSettings* settings, int32_t size) {
  if (settings == nullptr || size < 0) return -1;
  if (settings->value_stack_size >= static_cast<uint32_t>(size)) return 0;
  return buffer_reserve(settings, &settings->value_stack, &settings->value_stack_size,
                        static_cast<uint32_t>(size)) == 0
             ? 0
             : -1;
}

// A fresh run over the settings' shared value stack calls every operation in order, and the
// routines do not stop early. The result points at the first stack entry, which may lie in that
// shared stack or, for a field by reference, in the record buffer. The length returned is the
// compiled expression length, not one measured here.
int32_t expr_evaluate(Expr* expr, const char** result) {
  if (expr == nullptr || engine_failed(expr->settings)) return -1;
  if (expr_eval_init(expr->settings, expr->value_size) != 0) return -1;
  ExprRun run{};
  run.base = static_cast<char*>(expr->settings->value_stack);
  run.expr = expr;
  run.constants = expr->constants;
  for (int32_t i = 0; i < expr->op_count; ++i) expr->ops[i].routine(&run, &expr->ops[i]);
  if (engine_failed(expr->settings)) return -1;  // e.g. a memo that could not be read
  if (result != nullptr) *result = run.stack[0];
  return expr->length;
}

double expr_eval_double(Expr* expr) {
  const char* value = nullptr;
  int32_t length = expr_evaluate(expr, &value);
  // A failed evaluation also gives 0.0, so callers cannot tell it from a real zero by the value
  // alone.
  if (length < 0) return 0.0;
  switch (expr->type) {
    case EXPR_CHAR:
    case EXPR_NUMTEXT:
      return text_to_double(value, length);
    case EXPR_DATETEXT: {
      char text[9];
      // A shorter date text is blank-padded to 8 bytes; for example, a length of 6 leaves two
      // trailing blanks before the day number is taken.
      expr_date_text8(value, length, text);
      text[8] = '\0';
      return vexadate(text);
    }
    case EXPR_DOUBLE:
    case EXPR_DAYNUM:
      return expr_load_double(value);
    default:
      return 0.0;
  }
}

// Gives 1 or 0; a failure or a non-logical result type gives -1, and the type case also records
// ERR_RESULT.
int expr_eval_logical(Expr* expr) {
  const char* value = nullptr;
  if (expr_evaluate(expr, &value) < 0) return -1;
  if (expr->type != EXPR_LOGICAL) {
    engine_error(expr->settings, ERR_RESULT, expr->source);
    return -1;
  }
  return expr_load_logical(value) != 0 ? 1 : 0;
}

int32_t expr_key_check(Expr* expr) {
  if (expr == nullptr || engine_failed(expr->settings)) return -1;
  int32_t length = expr_key_length(expr);
  if (length < 1 || length > EXPR_MAX_KEY) {
    engine_error(expr->settings, ERR_INFO, expr->source);
    return -1;
  }
  return length;
}

// The key is built in the shared compile buffer, with one extra byte for the closing NUL, so the
// returned pointer is overwritten by the next key built there.
int32_t expr_eval_key(Expr* expr, const char** key) {
  int32_t key_length = expr_key_check(expr);
  if (key_length < 0) return -1;
  const char* value = nullptr;
  int32_t length = expr_evaluate(expr, &value);
  if (length < 0) return -1;
  EngineSettings* settings = expr->settings;
  if (buffer_reserve(settings, &settings->compile_buffer, &settings->compile_buffer_size,
                     static_cast<uint32_t>(key_length) + 1) != 0)
    return -1;
  auto* out = reinterpret_cast<uint8_t*>(settings->compile_buffer);
  switch (expr->type) {
    case EXPR_CHAR:
      std::memcpy(out, value, static_cast<size_t>(key_length));
      // Trailing NULs, such as those ALLTRIM leaves, become blanks; for example, "AB\0\0" turns
      // into "AB  ".
      if (expr->key_form)
        for (int32_t i = key_length; i > 0 && out[i - 1] == '\0'; --i) out[i - 1] = ' ';
      break;
    case EXPR_DATETEXT: {
      char text[9];
      expr_date_text8(value, length, text);
      text[8] = '\0';
      double_to_key(vexadate(text), out);
      break;
    }
    case EXPR_NUMTEXT:
      double_to_key(text_to_double(value, length), out);
      break;
    case EXPR_DOUBLE:
    case EXPR_DAYNUM:
      double_to_key(expr_load_double(value), out);
      break;
    case EXPR_LOGICAL:
      // A logical key is the single byte T or F.
      out[0] = expr_load_logical(value) != 0 ? 'T' : 'F';
      break;
    default:
      engine_error(settings, ERR_RESULT, expr->source);
      return -1;
  }
  out[key_length] = '\0';
  if (key != nullptr) *key = settings->compile_buffer;
  return key_length;
}
