// Compiling a pattern into matcher code; see regex_code.h for the code layout.
#include "util/regex.h"

#include "util/regex_code.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace vexa_regex;

namespace {

// Nine groups at most, so that each group can be named by the single digit of a back-reference
// from \1 to \9.
constexpr int max_groups = 9;
// Cap on the literal that fill_literal stores: up to 15 characters are written, followed by a
// terminator.
constexpr size_t literal_max = 15;
// The last bytes of the code buffer stay unused.
constexpr size_t code_reserve = 2;

// One pass over the pattern that writes code bytes into re->code. Each repetition sign is applied
// to the item recorded in last_item. min_length totals the fewest characters any match needs, and
// run() stores that total in re->min_length.
struct Compiler {
  RegexpPattern* re;
  const char* pat;
  size_t i = 0;  // position in the pattern
  Byte* code;
  size_t limit;    // bytes of code that may be written
  size_t pos = 0;  // bytes of code written
  bool insensitive;
  long last_item = -1;  // code offset of the item a repetition may apply to
  int item_min = 0;     // least characters that item matches
  long min_length = 0;
  bool group_open = false;
  int groups_opened = 0;
  int groups_closed = 0;

  Byte at(size_t k) const { return static_cast<Byte>(pat[k]); }

  // Refuses to write past limit. Every emitter chains put with &&, so a full buffer makes
  // compilation fail instead of truncating the code.
  bool put(Byte b) {
    if (pos >= limit) return false;
    code[pos++] = b;
    return true;
  }

  // An operation after which repetitions are literal characters.
  bool put_marker(Byte op) {
    // Clearing last_item makes a following '*', '+', '?' or "\{" compile as a literal. For
    // example, "\(*" matches a '*' at the start of the group.
    last_item = -1;
    return put(op);
  }

  // Records the opcode's offset so that repeat can OR a repetition bit into it. The item is
  // counted once toward min_length until a repetition corrects that.
  bool begin_item(Byte op, int min_chars) {
    last_item = static_cast<long>(pos);
    item_min = min_chars;
    min_length += min_chars;
    return put(op);
  }

  bool literal(Byte c) { return begin_item(OP_LIT, 1) && put(insensitive ? ChUcase[c] : c); }

  // Applies a repetition of [least, most] to the last item.
  bool repeat(Byte bit, int least, int most) {
    // The item was already counted once, so least - 1 more occurrences are added. For "a*" the
    // total is 1 + 1*(0-1) = 0, and for "a\{3\}" it is 1 + 1*(3-1) = 3. Clearing last_item turns a
    // second '*' in "a**" into a literal.
    code[last_item] |= bit;
    min_length += static_cast<long>(item_min) * (least - 1);
    last_item = -1;
    if (bit != REP_COUNT) return true;
    return put(static_cast<Byte>(least)) && put(static_cast<Byte>(most));
  }

  bool parse_count(int& value) {
    if (!(at(i) >= '0' && at(i) <= '9')) return false;
    value = 0;
    while (at(i) >= '0' && at(i) <= '9') {
      value = value * 10 + (at(i++) - '0');
      // Checked after every digit, so "256" fails as soon as its third digit is read, and longer
      // numbers cannot overflow.
      if (value > 255) return false;  // counts are single bytes
    }
    return true;
  }

  bool at_close_brace() const { return at(i) == '\\' && at(i + 1) == '}'; }

  // After "\{": least, then "\}", ",\}" or ",most\}".
  bool counted_repetition() {
    int least = 0, most = 0;
    if (!parse_count(least)) return false;
    if (at_close_brace()) {
      most = least;
    } else if (at(i) == ',') {
      i++;
      if (at_close_brace())
        most = unbounded;
      else if (!parse_count(most) || !at_close_brace())
        return false;
    } else {
      return false;
    }
    i += 2;  // "\}"
    // Rejects reversed bounds such as "\{3,2\}". The ",\}" form always passes, because most is
    // then 255.
    return least <= most && repeat(REP_COUNT, least, most);
  }

  // In insensitive mode both case forms are set. item_once folds each text character to upper case
  // before testing the bitmap.
  void class_add(Byte* bitmap, Byte c) const {
    auto set = [bitmap](Byte b) { bitmap[b / 8] |= static_cast<Byte>(1u << (b % 8)); };
    set(c);
    if (insensitive) {
      set(ChUcase[c]);
      set(ChLcase[c]);
    }
  }

  // A backslash takes the next character literally, except that \n and \t become LF and tab. A
  // backslash at the end of the pattern fails.
  bool class_member(Byte& c) {
    if (at(i) != '\\') {
      c = at(i++);
      return true;
    }
    const Byte e = at(i + 1);
    if (e == 0) return false;
    i += 2;
    c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
    return true;
  }

  // At '[': emits the class and leaves i past its ']'.
  bool char_class() {
    // Checks up front that the 33 bytes of a class fit, which is why the put calls below go
    // unchecked. std::min keeps the subtraction from wrapping.
    if (limit - std::min(limit, pos) < 1 + class_bytes) return false;
    i++;
    const bool negate = at(i) == '^';
    if (negate) i++;
    Byte bitmap[class_bytes] = {};
    for (bool first = true;; first = false) {
      if (at(i) == 0) return false;
      // A ']' right after '[' or "[^" is a member, so "[]a]" holds ']' and 'a'.
      if (at(i) == ']' && !first) {
        i++;
        break;
      }
      Byte lo = 0, hi = 0;
      if (!class_member(lo)) return false;
      hi = lo;
      // A '-' before ']' or the pattern's end is a plain member, so "[a-]" holds 'a' and '-'. A
      // reversed range such as "[z-a]" adds nothing.
      if (at(i) == '-' && at(i + 1) != ']' && at(i + 1) != 0) {
        i++;
        if (!class_member(hi)) return false;
      }
      for (unsigned c = lo; c <= hi; c++) class_add(bitmap, static_cast<Byte>(c));
    }
    // LF is added before the bitmap is inverted, so a negated class never matches LF, just as ANY
    // does not.
    if (negate) {
      class_add(bitmap, '\n');
      for (Byte& b : bitmap) b = static_cast<Byte>(~b);
    }
    if (!begin_item(OP_CLASS, 1)) return false;
    for (Byte b : bitmap) put(b);
    return true;
  }

  // At a backslash.
  bool escape() {
    const Byte c = at(i + 1);
    if (c == 0) return false;
    i += 2;
    switch (c) {
      case '(':
        // Groups cannot nest: a second "\(" before "\)" fails, and so does a tenth group.
        if (group_open || groups_opened == max_groups) return false;
        group_open = true;
        groups_opened++;
        return put_marker(OP_OPEN);
      case ')':
        if (!group_open) return false;
        group_open = false;
        groups_closed++;
        return put_marker(OP_CLOSE);
      case 'd':
        return begin_item(OP_DIGIT, 1);
      case 'c':
        insensitive = false;
        return put_marker(OP_CASE_ON);
      case 'C':
        insensitive = true;
        return put_marker(OP_CASE_OFF);
      case 'e':
        return literal(27);
      case 'n':
        return literal('\n');
      case 't':
        return literal('\t');
      case '{':
        // "\{" with no item before it is the literal '{'.
        return last_item < 0 ? literal('{') : counted_repetition();
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      const int n = c - '0';
      // Only a group that is already closed can be referenced. It counts zero characters toward
      // min_length because the group may have matched nothing.
      return n <= groups_closed && begin_item(OP_BACKREF, 0) && put(static_cast<Byte>(n));
    }
    return literal(c);
  }

  bool step() {
    const Byte c = at(i);
    switch (c) {
      case '$':
        // '$' is EOL only as the pattern's last character. Anywhere else it is a literal.
        if (at(i + 1) == 0) {
          i++;
          return put_marker(OP_EOL);
        }
        break;
      case '.':
        i++;
        return begin_item(OP_ANY, 1);
      case '[':
        return char_class();
      case '*':
      case '+':
      case '?':
        // A repetition sign with no item to apply to, as in "*a", falls through to become a
        // literal.
        if (last_item < 0) break;
        i++;
        return c == '*'   ? repeat(REP_STAR, 0, unbounded)
               : c == '+' ? repeat(REP_PLUS, 1, unbounded)
                          : repeat(REP_OPT, 0, 1);
      case '\\':
        return escape();
      default:
        break;
    }
    i++;
    return literal(c);
  }

  // True only when the pattern has no backslash and all of its code is unrepeated LIT, so "a.b"
  // and "ab*" are false.
  bool pattern_is_plain_literals() const {
    if (std::strchr(pat, '\\') != nullptr) return false;
    for (size_t k = 0; code[k] != OP_END; k += op_size(code + k))
      if (code[k] != OP_LIT) return false;
    return true;
  }

  // The longest run of plain literal operations, at most literal_max characters.
  void longest_literal_run(char* out) const {
    // Each LIT operation is two bytes, which is why the k-th character of a run sits at
    // best_start[2k+1]. A repeated literal breaks a run, so for "ab*cd" the result is "cd".
    size_t best = 0, run = 0;
    const Byte *best_start = nullptr, *run_start = nullptr;
    for (size_t k = 0; code[k] != OP_END; k += op_size(code + k)) {
      if (code[k] != OP_LIT) {
        run = 0;
        continue;
      }
      if (run++ == 0) run_start = code + k;
      if (run > best) {
        best = run;
        best_start = run_start;
      }
    }
    best = std::min(best, literal_max);
    for (size_t k = 0; k < best; k++) out[k] = static_cast<char>(best_start[2 * k + 1]);
    out[best] = '\0';
  }

  void fill_literal() {
    std::memset(re->literal, 0, sizeof re->literal);
    // Anchored patterns are excluded, and the raw pattern is copied as the literal. The preceding
    // memset keeps the copy terminated.
    re->literal_only = pattern_is_plain_literals() && !re->anchored;
    if (re->literal_only)
      std::strncpy(re->literal, pat, literal_max);
    else
      longest_literal_run(re->literal);
    re->must_match = re->literal[0] != '\0';
  }

  bool run() {
    // '^' anchors only as the first character. Elsewhere step compiles it as a literal.
    if (at(0) == '^') {
      i = 1;
      re->anchored = 1;
      if (!put_marker(OP_BOL)) return false;
    }
    while (at(i) != 0)
      if (!step()) return false;
    // A group left open fails compilation.
    if (group_open || !put(OP_END)) return false;
    re->min_length = static_cast<int32_t>(std::max(0L, min_length));
    fill_literal();
    return true;
  }
};

}  // namespace

extern "C" int vexaregexpcompile(RegexpPattern* re) {
  // Case tables must be ready before literal and class_add read ChUcase and ChLcase.
  vexainitcase();
  if (re == nullptr) return 1;
  re->group_start[0] = 0;
  re->group_length[0] = 0;
  for (int g = 1; g < VEXA_REGEXP_GROUPS; g++) re->group_start[g] = re->group_length[g] = -1;
  re->anchored = 0;
  re->must_match = 0;
  re->literal_only = 0;
  re->literal[0] = '\0';
  // Until compilation succeeds no text is long enough to match.
  re->min_length = INT32_MAX;
  // code_size must exceed code_reserve, so limit is at least 1.
  if (re->pattern == nullptr || re->code == nullptr ||
      re->code_size <= static_cast<int32_t>(code_reserve))
    return 1;

  Compiler c{.re = re,
             .pat = re->pattern,
             .code = re->code,
             .limit = static_cast<size_t>(re->code_size) - code_reserve,
             .insensitive = re->case_sensitive == 0};
  if (c.run()) return 0;
  // Together with min_length at INT32_MAX, vexaregexpmatch rejects every text shorter than that.
  re->code[0] = OP_END;  // never leave half-built code behind
  re->min_length = INT32_MAX;
  // Returns one more than the pattern position where compilation stopped, so a failure is never 0.
  // For "a\)", escape has advanced i to 3 before failing, so the result is 4.
  return static_cast<int>(std::min<size_t>(c.i + 1, 0x7fffffff));
}
