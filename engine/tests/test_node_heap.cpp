// The heap of decoded index nodes: every size class hands out blocks aligned as promised
// that never overlap a live block, a freed block is handed out again to its own class,
// blocks past the largest class come from the general heap, several threads can use it
// at once, and huge pages are asked for, for every chunk, once the plain chunks are used
// up. Nodes of the node cache given up and made again keep exactly what they were decoded
// with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cdx_format.h"
#include "engine/cdx_node_cache.h"
#include "engine/node_heap.h"

namespace {

struct Block {
  uint8_t* at;
  size_t bytes;
  uint8_t mark;
};

void fill(const Block& b) { std::memset(b.at, b.mark, b.bytes); }

bool intact(const Block& b) {
  for (size_t i = 0; i < b.bytes; ++i)
    if (b.at[i] != b.mark) return false;
  return true;
}

TEST(NodeHeap, EverySizeIsAlignedAndKeepsItsBytes) {
  std::vector<Block> live;
  uint8_t mark = 1;
  for (size_t bytes :
       {size_t{1},    size_t{15},    size_t{16},       size_t{17},           size_t{48},
        size_t{49},   size_t{63},    size_t{64},       size_t{65},           size_t{128},
        size_t{200},  size_t{1023},  size_t{1024},     size_t{1025},         size_t{2048},
        size_t{5000}, size_t{40000}, kNodeHeapLargest, kNodeHeapLargest + 1, size_t{300000}}) {
    for (int copy = 0; copy < 3; ++copy) {
      auto* at = static_cast<uint8_t*>(node_heap_alloc(bytes));
      ASSERT_NE(at, nullptr);
      const auto address = reinterpret_cast<uintptr_t>(at);
      EXPECT_EQ(address % 16, 0u) << bytes;
      if (bytes >= 64) {
        EXPECT_EQ(address % 64, 0u) << bytes;
      }
      live.push_back({at, bytes, mark++});
      fill(live.back());
    }
  }
  // No block overlaps another: each still holds its own mark.
  for (const Block& b : live) EXPECT_TRUE(intact(b)) << b.bytes;
  std::vector<std::pair<uintptr_t, size_t>> spans;
  for (const Block& b : live) spans.emplace_back(reinterpret_cast<uintptr_t>(b.at), b.bytes);
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
  for (const Block& b : live) node_heap_free(b.at, b.bytes);
}

TEST(NodeHeap, AFreedBlockServesItsClassAgain) {
  void* a = node_heap_alloc(300);
  node_heap_free(a, 300);
  // 300 and 320 bytes are one class (multiples of 64 up to 1024).
  void* b = node_heap_alloc(320);
  EXPECT_EQ(a, b);
  // Another class does not get it.
  void* c = node_heap_alloc(100);
  EXPECT_NE(c, b);
  node_heap_free(b, 320);
  node_heap_free(c, 100);
}

TEST(NodeHeap, ChurnKeepsLiveBlocksApart) {
  std::mt19937 rng(7);
  std::vector<Block> live;
  uint8_t mark = 0;
  for (int step = 0; step < 20000; ++step) {
    if (!live.empty() && rng() % 3 == 0) {
      const size_t i = rng() % live.size();
      ASSERT_TRUE(intact(live[i])) << live[i].bytes;
      node_heap_free(live[i].at, live[i].bytes);
      live[i] = live.back();
      live.pop_back();
      continue;
    }
    const size_t bytes = 1 + rng() % (rng() % 8 == 0 ? 70000 : 1500);
    live.push_back({static_cast<uint8_t*>(node_heap_alloc(bytes)), bytes, ++mark});
    fill(live.back());
  }
  for (const Block& b : live) {
    EXPECT_TRUE(intact(b)) << b.bytes;
    node_heap_free(b.at, b.bytes);
  }
}

TEST(NodeHeap, ThreadsShareIt) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([n, &failures] {
      std::mt19937 rng(static_cast<unsigned>(n + 1));
      std::vector<Block> live;
      for (int step = 0; step < 5000; ++step) {
        if (live.size() > 50) {
          const size_t i = rng() % live.size();
          if (!intact(live[i])) ++failures[static_cast<size_t>(n)];
          node_heap_free(live[i].at, live[i].bytes);
          live[i] = live.back();
          live.pop_back();
        }
        const size_t bytes = 1 + rng() % 2000;
        live.push_back({static_cast<uint8_t*>(node_heap_alloc(bytes)), bytes,
                        static_cast<uint8_t>(n * 50 + step % 50)});
        fill(live.back());
      }
      for (const Block& b : live) {
        if (!intact(b)) ++failures[static_cast<size_t>(n)];
        node_heap_free(b.at, b.bytes);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// A child forked while another thread of the parent is inside the heap can still use it:
// the heap's lock is never left held in the child.
TEST(NodeHeap, AChildForkedWhileAThreadAllocatesCanAllocate) {
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop.load()) node_heap_free(node_heap_alloc(200), 200);
  });
  int hung = 0, failed = 0;
  for (int round = 0; round < 200 && hung == 0; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      void* block = node_heap_alloc(200);
      node_heap_free(block, 200);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t done = 0;
    for (int wait = 0; wait < 2000 && done == 0; ++wait) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) usleep(1000);
    }
    if (done == 0) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(hung, 0) << "a child found the heap's lock held";
  EXPECT_EQ(failed, 0);
}

TEST(NodeHeap, HugePagesOnlyPastThePlainChunks) {
  // Enough blocks to need several chunks more than the plain ones.
  std::vector<void*> blocks;
  for (size_t i = 0; i < (kNodeHeapPlainChunks + 2) * (kNodeHeapChunk / kNodeHeapLargest); ++i)
    blocks.push_back(node_heap_alloc(kNodeHeapLargest));
  const NodeHeapStats stats = node_heap_stats();
  const size_t chunks = stats.chunk_bytes / kNodeHeapChunk;
  EXPECT_GE(chunks, kNodeHeapPlainChunks + 2);
  // Past the plain chunks every chunk asks for huge pages, the plain ones included (unless
  // the system refuses them all).
  if (stats.huge_chunks != 0) {
    EXPECT_EQ(stats.huge_chunks, chunks);
  }
  for (void* b : blocks) node_heap_free(b, kNodeHeapLargest);
}

// A leaf image with `count` keys of 10 bytes, record numbers from `first`.
std::vector<uint8_t> leaf_image(int count, uint32_t first, std::mt19937& rng) {
  CdxNode n;
  n.key_length = 10;
  n.attr = CDX_ATTR_LEAF;
  n.params = cdx_leaf_params(10, first + static_cast<uint32_t>(count), true);
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> k(10, ' ');
    for (int j = 0; j < 1 + static_cast<int>(rng() % 10); ++j)
      k[static_cast<size_t>(j)] = static_cast<uint8_t>('A' + rng() % 26);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  for (int i = 0; i < count; ++i)
    n.insert(i, keys[static_cast<size_t>(i)].data(), first + static_cast<uint32_t>(i), 0);
  std::vector<uint8_t> page(CDX_PAGE);
  if (!cdx_node_encode(n, ' ', page.data())) page.clear();
  return page;
}

TEST(NodeHeap, CachedNodesKeepWhatTheyWereDecodedWith) {
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> pages;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> page;
    for (int count = 5 + static_cast<int>(rng() % 40); page.empty(); count /= 2)
      page = leaf_image(count, 1 + static_cast<uint32_t>(rng() % 100000), rng);
    pages.push_back(page);
  }
  CdxNodeCache cache;
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto offset = static_cast<int32_t>((i + 1) * CDX_PAGE);
      CdxNode& node = cache.put(offset);
      ASSERT_EQ(cdx_node_decode(pages[i].data(), 10, ' ', node), 0);
    }
    // Each cached node decodes as the page decodes on its own, and encodes back to it.
    for (size_t i = 0; i < pages.size(); ++i) {
      const CdxNode* node = cache.find(static_cast<int32_t>((i + 1) * CDX_PAGE));
      ASSERT_NE(node, nullptr);
      CdxNode alone;
      ASSERT_EQ(cdx_node_decode(pages[i].data(), 10, ' ', alone), 0);
      ASSERT_EQ(node->count(), alone.count());
      EXPECT_TRUE(std::equal(node->keys.begin(), node->keys.end(), alone.keys.begin()));
      EXPECT_TRUE(std::equal(node->recnos.begin(), node->recnos.end(), alone.recnos.begin()));
      CdxNode copy = *node;
      std::vector<uint8_t> again(CDX_PAGE);
      ASSERT_TRUE(cdx_node_encode(copy, ' ', again.data()));
      EXPECT_EQ(again, pages[i]);
    }
    // Half the nodes given up and made again in another order next round.
    cache.shrink(pages.size() / 2);
    std::shuffle(pages.begin(), pages.end(), rng);
  }
}

}  // namespace
