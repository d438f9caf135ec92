/* Fixed-width number fields and date pictures.
 *
 * dBASE records hold numbers as right-aligned decimal text in fields of fixed width
 * without terminators; these routines read and write such fields. */
#ifndef VEXA_UTIL_CONVERT_H
#define VEXA_UTIL_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value of a text of the form [white space] [sign] digits ['.' digits]; the fraction
 * takes the sign of the text. */
double c4atof(const char* text);

/* Integer of the first length bytes of text (at most 127; a NUL ends the field early;
 * a negative length reads nothing). Values beyond the 32-bit range are clamped. */
int vexaatoi(const char* text, int length);
int32_t vexaatol(const char* text, int length);
/* Value of the first length bytes of text (at most 49), read as by c4atof. */
double vexaatod(const char* text, int length);

/* Value of the first length bytes of text (at most 49) in the manner of strtod (exponents
 * included): the engine's reading of number fields and texts. */
double text_to_double(const char* text, int32_t length);
/* floor(log2(value)) for value >= 1; 0 below. */
int32_t log2_floor(int64_t value);

/* Writes value as decimal text into exactly |width| characters of buffer and a NUL after
 * them (buffer holds |width| + 1 bytes). A positive width pads with blanks, a negative
 * one with zeros; a value that does not fit gives '*' in every position. */
char* vexaltoa(int32_t value, char* buffer, int width);
/* The same into exactly |width| characters of a field, without the NUL. */
void vexaltoa_n(int32_t value, char* buffer, int width);

/* Writes value as right-aligned fixed-point text with the given decimals into exactly
 * length characters of buffer, without a NUL; '*' in every position when it does not fit.
 * A value that rounds to zero has no sign ("  0.00", never " -0.00"). This is the one
 * number writer: the engine's field writes, the client library and the server use it. */
void vexadtoa(double value, char* buffer, int length, int decimals);

/* Copies the characters of data, laid out as data_picture describes, into the layout of
 * target_picture ("CCYYMMDD" into "MM/DD/YY" and the like). result receives a copy of the
 * target picture with the data filled in; data ends at its NUL or at the end of its
 * picture. The unbounded form trusts result to hold the target picture; vexaencode_n
 * writes at most size bytes (NUL included) and returns null when they do not suffice. */
char* vexaencode(char* result, const char* data, const char* target_picture,
                 const char* data_picture);
char* vexaencode_n(char* result, size_t size, const char* data, const char* target_picture,
                   const char* data_picture);

#ifdef __cplusplus
}
#endif

#endif
