// Byte codec of the .cdx compound index format: tag headers, interior nodes and
// compressed leaf nodes. Pure functions over byte images; no file access here.
// The offset tables of every structure are at the top of cdx_format.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/node_heap.h"

constexpr int CDX_PAGE = 512;                 // node size; every node offset is a multiple
constexpr int CDX_HEADER_SIZE = 1024;         // one tag header
constexpr int CDX_LEAF_AREA = 488;            // entries + key bytes of a leaf
constexpr int CDX_INTERIOR_AREA = 500;        // entries of an interior node
constexpr int CDX_MAX_KEY = 240;              // longest key the engine accepts
constexpr int CDX_MAX_EXPR = 255;             // expression text including its NUL
constexpr int CDX_NAME_MAX = 10;              // tag name characters
constexpr int64_t CDX_MAX_FILE = 0x7FFFFE00;  // offsets are 32-bit signed

// Header byte set to 0 when the first key goes into a filtered tag after open.
constexpr int CDX_HEADER_FILTER_MARK = 252;
// Directory header byte set to CDX_REBUILD_MARKED when the file's keys may be out of step
// with the table (a key change that could be neither finished nor taken back); every
// header the rebuild writes has 0 there.
constexpr int CDX_HEADER_REBUILD_MARK = 16;
constexpr uint8_t CDX_REBUILD_MARKED = 1;

// Header option bits.
constexpr uint8_t CDX_OPT_UNIQUE = 0x01;
constexpr uint8_t CDX_OPT_FILTER = 0x08;
constexpr uint8_t CDX_OPT_COMPACT = 0x20;
constexpr uint8_t CDX_OPT_COMPOUND = 0x40;
constexpr uint8_t CDX_OPT_DIRECTORY = 0x80;

// Node attribute bits.
constexpr uint16_t CDX_ATTR_ROOT = 1;
constexpr uint16_t CDX_ATTR_LEAF = 2;

struct CdxTagHeader {
  int32_t root = 0;
  int32_t free_head = 0;
  uint32_t version = 0;  // host order in memory, big-endian on disk
  uint16_t key_length = 0;
  uint8_t options = 0;
  uint8_t signature = 0;
  uint16_t descending = 0;
  uint16_t expr_length_copy = 1;
  uint16_t filter_length = 1;
  uint16_t reserved = 0;
  uint16_t expr_length = 1;
  std::string key_expr;     // without the NUL
  std::string filter_expr;  // empty: no filter
};

// Decodes a 1024-byte header. Every length is checked against the image;
// -310 when the header cannot be a compact tag header.
int cdx_header_decode(const uint8_t* image, CdxTagHeader& header);
// Encodes a full 1024-byte header (expression texts included). The running
// updates write the version counter big-endian; the rebuild writes the headers
// it lays out with the counter in little-endian (host) order. Readers only
// compare counters for equality, so either order is read back the same way.
enum class CdxVersionOrder { Big, Little };
void cdx_header_encode(const CdxTagHeader& header, uint8_t* image,
                       CdxVersionOrder order = CdxVersionOrder::Big);
// Encodes only the first 16 bytes (root, free head, version, key length, options).
void cdx_header_encode_prefix(const CdxTagHeader& header, uint8_t* image16);
uint32_t cdx_version_decode(const uint8_t* image16);

// Layout parameters of one compressed leaf.
struct CdxLeafParams {
  int recno_bits = 0;
  int dup_bits = 0;
  int trail_bits = 0;
  int entry_bytes = 0;  // 0: not laid out yet
};

int cdx_bit_length(uint32_t value);
// Lays out a fresh leaf. `runtime` adds the alignment term the engine uses for
// leaves laid out during normal operation; the rebuild does not.
CdxLeafParams cdx_leaf_params(int key_length, uint32_t record_count, bool runtime);
// Widens the record-number field by whole bytes until `recno` fits.
CdxLeafParams cdx_leaf_widen(CdxLeafParams params, uint32_t recno);

// One decoded node: keys in full, record numbers, child offsets (interior).
// A walk down the tree reads its members in the first cache line (a node starts on one):
// the arrays' places, key length, cursor and kind; an interior node's children come next.
// In a large index most nodes a walk passes have not been touched lately, and each line
// more is a wait for memory at every level. The arrays come from the node heap
// (node_heap.h), where the nodes of a large cache share few pages.
struct alignas(64) CdxNode {
  std::vector<uint8_t, NodeAllocator<uint8_t>> keys;  // count × key_length bytes
  std::vector<uint32_t, NodeAllocator<uint32_t>> recnos;
  int key_length = 0;
  int cursor = 0;
  uint16_t attr = 0;
  bool changed = false;
  int32_t offset = -1;
  std::vector<int32_t, NodeAllocator<int32_t>> children;  // interior only
  int32_t left = -1;
  int32_t right = -1;
  CdxLeafParams params;  // leaf only
  // What a leaf's entries need (cdx_leaf_bytes), remembered for one pad
  // character, entry size and number of entries; -1: unknown. Inserting and
  // erasing keep it; other changes through the member functions forget it.
  mutable int memo_used = -1;
  mutable int memo_entry_bytes = 0;
  mutable int memo_count = 0;
  mutable uint8_t memo_pad = 0;

  int count() const { return static_cast<int>(recnos.size()); }
  bool is_leaf() const { return (attr & CDX_ATTR_LEAF) != 0; }
  bool is_root() const { return (attr & CDX_ATTR_ROOT) != 0; }
  const uint8_t* key(int i) const { return keys.data() + static_cast<size_t>(i) * key_length; }
  void insert(int i, const uint8_t* key, uint32_t recno, int32_t child);
  void erase(int i);
  void set_key(int i, const uint8_t* key, uint32_t recno);
};

int cdx_interior_capacity(int key_length);
// Leading bytes a leaf entry shares with the previous key: bounded by both
// keys' non-pad lengths, so readers that rebuild keys from stored bytes alone
// never copy pad positions.
int cdx_dup_count(const uint8_t* prev, int prev_trail, const uint8_t* cur, int cur_trail,
                  int key_length);
int cdx_trailing(const uint8_t* key, int key_length, uint8_t pad);
// Bytes a leaf with these entries needs under `params` (entries + stored keys).
int cdx_leaf_bytes(const CdxNode& node, uint8_t pad, const CdxLeafParams& params);
// Decodes a node image; -310 for anything that does not fit the format.
int cdx_node_decode(const uint8_t* page, int key_length, uint8_t pad, CdxNode& node);
// A search of one leaf page: the first entry whose key over `length` bytes (over the whole
// key and then its record number, when `with_recno`) is not below (key, recno).
struct CdxLeafFind {
  const uint8_t* key = nullptr;  // `length` bytes (the key length's with `with_recno`)
  int length = 0;                // at most the key length
  uint32_t recno = 0;
  bool with_recno = false;
  // What the search found:
  int index = 0;            // the entry; the leaf's count when every key is below
  int count = 0;            // the leaf's entries
  uint32_t last_recno = 0;  // the last entry's record number (0 in an empty leaf)
};
// Searches a leaf page in place: the prefix-compressed keys are compared as the search
// reaches them and only the key found is rebuilt, so it costs what the entries up to it
// take to read. Checks every entry as cdx_node_decode does (-310 for one that does not
// fit). Fills the node's header fields as cdx_node_decode does and, when a key was
// found, only the found entry: the node then has index + 1 entries, of which the others
// hold nothing until the page is decoded whole. With no key found it has no entries.
int cdx_leaf_search(const uint8_t* page, int key_length, uint8_t pad, CdxLeafFind& find,
                    CdxNode& node);
// Whether the node's entries fit one page (leaf params widened as needed).
bool cdx_node_fits(const CdxNode& node, uint8_t pad);
// Encodes the node; widens the leaf params as the record numbers need.
// false (image untouched) when the entries do not fit one page.
bool cdx_node_encode(CdxNode& node, uint8_t pad, uint8_t* page);

// Key encodings.
void cdx_double_to_key(double value, uint8_t* key8);
double cdx_key_to_double(const uint8_t* key8);
