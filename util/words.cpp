/*
 * Splits C texts into words separated by any of a set of delimiter characters, and trims or
 * case-folds texts in place. find_word skips runs of delimiters and counts each word start. It
 * uses word_end to jump over each word, carrying the quoted state from one word to the next.
 * wordcnt asks find_word for an index that never matches, so it counts every word, and wordpos
 * asks for the start of the n-th word. getword_n copies the word from that start without its quote
 * characters, and getword is its unbounded form.
 */
#include "util/words.h"

#include <cstdint>
#include <cstring>

namespace {

bool is_delimiter(char c, const char* delimiters) {
  return c == '\0' || std::strchr(delimiters, c) != nullptr;
}

// Index just past the word that starts at i; quoted carries across words.
size_t word_end(const char* text, size_t i, const char* delimiters, bool& quoted) {
  // The NUL test comes first, so an unmatched quote still stops at the end of the text; while
  // quoted, delimiters stay part of the word.
  while (text[i] != '\0' && (quoted || !is_delimiter(text[i], delimiters))) {
    if (text[i] == '"') quoted = !quoted;
    i++;
  }
  return i;
}

// Walks the words; returns the start of word n (n >= 1), or -1 with count set to the
// number of words seen.
long find_word(const char* text, const char* delimiters, long n, long& count) {
  bool quoted = false;
  size_t i = 0;
  count = 0;
  for (;;) {
    while (text[i] != '\0' && is_delimiter(text[i], delimiters)) i++;
    if (text[i] == '\0') return -1;
    // The count goes up at each word's first character, so n = -1 never matches and the loop ends
    // only at the NUL, with count holding every word.
    if (++count == n) return static_cast<long>(i);
    i = word_end(text, i, delimiters, quoted);
  }
}

}  // namespace

extern "C" {

char* trim(char* text) {
  if (text == nullptr || text[0] == '\0') return text;
  // Only spaces are skipped at the front; the +1 makes memmove carry the NUL along.
  size_t lead = std::strspn(text, " ");
  if (lead > 0) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\n' || text[len - 1] == '\r'))
    text[--len] = '\0';
  return text;
}

int wordcnt(const char* text, const char* delimiters) {
  if (text == nullptr || delimiters == nullptr) return 0;
  long count = 0;
  find_word(text, delimiters, -1, count);
  return static_cast<int>(count);
}

int wordpos(int n, const char* text, const char* delimiters) {
  if (n <= 0 || text == nullptr || delimiters == nullptr) return -1;
  long count = 0;
  return static_cast<int>(find_word(text, delimiters, n, count));
}

char* getword_n(int n, const char* text, const char* delimiters, char* out, size_t size) {
  if (out == nullptr) return nullptr;
  if (size == 0) return out;
  out[0] = '\0';
  const int start = wordpos(n, text, delimiters);
  if (start < 0) return out;
  bool quoted = false;
  size_t w = 0;
  for (const char* p = text + start; *p != '\0' && (quoted || !is_delimiter(*p, delimiters)); p++) {
    if (*p == '"')
      quoted = !quoted;
    else if (w + 1 < size)
      out[w++] = *p;
  }
  out[w] = '\0';
  return out;
}

char* getword(int n, const char* text, const char* delimiters, char* out) {
  return getword_n(n, text, delimiters, out, SIZE_MAX);
}

}  // extern "C"

extern "C" {

void trim_right(char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  size_t n = 0;
  while (n < size - 1 && text[n] != '\0') n++;
  // n stops at size - 1, so this NUL lands inside the buffer even when text had none.
  text[n] = '\0';
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

void ascii_lower(char* text) {
  for (; text != nullptr && *text != '\0'; text++)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + ('a' - 'A'));
}

void ascii_upper(char* text) {
  for (; text != nullptr && *text != '\0'; text++)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - ('a' - 'A'));
}

int text_compare_nocase(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (a[i] == '\0' || b[i] == '\0') return 0;
    // Clearing bit 0x20 maps 'a' (0x61) onto 'A' (0x41), so letters match across case; the
    // unsigned bytes make -1 or 1 follow byte order.
    const unsigned char x = static_cast<unsigned char>(a[i]) & ~0x20u;
    const unsigned char y = static_cast<unsigned char>(b[i]) & ~0x20u;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int is_ident_char(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // extern "C"
