// Case and code-page conversions and words. Texts from scripts are never changed in
// place (the interpreter shares equal strings): every conversion works on a copy.
#include <cstring>
#include <string>

#include "intrinsics/rows_internal.h"
#include "util/codepage.h"
#include "util/words.h"

namespace shared_rows_detail {

namespace {

// getword's longest word.
constexpr size_t MAX_WORD = 1023;

// Reports the row's name with operation 0 to the enter hook, then converts a copy and hands it to
// give. A null text becomes "". Each name must match the row registered below, because the tests
// compare them.
template <void (*convert)(char*)>
char* converted(const char* name, const char* text) {
  enter(name, 0);
  std::string copy = text ? text : "";
  convert(copy.data());
  return give(std::move(copy));
}

char* lower(char* t) { return converted<vexalower>("vexaLower", t); }
char* lower_koi(char* t) { return converted<vexalowerKOI>("vexaLowerKOI", t); }
char* lower_win(char* t) { return converted<vexalowerWIN>("vexaLowerWIN", t); }
char* upper(char* t) { return converted<vexaupper>("vexaUpper", t); }
char* upper_koi(char* t) { return converted<vexaupperKOI>("vexaUpperKOI", t); }
char* upper_win(char* t) { return converted<vexaupperWIN>("vexaUpperWIN", t); }
char* koi2alt(char* t) { return converted<vexakoi2alt>("vexakoi2alt", t); }
char* alt2koi(char* t) { return converted<vexaalt2koi>("vexaalt2koi", t); }
char* koi2win(char* t) { return converted<vexakoi2win>("vexakoi2win", t); }
char* win2koi(char* t) { return converted<vexawin2koi>("vexawin2koi", t); }

// Any null argument gives an empty word. word starts out empty, and getword_n is bounded by sizeof
// word, so a word longer than MAX_WORD does not overflow the buffer.
char* get_word(int* n, char* text, char* delimiters) {
  enter(nullptr, 0);
  if (!n || !text || !delimiters) return give("");
  char word[MAX_WORD + 1];
  word[0] = '\0';
  getword_n(*n, text, delimiters, word, sizeof word);
  return give(word);
}

int word_count(char* text, char* delimiters) {
  enter(nullptr, 0);
  // A null text or delimiter set counts as 0 words.
  return text && delimiters ? wordcnt(text, delimiters) : 0;
}

}  // namespace

#define S SLANG_STRING_TYPE
#define I SLANG_INT_TYPE
std::vector<SLang_Intrin_Fun_Type> text_rows() {
  return {
      MAKE_INTRINSIC_1("vexaLower", lower, S, S),
      MAKE_INTRINSIC_1("vexaLowerKOI", lower_koi, S, S),
      MAKE_INTRINSIC_1("vexaLowerWIN", lower_win, S, S),
      MAKE_INTRINSIC_1("vexaUpper", upper, S, S),
      MAKE_INTRINSIC_1("vexaUpperKOI", upper_koi, S, S),
      MAKE_INTRINSIC_1("vexaUpperWIN", upper_win, S, S),
      MAKE_INTRINSIC_1("vexakoi2alt", koi2alt, S, S),
      MAKE_INTRINSIC_1("vexaalt2koi", alt2koi, S, S),
      MAKE_INTRINSIC_1("vexakoi2win", koi2win, S, S),
      MAKE_INTRINSIC_1("vexawin2koi", win2koi, S, S),
      MAKE_INTRINSIC_3("getword", get_word, S, I, S, S),
      MAKE_INTRINSIC_2("wordcnt", word_count, I, S, S),
  };
}
#undef S
#undef I

}  // namespace shared_rows_detail
