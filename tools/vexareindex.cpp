// vexareindex: rebuilds every index file of a table that no other process has open.
#include <unistd.h>

#include "tools/tool_table.h"

namespace {

// A pack that stopped before its index was rebuilt leaves the table's own .cdx
// unmarked (the table opens without it): take it up again so it is rebuilt.
bool reopen_unmarked_index(Table* t) {
  if (table_has_production(t) || table_index_count(t) > 0) return true;
  char companion[ENG_PATH_MAX];
  bounded_copy(companion, table_path(t), sizeof companion);
  if (file_set_extension(companion, sizeof companion, "cdx", 1) != 0) return true;
  if (access(companion, F_OK) != 0) return true;
  if (index_open(t, companion) != nullptr) return true;
  std::printf("Cannot open %s : %s\n", companion, tool_error_text(table_settings(t)));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("\nUsage: vexareindex filename\n");
    return 1;
  }
  EngineSettings settings;
  Table* t = tool_open_exclusive(&settings, argv[1], "Cannot open %s : %s\n");
  if (!t) return 1;
  if (!tool_claim(t, argv[1]) || !reopen_unmarked_index(t)) {
    settings_release(&settings);
    return 1;
  }
  bool ok = table_reindex(t) == 0;
  // The rebuilt production index is in use again.
  if (ok && table_index_count(t) > 0 && !table_has_production(t)) ok = table_set_production(t, 1) == 0;
  if (!ok) std::printf("Cannot reindex %s : %s\n", argv[1], tool_error_text(&settings));
  engine_set_error(&settings, 0);
  if (settings_release(&settings) != 0) {
    if (ok) std::printf("Cannot close %s : %s\n", argv[1], tool_error_text(&settings));
    ok = false;
  }
  return ok ? 0 : 1;
}
