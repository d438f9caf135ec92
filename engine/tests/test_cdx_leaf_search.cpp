// A leaf searched in its page finds what a binary search over the whole decoded leaf
// finds: on many random leaves of every kind of key, with record numbers of 3- and 4-byte
// entries, with shared prefixes and trailing pad written shorter than they could be, and
// for targets at, between, before and beyond the keys. A damaged page is refused exactly
// when the full decode refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/cdx_format.h"
#include "util/byteorder.h"

namespace {

enum class Keys { Text, Number, Date, Long, Single };

struct Case {
  const char* name;
  Keys keys;
  int key_length;
  uint8_t pad;
  uint32_t first_recno;  // record numbers from here up (past 65,535: 4-byte entries)
  bool short_prefixes;   // shared prefixes and trailing pad written shorter than they could be
};

using Entry = std::pair<std::vector<uint8_t>, uint32_t>;

std::vector<uint8_t> random_key(const Case& c, std::mt19937& rng) {
  std::vector<uint8_t> key(c.key_length, c.pad);
  switch (c.keys) {
    case Keys::Text:
    case Keys::Long: {
      // Few letters: many shared prefixes and equal keys; any length: trailing blanks.
      const int limit = c.keys == Keys::Long ? 24 : c.key_length;
      const int n = static_cast<int>(rng() % (limit + 1));
      for (int i = 0; i < n; ++i) key[i] = static_cast<uint8_t>("ABC D"[rng() % 5]);
      break;
    }
    case Keys::Number:
      cdx_double_to_key(static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 4, key.data());
      break;
    case Keys::Date:
      cdx_double_to_key(2451545.0 + rng() % 400, key.data());
      break;
    case Keys::Single:
      key[0] = static_cast<uint8_t>("AB "[rng() % 3]);
      break;
  }
  return key;
}

// As many sorted random entries as one leaf takes.
CdxNode random_leaf(const Case& c, std::mt19937& rng) {
  std::vector<Entry> entries;
  for (int i = 0; i < 400; ++i) entries.emplace_back(random_key(c, rng), 0);
  std::sort(entries.begin(), entries.end());
  uint32_t recno = c.first_recno + rng() % 50;
  for (auto& e : entries) e.second = recno += 1 + rng() % 3;
  CdxNode n;
  n.attr = CDX_ATTR_LEAF;
  n.left = rng() % 2 ? -1 : static_cast<int32_t>(rng() % 100 + 2) * CDX_PAGE;
  n.right = 7 * CDX_PAGE;
  n.key_length = c.key_length;
  n.params = cdx_leaf_params(c.key_length, 0, true);
  const size_t wanted = 1 + rng() % entries.size();
  for (size_t i = 0; i < wanted; ++i) {
    n.insert(n.count(), entries[i].first.data(), entries[i].second, 0);
    if (!cdx_node_fits(n, c.pad)) {
      n.erase(n.count() - 1);
      break;
    }
  }
  return n;
}

// Writes the leaf's entries again with some shared prefixes and trailing pad shorter
// than they could be (as another writer may lay them out), while the page has room.
void shorten_prefixes(const CdxNode& n, uint8_t pad, uint8_t* page, std::mt19937& rng) {
  const int kl = n.key_length;
  const int rb = page[20], db = page[21], eb = page[23];
  int free = get_le16(page + 12);
  int key_pos = CDX_PAGE;
  int prev_trail = 0;
  for (int i = 0; i < n.count(); ++i) {
    const uint8_t* k = n.key(i);
    int trail = cdx_trailing(k, kl, pad);
    int dup = i ? cdx_dup_count(n.key(i - 1), prev_trail, k, trail, kl) : 0;
    prev_trail = trail;
    if (rng() % 3 == 0 && free > 0) {
      const int less = std::min(dup, static_cast<int>(rng() % (free + 1)));
      dup -= less;
      free -= less;
    }
    if (rng() % 3 == 0 && free > 0) {
      const int less = std::min(trail, static_cast<int>(rng() % (free + 1)));
      trail -= less;
      free -= less;
    }
    const int stored = kl - dup - trail;
    key_pos -= stored;
    std::memcpy(page + key_pos, k + dup, stored);
    const uint64_t word =
        uint64_t{n.recnos[i]} | (uint64_t(dup) << rb) | (uint64_t(trail) << (rb + db));
    for (int b = 0; b < eb; ++b) page[24 + i * eb + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  put_le16(page + 12, static_cast<uint16_t>(free));
}

// The first entry not below the target in the whole decoded leaf.
int reference(const CdxNode& n, const uint8_t* key, int length, uint32_t recno, bool with_recno) {
  int i = 0;
  while (i < n.count()) {
    int c = std::memcmp(n.key(i), key, length);
    if (c == 0 && with_recno && n.recnos[i] != recno) c = n.recnos[i] < recno ? -1 : 1;
    if (c >= 0) break;
    ++i;
  }
  return i;
}

void expect_found(const uint8_t* page, const CdxNode& whole, uint8_t pad, const uint8_t* key,
                  int length, uint32_t recno, bool with_recno) {
  const int kl = whole.key_length;
  CdxLeafFind find;
  find.key = key;
  find.length = length;
  find.recno = recno;
  find.with_recno = with_recno;
  CdxNode searched;
  searched.keys.assign(3000, 0xEE);  // a reused node's leftovers
  searched.recnos.assign(700, 99);
  ASSERT_EQ(cdx_leaf_search(page, kl, pad, find, searched), 0);
  const int want = reference(whole, key, length, recno, with_recno);
  ASSERT_EQ(find.index, want) << "target " << std::string(key, key + length) << " length " << length
                              << " recno " << recno << " with " << with_recno;
  EXPECT_EQ(find.count, whole.count());
  EXPECT_EQ(find.last_recno, whole.count() ? whole.recnos.back() : 0u);
  EXPECT_EQ(searched.attr, whole.attr);
  EXPECT_EQ(searched.left, whole.left);
  EXPECT_EQ(searched.right, whole.right);
  EXPECT_EQ(searched.key_length, kl);
  EXPECT_EQ(searched.params.entry_bytes, whole.params.entry_bytes);
  EXPECT_EQ(searched.params.recno_bits, whole.params.recno_bits);
  EXPECT_TRUE(searched.children.empty());
  if (want == whole.count()) {
    EXPECT_EQ(searched.count(), 0);
    return;
  }
  ASSERT_EQ(searched.count(), want + 1);
  EXPECT_EQ(std::memcmp(searched.key(want), whole.key(want), kl), 0);
  EXPECT_EQ(searched.recnos[want], whole.recnos[want]);
}

const Case kCases[] = {
    {"text", Keys::Text, 10, ' ', 1, false},
    {"text, 4-byte entries", Keys::Text, 10, ' ', 70000, false},
    {"text, short prefixes", Keys::Text, 10, ' ', 1, true},
    {"text, 4-byte entries, short prefixes", Keys::Text, 12, ' ', 16000000, true},
    {"number", Keys::Number, 8, 0, 1, false},
    {"number, 4-byte entries", Keys::Number, 8, 0, 100000, true},
    {"date", Keys::Date, 8, 0, 1, false},
    {"date, short prefixes", Keys::Date, 8, 0, 65500, true},
    {"long keys", Keys::Long, 100, ' ', 1, false},
    {"longest keys", Keys::Long, CDX_MAX_KEY, ' ', 200000, true},
    {"one-byte keys", Keys::Single, 1, ' ', 1, false},
};

TEST(CdxLeafSearch, FindsWhatTheWholeDecodedLeafFinds) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(static_cast<unsigned>(c.key_length * 7919 + c.first_recno));
    const int kl = c.key_length;
    for (int round = 0; round < 30; ++round) {
      CdxNode leaf = random_leaf(c, rng);
      uint8_t page[CDX_PAGE];
      ASSERT_TRUE(cdx_node_encode(leaf, c.pad, page));
      if (c.short_prefixes) shorten_prefixes(leaf, c.pad, page, rng);
      CdxNode whole;
      ASSERT_EQ(cdx_node_decode(page, kl, c.pad, whole), 0);
      ASSERT_EQ(whole.count(), leaf.count());
      ASSERT_EQ(whole.keys, leaf.keys);
      std::vector<std::vector<uint8_t>> targets;
      for (int i = 0; i < whole.count(); ++i) {
        std::vector<uint8_t> k(whole.key(i), whole.key(i) + kl);
        targets.push_back(k);
        for (int delta : {-1, 1}) {
          std::vector<uint8_t> near = k;
          const int at = static_cast<int>(rng() % kl);
          near[at] = static_cast<uint8_t>(near[at] + delta);
          targets.push_back(near);
        }
      }
      for (int i = 0; i < 20; ++i) targets.push_back(random_key(c, rng));
      targets.emplace_back(kl, 0x00);  // before the first
      targets.emplace_back(kl, 0xFF);  // beyond the last
      targets.emplace_back(kl, c.pad);
      for (const auto& target : targets) {
        const int prefix = static_cast<int>(rng() % (kl + 1));
        for (int length : {kl, prefix})
          expect_found(page, whole, c.pad, target.data(), length, 0, false);
        // With record numbers: at, between and beyond those of the leaf's entries.
        const uint32_t around = whole.count() ? whole.recnos[rng() % whole.count()] : 1;
        for (uint32_t recno : {around - 1, around, around + 1, 0u, 0xFFFFFFFFu})
          expect_found(page, whole, c.pad, target.data(), kl, recno, true);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(CdxLeafSearch, EmptyLeafFindsNothingAndKeepsItsLayout) {
  CdxNode n;
  n.attr = CDX_ATTR_LEAF | CDX_ATTR_ROOT;
  n.key_length = 10;
  n.params = cdx_leaf_params(10, 0, true);
  uint8_t page[CDX_PAGE];
  ASSERT_TRUE(cdx_node_encode(n, ' ', page));
  CdxLeafFind find;
  const uint8_t key[10] = {'A'};
  find.key = key;
  find.length = 10;
  CdxNode searched;
  ASSERT_EQ(cdx_leaf_search(page, 10, ' ', find, searched), 0);
  EXPECT_EQ(find.index, 0);
  EXPECT_EQ(find.count, 0);
  EXPECT_EQ(searched.count(), 0);
  EXPECT_TRUE(searched.is_root());
  EXPECT_EQ(searched.params.entry_bytes, n.params.entry_bytes);
}

TEST(CdxLeafSearch, DamagedPageIsRefusedExactlyWhenTheWholeDecodeRefusesIt) {
  std::mt19937 rng(47);
  const Case& c = kCases[2];
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    CdxNode leaf = random_leaf(c, rng);
    uint8_t page[CDX_PAGE];
    ASSERT_TRUE(cdx_node_encode(leaf, c.pad, page));
    // Damage the header fields, an entry word or the attributes.
    const int spots[] = {0, 2, 3, 18, 19, 20, 21, 22, 23, 24 + static_cast<int>(rng() % 40)};
    const int at = spots[rng() % (sizeof spots / sizeof spots[0])];
    page[at] = static_cast<uint8_t>(rng());
    CdxNode whole;
    const int decoded = cdx_node_decode(page, c.key_length, c.pad, whole);
    CdxLeafFind find;
    const std::vector<uint8_t> key = random_key(c, rng);
    find.key = key.data();
    find.length = c.key_length;
    CdxNode searched;
    const int r = cdx_leaf_search(page, c.key_length, c.pad, find, searched);
    if (whole.is_leaf() || decoded != 0) {
      ASSERT_EQ(r != 0, decoded != 0) << "byte " << at << " round " << round;
    } else {
      EXPECT_NE(r, 0);  // an interior node is never searched as a leaf
    }
    if (decoded != 0) ++refused;
    if (r == 0) {
      ASSERT_EQ(find.index, reference(whole, key.data(), c.key_length, 0, false));
    }
  }
  EXPECT_GT(refused, 100);
}

}  // namespace
