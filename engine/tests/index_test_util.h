// Shared helpers of the index tests: tag walks and an independent rebuild to
// compare an incrementally maintained index with.
#pragma once

#include <algorithm>
#include <sstream>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/cdx_index_impl.h"
#include "engine/lock.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine_test_util.h"

// The index module joins the engine's hooks before any test runs.
inline const bool index_module_ready = (index_module_install(), true);

using TagEntry = std::pair<std::string, uint32_t>;

// Every (key, record number) of a tag in physical order.
inline std::vector<TagEntry> tag_walk(IndexTag* tag) {
  std::vector<TagEntry> out;
  if (tag_first_key(tag) != 0) return out;
  do {
    out.emplace_back(
        std::string(reinterpret_cast<const char*>(tag_current_key(tag)), tag_key_length(tag)),
        static_cast<uint32_t>(tag_recno(tag)));
  } while (tag_skip(tag, 1) == 1);
  return out;
}

// The entries a tag must hold: every record's key (filter applied, the lowest
// record number of each key in a unique tag), computed record by record.
inline std::vector<TagEntry> expected_entries(Table* t, IndexTag* tag) {
  std::vector<TagEntry> out;
  int32_t count = table_reccount(t);
  for (int32_t n = 1; n <= count; ++n) {
    if (table_goto(t, n) != 0) break;
    if (tag_filter_passes(tag) != 1) continue;
    const char* key;
    int32_t len = tag_eval_key(tag, &key);
    out.emplace_back(std::string(key, len), n);
  }
  std::sort(out.begin(), out.end());
  if (tag_unique(tag)) {
    std::vector<TagEntry> kept;
    for (auto& e : out)
      if (kept.empty() || kept.back().first != e.first) kept.push_back(e);
    out.swap(kept);
  }
  return out;
}

inline std::vector<IndexTag*> table_tags(Table* t) {
  std::vector<IndexTag*> tags;
  for (IndexTag* tag = table_next_tag(t, nullptr); tag; tag = table_next_tag(t, tag))
    tags.push_back(tag);
  return tags;
}

// The record numbers in what Perl XBase's index_dump printed for a tag ("key recno" lines,
// in the tag's order); false when a line is anything else.
inline bool parse_index_dump(const std::string& out, std::vector<uint32_t>& recnos) {
  recnos.clear();
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || space + 1 == line.size() ||
        line.find_first_not_of("0123456789", space + 1) != std::string::npos)
      return false;
    recnos.push_back(static_cast<uint32_t>(std::stoul(line.substr(space + 1))));
  }
  return true;
}
