// Indexed tables: every write keeps every tag equal to a rebuild; keyed
// navigation, seeks, unique and filtered tags, failures that undo.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <random>
#include <set>

#include "engine/cdx_tree_internal.h"
#include "engine/file_fault.h"
#include "index_test_util.h"

namespace {

class IndexTable : public EngineTest {
 protected:
  Table* make_people() {
    std::vector<FieldDef> fields = {
        {"NAME", 'C', 20, 0},  {"CITY", 'C', 15, 0},  {"AMOUNT", 'N', 10, 2}, {"BORN", 'D', 8, 0},
        {"ACTIVE", 'L', 1, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
    std::vector<TagDef> tags = {
        {"NAME", "UPPER(NAME)", nullptr, 0, 0}, {"AMT", "AMOUNT", nullptr, 0, 0},
        {"BORN", "BORN", nullptr, 0, 0},        {"CITYNAME", "CITY+NAME", nullptr, 0, 0},
        {"DESCAMT", "AMOUNT", nullptr, 0, 1},   {"UNAME", "NAME", nullptr, 25, 0},
        {"ACT", "NAME", "ACTIVE", 0, 0},        {nullptr, nullptr, nullptr, 0, 0}};
    return table_create(&s_, path("people").c_str(), fields.data(), tags.data());
  }

  void fill(Table* t, int32_t n, const char* name, const char* city, const char* amount,
            const char* born, const char* active) {
    field_assign_str(field_by_name(t, "NAME"), name);
    field_assign_str(field_by_name(t, "CITY"), city);
    field_assign_str(field_by_name(t, "AMOUNT"), amount);
    field_assign_str(field_by_name(t, "BORN"), born);
    field_assign_str(field_by_name(t, "ACTIVE"), active);
    (void)n;
  }

  // Appends records 0 .. count - 1: "name<i>" of "city", amount i, born 2024-01-01.
  void append_numbered(Table* t, int count) {
    for (int i = 0; i < count; i++) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      fill(t, i, ("name" + std::to_string(i)).c_str(), "city", std::to_string(i).c_str(),
           "20240101", "T");
      ASSERT_EQ(table_append(t), 0);
    }
  }

  void expect_tags_consistent(Table* t) {
    for (IndexTag* tag : table_tags(t)) {
      SCOPED_TRACE(tag->name);
      EXPECT_GE(tag_check(tag), 0);
      EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
    }
  }
};

// A unique tag that leaves duplicates out, as record writes keep it: a key
// goes in when no record holds it (or moves to a lower record number that
// takes it); a record whose key changes gives its old key up, and no other
// record with that key takes its place (that would read the whole table).
struct UniqueModel {
  std::map<std::string, uint32_t> holder;
  void add(const std::string& key, uint32_t n) {
    auto it = holder.find(key);
    if (it == holder.end() || it->second > n) holder[key] = n;
  }
  void change(const std::string& old_key, const std::string& new_key, uint32_t n) {
    if (old_key == new_key) return;
    auto it = holder.find(old_key);
    if (it != holder.end() && it->second == n) holder.erase(it);
    add(new_key, n);
  }
  std::vector<TagEntry> entries() const {
    std::vector<TagEntry> out(holder.begin(), holder.end());
    return out;
  }
};

std::string current_key(IndexTag* tag) {
  const char* key;
  int32_t length = tag_eval_key(tag, &key);
  return length < 0 ? std::string() : std::string(key, length);
}

TEST_F(IndexTable, RandomWritesKeepEveryTagEqualToItsRecords) {
  Table* t = make_people();
  ASSERT_NE(t, nullptr) << engine_get_error(&s_);
  ASSERT_EQ(table_tags(t).size(), 7u);
  IndexTag* unique = table_find_tag(t, "UNAME");
  ASSERT_NE(unique, nullptr);
  UniqueModel model;
  std::mt19937 rng(11);
  const char* names[] = {"Smith", "SMITH", "smith", "Jones", "", "  Lead", "Zed", "Adams"};
  const char* amounts[] = {"-999999.99", "-0.00", "0", "12.5", "-3", "1000000"};
  const char* dates[] = {"20000229", "17520914", "        ", "19991231"};
  for (int i = 0; i < 400; ++i) {
    int what = i < 150 ? 0 : static_cast<int>(rng() % 4);
    int32_t count = table_reccount(t);
    std::string old_key;
    if (what == 0 || count == 0) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
    } else {
      ASSERT_EQ(table_goto(t, 1 + static_cast<int32_t>(rng() % count)), 0);
      old_key = current_key(unique);
      if (what == 3) {
        table_deleted(t) ? table_recall(t) : table_delete(t);
        ASSERT_EQ(table_write_pending(t, 1), 0);
        continue;
      }
    }
    std::string name =
        std::string(names[rng() % 8]) + (rng() % 2 ? std::to_string(rng() % 50) : "");
    fill(t, count, name.c_str(), rng() % 2 ? "Oslo" : "Rome", amounts[rng() % 6], dates[rng() % 4],
         rng() % 2 ? "T" : "F");
    const std::string new_key = current_key(unique);
    const bool appending = what == 0 || count == 0;
    int r = appending ? table_append(t) : table_write_pending(t, 1);
    ASSERT_EQ(r, 0) << i;
    if (appending)
      model.add(new_key, static_cast<uint32_t>(table_recno(t)));
    else
      model.change(old_key, new_key, static_cast<uint32_t>(table_recno(t)));
  }
  for (IndexTag* tag : table_tags(t)) {
    SCOPED_TRACE(tag->name);
    EXPECT_GE(tag_check(tag), 0);
    EXPECT_EQ(tag_walk(tag), tag == unique ? model.entries() : expected_entries(t, tag));
  }
  // A rebuild gives the same entries; the unique tag the lowest record number of every key.
  std::vector<std::vector<TagEntry>> before;
  for (IndexTag* tag : table_tags(t)) before.push_back(tag_walk(tag));
  ASSERT_EQ(table_reindex(t), 0);
  table_unlock_all(t);
  size_t i = 0;
  for (IndexTag* tag : table_tags(t)) {
    if (tag->name == std::string("UNAME"))
      EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
    else
      EXPECT_EQ(tag_walk(tag), before[i]) << tag->name;
    ++i;
  }
}

// Changing the key of the record that holds a unique key leaves the key out of
// the tag even when another record has it; a rebuild puts it back.
TEST_F(IndexTable, UniqueKeyUpdateGivesTheKeyUpWithoutLookingForAnotherHolder) {
  std::vector<FieldDef> fields = {{"CODE", 'C', 6, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"CODE", "CODE", nullptr, 25, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("u").c_str(), fields.data(), tags.data());
  ASSERT_NE(t, nullptr);
  for (const char* code : {"A", "B", "A", "C", "A"}) ASSERT_EQ(append(t, {code}), 0);
  IndexTag* tag = table_find_tag(t, "CODE");
  auto entries = [&] { return tag_walk(tag); };
  const std::vector<TagEntry> loaded = {{"A     ", 1}, {"B     ", 2}, {"C     ", 4}};
  EXPECT_EQ(entries(), loaded);
  ASSERT_EQ(table_goto(t, 1), 0);
  field_assign_str(field_by_name(t, "CODE"), "Z");
  ASSERT_EQ(table_write_pending(t, 1), 0);
  const std::vector<TagEntry> updated = {{"B     ", 2}, {"C     ", 4}, {"Z     ", 1}};
  EXPECT_EQ(entries(), updated);
  // A record that takes the key with a lower number than its holder holds it.
  ASSERT_EQ(table_goto(t, 2), 0);
  field_assign_str(field_by_name(t, "CODE"), "C");
  ASSERT_EQ(table_write_pending(t, 1), 0);
  const std::vector<TagEntry> moved = {{"C     ", 2}, {"Z     ", 1}};
  EXPECT_EQ(entries(), moved);
  ASSERT_EQ(table_reindex(t), 0);
  table_unlock_all(t);
  EXPECT_EQ(entries(), expected_entries(t, tag));
  const std::vector<TagEntry> rebuilt = {{"A     ", 3}, {"C     ", 2}, {"Z     ", 1}};
  EXPECT_EQ(entries(), rebuilt);
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(IndexTable, KeyedNavigationFollowsTheSelectedTag) {
  Table* t = make_people();
  ASSERT_NE(t, nullptr);
  const char* names[] = {"Carol", "Alice", "Bob", "Dave", "Alice"};
  const char* amounts[] = {"5", "-2", "7", "-0.00", "3"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    fill(t, 0, names[i], "X", amounts[i], "20200101", i % 2 ? "T" : "F");
    ASSERT_EQ(table_append(t), 0);
  }
  table_set_tag(t, table_find_tag(t, "name"));
  ASSERT_EQ(table_top(t), 0);
  EXPECT_EQ(table_recno(t), 2);
  ASSERT_EQ(table_skip(t, 1), 0);
  EXPECT_EQ(table_recno(t), 5);
  EXPECT_EQ(table_skip(t, 10), 3);
  EXPECT_TRUE(table_eof(t));
  ASSERT_EQ(table_bottom(t), 0);
  EXPECT_EQ(table_recno(t), 4);
  EXPECT_EQ(table_seek_string(t, "BO"), 0);
  EXPECT_EQ(table_recno(t), 3);
  EXPECT_EQ(table_seek_string(t, "BZ"), 2);
  EXPECT_EQ(table_recno(t), 1);
  EXPECT_EQ(table_seek_string(t, "ZZ"), 3);

  // Descending numeric tag: top is the largest amount; skipping back past the
  // top gives BOF and stays on the top record.
  table_set_tag(t, table_find_tag(t, "DESCAMT"));
  ASSERT_EQ(table_top(t), 0);
  EXPECT_EQ(table_recno(t), 3);
  EXPECT_EQ(table_skip(t, -1), 4);
  EXPECT_EQ(table_recno(t), 3);
  EXPECT_TRUE(t->bof);
  EXPECT_EQ(table_seek_string(t, "-2"), 0);
  EXPECT_EQ(table_recno(t), 2);
  EXPECT_EQ(table_seek_string(t, "4"), 2);  // next smaller: 3
  EXPECT_EQ(table_recno(t), 5);
  ASSERT_EQ(table_bottom(t), 0);
  EXPECT_EQ(table_recno(t), 2);

  // Filtered tag: only active records.
  table_set_tag(t, table_find_tag(t, "ACT"));
  std::vector<int32_t> seen;
  for (int r = table_top(t); r == 0; r = table_skip(t, 1)) seen.push_back(table_recno(t));
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4}));

  table_set_tag(t, nullptr);
  ASSERT_EQ(table_top(t), 0);
  EXPECT_EQ(table_recno(t), 1);
}

TEST_F(IndexTable, UniqueRejectionLeavesEveryTagAndRecordUnchanged) {
  std::vector<FieldDef> fields = {{"CODE", 'C', 6, 0}, {"N", 'N', 5, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"N", "N", nullptr, 0, 0},
                              {"CODE", "CODE", nullptr, 20, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("codes").c_str(), fields.data(), tags.data());
  ASSERT_NE(t, nullptr);
  for (const char* c : {"A", "B"}) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "CODE"), c);
    field_assign_str(field_by_name(t, "N"), c[0] == 'A' ? "1" : "2");
    ASSERT_EQ(table_append(t), 0);
  }
  // An append rejected by the second tag leaves no key in the first.
  ASSERT_EQ(table_begin_append(t, 0), 0);
  table_blank(t);
  field_assign_str(field_by_name(t, "CODE"), "A");
  field_assign_str(field_by_name(t, "N"), "9");
  EXPECT_EQ(table_append(t), 20);
  EXPECT_EQ(table_reccount(t), 2);
  // An update to a duplicate is rejected and changes nothing.
  ASSERT_EQ(table_goto(t, 2), 0);
  field_assign_str(field_by_name(t, "CODE"), "A");
  field_assign_str(field_by_name(t, "N"), "7");
  EXPECT_EQ(table_write_record(t, 2), 20);
  t->changed = 0;
  ASSERT_EQ(table_goto(t, 2), 0);
  EXPECT_EQ(field_string(t, "CODE"), "B     ");
  expect_tags_consistent(t);
}

TEST_F(IndexTable, ReopenedTableFindsItsProductionIndexAndEmptyTablesGetEmptyTags) {
  Table* t = make_people();
  ASSERT_NE(t, nullptr);
  for (IndexTag* tag : table_tags(t)) EXPECT_EQ(tag_check(tag), 0);
  ASSERT_EQ(table_close(t), 0);
  t = table_open(&s_, path("people").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_tags(t).size(), 7u);
  table_set_tag(t, table_find_tag(t, "NAME"));
  EXPECT_EQ(table_top(t), 3);
  EXPECT_TRUE(t->bof);
  EXPECT_TRUE(table_eof(t));
}

TEST_F(IndexTable, FailedCreationRemovesThePartialFile) {
  std::vector<FieldDef> fields = {{"CODE", 'C', 6, 0}, {nullptr, 0, 0, 0}};
  Table* t = table_create(&s_, path("dups").c_str(), fields.data(), nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "CODE"), "SAME");
    ASSERT_EQ(table_append(t), 0);
  }
  std::vector<TagDef> bad = {{"CODE", "CODE", nullptr, 20, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(index_create(t, nullptr, bad.data()), nullptr);
  EXPECT_NE(access(path("dups.cdx").c_str(), F_OK), 0);
  engine_set_error(&s_, 0);
  std::vector<TagDef> broken = {{"X", "NOSUCHFIELD", nullptr, 0, 0},
                                {nullptr, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(index_create(t, nullptr, broken.data()), nullptr);
  EXPECT_NE(access(path("dups.cdx").c_str(), F_OK), 0);
  engine_set_error(&s_, 0);
}

// Record numbers above 65535 reach leaves laid out for a small table (their
// record-number field must widen) in every kind of tag.
TEST_F(IndexTable, RecordNumbersBeyond65535WidenOldLeavesInEveryTagKind) {
  std::vector<FieldDef> fields = {{"NAME", 'C', 8, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0},
                              {"UNAME", "NAME", nullptr, 25, 0},
                              {"DNAME", "NAME", nullptr, 0, 1},
                              {"FNAME", "NAME", "NAME > 'R'", 0, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("wide").c_str(), fields.data(), tags.data());
  ASSERT_NE(t, nullptr);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    field_assign_str(field_by_name(t, "NAME"),
                     (std::string("A").append(std::to_string(i))).c_str());
    ASSERT_EQ(table_append(t), 0);
  }
  const int64_t end = table_record_offset(t, 11);
  ASSERT_EQ(table_close(t), 0);
  // 70000 more records written behind the index's back (none is indexed).
  constexpr int32_t kMore = 70000;
  {
    std::string bytes;
    for (int32_t i = 0; i < kMore; ++i) {
      char record[10];
      std::snprintf(record, sizeof record, " B%07d", i);
      bytes.append(record, 9);
    }
    bytes.push_back('\x1A');
    FILE* f = std::fopen(path("wide.dbf").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(end), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  t = table_open(&s_, path("wide").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_reccount(t), 10 + kMore);
  std::vector<int32_t> changed = {65535, 65536, 65537, 69999, 70010};
  for (int32_t n : changed) {
    ASSERT_EQ(table_goto(t, n), 0);
    field_assign_str(field_by_name(t, "NAME"),
                     (std::string("S").append(std::to_string(n))).c_str());
    ASSERT_EQ(table_write_pending(t, 1), 0) << n;
  }
  ASSERT_EQ(table_begin_append(t, 0), 0);
  field_assign_str(field_by_name(t, "NAME"), "A1");  // equal to record 1's key
  ASSERT_EQ(table_append(t), 0);
  for (IndexTag* tag : table_tags(t)) {
    SCOPED_TRACE(tag->name);
    EXPECT_GE(tag_check(tag), 0);
    std::vector<TagEntry> entries = tag_walk(tag);
    size_t expected = std::string(tag->name) == "FNAME"   ? changed.size()
                      : std::string(tag->name) == "UNAME" ? 10 + changed.size()
                                                          : 11 + changed.size();
    EXPECT_EQ(entries.size(), expected);
    for (const TagEntry& e : entries) {
      ASSERT_EQ(table_goto(t, static_cast<int32_t>(e.second)), 0);
      const char* key;
      int32_t length = tag_eval_key(tag, &key);
      EXPECT_EQ(std::string(key, length), e.first) << e.second;
    }
  }
  ASSERT_EQ(table_close(t), 0);
}

}  // namespace

namespace {

// A rebuild whose keys spill into many small runs writes the very file a
// rebuild sorting everything in memory writes (the counter bytes aside).
// A rebuild of every key type the tags support gives each tag the entries its records
// give it one by one, for every shape of table: none, one record, exactly one full leaf,
// one key more, and many records with duplicate keys and deleted records, in memory and
// through spilled runs. A key that is one character field as it stands (taken straight
// from the records read) and the same bytes through the evaluator give the same tag.
TEST_F(IndexTable, RebuildOfEveryKeyTypeEqualsItsRecordsForEveryTableShape) {
  std::vector<FieldDef> fields = {{"NAME", 'C', 6, 0}, {"CODE", 'C', 10, 0}, {"AMOUNT", 'N', 9, 2},
                                  {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0},    {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {
      {"CODE", "CODE", nullptr, 0, 0},   {"SUBCODE", "SUBSTR(CODE, 1, 10)", nullptr, 0, 0},
      {"NAME", "NAME", nullptr, 0, 0},   {"AMOUNT", "AMOUNT", nullptr, 0, 0},
      {"BORN", "BORN", nullptr, 0, 0},   {"OK", "OK", nullptr, 0, 0},
      {"UCODE", "CODE", nullptr, 25, 0}, {"DCODE", "CODE", nullptr, 0, 1},
      {"FCODE", "CODE", "OK", 0, 0},     {nullptr, nullptr, nullptr, 0, 0}};
  auto code_of = [](int i, int spread) {
    char text[16];
    std::snprintf(text, sizeof text, "C%05d", (i * 7919) % spread);
    return std::string(text);
  };
  auto fill = [&](Table* t, int n, int spread) {
    for (int i = 0; i < n; ++i) {
      const std::string code = code_of(i, spread);
      const std::string amount = std::to_string((i * 37) % 1000 - 500) + ".25";
      const std::string born = std::to_string(19500101 + (i * 13) % 500000 / 10000 * 10000 + 101);
      ASSERT_EQ(append(t, {code.substr(0, 3).c_str(), code.c_str(), amount.c_str(), born.c_str(),
                           i % 3 ? "T" : "F"}),
                0);
      if (i % 7 == 3) {
        table_delete(t);
        ASSERT_EQ(table_write_pending(t, 1), 0);
      }
    }
  };
  // How many of these keys one leaf of CODE holds when a rebuild fills it.
  int full_leaf = 0;
  {
    Table* probe = table_create(&s_, path("probe").c_str(), fields.data(), tags.data());
    ASSERT_NE(probe, nullptr) << engine_get_error(&s_);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(append(probe, {"", std::string("K").append(std::to_string(100000 + i)).c_str()}),
                0);
    ASSERT_EQ(table_reindex(probe), 0);
    IndexTag* code = table_find_tag(probe, "CODE");
    ASSERT_EQ(tag_first_key(code), 0);
    full_leaf = code->path.back()->count();
    ASSERT_GT(full_leaf, 10);
    ASSERT_LT(full_leaf, 300);
    ASSERT_EQ(table_close(probe), 0);
  }
  struct Shape {
    const char* what;
    int records;
    int spread;      // distinct codes (below records: duplicates)
    bool full_leaf;  // the codes of the probe: exactly one full leaf
    int32_t sort_memory;
  };
  const Shape shapes[] = {
      {"empty", 0, 1, false, 61440},
      {"one record", 1, 1, false, 61440},
      {"one full leaf", full_leaf, 0, true, 61440},
      {"one key past a full leaf", full_leaf + 1, 0, true, 61440},
      {"duplicates and deleted records", 1500, 400, false, 61440},
      {"spilled runs", 1500, 1499, false, 1024},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    s_.sort_memory = shape.sort_memory;
    const std::string name = std::string("shape").append(std::to_string(&shape - shapes));
    Table* t = table_create(&s_, path(name).c_str(), fields.data(), tags.data());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    if (shape.full_leaf) {
      for (int i = 0; i < shape.records; ++i)
        ASSERT_EQ(append(t, {"", (std::string("K").append(std::to_string(100000 + i))).c_str()}),
                  0);
    } else {
      fill(t, shape.records, shape.spread);
    }
    ASSERT_EQ(table_reindex(t), 0) << engine_get_error(&s_);
    std::map<std::string, std::vector<TagEntry>> walked;
    for (IndexTag* tag : table_tags(t)) {
      SCOPED_TRACE(tag->name);
      const std::vector<TagEntry> expected = expected_entries(t, tag);
      EXPECT_EQ(tag_check(tag), static_cast<int64_t>(expected.size()));
      walked[tag->name] = tag_walk(tag);
      EXPECT_EQ(walked[tag->name], expected);
    }
    EXPECT_EQ(walked["CODE"], walked["SUBCODE"]);
    IndexTag* code = table_find_tag(t, "CODE");
    ASSERT_EQ(tag_first_key(code), shape.records ? 0 : 3);
    if (shape.full_leaf) {
      EXPECT_EQ(code->path.size() == 1, shape.records == full_leaf) << "one leaf holds them all";
    }
    ASSERT_EQ(table_close(t), 0);
  }
  s_.sort_memory = 61440;
}

// Key updates of a table held alone (records and index nodes written through the files'
// mappings, only the changed nodes copied) keep every tag of every key type equal to its
// records, for every shape of table: one record, one leaf, many records with
// duplicate keys and deleted records. What reaches the files is what another open reads.
TEST_F(IndexTable, KeyUpdatesOfATableHeldAloneKeepEveryTagEqualToItsRecords) {
  std::vector<FieldDef> fields = {{"CODE", 'C', 10, 0},
                                  {"AMOUNT", 'N', 9, 2},
                                  {"BORN", 'D', 8, 0},
                                  {"OK", 'L', 1, 0},
                                  {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {
      {"CODE", "CODE", nullptr, 0, 0},   {"AMOUNT", "AMOUNT", nullptr, 0, 0},
      {"BORN", "BORN", nullptr, 0, 0},   {"OK", "OK", nullptr, 0, 0},
      {"UCODE", "CODE", nullptr, 25, 0}, {"DCODE", "CODE", nullptr, 0, 1},
      {"FCODE", "CODE", "OK", 0, 0},     {nullptr, nullptr, nullptr, 0, 0}};
  struct Shape {
    const char* what;
    int records;
    int spread;  // distinct codes of the first fill
    int updates;
  };
  const Shape shapes[] = {
      {"one record", 1, 1, 20},
      {"one leaf", 40, 40, 60},
      {"duplicates and deleted records", 1200, 300, 1500},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::string name = std::string("alone").append(std::to_string(&shape - shapes));
    s_.exclusive = 1;
    Table* t = table_create(&s_, path(name).c_str(), fields.data(), tags.data());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    std::mt19937 rng(static_cast<uint32_t>(shape.records));
    auto code = [&](int spread) {
      return std::string("C").append(
          std::to_string(100000 + rng() % static_cast<uint32_t>(spread)));
    };
    for (int i = 0; i < shape.records; ++i) {
      const std::string c = code(shape.spread);
      ASSERT_EQ(append(t, {c.c_str(), "1.50", "20010101", i % 2 ? "T" : "F"}), 0);
    }
    ASSERT_EQ(table_reindex(t), 0);
    for (int i = 0; i < shape.updates; ++i) {
      ASSERT_EQ(
          table_goto(t, 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(shape.records))), 0);
      switch (rng() % 5) {
        case 0:
          field_assign_str(field_by_name(t, "CODE"), code(shape.spread * 3).c_str());
          break;
        case 1:
          field_assign_str(field_by_name(t, "AMOUNT"),
                           std::to_string(static_cast<int>(rng() % 2000) - 1000).c_str());
          break;
        case 2:
          field_assign_str(field_by_name(t, "BORN"),
                           std::to_string(19000101 + rng() % 1000 * 10000).c_str());
          break;
        case 3:
          field_assign_str(field_by_name(t, "OK"), rng() % 2 ? "T" : "F");
          break;
        default:
          table_deleted(t) ? table_recall(t) : table_delete(t);
          break;
      }
      ASSERT_EQ(table_write_pending(t, 1), 0) << i;
    }
    for (IndexTag* tag : table_tags(t)) {
      SCOPED_TRACE(tag->name);
      EXPECT_GE(tag_check(tag), 0);
      if (!tag_unique(tag)) {
        EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
      }
    }
    ASSERT_EQ(table_close(t), 0);
    s_.exclusive = 0;
    t = table_open(&s_, path(name).c_str());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    for (IndexTag* tag : table_tags(t)) {
      SCOPED_TRACE(std::string("reopened ") + tag->name);
      EXPECT_GE(tag_check(tag), 0);
      if (!tag_unique(tag)) {
        EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
      }
    }
    ASSERT_EQ(table_close(t), 0);
  }
}

TEST_F(IndexTable, RebuildWithSmallSortMemoryAndLongKeysEqualsOneInMemory) {
  std::vector<FieldDef> fields = {{"TEXT", 'C', 200, 0}, {"N", 'N', 6, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"TEXT", "TEXT", nullptr, 0, 0},
                              {"UTEXT", "TEXT", nullptr, 25, 1},
                              {"NTEXT", "STR(N, 6) + LEFT(TEXT, 40)", nullptr, 0, 0},
                              {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("long").c_str(), fields.data(), tags.data());
  ASSERT_NE(t, nullptr) << engine_get_error(&s_);
  std::mt19937 rng(5);
  for (int i = 0; i < 2500; ++i) {
    std::string text(static_cast<size_t>(rng() % 200), 'x');
    for (auto& c : text) c = static_cast<char>('a' + rng() % 3);
    ASSERT_EQ(append(t, {text.c_str(), std::to_string(rng() % 500).c_str()}), 0);
  }
  auto rebuilt_bytes = [&](int32_t sort_memory) {
    s_.sort_memory = sort_memory;
    EXPECT_EQ(table_reindex(t), 0);
    EXPECT_EQ(table_unlock_all(t), 0);
    std::string bytes = read_file(path("long.cdx"));
    if (bytes.size() > 12) bytes.replace(8, 4, 4, '\0');
    return bytes;
  };
  const std::string in_memory = rebuilt_bytes(64 << 20);
  const std::string spilled = rebuilt_bytes(2048);
  EXPECT_EQ(spilled.size(), in_memory.size());
  EXPECT_TRUE(spilled == in_memory);
  expect_tags_consistent(t);
  ASSERT_EQ(table_close(t), 0);
}

}  // namespace

namespace {

int64_t size_of(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string code_of(const char* prefix, long i, long spread) {
  std::string digits = std::to_string(1000000 + (i * 7919) % spread);
  return prefix + digits.substr(digits.size() - 7);
}

// Grows a one-tag table of n records by one workload and reports the .cdx size
// after it over the size of a rebuild of the same records.
struct GrowthCase {
  const char* what;
  bool ascending_appends;  // appends in key order instead of a scattered order
  bool key_updates;        // then a rebuild and updates of half the keys at random
  double at_most;          // size over a rebuild's
};

}  // namespace

// Keys added and removed one by one keep the pages well filled: appends in key
// order leave full pages behind, a removal packs thinned pages with their
// neighbours and an overfull page passes keys to a neighbour before splitting.
TEST_F(IndexTable, IndexGrowsLittleOverARebuildAfterAppendsAndRandomKeyUpdates) {
  const GrowthCase cases[] = {
      {"appends in key order", true, false, 1.05},
      {"appends in a scattered order", false, false, 1.25},
      {"random key updates after a rebuild", false, true, 1.35},
  };
  const long n = 8000;
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name =
        std::string("grow") + (c.ascending_appends ? "a" : "s") + (c.key_updates ? "u" : "");
    std::vector<FieldDef> fields = {{"CODE", 'C', 10, 0}, {nullptr, 0, 0, 0}};
    std::vector<TagDef> tags = {{"CODE", "CODE", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    Table* t = table_create(&s_, path(name).c_str(), fields.data(), tags.data());
    ASSERT_NE(t, nullptr);
    IndexTag* tag = table_find_tag(t, "CODE");
    for (long i = 0; i < n; ++i) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      std::string code = c.ascending_appends ? std::string("A").append(std::to_string(1000000 + i))
                                             : code_of("K", i, 1000003);
      field_assign_str(field_by_name(t, "CODE"), code.c_str());
      ASSERT_EQ(table_append(t), 0);
    }
    ASSERT_EQ(table_flush(t), 0);
    const int64_t grown = size_of(path(name + ".cdx"));
    ASSERT_EQ(table_reindex(t), 0);
    ASSERT_EQ(table_flush(t), 0);
    const int64_t rebuilt = size_of(path(name + ".cdx"));
    int64_t after = grown;
    if (c.key_updates) {
      std::mt19937 rng(5);
      for (long i = 0; i < n / 2; ++i) {
        ASSERT_EQ(table_goto(t, 1 + static_cast<int32_t>(rng() % n)), 0);
        field_assign_str(field_by_name(t, "CODE"), code_of("U", i, 1000003).c_str());
        ASSERT_EQ(table_write_pending(t, 1), 0);
      }
      ASSERT_EQ(table_flush(t), 0);
      after = size_of(path(name + ".cdx"));
    }
    EXPECT_EQ(tag_check(tag), n);
    EXPECT_EQ(tag_walk(tag), expected_entries(t, tag));
    EXPECT_LE(static_cast<double>(after), c.at_most * static_cast<double>(rebuilt))
        << after << " bytes against " << rebuilt << " after a rebuild";
    ASSERT_EQ(table_close(t), 0);
  }
}

namespace {

class FullFiles : public IndexTable {};

// The offset of the first byte where two files differ (the shorter one's length when
// one continues the other), -1 when they are equal.
int64_t first_difference(const std::string& a, const std::string& b) {
  const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return at.first == a.end() && at.second == b.end() ? -1 : at.first - a.begin();
}

// A .cdx at its size limit (lowered through `size_limit`) and a .fpt whose next block
// number is at 2^31-1: a key update, a memo update and an append are refused with the
// codes that say which file is full, and the table, its memos and every tag stay as they
// were. Once there is room again the same writes go through.
TEST_F(FullFiles, FullIndexOrMemoFileRefusesTheWriteWithNothingChanged) {
  Table* t = make_people();
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    fill(t, i, ("name" + std::to_string(i)).c_str(), "city", std::to_string(i).c_str(), "20240101",
         "T");
    ASSERT_EQ(memo_assign(field_by_name(t, "NOTES"), "old", 3), 0);
    ASSERT_EQ(table_append(t), 0);
  }
  ASSERT_EQ(table_flush_unlock(t), 0);
  IndexFile* index = table_first_index(t);
  ASSERT_NE(index, nullptr);
  const std::string fpt_name = path("people.fpt");
  const std::string kLongNotes(2000, 'n');  // longer than the old value's block: new blocks

  const struct {
    const char* what;
    const char* name;   // new NAME (a key change) or null
    const char* notes;  // new memo value or null
    ErrorCode code;
  } cases[] = {
      {"key update, index full", "changed", nullptr, ERR_INDEX_FULL},
      {"memo update, memo full", nullptr, kLongNotes.c_str(), ERR_MEMO_FULL},
  };
  auto change_record_7 = [&](const char* name, const char* notes) {
    ASSERT_EQ(table_goto(t, 7), 0);
    if (name) field_assign_str(field_by_name(t, "NAME"), name);
    if (notes) {
      ASSERT_EQ(
          memo_assign(field_by_name(t, "NOTES"), notes, static_cast<int32_t>(std::strlen(notes))),
          0);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool index_full = c.code == ERR_INDEX_FULL;
    std::string fpt = read_file(fpt_name);
    const std::string fpt_header = fpt.substr(0, 4);
    if (index_full) {
      index->size_limit = static_cast<int64_t>(std::filesystem::file_size(path("people.cdx")));
    } else {
      const char full[4] = {0x7F, '\xFF', '\xFF', '\xFF'};  // next block 2^31-1
      fpt.replace(0, 4, full, 4);
      write_file(fpt_name, fpt);
    }
    const std::string dbf_before = read_file(path("people.dbf"));
    const std::string fpt_before = read_file(fpt_name);
    const std::string cdx_before = read_file(path("people.cdx"));

    change_record_7(c.name, c.notes);
    EXPECT_EQ(table_flush(t), -1);
    EXPECT_EQ(engine_set_error(&s_, 0), c.code);
    t->changed = 0;
    ASSERT_EQ(table_unlock_all(t), 0);

    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    fill(t, 0, "new", "city", "1", "20240101", "T");
    ASSERT_EQ(memo_assign(field_by_name(t, "NOTES"), "a new value", 11), 0);
    EXPECT_EQ(table_append(t), -1);
    EXPECT_EQ(engine_set_error(&s_, 0), c.code);
    ASSERT_EQ(table_flush_unlock(t), 0);

    EXPECT_EQ(table_reccount(t), 40);
    EXPECT_EQ(first_difference(read_file(path("people.dbf")), dbf_before), -1);
    EXPECT_EQ(first_difference(read_file(fpt_name), fpt_before), -1);
    // The append's keys went in before the memo was refused and out again: the tags are
    // as they were (checked below), only the version counter tells readers to look.
    if (index_full) {
      EXPECT_EQ(first_difference(read_file(path("people.cdx")), cdx_before), -1);
    }
    ASSERT_EQ(table_goto(t, 7), 0);
    EXPECT_EQ(field_string(t, "NAME"), std::string("name6").append(15, ' '));
    expect_tags_consistent(t);

    // Room again: the update goes through.
    if (index_full) {
      index->size_limit = CDX_MAX_FILE;
    } else {
      fpt.replace(0, 4, fpt_header);
      write_file(fpt_name, fpt);
    }
    change_record_7(c.name, c.notes);
    EXPECT_EQ(table_flush(t), 0);
    ASSERT_EQ(table_flush_unlock(t), 0);
    expect_tags_consistent(t);
    // Back to the old name for the next case.
    ASSERT_EQ(table_goto(t, 7), 0);
    field_assign_str(field_by_name(t, "NAME"), "name6");
    ASSERT_EQ(table_flush_unlock(t), 0);
  }
  EXPECT_EQ(table_close(t), 0);
}

}  // namespace

namespace {

// An index whose keys could not be put back is marked: every later shared open of the
// table says it must be rebuilt; an exclusive open (the reindex tool's) rebuilds it,
// and the table opens again with every tag right.
TEST_F(FullFiles, AnIndexMarkedForRebuildIsRefusedByEveryOpenUntilRebuilt) {
  Table* t = make_people();
  ASSERT_NE(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(append_numbered(t, 5));
  ASSERT_EQ(index_mark_rebuild(table_first_index(t)), 0);
  ASSERT_EQ(table_close(t), 0);
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(table_open(&s_, path("people").c_str()), nullptr);
    EXPECT_EQ(engine_set_error(&s_, 0), ERR_INDEX_REBUILD);
  }
  s_.exclusive = 1;
  t = table_open(&s_, path("people").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reindex(t), 0);
  ASSERT_EQ(table_close(t), 0);
  s_.exclusive = 0;
  t = table_open(&s_, path("people").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table_reccount(t), 5);
  expect_tags_consistent(t);
  EXPECT_EQ(table_close(t), 0);
}

}  // namespace

namespace {

// A key update or an append whose index write fails part-way (a full disk, or a write
// that fails after some tags have changed) leaves every tag as it was; when the undo's
// own writes fail too, the index is marked and every later shared open says it must be
// rebuilt, until a rebuild.
TEST_F(FullFiles, FailedIndexWriteLeavesEveryTagAsBeforeOrMarksTheIndex) {
  ASSERT_TRUE(file_fault_available());
  ASSERT_EQ(file_fault_create(path("faults").c_str()), 0);
  const struct {
    const char* what;
    bool append;         // an append, else a key update of record 7
    bool disk_full;      // the disk is full before the write
    int64_t pass, fail;  // else: key steps that go through, then steps that fail
    bool marked;         // the undo fails too: the index must be rebuilt
  } cases[] = {
      // A name change moves the keys of four tags (eight steps); an append adds seven.
      {"key update, disk full", false, true, 0, 0, false},
      {"append, disk full", true, true, 0, 0, false},
      {"key update, write fails on the first step", false, false, 0, 1, false},
      {"key update, write fails after two tags", false, false, 4, 1, false},
      {"key update, write fails on the last step", false, false, 7, 1, false},
      {"append, write fails after three tags", true, false, 3, 1, false},
      {"append, write fails on the last tag", true, false, 6, 1, false},
      {"key update, the undo fails too", false, false, 4, 2, true},
      {"append, the undo fails too", true, false, 3, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path("people.dbf"));
    std::filesystem::remove(path("people.cdx"));
    std::filesystem::remove(path("people.fpt"));
    Table* t = make_people();
    ASSERT_NE(t, nullptr);
    ASSERT_NO_FATAL_FAILURE(append_numbered(t, 30));
    ASSERT_EQ(table_close(t), 0);
    t = table_open(&s_, path("people").c_str());
    ASSERT_NE(t, nullptr);
    const std::string dbf_before = read_file(path("people.dbf"));

    if (c.disk_full) {
      file_fault_arm(0);
    } else {
      file_fault_key_steps(c.pass, c.fail);
    }
    if (c.append) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      fill(t, 0, "new", "town", "99", "20240101", "T");
      EXPECT_EQ(table_append(t), -1);
    } else {
      ASSERT_EQ(table_goto(t, 7), 0);
      field_assign_str(field_by_name(t, "NAME"), "changed");
      EXPECT_EQ(table_flush(t), -1);
      t->changed = 0;
    }
    const ErrorCode code = engine_set_error(&s_, 0);
    if (c.disk_full) {
      EXPECT_LT(code, 0);
      EXPECT_GT(file_fault_failures(), 0);
    } else {
      EXPECT_EQ(code, ERR_WRITE);
    }
    file_fault_disarm();
    file_fault_key_steps(0, 0);
    ASSERT_EQ(table_flush_unlock(t), 0);

    EXPECT_EQ(table_reccount(t), 30);
    EXPECT_EQ(first_difference(read_file(path("people.dbf")), dbf_before), -1);
    ASSERT_EQ(table_goto(t, 7), 0);
    EXPECT_EQ(field_string(t, "NAME"), std::string("name6").append(15, ' '));
    // With the undo failing too, the held-back nodes (every tag put back but the one whose
    // step failed) are dropped, never written: the tags are read again from the file, which
    // is as before the write, and the index keeps its rebuild mark (checked below).
    expect_tags_consistent(t);
    table_close(t);
    engine_set_error(&s_, 0);

    t = table_open(&s_, path("people").c_str());
    if (c.marked) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(engine_set_error(&s_, 0), ERR_INDEX_REBUILD);
      if (t != nullptr) table_close(t);
      s_.exclusive = 1;
      t = table_open(&s_, path("people").c_str());
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(table_reindex(t), 0);
      ASSERT_EQ(table_close(t), 0);
      s_.exclusive = 0;
      t = table_open(&s_, path("people").c_str());
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table_reccount(t), 30);
    expect_tags_consistent(t);
    // The same write goes through now.
    ASSERT_EQ(table_goto(t, 7), 0);
    field_assign_str(field_by_name(t, "NAME"), "changed");
    EXPECT_EQ(table_flush_unlock(t), 0);
    expect_tags_consistent(t);
    ASSERT_EQ(table_close(t), 0);
  }
}

// A process killed in the middle of an append, before each of its file writes in turn,
// and then another process's append: every tag holds exactly the keys of the records
// (those of the killed append's record too when that record reached the file), never a
// key of the killed append for the record the next append writes in its place.
TEST_F(FullFiles, AppendKilledAtAnyWriteLeavesNoKeyOfItsOwnForTheNextRecord) {
  ASSERT_TRUE(file_fault_available());
  Table* t = make_people();
  ASSERT_NE(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(append_numbered(t, 20));
  ASSERT_EQ(table_close(t), 0);
  int kills = 0;
  for (int writes = 0; writes < 100; writes++) {
    SCOPED_TRACE("killed before write " + std::to_string(writes + 1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      EngineSettings s;
      settings_init(&s);
      Table* c = table_open(&s, path("people").c_str());
      if (c == nullptr || table_begin_append(c, 0) != 0) _exit(2);
      table_blank(c);
      fill(c, 0, ("killed" + std::to_string(writes)).c_str(), "far", "777", "20200202", "F");
      file_fault_kill_after_writes(writes);
      _exit(table_append(c) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    t = table_open(&s_, path("people").c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    fill(t, 0, ("next" + std::to_string(writes)).c_str(), "near", std::to_string(writes).c_str(),
         "20240303", "T");
    ASSERT_EQ(table_append(t), 0);
    expect_tags_consistent(t);
    ASSERT_EQ(table_close(t), 0);
    if (HasFailure() || !killed)
      break;  // the append went through whole: every write was a kill point
    kills++;
  }
  EXPECT_GE(kills, 3);
}

// A change of a tree that fails after it has begun to change nodes (here: the disk fills
// while nodes held back under the lock are written to make room in a small node cache)
// must not be finished by a later unlock with half of its nodes: the tag afterwards holds
// every key added before the failure, or the file carries the rebuild mark.
TEST_F(FullFiles, TreeChangeStoppedHalfwayNeverReachesTheFileHalfDone) {
  ASSERT_TRUE(file_fault_available());
  ASSERT_EQ(file_fault_create(path("faults").c_str()), 0);
  const RawTagSpec spec{"K", 10, 'C', 0, 0, "K"};
  IndexFile* index = index_create_raw(&s_, path("half.cdx").c_str(), &spec, 1);
  ASSERT_NE(index, nullptr);
  IndexTag* tag = index_first_tag(index);
  index->cache_limit = 4;  // held-back nodes are written in the middle of changes
  std::mt19937 rng(11);
  std::set<std::pair<std::string, uint32_t>> model;
  ASSERT_EQ(index_lock(index), 0);
  int failed_at = -1;
  for (int i = 0; i < 3000 && failed_at < 0; ++i) {
    if (i == 1500) file_fault_arm(0);  // from here on no write may take new space
    char key[16];
    std::snprintf(key, sizeof key, "K%09u", static_cast<unsigned>(rng() % 1000000));
    const auto recno = static_cast<uint32_t>(i + 1);
    if (tag_add_key(tag, reinterpret_cast<const uint8_t*>(key), recno) != 0)
      failed_at = i;
    else
      model.insert({std::string(key, 10), recno});
  }
  file_fault_disarm();
  ASSERT_GE(failed_at, 1500);
  engine_set_error(&s_, 0);
  ASSERT_EQ(index_unlock(index), 0);
  ASSERT_EQ(cdx_close_file(index), 0);
  index = index_open_raw(&s_, path("half.cdx").c_str());
  ASSERT_NE(index, nullptr);
  tag = index_first_tag(index);
  if (!index->needs_rebuild) {
    EXPECT_EQ(tag_check(tag), static_cast<int64_t>(model.size()));
    std::vector<TagEntry> expected(model.begin(), model.end());
    EXPECT_EQ(tag_walk(tag), expected);
  }
  cdx_close_file(index);
}

}  // namespace
