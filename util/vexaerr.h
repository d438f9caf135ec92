/* Error codes and their texts.
 *
 * ErrorCode values: 0 success, negative values errors with a text in vexaerr_data,
 * small positive values engine conditions (ch_error turns the reportable ones into
 * negative codes). */
#ifndef VEXA_UTIL_VEXAERR_H
#define VEXA_UTIL_VEXAERR_H

#include <stddef.h>
#include <stdint.h>

#include "util/vexaerr_codes.h" /* the registry: ERR_... constants and conditions */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ErrorTextEntry {
  int32_t code;
  const char* text;
} ErrorTextEntry;

/* Row 0 is {-1, "No error"} and serves only code 0; then one row per entry of
 * VEXA_ERROR_LIST in its order; the table ends with {0, null}. */
extern const ErrorTextEntry vexaerr_data[];
/* Command code of the last failed client request, 0 when none. */
extern int32_t vexa_procedure;

/* Visible length of an error text; the buffer holds it and a NUL. */
#define VEXA_ERRMSG_LEN 80

/* Text of code with the name of vexa_procedure's command appended when it is set; the
 * number itself when the code has no text. Points to one buffer that every call
 * overwrites. */
const char* vexaErr_Text(int32_t code);
/* The table's text for code, or null when the code has none (no number, no command name). */
const char* vexaerr_text_of(int32_t code);
/* Appends the name of command code to text and returns text. The unbounded form trusts
 * text to hold 22 more bytes; vexaCatProc_n keeps text within size bytes (NUL included). */
char* vexaCatProc(int32_t code, char* text);
char* vexaCatProc_n(int32_t code, char* text, size_t size);
/* Engine conditions 3, 4, 5, 50, 60, 70, 80 and 20 as negative codes; others unchanged. */
int32_t ch_error(int32_t result);

#ifdef __cplusplus
}
#endif

#endif
