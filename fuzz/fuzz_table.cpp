// Tables opened from bytes: the input holds a .dbf, an .fpt and a .cdx (see Parts in
// fuzz_common.h: dbf, fpt, then the rest is the cdx). The table is opened, every record
// read with every field and memo, every tag walked both ways and sought, then a record is
// changed, one appended and the table packed of its pending writes and closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "fuzz/fuzz_common.h"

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

void write_some(Table* t) {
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
    (void)table_flush(t);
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
    (void)table_append(t);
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
    write_some(t);
    walk_tags(t);
    table_close(t);
  }
  engine_set_error(&settings, 0);
  return 0;
}
