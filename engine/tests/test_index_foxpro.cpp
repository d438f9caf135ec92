// Index files written by another FoxPro-format implementation: every tag is
// read, walked in its logical order and compared with the reference dumps;
// seeks find what the dumps hold. Skipped when the reference set is absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foxpro_fixtures.h"
#include "index_test_util.h"

namespace {

namespace fs = std::filesystem;

// The reference directory, resolved once; SetUp skips every test in this suite when cust.cdx is
// not there.
const fs::path kFixtures = foxpro_fixtures();

// One row of a reference dump; the position column is read but dropped, since the order of the
// rows already gives it.
struct DumpLine {
  int32_t recno;
  std::string key;
};

// Reads tab-separated "position, recno, key" rows, skipping blank and '#' lines; a file that
// cannot be opened gives an empty vector, which the callers assert against, and a non-numeric
// recno makes std::stoi throw and fail the test.
std::vector<DumpLine> read_dump(const fs::path& file) {
  std::vector<DumpLine> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string pos, recno, key;
    std::getline(ss, pos, '\t');
    std::getline(ss, recno, '\t');
    std::getline(ss, key, '\t');
    out.push_back({std::stoi(recno), key});
  }
  return out;
}

class ForeignIndex : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The skip comes before the copies, so a missing reference set ends the test instead of making
    // copy_file throw.
    SKIP_WITHOUT_FOXPRO_FIXTURE("cust.cdx");
    // The engine works only on copies in the test's own directory, so the writes in the last test
    // never touch the reference files.
    for (const char* f : {"cust.dbf", "cust.fpt", "cust.cdx", "big.dbf", "big.cdx"})
      fs::copy_file(kFixtures / f, path(f));
  }

  // The record numbers of a tag walked top to bottom in its logical order.
  std::vector<int32_t> logical_walk(Table* t, IndexTag* tag) {
    std::vector<int32_t> out;
    table_set_tag(t, tag);
    // Top and skip return 0 while on a record; the first nonzero result, at the end of the tag or
    // on an error, ends the walk.
    for (int r = table_top(t); r == 0; r = table_skip(t, 1)) out.push_back(table_recno(t));
    return out;
  }
};

TEST_F(ForeignIndex, EveryTagWalksLikeTheReferenceDump) {
  for (const char* table : {"cust", "big"}) {
    SCOPED_TRACE(table);
    Table* t = table_open(&s_, path(std::string(table) + ".dbf").c_str());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    std::vector<IndexTag*> tags = table_tags(t);
    ASSERT_FALSE(tags.empty());
    for (IndexTag* tag : tags) {
      SCOPED_TRACE(tag->name);
      // Dump files use the lowercased tag name, e.g. tag NAME of cust reads cust_name.txt; tolower
      // gets an unsigned char because a negative char is undefined for it.
      std::string lower = tag->name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::vector<DumpLine> dump =
          read_dump(kFixtures / (std::string(table) + "_" + lower + ".txt"));
      ASSERT_FALSE(dump.empty());
      std::vector<int32_t> expected;
      for (auto& d : dump) expected.push_back(d.recno);
      EXPECT_GE(tag_check(tag), 0);
      EXPECT_EQ(logical_walk(t, tag), expected);
      // Descending walk backwards equals the reverse.
      std::vector<int32_t> back;
      // The walk from the bottom with skip -1 gives descending order; reversed, it must equal the
      // ascending reference order.
      for (int r = table_bottom(t); r == 0; r = table_skip(t, -1)) back.push_back(table_recno(t));
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, expected);
    }
    table_close(t);
  }
}

TEST_F(ForeignIndex, SeeksFindTheDumpedKeys) {
  Table* t = table_open(&s_, path("big.dbf").c_str());
  ASSERT_NE(t, nullptr);
  table_set_tag(t, table_find_tag(t, "KEY"));
  std::vector<DumpLine> dump = read_dump(kFixtures / "big_key.txt");
  // Samples every 997th dumped key rather than seeking all of them.
  for (size_t i = 0; i < dump.size(); i += 997) {
    // Drops the first and last character of the dumped key, which enclose it, e.g. a 5-character
    // dump entry gives a 3-character key.
    std::string key = dump[i].key.substr(1, dump[i].key.size() - 2);
    ASSERT_EQ(table_seek_string(t, key.c_str()), 0) << key;
    EXPECT_EQ(field_string(t, "KEY"), key);
  }
  table_set_tag(t, table_find_tag(t, "ID"));
  std::vector<DumpLine> ids = read_dump(kFixtures / "big_id.txt");
  for (size_t i = 0; i < ids.size(); i += 1999) {
    // ID keys are sought as dumped, and the record found must be the dumped record number.
    ASSERT_EQ(table_seek_string(t, ids[i].key.c_str()), 0) << ids[i].key;
    EXPECT_EQ(table_recno(t), ids[i].recno);
  }
  table_close(t);
}

TEST_F(ForeignIndex, WritesIntoAForeignIndexKeepItConsistent) {
  Table* t = table_open(&s_, path("big.dbf").c_str());
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 300; ++i) {
    // 299 * 61 = 18239 stays below 20000, so no wrap occurs and the 300 writes hit distinct
    // records 1, 62, 123 … 18240.
    ASSERT_EQ(table_goto(t, 1 + (i * 61) % 20000), 0);
    field_assign_str(field_by_name(t, "KEY"), ("NEW" + std::to_string(i)).c_str());
    ASSERT_EQ(table_write_pending(t, 1), 0);
  }
  for (IndexTag* tag : table_tags(t)) {
    EXPECT_GE(tag_check(tag), 20000);
    // After the writes, each tag's entries must match entries rebuilt from the records.
    EXPECT_EQ(tag_walk(tag), expected_entries(t, tag)) << tag->name;
  }
  table_close(t);
}

}  // namespace
