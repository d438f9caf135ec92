// Test fixture shared by the programs' tmux tests: a table under <home>/data with the
// given fields and the tag NAME on the field NAME, made by the engine before the server
// starts.
#ifndef VEXA_APPS_TESTS_PEOPLE_TABLE_H
#define VEXA_APPS_TESTS_PEOPLE_TABLE_H

#include <sys/stat.h>

#include <string>

#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/table.h"

namespace peopletest {

// NAME C(20), AGE N(3), NOTES M: the console's table.
inline const FieldDef kNameAgeNotes[] = {
    {"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
// NAME C(20), AGE N(3), BORN D, OK L, NOTES M: every field type the table client edits.
inline const FieldDef kEveryType[] = {{"NAME", 'C', 20, 0},  {"AGE", 'N', 3, 0},
                                      {"BORN", 'D', 8, 0},   {"OK", 'L', 1, 0},
                                      {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};

// Creates <home>/data/<name>.dbf with `fields` and the tag NAME; false when it can't.
inline bool create_people(const std::string& home, const std::string& name,
                          const FieldDef* fields) {
  mkdir((home + "/data").c_str(), 0700);
  EngineSettings settings;
  settings_init(&settings);
  index_module_install();
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&settings, (home + "/data/" + name + ".dbf").c_str(), fields, tags);
  if (t) table_close(t);
  settings_release(&settings);
  return t != nullptr;
}

}  // namespace peopletest

#endif
