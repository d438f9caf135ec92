// Lays out the table the sample application works on, with the engine directly (the
// server must not have it open):
//
//   vexa_sample_table <path.dbf>
//
// people: NAME C(20), AGE N(3), BORN D, NOTES M, with a production index whose tag NAME
// orders by NAME, and three records with memos. Refuses to overwrite an existing table.
#include <cstdio>

#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"

namespace {

struct Person {
  const char* name;
  int age;
  const char* born;
  const char* notes;
};

const Person kPeople[] = {
    {"Smith", 42, "19830415", "Prefers e-mail."},
    {"Adams", 30, "19950102", "New customer."},
    {"Jones", 55, "19700911", "Call before noon."},
};

bool append(Table* t, const Person& p) {
  if (table_begin_append(t, 0) != 0) return false;
  table_blank(t);
  field_assign_str(field_by_name(t, "NAME"), p.name);
  field_put_long(field_by_name(t, "AGE"), p.age);
  field_assign_str(field_by_name(t, "BORN"), p.born);
  FieldDesc* notes = field_by_name(t, "NOTES");
  int32_t length = 0;
  while (p.notes[length]) length++;
  if (memo_assign(notes, p.notes, length) != 0) return false;
  return table_append(t) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vexa_sample_table <path.dbf>\n");
    return 2;
  }
  EngineSettings settings;
  settings_init(&settings);
  settings.safety = 1;  // never overwrite an existing table
  index_module_install();
  const FieldDef fields[] = {{"NAME", 'C', 20, 0},
                             {"AGE", 'N', 3, 0},
                             {"BORN", 'D', 8, 0},
                             {"NOTES", 'M', 10, 0},
                             {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&settings, argv[1], fields, tags);
  if (!t) {
    char text[512];
    std::fprintf(stderr, "vexa_sample_table: cannot create %s: %s\n", argv[1],
                 engine_error_describe(&settings, text, sizeof text));
    return 1;
  }
  bool ok = true;
  for (const Person& p : kPeople) ok = ok && append(t, p);
  table_flush_unlock(t);
  ok = ok && engine_get_error(&settings) == 0;
  table_close(t);
  settings_release(&settings);
  if (!ok) std::fprintf(stderr, "vexa_sample_table: cannot fill %s\n", argv[1]);
  return ok ? 0 : 1;
}
