// Matching compiled code against a text, and the case tables of the matcher.
#include "util/regex.h"

#include "util/regex_code.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <vector>

using namespace vexa_regex;

extern "C" {
unsigned char ChUcase[256];
unsigned char ChLcase[256];
int case_ok = 0;
}

namespace {

// Nested repetitions a single match may try; keeps the stack bounded for large buffers.
constexpr int max_depth = 2000;
// Failed states remembered for code whose outcome depends on captured groups.
constexpr size_t max_keyed_failures = size_t{1} << 16;
// Bits of the failure map of code that does not (16 MiB); a longer text goes unmapped.
constexpr size_t max_plain_bits = size_t{1} << 27;
// Bytes a back-reference compares for one step of the budget.
constexpr size_t backref_bytes_per_step = 16;

void pair_case(unsigned upper, unsigned lower) {
  ChLcase[upper] = static_cast<Byte>(lower);
  ChUcase[lower] = static_cast<Byte>(upper);
}

// What the search knows about the code after one repeated item: the only place where a
// match branches. Whether the rest matches from a text position depends on that position,
// the case mode, group counter and depth there (all fixed by where the item stands in the
// code) and on the captures of the groups that the rest refers back to.
struct RepeatSite {
  size_t offset;      // of the repeated item in the code
  unsigned refs;      // bit g: the rest holds a back-reference to group g
  size_t plain_slot;  // row in the failure map when refs == 0
};

// A state whose outcome depends on captures: the site, the text position and the
// captures of the groups the rest refers back to (zero for the others).
struct KeyedState {
  uint32_t site;
  uint32_t t;
  int32_t captures[2 * VEXA_REGEXP_GROUPS];
  bool operator==(const KeyedState& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

struct KeyedStateHash {
  size_t operator()(const KeyedState& k) const {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a over the words
    const uint32_t* w = reinterpret_cast<const uint32_t*>(&k);
    for (size_t i = 0; i < sizeof k / sizeof *w; i++) h = (h ^ w[i]) * 1099511628211ULL;
    return static_cast<size_t>(h);
  }
};

struct Search {
  const Byte* text;
  size_t len;
  RegexpPattern* re;
  const Byte* code;
  int depth = 0;
  long steps = 0;
  bool gave_up = false;
  std::vector<RepeatSite> sites;
  std::vector<uint64_t> plain_failed;  // (plain_slot, t) that did not match
  bool plain_mapped = false;
  std::unordered_set<KeyedState, KeyedStateHash> keyed_failed;  // see KeyedState

  bool step() {
    if (gave_up || ++steps > VEXA_REGEXP_STEP_LIMIT) {
      gave_up = true;
      return false;
    }
    return true;
  }
};

// Lists the repeated items of code and the groups referenced after each.
void find_sites(Search& s, const Byte* code) {
  std::vector<RepeatSite> sites;
  unsigned refs_so_far = 0;  // back-references seen so far (scanning forward)
  std::vector<unsigned> refs_before;
  size_t at = 0;
  while (code[at] != OP_END) {
    const Byte op = code[at];
    if (op == OP_CASE_ON || op == OP_CASE_OFF || op == OP_BOL || op == OP_OPEN || op == OP_CLOSE) {
      at++;
      continue;
    }
    if (op == OP_EOL || !is_item(op & ITEM_MASK)) break;  // the match ends here
    if ((op & ITEM_MASK) == OP_BACKREF && code[at + 1] < VEXA_REGEXP_GROUPS)
      refs_so_far |= 1u << code[at + 1];
    if ((op & REP_MASK) != 0) {
      sites.push_back({at, 0, 0});
      refs_before.push_back(refs_so_far);
    }
    at += op_size(code + at);
  }
  // The rest of a site refers to the references found after it.
  size_t plain = 0;
  for (size_t i = 0; i < sites.size(); i++) {
    sites[i].refs = refs_so_far & ~refs_before[i];
    // A repeated back-reference reads its own group on every occurrence.
    const Byte* item = code + sites[i].offset;
    if ((item[0] & ITEM_MASK) == OP_BACKREF && item[1] < VEXA_REGEXP_GROUPS)
      sites[i].refs |= 1u << item[1];
    if (sites[i].refs == 0) sites[i].plain_slot = plain++;
  }
  s.sites = std::move(sites);
  if (plain > 0 && plain * (s.len + 1) <= max_plain_bits) {
    s.plain_failed.assign((plain * (s.len + 1) + 63) / 64, 0);
    s.plain_mapped = true;
  }
}

const RepeatSite* site_at(const Search& s, const Byte* item) {
  const size_t offset = static_cast<size_t>(item - s.code);
  for (const RepeatSite& site : s.sites)
    if (site.offset == offset) return &site;
  return nullptr;
}

KeyedState failure_key(const Search& s, size_t site_index, const RepeatSite& site, size_t t) {
  KeyedState key{};
  key.site = static_cast<uint32_t>(site_index);
  key.t = static_cast<uint32_t>(t);
  for (unsigned g = 0; g < VEXA_REGEXP_GROUPS; g++)
    if (site.refs & (1u << g)) {
      key.captures[2 * g] = s.re->group_start[g];
      key.captures[2 * g + 1] = s.re->group_length[g];
    }
  return key;
}

bool class_has(const Byte* bitmap, Byte c) { return (bitmap[c / 8] >> (c % 8)) & 1u; }

// Characters that a back-reference to group n covers, or 0 when the group matched nothing.
size_t group_text(const Search& s, Byte n, const Byte*& start) {
  if (n >= VEXA_REGEXP_GROUPS) return 0;
  const int32_t from = s.re->group_start[n], count = s.re->group_length[n];
  if (from < 0 || count <= 0 || static_cast<size_t>(from) + static_cast<size_t>(count) > s.len)
    return 0;
  start = s.text + from;
  return static_cast<size_t>(count);
}

// One occurrence of the item at code at text position t; sets n to the characters taken.
// A back-reference compares its whole group: it is charged one step per
// backref_bytes_per_step bytes compared, so that a step stays bounded work.
bool item_once(Search& s, const Byte* code, size_t t, bool insensitive, size_t& n) {
  const Byte base = code[0] & ITEM_MASK;
  if (base == OP_BACKREF) {
    const Byte* start = nullptr;
    n = group_text(s, code[1], start);
    if (n == 0) return true;
    if (s.len - t < n) return false;
    s.steps += static_cast<long>(n / backref_bytes_per_step);
    if (s.steps > VEXA_REGEXP_STEP_LIMIT) {
      s.gave_up = true;
      return false;
    }
    return std::memcmp(start, s.text + t, n) == 0;
  }
  n = 1;
  if (t >= s.len) return false;
  const Byte c = s.text[t];
  const Byte folded = insensitive ? ChUcase[c] : c;
  switch (base) {
    case OP_LIT:
      return folded == code[1];
    case OP_CLASS:
      return class_has(code + 1, folded);
    case OP_ANY:
      return c != '\n';
    case OP_DIGIT:
      return c >= '0' && c <= '9';
    default:
      return false;
  }
}

void repeat_bounds(const Byte* code, int& least, int& most) {
  switch (code[0] & REP_MASK) {
    case REP_STAR:
      least = 0, most = INT_MAX;
      break;
    case REP_PLUS:
      least = 1, most = INT_MAX;
      break;
    case REP_OPT:
      least = 0, most = 1;
      break;
    default: {
      const Byte* counts = code + item_size(code[0] & ITEM_MASK);
      least = counts[0];
      most = counts[1] == unbounded ? INT_MAX : counts[1];
    }
  }
}

bool match_here(Search& s, const Byte* code, size_t t, int group, bool insensitive, size_t& end);

// The rest of the code after the repeated item at site, from text position t; failures
// are remembered so that no state is tried twice.
bool match_rest(Search& s, const Byte* rest, const RepeatSite* site, size_t t, int group,
                bool insensitive, size_t& end) {
  if (site == nullptr) return match_here(s, rest, t, group, insensitive, end);
  const size_t index = static_cast<size_t>(site - s.sites.data());
  if (site->refs == 0) {
    if (!s.plain_mapped) return match_here(s, rest, t, group, insensitive, end);
    const size_t bit = site->plain_slot * (s.len + 1) + t;
    if ((s.plain_failed[bit / 64] >> (bit % 64)) & 1u) return false;
    const bool found = match_here(s, rest, t, group, insensitive, end);
    if (!found && !s.gave_up) s.plain_failed[bit / 64] |= uint64_t{1} << (bit % 64);
    return found;
  }
  const KeyedState key = failure_key(s, index, *site, t);
  if (s.keyed_failed.count(key)) return false;
  const bool found = match_here(s, rest, t, group, insensitive, end);
  if (!found && !s.gave_up && s.keyed_failed.size() < max_keyed_failures)
    s.keyed_failed.insert(key);
  return found;
}

// A repeated item: takes as many occurrences as it may, then gives them back one by one
// until the rest of the code matches.
bool match_repeat(Search& s, const Byte* code, size_t t, int group, bool insensitive, size_t& end) {
  int least = 0, most = 0;
  repeat_bounds(code, least, most);
  const Byte* rest = code + op_size(code);
  size_t unit = 0;
  int taken = 0;
  size_t n = 0;
  while (taken < most && s.step() &&
         item_once(s, code, t + static_cast<size_t>(taken) * unit, insensitive, n)) {
    unit = n;
    taken++;
    if (n == 0) {  // an empty back-reference repeats without consuming
      taken = std::max(taken, least);
      break;
    }
  }
  if (s.gave_up || taken < least || s.depth >= max_depth) return false;
  const RepeatSite* site = site_at(s, code);
  s.depth++;
  bool found = false;
  for (int k = taken; k >= least && !found && s.step(); k--)
    found = match_rest(s, rest, site, t + static_cast<size_t>(k) * unit, group, insensitive, end);
  s.depth--;
  return found;
}

bool match_here(Search& s, const Byte* code, size_t t, int group, bool insensitive, size_t& end) {
  if (!s.step()) return false;
  RegexpPattern* re = s.re;
  for (;;) {
    switch (code[0]) {
      case OP_END:
        end = t;
        return true;
      case OP_EOL:
        end = t;
        return t == s.len || s.text[t] == '\n';
      case OP_BOL:
        if (t != 0) return false;
        code++;
        continue;
      case OP_CASE_ON:
      case OP_CASE_OFF:
        insensitive = code[0] == OP_CASE_OFF;
        code++;
        continue;
      case OP_OPEN:
        if (group < VEXA_REGEXP_GROUPS) {
          re->group_start[group] = static_cast<int32_t>(t);
          if (group + 1 < VEXA_REGEXP_GROUPS) re->group_start[group + 1] = -1;
        }
        code++;
        continue;
      case OP_CLOSE:
        if (group < VEXA_REGEXP_GROUPS)
          re->group_length[group] = static_cast<int32_t>(t) - re->group_start[group];
        group++;
        code++;
        continue;
      default:
        break;
    }
    if (!is_item(code[0] & ITEM_MASK)) return false;  // not code this compiler writes
    if ((code[0] & REP_MASK) != 0) return match_repeat(s, code, t, group, insensitive, end);
    size_t n = 0;
    if (!item_once(s, code, t, insensitive, n)) return false;
    t += n;
    code += op_size(code);
  }
}

// The literal every match must start with, when the code begins with one.
bool leading_literal(const Byte* code, bool insensitive, Byte& lit, bool& lit_insensitive) {
  while (code[0] == OP_CASE_ON || code[0] == OP_CASE_OFF || code[0] == OP_OPEN) {
    if (code[0] != OP_OPEN) insensitive = code[0] == OP_CASE_OFF;
    code++;
  }
  if (code[0] != OP_LIT) return false;
  lit = code[1];
  lit_insensitive = insensitive;
  return true;
}

}  // namespace

extern "C" {

void vexainitcase(void) {
  if (case_ok) return;
  for (unsigned c = 0; c < 256; c++) ChUcase[c] = ChLcase[c] = static_cast<Byte>(c);
  for (unsigned c = 'A'; c <= 'Z'; c++) pair_case(c, c + 32);
  for (unsigned c = 192; c <= 221; c++) pair_case(c, c + 32);
  // Multiplication and division signs and the two sharp letters have no partner.
  for (unsigned c : {215u, 223u, 247u, 255u}) ChUcase[c] = ChLcase[c] = static_cast<Byte>(c);
  case_ok = 1;
}

void vexadefinecase(const char* upper, const char* lower) {
  vexainitcase();
  if (upper == nullptr || lower == nullptr) return;
  pair_case(static_cast<Byte>(*upper), static_cast<Byte>(*lower));
}

const char* vexaregexpmatch(const char* text, int32_t length, RegexpPattern* re) {
  if (text == nullptr || re == nullptr || re->code == nullptr || length < 0) return nullptr;
  vexainitcase();
  if (length < re->min_length) return nullptr;
  Search s{reinterpret_cast<const Byte*>(text), static_cast<size_t>(length), re, re->code};
  find_sites(s, re->code);
  const bool insensitive = re->case_sensitive == 0;
  Byte lit = 0;
  bool lit_insensitive = false;
  const bool filter = leading_literal(re->code, insensitive, lit, lit_insensitive);
  // An anchored pattern is tried at the start only, even on an empty text.
  const size_t last_start = re->anchored ? 1 : s.len;
  for (size_t t = 0; t < last_start; t++) {
    if (filter && t < s.len && (lit_insensitive ? ChUcase[s.text[t]] : s.text[t]) != lit) continue;
    size_t end = 0;
    if (match_here(s, re->code, t, 1, insensitive, end)) {
      re->group_start[0] = static_cast<int32_t>(t);
      re->group_length[0] = static_cast<int32_t>(end - t);
      return text + t;
    }
    if (s.gave_up) {
      re->group_start[0] = VEXA_REGEXP_GAVE_UP;
      re->group_length[0] = 0;
      return nullptr;
    }
  }
  return nullptr;
}

int vexaregexp_match(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return 0;
  unsigned char code[512];
  RegexpPattern re{};
  re.pattern = pattern;
  re.code = code;
  re.code_size = sizeof code;
  re.case_sensitive = 1;
  if (vexaregexpcompile(&re) != 0) return 0;
  const size_t len = std::strlen(text);
  if (len == 0) return 0;
  re.offset = 0;
  const int32_t length = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
  return vexaregexpmatch(text, length, &re) ? re.group_start[0] + 1 : 0;
}

}  // extern "C"
