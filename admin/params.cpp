// Loading the configuration into parameters, composing values and merging the edited
// parameters back into the file's text.
#include "admin/params.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server/base/config_keys.h"
#include "server/config/config.h"
#include "util/words.h"

namespace {

constexpr size_t CONF_FILE_MAX = 4 << 20;  // a configuration file larger than this is not read

std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
    b--;
  return std::string(s.substr(a, b - a));
}

std::string without_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string nth_word(int n, std::string_view text, const char* separators) {
  std::string t(text);
  std::string out(t.size() + 1, '\0');
  getword_n(n, t.c_str(), separators, out.data(), out.size());
  out.resize(strlen(out.c_str()));
  return out;
}

size_t word_start(int n, std::string_view text, const char* separators) {
  std::string t(text);
  int pos = wordpos(n, t.c_str(), separators);
  return pos < 0 ? std::string::npos : (size_t)pos;
}

std::vector<ConfEntry> parse_conf_text(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::vector<ConfEntry> out;
  for (size_t i = 0; i < lines.size(); i++) {
    ConfEntry e;
    e.text = lines[i];
    std::string line = trimmed(lines[i]);
    if (!line.empty() && line[0] != '#') {
      std::string key = trimmed(nth_word(1, line, "= "));
      const AdminParam* row = catalogue_row(key);
      if (row) {
        e.row = row;
        size_t vstart = word_start(2, line, "= ");
        std::string value = vstart == std::string::npos ? std::string() : line.substr(vstart);
        if (row->kind == 'r') {
          // A rule runs on to the first line that holds '}'.
          while (value.find('}') == std::string::npos && i + 1 < lines.size()) {
            i++;
            e.text += lines[i];
            value += '\n';
            value += without_line_end(lines[i]);
          }
        } else {
          value = trimmed(value);
        }
        e.value = value;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool load_params(ParamList& list, const std::string& path) {
  list.items.clear();
  list.removed.clear();
  std::string text;
  std::ifstream in(path, std::ios::binary);
  list.loaded = static_cast<bool>(in);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.size() > CONF_FILE_MAX) text.clear(), list.loaded = false;
  }
  for (auto& e : parse_conf_text(text)) {
    if (!e.row) continue;
    Param p;
    p.number = list.next_number++;
    p.row = e.row;
    p.value = e.value;
    p.origin = e.text;
    p.from_file = true;
    list.items.push_back(std::move(p));
  }
  for (int k = 0; k < ADMIN_CATALOGUE_SIZE; k++) {
    const AdminParam* row = &ADMIN_CATALOGUE[k];
    if (row->page != 'a') continue;
    bool have = false;
    for (const auto& p : list.items) have = have || p.row == row;
    if (have) continue;
    Param p;
    p.number = list.next_number++;
    p.row = row;
    list.items.push_back(std::move(p));
  }
  return list.loaded;
}

Param* find_param(ParamList& list, int number) {
  for (auto& p : list.items)
    if (p.number == number) return &p;
  return nullptr;
}

bool remove_param(ParamList& list, int number) {
  for (size_t i = 0; i < list.items.size(); i++) {
    if (list.items[i].number != number) continue;
    if (list.items[i].from_file) list.removed.push_back(list.items[i].origin);
    list.items.erase(list.items.begin() + (long)i);
    return true;
  }
  return false;
}

namespace {

// The form's values with the row's defaults in the empty ones, one for each %s of its format.
std::vector<std::string> filled_values(const AdminParam& row,
                                       const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const char* f = row.format; *f; f++) {
    if (f[0] != '%') continue;
    if (f[1] == 's') {
      size_t k = out.size();
      std::string v = k < values.size() ? values[k] : std::string();
      if (v.empty()) v = nth_word((int)k + 1, catalogue_defaults(row), ",");
      out.push_back(std::move(v));
    }
    f++;
  }
  return out;
}

}  // namespace

std::string compose_value(const AdminParam& row, const std::vector<std::string>& values) {
  std::vector<std::string> filled = filled_values(row, values);
  std::string out;
  size_t k = 0;
  for (const char* f = row.format; *f; f++) {
    if (f[0] == '%' && f[1] == 's') {
      out += filled[k++];
      f++;
    } else if (f[0] == '%' && f[1] == '%') {
      out += '%';
      f++;
    } else {
      out += *f;
    }
  }
  return out;
}

std::string value_problem(const AdminParam& row, const std::vector<std::string>& values) {
  std::vector<std::string> filled = filled_values(row, values);
  Param p;
  p.row = &row;
  p.value = compose_value(row, values);
  // The numbers the form offers.
  if (row.kind == '0' || row.kind == 'n') {
    int32_t n = 0;
    // A switch holds what the server reads; the 1..10 row offers its levels only.
    const ConfigKey* key = config_key(row.key);
    int32_t low = row.kind == '0' && key ? key->min : 1,
            high = row.kind == '0' && key ? key->max : 10;
    if (!config_int(p.value, &n) || n < low || n > high)
      return "must be a number from " + std::to_string(low) + " to " + std::to_string(high);
  }
  // Each field shown on its own must come back as that same word, so no field can hold
  // the row's separators or quotes and move the others.
  for (int j = 1; j <= row.count; j++) {
    int column = atoi(nth_word(j, row.columns, ",").c_str());
    std::string title = trimmed(nth_word(j, row.titles, ","));
    const std::string& given = filled[(size_t)j - 1];
    if (given.empty()) return "the field " + title + " is empty";
    // A tab inside a field is a blank to the server's readers (a schedule's fields).
    if (trimmed(nth_word(column, p.value, row.separators)) != given ||
        given.find_first_of("\"\t") != std::string::npos)
      return "the field " + title + " must be one word without quotes or separators";
  }
  if (row.kind != 'r' && std::count(p.value.begin(), p.value.end(), '"') % 2 != 0)
    return "a double quote has no closing quote";
  // A data file or a procedure's target is one word: whatever followed would be dropped.
  if (row.count > 0 && last_field_is_one_word(row) &&
      wordcnt(p.value.c_str(), row.separators) != row.count + 1)
    return "the field " + trimmed(nth_word(row.count + 1, row.titles, ",")) +
           " must be one word (a double quote may group blanks)";
  // The entry as the server reads it: accepted, one entry of this key, nothing after it.
  std::string line = param_line(p);
  ConfigCheck check = check_config_text(line);
  if (check.line)
    return check.problem + (check.line > 1
                                ? " in line " + std::to_string(check.line) + " of the value"
                                : std::string());
  if (check.keys.size() != 1 || check.keys[0] != row.key || check.open_rule)
    return row.kind == 'r' ? "a rule must end on its last line with the line's only '}', and no "
                             "earlier line may hold '}'"
                           : "the value would not be read as one entry";
  return "";
}

std::string param_line(const Param& p) {
  char sep = p.row->separators[0] ? p.row->separators[0] : '=';
  return std::string(p.row->key) + sep + p.value + "\n";
}

std::string entry_identity(const AdminParam& row, const std::string& value) {
  if (row.page == 'a') return row.key;
  const std::string key = row.key;
  if (key == "alias" || key == "procedure" || key == "event")
    return key + " " + trimmed(nth_word(1, value, row.separators[0] ? row.separators : "= "));
  return "";
}

std::string merge_conf(const ParamList& list, const std::string& current,
                       std::vector<MergeConflict>* conflicts) {
  std::vector<ConfEntry> entries = parse_conf_text(current);
  std::vector<bool> used(list.items.size(), false);
  std::vector<bool> removed_used(list.removed.size(), false);
  // The entry of the current file that each parameter replaces (npos: none).
  std::vector<size_t> replaces(list.items.size(), std::string::npos);
  std::vector<bool> dropped(entries.size(), false);
  // What each entry of the current file becomes.
  std::vector<std::string> out(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const ConfEntry& e = entries[i];
    out[i] = e.text;
    if (!e.row) continue;
    bool matched = false;
    for (size_t k = 0; k < list.items.size() && !matched; k++) {
      const Param& p = list.items[k];
      if (used[k] || !p.from_file || p.origin != e.text) continue;
      used[k] = matched = true;
      replaces[k] = i;
      if (p.changed) out[i] = param_line(p);
    }
    for (size_t k = 0; k < list.removed.size() && !matched; k++) {
      if (removed_used[k] || list.removed[k] != e.text) continue;
      removed_used[k] = matched = dropped[i] = true;
      out[i].clear();
    }
    // Unmatched: written by someone else since the load (e.g. an alias the server added).
  }
  if (conflicts) {
    conflicts->clear();
    // The entry of the file, other than `except`, that holds this identity.
    auto holder = [&](const std::string& id, size_t except) -> const ConfEntry* {
      if (id.empty()) return nullptr;
      for (size_t i = 0; i < entries.size(); i++)
        if (i != except && !dropped[i] && entries[i].row &&
            entry_identity(*entries[i].row, entries[i].value) == id)
          return &entries[i];
      return nullptr;
    };
    for (size_t k = 0; k < list.items.size(); k++) {
      const Param& p = list.items[k];
      if (!p.changed) continue;
      MergeConflict c;
      c.row = p.row;
      const ConfEntry* now = nullptr;
      bool conflict = false;
      if (p.from_file && !used[k]) {
        // Changed or removed meanwhile: what stands there now, if anything.
        std::vector<ConfEntry> loaded = parse_conf_text(p.origin);
        c.shown = loaded.empty() ? std::string() : loaded[0].value;
        now = holder(entry_identity(*p.row, c.shown), std::string::npos);
        conflict = true;
      } else if ((now = holder(entry_identity(*p.row, p.value), replaces[k]))) {
        // A second entry of one setting or name.
        if (p.from_file) c.shown = parse_conf_text(p.origin).at(0).value;
        conflict = true;
      }
      if (!conflict) continue;
      if (now) {
        c.current = now->value;
        c.in_file = true;
      }
      conflicts->push_back(std::move(c));
    }
    if (!conflicts->empty()) return current;
  }
  if (!current.empty() && current.back() != '\n' && !out.empty() && !out.back().empty() &&
      out.back().back() != '\n')
    out.back() += '\n';
  // Parameters edited or added here that have no entry in the current file go after the
  // last entry of the same key, else at the end.
  std::vector<std::string> tail;
  for (size_t k = 0; k < list.items.size(); k++) {
    const Param& p = list.items[k];
    if (used[k] || !p.changed) continue;
    size_t at = std::string::npos;
    for (size_t i = 0; i < entries.size(); i++)
      if (entries[i].row == p.row) at = i;
    if (at == std::string::npos)
      tail.push_back(param_line(p));
    else
      out[at] += param_line(p);
  }
  std::string text;
  for (const auto& s : out) text += s;
  for (const auto& s : tail) text += s;
  return text;
}
