// The .cdx byte codec: leaf compression, parameters, headers, damaged images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/cdx_format.h"

namespace {

// Builds a leaf that is also the root, appending the entries in the order given without sorting,
// each key blank-padded to kl bytes; its parameters are those for record count 0 with the runtime
// flag set.
CdxNode leaf_of(int kl, std::initializer_list<std::pair<std::string, uint32_t>> entries) {
  CdxNode n;
  n.attr = CDX_ATTR_LEAF | CDX_ATTR_ROOT;
  n.key_length = kl;
  n.params = cdx_leaf_params(kl, 0, true);
  for (auto& [k, r] : entries) {
    std::string key = k;
    key.resize(kl, ' ');
    n.insert(n.count(), reinterpret_cast<const uint8_t*>(key.data()), r, 0);
  }
  return n;
}

// Entry i's bytes are read little-endian: page[23] gives bytes per entry and entries start at
// offset 24. With 3-byte entries, entry 1 is page[27..29], and page[28] lands in bits 8 to 15.
uint64_t entry_word(const uint8_t* page, int i) {
  int bytes = page[23];
  uint64_t w = 0;
  for (int b = 0; b < bytes; ++b) w |= uint64_t{page[24 + i * bytes + b]} << (8 * b);
  return w;
}

TEST(CdxFormat, SharedPrefixAndTrailingBlanksStoreOnlyTheDifference) {
  CdxNode n = leaf_of(4, {{"AA", 1}, {"AB", 2}});
  uint8_t page[CDX_PAGE];
  ASSERT_TRUE(cdx_node_encode(n, ' ', page));
  int rb = page[20], db = page[21];
  // Entry 1 is "AB  " after "AA  ": it shares the one byte "A" and ends in two blanks, so the word
  // holds record number 2, then duplicate count 1, then trailing count 2. The field widths come
  // from page[20], page[21] and page[22].
  uint64_t w = entry_word(page, 1);
  EXPECT_EQ(w & ((1u << rb) - 1), 2u);
  EXPECT_EQ((w >> rb) & ((1u << db) - 1), 1u);               // duplicate 1
  EXPECT_EQ((w >> (rb + db)) & ((1u << page[22]) - 1), 2u);  // trailing 2
  // Stored bytes: "AA" for entry 0, "B" for entry 1, so free = 488 - 2*3 - 3.
  EXPECT_EQ(page[12] | (page[13] << 8), 488 - 2 * page[23] - 3);
  CdxNode back;
  // Decoding puts back the shared prefix and the trailing blanks, so the key comes back at its
  // full length of 4.
  ASSERT_EQ(cdx_node_decode(page, 4, ' ', back), 0);
  ASSERT_EQ(back.count(), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.key(1)), 4), "AB  ");
}

TEST(CdxFormat, LeafParametersFollowKeyLengthAndRecordCount) {
  struct Case {
    int kl;
    uint32_t count;
    bool runtime;
    int recno_bits, dup_bits, entry_bytes;
  } cases[] = {
      {10, 0, false, 16, 4, 3},   // 12 rounded up so that 12 + 4 + 4 is whole bytes
      {200, 0, false, 16, 8, 4},  // 8-bit duplicate and trailing fields
      {10, 70000, false, 24, 4, 4}, {8, 5, true, 16, 4, 3}, {10, 0, true, 16, 4, 3},
  };
  // The case with 70000 records needs more than 16 record bits, so it expects 24 record bits and
  // 4-byte entries where the same key length at count 0 gets 3.
  for (const Case& c : cases) {
    CdxLeafParams p = cdx_leaf_params(c.kl, c.count, c.runtime);
    EXPECT_EQ(p.recno_bits, c.recno_bits) << c.kl;
    EXPECT_EQ(p.dup_bits, c.dup_bits) << c.kl;
    EXPECT_EQ(p.entry_bytes, c.entry_bytes) << c.kl;
  }
}

TEST(CdxFormat, WideRecordNumbersWidenEveryEntry) {
  CdxNode n = leaf_of(10, {{"A", 5}, {"B", 70000}});
  // The parameters are reset to those for count 0, which give 3-byte entries. Record number 70000
  // does not fit in them, and the check on page[23] shows the encoder widens every entry to 4
  // bytes anyway.
  n.params = cdx_leaf_params(10, 0, false);
  uint8_t page[CDX_PAGE];
  ASSERT_TRUE(cdx_node_encode(n, ' ', page));
  EXPECT_EQ(page[23], 4);
  CdxNode back;
  ASSERT_EQ(cdx_node_decode(page, 10, ' ', back), 0);
  EXPECT_EQ(back.recnos[1], 70000u);
}

TEST(CdxFormat, DuplicateCountNeverReachesIntoPreviousPad) {
  // "A" + 3 blanks followed by "A  B": the shared "A  " includes pad positions
  // of the previous key, which some readers fill with NUL bytes.
  CdxNode n = leaf_of(4, {{"A", 1}, {"A  B", 2}});
  uint8_t page[CDX_PAGE];
  ASSERT_TRUE(cdx_node_encode(n, ' ', page));
  int rb = page[20];
  uint64_t w = entry_word(page, 1);
  // The mask 0xF reads a 4-bit duplicate field. The count must be 1: the previous key "A   "
  // stores only "A", so its blank pad positions are never counted as shared.
  EXPECT_EQ((w >> rb) & 0xF, 1u);
}

TEST(CdxFormat, FullLeafIsDetectedBeforeWriting) {
  CdxNode n;
  n.attr = CDX_ATTR_LEAF;
  n.key_length = 240;
  n.params = cdx_leaf_params(240, 0, false);
  std::string a(240, 'a'), b(240, 'b');
  n.insert(0, reinterpret_cast<const uint8_t*>(a.data()), 1, 0);
  EXPECT_TRUE(cdx_node_fits(n, ' '));
  n.insert(1, reinterpret_cast<const uint8_t*>(b.data()), 2, 0);
  // Neither key shares a prefix or ends in blanks, so each entry stores all 240 key bytes plus its
  // 4-byte word.
  EXPECT_TRUE(cdx_node_fits(n, ' '));  // 2 × (240 + 4) = 488
  n.recnos[1] = 1u << 20;              // a wider entry no longer fits
  EXPECT_FALSE(cdx_node_fits(n, ' '));
  uint8_t page[CDX_PAGE];
  // The 0x5A fill shows that a refused encode writes nothing, not even byte 0.
  std::memset(page, 0x5A, sizeof page);
  EXPECT_FALSE(cdx_node_encode(n, ' ', page));
  EXPECT_EQ(page[0], 0x5A);
}

TEST(CdxFormat, InteriorNodeOfLongestKeyHoldsTwoEntries) {
  EXPECT_EQ(cdx_interior_capacity(242), 2);
  EXPECT_EQ(cdx_interior_capacity(240), 2);
  EXPECT_EQ(cdx_interior_capacity(10), 27);
}

// The values are in ascending order, so each encoded key must compare at or above the one before
// it. Because -0.0 == 0.0 as doubles, the round-trip check on -0.0 also passes if it decodes to
// +0.0.
TEST(CdxFormat, NumericKeysSortLikeTheirNumbers) {
  double values[] = {-1e300, -999999.99, -1.5, -0.0, 0.0, 1e-300, 2.0, 1e300};
  uint8_t prev[8], cur[8];
  cdx_double_to_key(values[0], prev);
  for (size_t i = 1; i < sizeof values / sizeof *values; ++i) {
    cdx_double_to_key(values[i], cur);
    EXPECT_LE(std::memcmp(prev, cur, 8), 0) << values[i];
    EXPECT_EQ(cdx_key_to_double(cur), values[i]);
    std::memcpy(prev, cur, 8);
  }
  uint8_t neg_zero[8], zero[8];
  cdx_double_to_key(-0.0, neg_zero);
  cdx_double_to_key(0.0, zero);
  EXPECT_EQ(std::memcmp(neg_zero, zero, 8), 0);  // "-0.00" sorts with 0, not below negatives
}

TEST(CdxFormat, DamagedNodesAreRejectedNotTrusted) {
  CdxNode n = leaf_of(10, {{"ALPHA", 1}, {"ALPHABET", 2}, {"BETA", 3}});
  uint8_t good[CDX_PAGE];
  ASSERT_TRUE(cdx_node_encode(n, ' ', good));
  struct Damage {
    const char* what;
    int offset;
    uint8_t value;
  } damages[] = {
      {"key count beyond the area", 2, 0xFF},
      {"zero bytes per entry", 23, 0},
      {"nine bytes per entry", 23, 9},
      {"record bits beyond the entry", 20, 40},
      {"attribute", 0, 9},
  };
  // Each case damages one byte of a copy of the good page, so each refusal is caused by that byte
  // alone. Error code -310 is what decode returns for every kind of damage tested here.
  for (const Damage& d : damages) {
    uint8_t page[CDX_PAGE];
    std::memcpy(page, good, sizeof page);
    page[d.offset] = d.value;
    CdxNode out;
    EXPECT_EQ(cdx_node_decode(page, 10, ' ', out), -310) << d.what;
  }
  // Trailing and duplicate counts that add up beyond the key length.
  uint8_t page[CDX_PAGE];
  std::memcpy(page, good, sizeof page);
  int bytes = page[23];
  // Entry 1 sits at offset 24 + bytes. Setting all its bytes to 0xFF maxes out both its duplicate
  // and trailing fields, and their sum then exceeds the key length of 10.
  for (int b = 0; b < bytes; ++b) page[24 + bytes + b] = 0xFF;
  CdxNode out;
  EXPECT_EQ(cdx_node_decode(page, 10, ' ', out), -310);
}

TEST(CdxFormat, HeaderRoundTripsAndRejectsUnterminatedExpressions) {
  CdxTagHeader h;
  h.root = 4096;
  h.version = 0x01020304;
  h.key_length = 20;
  h.options = CDX_OPT_COMPACT | CDX_OPT_COMPOUND | CDX_OPT_FILTER | CDX_OPT_UNIQUE;
  h.descending = 1;
  h.key_expr = "UPPER(NAME)";
  h.filter_expr = "ACTIVE";
  uint8_t image[CDX_HEADER_SIZE];
  cdx_header_encode(h, image);
  // The version is written big-endian: 0x01020304 puts 1 at image[8] and 4 at image[11].
  EXPECT_EQ(image[8], 1);  // version big-endian
  EXPECT_EQ(image[11], 4);
  EXPECT_EQ(image[510], 12);
  EXPECT_EQ(image[506], 7);
  CdxTagHeader back;
  ASSERT_EQ(cdx_header_decode(image, back), 0);
  EXPECT_EQ(back.key_expr, "UPPER(NAME)");
  EXPECT_EQ(back.filter_expr, "ACTIVE");
  EXPECT_EQ(back.version, 0x01020304u);
  // Filling bytes 512 to 1023 with 'X' leaves the expression area with no terminator, so decode
  // refuses the header.
  std::memset(image + 512, 'X', 512);
  EXPECT_EQ(cdx_header_decode(image, back), -310);
}

}  // namespace

namespace {

// The size a leaf's entries need is kept up to date across inserts at any
// place (and forgotten by other changes): it always equals a full count.
TEST(CdxFormat, RememberedLeafSizeFollowsInsertsAndEqualsAFullCount) {
  // Both blank and NUL pad are tried, since trailing-pad counting depends on which byte is the
  // pad.
  for (uint8_t pad : {uint8_t{' '}, uint8_t{0}}) {
    CdxNode leaf;
    leaf.attr = CDX_ATTR_LEAF;
    leaf.key_length = 8;
    leaf.params = cdx_leaf_params(8, 0, true);
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator makes every run insert the same keys.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 200; ++i) {
      std::string k(8, static_cast<char>(pad));
      // Keys use 0 to 8 letters from a, b and c, and the rest is pad, which gives many shared
      // prefixes, equal keys and all-pad keys.
      const int len = static_cast<int>(next() % 9);
      for (int j = 0; j < len; ++j) k[j] = static_cast<char>('a' + next() % 3);
      const int at = leaf.count() ? static_cast<int>(next() % (leaf.count() + 1)) : 0;
      // Record numbers stay below 4000 for the first 100 inserts, then reach up to 400000, so they
      // outgrow 16 bits partway through.
      const uint32_t recno = next() % (i < 100 ? 4000u : 400000u);
      // This erase is the "other change" that makes the leaf forget its remembered size before the
      // next insert.
      if (i % 37 == 5 && leaf.count() > 0) leaf.erase(0);
      leaf.insert(at, reinterpret_cast<const uint8_t*>(k.data()), recno, 0);
      // Widening to 400000 keeps the parameters the same for every iteration, whatever record
      // numbers have been seen so far.
      CdxLeafParams lp = cdx_leaf_widen(leaf.params, 400000u);
      const int remembered = cdx_leaf_bytes(leaf, pad, lp);
      CdxNode fresh = leaf;
      // Setting memo_used to -1 makes cdx_leaf_bytes count the copy in full rather than use the
      // remembered size.
      fresh.memo_used = -1;
      ASSERT_EQ(remembered, cdx_leaf_bytes(fresh, pad, lp)) << i;
      ASSERT_EQ(cdx_node_fits(leaf, pad), cdx_node_fits(fresh, pad)) << i;
    }
  }
}

// Erasing at any place keeps the remembered size as well (first, middle, last and the
// only entry; keys sharing prefixes with both neighbours, all-pad keys): it always equals
// a full count, so a removal never re-counts the whole leaf to know whether it fits.
TEST(CdxFormat, RememberedLeafSizeFollowsErasesAnywhereAndEqualsAFullCount) {
  for (uint8_t pad : {uint8_t{' '}, uint8_t{0}}) {
    uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 20; ++round) {
      CdxNode leaf;
      leaf.attr = CDX_ATTR_LEAF;
      leaf.key_length = 6;
      leaf.params = cdx_leaf_params(6, 0, true);
      const int n = 1 + static_cast<int>(next() % 60);
      for (int i = 0; i < n; ++i) {
        std::string k(6, static_cast<char>(pad));
        const int len = static_cast<int>(next() % 7);
        for (int j = 0; j < len; ++j) k[j] = static_cast<char>('a' + next() % 2);
        const int at = leaf.count() ? static_cast<int>(next() % (leaf.count() + 1)) : 0;
        leaf.insert(at, reinterpret_cast<const uint8_t*>(k.data()), next() % 5000u, 0);
      }
      // This first call stores the size, so each erase below has to update it rather than rebuild
      // it.
      ASSERT_GE(cdx_leaf_bytes(leaf, pad, leaf.params), 0);  // remembered from here on
      while (leaf.count() > 0) {
        const int c = leaf.count();
        const int pick = static_cast<int>(next() % 3);
        // The erase point is the first entry, the last entry, or a random one; with a single entry
        // left, all three are the same entry.
        const int at = pick == 0 ? 0 : (pick == 1 ? c - 1 : static_cast<int>(next() % c));
        leaf.erase(at);
        ASSERT_GE(leaf.memo_used, 0) << "an erase keeps the size";
        CdxNode fresh = leaf;
        fresh.memo_used = -1;
        ASSERT_EQ(cdx_leaf_bytes(leaf, pad, leaf.params), cdx_leaf_bytes(fresh, pad, leaf.params))
            << round << " at " << at << " of " << c;
      }
      // A leaf whose entries have all been erased needs 0 bytes.
      EXPECT_EQ(cdx_leaf_bytes(leaf, pad, leaf.params), 0);
    }
  }
}

}  // namespace
