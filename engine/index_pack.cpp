// Pack: copy the live records to a new data file, replace the old one by a
// rename, then rebuild every index file (record numbers have changed). Memo
// blocks stay where they are: the kept records still point at them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/table_impl.h"
#include "engine/cache.h"
#include "engine/dbf_format.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

// Writes header + kept records + 0x1A to `copy`; returns the kept count or -1.
// The copy's header does not mark a production index: until the index has
// been rebuilt for the new record numbers it must not be used (a pack that
// stops in between leaves a table that opens without its index, never one
// whose keys lead to the wrong records). The mark is set again afterwards.
int32_t copy_live_records(Table* t, DiskFile* copy) {
  EngineSettings* s = t->settings;
  const int32_t count = table_reccount(t);
  if (count < 0) return -1;
  std::vector<uint8_t> header(t->header_length);
  if (file_read(&t->file, 0, header.data(), header.size()) != 0) return -1;
  const int32_t length = t->record_length;
  const int32_t per_read = std::max<int32_t>(1, std::max(s->buffer_size, 16384) / length);
  std::vector<char> in(static_cast<size_t>(per_read) * length);
  std::vector<char> out;
  out.reserve(in.size() + 1);
  int64_t offset = t->header_length;
  int32_t kept = 0;
  for (int32_t first = 1; first <= count; first += per_read) {
    int32_t n = std::min(per_read, count - first + 1);
    if (file_read(&t->file, table_record_offset(t, first), in.data(), static_cast<size_t>(n) * length) != 0)
      return -1;
    out.clear();
    for (int32_t i = 0; i < n; ++i) {
      const char* record = in.data() + static_cast<size_t>(i) * length;
      if (record[0] == '*') continue;
      out.insert(out.end(), record, record + length);
      ++kept;
    }
    if (!out.empty() && file_write(copy, offset, out.data(), out.size()) != 0) return -1;
    offset += static_cast<int64_t>(out.size());
  }
  const char end = 0x1A;
  if (file_write(copy, offset, &end, 1) != 0) return -1;
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(kept) >> (8 * i));
  if (header.size() > DBF_PRODUCTION_OFFSET) header[DBF_PRODUCTION_OFFSET] &= ~DBF_FLAG_PRODUCTION;
  if (file_write(copy, 0, header.data(), header.size()) != 0) return -1;
  if (fsync(copy->fd) != 0) return engine_system_error(s, ERR_WRITE, copy->name);
  return kept;
}

std::string directory_of(const char* path) {
  std::string p(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// A pack that stops before the switch gives the table back to shared use.
int share_again(Table* t, int result) {
  ErrorCode saved = engine_set_error(t->settings, 0);
  table_mark_open(t);
  engine_set_error(t->settings, saved);
  return result;
}

}  // namespace

int table_pack(Table* t) {
  if (!t || engine_failed(t->settings)) return -1;
  EngineSettings* s = t->settings;
  // The packed copy replaces the file by name: a process that has the table
  // open would go on writing to the replaced file, so no other may have it.
  int r = table_claim_sole_use(t);
  if (r != 0) return r;
  CachePause pause(s);
  r = table_lock_all(t);
  if (r == 0 && table_flush(t) != 0) r = -1;
  std::string name = t->file.name;
  std::string dir = directory_of(name.c_str());
  DiskFile copy{};
  char copy_name[ENG_PATH_MAX];
  if (r == 0 && temp_file_create_in(&copy, s, dir.empty() ? nullptr : dir.c_str(), copy_name, 0) != 0) r = -1;
  if (r != 0) return share_again(t, r);
  int32_t kept = copy_live_records(t, &copy);
  // The copy becomes the table: the owner, group and mode go with it, or
  // whoever owns the table could no longer open it.
  if (kept >= 0 && file_take_owner(&copy, &t->file, 1) != 0) kept = -1;
  file_close(&copy);
  if (kept < 0) {
    ErrorCode saved = engine_set_error(s, 0);
    file_remove(copy_name);
    engine_set_error(s, saved);
    return share_again(t, -1);
  }
  // The switch: the complete copy takes the table's name in one step.
  if (std::rename(copy_name, name.c_str()) != 0) {
    engine_system_error(s, ERR_RENAME, copy_name);
    file_remove(copy_name);
    return share_again(t, ERR_RENAME);
  }
  // Reopen the data file under its name; the old descriptor's locks went with it.
  const bool was_exclusive = t->file.exclusive;
  const int32_t saved_exclusive = s->exclusive;
  s->exclusive = was_exclusive;
  file_close(&t->file);
  int opened = file_open(&t->file, s, name.c_str(), 1);
  s->exclusive = saved_exclusive;
  if (opened != 0) return opened < 0 ? opened : -1;
  if (table_mark_open(t) != 0) return -1;
  if (!was_exclusive && t->file_locked && file_lock(&t->file, LOCK_FILE_OFFSET, LOCK_FILE_LENGTH) != 0)
    return -1;
  t->count = kept;
  t->known_count = kept;
  t->recno = -1;
  t->old_recno = -1;
  t->changed = 0;
  std::memset(t->record, ' ', t->record_length);
  t->eof = t->bof = kept == 0 ? 1 : 0;
  r = table_reindex(t);
  if (table_header_write(t, 1, 1) != 0 && r == 0) r = -1;
  // The rebuilt index is on disk before the table is marked to use it again.
  if (r == 0 && table_has_production(t) && table_commit(t) != 0) r = -1;
  if (r == 0 && table_has_production(t)) r = table_set_production(t, 1);
  return r;
}
