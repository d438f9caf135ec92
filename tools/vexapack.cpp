// vexapack: removes the deleted records of a table that no other process has
// open and rebuilds its indexes.
#include "tools/tool_table.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("\nUsage: vexapack filename\n");
    return 1;
  }
  EngineSettings settings;
  Table* t = tool_open_exclusive(&settings, argv[1], "Cannot open %s: %s\n");
  if (!t) return 1;
  bool ok = table_pack(t) == 0;
  if (!ok) std::printf("Cannot pack %s: %s\n", argv[1], tool_error_text(&settings));
  engine_set_error(&settings, 0);
  if (settings_release(&settings) != 0) {
    if (ok) std::printf("Cannot close %s: %s\n", argv[1], tool_error_text(&settings));
    ok = false;
  }
  return ok ? 0 : 1;
}
