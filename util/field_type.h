/* Field types: what a record may hold in a field of each type letter.
 *
 * A dBASE record keeps every value as text of its field's fixed width. Number fields
 * (N, F) hold right-aligned decimal text, date fields (D) eight digits CCYYMMDD, logic
 * fields (L) one of T, F, Y, N, ? or a blank; a value outside these forms is one no reader
 * of the file can take back. */
#ifndef VEXA_UTIL_FIELD_TYPE_H
#define VEXA_UTIL_FIELD_TYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the `length` bytes at `value` may stand in a field of type `type` (either case),
 * else 0. N and F: digits, signs, decimal points and blanks, or only '*' (a number too
 * wide for its field, as the engine writes one); D: eight digits or eight blanks. Other
 * types hold any bytes. */
int field_value_allowed(char type, const char *value, int32_t length);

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
int32_t field_value_from_text(char type, int32_t width, int32_t decimals, const char *text, char *out);

#ifdef __cplusplus
}
#endif

#endif
