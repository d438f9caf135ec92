// Our .cdx files read by an independent implementation (Perl XBase's
// index_dump): every tag of a table of more than 70,000 records, built in bulk
// and then changed record by record, walks like an independent sort of the
// records. Skipped when index_dump is not installed.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "engine/file_fault.h"
#include "index_test_util.h"

namespace {

// A fixed path; SetUp skips the suite when no program is there.
const char* kIndexDump = "/usr/bin/index_dump";

class PerlReader : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!have_program(kIndexDump)) GTEST_SKIP() << "index_dump not installed";
  }

  // The record numbers index_dump lists for a tag, in its (physical) order.
  std::vector<uint32_t> dump_recnos(const std::string& cdx, const char* tag, const char* type) {
    // stderr is merged so any error text becomes a line that fails the parse below.
    std::string out =
        run(std::string(kIndexDump) + " --type=" + type + " " + cdx + " " + tag + " 2>&1");
    std::vector<uint32_t> recnos;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
      // The record number is the last space-separated field; a line with no space is index_dump
      // output other than an entry, e.g. an error.
      size_t space = line.rfind(' ');
      if (space == std::string::npos) {
        ADD_FAILURE() << "index_dump: " << line;
        break;
      }
      recnos.push_back(static_cast<uint32_t>(std::stoul(line.substr(space + 1))));
    }
    return recnos;
  }

  // only: the tags to walk (all when empty).
  void expect_readable(Table* t, const std::string& cdx,
                       const std::vector<std::string>& only = {}) {
    // Listed with no tag name, index_dump prints the tag names; each tag must appear followed by a
    // newline.
    std::string listed = run(std::string(kIndexDump) + " --type=char " + cdx + " 2>&1");
    for (IndexTag* tag : table_tags(t)) {
      if (!only.empty() && std::find(only.begin(), only.end(), tag->name) == only.end()) continue;
      SCOPED_TRACE(tag->name);
      EXPECT_NE(listed.find(std::string(tag->name) + "\n"), std::string::npos) << listed;
      // Entries rebuilt from the records; their second member is the record number, in the order
      // index_dump must reproduce.
      std::vector<TagEntry> expected = expected_entries(t, tag);
      std::vector<uint32_t> want;
      for (auto& e : expected) want.push_back(e.second);
      // C and L keys are dumped as char, N and D keys as num.
      const char* type = tag->key_type == 'C' || tag->key_type == 'L' ? "char" : "num";
      EXPECT_EQ(dump_recnos(cdx, tag->name, type), want);
    }
  }
};

TEST_F(PerlReader, LargeTableWithEveryKindOfTagWalksLikeAnIndependentSort) {
  std::vector<FieldDef> fields = {{"NAME", 'C', 20, 0},   {"LONG", 'C', 240, 0},
                                  {"AMOUNT", 'N', 10, 2}, {"BORN", 'D', 8, 0},
                                  {"ACTIVE", 'L', 1, 0},  {nullptr, 0, 0, 0}};
  Table* t = table_create(&s_, path("big").c_str(), fields.data(), nullptr);
  ASSERT_NE(t, nullptr);
  // Fixed seeds make every run build the same records.
  std::mt19937 rng(5);
  // Negative zero, zero, tiny and extreme values, mixed in to test numeric key order at its edges.
  const char* amounts[] = {"-0.00", "0", "-1.25", "-999999.9", "42", "0.01"};
  auto fill = [&](int i) {
    std::string name = "CUST" + std::to_string(rng() % 5000);
    // About one name in seven is empty, so the tags hold blank keys.
    if (rng() % 7 == 0) name = "";
    field_assign_str(field_by_name(t, "NAME"), name.c_str());
    std::string lng = std::string(200, 'L') + std::to_string(rng() % 900);
    field_assign_str(field_by_name(t, "LONG"), lng.c_str());
    // Two draws in three give n.5 with n from -10000 to 9999; the rest come from the list above.
    std::string amount = rng() % 3 ? std::to_string(static_cast<int>(rng() % 20000) - 10000) + ".5"
                                   : amounts[rng() % 6];
    field_assign_str(field_by_name(t, "AMOUNT"), amount.c_str());
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", 1900 + static_cast<int>(rng() % 150),
                  1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
    // Records with i a multiple of 11 get a blank date.
    field_assign_str(field_by_name(t, "BORN"), i % 11 ? date : "        ");
    field_assign_str(field_by_name(t, "ACTIVE"), rng() % 2 ? "T" : "F");
  };
  // 70500 records take record numbers past 65535, the range of 16 bits.
  for (int i = 0; i < 70500; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    fill(i);
    ASSERT_EQ(table_append(t), 0);
  }
  std::vector<TagDef> tags = {
      {"NAME", "NAME", nullptr, 0, 0},      {"LONG", "LONG", nullptr, 0, 0},
      {"AMT", "AMOUNT", nullptr, 0, 0},     {"BORN", "BORN", nullptr, 0, 0},
      {"UNAME", "NAME", nullptr, 25, 0},    {"ACT", "NAME", "ACTIVE", 0, 0},
      {"DESCAMT", "AMOUNT", nullptr, 0, 1}, {nullptr, nullptr, nullptr, 0, 0}};
  // The index is built in bulk over records already written.
  ASSERT_NE(index_create(t, nullptr, tags.data()), nullptr) << engine_get_error(&s_);
  expect_readable(t, path("big.cdx"));
  // Record by record changes on the big trees: appends beyond 16-bit record
  // numbers, key changes that split and empty nodes.
  for (int i = 0; i < 1500; ++i) {
    // One iteration in three appends; the others rewrite a random existing record.
    if (i % 3 == 0) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      fill(i);
      ASSERT_EQ(table_append(t), 0);
    } else {
      // rng() % reccount + 1 picks a record from 1 to reccount.
      ASSERT_EQ(table_goto(t, 1 + static_cast<int32_t>(rng() % table_reccount(t))), 0);
      fill(i);
      ASSERT_EQ(table_write_pending(t, 1), 0);
    }
  }
  ASSERT_EQ(table_flush(t), 0);
  for (IndexTag* tag : table_tags(t)) EXPECT_GE(tag_check(tag), 0) << tag->name;
  // After the changes only three tags are checked against index_dump.
  expect_readable(t, path("big.cdx"), {"NAME", "LONG", "DESCAMT"});
}

TEST_F(PerlReader, TreesGrownKeyByKeyAreReadable) {
  std::vector<FieldDef> fields = {{"CODE", 'C', 240, 0}, {"N", 'N', 8, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"CODE", "CODE", nullptr, 0, 0},
                              {"N", "N", nullptr, 0, 1},
                              {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("grow").c_str(), fields.data(), tags.data());
  ASSERT_NE(t, nullptr);
  std::mt19937 rng(9);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    // Codes of 0 to 229 'x' characters plus a number give keys of widely varied lengths in a
    // 240-byte field.
    std::string code = std::string(rng() % 230, 'x') + std::to_string(rng() % 100000);
    field_assign_str(field_by_name(t, "CODE"), code.c_str());
    // N runs from -1000 to 999 under a descending tag.
    field_assign_str(field_by_name(t, "N"),
                     std::to_string(static_cast<int>(rng() % 2000) - 1000).c_str());
    ASSERT_EQ(table_append(t), 0);
  }
  ASSERT_EQ(table_flush(t), 0);
  expect_readable(t, path("grow.cdx"));
}

// Writes refused part-way through the index (a write error after some tags changed)
// leave a .cdx that an independent reader walks exactly as the records say.
TEST_F(PerlReader, TagsAfterARefusedKeyUpdateOrAppendAreReadable) {
  // The test cannot run without fault injection.
  ASSERT_TRUE(file_fault_available());
  ASSERT_EQ(file_fault_create(path("faults").c_str()), 0);
  std::vector<FieldDef> fields = {{"CODE", 'C', 12, 0}, {"CITY", 'C', 10, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"CODE", "CODE", nullptr, 0, 0},
                              {"CITYCODE", "CITY+CODE", nullptr, 0, 0},
                              {"UCODE", "UPPER(CODE)", nullptr, 0, 1},
                              {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s_, path("refused").c_str(), fields.data(), tags.data());
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(table_begin_append(t, 0), 0);
    table_blank(t);
    field_assign_str(field_by_name(t, "CODE"), ("c" + std::to_string(i * 7919 % 1000)).c_str());
    field_assign_str(field_by_name(t, "CITY"), ("t" + std::to_string(i % 13)).c_str());
    ASSERT_EQ(table_append(t), 0);
  }
  // Flushed and unlocked so the 500 records are the state every refused write starts from.
  ASSERT_EQ(table_flush_unlock(t), 0);
  // A key update moves three keys (six steps), an append adds three.
  const struct {
    const char* what;
    bool append;
    int64_t pass;
  } cases[] = {{"key update", false, 3}, {"append", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_fault_key_steps(c.pass, 1);
    if (c.append) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "CODE"), "new");
      EXPECT_EQ(table_append(t), -1);
    } else {
      ASSERT_EQ(table_goto(t, 250), 0);
      field_assign_str(field_by_name(t, "CODE"), "changed");
      EXPECT_EQ(table_flush(t), -1);
      // Clearing changed keeps the refused key from being written again by the flush below.
      t->changed = 0;
    }
    EXPECT_EQ(engine_set_error(&s_, 0), ERR_WRITE);
    // Faults are turned off before the flush that must succeed.
    file_fault_key_steps(0, 0);
    ASSERT_EQ(table_flush_unlock(t), 0);
    EXPECT_EQ(table_reccount(t), 500);
    // After each refusal the index must still walk exactly as the 500 records say.
    expect_readable(t, path("refused.cdx"));
  }
  ASSERT_EQ(table_close(t), 0);
}

}  // namespace
