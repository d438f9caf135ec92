// The node cache of an index file: a slot per page, nodes reused after they are given up.
#include "engine/cdx_node_cache.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kSpareNodes = 64;

// Nodes of the cache lie in the node heap beside their arrays.
CdxNode* new_node() { return new (node_heap_alloc(sizeof(CdxNode))) CdxNode(); }

void delete_node(CdxNode* node) {
  node->~CdxNode();
  node_heap_free(node, sizeof(CdxNode));
}

}  // namespace

CdxNodeCache::~CdxNodeCache() {
  clear();
  for (CdxNode* n : spare_) delete_node(n);
  for (CdxNode* n : detached_) delete_node(n);
}

CdxNode& CdxNodeCache::put(int32_t offset) {
  const size_t page = page_of(offset);
  if (page >= slots_.size()) slots_.resize(std::max(page + 1, slots_.size() + slots_.size() / 2));
  Slot& slot = slots_[page];
  drop_page(slot);
  if (!slot.node) {
    if (!spare_.empty()) {
      slot.node = spare_.back();
      spare_.pop_back();
    } else {
      slot.node = new_node();
    }
    ++count_;
  }
  return *slot.node;
}

void CdxNodeCache::drop_page(Slot& slot) {
  if (slot.page < 0) return;
  page_owner_[static_cast<size_t>(slot.page)] = -1;
  free_pages_.push_back(slot.page);
  slot.page = -1;
}

void CdxNodeCache::keep_page(int32_t offset, const uint8_t* image, size_t limit) {
  if (limit == 0) return;
  const size_t page = page_of(offset);
  if (page >= slots_.size()) slots_.resize(std::max(page + 1, slots_.size() + slots_.size() / 2));
  if (slots_[page].page >= 0 || slots_[page].node) return;
  int32_t number;
  if (!free_pages_.empty()) {
    number = free_pages_.back();
    free_pages_.pop_back();
  } else if (page_owner_.size() < limit) {
    // Address space for every page at once: only the pages written into take memory.
    if (pages_.empty()) pages_.reserve(limit * CDX_PAGE);
    number = static_cast<int32_t>(page_owner_.size());
    pages_.resize(pages_.size() + CDX_PAGE);
    page_owner_.push_back(-1);
    page_used_.push_back(0);
  } else {
    // The first page not used since the hand last passed it is given up.
    const size_t n = page_owner_.size();
    while (page_used_[page_hand_ % n]) page_used_[page_hand_++ % n] = 0;
    number = static_cast<int32_t>(page_hand_++ % n);
    slots_[page_of(page_owner_[static_cast<size_t>(number)])].page = -1;
  }
  page_owner_[static_cast<size_t>(number)] = offset;
  page_used_[static_cast<size_t>(number)] = 0;
  std::memcpy(pages_.data() + static_cast<size_t>(number) * CDX_PAGE, image, CDX_PAGE);
  slots_[page].page = number;
}

void CdxNodeCache::drop(Slot& slot) {
  drop_page(slot);
  const bool pinned = slot.pins != 0;
  slot.pins = 0;
  if (slot.held) {
    slot.held = 0;
    --held_count_;
  }
  if (!slot.node) return;
  if (pinned) {
    // A path may still point at it: it is kept, unused, until the cache goes.
    detached_.push_back(slot.node);
  } else if (spare_.size() < kSpareNodes) {
    spare_.push_back(slot.node);
  } else {
    delete_node(slot.node);
  }
  slot.node = nullptr;
  --count_;
}

void CdxNodeCache::erase(int32_t offset) {
  const size_t page = page_of(offset);
  if (page < slots_.size()) drop(slots_[page]);
}

void CdxNodeCache::clear() {
  for (Slot& slot : slots_) drop(slot);
  held_list_.clear();
  held_count_ = 0;
}

void CdxNodeCache::hold(int32_t offset, uint8_t pad) {
  const size_t page = page_of(offset);
  if (page >= slots_.size()) slots_.resize(page + 1);
  Slot& slot = slots_[page];
  if (!slot.held) ++held_count_;
  slot.held = static_cast<uint16_t>(pad + 1);
  // Every change goes to the end of the list: its last place there is the node's place in
  // the write order.
  if (held_list_.size() > 4 * held_count_ + 64) held_list_ = held_order();
  held_list_.push_back(offset);
}

std::vector<int32_t> CdxNodeCache::held_order() const {
  // The last place of each offset still held, in list order.
  std::vector<int32_t> order;
  order.reserve(held_count_);
  std::vector<bool> seen(slots_.size());
  for (auto it = held_list_.rbegin(); it != held_list_.rend(); ++it) {
    const size_t page = page_of(*it);
    if (!slots_[page].held || seen[page]) continue;
    seen[page] = true;
    order.push_back(*it);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

void CdxNodeCache::release(int32_t offset) {
  const size_t page = page_of(offset);
  if (page >= slots_.size() || !slots_[page].held) return;
  slots_[page].held = 0;
  --held_count_;
  if (held_count_ == 0) held_list_.clear();
}

std::vector<std::pair<int32_t, uint8_t>> CdxNodeCache::held_in_order() const {
  std::vector<std::pair<int32_t, uint8_t>> order;
  order.reserve(held_count_);
  for (int32_t offset : held_order())
    order.emplace_back(offset, static_cast<uint8_t>(slots_[page_of(offset)].held - 1));
  return order;
}

void CdxNodeCache::shrink(size_t keep) {
  const size_t n = slots_.size();
  if (n == 0) return;
  for (int pass = 0; pass < 2 && count_ > keep; ++pass) {
    // Start where the last shrink stopped, so no part of the file is always given up first.
    for (size_t i = 0; i < n && count_ > keep; ++i) {
      Slot& slot = slots_[(evict_from_ + i) % n];
      if (!slot.node || slot.held || slot.pins || (pass == 0 && !slot.node->is_leaf())) continue;
      drop(slot);
      if (count_ <= keep) evict_from_ = (evict_from_ + i + 1) % n;
    }
  }
}
