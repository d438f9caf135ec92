// vexareindex: rebuilds the production index of a table that no other process has open.
// The new index is built in a file beside the old one and takes its name with a rename,
// so a run stopped at any point leaves the old index or the new one, whole.
#include "tools/tool_table.h"

namespace {

// The production index built anew from its own tags.
bool reindex(Table* t) {
  IndexFile* old = table_first_index(t);
  if (!old) return true;  // a table without an index: nothing to do
  TagDef* defs = index_tag_defs(old);
  if (!defs) return false;
  bool ok = index_close(old) == 0 &&
            index_build_beside(t, table_production_path(t).c_str(), defs) != nullptr;
  index_tag_defs_free(defs);
  return ok;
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
  bool ok = reindex(t);
  if (!ok) std::printf("Cannot reindex %s : %s\n", argv[1], tool_error_text(&settings));
  engine_set_error(&settings, 0);
  if (settings_release(&settings) != 0) {
    if (ok) std::printf("Cannot close %s : %s\n", argv[1], tool_error_text(&settings));
    ok = false;
  }
  return ok ? 0 : 1;
}
