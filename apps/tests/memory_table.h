// An in-memory table behind the grid's backend interface, for tests: fixed-width text
// fields, a record buffer apart from the stored records (as a client library keeps one),
// tags that order by one field, and switches that make a write refuse with a code.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/browse.h"

// Each stored record is a one-byte deletion mark followed by every field's bytes, padded to the
// field's length. Reads and writes work on buffer, a copy made by load; the stored record changes
// only when the delete, recall, append and update routines copy it back. current is a 1-based
// record number.
struct MemoryTable {
  std::vector<BrowseField> fields;
  std::vector<std::string> records;  // deletion mark + field bytes
  std::vector<TagSpec> tags;         // each orders by the field its expression names
  std::string buffer;                // the record buffer
  int32_t current = 0;               // 0: none
  // A non-zero value makes the write refuse with it.
  int32_t refuse_lock = 0;  // the code the record lock gives (0: taken)
  int locks = 0, unlocks = 0;  // record locks taken and given back
  int32_t refuse_update = 0, refuse_append = 0, refuse_delete = 0, refuse_recall = 0;
  int updates = 0, appends = 0;  // writes that were done
  int seeks = 0;
  std::vector<std::string> seek_keys;

  // The mark byte plus every field's length; NAME C(20) and AGE N(3) give 1 + 20 + 3 = 24.
  int32_t reclen() const {
    int32_t n = 1;
    for (const auto& f : fields) n += f.length;
    return n;
  }
  // The byte offset of field n (from 1) in a record: the mark byte plus the lengths before it;
  // with NAME C(20) and AGE N(3), offset(2) = 1 + 20 = 21.
  int32_t offset(int32_t n) const {
    int32_t o = 1;
    for (int32_t i = 0; i + 1 < n; i++) o += fields[static_cast<size_t>(i)].length;
    return o;
  }
  void add_field(const char* name, char type, int len, int dec = 0) {
    BrowseField f{};
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.type = type;
    f.length = static_cast<uint16_t>(len);
    f.decimals = static_cast<uint8_t>(dec);
    fields.push_back(f);
  }
  void add_tag(const char* name, const char* field) {
    TagSpec t{};
    std::snprintf(t.name, sizeof t.name, "%s", name);
    std::snprintf(t.expr, sizeof t.expr, "%s", field);
    tags.push_back(t);
  }
  // Appends a stored record from one text per field.
  void add(std::vector<std::string> values, bool deleted = false) {
    // "*" marks a deleted record and " " a live one; a missing value becomes blanks, and a long
    // one is cut, so "Al" in a C(5) field is stored as "Al   ".
    std::string r(deleted ? "*" : " ");
    for (size_t i = 0; i < fields.size(); i++) {
      std::string v = i < values.size() ? values[i] : "";
      v.resize(fields[i].length, ' ');
      r += v;
    }
    records.push_back(r);
  }
  std::string value(int32_t recno, const char* name) const {
    int32_t n = number(name);
    // Gives "" for a record number outside 1..size or an unknown field name.
    if (recno < 1 || recno > static_cast<int32_t>(records.size()) || n < 1) return "";
    return records[static_cast<size_t>(recno - 1)].substr(
        static_cast<size_t>(offset(n)), fields[static_cast<size_t>(n - 1)].length);
  }
  // Case-insensitive; returns the field's number from 1, or 0 when no field has the name.
  int32_t number(const char* name) const {
    for (size_t i = 0; i < fields.size(); i++)
      if (strcasecmp(fields[i].name, name) == 0) return static_cast<int32_t>(i + 1);
    return 0;
  }
  // Record numbers in the order of a tag (natural order without one).
  std::vector<int32_t> order(const char* tag) const {
    std::vector<int32_t> o;
    for (int32_t i = 1; i <= static_cast<int32_t>(records.size()); i++) o.push_back(i);
    // A null or empty tag, and also an unknown tag, give the natural order 1..size.
    if (!tag || !*tag) return o;
    for (const auto& t : tags)
      if (strcasecmp(t.name, tag) == 0) {
        // Compares the stored padded text, so N(3) values "9  " and "10 " sort with "10 " first;
        // stable_sort keeps equal values in record-number order.
        std::stable_sort(o.begin(), o.end(),
                         [&](int32_t a, int32_t b) { return value(a, t.expr) < value(b, t.expr); });
        return o;
      }
    return o;
  }
  // A tag's expression is taken as a field name; null for a null or unknown tag.
  const char* tag_field(const char* tag) const {
    for (const auto& t : tags)
      if (tag && strcasecmp(t.name, tag) == 0) return t.expr;
    return nullptr;
  }
  // No range check here; every caller passes a number it has checked or taken from order().
  int32_t load(int32_t recno) {
    current = recno;
    buffer = records[static_cast<size_t>(recno - 1)];
    return 0;
  }
  bool matches(int32_t recno, const char* expression) const {
    // "FIELD=text": the field's value starts with the text.
    std::string e(expression ? expression : "");
    size_t eq = e.find('=');
    // An expression without "=" matches every record; "NAME=Al" matches a NAME of "Alice", and
    // "NAME=" matches all.
    if (eq == std::string::npos) return true;
    std::string v = value(recno, e.substr(0, eq).c_str());
    std::string want = e.substr(eq + 1);
    return v.compare(0, want.size(), want) == 0;
  }

  // The backend lambdas capture nothing, so they receive the table as a void* and cast it back
  // here.
  static MemoryTable* M(void* t) { return static_cast<MemoryTable*>(t); }

  // One static table of function pointers is shared by every MemoryTable; each call receives the
  // table it acts on.
  static const BrowseBackend* backend() {
    static const BrowseBackend b = {
        [](void* t) { return static_cast<int32_t>(M(t)->fields.size()); },
        [](void* t) { return !M(t)->buffer.empty() && M(t)->buffer[0] == '*' ? 1 : 0; },
        [](void* t, int32_t recno) -> int32_t {
          // -4 for a record number outside 1..size.
          if (recno < 1 || recno > static_cast<int32_t>(M(t)->records.size())) return -4;
          return M(t)->load(recno);
        },
        [](void* t, const char* tag, int32_t n) -> int32_t {
          auto o = M(t)->order(tag);
          auto it = std::find(o.begin(), o.end(), M(t)->current);
          if (it == o.end()) return -4;
          // The move counts positions in the tag's order from current: with order 3,1,2, current 1
          // and n = 1, p is 2 and record 2 is loaded. -104 falls before the first, -103 past the
          // last, -4 when current is not in the order (such as 0).
          long p = (it - o.begin()) + n;
          if (p < 0) return -104;
          if (p >= static_cast<long>(o.size())) return -103;
          return M(t)->load(o[static_cast<size_t>(p)]);
        },
        [](void* t, const char* tag) -> int32_t {
          auto o = M(t)->order(tag);
          // -103 when there are no records.
          return o.empty() ? -103 : M(t)->load(o.front());
        },
        [](void* t, const char* tag) -> int32_t {
          auto o = M(t)->order(tag);
          return o.empty() ? -103 : M(t)->load(o.back());
        },
        [](void* t) { return static_cast<int32_t>(M(t)->records.size()); },
        [](void* t, const char* tag, const char* key) -> int32_t {
          MemoryTable* m = M(t);
          // The seek and its key are counted before the tag is checked, so a seek on an unknown
          // tag (-330) is still recorded.
          m->seeks++;
          m->seek_keys.push_back(key);
          const char* field = m->tag_field(tag);
          if (!field) return -330;
          for (int32_t r : m->order(tag))
            if (m->value(r, field).compare(0, std::strlen(key), key) == 0) return m->load(r);
          return -103;
        },
        [](void* t) -> int32_t {
          MemoryTable* m = M(t);
          // A refusal leaves both the stored record and the buffer unchanged; otherwise the mark
          // is set in both so the deletion test agrees at once.
          if (m->refuse_delete) return m->refuse_delete;
          m->records[static_cast<size_t>(m->current - 1)][0] = '*';
          m->buffer[0] = '*';
          return 0;
        },
        [](void* t) -> int32_t {
          MemoryTable* m = M(t);
          if (m->refuse_recall) return m->refuse_recall;
          m->records[static_cast<size_t>(m->current - 1)][0] = ' ';
          m->buffer[0] = ' ';
          return 0;
        },
        [](void* t) -> int32_t {
          MemoryTable* m = M(t);
          if (m->refuse_append) return m->refuse_append;
          // The buffer becomes the new last record, and current moves to it; appends counts only
          // appends that were done.
          m->records.push_back(m->buffer);
          m->current = static_cast<int32_t>(m->records.size());
          m->appends++;
          return 0;
        },
        [](void* t) -> int32_t {
          MemoryTable* m = M(t);
          if (m->refuse_update) return m->refuse_update;
          // Overwrites the stored record at current with the buffer; a refusal writes nothing and
          // counts nothing.
          m->records[static_cast<size_t>(m->current - 1)] = m->buffer;
          m->updates++;
          return 0;
        },
        [](void* t) -> int32_t {
          // A blank buffer of reclen spaces: its mark is " ", so an appended blank record is live
          // with empty fields.
          M(t)->buffer.assign(static_cast<size_t>(M(t)->reclen()), ' ');
          return 0;
        },
        [](void* t, const char*, const char*, const char*, const char* expression) -> int32_t {
          MemoryTable* m = M(t);
          // The three unnamed string arguments are ignored; the search starts at record 1 in
          // natural order.
          for (int32_t r = 1; r <= static_cast<int32_t>(m->records.size()); r++)
            if (m->matches(r, expression)) return m->load(r);
          return -103;
        },
        [](void* t, const char*, const char*, const char* expression) -> int32_t {
          MemoryTable* m = M(t);
          // Continues from the record after current, so repeated calls walk the matches in natural
          // order.
          for (int32_t r = m->current + 1; r <= static_cast<int32_t>(m->records.size()); r++)
            if (m->matches(r, expression)) return m->load(r);
          return -103;
        },
        [](void* t) { return M(t)->current; },
        [](void* t) { return static_cast<int32_t>(M(t)->tags.size()); },
        [](void* t) -> const TagSpec* { return M(t)->tags.empty() ? nullptr : M(t)->tags.data(); },
        [](void* t, BrowseField* out, int32_t max) -> int32_t {
          int32_t n = static_cast<int32_t>(M(t)->fields.size());
          // Copies at most max fields but returns the full count, so a caller can see that out was
          // too small.
          for (int32_t i = 0; i < n && i < max; i++) out[i] = M(t)->fields[static_cast<size_t>(i)];
          return n;
        },
        [](void* t, const char* name) { return M(t)->number(name); },
        [](void* t, int32_t n, char* out, int32_t size) -> int32_t {
          MemoryTable* m = M(t);
          // -1 also when the buffer is empty, before any load or blanking.
          if (n < 1 || n > static_cast<int32_t>(m->fields.size()) || m->buffer.empty()) return -1;
          std::string v = m->buffer.substr(static_cast<size_t>(m->offset(n)),
                                           m->fields[static_cast<size_t>(n - 1)].length);
          // The copy is cut to size - 1 bytes and ended with a zero: a C(20) field read into size
          // 10 gives 9 bytes and returns 9. size must be at least 1.
          size_t k = std::min(v.size(), static_cast<size_t>(size - 1));
          std::memcpy(out, v.data(), k);
          out[k] = 0;
          return static_cast<int32_t>(k);
        },
        [](void* t, const char* name, char* out, int32_t size) -> int32_t {
          MemoryTable* m = M(t);
          int32_t n = m->number(name);
          if (n < 1 || m->buffer.empty()) return -1;
          std::string v = m->buffer.substr(static_cast<size_t>(m->offset(n)),
                                           m->fields[static_cast<size_t>(n - 1)].length);
          size_t k = std::min(v.size(), static_cast<size_t>(size - 1));
          std::memcpy(out, v.data(), k);
          out[k] = 0;
          return static_cast<int32_t>(k);
        },
        [](void* t, const char* name, const char* text) -> int32_t {
          MemoryTable* m = M(t);
          int32_t n = m->number(name);
          // -210 for an unknown field or an empty buffer.
          if (n < 1 || m->buffer.empty()) return -210;
          std::string v(text);
          // The text is padded or cut to the field's length so the record keeps its fixed layout.
          v.resize(m->fields[static_cast<size_t>(n - 1)].length, ' ');
          m->buffer.replace(static_cast<size_t>(m->offset(n)), v.size(), v);
          return 0;
        },
        [](void* t) -> int32_t {
          MemoryTable* m = M(t);
          // A refused lock is not counted; a taken lock counts in locks, and each release counts
          // in unlocks.
          if (m->refuse_lock) return m->refuse_lock;
          m->locks++;
          return 0;
        },
        [](void* t) { M(t)->unlocks++; },
    };
    return &b;
  }
};
