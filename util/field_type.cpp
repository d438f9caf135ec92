// The field type table and what a record may hold in a field of each type (see field_type.h).
#include "util/field_type.h"

#include <cstring>

#include "util/date.h"

namespace {

// In the order the designer offers the named ones. letter, name, fixed length, max length, wide
// length, decimals, numeric, memo, expression type, key type, value kind
constexpr FieldTypeInfo kTypes[] = {
    {'C', "Character", 0, 65535, 1, 0, 0, 0, 'C', 'C', FIELD_VALUE_TEXT},
    {'N', "Numeric", 0, 255, 0, 1, 1, 0, 'N', 'N', FIELD_VALUE_NUMBER},
    {'F', nullptr, 0, 255, 0, 1, 1, 0, 'N', 'N', FIELD_VALUE_NUMBER},
    {'D', "Date", 8, 8, 0, 0, 0, 0, 'D', 'D', FIELD_VALUE_DATE},
    // A memo field gives its text in an expression (as long as the settings allow).
    {'M', "Memo", 10, 10, 0, 0, 0, 1, 'C', 'C', FIELD_VALUE_MEMO},
    {'G', nullptr, 10, 10, 0, 0, 0, 1, 0, 0, FIELD_VALUE_MEMO},
    {'B', nullptr, 10, 10, 0, 0, 0, 1, 0, 0, FIELD_VALUE_MEMO},
    {'L', "Logic", 1, 1, 0, 0, 0, 0, 'L', 'L', FIELD_VALUE_LOGIC},
};
constexpr int32_t kTypeCount = static_cast<int32_t>(sizeof kTypes / sizeof kTypes[0]);

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool all_of(const char* value, int32_t length, bool (*ok)(char)) {
  for (int32_t i = 0; i < length; i++)
    if (!ok(value[i])) return false;
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' '; }
bool star(char c) { return c == '*'; }

// N, F: decimal text with blanks around it: at most one sign, right before the digits,
// at least one digit and at most one decimal point among them; or only '*' (a number
// too wide for its field, as the engine writes one). Blanks alone are an empty number.
bool number_allowed(const char* value, int32_t length) {
  if (length > 0 && all_of(value, length, star)) return true;
  int32_t i = 0;
  while (i < length && blank(value[i])) i++;
  if (i == length) return true;
  if (value[i] == '-' || value[i] == '+') i++;
  int32_t digits = 0, points = 0;
  for (; i < length && !blank(value[i]); i++) {
    if (digit(value[i]))
      digits++;
    else if (value[i] == '.' && points == 0)
      points++;
    else
      return false;
  }
  while (i < length && blank(value[i])) i++;
  return i == length && digits > 0;
}

// D: eight digits CCYYMMDD naming a real day, or eight blanks.
bool date_allowed(const char* value, int32_t length) {
  if (length != 8) return false;
  if (all_of(value, length, blank)) return true;
  if (!all_of(value, length, digit)) return false;
  const char text[9] = {value[0], value[1], value[2], value[3], value[4],
                        value[5], value[6], value[7], 0};
  return vexadate(text) > 0;
}

// L: one of T, F, Y, N, ? in either case, or a blank.
bool logic_allowed(const char* value, int32_t length) {
  return length == 1 && value[0] != 0 && std::strchr("TtFfYyNn? ", value[0]) != nullptr;
}

}  // namespace

extern "C" const FieldTypeInfo* field_type_info(char type) {
  const char letter = upper(type);
  for (const FieldTypeInfo& t : kTypes)
    if (t.letter == letter) return &t;
  return nullptr;
}

extern "C" int32_t field_type_count(void) { return kTypeCount; }

extern "C" const FieldTypeInfo* field_type_at(int32_t index) {
  return index >= 0 && index < kTypeCount ? &kTypes[index] : nullptr;
}

extern "C" int field_type_is_memo(char type) {
  const FieldTypeInfo* t = field_type_info(type);
  return t && t->memo ? 1 : 0;
}

extern "C" int field_type_is_numeric(char type) {
  const FieldTypeInfo* t = field_type_info(type);
  return t && t->numeric ? 1 : 0;
}

extern "C" int field_type_value_kind(char type) {
  const FieldTypeInfo* t = field_type_info(type);
  return t ? t->value : 0;
}

extern "C" int32_t field_type_length(char type, int32_t length) {
  const FieldTypeInfo* t = field_type_info(type);
  return t && t->fixed_length ? t->fixed_length : length;
}

extern "C" FieldCopyRule field_copy_rule(char to, char from, int same_shape) {
  const FieldTypeInfo* d = field_type_info(to);
  const FieldTypeInfo* s = field_type_info(from);
  if (!d) return FIELD_COPY_NONE;
  switch (d->value) {
    case FIELD_VALUE_TEXT:
      return FIELD_COPY_TEXT;
    case FIELD_VALUE_NUMBER:
      return s && s->value == FIELD_VALUE_NUMBER && same_shape ? FIELD_COPY_BYTES
                                                               : FIELD_COPY_NUMBER;
    case FIELD_VALUE_DATE:
    case FIELD_VALUE_LOGIC:
      return s && s->value == d->value ? FIELD_COPY_BYTES : FIELD_COPY_NONE;
    case FIELD_VALUE_MEMO:
      break;
  }
  return FIELD_COPY_NONE;
}

extern "C" int field_value_allowed(char type, const char* value, int32_t length) {
  if (value == nullptr || length < 0) return 0;
  const FieldTypeInfo* t = field_type_info(type);
  switch (t ? t->value : FIELD_VALUE_TEXT) {
    case FIELD_VALUE_NUMBER:
      return number_allowed(value, length) ? 1 : 0;
    case FIELD_VALUE_DATE:
      return date_allowed(value, length) ? 1 : 0;
    case FIELD_VALUE_LOGIC:
      return logic_allowed(value, length) ? 1 : 0;
    case FIELD_VALUE_TEXT:
    case FIELD_VALUE_MEMO:
      break;
  }
  return 1;
}
