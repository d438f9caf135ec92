// Bottom-up tree writer. Sorted keys fill leaves left to right; every closed
// node sends its highest key up one level. A closed node is kept back until the
// next node of its level is placed, so both sibling pointers are final when it
// is written and no node is read back. The last node of the top level is the root.
#include "engine/cdx_build.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cache.h"
#include "engine/cdx_tree_internal.h"

namespace {

// Encoded nodes on their way to the file: a stretch of consecutive pages written with
// one system write when a node falls past it (or at the end). Leaves come in page order;
// an interior node written later than the pages after it is written where it belongs
// (straight to the file when its page has left the stretch: the stretch wrote zeros
// there, which it replaces).
struct NodeStage {
  static constexpr int kPages = 128;
  std::vector<uint8_t> bytes;
  int64_t start = -1;  // file offset of the stretch's first page; -1: empty
  int used = 0;        // pages up to the highest written one
};

struct TreeWriter {
  IndexFile* index;
  IndexTag* tag;
  int key_length;
  uint8_t pad;
  int capacity;  // entries per interior node
  CdxLeafParams params;
  int64_t next_page;
  std::vector<CdxNode> open;  // node being filled, per level
  std::vector<CdxNode> held;  // closed node waiting for its right neighbour
  std::vector<int> closed;    // nodes closed per level
  int leaf_bytes = 0;
  int prev_trail = 0;
  NodeStage* stage = nullptr;
};

int stage_flush(IndexFile* index, NodeStage& stage) {
  if (stage.start < 0 || stage.used == 0) return 0;
  const int r = file_write(&index->file, stage.start, stage.bytes.data(),
                           static_cast<size_t>(stage.used) * CDX_PAGE);
  stage.start = -1;
  stage.used = 0;
  return r;
}

// Encodes the node and puts it in the stretch (or the file).
int write_node(TreeWriter& w, CdxNode& node) {
  NodeStage& stage = *w.stage;
  uint8_t page[CDX_PAGE];
  if (!cdx_node_encode(node, w.pad, page))
    return engine_error(w.index->settings, ERR_INDEX_FILE, w.index->file.name);
  const int64_t at = node.offset;
  if (stage.start >= 0 &&
      (at < stage.start || at >= stage.start + int64_t{NodeStage::kPages} * CDX_PAGE)) {
    if (at < stage.start) return file_write(&w.index->file, at, page, sizeof page);
    if (stage_flush(w.index, stage) != 0) return -1;
  }
  if (stage.start < 0) {
    stage.bytes.assign(static_cast<size_t>(NodeStage::kPages) * CDX_PAGE, 0);
    stage.start = at;
  }
  const int slot = static_cast<int>((at - stage.start) / CDX_PAGE);
  std::memcpy(stage.bytes.data() + static_cast<size_t>(slot) * CDX_PAGE, page, sizeof page);
  stage.used = std::max(stage.used, slot + 1);
  return 0;
}

CdxNode fresh(const TreeWriter& w, int level) {
  CdxNode n;
  n.attr = level == 0 ? CDX_ATTR_LEAF : 0;
  n.key_length = w.key_length;
  n.params = w.params;
  return n;
}

void ensure_level(TreeWriter& w, int level) {
  while (static_cast<int>(w.open.size()) <= level) {
    w.open.push_back(fresh(w, static_cast<int>(w.open.size())));
    w.held.emplace_back();
    w.closed.push_back(0);
  }
}

int32_t take_page(TreeWriter& w) {
  if (w.next_page + CDX_PAGE > w.index->size_limit) {
    engine_error(w.index->settings, ERR_INDEX_FULL, w.index->file.name);
    return -1;
  }
  int32_t offset = static_cast<int32_t>(w.next_page);
  w.next_page += CDX_PAGE;
  return offset;
}

int add_interior(TreeWriter& w, int level, const uint8_t* key, uint32_t recno, int32_t child);

int close_level(TreeWriter& w, int level) {
  CdxNode node = std::move(w.open[level]);
  w.open[level] = fresh(w, level);
  if (level == 0) w.leaf_bytes = 0;
  node.offset = take_page(w);
  if (node.offset < 0) return -1;
  node.left = -1;
  node.right = -1;
  if (w.closed[level] > 0) {
    CdxNode& before = w.held[level];
    before.right = node.offset;
    node.left = before.offset;
    if (write_node(w, before) != 0) return -1;
  }
  ++w.closed[level];
  int last = node.count() - 1;
  std::vector<uint8_t> key(node.key(last), node.key(last) + w.key_length);
  uint32_t recno = node.recnos[last];
  int32_t offset = node.offset;
  w.held[level] = std::move(node);
  return add_interior(w, level + 1, key.data(), recno, offset);
}

int add_interior(TreeWriter& w, int level, const uint8_t* key, uint32_t recno, int32_t child) {
  ensure_level(w, level);
  CdxNode& n = w.open[level];
  n.insert(n.count(), key, recno, child);
  if (n.count() >= w.capacity) return close_level(w, level);
  return 0;
}

int add_leaf_key(TreeWriter& w, const uint8_t* key, uint32_t recno) {
  CdxNode& leaf = w.open[0];
  int kl = w.key_length;
  int trail = cdx_trailing(key, kl, w.pad);
  int dup =
      leaf.count() ? cdx_dup_count(leaf.key(leaf.count() - 1), w.prev_trail, key, trail, kl) : 0;
  int need = w.params.entry_bytes + kl - dup - trail;
  if (leaf.count() && w.leaf_bytes + need > CDX_LEAF_AREA) {
    if (close_level(w, 0) != 0) return -1;
    need = w.params.entry_bytes + kl - trail;
  }
  CdxNode& now = w.open[0];
  now.insert(now.count(), key, recno, 0);
  w.leaf_bytes += need;
  w.prev_trail = trail;
  return 0;
}

// Writes what is left, level by level; returns the root's offset.
int32_t finish(TreeWriter& w) {
  if (w.closed[0] == 0 && w.open[0].count() == 0) {
    CdxNode root = fresh(w, 0);
    root.attr = CDX_ATTR_ROOT | CDX_ATTR_LEAF;
    root.offset = take_page(w);
    if (root.offset < 0 || write_node(w, root) != 0) return -1;
    return root.offset;
  }
  for (int level = 0;; ++level) {
    ensure_level(w, level);
    if (w.open[level].count() > 0 && close_level(w, level) != 0) return -1;
    CdxNode& last = w.held[level];
    last.right = -1;
    if (w.closed[level] == 1) {
      last.attr |= CDX_ATTR_ROOT;
      if (write_node(w, last) != 0) return -1;
      return last.offset;
    }
    if (write_node(w, last) != 0) return -1;
  }
}

// Builds one tag's tree from its sorted keys; sets the tag's root.
int build_tree(IndexFile* index, IndexTag* tag, KeySorter* sorter, uint32_t max_recno,
               uint32_t record_count, int64_t& next_page) {
  NodeStage stage;
  TreeWriter w{index,
               tag,
               tag_key_length(tag),
               tag->pad,
               cdx_interior_capacity(tag_key_length(tag)),
               cdx_leaf_widen(cdx_leaf_params(tag_key_length(tag), record_count, false), max_recno),
               next_page,
               {},
               {},
               {}};
  w.stage = &stage;
  ensure_level(w, 0);
  if (sorter_prepare(sorter) != 0) return -1;
  const bool unique = tag_unique(tag);
  std::vector<uint8_t> previous(w.key_length);
  bool have_previous = false;
  for (;;) {
    uint32_t recno;
    const uint8_t* key;
    int r = sorter_get(sorter, &recno, &key);
    if (r < 0) return -1;
    if (r == 1) break;
    if (unique && have_previous && std::memcmp(previous.data(), key, w.key_length) == 0) {
      if (tag->dup_action == ERR_UNIQUE) {
        sorter_free(sorter);
        return engine_error(index->settings, ERR_UNIQUE, tag->name);
      }
      if (tag->dup_action == ENG_UNIQUE_REJECT) {
        sorter_free(sorter);
        return ENG_UNIQUE_REJECT;
      }
      continue;  // the lowest record number of the key stays
    }
    std::memcpy(previous.data(), key, w.key_length);
    have_previous = true;
    if (add_leaf_key(w, key, recno) != 0) return -1;
  }
  int32_t root = finish(w);
  if (root < 0 || stage_flush(index, stage) != 0) return -1;
  tag->root = tag->header.root = root;
  next_page = w.next_page;
  return 0;
}

int write_header(IndexFile* index, IndexTag* tag, int64_t offset) {
  uint8_t image[CDX_HEADER_SIZE];
  tag->header.free_head = 0;
  tag->header.version = 0;
  cdx_header_encode(tag->header, image, CdxVersionOrder::Little);
  return file_write(&index->file, offset, image, sizeof image);
}

int collect_directory(IndexFile* index, KeySorter* sorter) {
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t))) {
    uint8_t key[CDX_NAME_MAX];
    std::memset(key, ' ', sizeof key);
    std::memcpy(key, t->name, std::strlen(t->name));
    if (sorter_put(sorter, static_cast<uint32_t>(t->header_offset), key) != 0) return -1;
  }
  return 0;
}

std::string directory_of(const char* path) {
  std::string p(path ? path : "");
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

int cdx_rebuild(IndexFile* index, uint32_t record_count, CdxCollect collect, void* context) {
  if (!index || engine_failed(index->settings)) return -1;
  EngineSettings* settings = index->settings;
  settings->op_bits |= ENG_OP_REBUILD;
  CachePause pause(settings);
  int r = index_lock(index);
  if (r != 0) return r;
  int tags = index->tags.count;
  if (!index->compound && tags > 1) return engine_error(settings, ERR_INDEX_FILE, index->file.name);
  int64_t next_page = index->compound ? int64_t{CDX_HEADER_SIZE} * (tags + 1) : CDX_HEADER_SIZE;
  int k = 1;
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t)), ++k) {
    tag_drop_path(t);
    if (index->compound) t->header_offset = CDX_HEADER_SIZE * k;
  }
  if (index->directory) tag_drop_path(index->directory);
  index->cache.clear();  // every node is written anew
  std::string temp_dir = directory_of(index->file.name);
  KeySorter sorter;
  if (index->compound) {
    IndexTag* dir = index->directory;
    if (sorter_init(&sorter, settings, CDX_NAME_MAX, temp_dir.c_str()) != 0 ||
        collect_directory(index, &sorter) != 0 ||
        build_tree(index, dir, &sorter, static_cast<uint32_t>(CDX_HEADER_SIZE * (tags + 1)), 0,
                   next_page) != 0) {
      sorter_free(&sorter);
      return -1;
    }
  }
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t))) {
    if (sorter_init(&sorter, settings, tag_key_length(t), temp_dir.c_str()) != 0) return -1;
    r = collect(t, &sorter, context);
    if (r == 0) r = build_tree(index, t, &sorter, record_count, record_count, next_page);
    sorter_free(&sorter);
    if (r != 0) return r;
  }
  // Headers last; the directory header (with the version counter) at the very end.
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t))) {
    if (t == index->directory) continue;
    if (write_header(index, t, t->header_offset) != 0) return -1;
  }
  IndexTag* dir = index->directory;
  index->free_head = 0;
  dir->header.free_head = 0;
  uint8_t image[CDX_HEADER_SIZE];
  if (!index->file.exclusive) {
    // The counter goes out little-endian; read back (big-endian, as every reader
    // decodes it) it must still differ from what the other processes saw last.
    uint32_t next = index->last_version + 1;
    for (;;) {
      dir->header.version = next;
      cdx_header_encode(dir->header, image, CdxVersionOrder::Little);
      if (cdx_version_decode(image) != index->last_version) break;
      ++next;
    }
  } else {
    dir->header.version = index->version;
    cdx_header_encode(dir->header, image, CdxVersionOrder::Little);
  }
  if (file_write(&index->file, 0, image, sizeof image) != 0) return -1;
  // From here on the counter is what readers decode from the file.
  index->last_version = index->version = dir->header.version = cdx_version_decode(image);
  if (file_set_length(&index->file, next_page) != 0) return -1;
  index->next_free = next_page;
  index->cache.clear();
  return 0;
}

int cdx_append_tag(IndexFile* index, IndexTag* tag, uint32_t record_count, CdxCollect collect,
                   void* context) {
  if (!index || engine_failed(index->settings)) return -1;
  if (!index->compound) return engine_error(index->settings, ERR_INDEX_FILE, index->file.name);
  EngineSettings* settings = index->settings;
  settings->op_bits |= ENG_OP_REBUILD;
  CachePause pause(settings);
  int64_t start = index->next_free;
  int64_t next_page = start;
  KeySorter sorter;
  std::string temp_dir = directory_of(index->file.name);
  if (sorter_init(&sorter, settings, tag_key_length(tag), temp_dir.c_str()) != 0) return -1;
  int r = collect(tag, &sorter, context);
  if (r == 0) r = build_tree(index, tag, &sorter, record_count, record_count, next_page);
  sorter_free(&sorter);
  if (r == 0) {
    // The header goes after the nodes, on a 512-byte boundary.
    tag->header_offset = static_cast<int32_t>(next_page);
    if (next_page + CDX_HEADER_SIZE > index->size_limit)
      r = engine_error(settings, ERR_INDEX_FULL, index->file.name);
    else if (write_header(index, tag, next_page) != 0)
      r = -1;
  }
  if (r != 0) {
    // Nothing refers to the pages written: cut them off again.
    ErrorCode saved = engine_set_error(settings, 0);
    file_set_length(&index->file, start);
    engine_set_error(settings, saved);
    index->next_free = start;
    return r;
  }
  index->next_free = next_page + CDX_HEADER_SIZE;
  uint8_t key[CDX_NAME_MAX];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, tag->name, std::strlen(tag->name));
  r = tag_add_key(index->directory, key, static_cast<uint32_t>(tag->header_offset));
  if (r != 0) return r < 0 ? r : -1;
  list_add(&index->tags, tag);
  return 0;
}
