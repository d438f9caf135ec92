// Reading one alias back from etc/vexa.conf (see alias_config.h).
//
// The scan counts alias lines the way the login pass does (duplicates and lines beyond
// the table limit give no handle), and skips the continuation lines of multi-line rules,
// so the position found is the handle every later login gives the alias.
#include "server/config/alias_config.h"

#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <set>

#include "server/config/config.h"

namespace {

constexpr const char* CONF_FILE = "etc/vexa.conf";

bool is_rule_key(const std::string& key) {
  static const char* const kRuleKeys[] = {"append_deny",  "update_deny",  "delete_deny",
                                          "after_append", "after_update", "after_delete"};
  for (const char* k : kRuleKeys)
    if (key == k) return true;
  return false;
}

bool is_alias_access_key(const std::string& key) {
  return key == "read_only" || key == "read_only_except" || key == "open_deny" ||
         key == "open_deny_except";
}

}  // namespace

namespace {

// The directory part of a path ("." for a bare file name), resolved; empty when it does
// not exist.
std::string real_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char resolved[PATH_MAX];
  return realpath(dir.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool is_within(const std::string& dir, const std::string& root) {
  if (root.empty() || dir.empty()) return false;
  if (root == "/") return true;
  return dir == root || (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 &&
                         dir[root.size()] == '/');
}

}  // namespace

bool alias_names_dbf(const char* file) { return file && strcasestr(file, ".dbf") != nullptr; }

std::string alias_data_path(const std::string& file) {
  return alias_names_dbf(file.c_str()) ? file : file + ".dbf";
}

namespace {

// Walks the alias lines of etc/vexa.conf the way the login pass counts them, handing each
// defined alias (name, data file as stored, 1-based position) to `each`, and each access
// line naming `name` to `access`.
template <typename Each, typename Access>
void walk_alias_lines(const std::string& name, Each each, Access access) {
  std::ifstream in(CONF_FILE);
  if (!in) return;
  std::set<std::string> defined;
  const int limit = max_alias_handle();
  bool in_rule = false;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = config_trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string key = config_word(line, 1, "= ");
    if (in_rule) {
      if (line.find('}') != std::string::npos) in_rule = false;
      continue;
    }
    if (is_rule_key(key)) {
      in_rule = line.find('}') == std::string::npos;
      continue;
    }
    if (is_alias_access_key(key) && !name.empty() && config_word(line, 2, "=,") == name) {
      access(line);
      continue;
    }
    if (key != "alias") continue;
    std::string alias = config_word(line, 2, "= ");
    if (defined.count(alias) || (int)defined.size() >= limit) continue;
    defined.insert(alias);
    each(alias, alias_data_path(config_word(line, 3, " =")), (int)defined.size());
  }
}

}  // namespace

ConfiguredAlias scan_configured_alias(const std::string& name) {
  ConfiguredAlias out;
  if (name.empty()) return out;
  walk_alias_lines(
      name,
      [&](const std::string& alias, const std::string& path, int position) {
        if (alias != name || out.found) return;
        out.found = true;
        out.path = path;
        out.position = position;
      },
      [&](const std::string& line) { out.access_lines.push_back(line); });
  return out;
}

std::vector<std::pair<std::string, std::string>> configured_aliases() {
  std::vector<std::pair<std::string, std::string>> out;
  walk_alias_lines(
      std::string(),
      [&](const std::string& name, const std::string& path, int) { out.emplace_back(name, path); },
      [](const std::string&) {});
  return out;
}

bool alias_path_in_data_dirs(const std::string& path) {
  const std::string dir = path.empty() ? std::string() : real_directory(path);
  if (dir.empty()) return false;
  char resolved[PATH_MAX];
  if (realpath("data", resolved) && is_within(dir, resolved)) return true;
  for (const auto& [name, configured] : configured_aliases())
    if (is_within(dir, real_directory(configured))) return true;
  return false;
}
