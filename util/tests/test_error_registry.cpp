// The error registry is the one place that states error numbers: every ERR_ name the code
// base uses is in it (so it has a text), no code repeats a registered number bare, and the
// text table holds exactly the registry's rows in its order.
#include "util/vexaerr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Registered {
  int32_t code;
  const char* name;
  const char* text;
};

#define REGISTRY_ROW(code, name, text) {code, #name, text},
const Registered registry[] = {VEXA_ERROR_LIST(REGISTRY_ROW)};
#undef REGISTRY_ROW

std::set<std::string> registered_names() {
  std::set<std::string> names{"ERR_NONE"};
  for (const Registered& r : registry) names.insert(r.name);
  return names;
}

TEST(ErrorRegistry, TextTableIsTheRegistryInOrder) {
  size_t row = 1;
  for (const Registered& r : registry) {
    ASSERT_NE(vexaerr_data[row].text, nullptr) << r.name;
    EXPECT_EQ(vexaerr_data[row].code, r.code) << r.name;
    EXPECT_STREQ(vexaerr_data[row].text, r.text) << r.name;
    row++;
  }
  EXPECT_EQ(vexaerr_data[row].text, nullptr);
}

TEST(ErrorRegistry, NamesAndCodesAreUniqueAndEveryCodeHasItsText) {
  std::set<int32_t> codes;
  std::set<std::string> names;
  for (const Registered& r : registry) {
    EXPECT_TRUE(codes.insert(r.code).second) << "code twice: " << r.code;
    EXPECT_TRUE(names.insert(r.name).second) << "name twice: " << r.name;
    ASSERT_NE(r.text, nullptr);
    EXPECT_GT(std::strlen(r.text), 0u) << r.name;
    const std::string number = vexaErr_Text(r.code);
    EXPECT_EQ(number, r.text) << r.name;
  }
}

TEST(ErrorRegistry, ConditionsBecomeRegisteredCodes) {
  const struct {
    int32_t condition;
    int32_t code;
  } cases[] = {
      {ENG_EOF, ERR_EOF},
      {ENG_BOF, ERR_BOF},
      {ENG_NOT_READ, ERR_NO_RECORD},
      {ENG_LOCKED, ERR_LOCKED},
      {ENG_CREATE_QUIET, ERR_CREATE_FILE},
      {ENG_OPEN_QUIET, ERR_OPEN_FILE},
      {ENG_NO_TAG, ERR_NO_TAG},
      {ENG_UNIQUE_REJECT, ERR_DUPLICATE_KEY},
      {ENG_AFTER, ENG_AFTER},
      {ENG_UNIQUE_SKIP, ENG_UNIQUE_SKIP},
  };
  for (const auto& c : cases) EXPECT_EQ(ch_error(c.condition), c.code) << c.condition;
}

// ---- the source scan ----------------------------------------------------------------

// The text of a source file with comments and string/character literals blanked (line
// breaks kept, so positions still give line numbers).
std::string code_only(const std::string& s) {
  std::string out = s;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') out[i++] = ' ';
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      end = end == std::string::npos ? s.size() : end + 2;
      for (; i < end; i++)
        if (out[i] != '\n') out[i] = ' ';
    } else if (s[i] == '"' || s[i] == '\'') {
      // Raw strings are rare here; a digit separator ' inside a number is skipped.
      if (s[i] == '\'' && i > 0 && std::isxdigit((unsigned char)s[i - 1])) {
        i++;
        continue;
      }
      const char quote = s[i++];
      while (i < s.size() && s[i] != quote && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < s.size()) out[i++] = ' ';
        out[i++] = ' ';
      }
      i++;
    } else {
      i++;
    }
  }
  return out;
}

struct Finding {
  std::string where;
  std::string what;
};

void scan_file(const fs::path& path, const std::string& shown, const std::set<std::string>& names,
               const std::map<int32_t, std::string>& numbers, std::vector<Finding>& found) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string code = code_only(buffer.str());
  int line = 1;
  for (size_t i = 0; i < code.size(); i++) {
    const char c = code[i];
    if (c == '\n') {
      line++;
      continue;
    }
    const bool word_start =
        i == 0 || !(std::isalnum((unsigned char)code[i - 1]) || code[i - 1] == '_');
    if (word_start && code.compare(i, 4, "ERR_") == 0) {
      size_t end = i;
      while (end < code.size() && (std::isalnum((unsigned char)code[end]) || code[end] == '_'))
        end++;
      const std::string name = code.substr(i, end - i);
      if (!names.count(name))
        found.push_back({shown + ":" + std::to_string(line), "unregistered name " + name});
      i = end - 1;
      continue;
    }
    // A negative literal: '-' directly before the digits, after an operator or bracket.
    if (c == '-' && i + 1 < code.size() && std::isdigit((unsigned char)code[i + 1])) {
      size_t before = i;
      while (before > 0 && (code[before - 1] == ' ' || code[before - 1] == '\t')) before--;
      const char prev = before > 0 ? code[before - 1] : '(';
      const bool unary = std::strchr("(=,?:[{<>!&|", prev) != nullptr ||
                         (before >= 6 && code.compare(before - 6, 6, "return") == 0) ||
                         (before >= 4 && code.compare(before - 4, 4, "case") == 0);
      size_t end = i + 1;
      while (end < code.size() && std::isalnum((unsigned char)code[end])) end++;
      const std::string digits = code.substr(i + 1, end - i - 1);
      if (unary && digits.size() >= 2 && digits.size() <= 4 &&
          std::all_of(digits.begin(), digits.end(), ::isdigit) && code[end] != '.') {
        const int32_t value = -std::stoi(digits);
        auto hit = numbers.find(value);
        if (hit != numbers.end())
          found.push_back({shown + ":" + std::to_string(line),
                           "bare -" + digits + " (use " + hit->second + ")"});
      }
      i = end - 1;
    }
  }
}

TEST(ErrorRegistry, SourcesUseOnlyRegisteredNamesAndNoBareCodes) {
  const fs::path root = VEXA_SOURCE_DIR;
  const std::set<std::string> names = registered_names();
  std::map<int32_t, std::string> numbers;
  for (const Registered& r : registry)
    if (r.code <= -10) numbers[r.code] = r.name;
  std::vector<Finding> found;
  size_t files = 0;
  for (const char* folder : {"util", "proto", "engine", "server", "client", "tools", "tui", "apps",
                             "cgi", "admin", "examples"}) {
    const fs::path dir = root / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
      // Tests pin the wire values; the registry itself states them.
      if (rel.find("/tests/") != std::string::npos || rel == "util/vexaerr_codes.h") continue;
      files++;
      scan_file(entry.path(), rel, names, numbers, found);
    }
  }
  EXPECT_GT(files, 50u);
  for (const Finding& f : found) ADD_FAILURE() << f.where << ": " << f.what;
}

}  // namespace
