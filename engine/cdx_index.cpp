// Index files: open, create, lock, version counter, refresh, node I/O, free list.
//
// Write order: every changed node is written as soon as an operation has
// finished with it (under the index lock); the directory header's 16 bytes with
// the new version counter are written last, at unlock or commit. A reader that
// sees a new counter therefore finds every node of that version on disk.
#include "engine/table_impl.h"
#include "engine/cdx_index.h"
#include "engine/cdx_index_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "engine/cache.h"
#include "engine/cdx_tree_internal.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "util/byteorder.h"

namespace {

uint8_t pad_for(char type) { return type == 'C' ? ' ' : 0; }

int fail(IndexFile* index, ErrorCode code) {
  engine_error(index->settings, code, index->file.name);
  return code;
}

int64_t page_end(int64_t length) { return (length + CDX_PAGE - 1) / CDX_PAGE * CDX_PAGE; }

IndexTag* new_tag(IndexFile* index) {
  IndexTag* tag = new (std::nothrow) IndexTag();
  if (!tag) return nullptr;
  tag->index = index;
  tag->settings = index->settings;
  tag->dup_action = index->settings ? index->settings->dup_action : 25;
  tag->root = -1;
  tag->key_type = 'C';
  tag->pad = ' ';
  return tag;
}

void set_name(IndexTag* tag, const char* name) {
  size_t n = 0;
  for (; name && name[n] && n < CDX_NAME_MAX; ++n)
    tag->name[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[n])));
  tag->name[n] = 0;
  while (n > 0 && tag->name[n - 1] == ' ') tag->name[--n] = 0;
}

int read_header(IndexFile* index, int64_t offset, CdxTagHeader& header) {
  uint8_t image[CDX_HEADER_SIZE];
  int64_t length = file_length(&index->file);
  if (offset < 0 || offset % CDX_PAGE || offset + CDX_HEADER_SIZE > length)
    return fail(index, ERR_INDEX_FILE);
  if (file_read(&index->file, offset, image, sizeof image) != 0) return -1;
  if (cdx_header_decode(image, header) != 0) return fail(index, ERR_INDEX_FILE);
  return 0;
}

void free_tags(IndexFile* index) {
  while (IndexTag* tag = static_cast<IndexTag*>(list_pop(&index->tags))) {
    if (tag != index->directory) {
      cdx_tag_release_exprs(tag);
      delete tag;
    }
  }
  delete index->directory;
  index->directory = nullptr;
}

}  // namespace

IndexTag* cdx_tag_new(IndexFile* index, const char* name, char type, int key_length) {
  IndexTag* tag = new_tag(index);
  if (!tag) return nullptr;
  set_name(tag, name);
  tag->key_type = type;
  tag->pad = pad_for(type);
  tag->header.key_length = static_cast<uint16_t>(key_length);
  return tag;
}

void cdx_tag_set_type(IndexTag* tag, char type) {
  tag->key_type = type;
  tag->pad = pad_for(type);
}

namespace {

// The index file object over the opened file, its cache set for how the file is shared;
// null (the error set) when it cannot be made or the file cannot be opened.
IndexFile* open_index(EngineSettings* settings, Table* table, const char* path,
                      int (*setup)(IndexTag*)) {
  IndexFile* index = new (std::nothrow) IndexFile();
  if (!index) {
    engine_error(settings, ERR_MEMORY, path);
    return nullptr;
  }
  index->settings = settings;
  index->table = table;
  if (file_open(&index->file, settings, path, 1) != 0) {
    delete index;
    return nullptr;
  }
  cache_register(&index->file, settings->data_cache_mode, CACHE_KIND_INDEX);
  // A shared file's leaves are read from its mapping (or kept as pages where it cannot be
  // mapped): its decoded nodes are the interior ones and the changed leaves, which a
  // smaller cache holds.
  if (!index->file.exclusive) {
    index->cache_limit = CDX_SHARED_CACHE_NODES;
    index->file.map_reads = 1;
  } else {
    index->cache.remember_keys();
  }
  index->next_free = page_end(file_length(&index->file));
  index->directory_length = index->next_free;
  index->tag_setup = setup;
  return index;
}

// The file's first header: the directory of a compound file (or the only tag of a single
// one), the rebuild mark, the version and the free list. 0, or -1 with the error set.
int read_directory(IndexFile* index, const char* path) {
  EngineSettings* settings = index->settings;
  IndexTag* dir = new_tag(index);
  if (!dir) return engine_error(settings, ERR_MEMORY, path);
  index->directory = dir;
  dir->header_offset = 0;
  if (read_header(index, 0, dir->header) != 0 || dir->header.root <= 0) {
    if (!engine_failed(settings)) fail(index, ERR_INDEX_FILE);
    return -1;
  }
  uint8_t mark = 0;
  if (file_read(&index->file, CDX_HEADER_REBUILD_MARK, &mark, 1) != 0) return -1;
  index->needs_rebuild = mark == CDX_REBUILD_MARKED;
  dir->root = dir->header.root;
  index->last_version = index->version = dir->header.version;
  index->free_head = dir->header.free_head;
  index->compound = (dir->header.options & CDX_OPT_COMPOUND) != 0;
  char base[ENG_PATH_MAX];
  file_name_part(base, sizeof base, path, 0, 0);
  set_name(dir, base);
  return 0;
}

// A single-tag file: its only header is the tag itself. 0, or -1.
int open_single_tag(IndexFile* index) {
  IndexTag* dir = index->directory;
  cdx_tag_set_type(dir, 'C');
  list_add(&index->tags, dir);
  return index->tag_setup && index->tag_setup(dir) != 0 ? -1 : 0;
}

// The tag of one directory entry (the tag's name and its header's offset), its header
// read and checked, added to the file's tags and set up. 0, or -1.
int add_directory_tag(IndexFile* index, const uint8_t* key, int32_t offset, const char* path) {
  EngineSettings* settings = index->settings;
  IndexTag* tag = new_tag(index);
  if (!tag) return engine_error(settings, ERR_MEMORY, path);
  char name[CDX_NAME_MAX + 1];
  std::memcpy(name, key, CDX_NAME_MAX);
  name[CDX_NAME_MAX] = 0;
  set_name(tag, name);
  tag->header_offset = offset;
  if (read_header(index, offset, tag->header) != 0 || tag->header.root <= 0 ||
      tag->header.key_length > CDX_MAX_KEY) {
    if (!engine_failed(settings)) fail(index, ERR_INDEX_FILE);
    delete tag;
    return -1;
  }
  tag->root = tag->header.root;
  list_add(&index->tags, tag);
  return index->tag_setup && index->tag_setup(tag) != 0 ? -1 : 0;
}

// A compound file's tags: the directory walked in its order, each entry's tag read. 0, or
// -1 with the error set.
int read_compound_tags(IndexFile* index, const char* path) {
  IndexTag* dir = index->directory;
  if (dir->header.key_length != CDX_NAME_MAX) return fail(index, ERR_INDEX_FILE);
  index->locked = 1;  // no refresh while the directory is walked
  int r = tag_first_key(dir);
  int guard = 0;
  while (r >= 0 && !tag_at_end(dir) && guard++ < 4096) {
    r = add_directory_tag(index, tag_current_key(dir), tag_recno(dir), path);
    if (r != 0) break;
    int moved = tag_skip(dir, 1);
    if (moved != 1) break;
  }
  index->locked = 0;
  tag_drop_path(dir);
  return r < 0 || engine_failed(index->settings) ? -1 : 0;
}

}  // namespace

// Opens the file and reads the directory and every tag header. `setup` is
// called for each ordinary tag to compile its expressions (may be null).
IndexFile* cdx_open_file(EngineSettings* settings, Table* table, const char* path,
                         int (*setup)(IndexTag*)) {
  if (engine_failed(settings)) return nullptr;
  IndexFile* index = open_index(settings, table, path, setup);
  if (!index) return nullptr;
  const int r = read_directory(index, path) != 0 ? -1
                : index->compound                ? read_compound_tags(index, path)
                                                 : open_single_tag(index);
  if (r != 0) {
    cdx_close_file(index);
    return nullptr;
  }
  return index;
}

int cdx_close_file(IndexFile* index) {
  if (!index) return 0;
  EngineSettings* settings = index->settings;
  ErrorCode saved = engine_set_error(settings, 0);
  int result = 0;
  if (file_is_open(&index->file)) {
    if (index_unlock(index) != 0) result = -1;
    if (index->file.exclusive && index_write_tags(index) != 0) result = -1;
  }
  free_tags(index);
  header_map_close(&index->header_map);
  if (file_is_open(&index->file) && file_close(&index->file) != 0) result = -1;
  ErrorCode now = engine_get_error(settings);
  if (saved < 0 || (saved != 0 && now == 0)) engine_set_error(settings, saved);
  delete index;
  return result != 0 ? (now < 0 ? now : -1) : 0;
}

IndexFile* index_open_raw(EngineSettings* settings, const char* path) {
  return cdx_open_file(settings, nullptr, path, nullptr);
}

int index_mark_rebuild(IndexFile* index) {
  if (!index) return -1;
  const ErrorCode saved = engine_set_error(index->settings, 0);
  const uint8_t mark = CDX_REBUILD_MARKED;
  const int result = file_write(&index->file, CDX_HEADER_REBUILD_MARK, &mark, 1) == 0 &&
                             file_commit(&index->file) == 0
                         ? 0
                         : -1;
  index->needs_rebuild = true;
  engine_set_error(index->settings, saved);
  return result;
}

namespace {

// The rebuild mark as the file has it now, past every cache.
int read_mark_fresh(IndexFile* index, uint8_t& mark) {
  int8_t& fresh = index->settings->cache.read_fresh;
  const int8_t was_fresh = fresh;
  fresh = 1;
  const int read = file_read(&index->file, CDX_HEADER_REBUILD_MARK, &mark, 1);
  fresh = was_fresh;
  return read == 0 ? 0 : -1;
}

}  // namespace

int index_mark_change(IndexFile* index) {
  if (!index || index->file.exclusive || !index->locked || index->change_marked) return 0;
  uint8_t mark = 0;
  if (read_mark_fresh(index, mark) != 0) return -1;
  if (mark == CDX_REBUILD_MARKED) {
    index->needs_rebuild = true;  // another's mark: it stays
    return 0;
  }
  mark = CDX_REBUILD_MARKED;
  if (file_write(&index->file, CDX_HEADER_REBUILD_MARK, &mark, 1) != 0) return -1;
  index->change_marked = true;
  return 0;
}

int index_clear_change_mark(IndexFile* index) {
  if (!index || !index->change_marked) return 0;
  index->change_marked = false;
  if (index->needs_rebuild) return 0;
  const uint8_t clear = 0;
  if (file_write(&index->file, CDX_HEADER_REBUILD_MARK, &clear, 1) == 0) return 0;
  index->needs_rebuild = true;
  return -1;
}

void index_keep_change_mark(IndexFile* index) {
  if (!index || !index->change_marked) return;
  index->change_marked = false;
  index->needs_rebuild = true;
}

bool index_mark_stands(IndexFile* index) {
  EngineSettings* s = index->settings;
  if (index->file.exclusive) return true;
  const int locked = file_read_lock(&index->file, CDX_LOCK_OFFSET, 1);
  if (locked != 0) {
    if (locked < 0) engine_set_error(s, 0);
    return true;
  }
  uint8_t mark = CDX_REBUILD_MARKED;
  const bool read = read_mark_fresh(index, mark) == 0;
  if (!read) engine_set_error(s, 0);
  file_read_unlock(&index->file, CDX_LOCK_OFFSET, 1);
  return !read || mark == CDX_REBUILD_MARKED;
}

int index_is_locked(const IndexFile* index) {
  if (!index) return 0;
  return index->file.exclusive ? 1 : index->locked;
}

void index_touch(IndexFile* index) { index->version = index->last_version + 1; }

namespace {

void forget_everything(IndexFile* index);

// A held-back change that could not be written is never written later: when none of its
// pages reached the file, the cached nodes are dropped (they are read again from the file,
// which is as it was); else the file is marked for rebuild. The error is kept.
void drop_unwritten_change(IndexFile* index) {
  const ErrorCode first = engine_set_error(index->settings, 0);
  if (index->written_in_part == 0) {
    forget_everything(index);
    index->version = index->last_version;
  } else {
    index_abandon_change(index);
  }
  index->written_in_part = 0;
  engine_set_error(index->settings, first != 0 ? first : ERR_WRITE);
}

int write_held_back(IndexFile* index) {
  if (index_flush_nodes(index) != 0) return -1;
  if (!index_is_locked(index) || index->version == index->last_version) return 0;
  IndexTag* dir = index->directory;
  dir->header.version = index->version;
  dir->header.free_head = index->free_head;
  uint8_t prefix[16];
  cdx_header_encode_prefix(dir->header, prefix);
  if (file_write(&index->file, 0, prefix, sizeof prefix) != 0) return -1;
  index->last_version = index->version;
  return 0;
}

}  // namespace

int index_write_tags(IndexFile* index) {
  if (!index || engine_failed(index->settings)) return -1;
  if (write_held_back(index) != 0) {
    drop_unwritten_change(index);
    return -1;
  }
  index->written_in_part = 0;  // the held-back changes are whole in the file
  return 0;
}

int index_commit(IndexFile* index) {
  if (index_write_tags(index) != 0) return -1;
  return file_commit(&index->file);
}

namespace {

// Reads the directory header's first 16 bytes: version, free head, root.
int read_prefix(IndexFile* index, uint32_t& version, int32_t& free_head, int32_t& root) {
  uint8_t prefix[16];
  HeaderMap& map = index->header_map;
  if (!map.tried && !index->file.exclusive) header_map_open(&map, index->file.fd);
  if (!header_map_read(&map, 0, prefix, sizeof prefix)) {
    // The counter tells whether cached blocks are current: never take it from the cache.
    int8_t& fresh = index->settings->cache.read_fresh;
    const int8_t was_fresh = fresh;
    fresh = 1;
    const int read = file_read(&index->file, 0, prefix, sizeof prefix);
    fresh = was_fresh;
    if (read != 0) return -1;
    if (map.page) {
      // The mapping broke while the file was shorter than a page's start; it has its
      // header again, so a fresh mapping serves the next reads.
      header_map_close(&map);
      header_map_open(&map, index->file.fd);
    }
  }
  CdxTagHeader h;
  root = static_cast<int32_t>(get_le32(prefix));
  free_head = static_cast<int32_t>(get_le32(prefix + 4));
  version = cdx_version_decode(prefix);
  return 0;
}

// Drops every cached node and path; roots are read again from the headers.
void forget_everything(IndexFile* index) {
  IndexTag* dir = index->directory;
  if (dir) {
    tag_drop_path(dir);
    dir->root = -1;
  }
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t))) {
    tag_drop_path(t);
    t->root = -1;
  }
  // The paths pointed at cached nodes: only now is no node pinned.
  index->cache.clear();
  file_flush(&index->file, 1);  // the block cache's copies are as old as the nodes
}

struct SavedPosition {
  IndexTag* tag;
  bool past_end;
  std::vector<uint8_t> key;
  uint32_t recno;
};

}  // namespace

namespace {

// A shared lock on the index byte while the directory is walked unlocked.
int hold_shared(IndexFile* index, bool on) {
  const int r = on ? file_read_lock(&index->file, CDX_LOCK_OFFSET, 1)
                   : file_read_unlock(&index->file, CDX_LOCK_OFFSET, 1);
  if (r < 0) return -1;
  return r == 0 ? 0 : fail(index, on ? ERR_LOCK : ERR_UNLOCK);
}

// index_pick_up_tags for a file whose length on disk the caller has just taken.
int pick_up_tags_of_size(IndexFile* index, int64_t size) {
  if (engine_failed(index->settings)) return -1;
  if (!index->compound || !index->directory || !index->tag_setup || index->file.exclusive) return 0;
  const int64_t length = page_end(size);
  if (length <= index->directory_length) return 0;
  const bool own_lock = !index->locked && !index->read_locked;
  if (own_lock && hold_shared(index, true) != 0) return -1;
  index->next_free = std::max(index->next_free, length);
  const int32_t was_locked = index->locked;
  index->locked = 1;  // consistent under the lock: no refresh while the directory is walked
  IndexTag* dir = index->directory;
  int r = tag_first_key(dir);
  int guard = 0;
  while (r >= 0 && !tag_at_end(dir) && guard++ < 4096) {
    char name[CDX_NAME_MAX + 1];
    std::memcpy(name, tag_current_key(dir), CDX_NAME_MAX);
    name[CDX_NAME_MAX] = 0;
    IndexTag probe;
    set_name(&probe, name);
    bool known = false;
    for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t && !known;
         t = static_cast<IndexTag*>(list_next(&index->tags, t)))
      known = std::strcmp(t->name, probe.name) == 0;
    if (!known) {
      IndexTag* tag = new_tag(index);
      if (!tag) {
        r = engine_error(index->settings, ERR_MEMORY, index->file.name);
        break;
      }
      std::memcpy(tag->name, probe.name, sizeof tag->name);
      tag->header_offset = tag_recno(dir);
      if (read_header(index, tag->header_offset, tag->header) != 0 || tag->header.root <= 0 ||
          tag->header.key_length > CDX_MAX_KEY) {
        if (!engine_failed(index->settings)) fail(index, ERR_INDEX_FILE);
        delete tag;
        r = -1;
        break;
      }
      tag->root = tag->header.root;
      if (index->tag_setup(tag) != 0) {
        cdx_tag_release_exprs(tag);
        delete tag;
        r = -1;
        break;
      }
      list_add(&index->tags, tag);
    }
    if (tag_skip(dir, 1) != 1) break;
  }
  index->locked = was_locked;
  tag_drop_path(dir);
  if (own_lock) hold_shared(index, false);
  if (r < 0 || engine_failed(index->settings)) return -1;
  index->directory_length = length;
  return 0;
}

}  // namespace

// Walks the directory for tags this process does not know yet and appends them
// to the tag list, set up for this table. Tags are only ever added at the end
// of the file, so an index file that has not grown has none.
int index_pick_up_tags(IndexFile* index) {
  if (!index || engine_failed(index->settings)) return -1;
  if (!index->compound || !index->directory || !index->tag_setup || index->file.exclusive) return 0;
  struct stat st {};
  if (::fstat(index->file.fd, &st) != 0)
    return engine_system_error(index->settings, ERR_LENGTH, index->file.name);
  return pick_up_tags_of_size(index, st.st_size);
}

int index_refresh(IndexFile* index, int reposition, int accept) {
  if (!index || engine_failed(index->settings)) return -1;
  if (index_is_locked(index) || index->read_locked) return 0;
  uint32_t version;
  int32_t free_head, root;
  if (read_prefix(index, version, free_head, root) != 0) return -1;
  if (version == index->last_version) return 0;
  (void)accept;  // the cache is emptied either way, so the new counter is always taken
  index->last_version = index->version = version;
  index->free_head = free_head;
  std::vector<SavedPosition> saved;
  if (reposition) {
    for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
         t = static_cast<IndexTag*>(list_next(&index->tags, t))) {
      if (t->path.empty()) continue;
      SavedPosition s{t, tag_at_end(t), {}, 0};
      if (!s.past_end) {
        const uint8_t* k = tag_current_key(t);
        s.key.assign(k, k + tag_key_length(t));
        s.recno = static_cast<uint32_t>(tag_recno(t));
      }
      saved.push_back(std::move(s));
    }
  }
  forget_everything(index);
  for (auto& s : saved) {
    int r = s.past_end ? tag_go_eof(s.tag) : tag_position_on(s.tag, s.key.data(), s.recno);
    if (r < 0) return -1;
  }
  // index_lock picks the new tags up itself once it holds the lock.
  if (!index->taking_lock && index_pick_up_tags(index) != 0) return -1;
  return 0;
}

void index_abandon_change(IndexFile* index) {
  // The nodes the change held back are half of it, and those of the session's earlier
  // changes go with them: the keys are out of step with the table until a rebuild.
  forget_everything(index);
  index_touch(index);
  index_mark_rebuild(index);
}

int index_lock(IndexFile* index) {
  if (!index || engine_failed(index->settings)) return -1;
  if (index->locked || index->file.exclusive) return 0;
  int r = file_lock(&index->file, CDX_LOCK_OFFSET, 1);
  if (r != 0) return r;
  int64_t length = file_length(&index->file);
  // The length as the disk has it (not the block cache's), so it serves the steps below
  // too: nobody else changes the file while we hold its lock.
  const bool disk_length = length >= 0 && !(index->file.cached && index->file.cached_length >= 0);
  if (length >= CDX_HEADER_SIZE) {  // a file being created has no header yet
    uint32_t version;
    int32_t free_head, root;
    if (read_prefix(index, version, free_head, root) != 0) {
      file_unlock(&index->file, CDX_LOCK_OFFSET, 1);
      return -1;
    }
    if (version != index->last_version) {
      // Another process changed the file: keep the positions, re-read the nodes.
      index->taking_lock = true;
      index_refresh(index, 1, 1);
      index->taking_lock = false;
    }
    index->free_head = free_head;
    index->last_version = index->version = version;
  }
  index->next_free = page_end(disk_length ? length : file_length(&index->file));
  index->locked = 1;
  index->written_in_part = 0;
  // Every key written under the lock reaches every tag, also those just added elsewhere.
  if ((disk_length ? pick_up_tags_of_size(index, length) : index_pick_up_tags(index)) != 0) {
    index->locked = 0;
    file_unlock(&index->file, CDX_LOCK_OFFSET, 1);
    return -1;
  }
  return 0;
}

int index_unlock(IndexFile* index) {
  if (!index) return -1;
  if (!index->locked) return 0;
  // The lock goes whatever the write of the held-back change does; a change that an
  // earlier failure kept from being written (the error was set) is dropped too.
  int result = 0;
  if (index_write_tags(index) != 0) {
    if (index->cache.held_count() > 0 || index->version != index->last_version)
      drop_unwritten_change(index);
    result = -1;
  }
  // A marked change whose record was never settled keeps its mark.
  index_keep_change_mark(index);
  index->locked = 0;
  index->written_in_part = 0;
  const ErrorCode kept = engine_set_error(index->settings, 0);
  if (file_unlock(&index->file, CDX_LOCK_OFFSET, 1) != 0) result = -1;
  if (kept != 0) index->settings->error = kept;
  return result;
}

// A shared lock on the index byte: no writer changes the file while it is held.
int cdx_read_lock(IndexFile* index, bool on) {
  if (index->file.exclusive || index->locked) return 0;
  // The wait follows lock_tries like every other lock wait.
  const int r = on ? file_read_lock(&index->file, CDX_LOCK_OFFSET, 1)
                   : file_read_unlock(&index->file, CDX_LOCK_OFFSET, 1);
  if (r < 0) return -1;
  if (r != 0) return fail(index, ERR_LOCK);
  index->read_locked = on ? 1 : 0;
  if (on) {
    uint32_t version;
    int32_t free_head, root;
    int result = read_prefix(index, version, free_head, root);
    if (result == 0) {
      index->last_version = index->version = version;
      index->free_head = free_head;
      forget_everything(index);
      result = index_pick_up_tags(index);
    }
    if (result != 0) {
      // A failed start lets go again: a shared lock kept would hold off every writer, and
      // a handle marked as reading under it would never look at the counter again.
      index->read_locked = 0;
      file_read_unlock(&index->file, CDX_LOCK_OFFSET, 1);
      return -1;
    }
  }
  return 0;
}

namespace {

// Room for one more node in the node cache: a quarter of it is given up,
// leaves before interior nodes (every descent passes the few interior ones).
// Held-back nodes stay until they are written; when they fill half the cache
// they are written first.
int make_room(IndexFile* index) {
  auto& cache = index->cache;
  if (cache.size() < index->cache_limit) return 0;
  if (cache.held_count() * 2 >= index->cache_limit && index_flush_nodes(index) != 0) return -1;
  cache.shrink(index->cache_limit * 3 / 4);
  if (cache.size() >= index->cache_limit) {
    if (index_flush_nodes(index) != 0) return -1;
    cache.shrink(index->cache_limit * 3 / 4);
  }
  // What is left is pinned by the tags' paths (a few nodes per tag): the cache holds
  // them beyond its limit until the paths move on.
  return 0;
}

}  // namespace

// The page of the node at `offset` as the file holds it: 0, -1 on a read error, or
// CDX_STALE for an offset that is no node's or lies past the file's end.
static int read_node_page(IndexFile* index, int32_t offset, uint8_t* page) {
  if (offset < CDX_PAGE || offset % CDX_PAGE != 0) return CDX_STALE;
  if (index_is_locked(index)) {
    // The file's end is known while it is locked or exclusive.
    if (static_cast<int64_t>(offset) + CDX_PAGE > index->next_free) return CDX_STALE;
    return file_read(&index->file, offset, page, CDX_PAGE) != 0 ? -1 : 0;
  }
  // Unlocked, a node beyond the end (another process cut the file) reads short.
  const size_t got = file_read_some(&index->file, offset, page, CDX_PAGE);
  if (engine_failed(index->settings)) return -1;
  return got != CDX_PAGE ? CDX_STALE : 0;
}

// How many leaf pages a shared file keeps: none while its reads come from its mapping
// (a page there costs no system call, and the system's copy is every process's).
static size_t page_limit(const IndexFile* index) {
  return file_reads_mapped(&index->file) ? 0 : index->page_limit;
}

int index_pin_node(IndexFile* index, IndexTag* tag, int32_t offset, CdxNode*& out, CdxNode* own,
                   uint8_t* leaf_page) {
  CdxNode* cached = index->cache.find_for_walk(offset);
  if (cached && cached->key_length == tag_key_length(tag)) {
    index->cache.pin(offset);
    out = cached;
    return 0;
  }
  if (cached && index->cache.pinned(offset)) return CDX_STALE;  // another tag's node
  uint8_t page[CDX_PAGE];
  const uint8_t* kept = own && !cached ? index->cache.find_page(offset) : nullptr;
  // A walk that asks for a leaf's page has the node read straight there: most nodes it
  // reads past the cache are leaves (an interior node is copied back out of it).
  const bool into_leaf_page = leaf_page && own && !cached && !index->file.exclusive;
  uint8_t* read_into = into_leaf_page ? leaf_page : page;
  if (!kept) {
    if (const int r = read_node_page(index, offset, read_into); r != 0) return r;
  }
  const uint8_t* image = kept ? kept : read_into;
  ++index->nodes_decoded;
  if (own && !cached && !index->file.exclusive && (get_le16(image) & CDX_ATTR_LEAF) != 0) {
    // A shared file's leaf read by a walk is decoded into the walker's own node: the
    // node cache holds the few interior nodes every walk passes and the leaves that
    // changes hold back, and the leaf's page is kept undecoded (bounded) to spare the
    // system call next time. (An exclusive file, read from its mapping, keeps its
    // leaves decoded in the cache: they cost no system call but take memory.)
    if (!kept) index->cache.keep_page(offset, image, page_limit(index));
    if (leaf_page) {
      if (image != leaf_page) std::memcpy(leaf_page, image, CDX_PAGE);
      out = own;
      return CDX_LEAF_PAGE;
    }
    if (cdx_node_decode(image, tag_key_length(tag), tag->pad, *own) != 0) return CDX_STALE;
    own->offset = offset;
    out = own;
    return 0;
  }
  if (image != page) std::memcpy(page, image, sizeof page);
  if (make_room(index) != 0) return -1;
  // Decoded straight into the cache: no copy of the node is made.
  CdxNode& node = index->cache.put(offset);
  if (cdx_node_decode(page, tag_key_length(tag), tag->pad, node) != 0) {
    index->cache.erase(offset);
    return CDX_STALE;
  }
  node.offset = offset;
  node.cursor = 0;
  node.changed = false;
  index->cache.pin(offset);
  out = &node;
  return 0;
}

void index_unpin_node(IndexFile* index, int32_t offset) { index->cache.unpin(offset); }

int index_peek_node(IndexFile* index, IndexTag* tag, int32_t offset, const CdxNode*& out) {
  CdxNode* node = nullptr;
  const int r = index_pin_node(index, tag, offset, node);
  if (r != 0) return r;
  index->cache.unpin(offset);
  out = node;
  return 0;
}

int index_read_node(IndexFile* index, IndexTag* tag, int32_t offset, CdxNode& node) {
  const CdxNode* cached = index->cache.find(offset);
  if (cached && cached->key_length == tag_key_length(tag)) {
    node = *cached;
    node.cursor = 0;
    return 0;
  }
  uint8_t page[CDX_PAGE];
  if (const int r = read_node_page(index, offset, page); r != 0) return r;
  ++index->nodes_decoded;
  if (cdx_node_decode(page, tag_key_length(tag), tag->pad, node) != 0) return CDX_STALE;
  node.offset = offset;
  if (make_room(index) != 0) return -1;
  index->cache.put(offset) = node;
  return 0;
}

int index_read_node_fresh(IndexFile* index, IndexTag* tag, int32_t offset, CdxNode& node) {
  if (offset < CDX_PAGE || offset % CDX_PAGE != 0) return CDX_STALE;
  uint8_t page[CDX_PAGE];
  // Neither the node cache nor a cached block: the page as it is in the file now.
  int8_t& fresh = index->settings->cache.read_fresh;
  const int8_t was_fresh = fresh;
  fresh = 1;
  const size_t got = file_read_some(&index->file, offset, page, sizeof page);
  fresh = was_fresh;
  if (engine_failed(index->settings)) return -1;
  if (got != sizeof page) return CDX_STALE;
  ++index->nodes_decoded;
  if (cdx_node_decode(page, tag_key_length(tag), tag->pad, node) != 0) return CDX_STALE;
  node.offset = offset;
  node.cursor = 0;
  return 0;
}

// A shared file's leaf just written is kept decoded no longer (unless a path points at
// it): its page is kept instead, which a walk decodes.
static bool forget_written_leaf(IndexFile* index, const CdxNode& node, const uint8_t* page) {
  if (index->file.exclusive || !node.is_leaf() || index->cache.pinned(node.offset)) return false;
  const int32_t offset = node.offset;
  index->cache.erase(offset);
  index->cache.keep_page(offset, page, page_limit(index));
  return true;
}

int index_flush_nodes(IndexFile* index) {
  if (index->cache.held_count() == 0) return 0;
  // Records before the keys that point at them.
  if (index->table && file_write_held(&index->table->file) != 0) return -1;
  uint8_t page[CDX_PAGE];
  for (auto [offset, pad] : index->cache.held_in_order()) {
    CdxNode* node = index->cache.find(offset);
    if (!node) continue;
    if (!cdx_node_encode(*node, pad, page)) return fail(index, ERR_INDEX_FILE);
    if (file_write(&index->file, offset, page, sizeof page) != 0) return -1;
    if (index_is_locked(index)) ++index->written_in_part;
    node->changed = false;
    index->cache.release(offset);
    forget_written_leaf(index, *node, page);
  }
  return 0;
}

int index_write_node(IndexFile* index, IndexTag* tag, CdxNode& node, bool now) {
  if (node.offset < CDX_PAGE || node.offset % CDX_PAGE) return fail(index, ERR_INDEX_FILE);
  if (!cdx_node_fits(node, tag->pad)) return fail(index, ERR_INDEX_FILE);
  // Make room first: a flush must never see this node's offset without its image.
  if (!now && make_room(index) != 0) return -1;
  ++index->node_changes;
  if (now || !index_is_locked(index)) {
    uint8_t page[CDX_PAGE];
    if (!cdx_node_encode(node, tag->pad, page)) return fail(index, ERR_INDEX_FILE);
    if (file_write(&index->file, node.offset, page, sizeof page) != 0) return -1;
    if (index_is_locked(index)) ++index->written_in_part;
    index->cache.release(node.offset);
    node.changed = false;
    if (now) {
      index->cache.erase(node.offset);
      return 0;
    }
    if (forget_written_leaf(index, node, page)) return 0;
  } else {
    index->cache.hold(node.offset, tag->pad);
    node.changed = true;
  }
  CdxNode& cached = index->cache.put(node.offset);
  cached = node;
  cached.cursor = 0;
  return 0;
}

namespace {

// Whether the page at `offset` reads as index_free_node leaves one: the link, then zero
// bytes to its end, and no node of it in this process's cache. A live node never looks
// like that (its header counts keys or marks a leaf, and a leaf's layout fields are set),
// so a free list that leads into live nodes is found before one of them is reused.
int freed_page(IndexFile* index, int32_t offset, int32_t* next) {
  if (index->cache.find(offset) != nullptr || index->cache.held(offset)) return 0;
  uint8_t page[CDX_PAGE];
  if (file_read(&index->file, offset, page, sizeof page) != 0) return -1;
  for (int i = 4; i < CDX_PAGE; ++i)
    if (page[i] != 0) return 0;
  *next = static_cast<int32_t>(get_le32(page));
  return 1;
}

}  // namespace

int32_t index_alloc_node(IndexFile* index) {
  int32_t head = index->free_head;
  if (head != 0) {
    // The free list comes from the file: the head must be a freed page before it is
    // taken, and its link must lead to another place a page can be.
    int32_t next = 0;
    int freed = 0;
    if (head >= CDX_HEADER_SIZE && head % CDX_PAGE == 0 && head + CDX_PAGE <= index->next_free) {
      freed = freed_page(index, head, &next);
      if (freed < 0) return -1;
    }
    if (freed == 1) {
      bool next_ok = next == 0 || (next >= CDX_HEADER_SIZE && next % CDX_PAGE == 0 &&
                                   next + CDX_PAGE <= index->next_free && next != head);
      index->free_head = next_ok ? next : 0;
      index->cache.erase(head);
      index_touch(index);
      return head;
    }
    // A damaged list is dropped: its pages are lost, no node is overwritten.
    index->free_head = 0;
    index_touch(index);
  }
  if (index->next_free + CDX_PAGE > index->size_limit) return fail(index, ERR_INDEX_FULL);
  int32_t offset = static_cast<int32_t>(index->next_free);
  index->next_free += CDX_PAGE;
  index_touch(index);
  return offset;
}

int index_free_node(IndexFile* index, int32_t offset) {
  ++index->node_changes;
  uint8_t page[CDX_PAGE] = {};
  uint32_t head = static_cast<uint32_t>(index->free_head);
  for (int i = 0; i < 4; ++i) page[i] = static_cast<uint8_t>(head >> (8 * i));
  if (file_write(&index->file, offset, page, sizeof page) != 0) return -1;
  index->cache.erase(offset);
  index->free_head = offset;
  index_touch(index);
  return 0;
}

IndexTag* index_find_tag(IndexFile* index, const char* name) {
  if (!index || !name) return nullptr;
  char upper[CDX_NAME_MAX + 1];
  size_t n = 0;
  for (; name[n] && n < CDX_NAME_MAX; ++n)
    upper[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[n])));
  upper[n] = 0;
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t)))
    if (std::strcmp(t->name, upper) == 0) return t;
  return nullptr;
}

TagDef* index_tag_defs(IndexFile* index) {
  if (!index) return nullptr;
  int n = index->tags.count;
  TagDef* defs = new (std::nothrow) TagDef[n + 1]();
  if (!defs) return nullptr;
  int i = 0;
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t)), ++i) {
    defs[i].name = strdup(t->name);
    defs[i].key_expr = strdup(t->header.key_expr.c_str());
    defs[i].filter_expr = strdup(t->header.filter_expr.c_str());
    defs[i].unique = (t->header.options & CDX_OPT_UNIQUE) ? t->dup_action : 0;
    defs[i].descending = t->header.descending ? 10 : 0;
  }
  return defs;
}

void index_tag_defs_free(TagDef* defs) {
  if (!defs) return;
  for (TagDef* d = defs; d->name; ++d) {
    free(const_cast<char*>(d->name));
    free(const_cast<char*>(d->key_expr));
    free(const_cast<char*>(d->filter_expr));
  }
  delete[] defs;
}

// Writes a fresh file: directory and tag headers, one empty root leaf per tag.
IndexFile* index_create_raw(EngineSettings* settings, const char* path, const RawTagSpec* specs,
                            int count) {
  if (engine_failed(settings)) return nullptr;
  DiskFile file{};
  if (file_create(&file, settings, path, 0) != 0) return nullptr;
  std::vector<std::vector<uint8_t>> tags;
  int32_t first_node = CDX_HEADER_SIZE * (count + 1);
  // Directory leaf at first_node, tag leaves after it.
  std::vector<std::pair<std::string, int32_t>> names;
  for (int k = 0; k < count; ++k) {
    std::string name(specs[k].name);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    name.resize(CDX_NAME_MAX, ' ');
    names.emplace_back(name, CDX_HEADER_SIZE * (k + 1));
  }
  std::sort(names.begin(), names.end());
  int result = 0;
  CdxTagHeader dh;
  dh.root = first_node;
  dh.key_length = CDX_NAME_MAX;
  dh.options = CDX_OPT_COMPACT | CDX_OPT_COMPOUND | CDX_OPT_DIRECTORY;
  uint8_t image[CDX_HEADER_SIZE];
  cdx_header_encode(dh, image);
  result |= file_write(&file, 0, image, sizeof image);
  CdxNode dir;
  dir.attr = CDX_ATTR_ROOT | CDX_ATTR_LEAF;
  dir.key_length = CDX_NAME_MAX;
  dir.params = cdx_leaf_params(CDX_NAME_MAX, 0, false);
  for (auto& [name, off] : names)
    dir.insert(dir.count(), reinterpret_cast<const uint8_t*>(name.data()), off, 0);
  uint8_t page[CDX_PAGE];
  if (!cdx_node_encode(dir, ' ', page)) result = -1;
  result |= file_write(&file, first_node, page, sizeof page);
  for (int k = 0; k < count && result == 0; ++k) {
    CdxTagHeader h;
    h.root = first_node + CDX_PAGE * (k + 1);
    h.key_length = static_cast<uint16_t>(specs[k].key_length);
    h.options = CDX_OPT_COMPACT | CDX_OPT_COMPOUND | (specs[k].unique ? CDX_OPT_UNIQUE : 0);
    h.descending = specs[k].descending ? 1 : 0;
    h.key_expr = specs[k].key_expr_text ? specs[k].key_expr_text : specs[k].name;
    cdx_header_encode(h, image);
    result |= file_write(&file, CDX_HEADER_SIZE * (k + 1), image, sizeof image);
    CdxNode leaf;
    leaf.attr = CDX_ATTR_ROOT | CDX_ATTR_LEAF;
    leaf.key_length = specs[k].key_length;
    leaf.params = cdx_leaf_params(specs[k].key_length, 0, false);
    cdx_node_encode(leaf, pad_for(specs[k].key_type), page);
    result |= file_write(&file, h.root, page, sizeof page);
  }
  file_close(&file);
  if (result != 0) {
    file_remove(path);
    return nullptr;
  }
  IndexFile* index = index_open_raw(settings, path);
  if (!index) return nullptr;
  int k = 0;
  for (IndexTag* t = static_cast<IndexTag*>(list_first(&index->tags)); t;
       t = static_cast<IndexTag*>(list_next(&index->tags, t))) {
    for (k = 0; k < count; ++k)
      if (index->directory && t->header_offset == CDX_HEADER_SIZE * (k + 1)) break;
    if (k < count) {
      cdx_tag_set_type(t, specs[k].key_type);
      if (specs[k].unique) t->dup_action = specs[k].unique;
    }
  }
  return index;
}

IndexTag* index_first_tag(IndexFile* index) {
  return index ? static_cast<IndexTag*>(list_first(&index->tags)) : nullptr;
}

IndexTag* index_next_tag(IndexFile* index, IndexTag* tag) {
  return index && tag ? static_cast<IndexTag*>(list_next(&index->tags, tag)) : nullptr;
}

uint64_t index_nodes_decoded(const IndexFile* index) { return index->nodes_decoded; }

const char* tag_name(const IndexTag* tag) { return tag->name; }

char tag_key_type(const IndexTag* tag) { return tag->key_type; }

const char* tag_key_expression(const IndexTag* tag) { return tag->header.key_expr.c_str(); }

IndexFile* tag_index(const IndexTag* tag) { return tag->index; }
