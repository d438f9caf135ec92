// Bytes of the .cdx that readers of other programs see: the filter mark of a
// filtered tag's header and the byte order of the version counter written by a
// rebuild and by running updates.
#include <gtest/gtest.h>

#include "index_test_util.h"

namespace {

class IndexBytes : public EngineTest {
 protected:
  // A shared table with a filtered tag ACT (header at 1024) and a plain tag NAME.
  Table* make(const char* name) {
    std::vector<FieldDef> fields = {
        {"NAME", 'C', 10, 0}, {"ACTIVE", 'L', 1, 0}, {nullptr, 0, 0, 0}};
    std::vector<TagDef> tags = {{"ACT", "NAME", "ACTIVE", 0, 0},
                                {"NAME", "NAME", nullptr, 0, 0},
                                {nullptr, nullptr, nullptr, 0, 0}};
    return table_create(&s_, path(name).c_str(), fields.data(), tags.data());
  }
  uint8_t byte_at(const std::string& file, size_t offset) {
    std::string bytes = read_file(file);
    return offset < bytes.size() ? static_cast<uint8_t>(bytes[offset]) : 0xEE;
  }
  void poke(const std::string& file, size_t offset, uint8_t value) {
    std::string bytes = read_file(file);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(value);
    write_file(file, bytes);
  }
  uint32_t counter(const std::string& file, bool big_endian) {
    std::string b = read_file(file);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t byte = static_cast<uint8_t>(b[8 + i]);
      v |= big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return v;
  }
};

TEST_F(IndexBytes, FirstKeyOfAFilteredTagClearsItsHeaderMark) {
  Table* t = make("f");
  ASSERT_NE(t, nullptr) << engine_get_error(&s_);
  ASSERT_EQ(table_close(t), 0);
  const std::string cdx = path("f.cdx");
  // Another program left the mark set.
  poke(cdx, 1024 + 252, 0xA5);
  t = table_open(&s_, path("f").c_str());
  ASSERT_NE(t, nullptr);
  // A record outside the filter puts no key into the tag: the mark stays.
  ASSERT_EQ(append(t, {"OUT", "F"}), 0);
  ASSERT_EQ(table_flush(t), 0);
  EXPECT_EQ(byte_at(cdx, 1024 + 252), 0xA5);
  // The first key that goes in clears it; the plain tag's header is not touched.
  poke(cdx, 2048 + 252, 0x5A);
  ASSERT_EQ(append(t, {"IN", "T"}), 0);
  ASSERT_EQ(table_flush(t), 0);
  EXPECT_EQ(byte_at(cdx, 1024 + 252), 0);
  EXPECT_EQ(byte_at(cdx, 2048 + 252), 0x5A);
  ASSERT_EQ(table_close(t), 0);
}

TEST_F(IndexBytes, RebuildWritesTheCounterLittleEndianAndUpdatesBigEndian) {
  Table* t = make("v");
  ASSERT_NE(t, nullptr) << engine_get_error(&s_);
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(append(t, {n, "T"}), 0);
  ASSERT_EQ(table_flush(t), 0);
  const std::string cdx = path("v.cdx");
  // Give the counter bytes that read differently in the two orders.
  ASSERT_EQ(table_close(t), 0);
  for (int i = 0; i < 4; ++i) poke(cdx, 8 + i, static_cast<uint8_t>(0x10 + i));
  const uint32_t before = counter(cdx, true);
  t = table_open(&s_, path("v").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_reindex(t), 0);
  ASSERT_EQ(table_unlock_all(t), 0);
  EXPECT_EQ(counter(cdx, false), before + 1) << "the rebuild's counter, little-endian";
  const uint32_t rebuilt = counter(cdx, true);
  // A running update counts on from what the file holds, big-endian.
  ASSERT_EQ(append(t, {"D", "T"}), 0);
  ASSERT_EQ(table_flush(t), 0);
  EXPECT_EQ(counter(cdx, true), rebuilt + 1);
  ASSERT_EQ(table_close(t), 0);
  // Opened again, every tag holds the rebuilt keys and the new one.
  t = table_open(&s_, path("v").c_str());
  ASSERT_NE(t, nullptr);
  for (IndexTag* tag : table_tags(t))
    EXPECT_EQ(tag_walk(tag), expected_entries(t, tag)) << tag->name;
  ASSERT_EQ(table_close(t), 0);
}

}  // namespace
