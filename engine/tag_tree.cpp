// B+-tree operations on one tag: descent, seek, skip, add and remove with
// splits, positions as fractions, and a full consistency check.
//
// A tag's path points at the nodes from the root down to the current leaf in the
// index file's node cache (pinned there while the path holds them; a change works
// on copies, and a shared file's leaf may be the tag's own decoded copy); each node's cursor is the
// path's entry there, the leaf's the current entry (a node belongs to one tag, and a tag has one
// path). Interior entries hold the highest (key, record number) of their subtree. Changed nodes are
// written at once; the root keeps its offset for ever (a split root moves its contents to a new
// node), so other processes never need a new root pointer.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>

#include "engine/cdx_index.h"
#include "engine/cdx_tree_internal.h"
#include "engine/prefetch.h"
#include "util/byteorder.h"

namespace {

constexpr int kMaxDepth = 32;

int fail(IndexTag* tag, ErrorCode code) {
  engine_error(tag->settings, code, tag->index->file.name);
  return code;
}

int kl(const IndexTag* t) { return t->header.key_length; }

// Compares entry i of a node with (key, recno) over the full key.
int compare_entry(const CdxNode& n, int i, const uint8_t* key, int length, uint32_t recno,
                  bool with_recno) {
  int c = std::memcmp(n.key(i), key, length);
  if (c != 0 || !with_recno) return c;
  if (n.recnos[i] == recno) return 0;
  return n.recnos[i] < recno ? -1 : 1;
}

enum class Pick { KeyRecno, Prefix, First, Last, Fraction };

struct Target {
  Pick pick = Pick::First;
  const uint8_t* key = nullptr;
  int length = 0;
  uint32_t recno = 0;
  double fraction = 0;
  // A shared file's leaf is searched in its page (only the entry found is filled in).
  bool in_page = false;
};

// Asks for every cache line of a node's entries at once (keys, record numbers and
// children) before the search: its halving steps each depend on the one before, and so
// does the entry read after it; in a large index a node below the top levels was seldom
// touched lately, and each of them would otherwise wait for memory on its own.
void prefetch_lines(const void* data, size_t bytes) {
  const auto* p = static_cast<const char*>(data);
  for (size_t at = 0; at < bytes; at += 64) prefetch_line(p + at);
}

void prefetch_node(const CdxNode& n) {
  const auto count = static_cast<size_t>(n.count());
  prefetch_lines(n.keys.data(), count * static_cast<size_t>(n.key_length));
  prefetch_lines(n.recnos.data(), count * sizeof(uint32_t));
  prefetch_lines(n.children.data(), n.children.size() * sizeof(int32_t));
}

// First entry not below the target (count when none).
int lower_bound(const CdxNode& n, const Target& t) {
  bool with_recno = t.pick == Pick::KeyRecno;
  int lo = 0, hi = n.count();
  prefetch_node(n);
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (compare_entry(n, mid, t.key, t.length, t.recno, with_recno) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int pick_entry(const CdxNode& n, Target& t) {
  int count = n.count();
  switch (t.pick) {
    case Pick::First:
      return 0;
    case Pick::Last:
      return n.is_leaf() ? std::max(count - 1, 0) : count - 1;
    case Pick::Fraction: {
      if (count == 0) return 0;
      int i = static_cast<int>(t.fraction * count);
      if (i >= count) i = count - 1;
      if (i < 0) i = 0;
      t.fraction = t.fraction * count - i;
      return i;
    }
    default: {
      int i = lower_bound(n, t);
      if (!n.is_leaf() && i == count) i = count - 1;
      return i;
    }
  }
}

int32_t tag_root_offset(IndexTag* t) {
  if (t->root > 0) return t->root;
  IndexFile* index = t->index;
  uint8_t b[4];
  if (file_read(&index->file, t->header_offset, b, 4) != 0) return -1;
  int32_t root = static_cast<int32_t>(get_le32(b));
  t->root = root;
  t->header.root = root;
  return root;
}

// A node for the path: a spare one (its buffers are reused) or a new one.
CdxNode take_node(IndexTag* t) {
  if (t->spare.empty()) return CdxNode();
  CdxNode n = std::move(t->spare.back());
  t->spare.pop_back();
  return n;
}

// Whether the path's node at `level` is the tag's own copy (not a cached node).
bool owned(const IndexTag* t, size_t level) {
  return level < t->work.size() && t->path[level] == &t->work[level];
}

// Drops the path's nodes below `depth` (unpinning those of the node cache).
void cut_path(IndexTag* t, size_t depth) {
  if (t->path.size() > depth) t->leaf_partial = false;
  while (t->path.size() > depth) {
    if (!owned(t, t->path.size() - 1)) index_unpin_node(t->index, t->path.back()->offset);
    t->path.pop_back();
  }
}

// Before a node of the path changes: it becomes a copy of its own, so that the node cache
// keeps the node as it is on disk (or held back) until the changed node is written. Only
// the nodes a change touches are copied (a removal or an insert that fits its leaf copies
// the leaf alone). Returns the copy, which the path now points at.
// The tag's own node for path level `level`.
CdxNode& work_node(IndexTag* t, size_t level) {
  // Sized once, for the deepest path a walk allows: the path points into it.
  if (t->work.size() < static_cast<size_t>(kMaxDepth) + 2)
    t->work.resize(static_cast<size_t>(kMaxDepth) + 2);
  return t->work[level];
}

CdxNode& own_node(IndexTag* t, size_t level) {
  work_node(t, level);
  if (!owned(t, level)) {
    t->work[level] = *t->path[level];
    index_unpin_node(t->index, t->path[level]->offset);
    t->path[level] = &t->work[level];
  }
  return t->work[level];
}

// Searches a shared file's leaf in its page (the tag's `leaf_page`) for the target and
// fills in the entry found, at the node's cursor; a leaf whose keys are all below the
// target is decoded whole.
int search_leaf_page(IndexTag* t, int32_t offset, const Target& target, CdxNode& node) {
  CdxLeafFind find;
  find.key = target.key;
  find.length = target.length;
  find.recno = target.recno;
  find.with_recno = target.pick == Pick::KeyRecno;
  if (cdx_leaf_search(t->leaf_page, kl(t), t->pad, find, node) != 0) return CDX_STALE;
  if (find.index >= find.count && cdx_node_decode(t->leaf_page, kl(t), t->pad, node) != 0)
    return CDX_STALE;
  node.offset = offset;
  node.cursor = find.index;
  t->leaf_partial = find.index < find.count;
  t->leaf_last_recno = find.last_recno;
  return 0;
}

// Appends the node at `offset` to the path: pinned in the node cache, or (a shared
// file's leaf the cache does not hold) decoded into the tag's own node of that level;
// with a target that asks for it, such a leaf is only searched in its page.
int push_node(IndexTag* t, int32_t offset, const Target* search = nullptr) {
  t->leaf_partial = false;
  CdxNode* node = nullptr;
  CdxNode* own = &work_node(t, t->path.size());
  int r = index_pin_node(t->index, t, offset, node, own, search ? t->leaf_page : nullptr);
  if (r == CDX_LEAF_PAGE) r = search_leaf_page(t, offset, *search, *own);
  if (r != 0) return r;
  t->path.push_back(node);
  return 0;
}

// Before anything but the cursor's entry of the path's leaf is read: a leaf that a seek
// only searched in its page is decoded whole (its cursor kept).
int settle_leaf(IndexTag* t) {
  if (!t->leaf_partial) return 0;
  t->leaf_partial = false;
  CdxNode& leaf = *t->path.back();
  const int cursor = leaf.cursor;
  const int32_t offset = leaf.offset;
  if (cdx_node_decode(t->leaf_page, kl(t), t->pad, leaf) != 0) {
    tag_drop_path(t);
    return fail(t, ERR_INDEX_FILE);
  }
  leaf.cursor = cursor;
  leaf.offset = offset;
  return 0;
}

// The record number of the last entry of the node just appended to the path.
uint32_t last_recno(const IndexTag* t, const CdxNode& node) {
  return t->leaf_partial ? t->leaf_last_recno : node.recnos.back();
}

// A leaf entered at its first entry through parent entry e > 0, read without the index
// lock. A writer that passes the first keys of a full leaf to its left neighbour leaves
// the leaf's highest key as it was, so the parent check cannot tell an old parent from a
// new one there: with an old parent the moved keys would be missed. The left neighbour as
// the file holds it now must still end on the parent's entry e - 1 and link to the leaf;
// otherwise the view is stale.
int check_left_neighbour(IndexTag* t, const CdxNode& parent, const CdxNode& leaf) {
  IndexFile* index = t->index;
  const int e = parent.cursor;
  if (e <= 0 || e >= parent.count() || leaf.cursor != 0 || index_is_locked(index) ||
      index->read_locked)
    return 0;
  if (leaf.left != parent.children[e - 1]) return CDX_STALE;
  CdxNode left = take_node(t);
  int r = index_read_node_fresh(index, t, leaf.left, left);
  if (r == 0 && (!left.is_leaf() || left.count() == 0 || left.right != leaf.offset ||
                 left.recnos.back() != parent.recnos[e - 1] ||
                 std::memcmp(left.key(left.count() - 1), parent.key(e - 1), kl(t)) != 0))
    r = CDX_STALE;
  if (t->spare.size() < static_cast<size_t>(kMaxDepth)) t->spare.push_back(std::move(left));
  return r;
}

// Fills the path from the root down by the target. CDX_STALE when a node read
// does not fit its parent (another process is changing the tree).
int descend_once(IndexTag* t, Target target) {
  cut_path(t, 0);
  t->past_end = false;
  int32_t root = tag_root_offset(t);
  if (root <= 0) return root < 0 ? -1 : CDX_STALE;
  const Target* search = target.in_page ? &target : nullptr;
  int r = push_node(t, root, search);
  if (r != 0) return r;
  bool check = t->settings->check_index_blocks != 0;
  for (int depth = 0;; ++depth) {
    CdxNode& cur = *t->path.back();
    if (!t->leaf_partial) cur.cursor = pick_entry(cur, target);
    if (cur.is_leaf()) {
      if (cur.cursor >= cur.count()) t->past_end = true;
      if (depth > 0 && target.pick != Pick::First)
        return check_left_neighbour(t, *t->path[depth - 1], cur);
      return 0;
    }
    if (cur.count() == 0 || depth >= kMaxDepth) return CDX_STALE;
    const int32_t child = cur.children[cur.cursor];
    const uint32_t expect = check ? cur.recnos[cur.cursor] : 0;
    r = push_node(t, child, search);
    if (r != 0) return r;
    const CdxNode& node = *t->path.back();
    if (node.count() == 0 || (check && last_recno(t, node) != expect)) return CDX_STALE;
  }
}

// Runs an operation; when it met a stale node while unlocked, runs it again
// under a shared lock (which no writer holds while changing the file).
int consistent(IndexTag* t, const std::function<int()>& op) {
  int r = op();
  if (r != CDX_STALE) return r;
  IndexFile* index = t->index;
  if (index_is_locked(index) || index->read_locked || index->file.read_only) {
    tag_drop_path(t);
    return fail(t, ERR_INDEX_FILE);
  }
  if (cdx_read_lock(index, true) != 0) return -1;
  r = op();
  cdx_read_lock(index, false);
  if (r == CDX_STALE) {
    tag_drop_path(t);
    return fail(t, ERR_INDEX_FILE);
  }
  return r;
}

int descend(IndexTag* t, const Target& target) {
  return consistent(t, [&] { return descend_once(t, target); });
}

bool guard(IndexTag* t) { return t && !engine_failed(t->settings); }

// Moves one leaf to the right (dir > 0) or left through the parents; the new
// leaf's cursor is its first (last) entry. 0 moved, 3 no leaf that way.
int step_leaf(IndexTag* t, int dir) {
  auto& path = t->path;
  int level = static_cast<int>(path.size()) - 2;
  while (level >= 0) {
    CdxNode& n = *path[level];
    int next = n.cursor + dir;
    if (next >= 0 && next < n.count()) break;
    --level;
  }
  if (level < 0) return 3;
  path[level]->cursor += dir;
  cut_path(t, static_cast<size_t>(level) + 1);
  bool check = t->settings->check_index_blocks != 0;
  for (int depth = level;; ++depth) {
    CdxNode& cur = *path.back();
    if (cur.is_leaf()) {
      cur.cursor = dir > 0 ? 0 : cur.count() - 1;
      if (cur.count() == 0) return CDX_STALE;
      return dir > 0 ? check_left_neighbour(t, *path[path.size() - 2], cur) : 0;
    }
    if (depth >= kMaxDepth) return CDX_STALE;
    int32_t child = cur.children[cur.cursor];
    uint32_t expect = cur.recnos[cur.cursor];
    int r = push_node(t, child);
    if (r != 0) return r;
    CdxNode& node = *path.back();
    if (node.count() == 0 || (check && node.recnos.back() != expect)) return CDX_STALE;
    node.cursor = dir > 0 ? 0 : node.count() - 1;
  }
}

}  // namespace

int tag_key_length(const IndexTag* tag) { return tag->header.key_length; }
bool tag_descending(const IndexTag* tag) { return tag->header.descending != 0; }
bool tag_unique(const IndexTag* tag) { return (tag->header.options & CDX_OPT_UNIQUE) != 0; }

void tag_drop_path(IndexTag* tag) {
  cut_path(tag, 0);
  tag->past_end = false;
}

int32_t tag_recno(const IndexTag* t) {
  if (t->path.empty()) return -2;
  const CdxNode& leaf = (*t->path.back());
  if (leaf.cursor < 0 || leaf.cursor >= leaf.count()) return -1;
  return static_cast<int32_t>(leaf.recnos[leaf.cursor]);
}

const uint8_t* tag_current_key(const IndexTag* t) {
  if (tag_at_end(t)) return nullptr;
  const CdxNode& leaf = (*t->path.back());
  return leaf.key(leaf.cursor);
}

bool tag_at_end(const IndexTag* t) {
  if (t->path.empty()) return true;
  const CdxNode& leaf = (*t->path.back());
  return leaf.cursor < 0 || leaf.cursor >= leaf.count();
}

int tag_first_key(IndexTag* t) {
  if (!guard(t)) return -1;
  Target target;
  target.pick = Pick::First;
  int r = descend(t, target);
  return r < 0 ? r : (tag_at_end(t) ? 3 : 0);
}

int tag_last_key(IndexTag* t) {
  if (!guard(t)) return -1;
  Target target;
  target.pick = Pick::Last;
  int r = descend(t, target);
  return r < 0 ? r : (tag_at_end(t) ? 3 : 0);
}

int tag_top(IndexTag* t) { return tag_descending(t) ? tag_last_key(t) : tag_first_key(t); }
int tag_bottom(IndexTag* t) { return tag_descending(t) ? tag_first_key(t) : tag_last_key(t); }

int tag_go_eof(IndexTag* t) {
  int r = tag_last_key(t);
  if (r < 0) return r;
  CdxNode& leaf = (*t->path.back());
  leaf.cursor = leaf.count();
  t->past_end = true;
  return 0;
}

int tag_position_on(IndexTag* t, const uint8_t* key, uint32_t recno) {
  if (!guard(t)) return -1;
  Target target;
  target.pick = Pick::KeyRecno;
  target.key = key;
  target.length = kl(t);
  target.recno = recno;
  int r = descend(t, target);
  if (r != 0) return r;
  if (tag_at_end(t)) return 2;
  const CdxNode& leaf = (*t->path.back());
  if (std::memcmp(leaf.key(leaf.cursor), key, kl(t)) != 0) return 2;
  return leaf.recnos[leaf.cursor] == recno ? 0 : 1;
}

namespace {

// Ascending seek over `length` bytes: 0 equal, 2 on a greater key, 3 past the end.
// `in_page`: a shared file's leaf is only searched in its page (see settle_leaf).
int seek_ascending(IndexTag* t, const uint8_t* key, int length, bool in_page) {
  Target target;
  target.pick = Pick::Prefix;
  target.key = key;
  target.length = length;
  target.in_page = in_page;
  int r = descend(t, target);
  if (r != 0) return r;
  if (tag_at_end(t)) return 3;
  const CdxNode& leaf = (*t->path.back());
  return std::memcmp(leaf.key(leaf.cursor), key, length) == 0 ? 0 : 2;
}

// The big-endian successor of the first `length` bytes; false when every byte is 0xFF.
bool increment_key(std::vector<uint8_t>& key, int length) {
  for (int i = length - 1; i >= 0; --i) {
    if (key[i] != 0xFF) {
      ++key[i];
      std::fill(key.begin() + i + 1, key.begin() + length, 0);
      return true;
    }
  }
  return false;
}

}  // namespace

int tag_seek(IndexTag* t, const uint8_t* key, int length) {
  if (!guard(t)) return -1;
  if (t->settings) t->settings->op_bits |= ENG_OP_SEEK;
  length = std::clamp(length, 0, kl(t));
  if (!tag_descending(t)) return seek_ascending(t, key, length, true);
  // Descending: the logical first match is the physically last key whose
  // prefix is <= the sought one: find the first key above the prefix, step back.
  std::vector<uint8_t> next(key, key + length);
  int r = 3;
  if (increment_key(next, length)) {
    r = seek_ascending(t, next.data(), length, false);  // the step back reads the whole leaf
    if (r < 0) return r;
  }
  if (r == 3) {
    r = tag_last_key(t);
  } else if (tag_skip(t, -1) != -1) {
    tag_go_eof(t);
    return 3;  // every key is above the sought one: nothing at or after it
  }
  if (r < 0) return r;
  if (tag_at_end(t)) return 3;
  return std::memcmp(tag_current_key(t), key, length) == 0 ? 0 : 2;
}

namespace {

// Moves the cursor one entry (dir = 1 or -1): 0 moved, 3 nothing that way.
int move_one(IndexTag* t, int dir) {
  CdxNode& leaf = (*t->path.back());
  int next = leaf.cursor + dir;
  if (next >= 0 && next < leaf.count()) {
    leaf.cursor = next;
    return 0;
  }
  return step_leaf(t, dir);
}

// After a stale read: under a consistent view, find the key last passed again
// and make the one step from it. 0 moved, 3 nothing that way.
int move_one_again(IndexTag* t, int dir, const uint8_t* key, uint32_t recno) {
  Target target;
  target.pick = Pick::KeyRecno;
  target.key = key;
  target.length = kl(t);
  target.recno = recno;
  int r = descend_once(t, target);
  if (r != 0) return r;
  CdxNode& leaf = (*t->path.back());
  bool gone = tag_at_end(t) || compare_entry(leaf, leaf.cursor, key, kl(t), recno, true) != 0;
  if (!gone) return move_one(t, dir);
  // The key passed is gone: its successor (at the cursor) is one step forward.
  if (dir > 0) return tag_at_end(t) ? 3 : 0;
  if (tag_at_end(t)) {
    if (leaf.count() == 0) return 3;
    leaf.cursor = leaf.count() - 1;
    t->past_end = false;
    return 0;
  }
  return move_one(t, -1);
}

// Whether (key, recno) lies strictly beyond entry i of the node in direction
// dir. Every step of a walk must make progress in key order: a damaged tree
// whose pointers lead back would otherwise be walked for ever.
bool steps_forward(const CdxNode& n, int i, const uint8_t* key, uint32_t recno, int dir) {
  return compare_entry(n, i, key, n.key_length, recno, true) * dir < 0;
}

// Whether the cursor stands strictly beyond (key, recno) in direction dir.
bool steps_past(const IndexTag* t, const uint8_t* key, uint32_t recno, int dir) {
  if (tag_at_end(t)) return false;
  const CdxNode& now = (*t->path.back());
  return compare_entry(now, now.cursor, key, kl(t), recno, true) * dir > 0;
}

int damaged_skip(IndexTag* t, int moved, int n) {
  tag_drop_path(t);
  fail(t, ERR_INDEX_FILE);
  return moved == 0 ? -n : moved;
}

}  // namespace

int tag_skip(IndexTag* t, int n) {
  if (!guard(t)) return -n;
  if (t->settings) t->settings->op_bits |= ENG_OP_SKIP_TAG;
  if (settle_leaf(t) != 0) return -n;
  if (t->path.empty() && tag_top(t) < 0) return -n;
  if (t->path.empty() || (*t->path.back()).count() == 0) return 0;
  int moved = 0;
  CdxNode* leaf = &(*t->path.back());
  if (leaf->cursor >= leaf->count()) {  // past the end: one step back is the last key
    if (n >= 0) return 0;
    leaf->cursor = leaf->count() - 1;
    t->past_end = false;
    moved = -1;
  }
  std::vector<uint8_t> saved(kl(t));
  while (moved != n) {
    int dir = n > moved ? 1 : -1;
    leaf = &(*t->path.back());
    // Whole steps inside the leaf first.
    int room = dir > 0 ? leaf->count() - 1 - leaf->cursor : leaf->cursor;
    int step = std::min(std::abs(n - moved), room);
    for (int i = 0; i < step; ++i, leaf->cursor += dir) {
      if (!steps_forward(*leaf, leaf->cursor, leaf->key(leaf->cursor + dir),
                         leaf->recnos[leaf->cursor + dir], dir))
        return damaged_skip(t, moved, n);
    }
    moved += dir * step;
    if (moved == n) break;
    std::memcpy(saved.data(), leaf->key(leaf->cursor), saved.size());
    uint32_t saved_recno = leaf->recnos[leaf->cursor];
    // Read without the lock, the leaf stepped into may already hold keys that a writer
    // passed to it from the leaf this walk left (still read as it was): a step that makes
    // no progress is then a stale view, taken again under the shared lock like any other.
    // Only a locked view that makes no progress is a damaged tree.
    auto stale_unless_progress = [&](int r) {
      if (r != 0 || index_is_locked(t->index) || t->index->read_locked) return r;
      return steps_past(t, saved.data(), saved_recno, dir) ? 0 : CDX_STALE;
    };
    int r = stale_unless_progress(step_leaf(t, dir));  // 3 leaves the path as it was
    if (r == CDX_STALE)
      r = consistent(t, [&] {
        return stale_unless_progress(move_one_again(t, dir, saved.data(), saved_recno));
      });
    if (r == 3) {
      // Nothing further that way: stay on the physically first/last key.
      if (t->path.empty() || tag_at_end(t)) {
        Target back;
        back.pick = Pick::KeyRecno;
        back.key = saved.data();
        back.length = kl(t);
        back.recno = saved_recno;
        int d = descend(t, back);
        if (d < 0) return moved == 0 ? -n : moved;
        if (!t->path.empty() && tag_at_end(t) && (*t->path.back()).count() > 0) {
          CdxNode& last = (*t->path.back());
          last.cursor = last.count() - 1;
          t->past_end = false;
        }
      }
      break;
    }
    if (r != 0) return r < 0 && moved == 0 ? -n : moved;
    if (!steps_past(t, saved.data(), saved_recno, dir)) return damaged_skip(t, moved, n);
    moved += dir;
  }
  return moved;
}

double tag_position_raw(IndexTag* t) {
  if (!guard(t) || t->path.empty() || settle_leaf(t) != 0) return -1.0;
  double x = 0.5;
  for (auto it = t->path.rbegin(); it != t->path.rend(); ++it) {
    const CdxNode& n = **it;
    x = n.count() ? (x + std::min(n.cursor, n.count() - 1)) / n.count() : 0.0;
  }
  if (tag_at_end(t) && !(*t->path.back()).count()) x = 0.0;
  return tag_descending(t) ? 1.0 - x : x;
}

int tag_set_position(IndexTag* t, double fraction) {
  if (!guard(t)) return -1;
  if (tag_descending(t)) fraction = 1.0 - fraction;
  fraction = std::clamp(fraction, 0.0, 1.0);
  Target target;
  target.pick = Pick::Fraction;
  target.fraction = fraction;
  int r = descend(t, target);
  return r < 0 ? -1 : 0;
}

namespace {

// Runs a change under the index lock, taking it for the call when needed.
int with_write_lock(IndexTag* t, const std::function<int()>& op) {
  IndexFile* index = t->index;
  bool took = false;
  if (!index_is_locked(index)) {
    int r = index_lock(index);
    if (r != 0) return r;
    took = true;
  }
  int r = op();
  if (took && index_unlock(index) != 0 && r >= 0) r = -1;
  return r;
}

// Pushes the new highest key of path[level] up into the parents, for as long
// as the changed entry is its node's last.
int propagate_max(IndexTag* t, int level) {
  auto& path = t->path;
  for (int p = level - 1; p >= 0; --p) {
    CdxNode& parent = own_node(t, static_cast<size_t>(p));
    CdxNode& child = *path[p + 1];
    int last = child.count() - 1;
    parent.set_key(parent.cursor, child.key(last), child.recnos[last]);
    if (index_write_node(t->index, t, parent) != 0) return -1;
    if (parent.cursor != parent.count() - 1) break;
  }
  return 0;
}

CdxNode slice(const CdxNode& n, int from, int to) {
  CdxNode s;
  s.attr = n.attr & CDX_ATTR_LEAF;
  s.key_length = n.key_length;
  s.params = n.params;
  s.keys.assign(n.keys.begin() + static_cast<ptrdiff_t>(from) * n.key_length,
                n.keys.begin() + static_cast<ptrdiff_t>(to) * n.key_length);
  s.recnos.assign(n.recnos.begin() + from, n.recnos.begin() + to);
  if (!n.is_leaf()) s.children.assign(n.children.begin() + from, n.children.begin() + to);
  s.changed = true;
  return s;
}

// Cuts an overfull node into pieces that each fit a page: two balanced halves
// when possible, else as many as needed (long keys with wide record numbers).
std::vector<CdxNode> split_pieces(const CdxNode& n, uint8_t pad) {
  int k = n.count();
  std::vector<CdxNode> pieces;
  if (n.right == -1 && k >= 2 && n.cursor == k - 1) {
    // A key past the end of the rightmost node (appends in key order) starts a
    // node of its own: the full node stays full rather than half empty.
    CdxNode a = slice(n, 0, k - 1), b = slice(n, k - 1, k);
    if (cdx_node_fits(a, pad) && cdx_node_fits(b, pad)) {
      pieces.push_back(std::move(a));
      pieces.push_back(std::move(b));
      return pieces;
    }
  }
  for (int d = 0; d < k; ++d) {
    for (int s : {k / 2 - d, k / 2 + d + 1}) {
      if (s < 1 || s >= k) continue;
      CdxNode a = slice(n, 0, s), b = slice(n, s, k);
      if (cdx_node_fits(a, pad) && cdx_node_fits(b, pad)) {
        pieces.push_back(std::move(a));
        pieces.push_back(std::move(b));
        return pieces;
      }
    }
  }
  int from = 0;
  while (from < k) {
    int to = from + 1;
    while (to < k && cdx_node_fits(slice(n, from, to + 1), pad)) ++to;
    pieces.push_back(slice(n, from, to));
    from = to;
  }
  return pieces;
}

int write_neighbour_left(IndexTag* t, int32_t offset, int32_t left) {
  if (offset == -1) return 0;
  CdxNode n;
  int r = index_read_node(t->index, t, offset, n);
  if (r != 0) return r == CDX_STALE ? fail(t, ERR_INDEX_FILE) : r;
  n.left = left;
  return index_write_node(t->index, t, n);
}

int write_neighbour_right(IndexTag* t, int32_t offset, int32_t right) {
  if (offset == -1) return 0;
  CdxNode n;
  int r = index_read_node(t->index, t, offset, n);
  if (r != 0) return r == CDX_STALE ? fail(t, ERR_INDEX_FILE) : r;
  n.right = right;
  return index_write_node(t->index, t, n);
}

// Splits path[level]; its first piece keeps the offset (a root's contents move
// to a new node and the root becomes their parent). Returns 1 when the parent
// received entries and must be settled next, 0 when done.
int split_level(IndexTag* t, int level, bool& max_changed) {
  IndexFile* index = t->index;
  CdxNode& node = (*t->path[level]);
  std::vector<CdxNode> pieces = split_pieces(node, t->pad);
  bool is_root = level == 0;
  int32_t first_offset = node.offset;
  if (is_root) {
    first_offset = index_alloc_node(index);
    if (first_offset < 0) return -1;
  }
  pieces[0].offset = first_offset;
  for (size_t i = 1; i < pieces.size(); ++i) {
    pieces[i].offset = index_alloc_node(index);
    if (pieces[i].offset < 0) return -1;
  }
  int32_t old_left = is_root ? -1 : node.left;
  int32_t old_right = is_root ? -1 : node.right;
  for (size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].left = i == 0 ? old_left : pieces[i - 1].offset;
    pieces[i].right = i + 1 < pieces.size() ? pieces[i + 1].offset : old_right;
  }
  for (auto& p : pieces)
    if (index_write_node(index, t, p) != 0) return -1;
  if (write_neighbour_left(t, old_right, pieces.back().offset) != 0) return -1;
  if (is_root) {
    CdxNode root;
    root.offset = node.offset;
    root.attr = CDX_ATTR_ROOT;
    root.key_length = node.key_length;
    for (auto& p : pieces)
      root.insert(root.count(), p.key(p.count() - 1), p.recnos.back(), p.offset);
    if (index_write_node(index, t, root) != 0) return -1;
    return 0;
  }
  CdxNode& parent = own_node(t, static_cast<size_t>(level - 1));
  int pc = parent.cursor;
  const CdxNode& p0 = pieces[0];
  parent.set_key(pc, p0.key(p0.count() - 1), p0.recnos.back());
  for (size_t i = 1; i < pieces.size(); ++i) {
    const CdxNode& p = pieces[i];
    parent.insert(pc + static_cast<int>(i), p.key(p.count() - 1), p.recnos.back(), p.offset);
  }
  parent.cursor = pc + static_cast<int>(pieces.size()) - 1;
  max_changed = max_changed && parent.cursor == parent.count() - 1;
  return 1;
}

// Reads the neighbour under the same parent (entry `entry` of the parent) that
// must sit on the given side of `node`. 1 read, 0 none usable, negative error.
int read_neighbour(IndexTag* t, const CdxNode& parent, int entry, const CdxNode& node, bool left,
                   CdxNode& out) {
  if (entry < 0 || entry >= parent.count()) return 0;
  int32_t offset = parent.children[entry];
  if (offset != (left ? node.left : node.right)) return 0;
  int r = index_read_node(t->index, t, offset, out);
  if (r != 0) return r == CDX_STALE ? fail(t, ERR_INDEX_FILE) : r;
  if (!out.is_leaf() || out.count() == 0 || out.recnos.back() != parent.recnos[entry]) return 0;
  return 1;
}

// Appends entries [from, to) of `src` to `dest`.
void append_entries(const CdxNode& src, int from, int to, CdxNode& dest) {
  for (int i = from; i < to; ++i) dest.insert(dest.count(), src.key(i), src.recnos[i], 0);
}

// An overfull leaf (not the root) passes entries to a neighbour under the same
// parent that has room, instead of splitting: random inserts then fill pages
// well beyond half. 1 done, 0 not possible, negative error.
int shift_to_neighbour(IndexTag* t, int level, bool max_changed) {
  CdxNode& node = (*t->path[level]);
  CdxNode& parent = own_node(t, static_cast<size_t>(level - 1));
  const int pc = parent.cursor;
  for (bool left : {true, false}) {
    CdxNode other;
    int r = read_neighbour(t, parent, left ? pc - 1 : pc + 1, node, left, other);
    if (r < 0) return r;
    if (r == 0) continue;
    for (int m = (node.count() - other.count()) / 2; m >= 1; m /= 2) {
      CdxNode keep = node, take;
      if (left) {
        take = other;
        append_entries(node, 0, m, take);
        for (int i = 0; i < m; ++i) keep.erase(0);
      } else {
        take = CdxNode();
        take.offset = other.offset;
        take.attr = other.attr;
        take.left = other.left;
        take.right = other.right;
        take.key_length = other.key_length;
        take.params = other.params;
        append_entries(node, node.count() - m, node.count(), take);
        append_entries(other, 0, other.count(), take);
        for (int i = 0; i < m; ++i) keep.erase(keep.count() - 1);
      }
      if (!cdx_node_fits(keep, t->pad) || !cdx_node_fits(take, t->pad)) continue;
      take.changed = keep.changed = true;
      if (index_write_node(t->index, t, take) != 0) return -1;
      node = std::move(keep);
      if (index_write_node(t->index, t, node) != 0) return -1;
      const CdxNode& low = left ? take : node;  // the node whose highest key changed
      parent.set_key(left ? pc - 1 : pc, low.key(low.count() - 1), low.recnos.back());
      if (left && max_changed) return propagate_max(t, level) != 0 ? -1 : 1;
      return index_write_node(t->index, t, parent) != 0 ? -1 : 1;
    }
  }
  return 0;
}

// An overfull leaf (not the root) whose neighbours under the same parent have no
// room is spread with one of them over three pages instead of being split in
// two: pages so stay about two thirds full or more under random inserts. The
// left page of the pair and the right one keep their offsets, the third page is
// new and follows them; both kept pages end on another key than before, so an
// unlocked reader holding the old parent finds a record number that does not
// match. Not for the rightmost leaf taking a key past its end (appends in key
// order fill pages). 1 done (the parent gained an entry and must be settled
// next), 0 not possible, negative error.
int spread_over_three(IndexTag* t, int level, bool& max_changed) {
  IndexFile* index = t->index;
  CdxNode& node = (*t->path[level]);
  CdxNode& parent = own_node(t, static_cast<size_t>(level - 1));
  const int pc = parent.cursor;
  if (node.right == -1 && node.cursor == node.count() - 1) return 0;
  for (bool right : {true, false}) {
    CdxNode other;
    int r = read_neighbour(t, parent, right ? pc + 1 : pc - 1, node, !right, other);
    if (r < 0) return r;
    if (r == 0) continue;
    const CdxNode& first = right ? node : other;
    const CdxNode& second = right ? other : node;
    CdxNode all = first;
    all.memo_used = -1;
    append_entries(second, 0, second.count(), all);
    const int k = all.count();
    if (k < 6) return 0;  // too few entries for every kept page to end on another key
    CdxNode pieces[3] = {slice(all, 0, k / 3), slice(all, k / 3, 2 * k / 3),
                         slice(all, 2 * k / 3, k)};
    for (CdxNode& p : pieces) {
      if (!cdx_node_fits(p, t->pad)) return 0;
      p.attr = CDX_ATTR_LEAF;
      p.params = first.params;
    }
    const int32_t third = index_alloc_node(index);
    if (third < 0) return -1;
    pieces[0].offset = first.offset;
    pieces[1].offset = second.offset;
    pieces[2].offset = third;
    pieces[0].left = first.left;
    pieces[0].right = pieces[1].offset;
    pieces[1].left = pieces[0].offset;
    pieces[1].right = third;
    pieces[2].left = pieces[1].offset;
    pieces[2].right = second.right;
    if (write_neighbour_left(t, second.right, third) != 0) return -1;
    for (CdxNode& p : pieces)
      if (index_write_node(index, t, p) != 0) return -1;
    const int e = right ? pc : pc - 1;  // the parent's entry of the pair's left page
    parent.set_key(e, pieces[0].key(pieces[0].count() - 1), pieces[0].recnos.back());
    parent.set_key(e + 1, pieces[1].key(pieces[1].count() - 1), pieces[1].recnos.back());
    parent.insert(e + 2, pieces[2].key(pieces[2].count() - 1), pieces[2].recnos.back(), third);
    parent.cursor = e + 2;
    // The pair's highest key moved only when the insert went to the end of the right page.
    max_changed = max_changed && !right && parent.cursor == parent.count() - 1;
    return 1;
  }
  return 0;
}

// Packs the leaves under parent entries [first, first + count) (the path's leaf
// among them) into count - 1 pages: the last page goes to the free list and the
// parent loses one entry; its highest key stays. 1 done, 0 they do not fit,
// negative error.
int repack_leaves(IndexTag* t, int level, int first, int count) {
  IndexFile* index = t->index;
  CdxNode& node = (*t->path[level]);
  CdxNode& parent = own_node(t, static_cast<size_t>(level - 1));
  const int pc = parent.cursor;
  if (first < 0 || first + count > parent.count() || pc < first || pc >= first + count) return 0;
  std::vector<CdxNode> nodes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (first + i == pc) {
      nodes[i] = node;
      continue;
    }
    int r = index_read_node(index, t, parent.children[first + i], nodes[i]);
    if (r != 0) return r == CDX_STALE ? fail(t, ERR_INDEX_FILE) : r;
    if (!nodes[i].is_leaf() || nodes[i].count() == 0 ||
        nodes[i].recnos.back() != parent.recnos[first + i])
      return 0;
  }
  for (int i = 0; i + 1 < count; ++i)
    if (nodes[i].right != nodes[i + 1].offset || nodes[i + 1].left != nodes[i].offset) return 0;
  CdxNode all = nodes[0];
  all.keys.clear();
  all.recnos.clear();
  all.memo_used = -1;
  for (const CdxNode& n : nodes) append_entries(n, 0, n.count(), all);
  // count - 1 pieces of about equal numbers of entries.
  std::vector<CdxNode> pieces;
  const int k = all.count(), m = count - 1;
  for (int j = 0; j < m; ++j) pieces.push_back(slice(all, k * j / m, k * (j + 1) / m));
  const CdxNode& last = nodes.back();
  for (size_t i = 0; i < pieces.size(); ++i) {
    CdxNode& p = pieces[i];
    p.offset = nodes[i].offset;
    p.attr = nodes[i].attr;
    p.params = nodes[i].params;
    p.left = i == 0 ? nodes[0].left : pieces[i - 1].offset;
    p.right = i + 1 < pieces.size() ? nodes[i + 1].offset : last.right;
    p.changed = true;
    // Each piece must fit in the layout of the page it is written to, which need not be
    // that of the first: past 65,535 records leaves of narrower and of wider entries lie
    // side by side (3 and 4 bytes for short keys), and a piece that fits with the
    // narrower entries may not fit with the wider ones. Nothing is written before every
    // piece fits (a write refused halfway would leave the right neighbour linked to a
    // page that never changed).
    if (p.count() == 0 || !cdx_node_fits(p, t->pad)) return 0;
  }
  if (write_neighbour_left(t, last.right, pieces.back().offset) != 0) return -1;
  for (CdxNode& p : pieces)
    if (index_write_node(index, t, p) != 0) return -1;
  if (index_free_node(index, last.offset) != 0) return -1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const CdxNode& p = pieces[i];
    parent.set_key(first + static_cast<int>(i), p.key(p.count() - 1), p.recnos.back());
  }
  parent.erase(first + count - 1);
  parent.cursor = std::min(first, parent.count() - 1);
  return index_write_node(index, t, parent) != 0 ? -1 : 1;
}

// A leaf (not the root) that a removal left under three quarters full is packed
// with its neighbours under the same parent into one page fewer when they fit:
// two into one, three into two, up to six into five. Deletions so give pages
// back to the free list long before a leaf's last key goes, and thinned stretches
// end up more than four fifths full. 1 done, 0 not, negative error.
int merge_into_neighbour(IndexTag* t, int level) {
  CdxNode& node = (*t->path[level]);
  if (cdx_leaf_bytes(node, t->pad, node.params) * 4 >= CDX_LEAF_AREA * 3) return 0;
  const CdxNode& parent = (*t->path[level - 1]);
  const int pc = parent.cursor;
  // Bytes used by the leaves under parent entries pc - 3 .. pc + 2, read once:
  // only a group whose bytes fit one page fewer is tried.
  constexpr int kBefore = 3, kAfter = 2, kWindow = kBefore + 1 + kAfter;
  const int lo = std::max(0, pc - kBefore), hi = std::min(parent.count() - 1, pc + kAfter);
  int used[kWindow] = {};
  for (int e = lo; e <= hi; ++e) {
    if (e == pc) {
      used[e - lo] = cdx_leaf_bytes(node, t->pad, node.params);
      continue;
    }
    // Looked at where it is cached (its size is remembered there for the next removal).
    const CdxNode* other = nullptr;
    int r = index_peek_node(t->index, t, parent.children[e], other);
    if (r != 0) return r == CDX_STALE ? fail(t, ERR_INDEX_FILE) : r;
    used[e - lo] =
        other->is_leaf() ? cdx_leaf_bytes(*other, t->pad, other->params) : kWindow * CDX_LEAF_AREA;
  }
  // Smaller groups first (fewer pages rewritten); every group holds the leaf at pc.
  for (int count = 2; count <= kWindow; ++count) {
    for (int from = 0; from > -count; --from) {
      const int first = pc + from;
      if (first < lo || first + count - 1 > hi) continue;
      int sum = 0;
      for (int e = first; e < first + count; ++e) sum += used[e - lo];
      if (sum > (count - 1) * CDX_LEAF_AREA) continue;
      int r = repack_leaves(t, level, first, count);
      if (r != 0) return r;
    }
  }
  return 0;
}

int insert_here(IndexTag* t, const uint8_t* key, uint32_t recno) {
  int level = static_cast<int>(t->path.size()) - 1;
  CdxNode& leaf = own_node(t, static_cast<size_t>(level));
  int pos = std::min(leaf.cursor, leaf.count());
  if (leaf.count() == 0 && leaf.params.entry_bytes == 0)
    leaf.params = cdx_leaf_params(kl(t), t->index->record_count_hint, true);
  leaf.insert(pos, key, recno, 0);
  leaf.cursor = pos;
  bool max_changed = pos == leaf.count() - 1;
  index_touch(t->index);
  for (; level >= 0; --level) {
    CdxNode& node = (*t->path[level]);
    if (cdx_node_fits(node, t->pad)) {
      if (index_write_node(t->index, t, node) != 0) return -1;
      return max_changed ? propagate_max(t, level) : 0;
    }
    int r = 0;
    if (level > 0 && node.is_leaf()) {
      int shifted = shift_to_neighbour(t, level, max_changed);
      if (shifted != 0) return shifted < 0 ? -1 : 0;
      r = spread_over_three(t, level, max_changed);
      if (r < 0) return r;
      if (r == 1) continue;
    }
    r = split_level(t, level, max_changed);
    if (r <= 0) return r;
  }
  return 0;
}

int remove_here(IndexTag* t) {
  IndexFile* index = t->index;
  int level = static_cast<int>(t->path.size()) - 1;
  CdxNode& leaf = own_node(t, static_cast<size_t>(level));
  int pos = leaf.cursor;
  leaf.erase(pos);
  bool max_changed = pos == leaf.count();
  index_touch(index);
  for (; level >= 0; --level) {
    CdxNode& node = (*t->path[level]);
    if (node.count() > 0) {
      if (index_write_node(index, t, node) != 0) return -1;
      if (max_changed && propagate_max(t, level) != 0) return -1;
      if (level > 0 && node.is_leaf()) return merge_into_neighbour(t, level) < 0 ? -1 : 0;
      return 0;
    }
    if (level == 0) {
      // An emptied root becomes an empty root leaf.
      bool was_leaf = node.is_leaf();
      node.attr = CDX_ATTR_ROOT | CDX_ATTR_LEAF;
      node.left = node.right = -1;
      node.children.clear();
      if (!was_leaf) node.params = cdx_leaf_params(kl(t), index->record_count_hint, true);
      return index_write_node(index, t, node);
    }
    if (write_neighbour_right(t, node.left, node.right) != 0) return -1;
    if (write_neighbour_left(t, node.right, node.left) != 0) return -1;
    if (index_free_node(index, node.offset) != 0) return -1;
    CdxNode& parent = own_node(t, static_cast<size_t>(level - 1));
    int pc = parent.cursor;
    parent.erase(pc);
    max_changed = pc == parent.count();
    if (max_changed && parent.count() > 0) parent.cursor = parent.count() - 1;
  }
  return 0;
}

}  // namespace

namespace {

// Runs one change of the tree; when it fails after it began to change nodes, the half
// change is abandoned (never written by a later unlock) and the file marked for rebuild.
template <class Change>
int whole_or_abandoned(IndexTag* t, Change change) {
  const uint64_t changes = t->index->node_changes;
  const int r = change();
  if (r < 0 && t->index->node_changes != changes) index_abandon_change(t->index);
  return r;
}

}  // namespace

int tag_add_key(IndexTag* t, const uint8_t* key, uint32_t recno) {
  if (!guard(t)) return -1;
  int result = with_write_lock(t, [&]() -> int {
    if (tag_unique(t)) {
      // A key equal to this one, whatever its record number, blocks the add.
      int r = seek_ascending(t, key, kl(t), false);
      if (r < 0) return r;
      if (r == 0) {
        if (t->dup_action == ERR_UNIQUE) return fail(t, ERR_UNIQUE);
        return t->dup_action == ENG_UNIQUE_REJECT ? ENG_UNIQUE_REJECT : ENG_UNIQUE_SKIP;
      }
    }
    int r = tag_position_on(t, key, recno);
    if (r < 0) return r;
    if (r == 0) return 0;  // the very entry is there already: never a second copy
    if ((t->header.options & CDX_OPT_FILTER) && !t->filter_seen && t != t->index->directory) {
      // The first key of a filtered tag since open clears the header's filter mark.
      const uint8_t zero = 0;
      if (file_write(&t->index->file, int64_t{t->header_offset} + CDX_HEADER_FILTER_MARK, &zero,
                     1) != 0)
        return -1;
      t->filter_seen = 1;
    }
    r = whole_or_abandoned(t, [&] { return insert_here(t, key, recno); });
    return r < 0 ? r : 0;
  });
  tag_drop_path(t);
  return result;
}

int tag_remove_key(IndexTag* t, const uint8_t* key, uint32_t recno) {
  if (!guard(t)) return -1;
  int result = with_write_lock(t, [&]() -> int {
    int r = tag_position_on(t, key, recno);
    if (r < 0) return r;
    if (r != 0) return ENG_NOT_READ;
    r = whole_or_abandoned(t, [&] { return remove_here(t); });
    return r < 0 ? r : 0;
  });
  tag_drop_path(t);
  return result;
}

namespace {

struct CheckState {
  IndexTag* tag;
  std::vector<uint8_t> prev_key;
  uint32_t prev_recno = 0;
  bool have_prev = false;
  int64_t count = 0;
  std::vector<int32_t> last_at_level;  // previous node visited per depth
  std::vector<int32_t> right_expected;
};

int check_node(CheckState& s, int32_t offset, int depth, const uint8_t* max_key, uint32_t max_recno,
               bool is_root) {
  IndexTag* t = s.tag;
  if (depth > kMaxDepth) return fail(t, ERR_INDEX_FILE);
  CdxNode n;
  int r = index_read_node(t->index, t, offset, n);
  if (r != 0) return r == CDX_STALE ? fail(t, ERR_INDEX_FILE) : r;
  if (is_root != n.is_root()) return fail(t, ERR_INDEX_FILE);
  if (!is_root && n.count() == 0) return fail(t, ERR_INDEX_FILE);
  if (static_cast<int>(s.last_at_level.size()) <= depth) {
    s.last_at_level.resize(depth + 1, -1);
    s.right_expected.resize(depth + 1, -1);
  }
  if (n.left != s.last_at_level[depth] ||
      offset != (s.last_at_level[depth] == -1 ? offset : s.right_expected[depth]))
    return fail(t, ERR_INDEX_FILE);
  s.last_at_level[depth] = offset;
  s.right_expected[depth] = n.right;
  if (max_key && n.count() &&
      (std::memcmp(n.key(n.count() - 1), max_key, kl(t)) != 0 || n.recnos.back() != max_recno))
    return fail(t, ERR_INDEX_FILE);
  for (int i = 0; i < n.count(); ++i) {
    if (n.is_leaf()) {
      if (s.have_prev) {
        int c = std::memcmp(s.prev_key.data(), n.key(i), kl(t));
        if (c > 0 || (c == 0 && s.prev_recno >= n.recnos[i])) return fail(t, ERR_INDEX_FILE);
      }
      s.prev_key.assign(n.key(i), n.key(i) + kl(t));
      s.prev_recno = n.recnos[i];
      s.have_prev = true;
      ++s.count;
    } else {
      r = check_node(s, n.children[i], depth + 1, n.key(i), n.recnos[i], false);
      if (r < 0) return r;
    }
  }
  return 0;
}

}  // namespace

int64_t tag_check(IndexTag* t) {
  if (!guard(t)) return -1;
  CheckState s{t, {}, 0, false, 0, {}, {}};
  int32_t root = tag_root_offset(t);
  if (root <= 0) return fail(t, ERR_INDEX_FILE);
  int r = check_node(s, root, 0, nullptr, 0, true);
  if (r < 0) return r;
  for (int32_t right : s.right_expected)
    if (right != -1) return fail(t, ERR_INDEX_FILE);
  return s.count;
}
