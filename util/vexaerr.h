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

/* The operations that a failure report names (in vexa_procedure, and in Parm2 of an error
 * reply) besides the command codes: calls that work on what was already read and send no
 * request of their own. X(code, name, call): call is the name vexaErr_Text appends, empty
 * for an operation reported as internal. 549 is also NEW_ALIAS_NOTICE's code, a notice
 * between workers that never fails towards a client. */
#define VEXA_OPERATION_LIST(X)                    \
  X(39, OP_REPLACE, "vexaReplace")                \
  X(40, OP_REPLACE_LONG, "vexaReplaceLong")       \
  X(41, OP_REPLACE_DOUBLE, "vexaReplaceDouble")   \
  X(42, OP_RECORD_TO_RESULT, "vexaRecord2Result") \
  X(43, OP_DELETED, "vexaDeleted")                \
  X(44, OP_STR, "vexaStr")                        \
  X(45, OP_LONG, "vexaLong")                      \
  X(46, OP_DOUBLE, "vexaDouble")                  \
  X(47, OP_INSERT, "vexaInsert")                  \
  X(56, OP_FIELD_NAMES, "")                       \
  X(59, OP_RESULT_TO_RECORD, "vexaResult2Record") \
  X(535, OP_REINDEX_BUILD, "")                    \
  X(549, OP_RECORD_CONTENTS, "")

#define VEXA_OPERATION_ENUM(code, name, call) name = code,
enum VexaOperation { VEXA_OPERATION_LIST(VEXA_OPERATION_ENUM) };
#undef VEXA_OPERATION_ENUM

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
