// Tables opened from bytes: the input holds a .dbf, an .fpt and a .cdx (see Parts in
// fuzz_common.h: dbf, fpt, then the rest is the cdx). The table is opened, every record
// read with every field and memo, every tag walked both ways and sought, then a record is
// changed, one appended and the table packed of its pending writes and closed. Writes
// that answer success must not have damaged the files (checked after them, aborting
// otherwise): the changed and the appended record read back as written, the memos of the
// other records that the changed record's old entry does not overlap read as before, and
// no tag names the appended record number twice.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "fuzz/fuzz_common.h"
#include "util/convert.h"

namespace {

constexpr int max_steps = 64;  // records or keys visited per walk

EngineSettings settings;

void read_fields(Table* t) {
  const int32_t fields = table_field_count(t);
  for (int32_t i = 1; i <= fields; i++) {
    FieldDesc* f = field_by_number(t, i);
    if (f == nullptr) continue;
    if (f->memo != nullptr) {
      const char* v = memo_value(f);
      const int32_t n = memo_length(f);
      if (v != nullptr && n > 0) {
        volatile char sink = v[0] ^ v[n - 1];
        (void)sink;
      }
    } else {
      (void)field_text(f);
      (void)field_get_double(f);
    }
  }
  engine_set_error(&settings, 0);
}

void walk(Table* t) {
  int steps = 0;
  for (int r = table_top(t); r == 0 && !table_eof(t) && steps < max_steps;
       r = table_skip(t, 1), steps++)
    read_fields(t);
  steps = 0;
  for (int r = table_bottom(t); r == 0 && steps < max_steps; r = table_skip(t, -1), steps++)
    read_fields(t);
  engine_set_error(&settings, 0);
}

void walk_tags(Table* t) {
  int tags = 0;
  for (IndexTag* tag = table_next_tag(t, nullptr); tag != nullptr && tags < 8;
       tag = table_next_tag(t, tag), tags++) {
    table_set_tag(t, tag);
    walk(t);
    (void)table_seek_string(t, "A");
    (void)table_seek(t, "\xff\xff\xff\xff", 4);
    (void)table_position(t);
    (void)table_position_set(t, 0.5);
    engine_set_error(&settings, 0);
  }
  table_set_tag(t, nullptr);
}

constexpr int32_t memo_records = 32;  // records whose memos are compared around the writes
constexpr size_t tag_steps = 4096;    // keys looked at per tag for the appended record

// The first memo field among the fields the writes change (first 4), with a 10-digit
// block number; null when there is none.
FieldDesc* checked_memo(Table* t) {
  const int32_t fields = table_field_count(t);
  for (int32_t i = 1; i <= fields && i <= 4; i++) {
    FieldDesc* f = field_by_number(t, i);
    if (f != nullptr && f->memo != nullptr && f->length == 10) return f;
  }
  return nullptr;
}

struct MemoSeen {
  bool known = false;
  int64_t from = 0, to = 0;  // the entry's bytes in the memo file
  std::string value;
};

// The memo values of the first records, with where their entries lie.
std::vector<MemoSeen> memos_before(Table* t, int32_t block_size) {
  std::vector<MemoSeen> seen;
  FieldDesc* f = checked_memo(t);
  if (f == nullptr || block_size <= 0) return seen;
  const int32_t count = table_reccount(t);
  for (int32_t n = 1; n <= count && n <= memo_records; n++) {
    MemoSeen m;
    if (table_goto(t, n) == 0 && !table_eof(t)) {
      const int64_t block = vexaatol(field_ptr(f), f->length);
      const char* v = memo_value(f);
      const int32_t length = memo_length(f);
      if (block > 0 && v != nullptr && engine_get_error(&settings) == 0) {
        m.known = true;
        m.from = block * block_size;
        const int64_t end = m.from + 8 + length;
        m.to = (end + block_size - 1) / block_size * block_size;
        m.value.assign(v, static_cast<size_t>(length));
      }
    }
    engine_set_error(&settings, 0);
    seen.push_back(m);
  }
  return seen;
}

[[noreturn]] void damaged(const char* what) {
  std::fprintf(stderr, "fuzz_table: a write that answered success damaged the files: %s\n", what);
  std::abort();
}

// What the writes that answered success left (see the top).
void check_after_writes(Table* t, const std::vector<MemoSeen>& seen, bool changed,
                        int32_t appended) {
  FieldDesc* f = checked_memo(t);
  if (f != nullptr && changed && table_goto(t, 1) == 0 && !table_eof(t)) {
    const char* v = memo_value(f);
    if (v == nullptr || std::string(v, static_cast<size_t>(memo_length(f))) != "changed memo")
      damaged("the changed record's memo");
  }
  engine_set_error(&settings, 0);
  if (f != nullptr && appended > 0 && table_goto(t, appended) == 0 && !table_eof(t)) {
    const char* v = memo_value(f);
    if (v == nullptr || std::string(v, static_cast<size_t>(memo_length(f))) != "appended")
      damaged("the appended record's memo");
  }
  engine_set_error(&settings, 0);
  const MemoSeen* first = seen.empty() ? nullptr : &seen[0];
  for (size_t i = 1; f != nullptr && i < seen.size(); i++) {
    const MemoSeen& m = seen[i];
    if (!m.known) continue;
    if (first != nullptr && first->known && m.from < first->to && first->from < m.to) continue;
    if (table_goto(t, static_cast<int32_t>(i + 1)) != 0 || table_eof(t)) continue;
    const char* v = memo_value(f);
    if (engine_get_error(&settings) == 0 &&
        (v == nullptr || std::string(v, static_cast<size_t>(memo_length(f))) != m.value))
      damaged("another record's memo");
    engine_set_error(&settings, 0);
  }
  if (appended <= 0) return;
  int tags = 0;
  for (IndexTag* tag = table_next_tag(t, nullptr); tag != nullptr && tags < 8;
       tag = table_next_tag(t, tag), tags++) {
    table_set_tag(t, tag);
    std::vector<int32_t> named;
    for (int r = table_top(t); r == 0 && !table_eof(t) && named.size() < tag_steps;
         r = table_skip(t, 1))
      named.push_back(table_recno(t));
    engine_set_error(&settings, 0);
    // Only the appended number twice: a tag that names others twice (or runs in a circle)
    // was damaged before the writes.
    std::sort(named.begin(), named.end());
    int32_t twice = 0, others = 0;
    for (size_t i = 1; i < named.size(); i++)
      if (named[i] == named[i - 1]) (named[i] == appended ? twice : others)++;
    if (twice > 0 && others == 0) damaged("a tag names the appended record twice");
  }
  table_set_tag(t, nullptr);
}

// Changes record 1 and appends one; whether the change and the append answered success.
void write_some(Table* t, bool& changed, int32_t& appended) {
  changed = false;
  appended = 0;
  const int32_t fields = table_field_count(t);
  if (table_goto(t, 1) == 0 && !table_eof(t)) {
    for (int32_t i = 1; i <= fields && i <= 4; i++) {
      FieldDesc* f = field_by_number(t, i);
      if (f == nullptr) continue;
      if (f->memo != nullptr)
        memo_assign(f, "changed memo", 12);
      else
        field_assign_str(f, "7");
    }
    table_set_changed(t, 1);
    changed = table_flush(t) == 0 && engine_get_error(&settings) == 0;
    engine_set_error(&settings, 0);
  }
  if (table_begin_append(t, 0) == 0) {
    table_blank(t);
    for (int32_t i = 1; i <= fields && i <= 4; i++) {
      FieldDesc* f = field_by_number(t, i);
      if (f != nullptr && f->memo != nullptr)
        memo_assign(f, "appended", 8);
      else if (f != nullptr)
        field_assign_str(f, "1");
    }
    if (table_append(t) == 0 && table_flush(t) == 0 && engine_get_error(&settings) == 0)
      appended = table_recno(t);
  }
  engine_set_error(&settings, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready =
      (settings_init(&settings), index_module_install(), settings.lock_tries = 1, true);
  (void)ready;
  fuzz::Parts parts{data, size};
  const uint8_t *dbf = nullptr, *fpt = nullptr, *cdx = nullptr;
  size_t dbf_n = 0, fpt_n = 0, cdx_n = 0;
  parts.next(dbf, dbf_n);
  parts.next(fpt, fpt_n);
  parts.rest(cdx, cdx_n);
  const std::string base = fuzz::scratch_path("t");
  fuzz::put_file(base + ".dbf", dbf, dbf_n, false);
  fuzz::put_file(base + ".fpt", fpt, fpt_n);
  fuzz::put_file(base + ".cdx", cdx, cdx_n);

  engine_set_error(&settings, 0);
  Table* t = table_open(&settings, (base + ".dbf").c_str());
  if (t != nullptr) {
    walk(t);
    walk_tags(t);
    const int32_t block_size = fpt_n >= 8 ? (fpt[6] << 8) | fpt[7] : 0;
    const std::vector<MemoSeen> seen = memos_before(t, block_size);
    bool changed = false;
    int32_t appended = 0;
    write_some(t, changed, appended);
    check_after_writes(t, seen, changed, appended);
    walk_tags(t);
    table_close(t);
  }
  engine_set_error(&settings, 0);
  return 0;
}
