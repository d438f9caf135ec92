// The matcher's compiled code, shared by its compiler and its matcher.
//
// Code is a sequence of operations, each an opcode byte followed by its operands, ended
// by OP_END. Items (literal, class, any, digit, back-reference) may carry one repetition
// bit; a counted repetition appends its least and most counts after the item's operands.
//
//   opcode    operands              matches
//   1 LIT     character             that character
//   2 CLASS   32-byte bitmap        a character whose bit (c % 8 of byte c / 8) is set
//   3 ANY     -                     any character but LF
//   4 BOL     -                     the start of the text (first operation only)
//   5 EOL     -                     the end of the text or a LF; ends the match
//   6 BACKREF group number          the text that group matched, exactly
//   7 OPEN    -                     opens the next group
//   8 CLOSE   -                     closes the open group
//   9 DIGIT   -                     a decimal digit
//   0x84      -                     case-sensitive comparison from here on
//   0x85      -                     case-insensitive comparison from here on
//   | 0x80 zero or more, | 0x40 one or more, | 0x20 optional,
//   | 0x10 counted: least, most (255 = no upper bound) after the operands
#pragma once

#include <cstddef>

namespace vexa_regex {

using Byte = unsigned char;

enum : Byte {
  OP_END = 0,
  OP_LIT = 1,
  OP_CLASS = 2,
  OP_ANY = 3,
  OP_BOL = 4,
  OP_EOL = 5,
  OP_BACKREF = 6,
  OP_OPEN = 7,
  OP_CLOSE = 8,
  OP_DIGIT = 9,
  OP_CASE_ON = 0x84,
  OP_CASE_OFF = 0x85,
};

enum : Byte {
  REP_STAR = 0x80,
  REP_PLUS = 0x40,
  REP_OPT = 0x20,
  REP_COUNT = 0x10,
  REP_MASK = 0xF0,
  ITEM_MASK = 0x0F,
};

constexpr Byte unbounded = 255;
constexpr size_t class_bytes = 32;

inline bool is_item(Byte base) {
  return base == OP_LIT || base == OP_CLASS || base == OP_ANY || base == OP_BACKREF ||
         base == OP_DIGIT;
}

// Opcode plus operands of an item, without a counted repetition's counts.
inline size_t item_size(Byte base) {
  switch (base) {
    case OP_LIT:
    case OP_BACKREF:
      return 2;
    case OP_CLASS:
      return 1 + class_bytes;
    default:
      return 1;
  }
}

// Size of the operation at code (any opcode but OP_END).
inline size_t op_size(const Byte* code) {
  const Byte base = code[0] & ITEM_MASK;
  if (code[0] == OP_CASE_ON || code[0] == OP_CASE_OFF || !is_item(base)) return 1;
  return item_size(base) + ((code[0] & REP_MASK) == REP_COUNT ? 2 : 0);
}

}  // namespace vexa_regex
