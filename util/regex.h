/* A small backtracking regular-expression matcher.
 *
 * Syntax: literals; '.' any character but LF; [..] and [^..] classes (ranges, \n, \t);
 * '^' at the start anchors; '$' at the end matches the end of the text or a LF;
 * '*', '+', '?' and \{m\}, \{m,\}, \{m,n\} repeat the literal, class, '.', \d or
 * back-reference before them (elsewhere they are literal characters);
 * \( \) a group (at most 9, not nested); \1..\9 the text a closed group matched;
 * \d a digit; \c and \C switch case-sensitive comparison on and off; \e \n \t ESC, LF, TAB.
 *
 * The pattern compiles into a caller-supplied code buffer; matching is reentrant, but
 * the case tables are process-wide.
 *
 * Matching backtracks, but remembers every state (code position, text position and the
 * captures a later back-reference reads) that failed, so no state is tried twice and the
 * time grows polynomially with the text. A search still spends at most
 * VEXA_REGEXP_STEP_LIMIT steps: past that it gives up, returns null and marks the
 * record's slot 0 with VEXA_REGEXP_GAVE_UP. */
#ifndef VEXA_UTIL_REGEX_H
#define VEXA_UTIL_REGEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_REGEXP_GROUPS 10           /* slot 0 the whole match, 1..9 the groups */
#define VEXA_REGEXP_STEP_LIMIT 5000000L /* steps one search may take */
#define VEXA_REGEXP_GAVE_UP (-2)        /* group_start[0] of a search that gave up */

typedef struct RegexpPattern {
  const char* pattern;                     /* NUL-terminated pattern text */
  unsigned char* code;                     /* code buffer */
  int32_t code_size;                       /* bytes in the code buffer */
  int32_t case_sensitive;                  /* 1: compare exactly */
  int32_t must_match;                      /* set by compiling when literal is not empty */
  int32_t anchored;                        /* 1 when the pattern starts with '^' */
  char literal[16];                        /* up to 15 literal characters every match contains */
  int32_t literal_only;                    /* 1 when the pattern is plain literal characters */
  int32_t min_length;                      /* least number of characters a match needs */
  int32_t group_start[VEXA_REGEXP_GROUPS]; /* -1 for a group that did not match */
  int32_t group_length[VEXA_REGEXP_GROUPS];
  int32_t offset; /* position at which the last search started */
} RegexpPattern;

/* Upper- and lower-case form of every byte (ASCII and Latin-1 letter pairs). */
extern unsigned char ChUcase[256];
extern unsigned char ChLcase[256];
extern int case_ok;

/* Fills the case tables once per process. */
void vexainitcase(void);
/* Makes *upper and *lower a case pair. */
void vexadefinecase(const char* upper, const char* lower);
/* 0 on success; non-zero when the pattern is not valid or does not fit the code buffer. */
int vexaregexpcompile(RegexpPattern* re);
/* Start of the first match within the first length bytes of text, or null; fills the
 * group slots. Null with group_start[0] == VEXA_REGEXP_GAVE_UP: the search ran out of
 * steps before it found a match. */
const char* vexaregexpmatch(const char* text, int32_t length, RegexpPattern* re);
/* 1-based position of the first match of pattern in text, or 0 (also for a pattern that
 * does not compile or an empty text). */
int vexaregexp_match(const char* text, const char* pattern);

#ifdef __cplusplus
}
#endif

#endif
