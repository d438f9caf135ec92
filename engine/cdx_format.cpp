// .cdx byte codec.
//
// File: a sequence of 512-byte pages. Offset 0 holds the directory tag's
// 1024-byte header; the tag headers follow at the offsets the directory lists;
// nodes are 512 bytes at 512-aligned offsets. All offsets are 32-bit.
//
// Tag header (1024 bytes, little-endian unless marked):
//   0   4  root node offset
//   4   4  head of the free-node list (directory header only; 0 = empty)
//   8   4  version counter, BIG-endian (directory header only); the rebuild
//          writes the headers it lays out with the counter little-endian
//  12   2  key length
//  14   1  options: 0x01 unique, 0x08 filter, 0x20 compact, 0x40 compound, 0x80 directory
//  15   1  signature (written 0, ignored when read)
//  16 486  zero; byte 252 is written 0 again when the first key goes into a
//          filtered tag after the file was opened; in the directory header byte 16
//          is 1 when the file must be rebuilt (its keys may be out of step with
//          the table), written alone by index_mark_rebuild
// 502   2  descending (1) or ascending (0)
// 504   2  copy of the key-expression length
// 506   2  filter-expression length including its NUL (1 = no filter)
// 508   2  zero
// 510   2  key-expression length including its NUL
// 512 512  key expression + NUL, then the filter + NUL, then zeros
//
// Node header (12 bytes):
//   0   2  attributes: bit 0 root, bit 1 leaf
//   2   2  number of keys
//   4   4  left sibling offset, -1 none
//   8   4  right sibling offset, -1 none
//
// Interior node, from 12: entries of key length + 8 bytes:
//   key (padded), record number (4 bytes BIG-endian), child offset (4 bytes BIG-endian);
//   each entry holds the highest key of its child's subtree.
//
// Leaf node:
//  12   2  free bytes of the 488-byte area
//  14   4  record-number mask
//  18   1  duplicate-count mask
//  19   1  trailing-count mask
//  20   1  record-number bits
//  21   1  duplicate-count bits
//  22   1  trailing-count bits
//  23   1  bytes per entry
//  24 488  entries from the front (little-endian words: record number in the low
//          bits, then duplicate count, then trailing count); the key bytes that
//          are neither shared with the previous key nor trailing pad are stored
//          back to back from the end of the page downward.
#include "util/vexaerr_codes.h"
#include "engine/cdx_format.h"
#include "util/byteorder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Keys up to this long are decoded in whole blocks of it.
constexpr int kShortKey = 16;

int common_prefix(const uint8_t* a, const uint8_t* b, int n) {
  int i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Duplicate count of `cur` after `prev`: bounded by both keys' non-pad length,
// so a reader that rebuilds keys from stored bytes alone never copies pad
// positions it filled with NUL.
}  // namespace

int cdx_dup_count(const uint8_t* prev, int prev_trail, const uint8_t* cur, int cur_trail, int kl) {
  int limit = std::min(kl - prev_trail, kl - cur_trail);
  return common_prefix(prev, cur, std::max(limit, 0));
}

int cdx_header_decode(const uint8_t* p, CdxTagHeader& h) {
  h.root = static_cast<int32_t>(get_le32(p));
  h.free_head = static_cast<int32_t>(get_le32(p + 4));
  h.version = get_be32(p + 8);
  h.key_length = get_le16(p + 12);
  h.options = p[14];
  h.signature = p[15];
  h.descending = get_le16(p + 502);
  h.expr_length_copy = get_le16(p + 504);
  h.filter_length = get_le16(p + 506);
  h.reserved = get_le16(p + 508);
  h.expr_length = get_le16(p + 510);
  h.key_expr.clear();
  h.filter_expr.clear();
  if ((h.options & CDX_OPT_COMPACT) == 0) return ERR_INDEX_FILE;
  if (h.key_length == 0 || h.key_length > CDX_MAX_KEY + 2) return ERR_INDEX_FILE;
  if (h.options & CDX_OPT_DIRECTORY) return 0;
  // The expression area is 512 bytes: find each text by its NUL, never by the
  // stored lengths alone (they are checked against what is found).
  const char* area = reinterpret_cast<const char*>(p + 512);
  const char* end = area + 512;
  const char* nul = static_cast<const char*>(std::memchr(area, 0, 512));
  if (!nul || nul == area) return ERR_INDEX_FILE;
  h.key_expr.assign(area, nul);
  if (h.options & CDX_OPT_FILTER) {
    const char* f = nul + 1;
    const char* fnul = f < end ? static_cast<const char*>(std::memchr(f, 0, end - f)) : nullptr;
    if (!fnul) return ERR_INDEX_FILE;
    h.filter_expr.assign(f, fnul);
  }
  return 0;
}

void cdx_header_encode_prefix(const CdxTagHeader& h, uint8_t* p) {
  put_le32(p, static_cast<uint32_t>(h.root));
  put_le32(p + 4, static_cast<uint32_t>(h.free_head));
  put_be32(p + 8, h.version);
  put_le16(p + 12, h.key_length);
  p[14] = h.options;
  p[15] = 0;
}

uint32_t cdx_version_decode(const uint8_t* p) { return get_be32(p + 8); }

void cdx_header_encode(const CdxTagHeader& h, uint8_t* p, CdxVersionOrder order) {
  std::memset(p, 0, CDX_HEADER_SIZE);
  cdx_header_encode_prefix(h, p);
  if (order == CdxVersionOrder::Little) put_le32(p + 8, h.version);
  put_le16(p + 502, h.descending);
  bool directory = (h.options & CDX_OPT_DIRECTORY) != 0;
  uint16_t expr_len = directory ? 1 : static_cast<uint16_t>(h.key_expr.size() + 1);
  uint16_t filter_len =
      (!directory && !h.filter_expr.empty()) ? static_cast<uint16_t>(h.filter_expr.size() + 1) : 1;
  put_le16(p + 504, expr_len);
  put_le16(p + 506, filter_len);
  put_le16(p + 508, 0);
  put_le16(p + 510, expr_len);
  if (directory) return;
  size_t k = std::min<size_t>(h.key_expr.size(), CDX_MAX_EXPR - 1);
  std::memcpy(p + 512, h.key_expr.data(), k);
  if (!h.filter_expr.empty()) {
    size_t f = std::min<size_t>(h.filter_expr.size(), CDX_MAX_EXPR - 1);
    std::memcpy(p + 512 + k + 1, h.filter_expr.data(), f);
  }
}

int cdx_bit_length(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

namespace {

// A record-number field never takes more than 32 bits. When whole bytes leave more room
// than that, the spare bits of the last byte go to the duplicate and trailing counts,
// up to 8 bits each (their widths and masks are in every leaf's header, and readers take
// them from there).
constexpr int kMaxRecnoBits = 32;

void give_spare_bits(CdxLeafParams& lp) {
  if (lp.recno_bits <= kMaxRecnoBits) return;
  lp.recno_bits = kMaxRecnoBits;
  int spare = lp.entry_bytes * 8 - lp.recno_bits - lp.dup_bits - lp.trail_bits;
  while (spare > 0 && (lp.dup_bits < 8 || lp.trail_bits < 8)) {
    if (lp.dup_bits <= lp.trail_bits && lp.dup_bits < 8)
      ++lp.dup_bits;
    else
      ++lp.trail_bits;
    --spare;
  }
}

}  // namespace

CdxLeafParams cdx_leaf_params(int key_length, uint32_t record_count, bool runtime) {
  CdxLeafParams lp;
  lp.dup_bits = lp.trail_bits = cdx_bit_length(static_cast<uint32_t>(key_length));
  int rb = cdx_bit_length(record_count);
  if (runtime) rb += (8 - (2 * lp.trail_bits) % 8) % 8;
  if (rb < 12) rb = 12;
  while ((rb + lp.dup_bits + lp.trail_bits) % 8) ++rb;
  lp.recno_bits = rb;
  lp.entry_bytes = (rb + lp.dup_bits + lp.trail_bits) / 8;
  give_spare_bits(lp);
  return lp;
}

CdxLeafParams cdx_leaf_widen(CdxLeafParams lp, uint32_t recno) {
  while (lp.recno_bits < cdx_bit_length(recno)) {
    lp.recno_bits += 8;
    lp.entry_bytes += 1;
    give_spare_bits(lp);
  }
  return lp;
}

int cdx_interior_capacity(int key_length) { return CDX_INTERIOR_AREA / (key_length + 8); }

int cdx_trailing(const uint8_t* key, int kl, uint8_t pad) {
  int t = 0;
  while (t < kl && key[kl - 1 - t] == pad) ++t;
  return t;
}

void CdxNode::insert(int i, const uint8_t* k, uint32_t recno, int32_t child) {
  int used = -1;
  if (is_leaf() && memo_used >= 0 && memo_count == count()) {
    // The new entry's stored bytes, and the following entry's change against its new predecessor.
    const int kl = key_length;
    const uint8_t pad = memo_pad;
    const int trail_k = cdx_trailing(k, kl, pad);
    const uint8_t* p = i > 0 ? key(i - 1) : nullptr;
    const int trail_p = p ? cdx_trailing(p, kl, pad) : 0;
    int delta =
        memo_entry_bytes + kl - trail_k - (p ? cdx_dup_count(p, trail_p, k, trail_k, kl) : 0);
    if (i < count()) {
      const uint8_t* q = key(i);
      const int trail_q = cdx_trailing(q, kl, pad);
      const int old_dup = p ? cdx_dup_count(p, trail_p, q, trail_q, kl) : 0;
      delta += old_dup - cdx_dup_count(k, trail_k, q, trail_q, kl);
    }
    used = memo_used + delta;
  }
  keys.insert(keys.begin() + static_cast<ptrdiff_t>(i) * key_length, k, k + key_length);
  recnos.insert(recnos.begin() + i, recno);
  if (!is_leaf()) children.insert(children.begin() + i, child);
  changed = true;
  memo_used = used;
  if (used >= 0) memo_count = count();
}

void CdxNode::erase(int i) {
  int used = -1;
  if (is_leaf() && memo_used >= 0 && memo_count == count()) {
    // The entry's stored bytes go, and the following entry's change against its new predecessor.
    const int kl = key_length;
    const uint8_t pad = memo_pad;
    const uint8_t* k = key(i);
    const int trail_k = cdx_trailing(k, kl, pad);
    const uint8_t* p = i > 0 ? key(i - 1) : nullptr;
    const int trail_p = p ? cdx_trailing(p, kl, pad) : 0;
    int delta =
        -(memo_entry_bytes + kl - trail_k - (p ? cdx_dup_count(p, trail_p, k, trail_k, kl) : 0));
    if (i + 1 < count()) {
      const uint8_t* q = key(i + 1);
      const int trail_q = cdx_trailing(q, kl, pad);
      delta += cdx_dup_count(k, trail_k, q, trail_q, kl) -
               (p ? cdx_dup_count(p, trail_p, q, trail_q, kl) : 0);
    }
    used = memo_used + delta;
  }
  auto kb = keys.begin() + static_cast<ptrdiff_t>(i) * key_length;
  keys.erase(kb, kb + key_length);
  recnos.erase(recnos.begin() + i);
  if (!is_leaf()) children.erase(children.begin() + i);
  changed = true;
  memo_used = used;
  if (used >= 0) memo_count = count();
}

void CdxNode::set_key(int i, const uint8_t* k, uint32_t recno) {
  std::memcpy(keys.data() + static_cast<size_t>(i) * key_length, k, key_length);
  recnos[i] = recno;
  changed = true;
  memo_used = -1;
}

namespace {

uint32_t max_recno(const CdxNode& n) {
  uint32_t m = 0;
  for (uint32_t r : n.recnos) m = std::max(m, r);
  return m;
}

CdxLeafParams effective_params(const CdxNode& n) {
  CdxLeafParams lp = n.params;
  if (lp.entry_bytes == 0) lp = cdx_leaf_params(n.key_length, 0, true);
  return cdx_leaf_widen(lp, max_recno(n));
}

}  // namespace

int cdx_leaf_bytes(const CdxNode& n, uint8_t pad, const CdxLeafParams& lp) {
  if (n.memo_used >= 0 && n.memo_pad == pad && n.memo_count == n.count())
    return n.memo_used + n.count() * (lp.entry_bytes - n.memo_entry_bytes);
  const int kl = n.key_length;
  int total = 0;
  int prev_trail = 0;
  for (int i = 0; i < n.count(); ++i) {
    int trail = cdx_trailing(n.key(i), kl, pad);
    int dup = i ? cdx_dup_count(n.key(i - 1), prev_trail, n.key(i), trail, kl) : 0;
    total += lp.entry_bytes + (kl - dup - trail);
    prev_trail = trail;
  }
  n.memo_used = total;
  n.memo_entry_bytes = lp.entry_bytes;
  n.memo_pad = pad;
  n.memo_count = n.count();
  return total;
}

bool cdx_node_fits(const CdxNode& n, uint8_t pad) {
  if (!n.is_leaf()) return n.count() <= cdx_interior_capacity(n.key_length);
  CdxLeafParams lp = effective_params(n);
  if (lp.entry_bytes > 8) return false;
  return cdx_leaf_bytes(n, pad, lp) <= CDX_LEAF_AREA;
}

bool cdx_node_encode(CdxNode& n, uint8_t pad, uint8_t* page) {
  const int kl = n.key_length;
  if (!cdx_node_fits(n, pad)) return false;
  std::memset(page, 0, CDX_PAGE);
  put_le16(page, n.attr);
  put_le16(page + 2, static_cast<uint16_t>(n.count()));
  put_le32(page + 4, static_cast<uint32_t>(n.left));
  put_le32(page + 8, static_cast<uint32_t>(n.right));
  if (!n.is_leaf()) {
    uint8_t* e = page + 12;
    for (int i = 0; i < n.count(); ++i, e += kl + 8) {
      std::memcpy(e, n.key(i), kl);
      put_be32(e + kl, n.recnos[i]);
      put_be32(e + kl + 4, static_cast<uint32_t>(n.children[i]));
    }
    return true;
  }
  CdxLeafParams lp = effective_params(n);
  n.params = lp;
  int used = cdx_leaf_bytes(n, pad, lp);
  put_le16(page + 12, static_cast<uint16_t>(CDX_LEAF_AREA - used));
  put_le32(page + 14, lp.recno_bits >= 32 ? 0xFFFFFFFFu : ((1u << lp.recno_bits) - 1));
  page[18] = static_cast<uint8_t>((1u << lp.dup_bits) - 1);
  page[19] = static_cast<uint8_t>((1u << lp.trail_bits) - 1);
  page[20] = static_cast<uint8_t>(lp.recno_bits);
  page[21] = static_cast<uint8_t>(lp.dup_bits);
  page[22] = static_cast<uint8_t>(lp.trail_bits);
  page[23] = static_cast<uint8_t>(lp.entry_bytes);
  int key_pos = CDX_PAGE;
  int prev_trail = 0;
  for (int i = 0; i < n.count(); ++i) {
    const uint8_t* k = n.key(i);
    int trail = cdx_trailing(k, kl, pad);
    int dup = i ? cdx_dup_count(n.key(i - 1), prev_trail, k, trail, kl) : 0;
    int stored = kl - dup - trail;
    key_pos -= stored;
    std::memcpy(page + key_pos, k + dup, stored);
    uint64_t word = static_cast<uint64_t>(n.recnos[i]) |
                    (static_cast<uint64_t>(dup) << lp.recno_bits) |
                    (static_cast<uint64_t>(trail) << (lp.recno_bits + lp.dup_bits));
    uint8_t* e = page + 24 + i * lp.entry_bytes;
    for (int b = 0; b < lp.entry_bytes; ++b) e[b] = static_cast<uint8_t>(word >> (8 * b));
    prev_trail = trail;
  }
  return true;
}

namespace {

// Reads a node image's header into `n` and empties its entries; returns the entry count.
int decode_header(const uint8_t* page, int kl, CdxNode& n) {
  n.attr = get_le16(page);
  n.left = static_cast<int32_t>(get_le32(page + 4));
  n.right = static_cast<int32_t>(get_le32(page + 8));
  n.key_length = kl;
  n.keys.clear();
  n.recnos.clear();
  n.children.clear();
  n.cursor = 0;
  n.changed = false;
  n.memo_used = -1;
  n.params = CdxLeafParams{};
  return get_le16(page + 2);
}

// A leaf's entry layout from its header; whether it is one a leaf can have.
bool leaf_layout(const uint8_t* page, CdxLeafParams& lp) {
  lp.recno_bits = page[20];
  lp.dup_bits = page[21];
  lp.trail_bits = page[22];
  lp.entry_bytes = page[23];
  return lp.entry_bytes >= 1 && lp.entry_bytes <= 8 && lp.recno_bits >= 1 && lp.recno_bits <= 32 &&
         lp.dup_bits <= 8 && lp.trail_bits <= 8 &&
         lp.recno_bits + lp.dup_bits + lp.trail_bits <= lp.entry_bytes * 8;
}

// The packed word of the leaf entry at `e` (record number, duplicate and trailing counts).
uint64_t entry_word(const uint8_t* page, const uint8_t* e, int entry_bytes, uint64_t word_mask) {
  if (e + 8 <= page + CDX_PAGE) return get_le64(e) & word_mask;
  uint64_t word = 0;
  for (int b = 0; b < entry_bytes; ++b) word |= static_cast<uint64_t>(e[b]) << (8 * b);
  return word;
}

}  // namespace

int cdx_node_decode(const uint8_t* page, int kl, uint8_t pad, CdxNode& n) {
  int count = decode_header(page, kl, n);
  if (n.attr > 3 || kl <= 0 || kl > CDX_MAX_KEY + 2) return ERR_INDEX_FILE;
  if (!n.is_leaf()) {
    if (count > cdx_interior_capacity(kl)) return ERR_INDEX_FILE;
    n.keys.resize(static_cast<size_t>(count) * kl);
    n.recnos.resize(count);
    n.children.resize(count);
    const uint8_t* e = page + 12;
    for (int i = 0; i < count; ++i, e += kl + 8) {
      std::memcpy(n.keys.data() + static_cast<size_t>(i) * kl, e, kl);
      n.recnos[i] = get_be32(e + kl);
      n.children[i] = static_cast<int32_t>(get_be32(e + kl + 4));
    }
    return 0;
  }
  CdxLeafParams lp;
  const bool sane = leaf_layout(page, lp);
  if (count == 0) {
    // An empty leaf may never have been laid out; keep sane params only.
    if (sane) n.params = lp;
    return 0;
  }
  if (!sane || count * lp.entry_bytes > CDX_LEAF_AREA) return ERR_INDEX_FILE;
  n.params = lp;
  // Use the masks from the header fields, which is what every writer fills in.
  uint64_t recno_mask = get_le32(page + 14);
  uint64_t dup_mask = page[18];
  uint64_t trail_mask = page[19];
  const int entries_end = 24 + count * lp.entry_bytes;
  // Keys of up to kShortKey bytes are put together in whole blocks of that size, which
  // may run past the key into the next one's place (overwritten in turn) and, for the
  // last key, into kShortKey spare bytes that are cut off at the end.
  const bool short_keys = kl <= kShortKey;
  n.keys.resize(static_cast<size_t>(count) * kl + (short_keys ? kShortKey : 0));
  n.recnos.resize(count);
  uint8_t pads[kShortKey];
  std::memset(pads, pad, sizeof pads);
  const uint64_t word_mask =
      lp.entry_bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * lp.entry_bytes)) - 1;
  int key_pos = CDX_PAGE;
  for (int i = 0; i < count; ++i) {
    const uint64_t word =
        entry_word(page, page + 24 + i * lp.entry_bytes, lp.entry_bytes, word_mask);
    uint32_t recno = static_cast<uint32_t>(word & recno_mask);
    int dup = static_cast<int>((word >> lp.recno_bits) & dup_mask);
    int trail = static_cast<int>((word >> (lp.recno_bits + lp.dup_bits)) & trail_mask);
    if (dup + trail > kl || (i == 0 && dup != 0)) return ERR_INDEX_FILE;
    int stored = kl - dup - trail;
    key_pos -= stored;
    if (key_pos < entries_end) return ERR_INDEX_FILE;
    uint8_t* k = n.keys.data() + static_cast<size_t>(i) * kl;
    if (short_keys && key_pos + kShortKey <= CDX_PAGE) {
      uint8_t block[kShortKey];
      if (i > 0) {
        std::memcpy(block, k - kl, kShortKey);  // the previous key (and what follows it)
        std::memcpy(k, block, kShortKey);
      }
      std::memcpy(k + dup, page + key_pos, kShortKey);
      std::memcpy(k + dup + stored, pads, kShortKey);
    } else {
      if (dup) std::memcpy(k, k - kl, dup);
      std::memcpy(k + dup, page + key_pos, stored);
      std::memset(k + dup + stored, pad, trail);
    }
    n.recnos[i] = recno;
  }
  n.keys.resize(static_cast<size_t>(count) * kl);
  return 0;
}

namespace {

// A leaf page's entries as a search reads them in place: the packed words and the masks
// and shifts of their record numbers, duplicate and trailing counts.
struct LeafEntries {
  const uint8_t* page;
  int count;
  int entry_bytes;
  uint64_t word_mask;
  uint32_t recno_mask, dup_mask, trail_mask;
  int dup_shift, dup_bits;
  int entries_end;  // where the entries end and the key bytes may begin
  int whole;        // the entries whose word one 8-byte load inside the page reads

  LeafEntries(const uint8_t* p, int n, const CdxLeafParams& lp)
      : page(p),
        count(n),
        entry_bytes(lp.entry_bytes),
        word_mask(lp.entry_bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * lp.entry_bytes)) - 1),
        recno_mask(get_le32(p + 14)),
        dup_mask(p[18]),
        trail_mask(p[19]),
        dup_shift(lp.recno_bits),
        dup_bits(lp.dup_bits),
        entries_end(24 + n * lp.entry_bytes),
        // The few entries after them (only in a page with hardly any key bytes) are read
        // byte by byte.
        whole(std::min(n, (CDX_PAGE - 8 - 24) / lp.entry_bytes + 1)) {}

  const uint8_t* at(int i) const { return page + 24 + i * entry_bytes; }
  uint64_t word(int i, const uint8_t* e) const {
    return i < whole ? get_le64(e) & word_mask : entry_word(page, e, entry_bytes, word_mask);
  }
  int dup_of(uint64_t w) const { return static_cast<int>((w >> dup_shift) & dup_mask); }
  // The duplicate and trailing bytes of an entry together.
  int shared_of(uint64_t w) const {
    const uint32_t counts = static_cast<uint32_t>(w >> dup_shift);
    return static_cast<int>(counts & dup_mask) +
           static_cast<int>((counts >> dup_bits) & trail_mask);
  }
  uint32_t recno_of(uint64_t w) const { return static_cast<uint32_t>(w) & recno_mask; }
};

// The leaf's header read into the node (*count its entries) and checked, its params taken
// into the node: 0, or ERR_INDEX_FILE for a page that is no sane leaf.
int leaf_header(const uint8_t* page, int kl, CdxNode& n, CdxLeafParams& lp, int* count) {
  *count = decode_header(page, kl, n);
  if (n.attr > 3 || !n.is_leaf() || kl <= 0 || kl > CDX_MAX_KEY + 2) return ERR_INDEX_FILE;
  const bool sane = leaf_layout(page, lp);
  if (*count == 0) {
    // An empty leaf may never have been laid out; keep sane params only.
    if (sane) n.params = lp;
    return 0;
  }
  if (!sane || *count * lp.entry_bytes > CDX_LEAF_AREA) return ERR_INDEX_FILE;
  n.params = lp;
  return 0;
}

// The entry a leaf search stops at, and where its key bytes are.
struct LeafStop {
  int index = 0;    // the entry; the count when every key is below the target
  int dup = 0;      // its bytes shared with the key before
  int stored = 0;   // its bytes stored in the page
  int key_pos = 0;  // where its stored bytes begin
  uint32_t recno = 0;
};

// Walks the entries up to the first whose key (over `length` bytes, then its record number
// with `with_recno`) is not below the target: 0 with *stop set, or ERR_INDEX_FILE for an
// entry that does not fit. Every key passed is below the target, and the last one passed
// equals it over its first `same` bytes and is below it at byte `same` (or, with record
// numbers, equals it over all `length` bytes). A key that shares more than `same` bytes
// with the one before is therefore below the target too; one that shares at most `same`
// equals the target over what it shares, and is compared from there on.
int scan_to_target(const LeafEntries& le, int kl, uint8_t pad, const CdxLeafFind& f,
                   LeafStop* stop) {
  const uint8_t* target = f.key;
  const int length = f.with_recno ? kl : std::clamp(f.length, 0, kl);
  int same = 0;
  int key_pos = CDX_PAGE;
  int i = 0;
  int dup = 0, stored = 0;
  uint32_t recno = 0;
  const uint8_t* e = le.at(0);
  for (; i < le.count; ++i, e += le.entry_bytes) {
    const uint64_t word = le.word(i, e);
    dup = le.dup_of(word);
    stored = kl - le.shared_of(word);
    if (stored < 0) return ERR_INDEX_FILE;
    key_pos -= stored;
    if (dup > same) continue;  // key_pos only falls: the check after the walk covers it
    if (key_pos < le.entries_end) return ERR_INDEX_FILE;
    // Bytes dup .. dup + stored come from the page, the rest of the key is pad.
    const uint8_t* bytes = le.page + key_pos;
    int at = dup;
    int c = 0;
    const int stored_end = std::min(dup + stored, length);
    while (at < stored_end && bytes[at - dup] == target[at]) ++at;
    if (at < stored_end) {
      c = bytes[at - dup] < target[at] ? -1 : 1;
    } else {
      while (at < length && target[at] == pad) ++at;
      if (at < length) c = pad < target[at] ? -1 : 1;
    }
    recno = le.recno_of(word);
    if (c == 0 && f.with_recno && recno != f.recno) c = recno < f.recno ? -1 : 1;
    if (c >= 0) break;
    same = at;
  }
  stop->index = i;
  stop->dup = dup;
  stop->stored = stored;
  stop->key_pos = key_pos;
  stop->recno = recno;
  return 0;
}

// The entries after the one found are only checked: none has more shared and trailing
// bytes than the key length, and their stored bytes fit the page (with those before them,
// which end at `key_pos`). 0, or ERR_INDEX_FILE.
int check_entries_after(const LeafEntries& le, int kl, int found, int key_pos) {
  if (found < le.count) {
    int shared = 0;    // their duplicate and trailing bytes together
    int overlong = 0;  // negative once one of them has too many
    const int after = found + 1;
    const uint8_t* e = le.at(after);
    for (int i = after; i < le.count; ++i, e += le.entry_bytes) {
      const int both = le.shared_of(le.word(i, e));
      overlong |= kl - both;
      shared += both;
    }
    if (overlong < 0) return ERR_INDEX_FILE;
    key_pos -= (le.count - after) * kl - shared;
  }
  return key_pos < le.entries_end ? ERR_INDEX_FILE : 0;
}

// The found entry's key rebuilt into the node: it equals the target over the bytes it
// shares with the key before. The node then has found + 1 entries.
void rebuild_found_key(const LeafEntries& le, int kl, uint8_t pad, const uint8_t* target,
                       const LeafStop& stop, CdxNode& n) {
  const int found = stop.index;
  n.keys.resize(static_cast<size_t>(found + 1) * kl);
  n.recnos.resize(found + 1);
  uint8_t* k = n.keys.data() + static_cast<size_t>(found) * kl;
  std::memcpy(k, target, stop.dup);
  std::memcpy(k + stop.dup, le.page + stop.key_pos, stop.stored);
  std::memset(k + stop.dup + stop.stored, pad, kl - stop.dup - stop.stored);
  n.recnos[found] = stop.recno;
}

}  // namespace

int cdx_leaf_search(const uint8_t* page, int kl, uint8_t pad, CdxLeafFind& f, CdxNode& n) {
  f.index = 0;
  f.last_recno = 0;
  CdxLeafParams lp;
  int count = 0;
  const int bad = leaf_header(page, kl, n, lp, &count);
  f.count = count;
  if (bad != 0) return bad;
  if (count == 0) return 0;
  const LeafEntries le(page, count, lp);
  if (le.dup_of(le.word(0, le.at(0))) != 0) return ERR_INDEX_FILE;
  LeafStop stop;
  if (scan_to_target(le, kl, pad, f, &stop) != 0) return ERR_INDEX_FILE;
  if (check_entries_after(le, kl, stop.index, stop.key_pos) != 0) return ERR_INDEX_FILE;
  f.index = stop.index;
  f.last_recno = le.recno_of(le.word(count - 1, le.at(count - 1)));
  if (stop.index < count) rebuild_found_key(le, kl, pad, f.key, stop, n);
  return 0;
}

void cdx_double_to_key(double value, uint8_t* key) {
  if (value == 0.0) value = 0.0;  // -0.0 sorts with 0, not below every negative number
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  if (value >= 0.0) {
    bits ^= 0x8000000000000000ULL;
  } else {
    bits = ~bits;  // negative numbers and NaN
  }
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
}

double cdx_key_to_double(const uint8_t* key) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | key[i];
  if (bits & 0x8000000000000000ULL)
    bits ^= 0x8000000000000000ULL;
  else
    bits = ~bits;
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
