// The expression scanner and operator-precedence parser. Operands become
// operations at once; operators wait on the operator stack until an operator of
// lower priority (or the end of the sub-expression) releases them, so the
// operation list comes out in postfix order. A chain of the same n-ary operator
// (.AND., .OR.) becomes one operation with all the chain's operands.
#include "util/vexaerr_codes.h"
#include <cstring>

#include "util/convert.h"
#include "util/field_type.h"
#include "util/words.h"
#include "engine/table_impl.h"
#include "engine/expr_parser.h"
#include "engine/expr_table.h"
#include "engine/field.h"
#include "engine/table.h"

namespace {

constexpr int32_t PARSE_END = -1;    // parse_operator: end of the (sub)expression
constexpr int32_t PARSE_ERROR = -2;  // parse_operator: failed
// Longest number text accepted, sign and points included; scan_number rejects longer text with
// ERR_EXPR_VALUE.
constexpr int32_t NUMBER_MAX_TEXT = 49;
// Longest field or alias name; the name buffers are one byte larger, so a copied name always ends
// in NUL.
constexpr int32_t FIELD_NAME_MAX = 10;

// ASCII-only case folding that ignores the locale, so keyword, operator and function names match
// in any case the same way for every text.
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A read past the scanned length yields '\0', so any lookahead beyond the text looks like the end
// of the expression.
char at(const ExprScanner& s, int32_t pos) { return pos < s.length ? s.text[pos] : '\0'; }
char current(const ExprScanner& s) { return at(s, s.pos); }

// Only non-negative operator-stack entries (rows) are looked up here, never markers; the index is
// not checked against the table.
const ExprFunctionRow& row_of(int32_t row) { return ExprFunctionTable[row]; }

// Emits an operator taken off the stack; each chain marker directly below it
// adds one operand.
bool emit_operator(ExprParser& p, int32_t row) {
  // A negative param_count marks an n-ary operator (.OR., .AND.), which starts from two operands;
  // each chain marker below adds one. Example: A .AND. B .AND. C leaves [CHAIN, AND] on the stack,
  // so the emitted .AND. gets 3 operands.
  int32_t count = row_of(row).param_count < 0 ? 2 : row_of(row).param_count;
  while (expr_top_operator(p) == EXPR_MARK_CHAIN) {
    expr_pop_operator(p);
    ++count;
  }
  ExprOp* op = expr_parser_add_op(p, row);
  if (op == nullptr) return false;
  op->operand_count = count;
  return true;
}

// aux is the constant's byte offset in the constants buffer (0 for .T./.F.), and length is the
// result size in bytes.
bool emit_constant_op(ExprParser& p, int32_t row, int32_t aux, int32_t length) {
  ExprOp* op = expr_parser_add_op(p, row);
  if (op == nullptr) return false;
  op->aux = aux;
  op->length = length;
  return true;
}

bool scan_token(ExprParser& p);

bool scan_group(ExprParser& p) {
  ExprScanner& s = p.scan;
  ++s.pos;
  // The group marker stops expr_parse_expression's final flush, so operators pending outside the
  // parentheses stay on the stack until the outer expression releases them.
  if (!expr_push_operator(p, EXPR_MARK_GROUP) || !expr_parse_expression(p)) return false;
  expr_skip_space(s);
  // The inner parse returns at ')', ',' or the end of text; only ')' closes a group, so a comma or
  // the end of text here is ERR_EXPR_RIGHT_BRACKET.
  if (current(s) != ')') return expr_parse_fail(p, ERR_EXPR_RIGHT_BRACKET);
  ++s.pos;
  expr_pop_operator(p);
  return true;
}

// The operand after one or more .NOT.s (the first already read). A chain is
// counted, not recursed into: user text can hold any number of them, and each
// one costs a place on the operator stack like a nesting level.
bool scan_negated(ExprParser& p) {
  ExprScanner& s = p.scan;
  const ExprFunctionRow& not_row = row_of(ROW_NOT);
  int32_t nots = 1;
  for (;;) {
    while (current(s) == ' ') ++s.pos;
    if (!expr_text_starts(s, s.pos, not_row.name, not_row.name_length)) break;
    // Room for every .NOT. is checked while counting, so a chain longer than the stack fails with
    // ERR_MEMORY before any operand is scanned.
    if (p.operators.count + nots >= static_cast<int32_t>(p.operators.items.size()))
      return expr_parse_fail(p, ERR_MEMORY);
    s.pos += not_row.name_length;
    ++nots;
  }
  // The operand is scanned first and the .NOT.s are pushed after it, so they wait like a pending
  // operator. With priority 5 they stay below comparisons: .NOT. A = B scans A, pushes .NOT., and
  // '=' (6) does not release it, giving A B = .NOT.
  if (!scan_token(p)) return false;
  for (int32_t i = 0; i < nots; ++i)
    if (!expr_push_operator(p, ROW_NOT)) return false;
  return true;
}

// .TRUE. .T. .FALSE. .F. .NOT.; false with no error when none of them is there.
bool scan_dotted_word(ExprParser& p, bool& matched) {
  ExprScanner& s = p.scan;
  matched = false;
  // Only rows ROW_TRUE to ROW_NOT are tried, so that range must hold just the dotted words; the
  // first name that starts the text wins.
  for (int32_t row = ROW_TRUE; row <= ROW_NOT; ++row) {
    const ExprFunctionRow& r = row_of(row);
    if (!expr_text_starts(s, s.pos, r.name, r.name_length)) continue;
    matched = true;
    s.pos += r.name_length;
    if (row != ROW_NOT) return emit_constant_op(p, row, 0, 4);
    // .NOT. is no operand itself; scan_negated reads the operand it applies to.
    return scan_negated(p);
  }
  return true;
}

bool scan_string(ExprParser& p) {
  ExprScanner& s = p.scan;
  char open = current(s);
  // A '[' string closes with ']' and a quoted one with the same quote; there is no escape, so a
  // string cannot hold its own closing character.
  char close = open == '[' ? ']' : open;
  int32_t start = s.pos + 1;
  int32_t end = start;
  while (end < s.length && s.text[end] != close) ++end;
  if (end >= s.length) return expr_parse_fail(p, ERR_EXPR_STRING);
  int32_t length = end - start;
  // Only the bytes between the delimiters are stored: for 'AB' at position 3, start is 4, end 6,
  // length 2, and scanning resumes at 7. An empty string stores nothing but still gets an offset.
  int32_t offset = expr_add_constant(p, s.text + start, length);
  if (offset < 0) return false;
  s.pos = end + 1;
  return emit_constant_op(p, ROW_STRING, offset, length);
}

// A point inside a number ends it when .AND., .OR. or .NOT. starts there, or
// when a letter follows it (as in 5.T.); the point then belongs to what follows.
bool point_ends_number(const ExprScanner& s, int32_t pos) {
  // Examples: in 5.AND.X the point starts .AND., so the number is 5; in 5.T. a letter follows; in
  // 1.5 the digit keeps the point in the number.
  return expr_text_starts(s, pos, ".AND.", 5) || expr_text_starts(s, pos, ".OR.", 4) ||
         expr_text_starts(s, pos, ".NOT.", 5) || is_letter(at(s, pos + 1));
}

// Scans a number constant. `is_number` false (no error) when a letter follows,
// so that the caller scans the text again as a name.
bool scan_number(ExprParser& p, bool& is_number) {
  ExprScanner& s = p.scan;
  int32_t start = s.pos;
  int32_t i = start;
  int32_t digits = 0;
  // A leading sign belongs to the number, so in A - -1 the first '-' is the operator and -1 the
  // constant.
  if (at(s, i) == '+' || at(s, i) == '-') ++i;
  for (;;) {
    char c = at(s, i);
    if (is_digit(c)) {
      ++digits;
      ++i;
    } else if (c == '.' && !point_ends_number(s, i)) {
      ++i;
    } else {
      break;
    }
  }
  // When a letter follows, the position stays put and nothing is emitted, so scan_token can rescan
  // the same text as a name.
  is_number = !is_letter(at(s, i));
  if (!is_number) return true;
  // Text with no digit, such as a sign or point alone, is ERR_EXPR_VALUE, as is text over
  // NUMBER_MAX_TEXT characters.
  if (digits == 0 || i - start > NUMBER_MAX_TEXT) return expr_parse_fail(p, ERR_EXPR_VALUE);
  double value = text_to_double(s.text + start, i - start);
  // The value is stored as a raw 8-byte double, which is also the operation's length.
  int32_t offset = expr_add_constant(p, &value, sizeof value);
  if (offset < 0) return false;
  s.pos = i;
  return emit_constant_op(p, ROW_NUMBER, offset, 8);
}

int32_t scan_ident(ExprScanner& s) {
  int32_t start = s.pos;
  while (s.pos < s.length && is_ident_char(static_cast<unsigned char>(s.text[s.pos]))) ++s.pos;
  return s.pos - start;
}

int32_t field_row(int32_t type) {
  // Only codes 1 to 255 are looked up, so narrowing to char loses nothing; any other code has no
  // row.
  const FieldTypeInfo* info =
      type > 0 && type < 256 ? field_type_info(static_cast<char>(type)) : nullptr;
  if (info == nullptr) return -1;
  // The row follows the type's expression type, with memo character types getting the memo row;
  // any other expression type gives -1, which the caller reports as ERR_EXPR_TYPE.
  switch (info->expr_type) {
    case 'C':
      return info->memo ? ROW_FIELD_MEMO : ROW_FIELD_REF;
    case 'L':
      return ROW_FIELD_LOGICAL;
    case 'D':
      return ROW_FIELD_DATE;
    case 'N':
      return ROW_FIELD_NUMERIC;
    default:
      return -1;
  }
}

// The field named at the scanner's position, in `table`.
bool scan_field(ExprParser& p, Table* table) {
  ExprScanner& s = p.scan;
  int32_t start = s.pos;
  int32_t length = scan_ident(s);
  // An empty name or one longer than FIELD_NAME_MAX fails before lookup, naming the scanned text.
  if (length == 0 || length > FIELD_NAME_MAX)
    return expr_parse_fail(p, ERR_EXPR_VALUE, s.text + start, length);
  char name[FIELD_NAME_MAX + 1] = {};
  std::memcpy(name, s.text + start, static_cast<size_t>(length));
  FieldDesc* field = field_by_name(table, name);
  if (field == nullptr) return expr_parse_fail(p, ERR_FIELD_NAME, name);
  int32_t row = field_row(field->type);
  if (row < 0) return expr_parse_fail(p, ERR_EXPR_TYPE, name);
  ExprOp* op = expr_parser_add_op(p, row);
  if (op == nullptr) return false;
  // The operation is bound at compile time to this table's record buffer and the field's byte
  // offset in it.
  op->field = field;
  op->operand.record = &table->record;
  op->aux = field->offset;
  // Memo fields take their length from the settings, with a negative setting counting as 0; dates
  // are 8 bytes; other fields keep their stored length.
  if (row == ROW_FIELD_MEMO)
    op->length = p.settings->memo_expr_length < 0 ? 0 : p.settings->memo_expr_length;
  else if (row == ROW_FIELD_DATE)
    op->length = 8;
  else
    op->length = field->length;
  return true;
}

Table* alias_table(ExprParser& p, const char* name, int32_t length) {
  // A name too long to be an alias is treated as no alias, so the caller falls back to a field
  // name.
  if (length > FIELD_NAME_MAX) return nullptr;
  char alias[FIELD_NAME_MAX + 1] = {};
  std::memcpy(alias, name, static_cast<size_t>(length));
  return table_by_alias(p.settings, alias);
}

// A name: a function call, alias.field, alias->field or a field of the table.
bool scan_name(ExprParser& p) {
  ExprScanner& s = p.scan;
  int32_t start = s.pos;
  int32_t length = scan_ident(s);
  // Nothing identifier-like is here, so the error names the one offending character.
  if (length == 0) return expr_parse_fail(p, ERR_EXPR_VALUE, s.text + start, 1);
  const char* name = s.text + start;
  // Spaces may stand between a name and '(' or '->', so UPPER (X) is still a call.
  expr_skip_space(s);
  char c = current(s);
  if (c == '(') return expr_parse_call(p, name, length);
  if (c == '.') {
    // name.field applies only when name is an open alias; otherwise the point is left for
    // parse_operator, as in X.AND.Y.
    if (Table* other = alias_table(p, name, length)) {
      ++s.pos;
      return scan_field(p, other);
    }
  } else if (c == '-' && at(s, s.pos + 1) == '>') {
    Table* other = alias_table(p, name, length);
    // Unlike the point form, '->' requires an alias, so an unknown one is ERR_EXPR_DATA_FILE.
    if (other == nullptr) return expr_parse_fail(p, ERR_EXPR_DATA_FILE, name, length);
    s.pos += 2;
    expr_skip_space(s);
    return scan_field(p, other);
  }
  // Rewinds past the spaces skipped above, so scan_field reads the name again from its start as a
  // field of the parser's own table.
  s.pos = start;
  return scan_field(p, p.table);
}

// One operand (with the .NOT. operators before it).
bool scan_token(ExprParser& p) {
  ExprScanner& s = p.scan;
  while (current(s) == ' ') ++s.pos;
  char c = current(s);
  if (c == '(') return scan_group(p);
  // When no dotted word matches, the point falls through to the number test below, as in .5.
  if (c == '.') {
    bool matched = false;
    if (!scan_dotted_word(p, matched)) return false;
    if (matched) return true;
  }
  if (c == '\'' || c == '"' || c == '[') return scan_string(p);
  // A sign or point may open a number; when scan_number finds a letter instead, scanning goes on
  // to the name test.
  if (is_digit(c) || c == '-' || c == '+' || c == '.') {
    bool is_number = false;
    if (!scan_number(p, is_number)) return false;
    if (is_number) return true;
  }
  // The end of text is excluded, so a missing operand, as in A+, fails with ERR_EXPR_VALUE.
  if (c != '\0' && is_ident_char(static_cast<unsigned char>(c))) return scan_name(p);
  return expr_parse_fail(p, ERR_EXPR_VALUE, s.text + s.pos, 1);
}

// The operator at the position: its row, PARSE_END, or PARSE_ERROR.
int32_t parse_operator(ExprParser& p) {
  ExprScanner& s = p.scan;
  expr_skip_space(s);
  char c = current(s);
  // ')' and ',' are not consumed; the caller that opened the group or argument list checks them
  // and steps over them.
  if (c == '\0' || c == ')' || c == ',') return PARSE_END;
  // The first operator name that starts the text wins, so a longer name must come before any name
  // that is its prefix (>= before >, <> and <= before <). Nameless variant rows are skipped, so
  // only a named row is returned.
  for (int32_t row = ROW_FIRST_OPERATOR; row <= ROW_LAST_OPERATOR; ++row) {
    const ExprFunctionRow& r = row_of(row);
    if (r.name == nullptr || !expr_text_starts(s, s.pos, r.name, r.name_length)) continue;
    s.pos += r.name_length;
    return row;
  }
  expr_parse_fail(p, ERR_EXPR_OPERATOR, s.text + s.pos, 1);
  return PARSE_ERROR;
}

}  // namespace

bool expr_parse_fail(ExprParser& p, ErrorCode code, const char* name, int32_t name_length) {
  // Only the first error is kept; later failures return false without changing the code or the
  // name.
  if (p.error != 0) return false;
  p.error = code;
  p.error_name[0] = '\0';
  if (name != nullptr) {
    // A negative length means a NUL-terminated name; longer names are cut to fit error_name with
    // its NUL.
    size_t n = name_length < 0 ? std::strlen(name) : static_cast<size_t>(name_length);
    if (n >= sizeof p.error_name) n = sizeof p.error_name - 1;
    std::memcpy(p.error_name, name, n);
    p.error_name[n] = '\0';
  }
  return false;
}

ExprOp* expr_parser_ops(ExprParser& p) { return static_cast<ExprOp*>(p.settings->value_stack); }

ExprOp* expr_parser_add_op(ExprParser& p, int32_t row) {
  // When full, the list grows with ten spare operations: with 5 operations, room for 6 is needed
  // and 16 are reserved.
  size_t needed = (static_cast<size_t>(p.op_count) + 1) * sizeof(ExprOp);
  if (needed > p.settings->value_stack_size) {
    size_t wanted = (static_cast<size_t>(p.op_count) + 11) * sizeof(ExprOp);
    // buffer_reserve takes a 32-bit size, so a larger request fails as ERR_MEMORY.
    if (wanted > UINT32_MAX ||
        buffer_reserve(p.settings, &p.settings->value_stack, &p.settings->value_stack_size,
                       static_cast<uint32_t>(wanted)) != 0) {
      expr_parse_fail(p, ERR_MEMORY);
      return nullptr;
    }
  }
  // The list is reached through value_stack after buffer_reserve, which is given that pointer's
  // address; an ExprOp pointer taken before a call here may no longer point into the current list.
  ExprOp* op = expr_parser_ops(p) + p.op_count++;
  // Zeroing leaves every field the caller does not set at 0.
  std::memset(static_cast<void*>(op), 0, sizeof *op);
  op->row = row;
  return op;
}

bool expr_push_operator(ExprParser& p, int32_t entry) {
  // Each group, argument list or pending operator takes one entry, so this fixed capacity bounds
  // nesting depth.
  if (p.operators.count >= static_cast<int32_t>(p.operators.items.size()))
    return expr_parse_fail(p, ERR_MEMORY);
  p.operators.items[static_cast<size_t>(p.operators.count++)] = entry;
  return true;
}

int32_t expr_top_operator(const ExprParser& p) {
  return p.operators.count == 0 ? EXPR_MARK_EMPTY
                                : p.operators.items[static_cast<size_t>(p.operators.count - 1)];
}

int32_t expr_pop_operator(ExprParser& p) {
  if (p.operators.count == 0) return EXPR_MARK_EMPTY;
  return p.operators.items[static_cast<size_t>(--p.operators.count)];
}

int32_t expr_add_constant(ExprParser& p, const void* bytes, int32_t length) {
  if (length < 0 || p.constants.used + length > EXPR_CONSTANTS_SIZE) {
    expr_parse_fail(p, ERR_MEMORY);
    return -1;
  }
  // Offsets are unaligned byte positions, so a stored double is read back by copying, as
  // expr_parse_call does.
  int32_t offset = p.constants.used;
  if (length > 0)
    std::memcpy(p.constants.bytes.data() + offset, bytes, static_cast<size_t>(length));
  p.constants.used += length;
  return offset;
}

void expr_skip_space(ExprScanner& s) {
  while (s.pos < s.length && static_cast<unsigned char>(s.text[s.pos]) >= 1 &&
         static_cast<unsigned char>(s.text[s.pos]) <= 32)
    ++s.pos;
}

bool expr_text_starts(const ExprScanner& s, int32_t pos, const char* name, int32_t name_length) {
  // Fails when the name would run past the scanned length, so no byte beyond it is read.
  if (pos < 0 || s.length - pos < name_length) return false;
  for (int32_t i = 0; i < name_length; ++i)
    if (upper_ascii(s.text[pos + i]) != upper_ascii(name[i])) return false;
  return true;
}

bool expr_parse_expression(ExprParser& p) {
  for (;;) {
    // Operands and operators alternate: each pass reads one operand, then one operator or the end
    // of the sub-expression.
    if (!scan_token(p)) return false;
    int32_t row = parse_operator(p);
    if (row == PARSE_ERROR) return false;
    if (row == PARSE_END) {
      // All pending operators down to the nearest group marker, or the bottom, are emitted; chain
      // markers go out with the operator above them.
      while (expr_top_operator(p) >= 0)
        if (!emit_operator(p, expr_pop_operator(p))) return false;
      return true;
    }
    // Pending operators of equal or higher priority are released first, making equal priorities
    // left-associative: A-B+C gives A B - C +, while A+B*C keeps '+' waiting under '*' (8 over 7)
    // and gives A B C * +.
    while (expr_top_operator(p) >= 0) {
      int32_t top = expr_top_operator(p);
      if (row_of(top).priority < row_of(row).priority) break;
      // A repeated n-ary operator is not emitted: the pending one becomes a chain marker and the
      // new one is pushed above it, so A .OR. B .OR. C becomes a single .OR. of three operands.
      if (row_of(top).code == row_of(row).code && row_of(row).param_count < 0) {
        p.operators.items[static_cast<size_t>(p.operators.count - 1)] = EXPR_MARK_CHAIN;
        break;
      }
      if (!emit_operator(p, expr_pop_operator(p))) return false;
    }
    if (!expr_push_operator(p, row)) return false;
  }
}
