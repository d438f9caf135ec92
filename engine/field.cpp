// Field access on the record buffer: lookup, raw and typed values, copies.
#include "engine/table_impl.h"
#include "engine/field.h"

#include <algorithm>
#include <cstring>

#include "util/convert.h"
#include "util/words.h"
#include "util/date.h"
#include "util/field_type.h"

namespace {
// True while an error is pending on the table's settings (a negative code); the writers below then
// return without touching the record.
bool failed(const FieldDesc* f) { return f->table->settings->error < 0; }
}  // namespace

// Only codes 1..255 are passed on as a type character, so an out-of-range int is never cut down to
// a char that happens to look like a memo type.
bool field_is_memo_type(int32_t type) {
  return type > 0 && type < 256 && field_type_is_memo(static_cast<char>(type));
}

// Gives a 1-based position: 0 for a null table, and -1 while an error is pending or when no field
// matches. The name is cut at 256 bytes, trimmed on the right and upper-cased before an exact
// compare, so "name  " finds NAME.
int32_t field_number(Table* t, const char* name) {
  if (t == nullptr) return 0;
  EngineSettings* s = t->settings;
  if (s->error < 0) return -1;
  char wanted[256];
  if (name != nullptr) {
    bounded_copy(wanted, name, sizeof wanted);
    trim_right(wanted, sizeof wanted);
    ascii_upper(wanted);
    for (int32_t i = 0; i < t->field_count; i++) {
      if (std::strcmp(t->fields[i].name, wanted) == 0) return i + 1;
    }
  }
  // The error is reported only when report_field_name is set; the result is -1 either way.
  if (s->report_field_name) engine_error(s, ERR_FIELD_NAME, name);
  return -1;
}

FieldDesc* field_by_name(Table* t, const char* name) {
  const int32_t n = field_number(t, name);
  // Both 0 and -1 from field_number give null here.
  return n > 0 ? &t->fields[n - 1] : nullptr;
}

FieldDesc* field_by_number(Table* t, int32_t n) {
  if (t == nullptr || n < 1 || n > t->field_count) return nullptr;
  return &t->fields[n - 1];
}

int32_t field_length(const FieldDesc* f) { return f->length; }

char* field_ptr(const FieldDesc* f) { return f->table->record + f->offset; }

// Marks the table changed before handing out the pointer; code that writes through field_ptr
// instead leaves the change unmarked.
char* field_ptr_write(FieldDesc* f) {
  f->table->changed = 1;
  return field_ptr(f);
}

void field_assign(FieldDesc* f, const char* text, int32_t length) {
  if (failed(f)) return;
  char* out = field_ptr_write(f);
  // The length is clamped to 0..field length and the rest is blank-filled: with a field of 5, text
  // "ab" of length 2 gives "ab   ", and length 8 keeps the first 5 bytes.
  const int32_t n = text == nullptr ? 0 : std::clamp(length, 0, f->length);
  if (n > 0) std::memcpy(out, text, n);
  std::memset(out + n, ' ', f->length - n);
}

void field_assign_str(FieldDesc* f, const char* text) {
  field_assign(f, text, text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text)));
}

int32_t field_copy_out(const FieldDesc* f, char* buffer, int32_t size) {
  if (size <= 0) return 0;
  // At most size-1 bytes are copied so the NUL always fits; the return is the count copied.
  const int32_t n = std::min(f->length, size - 1);
  std::memcpy(buffer, field_ptr(f), n);
  buffer[n] = '\0';
  return n;
}

const char* field_text(FieldDesc* f) {
  EngineSettings* s = f->table->settings;
  if (s->error < 0) return nullptr;
  if (buffer_reserve(s, &s->field_text_buffer, &s->field_text_size,
                     static_cast<uint32_t>(f->length) + 1) != 0) {
    return nullptr;
  }
  std::memcpy(s->field_text_buffer, field_ptr(f), f->length);
  s->field_text_buffer[f->length] = '\0';
  return s->field_text_buffer;
}

double field_get_double(const FieldDesc* f) {
  if (field_type_value_kind(f->type) == FIELD_VALUE_DATE) return vexadate(field_ptr(f));
  return text_to_double(field_ptr(f), f->length);
}

void field_put_double(FieldDesc* f, double value) {
  if (failed(f)) return;
  char* out = field_ptr_write(f);
  if (field_type_value_kind(f->type) == FIELD_VALUE_DATE) {
    // A day number above the int32 range becomes 0 before the cast.
    const double day = value > 2147483647.0 ? 0.0 : value;
    vexadate_assign(out, static_cast<int32_t>(day));
    return;
  }
  std::memset(out, ' ', f->length);
  vexadtoa(value, out, f->length, f->decimals);
}

int32_t field_get_long(const FieldDesc* f) {
  if (field_type_value_kind(f->type) == FIELD_VALUE_DATE) return vexadate(field_ptr(f));
  return vexaatol(field_ptr(f), f->length);
}

void field_put_long(FieldDesc* f, int32_t value) {
  if (failed(f)) return;
  if (field_type_value_kind(f->type) == FIELD_VALUE_DATE) {
    vexadate_assign(field_ptr_write(f), value);
  } else if (f->decimals > 0) {
    // With decimals the number goes through the double path so the decimals are formatted.
    field_put_double(f, value);
  } else {
    vexaltoa_n(value, field_ptr_write(f), f->length);
  }
}

void field_copy(FieldDesc* to, const FieldDesc* from) {
  if (failed(to)) return;
  const bool same_shape = from->length == to->length && from->decimals == to->decimals;
  switch (field_copy_rule(static_cast<char>(to->type), static_cast<char>(from->type), same_shape)) {
    case FIELD_COPY_TEXT:
      // field_assign pads or cuts the source bytes to the destination's length.
      field_assign(to, field_ptr(from), from->length);
      break;
    case FIELD_COPY_BYTES:
      std::memcpy(field_ptr_write(to), field_ptr(from), to->length);
      break;
    case FIELD_COPY_NUMBER:
      field_put_double(to, field_get_double(from));
      break;
    case FIELD_COPY_NONE:
      break;
  }
}
