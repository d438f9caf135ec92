// vexareindex: rebuilds every index file of a table that no other process has open.
#include "tools/tool_table.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("\nUsage: vexareindex filename\n");
    return 1;
  }
  index_module_install();
  EngineSettings settings;
  settings_init(&settings);
  settings.exclusive = 1;
  settings.report_open = 0;
  Table* t = table_open(&settings, argv[1]);
  if (!t) {
    std::printf("Cannot open %s : %s\n", argv[1], tool_error_text(engine_get_error(&settings)));
    settings_release(&settings);
    return 1;
  }
  bool ok = tool_claim(t, argv[1]) && table_reindex(t) == 0;
  if (settings_release(&settings) != 0) ok = false;
  return ok ? 0 : 1;
}
