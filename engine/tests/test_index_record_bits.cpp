// Leaves take every record number a table can reach: for each key length a table whose
// header counts one record below the number where a leaf's record field runs out of whole
// bytes within 32 bits (sparse files here), an APPEND across it, then SEEK of the old and
// the new key, a walk of the tag both ways, the tag's own check and an independent reader
// (Perl XBase's index_dump, when installed) on the .cdx.
#include <gtest/gtest.h>

#include "engine/cdx_format.h"
#include "index_test_util.h"

namespace {

const char* kIndexDump = "/usr/bin/index_dump";

// Makes the table's header count `count` records over a sparse file: record 1 keeps what
// it holds, the others read as zero bytes.
void grow_sparse(const std::string& dbf, int32_t count) {
  FILE* f = std::fopen(dbf.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  uint8_t head[12];
  ASSERT_EQ(pread(fileno(f), head, sizeof head, 0), 12);
  const int64_t header = head[8] | (head[9] << 8);
  const int64_t length = head[10] | (head[11] << 8);
  const int64_t end = header + int64_t{count} * length;
  ASSERT_EQ(ftruncate(fileno(f), end + 1), 0);
  ASSERT_EQ(pwrite(fileno(f), "\x1A", 1, end), 1);
  const uint8_t n[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                        static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  ASSERT_EQ(pwrite(fileno(f), n, 4, 4), 4);
  std::fclose(f);
}

TEST(LeafRecordBits, EveryLayoutHoldsThirtyTwoBitRecordNumbers) {
  for (int kl : {1, 2, 3, 5, 8, 10, 16, 64, 100, 128, 240}) {
    for (uint32_t count :
         {0u, 1u << 16, (1u << 26) - 1, 1u << 26, 1u << 28, 1u << 30, 0x7FFFFFFEu}) {
      for (bool runtime : {false, true}) {
        SCOPED_TRACE(std::to_string(kl) + " " + std::to_string(count) + " " +
                     std::to_string(runtime));
        CdxLeafParams p = cdx_leaf_params(kl, count, runtime);
        CdxLeafParams w = cdx_leaf_widen(cdx_leaf_params(kl, 0, runtime), 0x7FFFFFFEu);
        for (const CdxLeafParams& lp : {p, w}) {
          EXPECT_LE(lp.recno_bits, 32);
          EXPECT_GE(lp.recno_bits, cdx_bit_length(count));
          EXPECT_GE(lp.dup_bits, cdx_bit_length(static_cast<uint32_t>(kl)));
          EXPECT_GE(lp.trail_bits, cdx_bit_length(static_cast<uint32_t>(kl)));
          EXPECT_LE(lp.dup_bits, 8);
          EXPECT_LE(lp.trail_bits, 8);
          EXPECT_EQ(lp.recno_bits + lp.dup_bits + lp.trail_bits, lp.entry_bytes * 8);
        }
        EXPECT_GE(w.recno_bits, 31);
      }
    }
  }
}

TEST(LeafRecordBits, WidenedLeafWithGrownCountsRoundTrips) {
  // Key length 5: 3 bits for each count and 18 record bits; record 2^26 and the last one
  // take 32 record bits and 4 bits for each count in 5-byte entries.
  CdxNode n;
  n.key_length = 5;
  n.attr = CDX_ATTR_LEAF | CDX_ATTR_ROOT;
  n.params = cdx_leaf_params(5, 0, false);
  ASSERT_EQ(n.params.recno_bits, 18);
  n.insert(0, reinterpret_cast<const uint8_t*>("aaaaa"), 1, 0);
  n.insert(1, reinterpret_cast<const uint8_t*>("ab   "), 1u << 26, 0);
  n.insert(2, reinterpret_cast<const uint8_t*>("abc  "), 0x7FFFFFFEu, 0);
  uint8_t page[CDX_PAGE];
  ASSERT_TRUE(cdx_node_encode(n, ' ', page));
  EXPECT_EQ(page[20], 32);
  EXPECT_EQ(page[21], 4);
  EXPECT_EQ(page[22], 4);
  EXPECT_EQ(page[23], 5);
  EXPECT_EQ(page[18], 0x0F);
  EXPECT_EQ(page[19], 0x0F);
  CdxNode back;
  ASSERT_EQ(cdx_node_decode(page, 5, ' ', back), 0);
  ASSERT_EQ(back.count(), 3);
  EXPECT_EQ(back.recnos[1], 1u << 26);
  EXPECT_EQ(back.recnos[2], 0x7FFFFFFEu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.key(2)), 5), "abc  ");
}

class RecordBits : public EngineTest {
 protected:
  // The record numbers index_dump lists for a tag, in its order; empty with `error` set
  // when it printed anything else.
  static std::vector<uint32_t> dump_recnos(const std::string& cdx, const char* tag,
                                           std::string& error) {
    const std::string out =
        run(std::string(kIndexDump) + " --type=char " + cdx + " " + tag + " 2>&1");
    std::vector<uint32_t> recnos;
    if (!parse_index_dump(out, recnos)) error = out;
    return recnos;
  }
};

TEST_F(RecordBits, AppendAcrossEachKeyLengthsBoundaryKeepsTheTagReadable) {
  const bool perl = have_program(kIndexDump);
  const struct {
    int key_length;
    int32_t before;  // records the header counts before the append
  } cases[] = {
      {1, (1 << 30) - 1},   {3, (1 << 28) - 1},  {5, (1 << 26) - 1},
      {8, (1 << 24) - 1},   {10, (1 << 24) - 1}, {100, (1 << 26) - 1},
      {240, (1 << 24) - 1}, {5, 2147483645},  // the append takes the last record number there is
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("key length " + std::to_string(c.key_length) + ", " + std::to_string(c.before) +
                 " records");
    const std::string name = "t" + std::to_string(round++);
    const std::string old_key(static_cast<size_t>(c.key_length), 'a');
    const std::string new_key(static_cast<size_t>(c.key_length), 'x');
    std::vector<FieldDef> fields = {{"K", 'C', c.key_length, 0}, {nullptr, 0, 0, 0}};
    std::vector<TagDef> tags = {{"K", "K", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    Table* t = table_create(&s_, path(name).c_str(), fields.data(), tags.data());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    ASSERT_EQ(append(t, {old_key.c_str()}), 0);
    ASSERT_EQ(table_close(t), 0);
    grow_sparse(path(name + ".dbf"), c.before);

    t = table_open(&s_, path(name).c_str());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    ASSERT_EQ(table_reccount(t), c.before);
    ASSERT_EQ(append(t, {new_key.c_str()}), 0) << engine_get_error(&s_);
    const int32_t added = c.before + 1;
    ASSERT_EQ(table_recno(t), added);
    ASSERT_EQ(table_close(t), 0);

    t = table_open(&s_, path(name).c_str());
    ASSERT_NE(t, nullptr);
    IndexTag* tag = table_find_tag(t, "K");
    ASSERT_NE(tag, nullptr);
    table_set_tag(t, tag);
    EXPECT_EQ(table_seek_string(t, old_key.c_str()), 0) << engine_get_error(&s_);
    EXPECT_EQ(table_recno(t), 1);
    EXPECT_EQ(table_seek_string(t, new_key.c_str()), 0) << engine_get_error(&s_);
    EXPECT_EQ(table_recno(t), added);
    std::vector<int32_t> forward, backward;
    for (int r = table_top(t); r == 0; r = table_skip(t, 1)) forward.push_back(table_recno(t));
    for (int r = table_bottom(t); r == 0; r = table_skip(t, -1)) backward.push_back(table_recno(t));
    EXPECT_EQ(forward, (std::vector<int32_t>{1, added}));
    EXPECT_EQ(backward, (std::vector<int32_t>{added, 1}));
    EXPECT_EQ(tag_check(tag), 2);
    engine_set_error(&s_, 0);
    ASSERT_EQ(table_close(t), 0);

    if (perl) {
      std::string error;
      EXPECT_EQ(dump_recnos(path(name + ".cdx"), "K", error),
                (std::vector<uint32_t>{1, static_cast<uint32_t>(added)}))
          << error;
    }
    std::filesystem::remove(path(name + ".dbf"));
    std::filesystem::remove(path(name + ".cdx"));
  }
}

}  // namespace
