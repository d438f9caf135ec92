// What the table tools share: opening a table for sole use.
#pragma once

#include <cstdio>

#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"

// Why the last engine call failed: the error table's text, with the file and
// the system's error where a system call failed.
inline const char* tool_error_text(const EngineSettings* settings) {
  static char text[512];
  return engine_error_describe(settings, text, sizeof text);
}

// Claims sole use of an open table; prints why not and returns false when
// another process has it open.
inline bool tool_claim(Table* t, const char* name) {
  if (table_claim_sole_use(t) == 0) return true;
  std::printf("Table %s is in use by another process\n", name);
  return false;
}

// Opens a table for exclusive use by a tool; on failure prints `cannot_open` (a format
// with the argument and the error text), releases the settings and returns null.
inline Table* tool_open_exclusive(EngineSettings* settings, const char* name,
                                  const char* cannot_open) {
  index_module_install();
  settings_init(settings);
  settings->exclusive = 1;
  settings->report_open = 0;
  Table* t = table_open(settings, name);
  if (t) return t;
  std::printf(cannot_open, name, tool_error_text(settings));
  settings_release(settings);
  return nullptr;
}
