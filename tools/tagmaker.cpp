// tagmaker: adds tags to a table's production index, or creates the
// production index with the given tags when the table has none (or the one its
// header marks is missing or cannot be read).
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/lock.h"
#include "tools/tool_table.h"
#include "util/words.h"

namespace {

constexpr int kLineMax = 179;   // characters of one tag-file line
constexpr int kWordMax = 256;   // one word: an expression text with its NUL
constexpr int kLockTries = 30;  // seconds to wait for the writes in progress

void usage() {
  std::printf(
      "Usage:tagmaker table @tagfile | tag_name tag_expression [tag_filter[ [is_unique] "
      "[is_descending]\n");
  std::printf("\nfor example:\n     tagmaker emp emp_30 emp_no age>30 1 1\n");
  std::printf("\n    tagmaker emp @emp_index\n");
  std::printf("\nComplex expressions must be in quotes\n");
  std::printf("\ntagfile is file with index descriptions,\n");
  std::printf("each line must contains only one index description.\n");
  std::printf("\nfor example: \nemp_30 emp_no age>30\nemp_name name\nage age\n");
}

struct TagText {
  std::string name, key, filter;
  bool unique = false, descending = false;
};

bool read_tag_file(const char* file_name, std::vector<TagText>& tags) {
  FILE* f = std::fopen(file_name, "r");
  if (!f) {
    std::printf("Cannot open tagfile %s\n", file_name);
    return false;
  }
  char line[kLineMax + 3];
  int number = 0;
  bool ok = true;
  while (std::fgets(line, sizeof line, f)) {
    ++number;
    size_t length = std::strlen(line);
    bool complete = length > 0 && line[length - 1] == '\n';
    if (complete) line[--length] = 0;
    if (length > 0 && line[length - 1] == '\r') line[--length] = 0;
    if (length > static_cast<size_t>(kLineMax) || (!complete && !std::feof(f))) {
      std::printf("Line %d of tagfile %s is longer than %d characters\n", number, file_name,
                  kLineMax);
      ok = false;
      break;
    }
    trim(line);
    if (!line[0]) continue;
    char word[5][kWordMax];
    for (int w = 0; w < 5; ++w) getword_n(w + 1, line, " ", word[w], sizeof word[w]);
    tags.push_back({word[0], word[1], word[2], word[3][0] != 0, word[4][0] != 0});
  }
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
    return 1;
  }
  tool_remove_temps_on_signals();
  index_module_install();
  EngineSettings settings;
  settings_init(&settings);
  settings.open_production_index = 0;
  settings.report_create = 0;
  settings.report_open = 0;
  // Tags are added beside a running server: the table is opened shared, and
  // the work is done under the table's whole-file lock and the index lock.
  settings.exclusive = 0;
  settings.lock_tries = kLockTries;
  Table* t = table_open(&settings, argv[1]);
  if (!t) {
    if (engine_get_error(&settings) == ERR_LOCK)
      std::printf("Table %s is in use by another process\n", argv[1]);
    else
      std::printf("Cannot open database %s: %s\n", argv[1], tool_error_text(&settings));
    settings_release(&settings);
    return 1;
  }
  std::vector<TagText> texts;
  if (argv[2][0] == '@') {
    if (!read_tag_file(argv[2] + 1, texts)) {
      settings_release(&settings);
      return 1;
    }
  } else {
    if (argc < 4) {
      usage();
      settings_release(&settings);
      return 1;
    }
    texts.push_back({argv[2], argv[3], argc > 4 ? argv[4] : "", argc > 5, argc > 6});
  }
  std::vector<TagDef> defs;
  for (const TagText& x : texts)
    defs.push_back({x.name.c_str(), x.key.c_str(), x.filter.c_str(),
                    x.unique ? ENG_UNIQUE_REJECT : 0, x.descending ? 10 : 0});
  defs.push_back({nullptr, nullptr, nullptr, 0, 0});

  const std::string production = table_production_path(t);
  // Temporary files that stopped runs of dead processes left beside the table go.
  temp_files_sweep(file_directory(file_real_path(table_path(t))).c_str());
  temp_files_sweep(file_directory(file_real_path(production.c_str())).c_str());
  // An index file that the header does not mark is what a stopped pack or first index
  // left: it is built anew (and marked) before tags go into it, which needs the table alone.
  const bool unmarked_index = !table_has_production(t) && access(production.c_str(), F_OK) == 0;
  if (unmarked_index &&
      (!tool_claim(t, argv[1]) || !tool_recover(t, argv[1]) || table_mark_open(t) != 0)) {
    settings_release(&settings);
    return 1;
  }
  IndexFile* index = table_first_index(t);
  if (!index && table_has_production(t)) index = index_open(t, nullptr);
  bool claimed = false;
  if (!index && table_has_production(t)) {
    // The header marks a production index that is missing or cannot be read. An index
    // that a stopped swap saved aside takes its name again; otherwise a new one is made
    // with the given tags in its place (the table held alone, as for a first index).
    engine_set_error(&settings, 0);
    if (!tool_claim(t, argv[1]) || !tool_recover(t, argv[1])) {
      settings_release(&settings);
      return 1;
    }
    claimed = true;
    index = index_open(t, nullptr);
    if (!index) engine_set_error(&settings, 0);
  }
  int result = -1;
  if (index) {
    // Others may go on working, but none with an exclusive open (it takes no
    // locks). The whole-file lock waits for every write in progress, so the
    // records read for the new tags are those the other tags hold. Each tag's
    // nodes and header go past the end of the file and the directory takes its
    // name last, so a stop in between leaves the tags there were.
    if (table_claim_shared_use(t) != 0) {
      std::printf("Table %s is in use by another process\n", argv[1]);
      settings_release(&settings);
      return 1;
    }
    result = table_lock_file(t);
    if (result == 0) {
      result = index_add_tags(index, defs.data());
      if (index_unlock(index) != 0 && result == 0) result = -1;
      if (table_unlock_file(t) != 0 && result == 0) result = -1;
    }
  } else {
    // No production index yet (or none that can be read): a process that has the table
    // open would not maintain one that appears under it, so creating it needs sole use.
    // It is built in a new file beside the table and takes its name complete.
    engine_set_error(&settings, 0);
    if (!claimed && !tool_claim(t, argv[1])) {
      settings_release(&settings);
      return 1;
    }
    result = index_build_beside(t, production.c_str(), defs.data()) ? 0 : -1;
  }
  bool ok = result == 0 && engine_get_error(&settings) == 0;
  if (ok) {
    std::printf("Tag added successfuly\n");
  } else if (result > 0 && engine_get_error(&settings) == 0) {
    const char* text = engine_error_text(result);  // a lock not granted
    std::printf("Cannot create new tag for %s:%s\n", argv[1], text ? text : "");
  } else {
    std::printf("Cannot create new tag for %s:%s\n", argv[1], tool_error_text(&settings));
  }
  engine_set_error(&settings, 0);
  if (settings_release(&settings) != 0) ok = false;
  return ok ? 0 : 1;
}
