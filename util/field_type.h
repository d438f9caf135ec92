/* Field types: one row per type letter, and what a record may hold in a field of each.
 *
 * A dBASE record keeps every value as text of its field's fixed width. Number fields
 * (N, F) hold right-aligned decimal text, date fields (D) eight digits CCYYMMDD, logic
 * fields (L) one of T, F, Y, N, ? or a blank; memo fields (M, G, B) the number of the
 * value's first block in the memo file. A value outside these forms is one no reader of
 * the file can take back.
 *
 * Everything that depends on a field's type letter asks this table: the record codec,
 * field access and copies, the expression compiler, the client library, the scripts, the
 * gateways, the grid and the designer. A new type is one new row in field_type.cpp. */
#ifndef VEXA_UTIL_FIELD_TYPE_H
#define VEXA_UTIL_FIELD_TYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a field's value is read and assigned. */
typedef enum FieldValueKind {
  FIELD_VALUE_TEXT = 1, /* C: the bytes as they stand, blank-padded */
  FIELD_VALUE_NUMBER,   /* N, F: right-aligned decimal text */
  FIELD_VALUE_DATE,     /* D: CCYYMMDD, or blanks */
  FIELD_VALUE_LOGIC,    /* L: one letter */
  FIELD_VALUE_MEMO      /* M, G, B: a block number; the value lives in the memo file */
} FieldValueKind;

typedef struct FieldTypeInfo {
  char letter;          /* upper case */
  const char* name;     /* the designer's name for the type, or NULL when it offers none */
  int32_t fixed_length; /* the length every field of the type has; 0: the definition's */
  int32_t max_length;   /* the longest definition (the fixed length for fixed types) */
  uint8_t wide_length;  /* 1: the descriptor keeps the length in two bytes (16 and 17) */
  uint8_t decimals;     /* 1: the definition's decimals count (descriptor byte 17) */
  uint8_t numeric;      /* 1: the value is a number */
  uint8_t memo;         /* 1: the record holds a memo block reference */
  char expr_type;       /* what the field gives in an expression: C, N, D or L; 0 none */
  char key_type;        /* the key type of an index on the field alone: C, N, D or L; 0 none */
  FieldValueKind value;
} FieldTypeInfo;

/* The row of `type` (either case), or NULL for a letter no row describes. An unknown
 * letter is read like C (two-byte length) and holds any bytes. */
const FieldTypeInfo* field_type_info(char type);

/* The rows in order (C, N, F, D, M, G, B, L; the named ones in the designer's order): index 0 ..
 * field_type_count() - 1; NULL outside. */
int32_t field_type_count(void);
const FieldTypeInfo* field_type_at(int32_t index);

/* 1 when `type` (either case) is a memo type (M, G, B), else 0. */
int field_type_is_memo(char type);

/* 1 when `type` (either case) holds a number (N, F), else 0. */
int field_type_is_numeric(char type);

/* The FieldValueKind of `type` (either case), or 0 for a letter no row describes. */
int field_type_value_kind(char type);

/* The length a field of `type` has when its definition gives `length`. */
int32_t field_type_length(char type, int32_t length);

/* How a value of a field of type `from` is copied into a field of type `to` (either case);
 * `same_shape` is 1 when both have the same length and decimals. */
typedef enum FieldCopyRule {
  FIELD_COPY_NONE = 0, /* the destination is left as it is */
  FIELD_COPY_TEXT,     /* the source's bytes as text, blank-padded or cut (to C) */
  FIELD_COPY_BYTES,    /* the source's bytes unchanged (D to D, L to L, N/F of one shape) */
  FIELD_COPY_NUMBER    /* the source read as a number and written in the destination's form */
} FieldCopyRule;
FieldCopyRule field_copy_rule(char to, char from, int same_shape);

/* 1 when the `length` bytes at `value` may stand in a field of type `type` (either case),
 * else 0: the one check of a stored value, which every writer of records applies.
 * N and F: decimal text with blanks around it (one sign right before the digits, at
 * least one digit, at most one decimal point), only blanks, or only '*' (a number too
 * wide for its field, as the engine writes one); D: eight digits naming a real day, or
 * eight blanks; L: one of T, F, Y, N, ? in either case, or a blank. Other types hold any
 * bytes. Readers do not apply it: a table holding other bytes still opens and reads. */
int field_value_allowed(char type, const char* value, int32_t length);

/* The bytes a field of `type` (either case), `width` and `decimals` stores for the text a
 * user typed, into out[width + 1] (NUL added); 0, or the error code of the refusal (out
 * is then undefined). Blanks around the text are dropped.
 * C: the text blank-padded; a text longer than the width is refused (ERR_VALUE_FIT).
 * N, F: an optional sign, digits and at most one decimal point with at most `decimals`
 *   digits after it (ERR_VALUE_NUMBER otherwise); stored right-aligned with exactly
 *   `decimals` digits after the point; a number whose digits do not fit the width is
 *   refused (ERR_VALUE_FIT), never cut. Empty stores blanks.
 * D: eight digits CCYYMMDD naming a real day, or empty for blanks (ERR_VALUE_DATE).
 * L: one of T, F, Y, N, ? in either case, stored in capitals, or empty for a blank
 *   (ERR_VALUE_LOGIC).
 * Any other type (memo block references, binary fields) is not typed: ERR_FIELD_TYPE.
 * What it stores passes field_value_allowed as well (else ERR_FIELD_VALUE). */
int32_t field_value_from_text(char type, int32_t width, int32_t decimals, const char* text,
                              char* out);

/* The bytes an N or F field of `width` and `decimals` stores for `value`, rounded to
 * `decimals` places, into out[width + 1]: 0, or the refusal of field_value_from_text
 * (ERR_VALUE_FIT for a number whose digits do not fit, never a cut or '*' text;
 * ERR_VALUE_NUMBER for an infinity or NaN; ERR_FIELD_TYPE for another type). */
int32_t field_value_from_number(char type, int32_t width, int32_t decimals, double value,
                                char* out);

#ifdef __cplusplus
}
#endif

#endif
