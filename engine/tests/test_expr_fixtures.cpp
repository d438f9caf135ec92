// Keys and memo values of tables written by another FoxPro-compatible tool:
// every tag's key expression, evaluated record by record in the tag's order as
// that tool wrote it, must give keys that sort by memcmp in the same order and
// match the key values it reports; memo operands must carry the memo texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/date.h"
#include "engine/expr.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "foxpro_fixtures.h"

namespace {

// Read once at static initialisation; every path below is built on it.
const std::string kDir = foxpro_fixtures();

// getline yields no empty trailing part: "a|b|" gives 2 parts, while "a||b" gives 3.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// rfind at position 0 only tests whether field starts with prefix; the rest is returned, otherwise
// an empty text.
std::string after(const std::string& field, const char* prefix) {
  return field.rfind(prefix, 0) == 0 ? field.substr(std::strlen(prefix)) : std::string();
}

struct TagInfo {
  std::string name, key, filter;
  bool descending = false;
  int count = 0;
};

// Each line of <table>_tags_info.txt is split on '|', and lines with fewer than 9 fields are
// skipped. Field 0 is the tag name, and fields 2, 3, 5 and 6 carry key=, for=, descend= and
// keycount=. descending is set only by ".T.".
std::vector<TagInfo> read_tags(const std::string& table) {
  std::vector<TagInfo> tags;
  std::ifstream in(kDir + "/" + table + "_tags_info.txt");
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, '|');
    if (f.size() < 9) continue;
    TagInfo t;
    t.name = f[0];
    t.key = after(f[2], "key=");
    t.filter = after(f[3], "for=");
    t.descending = after(f[5], "descend=") == ".T.";
    t.count = std::atoi(after(f[6], "keycount=").c_str());
    tags.push_back(t);
  }
  return tags;
}

// Tag dump files are named with the tag name in lower case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes a memo dump value: \r \n \t \\ \" and \xHH.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == 't')
      out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      // The two characters after x are read as hex, and i moves past them; with fewer than two
      // left, the 'x' itself is kept.
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

class ExprFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_init(&settings_);
    settings_.read_only = 1;
    settings_.open_production_index = 0;
  }
  void TearDown() override { settings_release(&settings_); }

  // A missing .dbf returns null without adding a failure.
  Table* open(const std::string& table) {
    std::string path = kDir + "/" + table + ".dbf";
    if (!std::ifstream(path)) return nullptr;
    Table* t = table_open(&settings_, path.c_str());
    EXPECT_NE(t, nullptr) << engine_get_error(&settings_);
    return t;
  }

  // Walks the tag dump, checks the order and the reported key values.
  void check_tag(Table* t, const std::string& table, const TagInfo& tag) {
    SCOPED_TRACE(tag.name);
    Expr* key = expr_compile(t, tag.key.c_str());
    ASSERT_NE(key, nullptr) << tag.key << " " << engine_get_error(&settings_);
    Expr* filter = tag.filter.empty() ? nullptr : expr_compile(t, tag.filter.c_str());
    // A non-empty filter must compile.
    ASSERT_EQ(filter == nullptr, tag.filter.empty());
    std::ifstream in(kDir + "/" + table + "_" + lower(tag.name) + ".txt");
    ASSERT_TRUE(in.good());
    std::string line, previous;
    int entries = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto f = split(line, '\t');
      ASSERT_GE(f.size(), 3u) << line;
      int32_t recno = std::atoi(f[1].c_str());
      ASSERT_EQ(table_goto(t, recno), 0);
      if (filter != nullptr) {
        EXPECT_EQ(expr_eval_logical(filter), 1) << recno;
      }
      const char* k = nullptr;
      int32_t n = expr_eval_key(key, &k);
      ASSERT_GT(n, 0);
      std::string current(k, static_cast<size_t>(n));
      if (entries > 0) {
        // Keys of one expression share one length, so comparing current.size() bytes covers both
        // keys. Equal neighbours pass in either direction.
        int c = std::memcmp(previous.data(), current.data(), current.size());
        EXPECT_TRUE(tag.descending ? c >= 0 : c <= 0) << "recno " << recno;
      }
      check_reported_value(f[2], current, recno);
      previous = current;
      ++entries;
    }
    EXPECT_EQ(entries, tag.count);
    expr_free(key);
    expr_free(filter);
  }

  // Three reported forms are handled. A quoted text is compared byte for byte without its quotes.
  // "D:" plus YYYYMMDD goes through vexadate and double_to_key, so "D:20260115" uses 20260115.
  // Anything else is a number compared with the decoded key.
  void check_reported_value(const std::string& reported, const std::string& key, int32_t recno) {
    if (reported.size() >= 2 && reported.front() == '"') {
      EXPECT_EQ(key, reported.substr(1, reported.size() - 2)) << recno;
    } else if (reported.rfind("D:", 0) == 0) {
      uint8_t expected[8];
      double_to_key(vexadate(reported.substr(2, 8).c_str()), expected);
      EXPECT_EQ(0, std::memcmp(key.data(), expected, 8)) << recno << " " << reported;
    } else {
      EXPECT_DOUBLE_EQ(key_to_double(reinterpret_cast<const uint8_t*>(key.data())),
                       std::strtod(reported.c_str(), nullptr))
          << recno;
    }
  }

  EngineSettings settings_{};
};

TEST_F(ExprFixtures, TagKeysSortAsTheOtherToolSortsThem) {
  for (const std::string table : {"cust", "big"}) {
    SKIP_WITHOUT_FOXPRO_FIXTURE(table + ".dbf");
    Table* t = open(table);
    ASSERT_NE(t, nullptr);
    for (const TagInfo& tag : read_tags(table)) check_tag(t, table, tag);
    EXPECT_EQ(table_close(t), 0);
  }
}

TEST_F(ExprFixtures, MemoOperandsCarryTheMemoText) {
  SKIP_WITHOUT_FOXPRO_FIXTURE("cust.dbf");
  Table* t = open("cust");
  ASSERT_NE(t, nullptr);
  // Set before NOTES is compiled, so each memo evaluates to 1100 bytes, the text NUL-padded.
  settings_.memo_expr_length = 1100;
  Expr* notes = expr_compile(t, "NOTES");
  ASSERT_NE(notes, nullptr);
  std::ifstream in(kDir + "/cust_records.txt");
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int32_t recno = std::atoi(line.c_str());
    size_t at = line.find("|NOTES=");
    ASSERT_NE(at, std::string::npos);
    // memo holds a length, a colon, one character, the text and one closing character. For
    // 5:"hello" the colon is at 1, and substr(3, 9 - 1 - 3) gives hello; atoi below reads the
    // leading 5.
    std::string memo = line.substr(at + 7);
    size_t quote = memo.find(':');
    std::string text = unescape(memo.substr(quote + 2, memo.size() - quote - 3));
    ASSERT_EQ(static_cast<int>(text.size()), std::atoi(memo.c_str())) << recno;
    ASSERT_EQ(table_goto(t, recno), 0);
    const char* v = nullptr;
    ASSERT_EQ(expr_evaluate(notes, &v), 1100);
    text.resize(1100, '\0');
    EXPECT_EQ(std::string(v, 1100), text) << recno;
    ++checked;
  }
  // The dump is expected to list 500 records.
  EXPECT_EQ(checked, 500);
  expr_free(notes);
  EXPECT_EQ(table_close(t), 0);
}

}  // namespace
