// Matching compiled code against a text, and the case tables of the matcher.
#include "util/regex.h"

#include "util/regex_code.h"

#include <algorithm>
#include <climits>
#include <cstring>

using namespace vexa_regex;

extern "C" {
unsigned char ChUcase[256];
unsigned char ChLcase[256];
int case_ok = 0;
}

namespace {

// Nested repetitions a single match may try; keeps the stack bounded for large buffers.
constexpr int max_depth = 2000;

void pair_case(unsigned upper, unsigned lower)
{
    ChLcase[upper] = static_cast<Byte>(lower);
    ChUcase[lower] = static_cast<Byte>(upper);
}

struct Search {
    const Byte *text;
    size_t len;
    RegexpPattern *re;
    int depth = 0;
};

bool class_has(const Byte *bitmap, Byte c)
{
    return (bitmap[c / 8] >> (c % 8)) & 1u;
}

// Characters that a back-reference to group n covers, or 0 when the group matched nothing.
size_t group_text(const Search &s, Byte n, const Byte *&start)
{
    if (n >= VEXA_REGEXP_GROUPS)
        return 0;
    const int32_t from = s.re->group_start[n], count = s.re->group_length[n];
    if (from < 0 || count <= 0 || static_cast<size_t>(from) + static_cast<size_t>(count) > s.len)
        return 0;
    start = s.text + from;
    return static_cast<size_t>(count);
}

// One occurrence of the item at code at text position t; sets n to the characters taken.
bool item_once(const Search &s, const Byte *code, size_t t, bool insensitive, size_t &n)
{
    const Byte base = code[0] & ITEM_MASK;
    if (base == OP_BACKREF) {
        const Byte *start = nullptr;
        n = group_text(s, code[1], start);
        return n == 0 || (s.len - t >= n && std::memcmp(start, s.text + t, n) == 0);
    }
    n = 1;
    if (t >= s.len)
        return false;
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

void repeat_bounds(const Byte *code, int &least, int &most)
{
    switch (code[0] & REP_MASK) {
    case REP_STAR: least = 0, most = INT_MAX; break;
    case REP_PLUS: least = 1, most = INT_MAX; break;
    case REP_OPT: least = 0, most = 1; break;
    default: {
        const Byte *counts = code + item_size(code[0] & ITEM_MASK);
        least = counts[0];
        most = counts[1] == unbounded ? INT_MAX : counts[1];
    }
    }
}

bool match_here(Search &s, const Byte *code, size_t t, int group, bool insensitive, size_t &end);

// A repeated item: takes as many occurrences as it may, then gives them back one by one
// until the rest of the code matches.
bool match_repeat(Search &s, const Byte *code, size_t t, int group, bool insensitive, size_t &end)
{
    int least = 0, most = 0;
    repeat_bounds(code, least, most);
    const Byte *rest = code + op_size(code);
    size_t unit = 0;
    int taken = 0;
    size_t n = 0;
    while (taken < most && item_once(s, code, t + static_cast<size_t>(taken) * unit, insensitive, n)) {
        unit = n;
        taken++;
        if (n == 0) { // an empty back-reference repeats without consuming
            taken = std::max(taken, least);
            break;
        }
    }
    if (taken < least || s.depth >= max_depth)
        return false;
    s.depth++;
    bool found = false;
    for (int k = taken; k >= least && !found; k--)
        found = match_here(s, rest, t + static_cast<size_t>(k) * unit, group, insensitive, end);
    s.depth--;
    return found;
}

bool match_here(Search &s, const Byte *code, size_t t, int group, bool insensitive, size_t &end)
{
    RegexpPattern *re = s.re;
    for (;;) {
        switch (code[0]) {
        case OP_END:
            end = t;
            return true;
        case OP_EOL:
            end = t;
            return t == s.len || s.text[t] == '\n';
        case OP_BOL:
            if (t != 0)
                return false;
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
                if (group + 1 < VEXA_REGEXP_GROUPS)
                    re->group_start[group + 1] = -1;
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
        if (!is_item(code[0] & ITEM_MASK))
            return false; // not code this compiler writes
        if ((code[0] & REP_MASK) != 0)
            return match_repeat(s, code, t, group, insensitive, end);
        size_t n = 0;
        if (!item_once(s, code, t, insensitive, n))
            return false;
        t += n;
        code += op_size(code);
    }
}

// The literal every match must start with, when the code begins with one.
bool leading_literal(const Byte *code, bool insensitive, Byte &lit, bool &lit_insensitive)
{
    while (code[0] == OP_CASE_ON || code[0] == OP_CASE_OFF || code[0] == OP_OPEN) {
        if (code[0] != OP_OPEN)
            insensitive = code[0] == OP_CASE_OFF;
        code++;
    }
    if (code[0] != OP_LIT)
        return false;
    lit = code[1];
    lit_insensitive = insensitive;
    return true;
}

} // namespace

extern "C" {

void vexainitcase(void)
{
    if (case_ok)
        return;
    for (unsigned c = 0; c < 256; c++)
        ChUcase[c] = ChLcase[c] = static_cast<Byte>(c);
    for (unsigned c = 'A'; c <= 'Z'; c++)
        pair_case(c, c + 32);
    for (unsigned c = 192; c <= 221; c++)
        pair_case(c, c + 32);
    // Multiplication and division signs and the two sharp letters have no partner.
    for (unsigned c : {215u, 223u, 247u, 255u})
        ChUcase[c] = ChLcase[c] = static_cast<Byte>(c);
    case_ok = 1;
}

void vexadefinecase(const char *upper, const char *lower)
{
    vexainitcase();
    if (upper == nullptr || lower == nullptr)
        return;
    pair_case(static_cast<Byte>(*upper), static_cast<Byte>(*lower));
}

const char *vexaregexpmatch(const char *text, int32_t length, RegexpPattern *re)
{
    if (text == nullptr || re == nullptr || re->code == nullptr || length < 0)
        return nullptr;
    vexainitcase();
    if (length < re->min_length)
        return nullptr;
    Search s{reinterpret_cast<const Byte *>(text), static_cast<size_t>(length), re};
    const bool insensitive = re->case_sensitive == 0;
    Byte lit = 0;
    bool lit_insensitive = false;
    const bool filter = leading_literal(re->code, insensitive, lit, lit_insensitive);
    // An anchored pattern is tried at the start only, even on an empty text.
    const size_t last_start = re->anchored ? 1 : s.len;
    for (size_t t = 0; t < last_start; t++) {
        if (filter && t < s.len && (lit_insensitive ? ChUcase[s.text[t]] : s.text[t]) != lit)
            continue;
        size_t end = 0;
        if (match_here(s, re->code, t, 1, insensitive, end)) {
            re->group_start[0] = static_cast<int32_t>(t);
            re->group_length[0] = static_cast<int32_t>(end - t);
            return text + t;
        }
    }
    return nullptr;
}

int vexaregexp_match(const char *text, const char *pattern)
{
    if (text == nullptr || pattern == nullptr)
        return 0;
    unsigned char code[512];
    RegexpPattern re{};
    re.pattern = pattern;
    re.code = code;
    re.code_size = sizeof code;
    re.case_sensitive = 1;
    if (vexaregexpcompile(&re) != 0)
        return 0;
    const size_t len = std::strlen(text);
    if (len == 0)
        return 0;
    re.offset = 0;
    const int32_t length = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
    return vexaregexpmatch(text, length, &re) ? re.group_start[0] + 1 : 0;
}

} // extern "C"
