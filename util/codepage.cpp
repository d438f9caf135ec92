// Case changes of Russian text in CP866, KOI8 and Windows-1251, and conversions.
#include "util/codepage.h"

namespace {

using Byte = unsigned char;

// One case rule: bytes in [from, to], except `keep`, move by `shift`.
struct CaseRange {
  Byte from, to;
  int shift;
};

// The hard sign keeps its case in every code page; Yo is outside every range.
struct CaseRule {
  CaseRange ranges[2];
  Byte keep;
  bool ascii_upper;  // true: a-z to A-Z, false: A-Z to a-z
};

constexpr CaseRule cp866_lower{{{0x80, 0x8F, +0x20}, {0x90, 0x9F, +0x50}}, 0x9A, false};
constexpr CaseRule cp866_upper{{{0xA0, 0xAF, -0x20}, {0xE0, 0xEF, -0x50}}, 0xEA, true};
constexpr CaseRule koi_lower{{{0xE0, 0xFE, -0x20}, {1, 0, 0}}, 0xFF, false};
constexpr CaseRule koi_upper{{{0xC0, 0xDE, +0x20}, {1, 0, 0}}, 0xDF, true};
constexpr CaseRule win_lower{{{0xC0, 0xDF, +0x20}, {1, 0, 0}}, 0xDA, false};
constexpr CaseRule win_upper{{{0xE0, 0xFF, -0x20}, {1, 0, 0}}, 0xFA, true};

Byte change_case(Byte c, const CaseRule& rule) {
  // ASCII only: the C library's case functions would follow the locale.
  if (rule.ascii_upper && c >= 'a' && c <= 'z') return static_cast<Byte>(c - 'a' + 'A');
  if (!rule.ascii_upper && c >= 'A' && c <= 'Z') return static_cast<Byte>(c - 'A' + 'a');
  if (c == rule.keep) return c;
  for (const CaseRange& r : rule.ranges)
    if (c >= r.from && c <= r.to) return static_cast<Byte>(c + r.shift);
  return c;
}

void apply_case(char* text, const CaseRule& rule) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; p++)
    *p = static_cast<char>(change_case(static_cast<Byte>(*p), rule));
}

void apply_table(char* text, const unsigned char (&table)[128]) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; p++) {
    const Byte c = static_cast<Byte>(*p);
    if (c >= 0x80) *p = static_cast<char>(table[c - 0x80]);
  }
}

}  // namespace

extern "C" {

void vexalower(char* text) { apply_case(text, cp866_lower); }
void vexaupper(char* text) { apply_case(text, cp866_upper); }
void vexalowerKOI(char* text) { apply_case(text, koi_lower); }
void vexaupperKOI(char* text) { apply_case(text, koi_upper); }
void vexalowerWIN(char* text) { apply_case(text, win_lower); }
void vexaupperWIN(char* text) { apply_case(text, win_upper); }

void vexaalt2koi(char* text) { apply_table(text, alt_koi); }
void vexakoi2alt(char* text) { apply_table(text, koi_alt); }
void vexakoi2win(char* text) { apply_table(text, koi_win); }
void vexawin2koi(char* text) { apply_table(text, win_koi); }

}  // extern "C"
