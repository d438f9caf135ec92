// Index files of a Table: open, create, close, reindex, adding tags, tag
// selection and the evaluation of a tag's key and filter for a record.
#include "engine/table_impl.h"
#include "engine/index_table.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cache.h"
#include "engine/cdx_build.h"
#include "engine/cdx_tree_internal.h"
#include "engine/expr.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

// Maps the compiled expression's result type to the one-letter key type stored with the tag:
// character to 'C', numeric text and doubles to 'N', date text and day numbers to 'D', logical to
// 'L'. Any other type gives 0, which compile_tag reports as ERR_INFO.
char key_type_of(int expr_type) {
  switch (expr_type) {
    case EXPR_CHAR:
      return 'C';
    case EXPR_NUMTEXT:
    case EXPR_DOUBLE:
      return 'N';
    case EXPR_DATETEXT:
    case EXPR_DAYNUM:
      return 'D';
    case EXPR_LOGICAL:
      return 'L';
    default:
      return 0;
  }
}

// Compiles the tag's key (and filter) against the table and installs its key type.
int compile_tag(IndexTag* tag, Table* table, bool check_stored_length) {
  EngineSettings* s = tag->settings;
  const std::string& key_text = tag->header.key_expr;
  const std::string& filter_text = tag->header.filter_expr;
  // A tag needs key text, and both texts must be shorter than CDX_MAX_EXPR; otherwise the index
  // file is named in the error.
  if (key_text.empty() || key_text.size() >= CDX_MAX_EXPR || filter_text.size() >= CDX_MAX_EXPR)
    return engine_error(s, ERR_INDEX_FILE, tag->index->file.name);
  tag->key_expr = expr_compile(table, key_text.c_str());
  if (!tag->key_expr)
    return engine_failed(s) ? -1 : engine_error(s, ERR_INDEX_FILE, key_text.c_str());
  int32_t length = expr_key_check(tag->key_expr);
  if (length <= 0) return -1;
  char type = key_type_of(expr_type(tag->key_expr));
  if (!type) return engine_error(s, ERR_INFO, key_text.c_str());
  // Tags read from a file (setup_opened_tag) must compile to the key length stored in their
  // header, else the file is reported. New tags from tag_from_def skip the check and take the
  // compiled length.
  if (check_stored_length && length != tag->header.key_length)
    return engine_error(s, ERR_INDEX_FILE, tag->index->file.name);
  tag->header.key_length = static_cast<uint16_t>(length);
  cdx_tag_set_type(tag, type);
  if (!filter_text.empty()) {
    tag->filter_expr = expr_compile(table, filter_text.c_str());
    if (!tag->filter_expr)
      return engine_failed(s) ? -1 : engine_error(s, ERR_INDEX_FILE, filter_text.c_str());
    // A filter is only accepted when it yields a logical value, since tag_filter_passes reads it
    // as true or false.
    if (expr_type(tag->filter_expr) != EXPR_LOGICAL)
      return engine_error(s, ERR_INDEX_FILE, tag->index->file.name);
  }
  return 0;
}

// Per-tag hook for cdx_open_file and for index->tag_setup: it compiles against the index's own
// table and checks the stored key length.
int setup_opened_tag(IndexTag* tag) { return compile_tag(tag, tag->index->table, true); }

// The index path: the table's path with "cdx" (production), or the given
// path with "cdx" when it has no extension.
bool index_path(Table* t, const char* path, char* out, size_t size) {
  const char* source = path ? path : t->file.name;
  // A source whose copy reaches size - 1 characters is refused, as is a table with no file name
  // when no path is given.
  if (!source || bounded_copy(out, source, size) >= size - 1) return false;
  // The last argument is 1 only for the table's own path, so its extension gives way to "cdx"; a
  // caller's path keeps any extension it has.
  return file_set_extension(out, size, "cdx", path ? 0 : 1) == 0;
}

// Whether `name` is the table's production index (its own path with "cdx").
bool is_production_path(Table* t, const char* name) {
  // The production path is worked out afresh on each call. The comparison is byte for byte, so
  // another spelling of the same file does not count as production.
  char production[ENG_PATH_MAX];
  return index_path(t, nullptr, production, sizeof production) &&
         std::strcmp(production, name) == 0;
}

// Carries the table through the void* context of cdx_rebuild and cdx_append_tag to collect_keys.
struct CollectContext {
  Table* table;
};

// Reads every record once into the table's record buffer and puts the keys
// of those that pass the filter. The caller's record buffer is kept.
int collect_keys(IndexTag* tag, KeySorter* sorter, void* context) {
  Table* t = static_cast<CollectContext*>(context)->table;
  EngineSettings* s = t->settings;
  int32_t count = table_reccount(t);
  if (count < 0) return -1;
  const int32_t length = t->record_length;
  // The record buffer and record number are restored after the loop, on failure as well, because
  // every failure only breaks out of it.
  std::vector<char> saved(t->record, t->record + length);
  const int32_t saved_recno = t->recno;
  if (sorter_expect(sorter, static_cast<size_t>(count)) != 0) return -1;
  // Records per bulk read: the sort buffer size (at least 1024) times 16, divided by the record
  // length, and never less than one. Example: a buffer size of 4096 and a record length of 200
  // give 65536 / 200 = 327 records, read into 65400 bytes.
  const int32_t per_read = std::max<int32_t>(1, std::max(s->sort_buffer_size, 1024) * 16 / length);
  std::vector<char> buffer(static_cast<size_t>(per_read) * length);
  // A key that is one character field as it stands (and no filter) is taken straight out
  // of the records read, without the record buffer and the evaluator.
  const int32_t lone = tag->filter_expr ? -1 : expr_lone_char_field(tag->key_expr);
  // The direct path is only used when the field's bytes lie wholly inside a record. Example:
  // offset 10, key length 20 and record length 100 qualify, since 30 <= 100.
  const bool direct = lone >= 0 && lone + tag_key_length(tag) <= length;
  int result = 0;
  for (int32_t first = 1; first <= count && result == 0; first += per_read) {
    // The last batch may be shorter. With 1000 records and 327 per read, batches start at 1, 328,
    // 655 and 982, and the last takes 19 records.
    int32_t n = std::min(per_read, count - first + 1);
    size_t want = static_cast<size_t>(n) * length;
    size_t got = file_read_some(&t->file, table_record_offset(t, first), buffer.data(), want);
    // A short read is reported as ERR_READ unless an error is already recorded.
    if (got != want) {
      result = engine_failed(s) ? -1 : engine_error(s, ERR_READ, t->file.name);
      break;
    }
    if (direct) {
      tag->filter_seen = 1;
      // Points at the field inside the first record of the batch and steps one record length per
      // record. The record number passed is first + i.
      const auto* at = reinterpret_cast<const uint8_t*>(buffer.data()) + lone;
      for (int32_t i = 0; i < n && result == 0; ++i, at += length)
        if (sorter_put(sorter, static_cast<uint32_t>(first + i), at) != 0) result = -1;
      continue;
    }
    for (int32_t i = 0; i < n; ++i) {
      // Memo fields not changed in memory are marked to load again, so the evaluator reads this
      // record's memos and not those of the record before.
      std::memcpy(t->record, buffer.data() + static_cast<size_t>(i) * length, length);
      t->recno = first + i;
      for (int32_t m = 0; m < t->memo_count; ++m)
        if (!t->memos[m].changed) t->memos[m].must_load = 1;
      int pass = tag_filter_passes(tag);
      if (pass < 0) {
        result = -1;
        break;
      }
      if (!pass) continue;
      tag->filter_seen = 1;
      const char* key;
      if (tag_eval_key(tag, &key) < 0) {
        result = -1;
        break;
      }
      // The key comes from tag_eval_key, which has already checked that its length equals the
      // tag's key length.
      if (sorter_put(sorter, static_cast<uint32_t>(first + i),
                     reinterpret_cast<const uint8_t*>(key)) != 0) {
        result = -1;
        break;
      }
    }
  }
  std::memcpy(t->record, saved.data(), length);
  t->recno = saved_recno;
  // The memos are marked again, so the caller's restored record reloads its own memo values.
  for (int32_t m = 0; m < t->memo_count; ++m)
    if (!t->memos[m].changed) t->memos[m].must_load = 1;
  return result;
}

uint32_t record_count_hint(Table* t) {
  int32_t n = table_reccount(t);
  // A failed count (negative) and an empty table both give a hint of 0.
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int rebuild(IndexFile* index) {
  CollectContext context{index->table};
  index->record_count_hint = record_count_hint(index->table);
  return cdx_rebuild(index, index->record_count_hint, collect_keys, &context);
}

// Builds an unlisted tag from a definition. The name must be 1 to 64 characters, and key and
// filter text, with their terminator, must fit CDX_MAX_EXPR.
IndexTag* tag_from_def(IndexFile* index, const TagDef& def) {
  EngineSettings* s = index->settings;
  if (!def.name || !def.name[0] || std::strlen(def.name) > 64 || !def.key_expr ||
      std::strlen(def.key_expr) + 1 > CDX_MAX_EXPR ||
      (def.filter_expr && std::strlen(def.filter_expr) + 1 > CDX_MAX_EXPR)) {
    engine_error(s, ERR_INDEX_FILE, def.name);
    return nullptr;
  }
  // 'C' is only provisional: compile_tag installs the real type through cdx_tag_set_type.
  IndexTag* tag = cdx_tag_new(index, def.name, 'C', 0);
  if (!tag) {
    engine_error(s, ERR_MEMORY, def.name);
    return nullptr;
  }
  tag->header.options = CDX_OPT_COMPACT | CDX_OPT_COMPOUND;
  if (def.unique) {
    tag->header.options |= CDX_OPT_UNIQUE;
    // dup_action takes the caller's nonzero unique value as it is.
    tag->dup_action = def.unique;
  }
  tag->header.descending = def.descending ? 1 : 0;
  tag->header.key_expr = def.key_expr;
  // An empty filter text counts as no filter, and the filter option stays off.
  if (def.filter_expr && def.filter_expr[0]) {
    tag->header.options |= CDX_OPT_FILTER;
    tag->header.filter_expr = def.filter_expr;
  }
  // On a failed compile, the expressions are freed before the tag is deleted, so nothing compiled
  // for it remains.
  if (compile_tag(tag, index->table, false) != 0) {
    cdx_tag_release_exprs(tag);
    delete tag;
    return nullptr;
  }
  return tag;
}

}  // namespace

void cdx_tag_release_exprs(IndexTag* tag) {
  if (tag->key_expr) expr_free(tag->key_expr);
  if (tag->filter_expr) expr_free(tag->filter_expr);
  // Pointers are nulled, so a second call frees nothing.
  tag->key_expr = tag->filter_expr = nullptr;
}

int32_t tag_eval_key(IndexTag* tag, const char** key) {
  if (!tag->key_expr) return -1;
  int32_t length = expr_eval_key(tag->key_expr, key);
  if (length < 0) return -1;
  // A key whose length differs from the tag's is reported as an index file error rather than
  // returned.
  if (length != tag_key_length(tag))
    return engine_error(tag->settings, ERR_INDEX_FILE, tag->index->file.name);
  return length;
}

int tag_filter_passes(IndexTag* tag) {
  // A tag without a filter lets every record pass.
  if (!tag->filter_expr) return 1;
  return expr_eval_logical(tag->filter_expr);
}

IndexFile* index_open(Table* t, const char* path) {
  if (!t || engine_failed(t->settings)) return nullptr;
  char name[ENG_PATH_MAX];
  if (!index_path(t, path, name, sizeof name)) {
    engine_error(t->settings, ERR_OPEN, path);
    return nullptr;
  }
  // Each tag found in the file is compiled by setup_opened_tag as it is read.
  IndexFile* index = cdx_open_file(t->settings, t, name, setup_opened_tag);
  if (!index) return nullptr;
  // An index marked for a rebuild is opened only where nobody else works on the table
  // (the reindex and pack tools, which rebuild it). A mark that a writer puts on for the
  // moment of one record write is gone once it lets the file go.
  if (index->needs_rebuild && !t->file.exclusive) index->needs_rebuild = index_mark_stands(index);
  if (index->needs_rebuild && !t->file.exclusive) {
    cdx_close_file(index);
    engine_error(t->settings, ERR_INDEX_REBUILD, name);
    return nullptr;
  }
  index->record_count_hint = record_count_hint(t);
  if (is_production_path(t, name))
    index->directory->name[0] = 0;  // the production index has no file name of its own
  // The file goes to the end of the table's list; the tag selection is left as it was.
  list_add(&t->indexes, index);
  return index;
}

int index_close(IndexFile* index) {
  if (!index) return 0;
  Table* t = index->table;
  if (t) {
    // The selection is cleared before removal. If the file were simply unlinked, the list would
    // move its current item to the previous file.
    if (t->indexes.current == &index->link) t->indexes.current = nullptr;
    list_remove(&t->indexes, index);
  }
  return cdx_close_file(index);
}

IndexFile* index_create(Table* t, const char* path, const TagDef* defs) {
  if (!t || engine_failed(t->settings)) return nullptr;
  EngineSettings* s = t->settings;
  char name[ENG_PATH_MAX];
  if (!index_path(t, path, name, sizeof name)) {
    engine_error(s, ERR_CREATE, path);
    return nullptr;
  }
  CachePause pause(s);
  // The whole-file lock is released on every exit only when this call took it; a lock the caller
  // already held stays.
  const bool had_file_lock = table_is_file_locked(t);
  if (table_lock_file(t) != 0) return nullptr;
  struct FileLockScope {
    Table* t;
    bool keep;
    ~FileLockScope() {
      if (!keep) table_unlock_file(t);
    }
  } lock_scope{t, had_file_lock};
  IndexFile* index = new (std::nothrow) IndexFile();
  if (!index) {
    engine_error(s, ERR_MEMORY, name);
    return nullptr;
  }
  index->settings = s;
  index->table = t;
  index->compound = true;
  index->tag_setup = setup_opened_tag;
  if (file_create(&index->file, s, name, 1) != 0) {
    delete index;
    return nullptr;
  }
  if (index->file.exclusive) index->cache.remember_keys();
  // From here on a failure removes the partial file.
  auto abandon = [&]() -> IndexFile* {
    // The error is cleared so that close and remove can run, and the first error is put back
    // afterwards.
    ErrorCode saved = engine_set_error(s, 0);
    cdx_close_file(index);
    file_remove(name);
    engine_set_error(s, saved);
    return nullptr;
  };
  // The index belongs with its table: whoever may use the table may use it.
  if (file_take_owner(&index->file, &t->file, 0) != 0) return abandon();
  IndexTag* dir = cdx_tag_new(index, "", 'C', CDX_NAME_MAX);
  if (!dir) {
    engine_error(s, ERR_MEMORY, name);
    return abandon();
  }
  index->directory = dir;
  dir->header.options = CDX_OPT_COMPACT | CDX_OPT_COMPOUND | CDX_OPT_DIRECTORY;
  // A production index keeps an empty directory name, like one opened by index_open; any other
  // index stores its file's name part.
  const bool production = is_production_path(t, name);
  if (!production) {
    char base[ENG_PATH_MAX];
    file_name_part(base, sizeof base, name, 0, 0);
    bounded_copy(dir->name, base, sizeof dir->name);
  }
  // The definitions end at an entry with a null name; null defs create an index with no tags.
  for (const TagDef* d = defs; d && d->name; ++d) {
    IndexTag* tag = tag_from_def(index, *d);
    if (!tag) return abandon();
    // Duplicate names are refused. The new tag is freed here because it is not on the tag list.
    if (index_find_tag(index, tag->name)) {
      cdx_tag_release_exprs(tag);
      delete tag;
      engine_error(s, ERR_INDEX_FILE, d->name);
      return abandon();
    }
    list_add(&index->tags, tag);
  }
  int r = rebuild(index);
  if (r != 0) {
    // abandon puts back the error it found, so the unique rejection is recorded afterwards for the
    // caller to see.
    if (r == ENG_UNIQUE_REJECT) {
      abandon();
      engine_set_error(s, ENG_UNIQUE_REJECT);
      return nullptr;
    }
    return abandon();
  }
  if (index_unlock(index) != 0) return abandon();
  list_add(&t->indexes, index);
  // When the table cannot be marked as having a production index, the file is unlinked before
  // abandon closes and removes it.
  if (production && table_set_production(t, 1) != 0) {
    list_remove(&t->indexes, index);
    return abandon();
  }
  return index;
}

int table_reindex(Table* t) {
  if (!t || engine_failed(t->settings)) return -1;
  // The file, the memo append byte and all index files are locked before any rebuild. The first
  // failing rebuild ends the loop; negative results become -1.
  int r = table_lock_all(t);
  if (r != 0) return r;
  CachePause pause(t->settings);
  for (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index))) {
    r = rebuild(index);
    if (r != 0) return r < 0 ? -1 : r;
  }
  return 0;
}

int index_add_tag(IndexFile* index, const TagDef* def) {
  if (!index || engine_failed(index->settings)) return -1;
  IndexTag* tag = tag_from_def(index, *def);
  if (!tag) return -1;
  CollectContext context{index->table};
  int r = cdx_append_tag(index, tag, record_count_hint(index->table), collect_keys, &context);
  // A tag that could not be appended is freed; the result, ENG_UNIQUE_REJECT included, is passed
  // on.
  if (r != 0) {
    cdx_tag_release_exprs(tag);
    delete tag;
  }
  return r;
}

int index_add_tags(IndexFile* index, const TagDef* defs) {
  if (!index || engine_failed(index->settings)) return -1;
  index->settings->op_bits |= ENG_OP_REBUILD;
  CachePause pause(index->settings);
  int r = index_lock(index);
  if (r != 0) return r;
  for (const TagDef* d = defs; d && d->name; ++d) {
    // The lookup uses the upper-cased name, cut to CDX_NAME_MAX characters, so "cust" finds an
    // existing "CUST".
    char upper[CDX_NAME_MAX + 1] = {};
    for (int i = 0; i < CDX_NAME_MAX && d->name[i]; ++i)
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(d->name[i])));
    if (index_find_tag(index, upper)) {
      engine_error(index->settings, ERR_INDEX_FILE, d->name);
      return -1;
    }
    r = index_add_tag(index, d);
    // A unique rejection ends the loop with 0 and records the rejection as the error; tags added
    // before it stay.
    if (r == ENG_UNIQUE_REJECT) {
      engine_set_error(index->settings, ENG_UNIQUE_REJECT);
      return 0;
    }
    if (r != 0) return -1;
    // Others learn of the new tag by the changed counter; a file left as it
    // was keeps its counter.
    if (!index->file.exclusive) index_touch(index);
  }
  return 0;
}

// Tag selection: the current item of the table's index list is the file of
// the selected tag; the current item of that file's tag list is the tag.
IndexTag* table_current_tag(Table* t) {
  if (!t || !t->indexes.current) return nullptr;
  // This cast works because each list item starts with its EngineLink, so the link's address is
  // the item's address.
  IndexFile* index = reinterpret_cast<IndexFile*>(t->indexes.current);
  return reinterpret_cast<IndexTag*>(index->tags.current);
}

void table_set_tag(Table* t, IndexTag* tag) {
  if (!t) return;
  // A null tag clears only the table's selection; each file keeps its own current tag.
  if (!tag) {
    t->indexes.current = nullptr;
    return;
  }
  t->indexes.current = &tag->index->link;
  tag->index->tags.current = &tag->link;
}

IndexTag* table_default_tag(Table* t) {
  IndexTag* tag = table_current_tag(t);
  if (tag) return tag;
  // When nothing is selected, this gives the first tag of the first file that has tags, or null.
  return table_next_tag(t, nullptr);
}

// Walks all tags of all files in list order: the next tag in the same file, then the first tag of
// each later file. Example: after a2 in files A(a1, a2), B(no tags), C(c1), B is skipped and c1 is
// returned.
IndexTag* table_next_tag(Table* t, IndexTag* tag) {
  if (!t) return nullptr;
  IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes));
  if (tag) {
    if (auto* next = static_cast<IndexTag*>(list_next(&tag->index->tags, tag))) return next;
    index = static_cast<IndexFile*>(list_next(&t->indexes, tag->index));
  }
  for (; index; index = static_cast<IndexFile*>(list_next(&t->indexes, index)))
    if (auto* first = static_cast<IndexTag*>(list_first(&index->tags))) return first;
  return nullptr;
}

IndexTag* table_find_tag(Table* t, const char* name) {
  if (!t || !name) return nullptr;
  for (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index)))
    if (IndexTag* tag = index_find_tag(index, name)) return tag;
  // Another process may have added the tag since this one last read the directory.
  for (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index))) {
    // A failed refresh returns null without the ERR_TAG_NAME report.
    if (index_refresh(index, 1, 1) != 0 || index_pick_up_tags(index) != 0) return nullptr;
    if (IndexTag* tag = index_find_tag(index, name)) return tag;
  }
  // The missing name is only reported when the settings ask for it.
  if (t->settings->report_tag_name) engine_error(t->settings, ERR_TAG_NAME, name);
  return nullptr;
}

IndexFile* table_index_by_name(Table* t, const char* path) {
  if (!t || !path) return nullptr;
  // A stem keeps the directory, drops an extension only after the last slash, and upper-cases the
  // rest. "data/Orders.cdx" and "DATA/ORDERS" match; "orders" does not match "data/orders.cdx".
  auto stem = [](const char* p) {
    std::string s(p);
    size_t slash = s.rfind('/');
    size_t dot = s.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.resize(dot);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string wanted = stem(path);
  for (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index)))
    if (stem(index->file.name) == wanted) return index;
  return nullptr;
}

namespace {

// Locks one byte, shared or for writing, without waiting.
int lock_open_mark(Table* t, bool exclusive, int64_t mark = TABLE_OPEN_MARK) {
  return file_try_mark(t->file.fd, exclusive, mark);
}

}  // namespace

int table_mark_open(Table* t) {
  // Exclusive opens are marked too: the tools must not replace the file under them.
  if (!t || t->file.fd < 0) return 0;
  // These are per-process fcntl locks, so holding the table twice in one process still takes a
  // single lock on each mark.
  if (lock_open_mark(t, false) == 0 &&
      (!t->file.exclusive || lock_open_mark(t, false, TABLE_EXCLUSIVE_MARK) == 0))
    return 0;
  return engine_system_error(t->settings, ERR_LOCK, t->file.name);
}

int table_claim_shared_use(Table* t) {
  if (!t || t->file.fd < 0) return -1;
  // The write lock is refused while any other process's exclusive open holds its shared lock on
  // this mark.
  return lock_open_mark(t, true, TABLE_EXCLUSIVE_MARK) == 0 ? 0 : ENG_LOCKED;
}

int table_claim_sole_use(Table* t) {
  if (!t || t->file.fd < 0) return -1;
  // Any other process's open holds the shared mark, so this succeeds only when no other process
  // has the table open. This process's own shared lock becomes the write lock.
  return lock_open_mark(t, true) == 0 ? 0 : ENG_LOCKED;
}
