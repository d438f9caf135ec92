// Transactions of a connection: BEGIN, COMMIT, ABORT, the journal write that replaces a
// table write inside a transaction, SEEK answers from pending updates, and the re-run of
// logged writes.
//
// A COMMIT is all or nothing. Before the commit mark is written it takes everything the
// level's writes will need: the whole-file lock of every table they touch (waiting as any
// lock wait does), a commit guard on each in the shared lock table, and the disk space of
// its writes (a full disk refuses the COMMIT with -125). When that fails
// the COMMIT fails with nothing applied and the level stays open. Once the mark is
// written the level is finished: its log sync runs, each write is applied (a failing one
// is tried again) and the mark stamped. With use_fsync a level that only updates
// (deletes, recalls) its tables, none with a unique tag, gives their whole-file locks
// back for the log sync and takes them again for the writes, in the handles' order (a lock
// held elsewhere then is waited for in the system, had as soon as its holder lets go), with
// an update guard kept on each meanwhile, so that commits on one table share their log
// syncs; a level that appends to a table (or meets a unique tag) holds every lock of the
// commit throughout, and so does every level without use_fsync (there is no log sync to
// share). Locks are thus only ever waited for in the handles' order: that of the rows of
// their files in the shared lock table (two aliases of one file share the row of the
// lower one, its guard and its lock; see lock_row_of). Then the records
// are completed (with use_fsync by a checkpoint, once the tables are synced), the record
// that carries the mark last. The guards and the level's record locks go in one turn of
// the shared lock table, before the whole-file locks. A
// connection that cannot finish (or dies) leaves its slot, its guards and its record
// locks to the master, which finishes the level before anyone may write those tables;
// after a crash the start-up rollforward does the same. Records that are completed are
// never run again, so nothing committed later is overwritten by a replay.
//
// Record locks: a pending UPDATE, DELETE or RECALL holds the record's entry in the shared
// lock table until its level is committed or aborted; only entries the journal itself
// entered are released then, so a lock the client took with LOCK stays the client's.
#include "server/base/termination.h"
#include "server/base/test_pause.h"
#include "server/session/transactions.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include <strings.h>

#include "engine/cdx_format.h"
#include "engine/cdx_index.h"
#include "engine/file_registry.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/table.h"
#include "server/session/conn_util.h"
#include "server/session/dispatch.h"
#include "server/session/local_requests.h"
#include "server/base/log.h"
#include "server/base/process_id.h"
#include "server/session/login.h"
#include "server/packet.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"
#include "server/session/alias_moves.h"
#include "server/session/tts_checkpoint.h"
#include "server/session/tts_cut.h"
#include "server/session/tts_sync.h"
#include "util/invariant.h"
#include "util/words.h"

void (*unfinished_commit_exit)(int code);

namespace {

// Deepest nesting accepted: Mode is a 16-bit level.
// BEGIN answers with the new depth in Command: it stays below the codes of packets sent
// unasked (see REPLY_COUNT_MAX).
constexpr int MAX_DEPTH = REPLY_COUNT_MAX;
constexpr int16_t MAX_ID = 0x7FFF;

// Crash testing: VEXA_TTS_CRASH_POINT=n (VEXA_ROLLFORWARD_CRASH_POINT=n in the rollforward)
// kills the process with SIGKILL at the n-th point of the journal and commit paths that it
// passes, so tests can prove that every such point is safe; with VEXA_TTS_CRASH_SERVER set
// the master goes first, as in a crash of the whole machine (nobody finishes the commit
// before the next start). Unset in normal operation.
void crash_point() {
  static const long target = [] {
    const char* v =
        getenv(internal_login ? "VEXA_ROLLFORWARD_CRASH_POINT" : "VEXA_TTS_CRASH_POINT");
    return v ? atol(v) : 0L;
  }();
  static long passed = 0;
  if (target > 0 && ++passed == target) {
    if (!internal_login && getenv("VEXA_TTS_CRASH_SERVER") && shm.info && shm.info->pid > 0)
      kill(shm.info->pid, SIGKILL);
    raise(SIGKILL);
  }
}

// Testing: VEXA_TTS_GAP_PAUSE_MS=n holds every commit n milliseconds after its log sync,
// before it takes back the whole-file locks it gave back for the sync and applies its
// writes, so that tests can act (kill it, commit beside it, lock the table) in that gap.
// Unset in normal operation.
TestPause sync_gap_pause{"VEXA_TTS_GAP_PAUSE_MS"};

void gap_pause() { test_pause(sync_gap_pause); }

// Reads which IDs committed levels of this process id still hold in the log: levels that
// an ended process with the same id left for a checkpoint or the master, and this one's
// own levels waiting for a checkpoint. 0 or -1.
int read_held_ids() {
  conn.held_ids_of = 0;
  if (pending_level_ids_of(conn.tts_fd, own_process_id(), &conn.held_ids) != 0) return -1;
  conn.held_ids_of = own_process_id();
  return 0;
}

// Whether an open level of the connection or a pending level of its process id holds `id`.
bool id_in_use(int16_t id) {
  for (int l = 1; l <= conn.tts_depth && l < (int)conn.level_ids.size(); l++)
    if (conn.level_ids[(size_t)l] == id) return true;
  return std::find(conn.held_ids.begin(), conn.held_ids.end(), id) != conn.held_ids.end();
}

// The ID of a new level: the next one of the counter that no open level of the connection
// and no pending level of its process id in the log holds. The held IDs are read at the
// first level and again whenever the counter comes round (every ID below the counter was
// given out since the last reading, to levels that are open or are known to the log). 0
// when the log cannot be read or every ID is held.
int16_t next_id() {
  if (conn.held_ids_of != own_process_id() && read_held_ids() != 0) return 0;
  for (int tries = 0; tries < MAX_ID; tries++) {
    int16_t id = (int16_t)conn.tts_seq;
    if (id >= MAX_ID) {
      id = 1;
      if (read_held_ids() != 0) return 0;
    } else {
      id = id < 1 ? (int16_t)1 : (int16_t)(id + 1);
    }
    conn.tts_seq = id;
    if (!id_in_use(id)) return id;
  }
  return 0;
}

void show_depth() {
  if (ConnectionSlot* s = own_slot()) s->tts_depth = (int16_t)conn.tts_depth;
}

template <typename F>
void for_each_pending(F&& f) {
  for (auto* e = static_cast<PendingWrite*>(list_first(&conn.pending_writes)); e;) {
    auto* next = static_cast<PendingWrite*>(list_next(&conn.pending_writes, e));
    f(e);
    e = next;
  }
}

PendingWrite* first_live_of_level(int level) {
  PendingWrite* found = nullptr;
  for_each_pending([&](PendingWrite* e) {
    if (!found && e->offset != 0 && e->level == level) found = e;
  });
  return found;
}

// The record locks that the journal took for the writes of `level` (all levels when
// `level` is 0) and that go now, added to `out`: a lock whose record a write still
// pending holds (through any alias of the file) is inherited by that write instead.
void level_lock_releases(int level, std::vector<LockRelease>* out) {
  for_each_pending([&](PendingWrite* e) {
    if (!e->took_lock || (level != 0 && e->level != level)) return;
    e->took_lock = 0;
    PendingWrite* heir = nullptr;
    if (level != 0)
      for_each_pending([&](PendingWrite* o) {
        if (!heir && o != e && o->offset != 0 && o->level != level &&
            lock_row_of(o->handle) == lock_row_of(e->handle) && o->recno == e->recno)
          heir = o;
      });
    if (heir)
      heir->took_lock = 1;
    else
      out->push_back({e->handle, e->recno});
  });
}

// Releases the record locks of `level` (see level_lock_releases) in one turn of the lock
// table.
void release_level_locks(int level) {
  std::vector<LockRelease> releases;
  level_lock_releases(level, &releases);
  clear_locks(releases.data(), releases.size());
}

// The end of the outermost transaction: locks, pending-table marks and the list go.
void end_outermost() {
  release_level_locks(0);
  if (conn.pending) std::memset(conn.pending, 0, (size_t)conn.max_tables);
  free_pending_list(&conn.pending_writes);
}

// Keeps the key of every tag of the table computed from the record image `data` (the
// table's own record buffer is left as it was).
void keep_keys(Table* t, const char* data, int32_t length, PendingWrite* e) {
  if (!t || length != table_record_length(t)) return;
  const char* buffer = table_record_bytes(t);
  const std::vector<char> saved(buffer, buffer + length);
  const int changed = table_changed(t);
  table_set_record(t, data, changed);
  int i = 0;
  for (IndexTag* tag = table_next_tag(t, nullptr); tag && i < TTS_MAX_KEYS;
       tag = table_next_tag(t, tag), i++) {
    const char* key = nullptr;
    if (tag_filter_passes(tag) != 1) continue;
    const int32_t n = tag_eval_key(tag, &key);
    if (n <= 0 || !key) continue;
    e->keys[i] = static_cast<char*>(std::malloc((size_t)n));
    if (!e->keys[i]) continue;
    std::memcpy(e->keys[i], key, (size_t)n);
    e->key_length[i] = (int16_t)n;
  }
  e->n_keys = i;
  table_set_record(t, saved.data(), changed);
  engine_set_error(&conn.settings, 0);  // a key that cannot be computed only disables SEEK help
}

// Enters the record's lock for a pending write: 1 when the journal entered it, 0 when the
// connection held it already, -1 when it is refused, -3 when the row has no room for it
// (the connection's share is used up, or only the commit guards' entries are left).
int lock_for_journal(int h, int32_t r) {
  if (r <= 0 || r > LOCK_MAX_RECNO) return -1;
  const int pos = is_locked(h, r, 1);
  if (pos >= 0) return 1;
  return pos == -1 ? 0 : (pos == -3 ? -3 : -1);
}

void reply_success(Request& rq) {
  clear_reply_header(rq);
  rq.pkt.h.PktLen = 0;
}

}  // namespace

int journal_write(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  const int32_t command = rq.pkt.h.Command;
  const int32_t recno = rq.pkt.h.Recno;
  const int32_t length = rq.pkt.h.PktLen > 0 ? rq.pkt.h.PktLen : 0;
  Table* t = handle_table(h);
  if (conn.tts_fd < 0 || conn.tts_depth <= 0 || conn.tts_depth >= (int)conn.level_ids.size()) {
    reply_error(rq, ERR_TTS_DISABLED);
    return 0;
  }
  LogRecord rec{};
  rec.Mode = (int16_t)conn.tts_depth;
  rec.ID = conn.level_ids[(size_t)conn.tts_depth];
  rec.Connection = conn.slot;
  rec.Pid = own_process_id();
  std::memcpy(rec.Alias, conn.session[h].alias, TTS_ALIAS_SIZE - 1);
  rec.Command = command;
  // An append's record number carries no meaning until its commit places it.
  rec.Recno = command_is(command, COMMAND_NAMES_RECORD) ? recno : 0;
  rec.TableNo = h;
  // A write that names a record carries the check of that record, filled in when it is
  // applied (tts_log.h).
  std::string payload;
  const char* logged = rq.pkt.data;
  if (tts_checked_command(command)) {
    payload.assign(rq.pkt.data ? rq.pkt.data : "", (size_t)length);
    payload += tts_blank_check();
    logged = payload.data();
  }
  rec.Length = tts_checked_command(command) ? length + TTS_CHECK_SIZE : length;

  int took = 0;
  if (command_is(command, COMMAND_NAMES_RECORD)) {
    // A committed write must be able to run: a record that does not exist would stop the
    // commit and every later rollforward at this record.
    if (recno < 1 || !t || !table_has_record(t, recno)) {
      reply_error(rq, ERR_NO_RECORD);
      return 0;
    }
    took = lock_for_journal(h, recno);
    if (took < 0) {
      reply_error(rq, took == -3 ? ERR_LOCK_TABLE_FULL : ERR_LOCK);
      return 0;
    }
  }
  // The record need not be on disk before its level's COMMIT: the commit's log sync
  // covers every record written before it, and a record whose level never commits is
  // voided after a crash anyway.
  int64_t offset = -1;
  int err = 0;
  for (bool again = true; again && sem_take_alone(SEM_TTS) == 0;) {
    rec.Time = (int32_t)time(nullptr);
    offset = tts_append(conn.tts_fd, rec, logged, shared_log_end());
    err = errno;
    sem_release(SEM_TTS);
    // A full log is cut when every record in it is done with; then the write goes again.
    again = offset == -2 && tts_cut_log(conn.tts_fd, 0, false) == 1;
  }
  if (offset <= 0) {
    if (took) clear_lock(h, recno);
    if (offset == -2) {
      log_repeatable("Transaction log is full (2 GiB): write refused, connection %d\n", conn.slot);
      reply_error(rq, ERR_LOG_FULL);
      return 0;
    }
    const bool full = offset == -1 && disk_full_errno(err);
    if (full) disk_full(SERVER_FLAG_LOG_FULL, "a transaction's write", TTS_FILE_PATH, err);
    reply_error(rq, full ? ERR_DISK_FULL : ERR_COMMIT);
    return 0;
  }
  disk_room(SERVER_FLAG_LOG_FULL);
  auto* e = static_cast<PendingWrite*>(std::calloc(1, sizeof(PendingWrite)));
  if (!e) {
    // The record stays in the log voided and is never applied.
    tts_write_int32(conn.tts_fd, offset, TTS_OFF_CONNECTION, TTS_VOID_CONNECTION);
    tts_write_mode(conn.tts_fd, offset, TTS_MODE_COMPLETED);
    if (took) clear_lock(h, recno);
    reply_error(rq, ERR_MEMORY);
    return 0;
  }
  e->handle = h;
  e->offset = offset;
  e->length = rec.Length;
  e->command = command;
  e->level = conn.tts_depth;
  e->recno = rec.Recno;
  e->took_lock = took;
  if (command_is(command, COMMAND_RECORD_IMAGE)) keep_keys(t, rq.pkt.data, length, e);
  list_add(&conn.pending_writes, e);
  conn.pending[h] = 'T';
  crash_point();
  reply_success(rq);
  return 0;
}

namespace {

// Whether an APPEND whose record is still pending reached the table already: its landing
// place was recorded before it was made, under the commit's locks, so the record there
// is either this append or, when the writer died before appending, another connection's
// append into the same place; the image tells them apart. (A completed append is never
// run again, so an appended record that was changed later is never appended twice.)
bool append_already_applied(Table* t, int32_t landing, const std::string& data) {
  if (landing < 1 || landing > table_reccount(t) || (int32_t)data.size() != table_record_length(t))
    return false;
  if (table_goto(t, landing) != 0) return false;
  return std::memcmp(table_record_bytes(t), data.data(), data.size()) == 0;
}

// The handle a re-run uses: the writer's own handle when it still holds the alias, else
// the alias opened anew (`mode` as for OPEN). -1 when it cannot be opened.
int rerun_handle(const LogRecord& rec, int32_t base) {
  if (base == CMD_REPLICA_OFFSET) return local_open(rec.Alias, OPEN_FLUSH_EACH_WRITE);
  const int h = rec.TableNo;
  if (handle_table(h) && std::strncmp(conn.session[h].alias, rec.Alias, TTS_ALIAS_SIZE) == 0)
    return h;
  return local_open(rec.Alias, 0);
}

// The connection state that the re-runs change, put back when they are done: the
// transaction depth. (Each re-run is a request with its own error state.)
struct OuterRequest {
  int depth = conn.tts_depth;
  ~OuterRequest() { conn.tts_depth = depth; }
};

int fail(PacketHeader& reply, int32_t command, int32_t code) {
  std::memset(&reply, 0, sizeof reply);
  reply.Command = REPLY_ERROR;
  reply.Parm1 = code;
  (void)command;
  return -1;
}

// Runs one re-run as a request of its own; true when it succeeded, else its error reply
// is copied into `reply`.
bool run_rerun(PacketHeader& reply, const LogRecord& rec, const std::string& data, int32_t base,
               int h, int32_t recno) {
  StackPacket pkt;
  if (check_pkt(pkt, (int32_t)data.size() + 1) != 0) return fail(reply, 0, ERR_MEMORY), false;
  if (!data.empty()) std::memcpy(pkt.data, data.data(), data.size());
  pkt.data[data.size()] = '\0';
  pkt.h.PktLen = (int32_t)data.size();
  pkt.h.Parm1 = h;
  pkt.h.Recno = recno;
  pkt.h.Aux = conn.slot;
  header_set_tag(&pkt.h, rec.Alias);
  pkt.h.Command = base + rec.Command;
  mark_logged_write(true);
  command(pkt, 0);
  mark_logged_write(false);
  if (pkt.h.Command != REPLY_ERROR) return true;
  reply = pkt.h;
  reply.PktLen = 0;
  return false;
}

}  // namespace

void free_pending_list(ListHead* list) {
  while (auto* e = static_cast<PendingWrite*>(list_pop(list))) {
    for (char* k : e->keys) std::free(k);
    std::free(e);
  }
  std::memset(list, 0, sizeof *list);
}

int do_command(PacketHeader& reply, int64_t offset, const LogRecord& rec, const std::string& data,
               int32_t base, bool complete, bool landed_if_present) {
  {
    OuterRequest outer;
    conn.tts_depth = 0;  // the re-run is applied, not journalled again
    // The log is read back from disk: a record that no write could have left is damage,
    // refused before any of its fields is used.
    if (!tts_replayable(rec)) {
      log_printf("Transaction log record at %lld is damaged (command %d, record %d): not applied\n",
                 (long long)offset, rec.Command, rec.Recno);
      return fail(reply, 0, ERR_TTS_DAMAGED);
    }
    const int h = rerun_handle(rec, base);
    if (h <= 0) return fail(reply, 0, vexaerrno < 0 ? vexaerrno : ERR_NOT_OPEN);
    Table* t = handle_table(h);
    int32_t recno = rec.Recno;
    bool applied = false;
    if (rec.Command == CMD_APPEND && t) {
      if (rec.Recno > 0 && (append_already_applied(t, rec.Recno, data) ||
                            (landed_if_present && rec.Recno <= table_reccount(t)))) {
        applied = true;
      } else {
        // Where the append lands is on disk in the log before the append is made, so that
        // a replay after a crash finds it instead of appending it twice. A COMMIT records
        // the landing places before its mark (the mark's sync covers them); only a
        // different place is recorded and synced here.
        recno = table_reccount(t) + 1;
        if (recno < 1) return fail(reply, 0, ERR_COMMIT);
        if (recno != rec.Recno &&
            (tts_write_int32(conn.tts_fd, offset, TTS_OFF_RECNO, recno) != 0 ||
             tts_log_sync(conn.tts_fd) != 0))
          return fail(reply, 0, ERR_COMMIT);
      }
    }
    if (!applied) {
      // The record check goes with the log record, not into the write: filled in (once)
      // from the record as the write finds it.
      std::string image = data;
      const TtsCheck check = tts_record_check(rec.Command, data.data(), data.size(), nullptr);
      if (check != TtsCheck::kNone) image.resize(image.size() - TTS_CHECK_SIZE);
      if (check == TtsCheck::kUnknown)
        conn.record_check = {RecordCheck::kRecord, offset, rec.Length, 0};
      const bool made = run_rerun(reply, rec, image, base, h, recno);
      conn.record_check = RecordCheck{};
      if (!made) return -1;
    }
    crash_point();
    if (base != CMD_REPLICA_OFFSET) {
      defer_table_sync(h, false);  // the commit deals with its files once, after the last write
    } else if (applied && table_files_to_disk(handle_table(h), false, true) != 0) {
      // The append was made by a process that may not have synced it: it goes to disk
      // before its record is completed.
      return fail(reply, 0, ERR_COMMIT);
    }
  }
  if (complete) {
    if (tts_write_mode(conn.tts_fd, offset, TTS_MODE_COMPLETED) != 0)
      return fail(reply, -11, ERR_COMMIT);
    tts_log_sync(conn.tts_fd);
    crash_point();
  }
  return 0;
}

namespace {

// Attempts of one write of a marked level before the connection gives the level to the
// master. The commit holds every lock the write needs, so what fails here is the disk.
constexpr int APPLY_ATTEMPTS = 5;

// Applies the pending write `e` (its record is completed by the caller); tried again on
// failure, each time from its log record as it now is. 0 or -1 (error reply in `reply`).
int apply_pending(PacketHeader& reply, PendingWrite* e) {
  for (int attempt = 1;; attempt++) {
    LogRecord rec{};
    std::string data;
    if (read_tts_rec_sized(conn.tts_fd, e->offset, e->length, &rec, &data) <= 0)
      return fail(reply, -1, ERR_COMMIT);
    if (rec.Pid <= 0 || rec.Mode != e->level) return 0;  // completed already
    if (do_command(reply, e->offset, rec, data, CMD_LOCAL_OFFSET, false) == 0) return 0;
    const int32_t code = reply.Parm1;
    log_printf("COMMIT of connection %d: write %d of %s failed (%d), attempt %d\n", conn.slot,
               rec.Command, rec.Alias, code, attempt);
    if (attempt >= APPLY_ATTEMPTS) return -1;
    engine_set_error(&conn.settings, 0);
    usleep(useconds_t(50000 * attempt));
  }
}

}  // namespace

// Every write of the level is applied in log order. With use_fsync the tables are then
// written back to the system and the level's mark gets its apply stamp ("fully
// applied"); its records stay pending until a checkpoint has synced its tables (see
// tts_checkpoint.h). Without use_fsync the records are completed at once, the one
// carrying the mark last, after its stamp. A write a rule made on the way is not in the
// log: its table is synced before the commit is answered, either way. A completed
// record is therefore always on disk in its table; the completions themselves need no
// sync of their own: the next log sync (a later commit's, or the one a write outside the
// log makes first) takes them along.
int commit_tts(PacketHeader& reply) {
  const int level = conn.tts_depth;
  PendingWrite* carrier = first_live_of_level(level);
  int rc = 0;
  begin_deferred_syncs();
  for_each_pending([&](PendingWrite* e) {
    if (rc != 0 || e->offset == 0 || e->level != level) return;
    if (apply_pending(reply, e) != 0) rc = -1;
  });
  end_deferred_syncs();
  const char* failed = "";
  if (sync_deferred_tables(&failed) != 0 && rc == 0) {
    log_printf("COMMIT of connection %d: %s cannot be written to disk\n", conn.slot, failed);
    rc = fail(reply, -1, ERR_COMMIT);
  }
  if (rc != 0) return rc;
  if (checkpoints_defer_completion()) {
    crash_point();
    if (carrier && carrier->offset != 0 &&
        tts_stamp_applied(conn.tts_fd, carrier->offset, shared_log_end()) != 0)
      return fail(reply, -11, ERR_COMMIT);
    // Applied: the records are the checkpoints' now.
    // (The stamp needs no log sync of its own: a checkpoint syncs the log before it
    // completes a mark.)
    for_each_pending([&](PendingWrite* e) {
      if (e->level == level) e->offset = 0;
    });
    return 0;
  }
  for_each_pending([&](PendingWrite* e) {
    if (rc != 0 || e->offset == 0 || e->level != level || e == carrier) return;
    if (tts_write_mode(conn.tts_fd, e->offset, TTS_MODE_COMPLETED) != 0) {
      rc = fail(reply, -11, ERR_COMMIT);
      return;
    }
    e->offset = 0;
    crash_point();
  });
  if (rc == 0 && carrier && carrier->offset != 0) {
    crash_point();
    // The stamp goes first: a completed mark always carries the moment its level was applied.
    if (tts_stamp_applied(conn.tts_fd, carrier->offset, shared_log_end()) != 0 ||
        tts_write_mode(conn.tts_fd, carrier->offset, TTS_MODE_COMPLETED) != 0)
      return fail(reply, -11, ERR_COMMIT);
    carrier->offset = 0;
  }
  tts_log_changed();
  return rc;
}

namespace {

// Voids the journalled write `e` in the log (it never commits). 0, or -1 (-1022 in `reply`).
int void_write(PacketHeader& reply, PendingWrite* e) {
  if (tts_write_int32(conn.tts_fd, e->offset, TTS_OFF_CONNECTION, TTS_VOID_CONNECTION) != 0 ||
      tts_write_mode(conn.tts_fd, e->offset, TTS_MODE_COMPLETED) != 0)
    return fail(reply, -1, ERR_COMMIT);
  e->offset = 0;
  return 0;
}

}  // namespace

int abort_tts(PacketHeader& reply, int level) {
  int rc = 0;
  for_each_pending([&](PendingWrite* e) {
    if (rc == 0 && e->offset != 0 && e->level == level) rc = void_write(reply, e);
  });
  // Voided records need no sync: a record whose level never committed is voided by the
  // next start's rollforward whether or not this reached the disk.
  crash_point();
  release_level_locks(level);
  return rc;
}

PendingWrite* last_pending_write() {
  return static_cast<PendingWrite*>(list_last(&conn.pending_writes));
}

int void_writes_after(PacketHeader& reply, const PendingWrite* after) {
  const int level = conn.tts_depth;
  bool past = after == nullptr;
  std::vector<PendingWrite*> voided;
  int rc = 0;
  for_each_pending([&](PendingWrite* e) {
    if (!past) {
      past = e == after;
      return;
    }
    if (rc != 0 || e->offset == 0 || e->level != level) return;
    if ((rc = void_write(reply, e)) == 0) voided.push_back(e);
  });
  // A record lock that a voided write took goes, unless a write still pending holds its
  // record (through any alias of the file): that one keeps it.
  std::vector<LockRelease> releases;
  for (PendingWrite* e : voided) {
    if (!e->took_lock) continue;
    e->took_lock = 0;
    PendingWrite* heir = nullptr;
    for_each_pending([&](PendingWrite* o) {
      if (!heir && o->offset != 0 && lock_row_of(o->handle) == lock_row_of(e->handle) &&
          o->recno == e->recno)
        heir = o;
    });
    if (heir)
      heir->took_lock = 1;
    else
      releases.push_back({e->handle, e->recno});
  }
  clear_locks(releases.data(), releases.size());
  return rc;
}

int find_tran_rec(Request& rq, int handle, const char* tag_name) {
  Table* t = handle_table(handle);
  if (!t || !tag_name || !tag_name[0]) return 0;
  int position = 0;
  IndexTag* tag = table_next_tag(t, nullptr);
  for (; tag; tag = table_next_tag(t, tag), position++)
    if (strcasecmp(::tag_name(tag), tag_name) == 0) break;
  if (!tag || position >= TTS_MAX_KEYS ||
      !std::strchr("CDdLNn", tag_key_type(tag) ? tag_key_type(tag) : '?'))
    return 0;
  const int kl = tag_key_length(tag);
  if (kl <= 0 || kl > CDX_MAX_KEY) return 0;
  uint8_t key[CDX_MAX_KEY + 2] = {};
  const std::string text = seek_key_text(tag, request_text(rq));
  tag_text_to_key(tag, text.c_str(), (int32_t)text.size(), key);

  // The newest pending image of a record is the one that counts.
  std::set<int32_t> superseded;
  PendingWrite* found = nullptr;
  for (auto* e = static_cast<PendingWrite*>(list_last(&conn.pending_writes)); e && !found;
       e = static_cast<PendingWrite*>(list_prev(&conn.pending_writes, e))) {
    if (e->offset == 0 || e->handle != handle) continue;
    const bool newest = e->command != CMD_UPDATE || superseded.insert(e->recno).second;
    if (!newest || position >= e->n_keys || !e->keys[position]) continue;
    if (e->key_length[position] == kl && std::memcmp(e->keys[position], key, (size_t)kl) == 0)
      found = e;
  }
  if (!found || found->command != CMD_UPDATE) return 0;
  LogRecord rec{};
  std::string data;
  if (read_tts_rec_sized(conn.tts_fd, found->offset, found->length, &rec, &data) <= 0) return 0;
  if (tts_record_check(rec.Command, data.data(), data.size(), nullptr) != TtsCheck::kNone)
    data.resize(data.size() - TTS_CHECK_SIZE);
  if (check_pkt(rq.pkt, (int32_t)data.size() + 1) != 0) return 0;
  std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h);
  std::memcpy(rq.pkt.data, data.data(), data.size());
  rq.pkt.data[data.size()] = '\0';
  rq.pkt.h.Recno = found->recno;
  rq.pkt.h.Parm1 = (int32_t)data.size();
  rq.pkt.h.PktLen = (int32_t)data.size();
  return 1;
}

int begin_request(Request& rq) {
  rq.pkt.h.Parm1 = 0;
  rq.pkt.h.PktLen = 0;
  if (conn.tts_fd < 0) conn.tts_depth = -1;
  if (conn.tts_depth < 0) {
    set_error_reply(rq.pkt.h, ERR_TTS_DISABLED);
  } else if (conn.tts_depth >= MAX_DEPTH) {
    set_error_reply(rq.pkt.h, ERR_TTS_TOO_DEEP);
  } else if (const int16_t id = next_id(); id == 0) {
    set_error_reply(rq.pkt.h, ERR_COMMIT);
  } else {
    VEXA_INVARIANT(!id_in_use(id), "a level's identity is held by no open or pending level");
    conn.tts_depth++;
    if (conn.tts_depth == 1) free_pending_list(&conn.pending_writes);
    conn.level_ids.resize((size_t)conn.tts_depth + 1);
    conn.level_ids[(size_t)conn.tts_depth] = id;
    rq.pkt.h.Command = conn.tts_depth;
  }
  show_depth();
  LOGGER(rq, 3, 0, conn.tts_depth, nullptr);
  return 0;
}

namespace {

// A table of the committing level and what the commit took on it.
struct CommitTable {
  int handle;
  Table* table;
  bool keeps_lock;   // held from the mark to the last write (see sync_without_lock)
  bool file_locked;  // the commit took the whole-file lock (the client did not hold it)
  bool guarded;      // the commit entered the table's guard
  bool given_back;   // the whole-file lock was given back for the log sync
};

bool has_unique_tag(Table* t) {
  for (IndexTag* tag = t ? table_next_tag(t, nullptr) : nullptr; tag; tag = table_next_tag(t, tag))
    if (tag_unique(tag)) return true;
  return false;
}

// Whether the commit may give the table's whole-file lock back while its log sync runs.
// The lock is kept from the mark to the last write when the level appends to the table:
// the landing places recorded before the mark must stay the next records. It is kept too
// when the table has a unique tag: which of two writes of one key wins (or is refused)
// depends on the order they are applied in, and that must be the order of their marks,
// which a replay follows. Otherwise the level only writes records that it holds the
// record locks of, and nothing that another commit, a direct write or a checkpoint can
// do to the table between the mark and the writes concerns them (see commit_level).
bool sync_without_lock(const CommitTable& c, bool appends) {
  return !appends && !has_unique_tag(c.table);
}

std::vector<CommitTable> commit_tables(int level) {
  std::vector<CommitTable> out;
  std::vector<int> appending;
  for_each_pending([&](PendingWrite* e) {
    if (e->offset == 0 || e->level != level) return;
    if (e->command == CMD_APPEND) appending.push_back(e->handle);
    for (const CommitTable& c : out)
      if (c.handle == e->handle) return;
    out.push_back({e->handle, handle_table(e->handle), true, false, false, false});
  });
  for (CommitTable& c : out)
    c.keeps_lock = !sync_without_lock(
        c, std::find(appending.begin(), appending.end(), c.handle) != appending.end());
  // One order for every connection: two commits never wait for each other in a circle.
  // It is the order of the files (their rows), the aliases of one file side by side.
  std::sort(out.begin(), out.end(), [](const CommitTable& x, const CommitTable& y) {
    const int rx = lock_row_of(x.handle), ry = lock_row_of(y.handle);
    return rx != ry ? rx < ry : x.handle < y.handle;
  });
  return out;
}

int32_t guard_of(const CommitTable& c) {
  return c.keeps_lock ? LOCK_COMMIT_GUARD : LOCK_UPDATE_GUARD;
}

// Releases the commit's guards, and the lock-table entries in `also` with them in the
// same turn of the lock table, then the whole-file locks it took.
void release_commit_locks(std::vector<CommitTable>& tables, std::vector<LockRelease> also = {}) {
  for (const CommitTable& c : tables)
    if (c.guarded) also.push_back({c.handle, guard_of(c)});
  clear_locks(also.data(), also.size());
  for (CommitTable& c : tables) {
    if (c.file_locked && c.table) table_flush_unlock(c.table);
    c.guarded = c.file_locked = c.given_back = false;
  }
}

// Gives back the commit's whole-file locks for the log sync (the guards stay): all of
// them, or none. A commit takes its locks in one order, the handles', and must keep to it
// whenever it waits for one: taking a given-back lock again while it still held another
// table's would wait for a commit that holds the first and waits for the second. So the
// locks are given back only when every table of the level may go (it keeps no table for
// its appends or a unique tag, and the client holds none of them itself); they are then
// taken back in the same order with nothing held. Without use_fsync there is no log sync
// to share: every lock is kept.
void give_back_for_sync(std::vector<CommitTable>& tables) {
  if (!tts_log_syncs_made()) return;
  for (const CommitTable& c : tables)
    if (c.keeps_lock || !c.file_locked || !c.table) return;
  for (CommitTable& c : tables) {
    table_flush_unlock(c.table);
    engine_set_error(&conn.settings, 0);
    c.file_locked = false;
    c.given_back = true;
  }
}

// How long a commit waits to take a whole-file lock back after its log sync: lock_tries
// of 31 (30 seconds). Nobody keeps it long meanwhile (a LOCK -1 yields to the guard; other
// commits and direct writes hold it or a part of it briefly).
constexpr int32_t RETAKE_LOCK_TRIES = 31;
constexpr int RETAKE_WAIT_SECONDS = RETAKE_LOCK_TRIES - 1;

// Takes one given-back lock again: at once when it is free, else waiting for its holder
// in the system (with the table's wait mark in the lock table, as any whole-file wait),
// or the engine's way when that wait cannot be made. 0, or the engine's failure.
int retake_one(const CommitTable& c) {
  const int32_t saved = conn.settings.lock_tries;
  conn.settings.lock_tries = 1;
  int rc = table_lock_file(c.table);
  if (rc != 0) {
    engine_set_error(&conn.settings, 0);
    const bool marked = is_locked(c.handle, LOCK_TABLE_WAIT, 1) >= 0;
    const int waited = table_wait_whole_file(c.table, RETAKE_WAIT_SECONDS, &termination_signal);
    if (waited < 0) conn.settings.lock_tries = RETAKE_LOCK_TRIES;
    rc = waited == 0 ? ENG_LOCKED : table_lock_file(c.table);
    if (marked) clear_lock(c.handle, LOCK_TABLE_WAIT);
  }
  conn.settings.lock_tries = saved;
  return rc;
}

// Takes the given-back locks again for the writes, in the handles' order, holding none of
// the level's whole-file locks when it starts (see give_back_for_sync). 0, or -1 when one
// cannot be had (the level is marked: it is left to the master).
int retake_after_sync(std::vector<CommitTable>& tables) {
  for (CommitTable& c : tables) {
    if (!c.given_back) continue;
    if (retake_one(c) != 0) {
      log_printf("COMMIT of connection %d cannot take %s back after its log sync\n", conn.slot,
                 conn.session[c.handle].alias);
      engine_set_error(&conn.settings, 0);
      return -1;
    }
    c.file_locked = true;
    c.given_back = false;
  }
  return 0;
}

// Takes the whole-file lock and the guard of every table of the commit. 0, or the code
// the COMMIT fails with (nothing taken is kept).
int32_t take_commit_locks(std::vector<CommitTable>& tables) {
  for (CommitTable& c : tables) {
    if (!c.table) return release_commit_locks(tables), ERR_NOT_OPEN;
    if (!table_is_file_locked(c.table)) {
      const int rc = lock_whole_table(c.handle, c.table, table_lock_file);
      if (rc != 0) {
        const int32_t code = engine_failure_code(rc);
        engine_set_error(&conn.settings, 0);
        release_commit_locks(tables);
        return code;
      }
      c.file_locked = true;
    }
    const int pos = is_locked(c.handle, guard_of(c), 1);
    if (pos >= 0)
      c.guarded = true;
    else if (pos != -1)
      return release_commit_locks(tables), pos == -3 ? ERR_LOCK_TABLE_FULL : ERR_LOCKED;
  }
  return 0;
}

// Sets aside, under the commit's whole-file locks and before its mark, the space that the
// level's writes take in each table (its appends' records, the key changes of every
// write), so that a full disk, or appends past the last record number, refuse the COMMIT
// with nothing applied and the level open, instead of stopping it halfway through its
// writes. 0, or the code the COMMIT fails with.
int32_t reserve_level_space(int level, const std::vector<CommitTable>& tables) {
  for (const CommitTable& c : tables) {
    int32_t appends = 0, writes = 0;
    for_each_pending([&](PendingWrite* e) {
      if (e->offset == 0 || e->level != level || e->handle != c.handle) return;
      writes++;
      if (e->command == CMD_APPEND) appends++;
    });
    const int rc = table_reserve_writes(c.table, appends, writes);
    if (rc == 0) continue;
    const int32_t code = engine_failure_code(rc);
    if (code == ERR_DISK_FULL)
      disk_full(SERVER_FLAG_DATA_FULL, "COMMIT", conn.settings.error_subject,
                conn.settings.error_errno);
    else if (code == ERR_TABLE_FULL)
      log_printf("COMMIT of connection %d refused: its appends to %s would pass the last record "
                 "number\n",
                 conn.slot, conn.session[c.handle].alias);
    else
      log_printf("COMMIT of connection %d cannot set aside the space of its writes in %s (%d)\n",
                 conn.slot, conn.session[c.handle].alias, code);
    engine_set_error(&conn.settings, 0);
    return code;
  }
  return 0;
}

// Records where each APPEND of the level will land (the table's record count plus the
// appends before it), under the commit's whole-file locks, so that the mark's log sync
// carries them. A landing that turns out different is recorded again when it is made.
int record_landings(int level) {
  std::vector<std::pair<int, int32_t>> next;  // handle, next landing place
  int rc = 0;
  for_each_pending([&](PendingWrite* e) {
    if (rc != 0 || e->offset == 0 || e->level != level || e->command != CMD_APPEND) return;
    Table* t = handle_table(e->handle);
    if (!t) return;  // the commit's own check refuses the level
    auto it =
        std::find_if(next.begin(), next.end(), [&](const auto& p) { return p.first == e->handle; });
    if (it == next.end()) it = next.insert(next.end(), {e->handle, table_reccount(t) + 1});
    if (it->second < 1 || tts_write_int32(conn.tts_fd, e->offset, TTS_OFF_RECNO, it->second) != 0)
      rc = -1;
    it->second++;
  });
  return rc;
}

// Writes the commit mark on the level's first record. When checkpoints complete the
// records, the level is registered with them under the log's append semaphore, so that
// no checkpoint's reading of the log can miss it. 0 or -1.
int mark_committed(int64_t carrier) {
  const bool registered = checkpoints_defer_completion();
  if (registered && sem_take_alone(SEM_TTS) != 0) return -1;
  int rc = tts_write_int32(conn.tts_fd, carrier, TTS_OFF_CONNECTION, own_process_id());
  if (rc == 0 && registered) checkpoint_register(carrier);
  if (registered) sem_release(SEM_TTS);
  return rc;
}

void set_commit_state(uint8_t state) {
  if (ConnectionSlot* s = own_slot()) __atomic_store_n(&s->commit_state, state, __ATOMIC_SEQ_CST);
}

// Marks the current level committed and applies it. 0 done; 1 not committed (nothing
// applied, the code in *code); 2 committed but not finished: the level, its locks and
// its guards stay for the master (or the next start) to finish.
int commit_level(PacketHeader& reply, int32_t* code) {
  const int level = conn.tts_depth;
  PendingWrite* carrier = first_live_of_level(level);
  if (!carrier) {
    release_level_locks(level);
    return 0;
  }
  std::vector<CommitTable> tables = commit_tables(level);
  *code = take_commit_locks(tables);
  if (*code != 0) return 1;
  // Under the whole-file locks: an alias that EXCHANGE or DROP moved since this
  // connection opened its table must not get a write logged through it into the old file.
  for (const CommitTable& c : tables) {
    if ((*code = table_still_named(c.handle, c.table)) != 0) {
      release_commit_locks(tables);
      return 1;
    }
  }
  if ((*code = reserve_level_space(level, tables)) != 0) {
    release_commit_locks(tables);
    return 1;
  }
  set_commit_state(COMMIT_APPLYING);
  // Where the level's records end in the log (the checkpoint policy looks at it).
  int64_t log_end = 0;
  for_each_pending([&](PendingWrite* e) {
    if (e->offset != 0 && e->level == level)
      log_end = std::max(log_end, e->offset + TTS_RECORD_SIZE + e->length);
  });
  if (record_landings(level) != 0 || mark_committed(carrier->offset) != 0) {
    // Nothing was marked: the level stays open.
    set_commit_state(COMMIT_IDLE);
    release_commit_locks(tables);
    *code = ERR_COMMIT;
    return 1;
  }
  // One log sync makes the level's records, their landing places and the mark durable
  // together; concurrent commits share it, those on one table too: when the level only
  // updates (deletes, recalls) its tables, none of them is held while the sync runs.
  // Meanwhile each one's update guard keeps any LOCK -1 off it, its record locks keep every other
  // write off the records it writes, a checkpoint passes it by (its mark carries no apply stamp
  // yet) and other commits append, update and are applied there, none of them to its
  // records; it is applied, and stamped, once it has the whole-file lock back. Killed
  // in between, it is finished by the master (or the next start) like any commit killed
  // after its mark: the guard and the record locks stay with its slot until then.
  give_back_for_sync(tables);
  if (tts_log_sync(conn.tts_fd) != 0) {
    // The mark is written but may not be on disk: the commit is not answered as done. It
    // is left to the master, which finishes it like a commit killed after its mark; the
    // client hears that it is recorded and finished by the server.
    log_printf("COMMIT of connection %d: the log's sync failed (errno %d)\n", conn.slot, errno);
    *code = ERR_COMMIT;
    return 2;
  }
  crash_point();
  gap_pause();
  if (retake_after_sync(tables) != 0) {
    *code = ERR_COMMIT;
    return 2;
  }
  if (commit_tts(reply) != 0) {
    *code = reply.Parm1;
    return 2;
  }
  set_commit_state(COMMIT_IDLE);
  disk_room(SERVER_FLAG_DATA_FULL);
  // The guards and the level's record locks go in one turn of the lock table, before the
  // whole-file locks: a write that enters a record's lock meanwhile waits for the file.
  std::vector<LockRelease> records;
  level_lock_releases(level, &records);
  release_commit_locks(tables, std::move(records));
  checkpoint_if_due(log_end);
  // Without checkpoints the commit completed its records itself: the log may be done with.
  if (!checkpoints_defer_completion() && log_end >= TTS_CUT_LOG_BYTES)
    tts_cut_log(conn.tts_fd, TTS_CUT_LOG_BYTES, false);
  return 0;
}

// A committed level that this connection could not finish: the client is told, and the
// process leaves at once without releasing its slot, guards or record locks, so nobody
// writes those tables before the master has finished the level (an in-process
// connection keeps them until it ends; the next start's rollforward finishes the level).
// The reply names `operation` in Parm2 as an error reply of the request does.
[[noreturn]] void leave_unfinished_commit(Packet& reply, int32_t code, int32_t operation) {
  log_printf("COMMIT of connection %d could not be finished (%d): left to the server\n", conn.slot,
             code);
  log_flush();
  set_error_reply(reply.h, ERR_COMMIT_UNFINISHED);
  reply.h.PktLen = 0;
  if (conn.sock >= 0) {
    reply.h.Parm2 = operation;
    writePkt(conn.sock, reply);
  }
  if (unfinished_commit_exit) unfinished_commit_exit((int)code);
  _exit(1);
}

}  // namespace

// The disconnect commits each open level; it lowers the depth itself.
int commit_level_at_disconnect() {
  int32_t code = 0;
  Packet reply{};  // only an unfinished commit is answered: the connection is closing
  const int rc = commit_level(reply.h, &code);
  if (rc == 2) leave_unfinished_commit(reply, code, 0);  // a disconnect names no operation
  if (rc == 1)
    log_printf("Open transaction of connection %d could not be committed at disconnect (%d)\n",
               conn.slot, code);
  if (conn.tts_depth <= 1) end_outermost();
  return rc;
}

namespace {

// Whether this connection records its alias moves for a replica (a replica applying
// shipped moves does not record them again).
bool moves_logged() {
  return conn.tts_fd >= 0 && server_config.replica_host[0] && conn.replica_batch == 0;
}

}  // namespace

int32_t tts_move_room(int32_t length) {
  if (!moves_logged()) return 0;
  const int32_t bytes = length > 0 ? length : 0;
  if (TTS_RECORD_SIZE + (int64_t)bytes > TTS_MOVE_RESERVE) return ERR_LOG_FULL;
  bool room = false;
  for (bool again = true; again && sem_take_alone(SEM_TTS) == 0;) {
    room = tts_has_room(conn.tts_fd, bytes, shared_log_end(), true);
    sem_release(SEM_TTS);
    // A full log is cut when every record in it is done with; then the room is looked for again.
    again = !room && tts_cut_log(conn.tts_fd, 0, false) == 1;
  }
  if (room) return 0;
  log_repeatable("Transaction log is full (2 GiB): alias move refused, connection %d\n",
                 conn.slot);
  return ERR_LOG_FULL;
}

int16_t own_record_id() { return next_id(); }

int32_t log_append_refusal(int64_t result, int err, const char* what) {
  if (result == -2) {
    log_repeatable("Transaction log is full (2 GiB): %s refused, connection %d\n", what, conn.slot);
    return ERR_LOG_FULL;
  }
  if (disk_full_errno(err)) {
    disk_full(SERVER_FLAG_LOG_FULL, what, TTS_FILE_PATH, err);
    return ERR_DISK_FULL;
  }
  log_printf("Cannot append the record of %s to the transaction log, nothing done:%d\n", what,
             err);
  log_flush();
  return ERR_LOG_WRITE;
}

namespace {

LogRecord move_record(int32_t command, const char* alias, int32_t length) {
  LogRecord rec{};
  rec.ID = own_record_id();
  rec.Pid = own_process_id();
  std::snprintf(rec.Alias, sizeof rec.Alias, "%s", alias);
  rec.Command = command;
  rec.Length = length > 0 ? length : 0;
  return rec;
}

std::string move_name(int32_t command, const char* alias) {
  const char* name = command == CMD_CREATE   ? "CREATE"
                     : command == CMD_DROP   ? "DROP"
                     : command == CMD_EXCHANGE ? "EXCHANGE"
                                             : "NEW_ALIAS";
  return std::string(name) + " of " + alias;
}

}  // namespace

int32_t tts_hold_record(const LogRecord& rec, const char* data, bool move, bool already_taken,
                        const char* what, HeldRecord* held) {
  *held = HeldRecord{};
  if (!already_taken && sem_take_alone(SEM_TTS) != 0) return ERR_MASTER_ENDED;
  const int64_t offset = tts_append_held(conn.tts_fd, rec, data, shared_log_end(), move);
  const int err = errno;
  // Shown before the semaphore goes: no cut is decided while the record is held.
  const ConnectionSlot* s = own_slot();
  const bool show =
      offset > 0 && s && __atomic_load_n(&s->commit_state, __ATOMIC_ACQUIRE) == COMMIT_IDLE;
  if (show) set_commit_state(COMMIT_APPLYING);
  if (!already_taken) sem_release(SEM_TTS);
  if (offset <= 0) return log_append_refusal(offset, err, what);
  disk_room(SERVER_FLAG_LOG_FULL);
  held->offset = offset;
  held->shown = show;
  return 0;
}

int32_t tts_release_record(HeldRecord* held, bool stamp) {
  if (held->offset <= 0) return 0;
  if (tts_release_held(conn.tts_fd, held->offset, stamp, shared_log_end()) != 0) {
    log_printf("Cannot release the transaction log record at %lld:%d\n",
               (long long)held->offset, errno);
    log_flush();
    return ERR_LOG_WRITE;
  }
  if (held->shown) set_commit_state(COMMIT_IDLE);
  *held = HeldRecord{};
  return 0;
}

void tts_void_record(HeldRecord* held) {
  if (held->offset <= 0) return;
  // A record that cannot be voided stays held: the finisher voids it once this process
  // has ended (the slot keeps showing a change under way until then).
  if (tts_void_held(conn.tts_fd, held->offset) != 0) {
    log_printf("Cannot void the transaction log record at %lld:%d\n", (long long)held->offset,
               errno);
    log_flush();
    return;
  }
  if (held->shown) set_commit_state(COMMIT_IDLE);
  *held = HeldRecord{};
}

int32_t tts_hold_move(int32_t command, const char* alias, const char* data, int32_t length,
                      HeldRecord* held) {
  *held = HeldRecord{};
  if (!moves_logged()) return 0;
  return tts_hold_record(move_record(command, alias, length), data, true, false,
                         move_name(command, alias).c_str(), held);
}

int32_t tts_release_move(HeldRecord* held) {
  if (held->offset <= 0) return 0;
  const int32_t rc = tts_release_record(held, true);
  if (rc == 0) tts_log_sync(conn.tts_fd);
  return rc;
}

void tts_void_move(HeldRecord* held) { tts_void_record(held); }

int32_t tts_record_move(int32_t command, const char* alias, const char* data, int32_t length) {
  if (!moves_logged()) return 0;
  const LogRecord rec = move_record(command, alias, length);
  if (sem_take_alone(SEM_TTS) != 0) return ERR_MASTER_ENDED;
  const int64_t offset =
      tts_append_own_mark(conn.tts_fd, rec, data, shared_log_end(), true, true);
  const int err = errno;
  sem_release(SEM_TTS);
  if (offset <= 0) return log_append_refusal(offset, err, move_name(command, alias).c_str());
  disk_room(SERVER_FLAG_LOG_FULL);
  tts_log_sync(conn.tts_fd);
  return 0;
}

int commit_request(Request& rq) {
  if (conn.tts_depth <= 0) {
    reply_success(rq);
    LOGGER(rq, 3, 0, 0, nullptr);
    return 0;
  }
  if (conn.tts_depth <= conn.tts_floor) {
    reply_error(rq, ERR_CALLERS_LEVEL);  // a script's caller's level: it stays open
    LOGGER(rq, 3, 0, conn.tts_depth, nullptr);
    return 0;
  }
  int32_t code = 0;
  const int rc = commit_level(rq.pkt.h, &code);
  if (rc == 2) leave_unfinished_commit(rq.pkt, code, rq.state.failed_operation);
  if (rc == 1) {
    reply_error(rq, code);  // nothing applied; the level stays open for another try or ABORT
  } else {
    reply_success(rq);
    conn.tts_depth--;
    if (conn.tts_depth == 0) end_outermost();
  }
  crash_point();
  show_depth();
  LOGGER(rq, 3, 0, conn.tts_depth, nullptr);
  return 0;
}

int abort_request(Request& rq) {
  if (conn.tts_depth <= 0) return 1;
  if (conn.tts_depth <= conn.tts_floor) {
    reply_error(rq, ERR_CALLERS_LEVEL);  // a script's caller's level: it stays open
    LOGGER(rq, 3, 0, conn.tts_depth, nullptr);
    return 1;
  }
  if (abort_tts(rq.pkt.h, conn.tts_depth) != 0)
    log_printf("ABORT could not void every record, connection %d\n", conn.slot);
  conn.tts_depth--;
  if (conn.tts_depth == 0) end_outermost();
  show_depth();
  LOGGER(rq, 3, 0, conn.tts_depth, nullptr);
  return 1;
}
