// Pack: copy the live records to a new data file beside the table (the link followed),
// replace the old one by a rename, then build every index file anew beside it and move
// it in (record numbers have changed). Memo blocks stay where they are: the kept records
// still point at them. Where the table's directory takes no new file, the records move
// within the file instead, with the index out of use until it is built anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/file_fault.h"
#include "engine/table_impl.h"
#include "engine/cache.h"
#include "engine/cdx_index_impl.h"
#include "engine/dbf_format.h"
#include "engine/index_replace.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

// Reads the records in stretches and writes the kept ones of each stretch to `to`, from
// the first record's offset on, then the end mark 0x1A after them. Each stretch is read
// whole before its kept records are written, so `to` may be the table's own file (they
// then go at or below where the stretch started, over nothing unread). Returns the kept
// count, or -1; `end` receives the offset of the end mark.
int32_t write_kept_records(Table* t, DiskFile* to, int64_t& end) {
  EngineSettings* s = t->settings;
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  const int32_t length = t->record_length;
  const int32_t per_read = std::max<int32_t>(1, std::max(s->buffer_size, 16384) / length);
  std::vector<char> in(static_cast<size_t>(per_read) * length);
  std::vector<char> out;
  out.reserve(in.size() + 1);
  int64_t offset = t->header_length;
  int32_t kept = 0;
  for (int32_t first = 1; first <= count; first += per_read) {
    int32_t n = std::min(per_read, count - first + 1);
    if (file_read(&t->file, table_record_offset(t, first), in.data(),
                  static_cast<size_t>(n) * length) != 0)
      return -1;
    out.clear();
    for (int32_t i = 0; i < n; ++i) {
      const char* record = in.data() + static_cast<size_t>(i) * length;
      if (record[0] == '*') continue;
      out.insert(out.end(), record, record + length);
      ++kept;
    }
    if (!out.empty() && file_write(to, offset, out.data(), out.size()) != 0) return -1;
    offset += static_cast<int64_t>(out.size());
  }
  const char mark = 0x1A;
  if (file_write(to, offset, &mark, 1) != 0) return -1;
  end = offset;
  return kept;
}

// Writes header + kept records + 0x1A to `copy`; returns the kept count or -1.
// The copy's header does not mark a production index: until the index has
// been rebuilt for the new record numbers it must not be used (a pack that
// stops in between leaves a table that opens without its index, never one
// whose keys lead to the wrong records). The mark is set again afterwards.
int32_t copy_live_records(Table* t, DiskFile* copy) {
  std::vector<uint8_t> header(t->header_length);
  if (file_read(&t->file, 0, header.data(), header.size()) != 0) return -1;
  int64_t end = 0;
  const int32_t kept = write_kept_records(t, copy, end);
  if (kept < 0) return -1;
  for (int i = 0; i < 4; ++i)
    header[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(kept) >> (8 * i));
  if (header.size() > DBF_PRODUCTION_OFFSET) header[DBF_PRODUCTION_OFFSET] &= ~DBF_FLAG_PRODUCTION;
  if (file_write(copy, 0, header.data(), header.size()) != 0) return -1;
  if (file_commit(copy) != 0) return -1;
  return kept;
}

// Moves the kept records down within the file itself (the fallback where no new file can
// be made beside the table): a stop in between leaves some kept records twice (see the
// tools' README). Returns the kept count or -1.
int32_t compact_in_place(Table* t) {
  int64_t end = 0;
  const int32_t kept = write_kept_records(t, &t->file, end);
  if (kept < 0 || file_set_length(&t->file, end + 1) != 0) return -1;
  t->count = kept;
  t->known_count = kept;
  if (table_header_write(t, 1, 1) != 0 || file_commit(&t->file) != 0) return -1;
  return kept;
}

// A pack that stops before the switch gives the table back to shared use.
int share_again(Table* t, int result) {
  ErrorCode saved = engine_set_error(t->settings, 0);
  table_mark_open(t);
  engine_set_error(t->settings, saved);
  return result;
}

// An index file to build anew for the packed records: its name and its tags.
struct IndexToBuild {
  std::string path;
  TagDef* defs = nullptr;
};

struct IndexesToBuild {
  std::vector<IndexToBuild> items;
  ~IndexesToBuild() {
    for (IndexToBuild& item : items) index_tag_defs_free(item.defs);
  }
};

int note_indexes(Table* t, IndexesToBuild& out) {
  for (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)); index;
       index = static_cast<IndexFile*>(list_next(&t->indexes, index))) {
    IndexToBuild item;
    // The production index has no name of its own in its directory tag.
    item.path = index->directory && index->directory->name[0] == 0 ? table_production_path(t)
                                                                   : std::string(index->file.name);
    item.defs = index_tag_defs(index);
    if (!item.defs) return engine_error(t->settings, ERR_MEMORY, index->file.name);
    out.items.push_back(std::move(item));
  }
  return 0;
}

// The old index files no longer fit the records: they are closed, and built anew beside.
int build_indexes_anew(Table* t, const IndexesToBuild& indexes) {
  int r = 0;
  while (IndexFile* index = static_cast<IndexFile*>(list_first(&t->indexes)))
    if (index_close(index) != 0) r = -1;
  if (r != 0) return -1;
  for (const IndexToBuild& item : indexes.items) {
    if (index_build_beside(t, item.path.c_str(), item.defs)) continue;
    const ErrorCode e = engine_get_error(t->settings);
    return e > 0 ? e : -1;
  }
  return 0;
}

// The packed copy beside the table takes its name (the link followed). Returns the kept
// count, or a negative result; `switched` tells whether the copy took the name (before
// that the table is as it was).
int32_t pack_by_copy(Table* t, const std::string& real, bool& switched) {
  EngineSettings* s = t->settings;
  DiskFile copy{};
  char copy_name[ENG_PATH_MAX];
  if (temp_file_create_in(&copy, s, file_directory(real).c_str(), copy_name, 0) != 0) return -1;
  int32_t kept = copy_live_records(t, &copy);
  // The copy becomes the table: the owner, group and mode go with it, or
  // whoever owns the table could no longer open it.
  if (kept >= 0 && file_take_owner(&copy, &t->file, 1) != 0) kept = -1;
  file_close(&copy);
  // The switch: the complete copy takes the table's name in one step.
  if (kept >= 0 && (file_fault_rename(real.c_str()) || std::rename(copy_name, real.c_str()) != 0)) {
    engine_system_error(s, ERR_RENAME, copy_name);
    kept = ERR_RENAME;
  }
  if (kept < 0) {
    ErrorCode saved = engine_set_error(s, 0);
    file_remove(copy_name);
    engine_set_error(s, saved);
  }
  temp_name_forget(copy_name);
  if (kept < 0) return kept;
  switched = true;
  file_sync_path(file_directory(real).c_str());
  // Reopen the data file under its name; the old descriptor's locks went with it.
  const bool was_exclusive = t->file.exclusive;
  const int32_t saved_exclusive = s->exclusive;
  s->exclusive = was_exclusive;
  std::string name = t->file.name;
  file_close(&t->file);
  int opened = file_open(&t->file, s, name.c_str(), 1);
  s->exclusive = saved_exclusive;
  if (opened != 0) return opened < 0 ? opened : -1;
  t->production = static_cast<int8_t>(t->production & ~DBF_FLAG_PRODUCTION);
  if (table_mark_open(t) != 0) return -1;
  if (!was_exclusive && t->file_locked &&
      file_lock(&t->file, LOCK_FILE_OFFSET, LOCK_FILE_LENGTH) != 0)
    return -1;
  return kept;
}

}  // namespace

int table_pack(Table* t) {
  if (!t || engine_failed(t->settings)) return -1;
  EngineSettings* s = t->settings;
  // The packed copy replaces the file by name: a process that has the table open
  // would go on writing to the replaced file, so no other may have it.
  int r = table_claim_sole_use(t);
  if (r != 0) return r;
  CachePause pause(s);
  r = table_lock_all(t);
  if (r == 0 && table_flush(t) != 0) r = -1;
  IndexesToBuild indexes;
  if (r == 0) r = note_indexes(t, indexes);
  if (r != 0) return share_again(t, r);
  const std::string real = file_real_path(t->file.name);
  int32_t kept;
  if (faccessat(AT_FDCWD, file_directory(real).c_str(), W_OK, AT_EACCESS) == 0) {
    bool switched = false;
    kept = pack_by_copy(t, real, switched);
    if (kept < 0) return switched ? kept : share_again(t, kept);
  } else {
    // No new file can be made beside the table: the records move within the file, with
    // the index out of use (header unmarked, on disk) until it has been built anew.
    if (table_has_production(t) && (table_set_production(t, 0) != 0 || file_commit(&t->file) != 0))
      return share_again(t, -1);
    kept = compact_in_place(t);
    if (kept < 0) return -1;
  }
  t->count = kept;
  t->known_count = kept;
  t->recno = -1;
  t->old_recno = -1;
  t->changed = 0;
  std::memset(t->record, ' ', t->record_length);
  t->eof = t->bof = kept == 0 ? 1 : 0;
  r = build_indexes_anew(t, indexes);
  if (table_header_write(t, 1, 1) != 0 && r == 0) r = -1;
  if (r == 0 && table_commit(t) != 0) r = -1;
  return r;
}
