// Table files that lie about where the next write may go (a damaged index free list, a
// memo header behind the file's end, a data file cut inside its last record): writes after
// the open answer success only when every record, memo and key is still right, which the
// engine's own walks and the independent readers (Perl XBase's index_dump and dbf_dump,
// when installed) check after the writes.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "engine/memo.h"
#include "index_test_util.h"
#include "util/byteorder.h"

namespace {

// Each independent reader runs only where have_program finds it, so a machine without them checks
// through the engine's own walks alone.
const char* kIndexDump = "/usr/bin/index_dump";
const char* kDbfDump = "/usr/bin/dbf_dump";

// One record as the test expects it back, kept as the text that was written; model_ holds one per
// record, record n at index n - 1.
struct Row {
  std::string name, age, notes;
};

class LyingFiles : public EngineTest {
 protected:
  // The table starts with this many records, each one added through add so the model holds them
  // all.
  static constexpr int kRecords = 2001;

  // lie: NAME C(10), AGE N(4), NOTES M; tags NAME and AGE; the model gets every record.
  void make_table() {
    std::vector<FieldDef> fields = {
        {"NAME", 'C', 10, 0}, {"AGE", 'N', 4, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
    std::vector<TagDef> tags = {{"NAME", "NAME", nullptr, 0, 0},
                                {"AGE", "AGE", nullptr, 0, 0},
                                {nullptr, nullptr, nullptr, 0, 0}};
    Table* t = table_create(&s_, path(name_).c_str(), fields.data(), tags.data());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    model_.clear();
    for (int i = 1; i <= kRecords; ++i) ASSERT_EQ(add(t), 0);
    ASSERT_EQ(table_close(t), 0);
  }

  // Rows stay within the fields: "N" plus at most five digits fits NAME C(10), an age of 0 to 119
  // fits AGE N(4), and notes run from "memo 0" to about 300 bytes.
  Row random_row() {
    Row r;
    r.name = "N" + std::to_string(rng_() % 100000);
    r.age = std::to_string(rng_() % 120);
    r.notes = "memo " + std::to_string(rng_() % 1000) + std::string(rng_() % 300, 'm');
    return r;
  }

  // The model grows only when the append answered success, so its index keeps pace with the record
  // numbers.
  int add(Table* t) {
    Row r = random_row();
    int rc = append(t, {r.name.c_str(), r.age.c_str(), r.notes.c_str()});
    if (rc == 0) model_.push_back(r);
    return rc;
  }

  // Returns -1 when the record or its memo cannot be set; the model's row is replaced only on
  // success.
  int update(Table* t, int32_t n) {
    if (table_goto(t, n) != 0) return -1;
    Row r = random_row();
    field_assign_str(field_by_name(t, "NAME"), r.name.c_str());
    field_assign_str(field_by_name(t, "AGE"), r.age.c_str());
    if (memo_assign(field_by_name(t, "NOTES"), r.notes.c_str(),
                    static_cast<int32_t>(r.notes.size())) != 0)
      return -1;
    const int rc = table_write_pending(t, 1);
    if (rc == 0) model_[static_cast<size_t>(n - 1)] = r;
    return rc;
  }

  // Every record, memo and key as the model says, read by the engine and by the
  // independent readers.
  void expect_files_right() {
    Table* t = table_open(&s_, path(name_).c_str());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    ASSERT_EQ(table_reccount(t), static_cast<int32_t>(model_.size()));
    for (int32_t n = 1; n <= table_reccount(t); ++n) {
      ASSERT_EQ(table_goto(t, n), 0) << n;
      const Row& r = model_[static_cast<size_t>(n - 1)];
      FieldDesc* notes = field_by_name(t, "NOTES");
      ASSERT_EQ(std::string(memo_value(notes), memo_length(notes)), r.notes) << n;
      // The engine returns NAME padded to its width: "N42" comes back as "N42" followed by seven
      // spaces.
      ASSERT_EQ(field_string(t, "NAME"), r.name + std::string(10 - r.name.size(), ' ')) << n;
    }
    for (IndexTag* tag : table_tags(t)) {
      SCOPED_TRACE(tag->name);
      const std::vector<TagEntry> expected = expected_entries(t, tag);
      EXPECT_EQ(tag_walk(tag), expected);
      // Besides the walk matching the model, tag_check must count exactly as many keys as the walk
      // yields.
      EXPECT_EQ(tag_check(tag), static_cast<int64_t>(expected.size()));
      if (have_program(kIndexDump)) {
        std::vector<uint32_t> want;
        // Only the record numbers in key order are compared with index_dump, not the key bytes.
        for (const auto& e : expected) want.push_back(e.second);
        EXPECT_EQ(dump_recnos(tag->name, tag->key_type == 'C' ? "char" : "num"), want);
      }
    }
    engine_set_error(&s_, 0);
    ASSERT_EQ(table_close(t), 0);
    if (have_program(kDbfDump)) {
      // dbf_dump prints one line per record with '|' between fields; a line beyond the model's
      // count fails at once.
      std::stringstream out(
          run(std::string(kDbfDump) + " --fs '|' " + path(name_ + ".dbf") + " 2>&1"));
      std::string line;
      size_t n = 0;
      while (std::getline(out, line)) {
        ASSERT_LT(n, model_.size()) << line;
        const Row& r = model_[n++];
        EXPECT_EQ(line, r.name + "|" + r.age + "|" + r.notes) << n;
      }
      EXPECT_EQ(n, model_.size());
    }
  }

  std::vector<uint32_t> dump_recnos(const char* tag, const char* type) {
    const std::string out = run(std::string(kIndexDump) + " --type=" + type + " " +
                                path(name_ + ".cdx") + " " + tag + " 2>&1");
    std::vector<uint32_t> recnos;
    // On output that does not parse, the test fails and an empty list is returned, which then also
    // fails the comparison.
    if (!parse_index_dump(out, recnos)) ADD_FAILURE() << "index_dump: " << out.substr(0, 500);
    return recnos;
  }

  // The file offsets of a tag's root and of the first child of that root.
  std::pair<int32_t, int32_t> root_and_first_child(const char* name) {
    Table* t = table_open(&s_, path(name_).c_str());
    EXPECT_NE(t, nullptr);
    if (!t) return {0, 0};
    IndexTag* tag = table_find_tag(t, name);
    const int32_t header = tag ? tag->header_offset : 0;
    const int kl = tag ? tag_key_length(tag) : 0;
    EXPECT_EQ(table_close(t), 0);
    const std::string cdx = read_file(path(name_ + ".cdx"));
    const auto root =
        static_cast<int32_t>(get_le32(reinterpret_cast<const uint8_t*>(cdx.data()) + header));
    const auto* node = reinterpret_cast<const uint8_t*>(cdx.data()) + root;
    EXPECT_EQ(get_le16(node) & CDX_ATTR_LEAF, 0) << "the root is a leaf";
    return {root, static_cast<int32_t>(get_be32(node + 12 + kl + 4))};
  }

  static void poke(const std::string& file, int64_t at, const std::string& bytes) {
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pwrite(fileno(f), bytes.data(), bytes.size(), at),
              static_cast<ssize_t>(bytes.size()));
    std::fclose(f);
  }
  static std::string le32(uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
  }
  static std::string be32(uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
  }

  std::string name_ = "lie";
  // A fixed seed gives the same rows and the same chosen records on every run.
  std::mt19937 rng_{69};
  std::vector<Row> model_;
};

TEST_F(LyingFiles, WritesAfterALyingOpenKeepEveryRecordMemoAndKey) {
  enum Damage { kOtherTagRoot, kSameTagLeaf, kMemoBehindEnd, kCutRecord };
  const struct Case {
    const char* what;
    Damage damage;
  } cases[] = {
      {"index free list at the root of another tag", kOtherTagRoot},
      {"index free list at a live leaf of the same tag", kSameTagLeaf},
      {"memo next-free block behind the file's end", kMemoBehindEnd},
      {"data file cut inside its last record", kCutRecord},
  };
  // One case; a failed assertion ends that case only.
  Table* t = nullptr;
  // The table is held outside the lambda so that, after a failed assertion returns from it, the
  // loop below can still close the table.
  auto one = [&](const Case& c) {
    make_table();
    switch (c.damage) {
      case kOtherTagRoot:
        // The index header's word at byte 4 is set to the root of the AGE tag, so the free list
        // names a page that tag still uses.
        poke(path(name_ + ".cdx"), 4,
             le32(static_cast<uint32_t>(root_and_first_child("AGE").first)));
        break;
      case kSameTagLeaf:
        poke(path(name_ + ".cdx"), 4,
             le32(static_cast<uint32_t>(root_and_first_child("NAME").second)));
        break;
      case kMemoBehindEnd: {
        const std::string fpt = read_file(path(name_ + ".fpt"));
        const uint32_t block_size = get_be16(reinterpret_cast<const uint8_t*>(fpt.data()) + 6);
        // The memo header's first word, the next free block, is set to the first block after 512
        // bytes: a block size of 64 gives (512 + 63) / 64 = 8.
        poke(path(name_ + ".fpt"), 0, be32((512 + block_size - 1) / block_size));
        break;
      }
      case kCutRecord:
        std::filesystem::resize_file(path(name_ + ".dbf"),
                                     std::filesystem::file_size(path(name_ + ".dbf")) - 20);
        // The last record is no longer whole, so the model no longer counts it.
        model_.pop_back();
        break;
    }
    t = table_open(&s_, path(name_).c_str());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    // Of the 400 rounds, every fourth appends (100 appends) and the other 300 rewrite a record
    // chosen at random among all records, new ones included.
    for (int round = 0; round < 400; ++round) {
      if (round % 4 == 0) {
        ASSERT_EQ(add(t), 0) << round << " " << engine_get_error(&s_);
      } else {
        const auto n = static_cast<int32_t>(1 + rng_() % model_.size());
        ASSERT_EQ(update(t, n), 0) << round << " " << engine_get_error(&s_);
      }
    }
    const int closed = table_close(t);
    // Cleared before the assertion so the loop below never closes the table a second time.
    t = nullptr;
    ASSERT_EQ(closed, 0);
    expect_files_right();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own files, lie0 to lie3, named from the case's place in the array.
    name_ = "lie" + std::to_string(&c - cases);
    one(c);
    engine_set_error(&s_, 0);
    if (t != nullptr) table_close(t);
    t = nullptr;
    engine_set_error(&s_, 0);
  }
}

}  // namespace
