// Field access on a table's record buffer: lookup, typed getters and setters in the dBASE
// text encodings (right-aligned numbers, CCYYMMDD dates, one-character logicals,
// blank-padded text), field-to-field copies and the library's date picture. Nothing
// here talks to the server. Every access stays inside the field's bytes, which lie
// inside the record (checked when the handle was built).
#include <cstring>
#include <string>

#include "util/vexaerr.h"
#include "client/handles.h"
#include "client/transport.h"
#include "util/date.h"
#include "util/codepage.h"
#include "util/convert.h"
#include "util/field_type.h"

using namespace vexa_client;

namespace {

constexpr const char* RAW_DATE_PICTURE = "CCYYMMDD";
char default_date_format[20] = "CCYYMMDD";
// The text vexaStr and vexaValue hand out; grows for long fields.
std::string field_buffer;

bool dates_formatted() { return std::strcmp(default_date_format, RAW_DATE_PICTURE) != 0; }

bool is_date(const ClientField* field) {
  return field_type_value_kind(field->type) == FIELD_VALUE_DATE;
}

char* bytes(const ClientField* f) { return f->table->record + f->offset; }

void mark_changed(const ClientField* f) { f->table->changed = 1; }

// Writes text into the field, cut to its length, blank-padded.
void put_padded(const ClientField* f, const char* text, size_t n) {
  if (n > f->length) n = f->length;
  std::memset(bytes(f), ' ', f->length);
  std::memcpy(bytes(f), text, n);
}

// The field's first 8 bytes as a CCYYMMDD text (blank-padded when the field is shorter).
std::string date_text(const ClientField* f) {
  std::string d(bytes(f), f->length < 8 ? f->length : 8);
  d.resize(8, ' ');
  return d;
}

void put_day_number(const ClientField* f, int32_t day_number) {
  char date[8];
  vexadate_assign(date, day_number);
  put_padded(f, date, sizeof date);
}

// The value kind of a field's type; a letter no row describes is read as text.
FieldValueKind kind_of(const ClientField* f) {
  const FieldTypeInfo* t = field_type_info(static_cast<char>(f->type));
  return t ? t->value : FIELD_VALUE_TEXT;
}

bool typed(const ClientField* f) {
  const FieldValueKind k = kind_of(f);
  return k == FIELD_VALUE_NUMBER || k == FIELD_VALUE_DATE || k == FIELD_VALUE_LOGIC;
}

// Writes the stored form `value` (the field's length) when the call produced one (code 0);
// otherwise the field is left as it was and the code goes to vexa_errno.
void put_stored(const ClientField* f, int32_t code, const char* value) {
  if (code != 0) {
    vexa_errno = code;
    return;
  }
  mark_changed(f);
  std::memcpy(bytes(f), value, f->length);
}

// Writes the field's length of bytes at `value` when its type allows them (a number, date
// or logic value another field held), else refuses them with ERR_FIELD_VALUE.
void put_allowed(const ClientField* f, const char* value) {
  const bool ok = field_value_allowed(static_cast<char>(f->type), value, f->length) != 0;
  put_stored(f, ok ? 0 : ERR_FIELD_VALUE, value);
}

// The number in the form its N or F field stores, or the refusal of one that does not fit.
void put_number(const ClientField* f, double value) {
  std::string stored(f->length + 1u, '\0');
  const int32_t code =
      field_value_from_number(static_cast<char>(f->type), f->length,
                              static_cast<int8_t>(f->decimals), value, stored.data());
  put_stored(f, code, stored.data());
}

// The field of an open table by the table's alias; null with "table not opened" or
// "Unrecognized field name" in vexa_errno.
ClientField* field_by_alias(const char* alias, const char* field) {
  ClientTable* t = find_by_alias(alias);
  if (!t) {
    vexa_errno = ERR_NOT_OPEN;
    return nullptr;
  }
  ClientField* f = vexaField(t, field);
  if (!f) vexa_errno = ERR_FIELD_NAME;
  return f;
}

}  // namespace

extern "C" {

int vexaField_number(const ClientTable* table, const char* name) {
  if (!table || !name || !table->fields) return -1;
  char wanted[16] = {};
  std::strncpy(wanted, name, sizeof wanted - 1);
  vexaupper(wanted);
  for (int32_t i = 0; i < table->nfields; i++)
    if (std::strncmp(table->fields[i].name, wanted, sizeof wanted) == 0) return i + 1;
  return -1;
}

ClientField* vexaField(const ClientTable* table, const char* name) {
  int j = vexaField_number(table, name);
  return j < 0 ? nullptr : &table->fields[j - 1];
}

ClientField* vexaField_j(const ClientTable* table, int j) {
  if (!table || !table->fields || j < 1 || j > table->nfields) return nullptr;
  return &table->fields[j - 1];
}

char* vexaPtr(const ClientField* field) { return field ? bytes(field) : nullptr; }
const char* vexaName(const ClientField* field) { return field ? field->name : nullptr; }
unsigned vexaLen(const ClientField* field) { return field ? field->length : 0; }
int vexaDecimals(const ClientField* field) {
  return field ? static_cast<int8_t>(field->decimals) : 0;
}
int vexaType(const ClientField* field) {
  if (!field) return 0;
  return field->type == 'F' ? 0 : field->type;
}

const char* vexaStr(const ClientField* field) {
  if (!field) return nullptr;
  if (is_date(field) && dates_formatted()) {
    std::string picture(default_date_format);
    field_buffer.assign(picture.size() + 1, '\0');
    date_format(date_text(field).c_str(), field_buffer.data(), picture.data());
    vexaupper(default_date_format);  // the stored picture reads in upper case from now on
    return field_buffer.c_str();
  }
  field_buffer.assign(bytes(field), field->length);
  return field_buffer.c_str();
}

int32_t vexaLong(const ClientField* field) {
  if (!field) return -1;
  if (is_date(field)) return vexadate(date_text(field).c_str());
  return vexaatol(bytes(field), field->length);
}

double vexaDouble(const ClientField* field) {
  if (!field) return -1.0;
  if (is_date(field)) return vexadate(date_text(field).c_str());
  return vexaatod(bytes(field), field->length);
}

int vexaDouble2(const ClientField* field, double* result) {
  double v = vexaDouble(field);
  if (result) *result = v;
  return 0;
}

int vexaChar(const ClientField* field) {
  return field ? static_cast<unsigned char>(bytes(field)[0]) : -1;
}

void vexaAssign_n(ClientField* field, const char* text, int n) {
  if (!field) return;
  vexa_errno = 0;
  if (!text || n < 0) n = 0;
  size_t len = strnlen(text ? text : "", static_cast<size_t>(n));
  if (is_date(field) && dates_formatted()) {
    std::string picture(default_date_format);
    std::string input(text ? text : "", len);
    char date[9];
    vexadate_init(date, input.c_str(), picture.data());
    const bool ok = field->length == 8 && field_value_allowed('D', date, 8) != 0;
    return put_stored(field, ok ? 0 : ERR_VALUE_DATE, date);
  }
  if (typed(field)) {
    // Numbers, dates and logic values are taken whole in their stored form, or refused:
    // never cut into another value.
    std::string input(text ? text : "", len);
    std::string stored(field->length + 1u, '\0');
    const int32_t code =
        field_value_from_text(static_cast<char>(field->type), field->length,
                              static_cast<int8_t>(field->decimals), input.c_str(), stored.data());
    return put_stored(field, code, stored.data());
  }
  mark_changed(field);
  put_padded(field, text ? text : "", len);
}

void vexaAssign(ClientField* field, const char* text) {
  vexaAssign_n(field, text, text ? static_cast<int>(std::strlen(text)) : 0);
}

void vexaAssign_long(ClientField* field, int32_t value) {
  if (!field) return;
  vexa_errno = 0;
  if (is_date(field)) {
    mark_changed(field);
    return put_day_number(field, value);
  }
  if (kind_of(field) == FIELD_VALUE_NUMBER) return put_number(field, value);
  mark_changed(field);
  if (field->decimals > 0) return vexaAssign_double(field, value);
  std::string text(field->length + 1u, '\0');
  vexaltoa(value, text.data(), field->length);
  std::memcpy(bytes(field), text.data(), field->length);
}

void vexaAssign_double(ClientField* field, double value) {
  if (!field) return;
  vexa_errno = 0;
  if (is_date(field)) {
    mark_changed(field);
    return put_day_number(field, static_cast<int32_t>(value));
  }
  if (kind_of(field) == FIELD_VALUE_NUMBER) return put_number(field, value);
  mark_changed(field);
  std::string text(field->length + 1u, '\0');
  vexadtoa(value, text.data(), field->length, field->decimals);
  std::memcpy(bytes(field), text.data(), field->length);
}

void vexaAssign_char(ClientField* field, int c) {
  if (!field || field->length == 0) return;
  vexa_errno = 0;
  if (typed(field)) {
    std::string value(bytes(field), field->length);
    value[0] = static_cast<char>(c);
    return put_allowed(field, value.data());
  }
  mark_changed(field);
  bytes(field)[0] = static_cast<char>(c);
}

void vexaAssign_field(ClientField* destination, const ClientField* source) {
  if (!destination || !source) return;
  vexa_errno = 0;
  const ClientField* d = destination;
  const ClientField* s = source;
  const bool same_shape = s->length == d->length && s->decimals == d->decimals;
  switch (field_copy_rule(d->type, s->type, same_shape)) {
    case FIELD_COPY_TEXT:
      vexaAssign_n(destination, std::string(bytes(s), s->length).c_str(), s->length);
      break;
    case FIELD_COPY_BYTES: {
      if (field_type_info(d->type)->value == FIELD_VALUE_LOGIC) {
        if (s->length == 0 || d->length == 0) break;
        std::string value(bytes(d), d->length);
        value[0] = bytes(s)[0];
        put_allowed(d, value.data());
        break;
      }
      std::string value(bytes(s), s->length);
      value.resize(d->length, ' ');
      put_allowed(d, value.data());
      break;
    }
    case FIELD_COPY_NUMBER:
      vexaAssign_double(destination, vexaDouble(source));
      break;
    case FIELD_COPY_NONE:
      break;
  }
}

void vexaBlank(ClientTable* table) {
  if (table && table->record) std::memset(table->record, ' ', static_cast<size_t>(table->reclen));
}

const char* vexaSetDateFormat(const char* picture) {
  if (picture) {
    std::memset(default_date_format, 0, sizeof default_date_format);
    std::strncpy(default_date_format, picture, sizeof default_date_format - 1);
  }
  return default_date_format;
}

void vexaReplaceField(const char* alias, const char* field, const void* value, int kind) {
  ClientField* f = field_by_alias(alias, field);
  if (!f) return;
  if (!value) {
    vexa_errno = ERR_PARAMETER;
    return;
  }
  switch (kind) {
    case 0:
      vexaAssign(f, static_cast<const char*>(value));
      break;
    case 1: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      vexaAssign_long(f, v);
      break;
    }
    case 2: {
      double v;
      std::memcpy(&v, value, sizeof v);
      vexaAssign_double(f, v);
      break;
    }
    default:
      break;
  }
}

void vexaReplace(const char* alias, const char* field, const char* text) {
  vexaReplaceField(alias, field, text, 0);
}
void vexaReplaceLong(const char* alias, const char* field, int32_t value) {
  vexaReplaceField(alias, field, &value, 1);
}
void vexaReplaceDouble(const char* alias, const char* field, double value) {
  vexaReplaceField(alias, field, &value, 2);
}

const char* vexaValue(const char* alias, const char* field) {
  ClientField* f = field_by_alias(alias, field);
  return f ? vexaStr(f) : nullptr;
}
int32_t vexaLongValue(const char* alias, const char* field) {
  ClientField* f = field_by_alias(alias, field);
  return f ? vexaLong(f) : 0;
}
double vexaDoubleValue(const char* alias, const char* field) {
  ClientField* f = field_by_alias(alias, field);
  return f ? vexaDouble(f) : 0.0;
}

}  // extern "C"
