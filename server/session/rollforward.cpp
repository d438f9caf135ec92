// The start-up rollforward: a process of its own (connection slot 1, user "Rollforward",
// internal login) that reads the transaction log once, before the master accepts clients.
// The same process, limited to the records of one ended connection process, finishes a
// commit that the connection left unfinished while the server goes on running.
//
// A transaction level is committed when its first record carries the commit mark
// (Connection == Pid); that record is completed only after every write of the level was
// applied and is on disk, so a marked record that is still pending names a level whose
// writes may be partly applied or not yet durable. Of such a level every record still
// pending is re-run in log order; a completed record is never run again (whatever was
// written over it later stays), nor is a pending one that a later completed write of the
// same record covers, and an APPEND that reached the table already is recognised by its
// recorded landing place and not appended twice. Finishing an ended connection while the
// server runs, only its levels without an apply stamp are re-run: the stamped ones are
// applied and wait for a checkpoint. Afterwards the marks are completed and every record still
// pending is voided: it never committed, and must never be adopted by a later transaction that
// happens to reuse the process id and the ID. A level's records are those of its process id
// and ID from its mark on and, once it carries an apply stamp, before the stamp; the rules are
// the numbered list of "A level is known for the life of the log" in this folder's README.
#include "util/vexaerr_codes.h"
#include "server/session/rollforward.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/config/config.h"
#include "server/session/conn_util.h"
#include "server/session/dispatch.h"
#include "server/session/local_requests.h"
#include "server/base/log.h"
#include "server/base/signals.h"
#include "server/base/termination.h"
#include "server/session/login.h"
#include "server/base/options.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/transactions.h"
#include "server/session/tts_checkpoint.h"
#include "server/base/tts_log.h"
#include "server/session/tts_sync.h"
#include "server/session/table_request_util.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "server/session/connection.h"
#include "util/invariant.h"

namespace {

constexpr int ROLLFORWARD_SLOT = 1;
// The exit status of a start-up rollforward that stopped at a full disk.
constexpr int ROLLFORWARD_DISK_FULL_EXIT = 3;
// Seconds between two start-up rollforwards while the disk is full.
constexpr unsigned ROLLFORWARD_RETRY_SECONDS = 5;

struct CommittedTransaction {
  int32_t pid;
  int16_t id;
  int64_t mark;        // offset of the record that carries the mark
  bool mark_applied;   // a later record of the level is completed, so the first was applied
  bool left;           // fully applied (stamped) while the server runs: the checkpoints'
  int64_t stamp;       // its apply stamp (the log's length when it was applied), 0 none
  bool aside = false;  // a write of it cannot be made: set aside (set_level_aside)
  // A record held for a memo text or an alias move (tts_append_held): its mark alone, no
  // other record of its level. Its change may not have been made: it is voided, not run.
  bool held = false;
};

// The committed level that the record of (pid, id) at `pos` belongs to (rules 1 and 2 of
// the log's README): the latest level of that pair whose mark lies at or before it, and
// only while the record lies before that level's apply stamp (a record logged after the
// level was applied is a later transaction's, whatever process id and ID it carries).
template <class List>
auto level_of(List& list, int32_t pid, int16_t id, int64_t pos) -> decltype(&list.front()) {
  decltype(&list.front()) found = nullptr;
  for (auto& c : list)
    if (c.pid == pid && c.id == id && c.mark <= pos && (!found || c.mark > found->mark)) found = &c;
  if (found && found->stamp > 0 && pos >= found->stamp) return nullptr;
  return found;
}

// A table and record number that a write names: the file of the alias's configured path
// (table_file_key: two aliases of one file name one table), or the alias in capitals when
// it is not configured, and the record.
using RecordKey = std::pair<std::string, int32_t>;

using TableKeys = std::map<std::string, std::string>;  // alias -> its table, looked up once

RecordKey record_key(const LogRecord& r, TableKeys& table_of) {
  const std::string alias(r.Alias, strnlen(r.Alias, sizeof r.Alias));
  auto it = table_of.find(alias);
  if (it == table_of.end()) {
    const AliasEntry* e = find_alias(alias.c_str());
    std::string table;
    if (e && e->index > 0) {
      table = table_file_key(e->path);
    } else {
      table = "alias " + alias;
      for (char& ch : table) ch = (char)std::toupper((unsigned char)ch);
    }
    it = table_of.emplace(alias, table).first;
  }
  return {it->second, r.Recno};
}

// A completed write of a committed level that names a record (not a voided record, not
// a memo record written for the replica).
bool completed_write(const LogRecord& r) {
  return r.Mode <= TTS_MODE_COMPLETED && r.Connection != TTS_VOID_CONNECTION && tts_replayable(r) &&
         r.Recno > 0;
}

struct Outcome {
  int records = 0;
  int applied = 0;
  int transactions = 0;
  bool failed = false;
  PacketHeader status{};  // the failure: Command the step, Parm1 the ErrorCode
};

template <class List>
auto find_transaction(List& list, int32_t pid, int16_t id) -> decltype(&list.front()) {
  for (auto& c : list)
    if (c.pid == pid && c.id == id) return &c;
  return nullptr;
}

void set_failure(Outcome& out, int32_t command, int32_t code) {
  out.status.Command = command;
  out.status.Parm1 = code;
}

// Failures of a replayed write that pass, so that the replay stops and is tried again
// (or the log is kept for the administrator): a full disk waits for space, a lock held
// or an ended master is gone at the next try, and a damaged log record is not the
// level's to judge. Every other failure would come back at every try.
bool failure_passes(int32_t code) {
  return code == ERR_DISK_FULL || code == ERR_LOCKED || code == ERR_LOCK ||
         code == ERR_MASTER_ENDED || code == ERR_TTS_DAMAGED;
}

// A committed level one of whose writes cannot be made (the table refuses it, or its file
// fails, and the failure does not pass) is set aside, so that it is never tried again:
// its records from the failed one on are copied to the end of TTS_ASIDE_PATH (a log of
// its own, read as the transaction log is), and every pending record of the level is then
// voided in the log, the mark first, as an aborted level's. One line of the server log
// names the level and the failure. 0, or -1 when the records could not be copied (nothing
// is voided then).
int set_level_aside(int fd, std::vector<CommittedTransaction>& committed, CommittedTransaction& c,
                    int64_t failed_at, const LogRecord& failed, int32_t code) {
  std::vector<int64_t> records;
  std::string copied;
  LogRecord rec{};
  for (int64_t p = c.mark, next; (next = read_tts_rec(fd, p, &rec, nullptr)) > 0; p = next) {
    if (rec.Mode <= 0 || level_of(committed, rec.Pid, rec.ID, p) != &c) continue;
    records.push_back(p);         // the mark is voided too, applied or not
    if (p < failed_at) continue;  // applied already
    std::string bytes((size_t)(next - p), '\0');
    if (pread(fd, bytes.data(), bytes.size(), (off_t)p) != (ssize_t)bytes.size()) return -1;
    copied += bytes;
  }
  int out = open(TTS_ASIDE_PATH, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (out >= 0) {
    static const char header[TTS_HEADER_SIZE] = {};
    copied.insert(0, header, sizeof header);
  } else if (errno == EEXIST) {
    out = open(TTS_ASIDE_PATH, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  const bool written = out >= 0 &&
                       write(out, copied.data(), copied.size()) == (ssize_t)copied.size() &&
                       fdatasync(out) == 0;
  if (out >= 0) close(out);
  if (!written) {
    log_printf("Cannot set the committed transaction of process %ld (ID %d) aside in %s:%d\n",
               (long)c.pid, (int)c.id, TTS_ASIDE_PATH, errno);
    return -1;
  }
  bool voided = true;
  for (int64_t p : records)
    voided = tts_write_int32(fd, p, TTS_OFF_CONNECTION, TTS_VOID_CONNECTION) == 0 &&
             tts_write_mode(fd, p, TTS_MODE_COMPLETED) == 0 && voided;
  sync_file(fd);
  c.aside = true;
  log_printf(
      "Committed transaction of process %ld (ID %d) set aside: its write %d of %s (record %d) "
      "cannot be made (%d); its records not applied are in %s%s\n",
      (long)c.pid, (int)c.id, failed.Command, failed.Alias, failed.Recno, code, TTS_ASIDE_PATH,
      voided ? "" : " (some could not be voided in the transaction log)");
  log_flush();
  return 0;
}

// Whether the log holds completed records of committed transactions that a configured
// replica has not received yet (the shipper still needs them).
bool replica_still_needs(int fd) {
  if (!server_config.replica_host[0]) return false;
  std::set<std::pair<int32_t, int16_t>> marks;
  LogRecord rec{};
  for (int64_t pos = TTS_HEADER_SIZE, next; (next = read_tts_rec(fd, pos, &rec, nullptr)) > 0;
       pos = next) {
    if (rec.Connection == rec.Pid && rec.Pid > 0) marks.insert({rec.Pid, rec.ID});
    if (rec.Mode == TTS_MODE_COMPLETED && marks.count({rec.Pid, rec.ID})) return true;
  }
  return false;
}

// At start-up, the tables that pending levels wrote may hold any mix of the pages written
// since their last checkpoint (a power loss keeps some and loses others). The replay
// writes every pending record again, but the key maintenance of a write cannot mend an
// index that disagrees with its records, so their indexes are built again from the
// records first and forced to disk. `written`: (pid, level, alias) of every pending write
// in the log. 0, or -1 with the failure in `out`.
using LoggedPendingWrite = std::tuple<int32_t, int16_t, std::string>;
int rebuild_pending_indexes(const std::set<LoggedPendingWrite>& written,
                            const std::vector<CommittedTransaction>& committed, Outcome& out) {
  std::set<std::string> aliases;
  for (const auto& [pid, id, alias] : written)
    if (find_transaction(committed, pid, id)) aliases.insert(alias);
  for (const std::string& alias : aliases) {
    const int h = local_open(alias.c_str(), OPEN_FLUSH_EACH_WRITE);
    Table* t = h > 0 ? handle_table(h) : nullptr;
    if (!t || table_index_count(t) == 0) continue;  // an alias that cannot open fails in the replay
    const int r = table_reindex(t);
    table_unlock_all(t);
    if (r != 0 || table_files_to_disk(t, false, true) != 0) {
      log_printf("Cannot rebuild the indexes of %s before the rollforward (%d)\n", alias.c_str(),
                 engine_get_error(&conn.settings));
      set_failure(out, -1, ERR_COMMIT);
      return -1;
    }
    log_printf("Indexes of %s rebuilt before the rollforward\n", alias.c_str());
  }
  return 0;
}

// Replays the log; with `only_pid` only the records of that (ended) process of slot
// `slot` logged before `ended_at` (the log's length when it was found ended: a later
// process that the system gives the same id writes only after that, and from another
// slot while this one is being finished), leaving the rest of the log, which live
// connections are writing, alone.
Outcome replay_log(int fd, int32_t only_pid, int slot = 0, int64_t ended_at = 0) {
  const auto not_ours = [&](const LogRecord& r, int64_t p) {
    return only_pid != 0 && (r.Pid != only_pid || (ended_at > 0 && p >= ended_at) ||
                             (!tts_is_commit_mark(r) && r.Connection != slot &&
                              r.Connection != TTS_VOID_CONNECTION));
  };
  Outcome out;
  std::vector<CommittedTransaction> committed;
  std::vector<int64_t> uncommitted;
  std::vector<int64_t> superseded;  // pending records not run: a later write of theirs is on disk
  // Where each record was last written by a completed write: a completed write is on
  // disk in its table, and every earlier write of the same record was applied before it
  // (a pending write holds its record's lock until its level is applied), so a pending
  // record before it is never run again: it would bring an older image back.
  std::map<RecordKey, int64_t> last_completed;
  TableKeys table_keys;
  // Where each record was last named by an UPDATE, DELETE or RECALL of a committed level:
  // such a write was logged after the record existed, so an APPEND before it that landed
  // there had been made (its image there may be the later write's).
  struct Naming {
    int64_t pos;
    RecordKey key;
    int32_t pid;
    int16_t id;
    bool pending;
  };
  std::vector<Naming> namings;
  std::map<RecordKey, int64_t> last_named;
  std::set<LoggedPendingWrite> pending_written;
  // A level's writes are all applied in log order (and every table the level wrote is
  // synced) before any of its records is completed, and the marked first record is
  // completed last: a completed record after the mark shows that the marked one is on
  // disk (running it again could undo a later write of the same level). First pass: the
  // marks and what follows them.
  {
    LogRecord rec{};
    for (int64_t p = TTS_HEADER_SIZE, next; (next = read_tts_rec(fd, p, &rec, nullptr)) > 0;
         p = next) {
      if (completed_write(rec)) last_completed[record_key(rec, table_keys)] = p;
      if (command_is(rec.Command, COMMAND_NAMES_RECORD) && tts_replayable(rec) &&
          rec.Connection != TTS_VOID_CONNECTION)
        namings.push_back({p, record_key(rec, table_keys), rec.Pid, rec.ID, rec.Mode > 0});
      if (only_pid == 0 && rec.Mode > 0 && tts_replayable(rec) &&
          rec.Connection != TTS_VOID_CONNECTION)
        pending_written.insert(
            {rec.Pid, rec.ID, std::string(rec.Alias, strnlen(rec.Alias, sizeof rec.Alias))});
      if (not_ours(rec, p)) continue;
      if (rec.Mode > 0 && tts_is_commit_mark(rec)) {
        // Finishing an ended process, a level it applied fully (its mark carries the apply
        // stamp) is left as it is: its records wait for a checkpoint, and running them
        // again could undo later writes of other connections.
        committed.push_back({rec.Pid, rec.ID, p, false, only_pid != 0 && tts_has_apply_stamp(rec),
                             tts_has_apply_stamp(rec) ? tts_apply_stamp(rec) : 0});
        committed.back().held = tts_is_held(rec);
        continue;
      }
      // A level with more than its mark is no held record (a damaged one, run as such).
      if (CommittedTransaction* c = level_of(committed, rec.Pid, rec.ID, p); c && c->held)
        c->held = false;
      if (rec.Mode == TTS_MODE_COMPLETED)
        if (CommittedTransaction* c = level_of(committed, rec.Pid, rec.ID, p); c && c->mark < p)
          c->mark_applied = true;
    }
  }
  for (const Naming& n : namings) {
    const CommittedTransaction* c = n.pending ? level_of(committed, n.pid, n.id, n.pos) : nullptr;
    if (!n.pending || c) last_named[n.key] = n.pos;
  }
  if (only_pid == 0 && rebuild_pending_indexes(pending_written, committed, out) != 0) {
    out.failed = true;
    return out;
  }
  int64_t pos = TTS_HEADER_SIZE;
  for (;;) {
    LogRecord rec{};
    std::string data;
    const int64_t next = read_tts_rec(fd, pos, &rec, &data);
    if (next < 0) {
      set_failure(out, ERR_CLOSE, ERR_COMMIT);
      out.failed = true;
      break;
    }
    if (next == 0) break;
    out.records++;
    if (!not_ours(rec, pos)) {
      CommittedTransaction* c = rec.Mode > 0 ? level_of(committed, rec.Pid, rec.ID, pos) : nullptr;
      const auto later = c && tts_replayable(rec) && rec.Recno > 0
                             ? last_completed.find(record_key(rec, table_keys))
                             : last_completed.end();
      if (c && c->held) {
        uncommitted.push_back(pos);
      } else if (c && (c->left || c->aside)) {
        // applied, pending for a checkpoint
      } else if (c && c->mark <= pos && later != last_completed.end() && later->second > pos) {
        if (c->mark != pos) superseded.push_back(pos);
      } else if (c && c->mark <= pos && !(c->mark == pos && c->mark_applied)) {
        const auto named = rec.Command == CMD_APPEND && rec.Recno > 0
                               ? last_named.find(record_key(rec, table_keys))
                               : last_named.end();
        const bool landed = named != last_named.end() && named->second > pos;
        VEXA_INVARIANT(rec.Mode > 0 && c->mark <= pos && (c->stamp == 0 || pos < c->stamp) &&
                           (only_pid == 0 || rec.Pid == only_pid),
                       "the rollforward runs only a pending record of a committed level, from its "
                       "mark and before its apply stamp, of the ended process it finishes");
        if (do_command(out.status, pos, rec, data, CMD_REPLICA_OFFSET, c->mark != pos, landed) !=
            0) {
          const int32_t code = out.status.Parm1;
          if (failure_passes(code) || set_level_aside(fd, committed, *c, pos, rec, code) != 0) {
            out.failed = true;
            break;
          }
          out.status = PacketHeader{};
          engine_set_error(&conn.settings, 0);
        } else {
          out.applied++;
        }
      } else if (rec.Mode > 0 && !c) {
        VEXA_INVARIANT(!level_of(committed, rec.Pid, rec.ID, pos),
                       "a voided record belongs to no committed level");
        uncommitted.push_back(pos);
      }
    }
    pos = next;
  }
  out.transactions = (int)committed.size();
  if (out.failed) return out;

  // A record cut short at the end (a write that never completed) goes; nobody writes now.
  if (only_pid == 0) {
    if (ftruncate(fd, (off_t)pos) != 0)
      log_printf("Cannot cut the transaction log at %ld\n", (long)pos);
    tts_forget_end(shared_log_end());
  }
  bool ok = true;
  for (int64_t p : superseded) ok = tts_write_mode(fd, p, TTS_MODE_COMPLETED) == 0 && ok;
  // Under the checkpoints' lock: no checkpoint takes a mark stamped here for one of its own.
  // A level applied before the stop keeps the stamp of that apply, so the shipper still
  // sends the levels in the order they were applied (one stamp for all of them would send
  // them in reverse: equal stamps go latest mark first); a level first applied here gets
  // the log's length now, after every earlier one.
  checkpoint_lock(fd, true);
  for (const auto& c : committed)
    if (!c.left && !c.aside && !c.held)
      ok = (c.stamp != 0 || tts_stamp_applied(fd, c.mark, shared_log_end()) == 0) &&
           tts_write_mode(fd, c.mark, TTS_MODE_COMPLETED) == 0 && ok;
  checkpoint_lock(fd, false);
  for (int64_t u : uncommitted)
    ok = tts_write_int32(fd, u, TTS_OFF_CONNECTION, TTS_VOID_CONNECTION) == 0 &&
         tts_write_mode(fd, u, TTS_MODE_COMPLETED) == 0 && ok;
  sync_file(fd);
  if (!ok) {
    set_failure(out, -11, ERR_COMMIT);
    out.failed = true;
  }
  return out;
}

// Empties the log when asked (never while a replica still needs records) and points the
// replica shipper at its start again.
void finish_log(Outcome& out, int fd) {
  if (server_config.empty_tts && !replica_still_needs(fd)) {
    if (ftruncate(fd, TTS_HEADER_SIZE) != 0)
      log_printf("Cannot empty the transaction log:%d\n", errno);
    tts_forget_end(shared_log_end());
  }
  if (write_tts_header(fd, 0) != 0) {
    set_failure(out, -5, ERR_COMMIT);
    log_printf("Cannot write the transaction log header:%d\n", errno);
  }
  sync_file(fd);
}

[[noreturn]] void run_rollforward(int slot, const sigset_t& mask, int32_t only_pid,
                                  int64_t ended_at) {
  if (title_size > 9) {
    char title[32];
    std::snprintf(title, sizeof title, "VEXA TTS#%d", slot);
    set_process_title(title);
  }
  enter_internal_connection(mask, "Rollforward", slot);
  if (only_pid != 0) {
    // The slot, its record locks and its commit guards pass from the ended process to
    // this one; were this one to end early, the master finds the commit still open.
    // The login copies the connection's image over the slot: the image carries the
    // commit state too, so that the slot never shows the commit finished before it is.
    ConnectionSlot& s = shm.slot[slot];
    s.pid = getpid();
    s.commit_state = COMMIT_APPLYING;
    conn.image.commit_state = COMMIT_APPLYING;
    s.last_activity = (int32_t)time(nullptr);
  } else {
    std::memset(&shm.slot[slot], 0, sizeof shm.slot[slot]);
    shm.slot[slot].pid = getpid();
  }
  if (init_session() != 0) close_connection(CMD_DISCONNECT);
  internal_login = 1;

  start_request(CMD_LOGIN);
  run_request();
  const PacketHeader& login = local_packet().h;
  if (login.Command == REPLY_ERROR && login.Parm1 != ERR_CONNECTION_REFUSED) {
    log_printf("Cannot rollforward incompleted transactions due to fatal errors(%d)\n",
               login.Parm1);
    log_flush();
    close_connection(CMD_DISCONNECT);
  }
  if (only_pid != 0)
    log_printf("Finishing the commit of connection %d (%ld)\n", slot, (long)only_pid);
  else
    log_printf("Rollforward session started\n");
  log_flush();
  const int fd = conn.tts_fd;
  Outcome out;
  if (fd < 0) {
    set_failure(out, -1, ERR_TTS_DISABLED);
    out.failed = true;
  } else {
    out = replay_log(fd, only_pid, slot, ended_at);
  }
  if (out.failed) {
    log_printf("Error occured during rollforwarding incompleted transactions:%d:%d:%d\n", errno,
               out.status.Parm1, out.status.Command);
    log_printf(
        "Committed transactions %s could not be finished (%d): their records stay in the "
        "transaction log%s\n",
        only_pid != 0 ? "of an ended connection" : "of the last run", out.status.Parm1,
        only_pid != 0 ? ", their locks with the connection's slot, and the server tries again"
                      : "");
  }
  if (log_level > 2)
    log_printf("Completed %d records in %d transactions of %d records in transaction log\n",
               out.applied, out.transactions, out.records);
  if (only_pid != 0) {
    log_flush();
    // Unfinished: leave slot, locks and guards as they are for the master's next try.
    if (out.failed) _exit(1);
    shm.slot[slot].commit_state = COMMIT_IDLE;
    close_connection(CMD_DISCONNECT);
  }
  if (!out.failed) finish_log(out, fd);
  log_flush();
  // A full disk passes: the master waits for space and runs the rollforward again before
  // it serves anyone (nobody may write those tables before the levels are finished).
  if (out.failed && out.status.Parm1 == ERR_DISK_FULL) _exit(ROLLFORWARD_DISK_FULL_EXIT);
  close_connection(CMD_DISCONNECT);
}

}  // namespace

int rollforward_replay(int fd) { return replay_log(fd, 0).failed ? -1 : 0; }

namespace {

// One start-up rollforward in a process of its own; its exit status (-1 when it could not
// be started).
int rollforward_once() {
  ChildStart start{};
  start.child = [](void*, const sigset_t& mask, pid_t) {
    run_rollforward(ROLLFORWARD_SLOT, mask, 0, 0);
  };
  start.failure = "Cannot create process for rollforward incompleted transactions\n";
  const pid_t pid = fork_child(start);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A rollforward that did not end through its own close leaves its slot and locks.
  if (shm.slot && shm.slot[ROLLFORWARD_SLOT].pid == pid) {
    clear_locks_of_slot(ROLLFORWARD_SLOT);
    std::memset(&shm.slot[ROLLFORWARD_SLOT], 0, sizeof shm.slot[ROLLFORWARD_SLOT]);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void check_incomplete() {
  set_current_function("check_incomplete");
  // Stopped by a full disk, it runs again once there is space: the server serves nobody
  // before (a stop signal ends the wait, the log keeps the records).
  for (bool told = false;
       rollforward_once() == ROLLFORWARD_DISK_FULL_EXIT && !termination_signal;) {
    if (!told) {
      log_printf(
          "The server waits for disk space to finish the committed transactions (tried every %u "
          "s)\n",
          ROLLFORWARD_RETRY_SECONDS);
      log_flush();
      told = true;
    }
    sleep(ROLLFORWARD_RETRY_SECONDS);
  }
}

pid_t finish_commit_of(int slot, pid_t ended, int64_t ended_at, void (*in_child)()) {
  struct Finisher {
    int slot;
    pid_t ended;
    int64_t ended_at;
    void (*in_child)();
  } finisher{slot, ended, ended_at, in_child};
  char failure[80];
  std::snprintf(failure, sizeof failure,
                "Cannot create process to finish the commit of connection %d\n", slot);
  ChildStart start{};
  start.child = [](void* context, const sigset_t& mask, pid_t parent) {
    const Finisher& f = *static_cast<Finisher*>(context);
    if (f.in_child) f.in_child();
    set_parent_death_signal(parent);
    run_rollforward(f.slot, mask, (int32_t)f.ended, f.ended_at);
  };
  start.context = &finisher;
  start.failure = failure;
  return fork_child(start);
}
