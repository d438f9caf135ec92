// Seeks on a table opened shared, whose leaves are searched in the index file's pages,
// land where the same seeks land with the table opened exclusive (every leaf decoded
// whole), and every move from there (skips both ways, past either end, a position) goes
// the same way: character keys with trailing blanks, numbers, dates, a descending, a
// unique and a filtered tag, record numbers past 65,535.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "index_test_util.h"

namespace {

class SharedSeek : public EngineTest {};

struct Seek {
  std::string text;
  int length;  // 0: the whole text
  int then;    // what follows the seek (see follow)
};

// What the tag says after a move: its result, the record number and the key.
void note(std::ostringstream& log, IndexTag* tag, int result) {
  log << result << ' ' << tag_at_end(tag) << ' ' << tag_recno(tag) << ' ';
  if (!tag_at_end(tag))
    log << std::string(reinterpret_cast<const char*>(tag_current_key(tag)), tag_key_length(tag));
  log << '\n';
}

void follow(std::ostringstream& log, IndexTag* tag, int then) {
  switch (then) {
    case 1:
      note(log, tag, tag_skip(tag, 1));
      break;
    case 2:
      note(log, tag, tag_skip(tag, -1));
      break;
    case 3:
      note(log, tag, tag_skip(tag, 40));
      note(log, tag, tag_skip(tag, -75));
      break;
    case 4:
      log << tag_position_raw(tag) << '\n';
      note(log, tag, tag_skip(tag, 2));
      break;
    default:
      break;
  }
}

// `partly`: seeks that left the tag's leaf searched in its page, not decoded whole.
std::string seek_all(IndexTag* tag, const std::vector<Seek>& seeks, int& partly) {
  std::ostringstream log;
  std::vector<uint8_t> key(tag_key_length(tag));
  for (const Seek& s : seeks) {
    int length = tag_text_to_key(tag, s.text.c_str(), s.length, key.data());
    note(log, tag, tag_seek(tag, key.data(), length));
    partly += tag->leaf_partial ? 1 : 0;
    follow(log, tag, s.then);
  }
  return log.str();
}

TEST_F(SharedSeek, LandsAndMovesOnAsAnExclusiveOpenDoes) {
  std::vector<FieldDef> defs = {
      {"NAME", 'C', 12, 0}, {"AMOUNT", 'N', 9, 2}, {"BORN", 'D', 8, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0},
                              {"DOWN", "NAME", nullptr, 0, 1},
                              {"AMOUNT", "AMOUNT", nullptr, 0, 0},
                              {"BORN", "BORN", nullptr, 0, 0},
                              {"ONCE", "NAME", nullptr, ENG_UNIQUE_SKIP, 0},
                              {"SOME", "NAME", "AMOUNT > 0", 0, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  const int records = 70000;  // record numbers past 65,535 widen the leaves' entries
  std::mt19937 rng(47);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 12);  // short names end in blanks
    for (int j = 0; j < n; ++j) name += "ABCDEFGH"[rng() % (j < 3 ? 3 : 8)];
    names.push_back(name);
  }
  {
    s_.exclusive = 1;
    Table* t = table_create(&s_, path("people").c_str(), defs.data(), tags.data());
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < records; ++i) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      field_assign_str(field_by_name(t, "NAME"), names[rng() % names.size()].c_str());
      field_assign_str(field_by_name(t, "AMOUNT"),
                       std::to_string(static_cast<int>(rng() % 20001) - 10000).c_str());
      const int day = 1 + static_cast<int>(rng() % 28), month = 1 + static_cast<int>(rng() % 12);
      char born[9];
      std::snprintf(born, sizeof born, "19%02d%02d%02d", static_cast<int>(rng() % 100), month, day);
      field_assign_str(field_by_name(t, "BORN"), born);
      ASSERT_EQ(table_append(t), 0);
    }
    ASSERT_EQ(table_close(t), 0);
  }
  // Names as stored and their prefixes, near misses, and keys before and after every key.
  std::vector<Seek> text_seeks = {{"", 0, 1},
                                  {" ", 1, 1},
                                  {"A", 0, 2},
                                  {"0", 0, 2},
                                  {"~", 0, 2},
                                  {"~", 0, 3},
                                  {"HHHHHHHHHHHH", 0, 2},
                                  {"AAA", 0, 3},
                                  {"CCCHHHHHHHHH", 0, 4}};
  std::vector<Seek> number_seeks = {{"-10001", 0, 1}, {"10001", 0, 2}, {"0", 0, 3}, {"-0.5", 0, 4}};
  std::vector<Seek> date_seeks = {{"18991231", 0, 1}, {"20000101", 0, 2}, {"19500615", 0, 3}};
  for (int i = 0; i < 600; ++i) {
    std::string name = names[rng() % names.size()];
    const int then = static_cast<int>(rng() % 5);
    switch (rng() % 4) {
      case 0:
        text_seeks.push_back({name, 0, then});
        break;
      case 1:
        text_seeks.push_back({name, 1 + static_cast<int>(rng() % name.size()), then});
        break;
      case 2:
        name.back() = static_cast<char>(name.back() + (rng() % 2 ? 1 : -1));
        text_seeks.push_back({name, 0, then});
        break;
      default:
        text_seeks.push_back({name + std::string(12 - name.size(), ' '), 12, then});
    }
    number_seeks.push_back(
        {std::to_string(static_cast<int>(rng() % 20001) - 10000) + (rng() % 2 ? ".5" : ""), 0,
         then});
    char born[9];
    std::snprintf(born, sizeof born, "19%02d%02d%02d", static_cast<int>(rng() % 100),
                  1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
    date_seeks.push_back({born, 0, then});
  }
  auto run = [&](bool exclusive) {
    std::vector<std::string> logs;
    s_.exclusive = exclusive ? 1 : 0;
    Table* t = table_open(&s_, path("people").c_str());
    EXPECT_NE(t, nullptr);
    if (!t) return logs;
    for (const TagDef* def = tags.data(); def->name; ++def) {
      IndexTag* tag = table_find_tag(t, def->name);
      EXPECT_NE(tag, nullptr);
      if (!tag) continue;
      EXPECT_EQ(tag->index->file.exclusive != 0, exclusive);
      const std::string which = def->key_expr;
      int partly = 0;
      logs.push_back(seek_all(tag,
                              which == "AMOUNT" ? number_seeks
                              : which == "BORN" ? date_seeks
                                                : text_seeks,
                              partly));
      if (exclusive) {
        EXPECT_EQ(partly, 0);
      } else if (!def->descending) {  // a descending seek steps back: its leaf is decoded whole
        EXPECT_GT(partly, 300) << def->name;
      }
      EXPECT_GE(tag_check(tag), 0);
    }
    EXPECT_EQ(table_close(t), 0);
    return logs;
  };
  const std::vector<std::string> whole = run(true);
  const std::vector<std::string> searched = run(false);
  ASSERT_EQ(whole.size(), tags.size() - 1);
  ASSERT_EQ(searched.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(tags[i].name);
    EXPECT_EQ(searched[i], whole[i]);
    EXPECT_GT(whole[i].size(), 1000u);
  }
}

}  // namespace
