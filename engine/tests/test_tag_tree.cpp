// Tag B-tree operations on raw keys: add with splits, remove, seek in both
// directions, skip, positions, sorter and rebuild agreement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/cache.h"
#include "engine/cdx_build.h"
#include "engine/cdx_index.h"
#include "engine/cdx_tree_internal.h"
#include "engine/sort_keys.h"

namespace {

struct RawIndex : ::testing::Test {
  EngineSettings settings{};
  std::string dir;
  std::string path;
  IndexFile* index = nullptr;

  void SetUp() override {
    settings_init(&settings);
    char tmpl[] = "/tmp/vexa_tagtree_XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/raw.cdx";
  }
  void TearDown() override {
    if (index) cdx_close_file(index);
    settings_release(&settings);
    std::remove(path.c_str());
    rmdir(dir.c_str());
  }
  IndexTag* make(int kl, char type, int unique = 0, int descending = 0) {
    RawTagSpec spec{"T", kl, type, unique, descending, "KEY"};
    index = index_create_raw(&settings, path.c_str(), &spec, 1);
    EXPECT_NE(index, nullptr);
    IndexTag* tag = static_cast<IndexTag*>(list_first(&index->tags));
    return tag;
  }
};

std::string pad(std::string s, int kl) {
  s.resize(kl, ' ');
  return s;
}
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using Entry = std::pair<std::string, uint32_t>;

std::vector<Entry> walk(IndexTag* tag) {
  std::vector<Entry> out;
  if (tag_first_key(tag) != 0) return out;
  do {
    out.emplace_back(
        std::string(reinterpret_cast<const char*>(tag_current_key(tag)), tag_key_length(tag)),
        static_cast<uint32_t>(tag_recno(tag)));
  } while (tag_skip(tag, 1) == 1);
  return out;
}

std::vector<Entry> walk_back(IndexTag* tag) {
  std::vector<Entry> out;
  if (tag_last_key(tag) != 0) return out;
  do {
    out.emplace_back(
        std::string(reinterpret_cast<const char*>(tag_current_key(tag)), tag_key_length(tag)),
        static_cast<uint32_t>(tag_recno(tag)));
  } while (tag_skip(tag, -1) == -1);
  std::reverse(out.begin(), out.end());
  return out;
}

TEST_F(RawIndex, RandomAddsAndRemovesKeepTheTreeSortedAndLinked) {
  for (int kl : {4, 10, 240, 11}) {
    SCOPED_TRACE(kl);
    if (index) {
      cdx_close_file(index);
      std::remove(path.c_str());
    }
    IndexTag* tag = make(kl, 'C');
    if (kl == 11) index->cache_limit = 5;  // held-back nodes written on every eviction
    std::mt19937 rng(kl);
    std::set<Entry> model;
    ASSERT_EQ(index_lock(index), 0);
    const int rounds = kl == 240 || kl == 11 ? 1500 : 4000;
    for (int i = 0; i < rounds; ++i) {
      bool remove = !model.empty() && rng() % 3 == 0;
      if (remove) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_EQ(tag_remove_key(tag, u(it->first), it->second), 0);
        model.erase(it);
      } else {
        // Shared prefixes, trailing blanks and record numbers beyond 16 bits.
        std::string key = std::string("K").append(std::to_string(rng() % 500));
        if (kl >= 10 && rng() % 4 == 0) key += std::string(rng() % (kl - 6), 'x');
        key = pad(key.substr(0, kl), kl);
        uint32_t recno = 1 + rng() % 100000;
        ASSERT_EQ(tag_add_key(tag, u(key), recno), 0);
        model.insert({key, recno});
      }
    }
    ASSERT_EQ(index_unlock(index), 0);
    index->cache.clear();  // check what reached the file
    ASSERT_EQ(tag_check(tag), static_cast<int64_t>(model.size()));
    std::vector<Entry> expected(model.begin(), model.end());
    EXPECT_EQ(walk(tag), expected);
    EXPECT_EQ(walk_back(tag), expected);
    // Remove everything: the root becomes an empty leaf again.
    for (auto& e : expected) ASSERT_EQ(tag_remove_key(tag, u(e.first), e.second), 0);
    EXPECT_EQ(tag_check(tag), 0);
    EXPECT_EQ(tag_first_key(tag), 3);
    EXPECT_EQ(tag_remove_key(tag, u(expected[0].first), expected[0].second), 5);
  }
}

// Average share of the leaf area in use over every leaf, left to right.
double leaf_fill(IndexTag* tag, int* leaves) {
  *leaves = 0;
  if (tag_first_key(tag) != 0) return 0;
  IndexFile* index = tag->index;
  int32_t offset = tag->path.back()->offset;
  int64_t used = 0;
  while (offset != -1 && *leaves < 1000000) {
    CdxNode leaf;
    if (index_read_node(index, tag, offset, leaf) != 0) return 0;
    used += cdx_leaf_bytes(leaf, tag->pad, leaf.params);
    ++*leaves;
    offset = leaf.right;
  }
  tag_drop_path(tag);
  return static_cast<double>(used) / (static_cast<double>(*leaves) * CDX_LEAF_AREA);
}

TEST_F(RawIndex, RandomInsertsAndRemovalsLeaveNoHalfEmptyPages) {
  IndexTag* tag = make(10, 'C');
  std::mt19937 rng(7);
  std::vector<uint32_t> values(30000);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = i;
  std::shuffle(values.begin(), values.end(), rng);
  auto key_of = [](uint32_t v) {
    char k[16];
    std::snprintf(k, sizeof k, "K%09u", v * 7919u % 1000003u);
    return std::string(k, 10);
  };
  ASSERT_EQ(index_lock(index), 0);
  for (uint32_t v : values) ASSERT_EQ(tag_add_key(tag, u(key_of(v)), v + 1), 0);
  int leaves = 0;
  // Pages split in halves settle near 70%; spreading two full pages over three stays well above.
  const double after_inserts = leaf_fill(tag, &leaves);
  EXPECT_GT(after_inserts, 0.8) << leaves << " leaves";
  // Take out two of every five keys at random: thinned pages are packed together again.
  for (size_t i = 0; i < values.size() * 2 / 5; ++i)
    ASSERT_EQ(tag_remove_key(tag, u(key_of(values[i])), values[i] + 1), 0);
  const double after_removals = leaf_fill(tag, &leaves);
  EXPECT_GT(after_removals, 0.8) << leaves << " leaves";
  ASSERT_EQ(index_unlock(index), 0);
  EXPECT_EQ(tag_check(tag), static_cast<int64_t>(values.size() - values.size() * 2 / 5));
}

TEST_F(RawIndex, UniqueTagRefusesAnEqualKeyWhateverItsRecordNumber) {
  struct Case {
    int action;
    int expected;
  } cases[] = {{20, 20}, {25, 25}};
  for (const Case& c : cases) {
    if (index) {
      cdx_close_file(index);
      std::remove(path.c_str());
    }
    IndexTag* tag = make(6, 'C', c.action);
    ASSERT_EQ(tag_add_key(tag, u(pad("SMITH", 6)), 50), 0);
    EXPECT_EQ(tag_add_key(tag, u(pad("SMITH", 6)), 10), c.expected);
    EXPECT_EQ(tag_add_key(tag, u(pad("SMITH", 6)), 90), c.expected);
    EXPECT_EQ(tag_check(tag), 1);
  }
  cdx_close_file(index);
  std::remove(path.c_str());
  IndexTag* tag = make(6, 'C', -340);
  ASSERT_EQ(tag_add_key(tag, u(pad("A", 6)), 1), 0);
  EXPECT_EQ(tag_add_key(tag, u(pad("A", 6)), 2), -340);
  engine_set_error(&settings, 0);
}

TEST_F(RawIndex, SeekFindsPrefixesAndPositionsAfter) {
  IndexTag* tag = make(4, 'C');
  for (auto [k, r] : std::vector<Entry>{{"AB  ", 1}, {"ABCD", 2}, {"B   ", 3}, {"D   ", 4}})
    ASSERT_EQ(tag_add_key(tag, u(k), r), 0);
  EXPECT_EQ(tag_seek(tag, u("AB"), 2), 0);
  EXPECT_EQ(tag_recno(tag), 1);
  EXPECT_EQ(tag_seek(tag, u("C"), 1), 2);
  EXPECT_EQ(tag_recno(tag), 4);
  EXPECT_EQ(tag_seek(tag, u("E"), 1), 3);
  EXPECT_TRUE(tag_at_end(tag));
}

TEST_F(RawIndex, DescendingSeekFindsNegativesAndKeysEndingInFF) {
  IndexTag* tag = make(8, 'N', 0, 1);
  double values[] = {-5, -1, 0, 3, 7};
  for (int i = 0; i < 5; ++i) {
    uint8_t k[8];
    cdx_double_to_key(values[i], k);
    ASSERT_EQ(tag_add_key(tag, k, i + 1), 0);
  }
  for (int i = 0; i < 5; ++i) {
    uint8_t k[8];
    cdx_double_to_key(values[i], k);
    EXPECT_EQ(tag_seek(tag, k, 8), 0) << values[i];
    EXPECT_EQ(tag_recno(tag), i + 1);
  }
  uint8_t k[8];
  cdx_double_to_key(100, k);  // above every key: the logical top, positioned after
  EXPECT_EQ(tag_seek(tag, k, 8), 2);
  EXPECT_EQ(tag_recno(tag), 5);
  cdx_double_to_key(2, k);  // between 3 and 0: the next smaller key
  EXPECT_EQ(tag_seek(tag, k, 8), 2);
  EXPECT_EQ(tag_recno(tag), 3);
  cdx_double_to_key(-100, k);
  EXPECT_EQ(tag_seek(tag, k, 8), 3);

  cdx_close_file(index);
  index = nullptr;
  std::remove(path.c_str());
  tag = make(2, 'C', 0, 1);
  ASSERT_EQ(tag_add_key(tag, u("A\xFF"), 1), 0);
  ASSERT_EQ(tag_add_key(tag, u("B\x01"), 2), 0);
  EXPECT_EQ(tag_seek(tag, u("A\xFF"), 2), 0);
  EXPECT_EQ(tag_recno(tag), 1);
  ASSERT_EQ(tag_add_key(tag, u("\xFF\xFF"), 3), 0);
  EXPECT_EQ(tag_seek(tag, u("\xFF\xFF"), 2), 0);
  EXPECT_EQ(tag_recno(tag), 3);
}

TEST_F(RawIndex, SkipStopsOnThePhysicalEndsAndPositionsRoundTrip) {
  IndexTag* tag = make(10, 'C');
  for (uint32_t i = 1; i <= 2000; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%010u", i);
    ASSERT_EQ(tag_add_key(tag, u(k), i), 0);
  }
  ASSERT_EQ(tag_first_key(tag), 0);
  EXPECT_EQ(tag_skip(tag, -3), 0);
  EXPECT_EQ(tag_recno(tag), 1);
  EXPECT_EQ(tag_skip(tag, 1500), 1500);
  EXPECT_EQ(tag_recno(tag), 1501);
  EXPECT_EQ(tag_skip(tag, 1000), 499);
  EXPECT_EQ(tag_recno(tag), 2000);
  EXPECT_EQ(tag_skip(tag, -1999), -1999);
  EXPECT_EQ(tag_recno(tag), 1);
  ASSERT_EQ(tag_set_position(tag, 0.5), 0);
  EXPECT_NEAR(tag_position_raw(tag), 0.5, 0.02);
  ASSERT_EQ(tag_go_eof(tag), 0);
  EXPECT_TRUE(tag_at_end(tag));
  EXPECT_EQ(tag_skip(tag, -1), -1);
  EXPECT_EQ(tag_recno(tag), 2000);
}

TEST_F(RawIndex, ReopenedFileReadsTheSameTree) {
  IndexTag* tag = make(10, 'C');
  std::vector<Entry> expected;
  for (uint32_t i = 1; i <= 3000; ++i) {
    std::string k = pad(std::string("N").append(std::to_string(i * 7919 % 3001)), 10);
    ASSERT_EQ(tag_add_key(tag, u(k), i), 0);
    expected.emplace_back(k, i);
  }
  std::sort(expected.begin(), expected.end());
  cdx_close_file(index);
  index = index_open_raw(&settings, path.c_str());
  ASSERT_NE(index, nullptr);
  tag = static_cast<IndexTag*>(list_first(&index->tags));
  ASSERT_STREQ(tag->name, "T");
  EXPECT_EQ(walk(tag), expected);
}

TEST_F(RawIndex, DamagedFilesFailCleanly) {
  make(10, 'C');
  cdx_close_file(index);
  index = nullptr;
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // A directory root far beyond the end of the file.
  unsigned char far[4] = {0x00, 0x00, 0x00, 0x70};
  std::fwrite(far, 1, 4, f);
  std::fclose(f);
  EXPECT_EQ(index_open_raw(&settings, path.c_str()), nullptr);
  EXPECT_LT(engine_get_error(&settings), 0);
  engine_set_error(&settings, 0);
}

TEST_F(RawIndex, StaleNodeFromAnotherWriterIsReadAgainConsistently) {
  IndexTag* writer_tag = make(10, 'C');
  for (uint32_t i = 1; i <= 3000; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%010u", i);
    ASSERT_EQ(tag_add_key(writer_tag, u(k), i), 0);
  }
  IndexFile* reader = index_open_raw(&settings, path.c_str());
  ASSERT_NE(reader, nullptr);
  IndexTag* reader_tag = static_cast<IndexTag*>(list_first(&reader->tags));
  ASSERT_EQ(tag_first_key(reader_tag), 0);  // the reader now holds the old root
  ASSERT_EQ(index_lock(index), 0);
  for (uint32_t i = 1; i <= 1500; ++i) {  // the first subtrees empty and are freed
    char k[16];
    std::snprintf(k, sizeof k, "%010u", i);
    ASSERT_EQ(tag_remove_key(writer_tag, u(k), i), 0);
  }
  ASSERT_EQ(index_unlock(index), 0);
  // Keep only the stale root in the reader's memory, as if it had read it just
  // before the other process changed the tree.
  int32_t root = reader_tag->root;
  ASSERT_NE(reader->cache.find(root), nullptr);
  const CdxNode stale_root = *reader->cache.find(root);
  reader->cache.clear();
  reader->cache.put(root) = stale_root;
  file_flush(&reader->file, 1);  // nor any block cache copy of the file
  ASSERT_EQ(tag_first_key(reader_tag), 0);
  EXPECT_EQ(tag_recno(reader_tag), 1501);
  EXPECT_EQ(engine_get_error(&settings), 0);
  EXPECT_EQ(walk(reader_tag).size(), 1500u);
  cdx_close_file(reader);
}

// A shared reader decodes only interior nodes into its node cache; it reads leaves from
// the file's mapping, or, where the file is not read through one, keeps the leaf pages it
// read undecoded (at most page_limit). Whatever it keeps, its seeks must see every change
// made since, by another handle (a new version counter) or by itself (the nodes it
// writes), also once full and giving pages up.
TEST_F(RawIndex, SharedReaderKeepsFewNodesAndSeesEveryChange) {
  const struct {
    size_t page_limit;
    bool mapped;
  } cases[] = {{0, false}, {3, false}, {8192, false}, {8192, true}};
  for (const auto [page_limit, mapped] : cases) {
    SCOPED_TRACE(page_limit);
    SCOPED_TRACE(mapped);
    if (index) {
      cdx_close_file(index);
      std::remove(path.c_str());
    }
    IndexTag* writer_tag = make(10, 'C');
    std::set<Entry> model;
    const auto key_of = [](uint32_t i) {
      char k[16];
      std::snprintf(k, sizeof k, "%010u", i * 7919 % 20011);
      return std::string(k);
    };
    for (uint32_t i = 1; i <= 6000; ++i) {
      ASSERT_EQ(tag_add_key(writer_tag, u(key_of(i)), i), 0);
      model.insert({key_of(i), i});
    }
    IndexFile* reader = index_open_raw(&settings, path.c_str());
    ASSERT_NE(reader, nullptr);
    reader->page_limit = page_limit;
    reader->file.map_reads = mapped ? 1 : 0;
    IndexTag* reader_tag = static_cast<IndexTag*>(list_first(&reader->tags));
    std::mt19937 rng(static_cast<uint32_t>(page_limit));
    const auto check_seeks = [&] {
      for (int n = 0; n < 400; ++n) {
        const uint32_t i = 1 + rng() % 9000;
        const auto it = model.lower_bound({key_of(i), 0});
        const bool present = it != model.end() && it->first == key_of(i);
        ASSERT_EQ(index_refresh(reader, 0, 0), 0);
        ASSERT_EQ(tag_seek(reader_tag, u(key_of(i)), 10),
                  present ? 0 : (it == model.end() ? 3 : 2));
        if (it != model.end()) {
          EXPECT_EQ(tag_recno(reader_tag), static_cast<int32_t>(it->second));
        }
      }
    };
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      check_seeks();
      // Another handle changes the tree: some keys go, new ones come.
      ASSERT_EQ(index_lock(index), 0);
      for (int n = 0; n < 300; ++n) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_EQ(tag_remove_key(writer_tag, u(it->first), it->second), 0);
        model.erase(it);
        const uint32_t i = 6001 + rng() % 3000;
        if (model.count({key_of(i), i}) == 0) {
          ASSERT_EQ(tag_add_key(writer_tag, u(key_of(i)), i), 0);
          model.insert({key_of(i), i});
        }
      }
      ASSERT_EQ(index_unlock(index), 0);
      check_seeks();
      EXPECT_LE(reader->cache.pages_kept(), file_reads_mapped(&reader->file) ? 0 : page_limit);
      EXPECT_LT(reader->cache.size(), 20u);  // interior nodes only: no leaf is kept decoded
      // The reader changes it itself.
      for (int n = 0; n < 50; ++n) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_EQ(tag_remove_key(reader_tag, u(it->first), it->second), 0);
        model.erase(it);
      }
    }
    ASSERT_EQ(index_refresh(reader, 0, 0), 0);
    EXPECT_EQ(walk(reader_tag), std::vector<Entry>(model.begin(), model.end()));
    cdx_close_file(reader);
  }
}

// A full leaf passes its first keys to its left neighbour (which has room); the leaf keeps
// its highest key, so a reader holding the parent as it was before would be sent to the
// leaf for the moved keys and pass the parent check there. Seeks and a step across the
// leaves must still find every moved key.
struct ShiftedHead {
  const char* what;
  bool skip;  // step from the neighbour's old last key instead of seeking the moved key
};

// The i-th of a run of 10-character keys ten apart ("0000000010", "0000000020", ...).
std::string tens_key(uint32_t i) {
  char k[16];
  std::snprintf(k, sizeof k, "%010u", i * 10);
  return std::string(k, 10);
}

// Under the writer's index lock: thins `neighbour` by three keys and puts keys between
// those of the full `leaf` into it, one at a time, until the key of record `watched`
// lies in the leaf at `target` (the keys it held moved there). The keys put in, or 40
// when none of them moved it.
int fill_until_moved(IndexTag* writer_tag, const CdxNode& leaf, const CdxNode& neighbour,
                     uint32_t watched, int32_t target) {
  IndexFile* index = writer_tag->index;
  EXPECT_EQ(index_lock(index), 0);
  for (int j = 1; j <= 3; ++j)
    EXPECT_EQ(tag_remove_key(writer_tag, u(tens_key(neighbour.recnos[j])), neighbour.recnos[j]), 0);
  int added = 0;
  for (; added < 40; ++added) {
    const std::string between = tens_key(leaf.recnos[5 + added]).substr(0, 9) + "5";
    EXPECT_EQ(tag_add_key(writer_tag, u(between), 3001 + added), 0);
    EXPECT_EQ(tag_seek(writer_tag, u(tens_key(watched)), 10), 0);
    if (writer_tag->path.back()->offset == target) break;
  }
  EXPECT_EQ(index_unlock(index), 0);
  return added;
}

class LeftShift : public RawIndex, public ::testing::WithParamInterface<ShiftedHead> {};

TEST_P(LeftShift, ReaderHoldingTheOldParentFindsKeysPassedToTheLeftNeighbour) {
  IndexTag* writer_tag = make(10, 'C');
  auto key = tens_key;
  for (uint32_t i = 1; i <= 3000; ++i) ASSERT_EQ(tag_add_key(writer_tag, u(key(i)), i), 0);
  IndexFile* reader = index_open_raw(&settings, path.c_str());
  ASSERT_NE(reader, nullptr);
  IndexTag* reader_tag = static_cast<IndexTag*>(list_first(&reader->tags));
  // A leaf in the middle (full: keys in order fill pages) and its left neighbour; the path
  // holds the leaf decoded whole when it stands on an entry (a seek may fill in one entry).
  ASSERT_EQ(tag_position_on(reader_tag, u(key(1500)), 1500), 0);
  ASSERT_GE(reader_tag->path.size(), 2u);
  const CdxNode leaf = *reader_tag->path.back();
  const CdxNode& parent = *reader_tag->path[reader_tag->path.size() - 2];
  ASSERT_GT(parent.cursor, 0);
  const int32_t left_offset = leaf.left;
  CdxNode left;
  ASSERT_EQ(index_read_node(reader, reader_tag, left_offset, left), 0);
  const uint32_t first_moved = leaf.recnos[0];
  const uint32_t left_last = left.recnos.back();
  // The writer thins the neighbour a little and puts one more key into the full leaf.
  const int added = fill_until_moved(writer_tag, leaf, left, first_moved, left_offset);
  ASSERT_FALSE(HasFailure());
  ASSERT_LT(added, 40) << "the leaf's first key moved left";
  // The reader keeps the nodes above the leaves as they were, as if it had read them just
  // before the writer changed the tree; the leaves come from the file.
  std::vector<CdxNode> old_upper;
  for (size_t i = 0; i + 1 < reader_tag->path.size(); ++i)
    old_upper.push_back(*reader_tag->path[i]);
  if (GetParam().skip) {
    ASSERT_EQ(tag_position_on(reader_tag, u(key(left_last)), left_last), 0);
    ASSERT_EQ(reader_tag->path.back()->offset, left_offset);
  }
  reader->cache.clear();
  for (const CdxNode& n : old_upper) reader->cache.put(n.offset) = n;
  file_flush(&reader->file, 1);
  if (GetParam().skip) {
    ASSERT_EQ(tag_skip(reader_tag, 1), 1);
  } else {
    ASSERT_EQ(tag_seek(reader_tag, u(key(first_moved)), 10), 0);
  }
  EXPECT_EQ(tag_recno(reader_tag), static_cast<int32_t>(first_moved));
  EXPECT_EQ(engine_get_error(&settings), 0);
  EXPECT_EQ(walk(reader_tag).size(), 3000u - 3 + 1 + added);
  cdx_close_file(reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftShift,
                         ::testing::Values(ShiftedHead{"seek", false}, ShiftedHead{"skip", true}),
                         [](const ::testing::TestParamInfo<ShiftedHead>& info) {
                           return std::string(info.param.what);
                         });

TEST(KeySorter, SpilledRunsMergeInTheSameOrderAsMemory) {
  EngineSettings settings{};
  settings_init(&settings);
  settings.sort_memory = 100;  // the smallest budget: runs of 1024 bytes
  KeySorter sorter;
  ASSERT_EQ(sorter_init(&sorter, &settings, 6, "/tmp"), 0);
  std::mt19937 rng(7);
  std::vector<Entry> expected;
  for (uint32_t i = 1; i <= 20000; ++i) {
    std::string k = pad(std::to_string(rng() % 3000), 6);
    ASSERT_EQ(sorter_put(&sorter, i, u(k)), 0);
    expected.emplace_back(k, i);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(sorter_prepare(&sorter), 0);
  EXPECT_GT(sorter.runs_written, 10);
  std::vector<Entry> got;
  uint32_t r;
  const uint8_t* k;
  while (sorter_get(&sorter, &r, &k) == 0)
    got.emplace_back(std::string(reinterpret_cast<const char*>(k), 6), r);
  EXPECT_EQ(got, expected);
  sorter_free(&sorter);
  settings_release(&settings);
}

// Every shape of key the sorter compares differently comes out in (key, record number)
// order, as an independent sort gives it: keys whose shared leading bytes leave more, as
// many or fewer than eight bytes to compare, all keys equal, record numbers put in
// ascending order or not, duplicates of whole entries, one entry and none, in memory and
// spilled into many runs that are merged in part first.
TEST(KeySorter, OrderEqualsAnIndependentSortForEveryKeyShape) {
  struct Case {
    const char* what;
    int key_length;
    int shared;      // leading bytes every key has in common
    int alphabet;    // letters the other bytes are drawn from (1: all keys equal)
    bool ascending;  // record numbers put in ascending order
    uint32_t entries;
  };
  const Case cases[] = {
      {"long rest", 30, 4, 3, true, 3000},
      {"rest of eight", 12, 4, 4, true, 3000},
      {"rest under eight", 10, 7, 5, true, 3000},
      {"nothing shared", 8, 0, 200, true, 3000},
      {"one byte keys", 1, 0, 3, true, 3000},
      {"all keys equal", 10, 0, 1, true, 2000},
      {"record numbers in any order", 10, 3, 4, false, 3000},
      {"long rest, any order", 40, 20, 2, false, 2500},
      {"one entry", 10, 0, 5, true, 1},
      {"no entry", 10, 0, 5, true, 0},
  };
  for (const Case& c : cases) {
    for (int32_t memory : {int32_t{1 << 22}, int32_t{1024}, int32_t{4096}, -4096}) {
      // -4096: 4096 bytes, runs read through read buffers instead of the mapping
      SCOPED_TRACE(std::string(c.what) + " with sort_memory " + std::to_string(memory));
      EngineSettings settings{};
      settings_init(&settings);
      settings.sort_memory = std::abs(memory);
      KeySorter sorter;
      ASSERT_EQ(sorter_init(&sorter, &settings, c.key_length, "/tmp"), 0);
      sorter.read_through_map = memory > 0;
      std::mt19937 rng(c.entries + static_cast<uint32_t>(c.key_length));
      std::vector<Entry> expected;
      for (uint32_t i = 1; i <= c.entries; ++i) {
        std::string k(static_cast<size_t>(c.key_length), 'S');
        for (int j = c.shared; j < c.key_length; ++j)
          k[j] = static_cast<char>('a' + rng() % c.alphabet);
        uint32_t recno =
            c.ascending ? i / 2 + 1 : 1 + rng() % (c.entries / 3 + 1);  // duplicates too
        ASSERT_EQ(sorter_put(&sorter, recno, u(k)), 0);
        expected.emplace_back(k, recno);
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(sorter_prepare(&sorter), 0) << engine_get_error(&settings);
      if (memory == 1024 && c.entries > 1000) {
        EXPECT_GT(sorter.runs_written, 1);
      }
      std::vector<Entry> got;
      uint32_t r;
      const uint8_t* k;
      int result;
      while ((result = sorter_get(&sorter, &r, &k)) == 0)
        got.emplace_back(
            std::string(reinterpret_cast<const char*>(k), static_cast<size_t>(c.key_length)), r);
      EXPECT_EQ(result, 1);
      EXPECT_EQ(got, expected);
      sorter_free(&sorter);
      settings_release(&settings);
    }
  }
}

// Without the mapping, more runs than one merge can read shrink to what it can read by
// merging only as many of them as that takes: most runs are read once, in the final merge.
TEST(KeySorter, TooManyRunsAreMergedOnlyAsFarAsNeeded) {
  EngineSettings settings{};
  settings_init(&settings);
  settings.sort_memory = 4096;  // 8 read buffers of 512 bytes; runs of 136 entries
  KeySorter sorter;
  ASSERT_EQ(sorter_init(&sorter, &settings, 10, "/tmp"), 0);
  sorter.read_through_map = false;
  std::mt19937 rng(11);
  std::vector<Entry> expected;
  for (uint32_t i = 1; i <= 136 * 10; ++i) {  // 10 runs: two over what a merge reads
    std::string k = pad(std::to_string(rng() % 100000), 10);
    ASSERT_EQ(sorter_put(&sorter, i, u(k)), 0);
    expected.emplace_back(k, i);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(sorter_prepare(&sorter), 0);
  EXPECT_EQ(sorter.runs_written, 11) << "one merge of three runs, not a pass over all ten";
  EXPECT_EQ(sorter.runs.size(), 8u);
  std::vector<Entry> got;
  uint32_t r;
  const uint8_t* k;
  while (sorter_get(&sorter, &r, &k) == 0)
    got.emplace_back(std::string(reinterpret_cast<const char*>(k), 10), r);
  EXPECT_EQ(got, expected);
  sorter_free(&sorter);
  settings_release(&settings);
}

// Through the mapping of its temporary file the final merge reads every run at once (no
// run is written twice); a temporary file cut by someone else meanwhile is a read error
// of that file, never a crash.
TEST(KeySorter, MappedRunsMergeAllAtOnceAndACutFileIsAReadError) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    EngineSettings settings{};
    settings_init(&settings);
    cache_stop(&settings);  // a temporary file the block cache holds is not mapped
    settings.sort_memory = 4096;
    KeySorter sorter;
    ASSERT_EQ(sorter_init(&sorter, &settings, 10, "/tmp"), 0);
    std::mt19937 rng(12);
    std::vector<Entry> expected;
    for (uint32_t i = 1; i <= 136 * 40; ++i) {
      std::string k = pad(std::to_string(rng() % 100000), 10);
      ASSERT_EQ(sorter_put(&sorter, i, u(k)), 0);
      expected.emplace_back(k, i);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(sorter_prepare(&sorter), 0);
    EXPECT_NE(sorter.map, nullptr);
    EXPECT_EQ(sorter.runs_written, 40);
    EXPECT_EQ(sorter.runs.size(), 40u);
    if (cut) {
      ASSERT_EQ(truncate(sorter.temp.name, 0), 0);
    }
    std::vector<Entry> got;
    uint32_t r;
    const uint8_t* k;
    int result;
    while ((result = sorter_get(&sorter, &r, &k)) == 0)
      got.emplace_back(std::string(reinterpret_cast<const char*>(k), 10), r);
    if (cut) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(engine_get_error(&settings), ERR_READ);
      engine_set_error(&settings, 0);
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(got, expected);
    }
    sorter_free(&sorter);
    settings_release(&settings);
  }
}

// The sorter's memory, filling and merging, stays within sort_memory bytes
// whatever the key length, and more runs than the run limit still sort (they
// are merged into longer runs first).
TEST(KeySorter, MemoryStaysWithinSortMemoryAndManyRunsStillSort) {
  struct Case {
    int key_length;
    int32_t sort_memory;
    uint32_t entries;
  };
  const Case cases[] = {
      {240, 8192, 3000},   // long keys: 31 per run
      {10, 4096, 20000},   // short keys: 157 per run
      {240, 1024, 12000},  // 3 per run: more runs than the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_length);
    EngineSettings settings{};
    settings_init(&settings);
    settings.sort_memory = c.sort_memory;
    KeySorter sorter;
    ASSERT_EQ(sorter_init(&sorter, &settings, c.key_length, "/tmp"), 0);
    auto held = [&] {
      return sorter.memory.capacity() + sorter.order.capacity() * sizeof(SortSlot) +
             sorter.merge_memory.size();
    };
    std::mt19937 rng(c.entries);
    std::vector<Entry> expected;
    size_t most = 0;
    for (uint32_t i = 1; i <= c.entries; ++i) {
      std::string k = pad(std::to_string(rng() % 1000), c.key_length);
      k[c.key_length - 1] = static_cast<char>('A' + rng() % 3);
      ASSERT_EQ(sorter_put(&sorter, i, u(k)), 0);
      expected.emplace_back(k, i);
      most = std::max(most, held());
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(sorter_prepare(&sorter), 0) << engine_get_error(&settings);
    most = std::max(most, held());
    EXPECT_LE(most, static_cast<size_t>(c.sort_memory));
    EXPECT_LE(sorter.runs.size(), static_cast<size_t>(SORTER_MAX_RUNS));
    EXPECT_GT(sorter.runs_written, 1);
    if (c.sort_memory == 1024) {
      EXPECT_GT(sorter.runs_written, SORTER_MAX_RUNS);
    }
    std::vector<Entry> got;
    uint32_t r;
    const uint8_t* k;
    int result;
    while ((result = sorter_get(&sorter, &r, &k)) == 0)
      got.emplace_back(std::string(reinterpret_cast<const char*>(k), c.key_length), r);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(got, expected);
    sorter_free(&sorter);
    settings_release(&settings);
  }
}

}  // namespace

namespace {

// Walks a possibly damaged tag in one direction; false when it takes far more
// steps than the file can hold keys (a loop).
bool walk_bounded(IndexTag* tag, int dir, int limit) {
  int r = dir > 0 ? tag_first_key(tag) : tag_last_key(tag);
  int steps = 0;
  while (r == 0 && tag_skip(tag, dir) == dir) {
    if (++steps > limit) return false;
  }
  return true;
}

}  // namespace

// Random bytes of a copy of a multi-level index are damaged; every operation on
// the copy must end with a result or an error, never a crash or a loop.
TEST_F(RawIndex, RandomlyDamagedIndexGivesErrorsNotCrashesOrLoops) {
  IndexTag* tag = make(10, 'C');
  constexpr uint32_t kKeys = 1500;
  for (uint32_t i = 1; i <= kKeys; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%010u", (i * 7919u) % 100000u);
    ASSERT_EQ(tag_add_key(tag, u(k), i), 0);
  }
  cdx_close_file(index);
  index = nullptr;
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> image;
  for (int c; (c = std::fgetc(f)) != EOF;) image.push_back(static_cast<unsigned char>(c));
  std::fclose(f);
  ASSERT_GT(image.size(), 8u * 512u);

  std::mt19937 rng(20261214);
  const std::string copy = dir + "/damaged.cdx";
  for (int round = 0; round < 120; ++round) {
    std::vector<unsigned char> bad = image;
    const int hits = 1 + static_cast<int>(rng() % 8);
    for (int h = 0; h < hits; ++h) {
      // Mostly node pages, sometimes the headers.
      size_t at = rng() % 4 == 0 ? rng() % 2048 : 2048 + rng() % (bad.size() - 2048);
      bad[at] = static_cast<unsigned char>(rng() % 3 == 0 ? 0xFF : rng());
    }
    FILE* out = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bad.data(), 1, bad.size(), out);
    std::fclose(out);
    IndexFile* damaged = index_open_raw(&settings, copy.c_str());
    if (damaged != nullptr) {
      IndexTag* t = static_cast<IndexTag*>(list_first(&damaged->tags));
      if (t != nullptr) {
        EXPECT_TRUE(walk_bounded(t, 1, 4 * static_cast<int>(kKeys))) << "round " << round;
        engine_set_error(&settings, 0);
        EXPECT_TRUE(walk_bounded(t, -1, 4 * static_cast<int>(kKeys))) << "round " << round;
        engine_set_error(&settings, 0);
        tag_seek(t, u("0000050000"), 10);
        engine_set_error(&settings, 0);
        tag_set_position(t, 0.5);
        engine_set_error(&settings, 0);
        tag_check(t);
        engine_set_error(&settings, 0);
        for (uint32_t i = 1; i <= 15; ++i) {
          char k[16];
          std::snprintf(k, sizeof k, "%010u", (i * 7919u) % 100000u);
          tag_remove_key(t, u(k), i);
          engine_set_error(&settings, 0);
          std::snprintf(k, sizeof k, "%010u", 200000u + i);
          tag_add_key(t, u(k), kKeys + i);
          engine_set_error(&settings, 0);
        }
      }
      cdx_close_file(damaged);
    }
    engine_set_error(&settings, 0);
  }
  std::remove(copy.c_str());
}

// A full leaf whose left neighbour has no room passes its last keys to its right neighbour,
// which a writer changes first: while the leaf's new image has not reached the file yet, a
// reader standing on the leaf's last key (the leaf as it was) steps into a neighbour that
// already begins with the moved keys. That is a stale view, not a damaged tree: the step
// is taken again under the shared lock and lands on the next key.
TEST_F(RawIndex, StepIntoANeighbourThatAlreadyHoldsKeysPassedRightIsRetried) {
  IndexTag* writer_tag = make(10, 'C');
  auto key = tens_key;
  for (uint32_t i = 1; i <= 3000; ++i) ASSERT_EQ(tag_add_key(writer_tag, u(key(i)), i), 0);
  IndexFile* reader = index_open_raw(&settings, path.c_str());
  ASSERT_NE(reader, nullptr);
  IndexTag* reader_tag = static_cast<IndexTag*>(list_first(&reader->tags));
  ASSERT_EQ(tag_position_on(reader_tag, u(key(1500)), 1500), 0);  // the whole leaf decoded
  const CdxNode leaf = *reader_tag->path.back();
  ASSERT_NE(leaf.right, -1);
  CdxNode right;
  ASSERT_EQ(index_read_node(reader, reader_tag, leaf.right, right), 0);
  const uint32_t last = leaf.recnos.back();
  uint8_t old_leaf[CDX_PAGE];
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, leaf.offset, SEEK_SET);
    ASSERT_EQ(std::fread(old_leaf, 1, CDX_PAGE, f), size_t{CDX_PAGE});
    std::fclose(f);
  }
  // The writer thins the right neighbour a little and puts keys into the full leaf (its
  // left neighbour is full) until the leaf's last keys move right.
  const int added = fill_until_moved(writer_tag, leaf, right, last, leaf.right);
  ASSERT_FALSE(HasFailure());
  ASSERT_LT(added, 40) << "the leaf's last key moved right";
  // The file as a reader finds it between the writer's two pages: the neighbour written,
  // the leaf not yet. The reader holds the nodes above the leaves as they were.
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, leaf.offset, SEEK_SET);
    ASSERT_EQ(std::fwrite(old_leaf, 1, CDX_PAGE, f), size_t{CDX_PAGE});
    std::fclose(f);
  }
  reader->cache.erase(leaf.right);
  file_flush(&reader->file, 1);
  ASSERT_EQ(tag_position_on(reader_tag, u(key(last)), last), 0);
  EXPECT_EQ(tag_skip(reader_tag, 1), 1);
  EXPECT_EQ(tag_recno(reader_tag), static_cast<int32_t>(last + 1));
  EXPECT_EQ(engine_get_error(&settings), 0);
  cdx_close_file(reader);
}

// Held-back nodes are written in the order of their last change: a page that receives keys
// is changed (and so written) before the page that gives them up, wherever the two lie in
// the file.
TEST(NodeCache, HeldNodesAreWrittenInTheOrderOfTheirLastChange) {
  CdxNodeCache cache;
  auto order = [&] {
    std::vector<int32_t> offsets;
    for (auto [offset, pad] : cache.held_in_order()) offsets.push_back(offset);
    return offsets;
  };
  cache.put(4 * CDX_PAGE);
  cache.put(2 * CDX_PAGE);
  cache.put(3 * CDX_PAGE);
  cache.hold(4 * CDX_PAGE, ' ');
  cache.hold(2 * CDX_PAGE, ' ');
  EXPECT_EQ(order(), (std::vector<int32_t>{4 * CDX_PAGE, 2 * CDX_PAGE}));
  cache.hold(3 * CDX_PAGE, 0);
  cache.hold(4 * CDX_PAGE, ' ');  // changed again: written after the others
  EXPECT_EQ(order(), (std::vector<int32_t>{2 * CDX_PAGE, 3 * CDX_PAGE, 4 * CDX_PAGE}));
  cache.release(2 * CDX_PAGE);
  EXPECT_EQ(order(), (std::vector<int32_t>{3 * CDX_PAGE, 4 * CDX_PAGE}));
  EXPECT_EQ(cache.held_in_order().front().second, 0);
  // Many changes of a few nodes keep the list short and the order of the last changes.
  for (int i = 0; i < 1000; ++i) cache.hold((i % 2 ? 3 : 4) * CDX_PAGE, 0);
  EXPECT_EQ(order(), (std::vector<int32_t>{4 * CDX_PAGE, 3 * CDX_PAGE}));
}
