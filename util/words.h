/* Trimming and splitting texts into words.
 *
 * A word is a maximal run of characters that are not delimiters; the terminating NUL
 * always delimits. A double quote inside a word toggles a quoted state in which
 * delimiters do not end the word; the state carries over from word to word, so an
 * unmatched quote makes the rest of the text one word. */
#ifndef VEXA_UTIL_WORDS_H
#define VEXA_UTIL_WORDS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Removes leading blanks and trailing blanks, CR and LF in place; returns text. */
char* trim(char* text);
/* Cuts text at its first NUL or at size - 1 bytes and removes trailing blanks. */
void trim_right(char* text, size_t size);
/* ASCII case changes in place; every other byte passes through. */
void ascii_lower(char* text);
void ascii_upper(char* text);
/* Compares at most length bytes ignoring ASCII case (bit 0x20); a NUL in either text ends
 * the comparison as equal. -1, 0 or 1. */
int text_compare_nocase(const char* a, const char* b, size_t length);
/* 1 for a letter, a digit or '_'. */
int is_ident_char(int character);
/* Number of words; 0 when either argument is null. */
int wordcnt(const char* text, const char* delimiters);
/* Character index of the start of the n-th word (from 1), or -1. */
int wordpos(int n, const char* text, const char* delimiters);
/* Copies the n-th word without its double quotes into out; out is empty when there is
 * no such word. Returns out, or null when out is null. The unbounded form trusts out to
 * hold the longest word: anything that handles outside input uses getword_n. */
char* getword(int n, const char* text, const char* delimiters, char* out);
/* As getword, writing at most size bytes (NUL included) and cutting the word short. */
char* getword_n(int n, const char* text, const char* delimiters, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
