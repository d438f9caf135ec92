// Checkpoints of the transaction log (see tts_checkpoint.h).
//
// Checkpoints exclude each other with an open-file-description lock on the byte of the
// log file after the group sync's leader byte; a record is completed only when it is
// still pending under that lock, so no checkpoint completes a record again after the
// replica shipper marked it replicated. The finisher of an ended connection completes the
// marks of the levels it finished under the same lock.
#include "server/session/tts_checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/settings.h"
#include "engine/file.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "server/base/log.h"
#include "server/base/test_pause.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/session/login.h"
#include "server/packet.h"
#include "server/session/alias_moves.h"
#include "server/session/table_request_util.h"
#include "server/base/tts_log.h"
#include "server/session/tts_cut.h"
#include "server/session/tts_sync.h"

namespace {

// A committed level with pending records, as the log shows it.
struct Level {
  int32_t pid;
  int16_t id;
  int64_t mark;
  bool stamped;  // fully applied
  int64_t stamp;
  std::vector<int64_t> records;      // pending records, the mark first
  std::vector<std::string> aliases;  // of the pending records, each once
};

// Walks the whole records in `got` bytes of the log read at offset `pos` (the log ending
// at `end`), handing each with its offset to `use`, which returns false to stop there. The
// bytes walked (whole records, up to the one `use` stopped at); *torn is set at the end of
// what is written.
template <class Use>
int64_t walk_records(const unsigned char* buf, int64_t got, int64_t pos, int64_t end, bool* torn,
                     Use&& use) {
  int64_t at = 0;
  while (at + TTS_RECORD_SIZE <= got) {
    LogRecord r{};
    tts_decode(buf + at, &r);
    const int64_t here = pos + at;
    if (r.Length < 0 || here + TTS_RECORD_SIZE + r.Length > end) {
      *torn = true;  // the end of what is written
      break;
    }
    if (!use(r, here)) break;
    at += TTS_RECORD_SIZE + r.Length;
  }
  return at;
}

// Collects, out of the whole records in `got` bytes of the log read at offset `pos` (the
// log ending at `end`), the committed levels that still have pending records; `latest`
// carries each (pid, ID)'s latest pending level from one piece to the next. The bytes it
// used (whole records); *torn is set at the end of what is written.
int64_t levels_in(const unsigned char* buf, int64_t got, int64_t pos, int64_t end,
                  std::map<std::pair<int32_t, int16_t>, size_t>& latest, std::vector<Level>* levels,
                  bool* torn) {
  return walk_records(buf, got, pos, end, torn, [&](const LogRecord& r, int64_t here) {
    // A record held for a memo text or a move is no level: its writer releases or voids it.
    if (tts_is_held(r)) return true;
    const std::pair<int32_t, int16_t> key{r.Pid, r.ID};
    if (tts_is_commit_mark(r)) {
      if (r.Mode > 0) {
        latest[key] = levels->size();
        levels->push_back({r.Pid, r.ID, here, tts_has_apply_stamp(r), tts_apply_stamp(r), {}, {}});
      } else {
        latest.erase(key);  // a finished level: later records of (pid, ID) are not its
      }
    }
    if (r.Mode > 0) {
      auto it = latest.find(key);
      if (it != latest.end()) {
        Level& l = (*levels)[it->second];
        // A record logged after the level was applied belongs to a later transaction.
        if (!(l.stamped && here >= l.stamp)) {
          l.records.push_back(here);
          const std::string alias(r.Alias);
          if (std::find(l.aliases.begin(), l.aliases.end(), alias) == l.aliases.end())
            l.aliases.push_back(alias);
        }
      }
    }
    return true;
  });
}

// Reads the log in [from, end) in large pieces, each at most `piece` bytes, and hands
// each to `use(bytes, got, pos)`, which returns the bytes it used (whole records) and
// sets *torn at the end of what is written, or -1 to stop there. 0, or -1 on a read error.
template <class Use>
int read_log_pieces(int fd, int64_t from, int64_t end, size_t piece, Use&& use) {
  std::vector<unsigned char> buf(piece);
  int64_t pos = from;
  while (pos + TTS_RECORD_SIZE <= end) {
    const size_t want = (size_t)std::min<int64_t>((int64_t)buf.size(), end - pos);
    ssize_t got;
    while ((got = pread(fd, buf.data(), want, (off_t)pos)) < 0 && errno == EINTR) {
    }
    if (got < 0) return -1;
    if (got < TTS_RECORD_SIZE) break;
    bool torn = false;
    const int64_t used = use(buf.data(), (int64_t)got, pos, &torn);
    if (used < 0 || torn) break;
    pos += used;
  }
  return 0;
}

int log_end(int fd, int64_t* end) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  *end = st.st_size;
  return 0;
}

// Reads the record headers in [from, end of the log) in large pieces and collects the
// committed levels that still have pending records. 0, or -1 on a read error.
int collect_levels(int fd, int64_t from, std::vector<Level>* levels) {
  int64_t end = 0;
  if (log_end(fd, &end) != 0) return -1;
  std::map<std::pair<int32_t, int16_t>, size_t> latest;  // (pid, ID) -> its latest pending level
  return read_log_pieces(fd, from, end, 256 * 1024,
                         [&](const unsigned char* buf, int64_t got, int64_t pos, bool* torn) {
                           return levels_in(buf, got, pos, end, latest, levels, torn);
                         });
}

// The offset of the first commit mark still pending among the whole records in `got`
// bytes of the log read at `pos` (the log ending at `end`), or 0; *used gets the bytes
// looked at and *torn is set at the end of what is written. A pending level's mark is
// the first of its pending records (its apply stamp lies past it), so this is the mark
// of the earliest level that collect_levels finds with pending records.
int64_t first_pending_mark_in(const unsigned char* buf, int64_t got, int64_t pos, int64_t end,
                              int64_t* used, bool* torn) {
  int64_t found = 0;
  *used = walk_records(buf, got, pos, end, torn, [&](const LogRecord& r, int64_t here) {
    if (r.Mode > 0 && tts_is_commit_mark(r) && !tts_is_held(r)) {
      found = here;
      return false;
    }
    return true;
  });
  return found;
}

// The mark of the earliest level with pending records in [from, end of the log), read
// in pieces up to that mark, or 0; -1 on a read error.
int64_t first_pending_mark(int fd, int64_t from) {
  int64_t end = 0;
  if (log_end(fd, &end) != 0) return -1;
  int64_t found = 0;
  if (read_log_pieces(fd, from, end, 64 * 1024,
                      [&](const unsigned char* buf, int64_t got, int64_t pos, bool* torn) {
                        int64_t used = 0;
                        found = first_pending_mark_in(buf, got, pos, end, &used, torn);
                        return found != 0 ? -1 : used;
                      }) != 0)
    return -1;
  return found;
}

// The log as a checkpoint found it under the log's append semaphore: the bytes from the
// checkpoint start to the end of the log, copied there so that the levels are read out
// of them after the semaphore is given back (commits append and mark meanwhile).
struct LogCopy {
  int64_t from = 0, end = 0;
  std::unique_ptr<unsigned char[]> bytes;  // not cleared first: the read fills it
  int64_t size = 0;
};

// The most a checkpoint copies; a longer stretch (records left pending for long) is read
// under the semaphore as it is.
constexpr int64_t kLogCopyMax = 8 * 1024 * 1024;

// Reads [copy->from, copy->end) of the log into *copy (less at the end of the file). 0,
// or -1 on a read error.
int read_into(int fd, LogCopy* copy) {
  const int64_t want = std::max<int64_t>(0, copy->end - copy->from);
  copy->bytes.reset(new unsigned char[(size_t)want]);
  copy->size = 0;
  while (copy->size < want) {
    const ssize_t got = pread(fd, copy->bytes.get() + copy->size, (size_t)(want - copy->size),
                              (off_t)(copy->from + copy->size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    copy->size += got;
  }
  return 0;
}

// Copies [from, end of the log) into *copy when it is at most kLogCopyMax long. 1 copied,
// 0 too long, -1 on a read error.
int copy_log(int fd, int64_t from, LogCopy* copy) {
  copy->from = from;
  if (log_end(fd, &copy->end) != 0) return -1;
  if (copy->end - from > kLogCopyMax) return 0;
  return read_into(fd, copy) == 0 ? 1 : -1;
}

// The levels with pending records in a copy of the log.
void levels_of_copy(const LogCopy& copy, std::vector<Level>* levels) {
  std::map<std::pair<int32_t, int16_t>, size_t> latest;
  bool torn = false;
  levels_in(copy.bytes.get(), copy.size, copy.from, copy.end, latest, levels, &torn);
}

// A test holds a checkpoint here, after it has given the log's semaphore back and before
// it reads the levels out of its copy of the log, while the file that the variable names
// exists.
TestHold reading_hold{"VEXA_CHECKPOINT_READ_HOLD_FILE"};

void hold_while_reading() {
  static const bool held = getenv(reading_hold.env) && *getenv(reading_hold.env);
  if (!held) return;
  log_printf("Checkpoint of connection %d reads the log\n", conn.slot);
  log_flush();
  test_hold_while_file(reading_hold);
  log_printf("Checkpoint of connection %d has read the log\n", conn.slot);
  log_flush();
}

// The configured path of an alias, or "" when the alias is not known (as the configuration
// has it now: a move's notice may not have reached this connection yet).
std::string alias_path(const std::string& alias) { return current_alias_path(alias); }

// The file that the log's aliases name, each looked up once per checkpoint: aliases of
// one file (two alias lines, a path with "./" or through a symbolic link) are one table.
struct TableOf {
  std::string path;  // as configured
  std::string key;   // table_file_key of the path
};

class AliasFiles {
 public:
  const TableOf& of(const std::string& alias) {
    auto it = known_.find(alias);
    if (it == known_.end()) {
      const std::string p = alias_path(alias);
      it = known_.emplace(alias, TableOf{p, p.empty() ? std::string() : table_file_key(p)}).first;
    }
    return it->second;
  }

 private:
  std::map<std::string, TableOf> known_;
};

// This process's own handle on the file with that key, opened for writing, or null.
Table* own_writable_handle(const std::string& key) {
  for (int h = 1; h < conn.max_tables; h++) {
    Table* t = conn.tables ? conn.tables[h] : nullptr;
    if (!t || conn.read_only[h] || (conn.session[h].open_mode & OPEN_READ_ONLY)) continue;
    if (open_table_file_key(t) == key) return t;
  }
  return nullptr;
}

// Syncs every file of the table at `path` (file key `key`): through `held` or one of this
// process's own handles of that file when it has one, else opened for the purpose. 0 or -1.
int sync_table(const std::string& key, const std::string& path, Table* held) {
  // Only a handle opened for writing syncs its files (a read-only one leaves them).
  Table* own = held && open_table_file_key(held) == key ? held : own_writable_handle(key);
  if (own) {
    const int rc = table_files_to_disk(own, false, true);
    engine_set_error(&conn.settings, 0);  // the caller reports the checkpoint's failure
    return rc;
  }
  Table* t = table_open(&conn.settings, path.c_str());
  if (!t) {
    engine_set_error(&conn.settings, 0);
    return -1;
  }
  const int rc = table_files_to_disk(t, false, true);
  table_close(t);
  engine_set_error(&conn.settings, 0);
  return rc;
}

// The mark of the earliest level that still has pending records, or 0.
int32_t earliest_pending_mark(const std::vector<Level>& levels) {
  int64_t first = 0;
  for (const Level& l : levels)
    if (!l.records.empty() && (first == 0 || l.mark < first)) first = l.mark;
  return (int32_t)first;
}

// After a checkpoint completed records: the checkpoint start moves past the levels it
// completed, so that nobody (the master's timer above all) looks for pending records
// where none are left, and an idle server starts no checkpoint. The log is read again
// from the start this checkpoint set, under the log's semaphore, under which every commit
// mark is written and registered: no mark written since the first reading is missed. A
// commit that moved the start below it meanwhile leaves it as it is.
void settle_checkpoint_start(int fd, ServerInfo* info, int32_t set) {
  if (set <= 0 || sem_take_alone(SEM_TTS) != 0) return;
  if (__atomic_load_n(&info->checkpoint_from, __ATOMIC_ACQUIRE) == set) {
    const int64_t first = first_pending_mark(fd, set);
    if (first >= 0) __atomic_store_n(&info->checkpoint_from, (int32_t)first, __ATOMIC_RELEASE);
  }
  sem_release(SEM_TTS);
}

}  // namespace

int pending_level_ids_of(int fd, int32_t pid, std::vector<int16_t>* ids) {
  ids->clear();
  if (fd < 0 || !shm.info) return 0;
  const int32_t from = __atomic_load_n(&shm.info->checkpoint_from, __ATOMIC_ACQUIRE);
  if (from <= 0) return 0;
  std::vector<Level> levels;
  if (collect_levels(fd, from, &levels) != 0) return -1;
  for (const Level& l : levels)
    if (l.pid == pid && std::find(ids->begin(), ids->end(), l.id) == ids->end())
      ids->push_back(l.id);
  return 0;
}

namespace {

// Completes the record at `pos` when it is still pending. 0 or -1.
int complete_if_pending(int fd, int64_t pos) {
  LogRecord r{};
  if (read_tts_rec(fd, pos, &r, nullptr) <= 0) return -1;
  if (r.Mode <= 0) return 0;
  return tts_write_mode(fd, pos, TTS_MODE_COMPLETED);
}

// The log's bytes from the first to the last record of the chosen levels, read in one
// piece once their tables are synced, so that whether each record is still pending is
// not read with a call of its own. False when they cannot be read so (too far apart,
// a read error): each record is then read as it is completed.
bool read_chosen(int fd, const std::vector<const Level*>& chosen, LogCopy* span) {
  int64_t first = 0, last = 0;
  for (const Level* l : chosen)
    for (int64_t pos : l->records) {
      if (first == 0 || pos < first) first = pos;
      last = std::max(last, pos);
    }
  if (first == 0 || last + TTS_RECORD_SIZE - first > kLogCopyMax) return false;
  span->from = first;
  span->end = last + TTS_RECORD_SIZE;
  return read_into(fd, span) == 0;
}

// complete_if_pending with the record's header taken from `span` when it holds it.
int complete_if_pending(int fd, const LogCopy& span, int64_t pos) {
  if (!span.bytes || pos < span.from || pos + TTS_RECORD_SIZE > span.from + span.size)
    return complete_if_pending(fd, pos);
  LogRecord r{};
  tts_decode(span.bytes.get() + (pos - span.from), &r);
  if (r.Mode <= 0) return 0;
  return tts_write_mode(fd, pos, TTS_MODE_COMPLETED);
}

// Runs a checkpoint of the applied levels that wrote one of the files in `only` (file
// keys), or of every applied level when `only` is null. `left` (when given) counts the
// committed levels of those files that it left pending (not yet fully applied, or whose
// tables could not be synced).
int run_checkpoint(const std::set<std::string>* only, bool durable_completions, bool wait,
                   int* completed, int* left = nullptr, Table* held = nullptr) {
  const bool all = only == nullptr;
  if (left) *left = 0;
  const int fd = conn.tts_fd;
  ServerInfo* info = shm.info;
  if (completed) *completed = 0;
  if (fd < 0 || !info) return 0;
  if (file_byte_lock(fd, TTS_CHECKPOINT_LOCK_BYTE, F_WRLCK, wait) != 0)
    return wait ? -1 : 0;  // busy: someone is at it
  std::vector<Level> levels;
  int rc = 0;
  if (sem_take_alone(SEM_TTS) != 0) {
    file_byte_lock(fd, TTS_CHECKPOINT_LOCK_BYTE, F_UNLCK, false);
    return -1;
  }
  // Under the semaphore only what the log holds is taken (a copy) and the new start set:
  // every mark written later is registered by its commit after this. The levels are read
  // out of the copy once the semaphore is given back, so commits go on meanwhile.
  const int32_t from = __atomic_load_n(&info->checkpoint_from, __ATOMIC_ACQUIRE);
  int32_t start = 0;  // the checkpoint start as this checkpoint leaves it
  LogCopy copy;
  int copied = 0;
  if (from > 0) {
    copied = copy_log(fd, from, &copy);
    if (copied == 1) {
      int64_t used = 0;
      bool torn = false;
      start = (int32_t)first_pending_mark_in(copy.bytes.get(), copy.size, copy.from, copy.end,
                                             &used, &torn);
    } else if (copied == 0) {
      rc = collect_levels(fd, from, &levels);
      start = earliest_pending_mark(levels);
    } else {
      rc = -1;
    }
    if (rc == 0) __atomic_store_n(&info->checkpoint_from, start, __ATOMIC_RELEASE);
  }
  sem_release(SEM_TTS);
  if (copied == 1) {
    hold_while_reading();
    levels_of_copy(copy, &levels);
    copy = LogCopy();
  }

  // The applied levels chosen, and the tables they wrote, each file once whatever alias
  // named it: a level is completed only with every level of its files that was applied
  // before it, so completions keep the log's order per table.
  AliasFiles files;
  std::map<std::string, std::pair<std::string, std::string>> tables;  // key -> (path, alias)
  std::vector<const Level*> chosen;
  for (const Level& l : levels) {
    if (l.records.empty()) continue;
    bool wanted = all;
    for (const std::string& a : l.aliases)
      if (!all && only->count(files.of(a).key)) wanted = true;
    if (!wanted) continue;
    if (!l.stamped) {
      if (left) ++*left;
      continue;
    }
    chosen.push_back(&l);
    for (const std::string& a : l.aliases) {
      const TableOf& t = files.of(a);
      tables.emplace(t.key.empty() ? "?" + a : t.key, std::make_pair(t.path, a));
    }
  }
  if (chosen.empty()) {
    if (rc == 0) tts_cut_log(fd, TTS_CUT_LOG_BYTES, true);
    file_byte_lock(fd, TTS_CHECKPOINT_LOCK_BYTE, F_UNLCK, false);
    if (rc == 0 && all) conn.own_pending = false;
    return rc;
  }
  std::set<std::string> failed;  // file keys
  for (const auto& [key, table] : tables) {
    const auto& [p, alias] = table;
    if (!p.empty() && sync_table(key, p, held) == 0) continue;
    failed.insert(key);
    log_printf(
        "Checkpoint: %s (%s) cannot be written to disk: its committed records stay pending\n",
        alias.c_str(), p.c_str());
    rc = -1;
  }
  // The apply stamps reach the disk before any mark is completed.
  const bool log_synced = tts_log_sync(fd) == 0;
  if (!log_synced) rc = -1;
  if (checkpoint_midway_hook) checkpoint_midway_hook();
  LogCopy span;
  if (!read_chosen(fd, chosen, &span)) span = LogCopy();
  int done = 0;
  for (const Level* l : chosen) {
    bool synced = log_synced;
    for (const std::string& a : l->aliases) {
      const TableOf& t = files.of(a);
      if (failed.count(t.key.empty() ? "?" + a : t.key)) synced = false;
    }
    if (!synced) {
      if (left) ++*left;
      continue;
    }
    // The marked record last: a pending mark means "committed, maybe not all on disk".
    for (size_t i = l->records.size(); i-- > 0;) {
      if (complete_if_pending(fd, span, l->records[i]) != 0) {
        rc = -1;
        break;
      }
      done++;
    }
  }
  tts_log_changed();
  if (durable_completions && tts_log_sync_pending(fd) != 0) rc = -1;
  if (done > 0) settle_checkpoint_start(fd, info, start);
  // Every record of the log may be done with now.
  if (rc == 0) tts_cut_log(fd, TTS_CUT_LOG_BYTES, true);
  file_byte_lock(fd, TTS_CHECKPOINT_LOCK_BYTE, F_UNLCK, false);
  if (rc == 0 && all) conn.own_pending = false;
  if (completed) *completed = done;
  if (rc != 0) log_flush();
  return rc;
}

}  // namespace

void (*checkpoint_midway_hook)() = nullptr;

int checkpoint_lock(int fd, bool on) {
  return file_byte_lock(fd, TTS_CHECKPOINT_LOCK_BYTE, on ? F_WRLCK : F_UNLCK, true);
}

std::string open_table_file_key(Table* table) {
  struct Key {
    std::string text;
  } key;
  table_each_file(
      table, TABLE_DATA_FILE,
      [](DiskFile* f, void* context) {
        struct stat st;
        if (!f || f->fd < 0 || fstat(f->fd, &st) != 0) return 0;
        static_cast<Key*>(context)->text = std::to_string((unsigned long long)st.st_dev) + ":" +
                                           std::to_string((unsigned long long)st.st_ino);
        return 0;
      },
      &key);
  return key.text;
}

std::string table_file_key(const std::string& path) {
  struct stat st;
  if (!path.empty() && stat(path.c_str(), &st) == 0)
    return std::to_string((unsigned long long)st.st_dev) + ":" +
           std::to_string((unsigned long long)st.st_ino);
  return "=" + path;  // no such file: only the same text names it
}

bool checkpoint_records_pending() {
  return shm.info && __atomic_load_n(&shm.info->checkpoint_from, __ATOMIC_ACQUIRE) != 0;
}

void checkpoint_register(int64_t mark) {
  ServerInfo* info = shm.info;
  if (!info || mark <= 0 || mark > TTS_MAX_OFFSET) return;
  const int32_t from = __atomic_load_n(&info->checkpoint_from, __ATOMIC_ACQUIRE);
  if (from == 0 || mark < from)
    __atomic_store_n(&info->checkpoint_from, (int32_t)mark, __ATOMIC_RELEASE);
  conn.own_pending = true;
}

int tts_checkpoint(const char* path, bool durable_completions, int* completed) {
  if (!path) return run_checkpoint(nullptr, durable_completions, true, completed);
  const std::set<std::string> only{table_file_key(path)};
  return run_checkpoint(&only, durable_completions, true, completed);
}

int checkpoint_table_alone(const char* path, int* left, Table* held) {
  if (left) *left = 0;
  if (!checkpoints_defer_completion() || conn.tts_fd < 0 || !path || !*path) return 0;
  int rc = 0;
  if (checkpoint_records_pending()) {
    const std::set<std::string> only{table_file_key(path)};
    rc = run_checkpoint(&only, true, true, nullptr, left, held);
  }
  if (tts_log_sync_pending(conn.tts_fd) != 0) rc = -1;
  return rc;
}

int checkpoint_before_unlogged_change(const char* path) {
  if (!checkpoints_defer_completion() || internal_login || conn.tts_fd < 0 || !path || !*path)
    return 0;
  int rc = 0;
  if (checkpoint_records_pending()) {
    const std::set<std::string> only{table_file_key(path)};
    rc = run_checkpoint(&only, true, true, nullptr);
  }
  // Completions an earlier checkpoint made (of this table too) reach the disk before the
  // write does.
  if (tts_log_sync_pending(conn.tts_fd) != 0) rc = -1;
  return rc;
}

int checkpoint_before_unlogged_write(int handle) {
  if (handle <= 0 || handle >= conn.max_tables) return 0;
  std::string path = alias_path(conn.session[handle].alias);
  if (path.empty() && handle_table(handle)) path = table_path(handle_table(handle));
  return checkpoint_before_unlogged_change(path.c_str());
}

void checkpoint_if_due(int64_t log_end) {
  if (!checkpoints_defer_completion()) return;
  const int32_t from = __atomic_load_n(&shm.info->checkpoint_from, __ATOMIC_ACQUIRE);
  if (from > 0 && log_end - from >= CHECKPOINT_LOG_BYTES)
    run_checkpoint(nullptr, false, false, nullptr);
}

namespace {

int env_ms(const char* name, int fallback) {
  const char* v = getenv(name);
  const long n = v ? atol(v) : 0;
  return n > 0 && n < 86400000L ? (int)n : fallback;
}

}  // namespace

int checkpoint_idle_ms() {
  static const int ms = env_ms("VEXA_CHECKPOINT_IDLE_MS", 500);
  return ms;
}

int checkpoint_interval_ms() {
  static const int ms = [] {
    const int idle = checkpoint_idle_ms();
    const int fallback = idle < CHECKPOINT_INTERVAL_MS / 4
                             ? CHECKPOINT_INTERVAL_MS
                             : (idle > 86400000 / 4 ? 86400000 : idle * 4);
    return env_ms("VEXA_CHECKPOINT_INTERVAL_MS", fallback);
  }();
  return ms;
}

bool checkpoint_owed() { return conn.own_pending && checkpoints_defer_completion(); }

void checkpoint_own_pending() {
  if (conn.own_pending && checkpoints_defer_completion())
    run_checkpoint(nullptr, false, true, nullptr);
}

int checkpoint_all_pending() {
  if (!checkpoints_defer_completion() || conn.tts_fd < 0 || !checkpoint_records_pending()) return 0;
  return run_checkpoint(nullptr, true, true, nullptr);
}

// Whether a connection (other than slot `skip`) has the file with that key open, through
// any alias of this connection that names it.
bool table_open_in_a_slot(const std::string& key, int skip) {
  if (!shm.slot) return false;
  // The handles of every alias of this connection that names the file.
  std::vector<int> handles;
  for (auto* a = static_cast<AliasEntry*>(list_first(&alias_list)); a;
       a = static_cast<AliasEntry*>(list_next(&alias_list, a)))
    if (a->index > 0 && a->index < 256 && a->path[0] && table_file_key(a->path) == key)
      handles.push_back(a->index);
  // This connection's own slot counts too: it may hold the file through another alias.
  for (int i = 1; i < shm.slots + TASK_SLOTS; i++) {
    if (i == skip || shm.slot[i].pid < 1) continue;
    for (int h : handles)
      if (shm.slot[i].open_mode[h] != 0) return true;
  }
  return false;
}

namespace {

void checkpoint_closed(const std::vector<std::string>& paths, int skip) {
  if (!checkpoints_defer_completion() || internal_login || conn.tts_fd < 0 ||
      !checkpoint_records_pending())
    return;
  std::set<std::string> last;  // files that no other connection has open now
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    const std::string key = table_file_key(p);
    if (!table_open_in_a_slot(key, skip)) last.insert(key);
  }
  if (!last.empty()) run_checkpoint(&last, false, true, nullptr);
}

}  // namespace

void checkpoint_after_close(const std::vector<std::string>& paths) { checkpoint_closed(paths, 0); }

void checkpoint_at_connection_end() {
  if (checkpoint_owed()) {
    checkpoint_own_pending();
    return;
  }
  if (!conn.tables) return;
  std::vector<std::string> open;
  for (int h = 1; h < conn.max_tables; h++)
    if (conn.tables[h]) open.push_back(table_path(conn.tables[h]));
  checkpoint_closed(open, conn.slot);
}
