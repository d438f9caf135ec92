// Decoded nodes of one index file, found by their offset in one step (a slot per
// page of the file), and the marks of the changed nodes held back for writing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/cdx_format.h"
#include "engine/prefetch.h"

struct CdxNodeCache {
  CdxNodeCache() = default;
  CdxNodeCache(const CdxNodeCache&) = delete;
  CdxNodeCache& operator=(const CdxNodeCache&) = delete;
  ~CdxNodeCache();

  // The node at `offset`, or null.
  CdxNode* find(int32_t offset) {
    const size_t page = page_of(offset);
    return page < slots_.size() ? slots_[page].node : nullptr;
  }
  // The same for a walk about to search the node: asks at once for the node's first line
  // and for the lines its keys, record numbers and children took when it was last pinned.
  // In a large index the node has seldom been touched lately, and where its arrays lie is
  // known only from that first line: asked for one after the other (the keys for the
  // search, then the record number the walk checks and the child it goes on to), each would
  // be a wait for memory of its own. (A node changed since may have its arrays elsewhere:
  // then the early ask is wasted, nothing more.)
  // Where they are remembered (`remember_keys`) only: elsewhere the first line alone.
  CdxNode* find_for_walk(int32_t offset) {
    const size_t page = page_of(offset);
    if (page >= slots_.size()) return nullptr;
    CdxNode* node = slots_[page].node;
    if (node != nullptr) {
      prefetch_line(node);
      if (page < hints_.size()) {
        const KeyHint& hint = hints_[page];
        prefetch_lines(hint.keys, hint.key_lines);
        prefetch_lines(hint.recnos, hint.recno_lines);
        prefetch_lines(hint.children, hint.child_lines);
      }
    }
    return node;
  }
  // From now on pins remember where a node's arrays lay, for `find_for_walk`: set for a
  // file held alone, whose walks pass many decoded nodes; a shared file's cache holds few,
  // and a hint per page of its file would cost every worker memory for nothing.
  void remember_keys() { remember_keys_ = true; }
  // The node at `offset`, made (empty) when absent. `offset` is a positive multiple of the page.
  CdxNode& put(int32_t offset);
  // Forgets the node at `offset` and its held-back mark.
  void erase(int32_t offset);
  // Forgets every node and every held-back mark.
  void clear();
  size_t size() const { return count_; }

  // Held-back nodes: changed, not yet written; `pad` is the pad character they encode with.
  void hold(int32_t offset, uint8_t pad);
  void release(int32_t offset);
  bool held(int32_t offset) const {
    const size_t page = page_of(offset);
    return page < slots_.size() && slots_[page].held != 0;
  }
  size_t held_count() const { return held_count_; }
  // The held-back offsets and their pad characters in the order of their last change, the
  // order they are written in: a writer changes a page that receives keys before the page
  // that gives them up, and an unlocked reader's checks count on the file changing in
  // that order.
  std::vector<std::pair<int32_t, uint8_t>> held_in_order() const;

  // Pinned nodes (a tag's path points at them) are never given up by `shrink`; a pinned
  // node is given up only by `erase` and `clear`, which run when no path points at it.
  void pin(int32_t offset) {
    const size_t page = page_of(offset);
    Slot& slot = slots_[page];
    ++slot.pins;
    if (remember_keys_ && slot.node != nullptr) note_keys(page, *slot.node);
  }
  void unpin(int32_t offset) {
    const size_t page = page_of(offset);
    if (page < slots_.size() && slots_[page].pins > 0) --slots_[page].pins;
  }
  bool pinned(int32_t offset) const {
    const size_t page = page_of(offset);
    return page < slots_.size() && slots_[page].pins != 0;
  }

  // Gives up nodes that are neither held back nor pinned, leaves before interior
  // nodes, until at most `keep` remain (or only held-back and pinned nodes are left).
  void shrink(size_t keep);

  // Leaf pages kept as the file held them (not decoded: a page takes 512 bytes, its
  // decoded node more than twice that), at most `limit` of them; the least used one
  // makes room. A page is forgotten when its offset gets a node (`put`), is erased or
  // the cache is cleared, so a kept page is always the file's page of this version.
  const uint8_t* find_page(int32_t offset) {
    const size_t page = page_of(offset);
    if (page >= slots_.size() || slots_[page].page < 0) return nullptr;
    const auto number = static_cast<size_t>(slots_[page].page);
    page_used_[number] = 1;
    return pages_.data() + number * CDX_PAGE;
  }
  void keep_page(int32_t offset, const uint8_t* image, size_t limit);
  size_t pages_kept() const { return page_owner_.size() - free_pages_.size(); }

 private:
  struct Slot {
    CdxNode* node = nullptr;
    uint16_t held = 0;  // 0, or the pad character + 1
    uint16_t pins = 0;  // paths pointing at the node
    int32_t page = -1;  // kept page: its number in `pages_`, -1 none
  };
  static_assert(sizeof(Slot) == 16, "a slot never straddles a cache line");
  // Where a node's keys, record numbers and children began when it was last pinned, and
  // how many cache lines of each `find_for_walk` asks for (a hint: a node changed since may
  // have its arrays elsewhere). Two hints share a cache line.
  struct alignas(32) KeyHint {
    const uint8_t* keys = nullptr;
    const uint8_t* recnos = nullptr;
    const uint8_t* children = nullptr;
    uint16_t key_lines = 0;
    uint16_t recno_lines = 0;
    uint16_t child_lines = 0;
  };
  static_assert(sizeof(KeyHint) == 32, "two hints to a cache line");
  // Lines of keys asked for ahead at most: a search reads a few of a longer run.
  static constexpr uintptr_t kKeyLinesAhead = 32;
  static size_t page_of(int32_t offset) { return static_cast<uint32_t>(offset) / CDX_PAGE; }
  static void prefetch_lines(const uint8_t* first, uint32_t lines) {
    for (uint32_t line = 0; line < lines; ++line)
      prefetch_line(first + static_cast<size_t>(line) * 64);
  }
  // The first line of `bytes` bytes at `data` and how many lines they span (at most `most`).
  static void note_lines(const void* data, size_t bytes, uintptr_t most, const uint8_t*& first,
                         uint16_t& lines) {
    first = nullptr;
    lines = 0;
    if (bytes == 0) return;
    const auto from = reinterpret_cast<uintptr_t>(data) / 64;
    const auto to = (reinterpret_cast<uintptr_t>(data) + bytes - 1) / 64;
    first = reinterpret_cast<const uint8_t*>(from * 64);
    lines = static_cast<uint16_t>(std::min<uintptr_t>(to - from + 1, most));
  }
  void note_keys(size_t page, const CdxNode& node) {
    if (page >= hints_.size()) hints_.resize(slots_.size());
    KeyHint& hint = hints_[page];
    note_lines(node.keys.data(), node.keys.size(), kKeyLinesAhead, hint.keys, hint.key_lines);
    note_lines(node.recnos.data(), node.recnos.size() * sizeof(uint32_t), kKeyLinesAhead,
               hint.recnos, hint.recno_lines);
    note_lines(node.children.data(), node.children.size() * sizeof(int32_t), kKeyLinesAhead,
               hint.children, hint.child_lines);
  }
  void drop(Slot& slot);
  void drop_page(Slot& slot);
  std::vector<int32_t> held_order() const;

  std::vector<Slot> slots_;
  std::vector<KeyHint> hints_;  // beside `slots_` (possibly shorter), with `remember_keys_` only
  bool remember_keys_ = false;
  std::vector<CdxNode*> spare_;     // given-up nodes kept for their buffers
  std::vector<CdxNode*> detached_;  // given up while pinned: never reused
  std::vector<int32_t> held_list_;  // changes in order; may name an offset more than once,
                                    // or one no longer held (checked at use)
  size_t count_ = 0;
  size_t held_count_ = 0;
  size_t evict_from_ = 0;            // where the next shrink starts looking
  std::vector<uint8_t> pages_;       // kept pages, CDX_PAGE bytes each
  std::vector<int32_t> page_owner_;  // offset whose page each one holds, -1 free
  std::vector<uint8_t> page_used_;   // used since the hand last passed it
  std::vector<int32_t> free_pages_;
  size_t page_hand_ = 0;  // where the next search for a page to give up starts
};
