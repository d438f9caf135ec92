/* Field types: what a record may hold in a field of each type letter.
 *
 * A dBASE record keeps every value as text of its field's fixed width. Number fields
 * (N, F) hold right-aligned decimal text, date fields (D) eight digits CCYYMMDD; a value
 * outside these forms is one no reader of the file can take back. */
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

#ifdef __cplusplus
}
#endif

#endif
