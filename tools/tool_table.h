// What the table tools share: opening a table for sole use.
#pragma once

#include <signal.h>

#include <cstdio>

#include "engine/file.h"
#include "engine/index_replace.h"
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

// A signal that ends a tool first removes the temporary files it has on disk (a copy of
// the records, a new index, sort runs); a kill that cannot be caught leaves them to the
// next run, which removes those of processes that no longer exist.
inline void tool_remove_temps_on_signals() {
  struct sigaction action {};
  action.sa_handler = [](int signal_number) {
    temp_files_remove_own();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  };
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaction(signal_number, &action, nullptr);
}

// Finishes or undoes what a stopped run left of the table (the table held alone); prints
// why not and returns false on failure.
inline bool tool_recover(Table* t, const char* name) {
  if (table_recover_interrupted(t) >= 0) return true;
  std::printf("Cannot finish the interrupted work on %s: %s\n", name,
              tool_error_text(table_settings(t)));
  return false;
}

// How to get a table whose production index is missing or cannot be read back to work:
// tagmaker makes a new production index in its place with the tags it is given.
inline void tool_print_index_recovery(const char* name) {
  std::printf(
      "The production index of %s cannot be read. Make it anew with its tags:\n"
      "  tagmaker %s tag_name tag_expression [tag_filter [is_unique [is_descending]]]\n"
      "  or: tagmaker %s @tagfile\n",
      name, name, name);
}

// Opens a table for sole use by a tool (pack, reindex): claims it, finishes or undoes what
// a stopped run left of it, and opens the production index the header marks. On failure
// prints why (`cannot_open`: a format with the argument and the error text), releases
// the settings and returns null.
inline Table* tool_open_exclusive(EngineSettings* settings, const char* name,
                                  const char* cannot_open) {
  tool_remove_temps_on_signals();
  index_module_install();
  settings_init(settings);
  settings->exclusive = 1;
  settings->report_open = 0;
  // The index is opened only once leftovers of a stopped run are dealt with.
  settings->open_production_index = 0;
  Table* t = table_open(settings, name);
  settings->open_production_index = 1;
  if (!t) {
    std::printf(cannot_open, name, tool_error_text(settings));
    settings_release(settings);
    return nullptr;
  }
  bool ok = tool_claim(t, name) && tool_recover(t, name);
  if (ok && table_has_production(t) && table_index_count(t) == 0 && !index_open(t, nullptr)) {
    std::printf(cannot_open, name, tool_error_text(settings));
    tool_print_index_recovery(name);
    ok = false;
  }
  if (ok) return t;
  settings_release(settings);
  return nullptr;
}
