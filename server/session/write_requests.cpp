// Write, lock and memo requests: APPEND, UPDATE, DELETE, RECALL (and their in-process
// forms 100 above), LOCK, UNLOCK, unlock all, SETMEMO, GETMEMO and ZAP.
//
// Order of a plain write: the read-only check, the record-length check, the deny rules,
// then either the transaction journal (while a transaction is open) or the direct write.
// The forms 100 above (a transaction's commit, the in-process API) skip the rules and the
// journal. A direct write checks the shared lock table first, writes through the engine,
// applies the flush policy and releases the engine's locks, unless the connection holds
// the whole table through LOCK -1, which stays until UNLOCK.
#include "util/vexaerr_codes.h"
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/table.h"
#include "server/base/log.h"
#include "server/base/process_id.h"
#include "server/config/config.h"
#include "server/session/alias_moves.h"
#include "server/session/conn_util.h"
#include "server/session/dispatch.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"
#include "server/session/tts_checkpoint.h"
#include "server/session/transactions.h"
#include "server/session/tts_cut.h"
#include "server/base/tts_log.h"
#include "server/session/tts_sync.h"
#include "server/base/log.h"
#include "util/byteorder.h"
#include "util/invariant.h"
#include "util/words.h"

int (*check_rules_hook)(Request& rq, int handle, int kind) = nullptr;

namespace {

bool local_form(int32_t command) { return command > CMD_LOCAL_OFFSET && command < 200; }

// Whether another connection holds record r of handle h in the shared lock table.
bool locked_by_other(int h, int32_t r) { return is_locked(h, r, 0) == -2; }

// Releases the engine's locks after a write, keeping a whole-table lock that the client
// took with LOCK -1 (it lasts until UNLOCK); the pending record is written either way.
// The locks go whatever the write did: the engine's error of a failed write is set aside
// meanwhile (a flush and an unlock do nothing while it is set) and kept for the reply.
// -1 when the write had gone through but what the locks held back could not be written
// (the engine forgets it: the write is not in the file), the engine's error set; else 0.
int release_engine_locks(Table* t) {
  const ErrorCode failure = engine_set_error(&conn.settings, 0);
  if (failure != 0) table_set_changed(t, 0);  // the failed image is not written by the flush
  const int released = table_holds_file_lock(t) ? table_flush(t) : table_flush_unlock(t);
  if (failure != 0) engine_set_error(&conn.settings, failure);
  return failure == 0 && released < 0 ? -1 : 0;
}

// Counts a write and flushes the table when the count reaches flush_count, when the
// handle was opened with flush-every-write, or for a committed (100-above) append/update;
// with use_fsync the table's changed files go to disk. A COMMIT applying its writes deals
// with its tables itself after the last one (`logged`: the write is the commit's own).
void apply_flush_policy(int h, Table* t, bool force, bool logged) {
  SessionTable& s = conn.session[h];
  const int32_t every = server_config.flush_count > 0 ? server_config.flush_count : 1;
  if (s.writes >= every || (s.open_mode & OPEN_FLUSH_EACH_WRITE) || force) {
    if (table_syncs_deferred())
      defer_table_sync(h, !logged);
    else
      table_files_to_disk(t, true);
    s.writes = 0;
  }
}

// Writes the table's current record (already changed in the buffer). A key refused by a
// unique tag (20) leaves the record unwritten; 25 (duplicate left out) is a success.
int write_current(Table* t) {
  int rc = table_write_record(t, table_recno(t));
  if (rc == ENG_UNIQUE_SKIP) rc = 0;
  if (rc == 0) rc = table_flush(t);
  if (rc != 0) table_set_changed(t, 0);
  return rc;
}

// Goes to record r with the engine's lock on it, so that the record is read fresh and no
// other process writes it between our read and our write.
int goto_locked(Table* t, int32_t r) {
  int rc = table_lock_record(t, r);
  if (rc == 0) rc = table_goto(t, r);
  return rc;
}

// A write the disk refused (full, failing) is logged with the table and the system's error;
// a full disk once per episode (see disk_full).
void log_write_failure(int h, const char* name, int32_t code) {
  if (code == ERR_DISK_FULL) {
    const std::string what = std::string(name) + " of " + conn.session[h].alias;
    disk_full(SERVER_FLAG_DATA_FULL, what.c_str(), conn.settings.error_subject,
              conn.settings.error_errno);
    return;
  }
  if (code != ERR_WRITE && code != ERR_SET_LENGTH && code != ERR_READ) return;
  log_printf("%s of %s (%s) failed: %d: %s, connection %d\n", name, conn.session[h].alias,
             conn.tables[h] ? table_path(conn.tables[h]) : "", code,
             std::strerror(conn.settings.last_errno), conn.slot);
  log_flush();
}

void after_write(Request& rq, int h, int32_t command) {
  conn.written = 1;
  const int32_t base = command > CMD_LOCAL_OFFSET ? command - CMD_LOCAL_OFFSET : command;
  if (base != CMD_RECALL && conn.tts_depth <= 0 && conn.session[h].n_rules > 0 && check_rules_hook)
    check_rules_hook(rq, h, base);
}

// The checks every plain write passes; true when the request was answered here.
bool refused_before_write(Request& rq, int h, Table* t, int32_t base, int* result) {
  *result = 0;
  if (conn.read_only[h]) {
    reply_error(rq, ERR_READ_ONLY);
    return true;
  }
  // A record image travels by length. Longer than one record it cannot be one; shorter,
  // it is a record whose tail the client left out: the tail becomes blanks (dBASE readers
  // accept no NUL bytes in character fields), before rules and the journal see it.
  const int32_t length = table_record_length(t);
  const bool image = command_is(base, COMMAND_RECORD_IMAGE);
  if (image && rq.pkt.h.PktLen != length) {
    if (rq.pkt.h.PktLen < 0 || rq.pkt.h.PktLen > length || check_pkt(rq.pkt, length) != 0) {
      reply_error(rq, ERR_BAD_PARAMETERS);
      return true;
    }
    std::memset(rq.pkt.data + rq.pkt.h.PktLen, ' ', (size_t)(length - rq.pkt.h.PktLen));
    rq.pkt.data[length] = '\0';
    rq.pkt.h.PktLen = length;
  }
  // An image the record codec refuses is answered before rules and the journal see it
  // (the engine refuses it again at the write); the Tag names the offending field.
  if (image) {
    const char* field = "";
    const int32_t recno = command_is(base, COMMAND_NAMES_RECORD) ? rq.pkt.h.Recno : 0;
    const int32_t bad = table_check_record(t, rq.pkt.data, recno, &field);
    if (bad != 0) {
      reply_error(rq, bad);
      header_set_tag(&rq.pkt.h, field);
      return true;
    }
  }
  if (local_form(rq.pkt.h.Command)) return false;
  if (base != CMD_RECALL && conn.session[h].n_rules > 0 && check_rules_hook) {
    // The hook's code: -1003 for a rule that refuses, -1004 for a rule that failed.
    const int refused = check_rules_hook(rq, h, -base);
    if (refused != 0) {
      reply_error(rq, refused < 0 ? refused : ERR_RULE_CONDITION);
      return true;
    }
  }
  if (conn.tts_depth > 0) {
    *result = journal_write(rq);
    return true;
  }
  return false;
}

// A write that is not in the log goes only into the file that the configuration names for
// the handle's alias: after EXCHANGE or DROP the handle may still hold the old or removed
// file until its reopen notice arrives, and nothing is written there (the client is told).
// Asked under the engine's lock of what it writes, so that a move either waits for the
// write or the write sees the move. true when it may go.
bool write_target_named(int h, bool logged, int* rc) {
  if (logged) return true;  // a commit's own writes: the commit checked its tables
  const int32_t moved = write_target_still_named(h, handle_table(h));
  if (moved == 0) return true;
  *rc = moved;
  return false;
}

// A write that is not in the log first has every committed write of its table made
// durable and completed (a checkpoint), under the engine's lock of what it writes: no
// replay after a crash may bring an older logged image back over it. true when it may go.
bool unlogged_write_may_go(int h, bool logged, int* rc) {
  if (!write_target_named(h, logged, rc)) return false;
  if (logged || checkpoint_before_unlogged_write(h) == 0) return true;
  *rc = ERR_CHECKPOINT;
  return false;
}

int direct_append(Request& rq, int h, Table* t, bool local, bool logged) {
  if (locked_by_other(h, rq.pkt.h.Recno)) return ERR_LOCKED;
  int rc = table_begin_append(t, 0);
  if (rc == 0 && !logged) {
    if (checkpoint_before_unlogged_write(h) != 0) rc = ERR_CHECKPOINT;
    // The append lock (table_append keeps it) before the look at the alias.
    else if ((rc = table_lock_append(t)) == 0)
      write_target_named(h, logged, &rc);
  }
  if (rc == 0) {
    table_blank(t);
    table_set_record(t, rq.pkt.data, 1);
    rc = table_append(t);
    if (rc == ENG_UNIQUE_SKIP) rc = 0;
    if (rc != 0) table_set_changed(t, 0);
  }
  if (rc == 0) {
    conn.session[h].writes++;
    apply_flush_policy(h, t, local, logged);
  }
  if (release_engine_locks(t) != 0 && rc == 0) rc = -1;
  return rc;
}

// The stored record's memo block numbers go into an UPDATE's image: memo texts are
// written by SETMEMO, never through an image, whose memo fields a client may leave blank
// or fill from another record. The table's buffer holds the stored record.
void keep_stored_memos(Table* t, char* image) {
  for (int32_t i = 1; i <= table_field_count(t); i++) {
    const FieldDesc* f = field_by_number(t, i);
    if (f && f->memo) std::memcpy(image + f->offset, field_ptr(f), (size_t)field_length(f));
  }
}

// Whether the record (as read under its lock) already holds what the write `base` with
// `image` makes of the record whose check is `check`: a replicated write that was made here
// and is sent again (its marker lost with its worker, or the primary's marks lost with its
// machine) finds its own result, which making it again leaves as it is.
bool holds_result(Table* t, int32_t base, const char* image, const RecordCheck& check) {
  const size_t n = (size_t)table_record_length(t);
  std::string record(table_record_bytes(t), n);
  if (base == CMD_UPDATE) {
    if (!image) return false;
    std::string after(image, n);
    keep_stored_memos(t, after.data());
    return after == record;
  }
  const char made = base == CMD_DELETE ? '*' : ' ';
  if (record[0] != made) return false;
  record[0] = made == '*' ? ' ' : '*';
  return tts_record_hash(record.data(), n) == check.hash;
}

// The record check that the write was given (RecordCheck), on the record as read under its
// lock: 0, or the code that refuses the write before anything is written.
int32_t check_record(const RecordCheck& check, Table* t, int32_t base, const char* image) {
  if (check.kind == RecordCheck::kNone) return 0;
  const uint64_t hash = tts_record_hash(table_record_bytes(t), (size_t)table_record_length(t));
  if (check.kind == RecordCheck::kRecord)
    return tts_write_check(conn.tts_fd, check.at, check.length, hash) == 0 ? 0 : ERR_COMMIT;
  return hash == check.hash || holds_result(t, base, image, check) ? 0 : ERR_REPLICA_DIVERGED;
}

int direct_update(Request& rq, int h, Table* t, bool local, bool logged,
                  const RecordCheck& check) {
  const int32_t r = rq.pkt.h.Recno;
  if (locked_by_other(h, r)) return ERR_LOCKED;
  // The record is read under its lock whatever record the connection stands on: an UPDATE
  // names a record of the table (as in the journal), never the place past the last one,
  // and its memo block numbers are the ones the file holds now.
  int rc = r >= 1 ? table_lock_record(t, r) : ERR_NO_RECORD;
  if (rc == 0 && !table_has_record(t, r)) rc = ERR_NO_RECORD;
  if (rc == 0) rc = table_goto(t, r);
  if (rc == 0) rc = check_record(check, t, CMD_UPDATE, rq.pkt.data);
  conn.session[h].writes++;
  if (rc == 0 && unlogged_write_may_go(h, logged, &rc)) {
    keep_stored_memos(t, rq.pkt.data);
    table_set_record(t, rq.pkt.data, 1);
    rc = write_current(t);
    if (rc == 0) apply_flush_policy(h, t, local, logged);
  }
  if (release_engine_locks(t) != 0 && rc == 0) rc = -1;
  return rc;
}

// DELETE and RECALL change only the deletion byte. The record is always read again under
// its lock: writing back an image read earlier would undo another connection's update.
int direct_mark(Request& rq, int h, Table* t, bool deleted, bool logged,
                const RecordCheck& check) {
  const int32_t r = rq.pkt.h.Recno;
  if (locked_by_other(h, r)) return ERR_LOCKED;
  int rc = goto_locked(t, r);
  if (rc == 0) rc = check_record(check, t, deleted ? CMD_DELETE : CMD_RECALL, nullptr);
  if (rc == 0 && unlogged_write_may_go(h, logged, &rc)) {
    if (deleted)
      table_delete(t);
    else
      table_recall(t);
    if (table_changed(t)) rc = write_current(t);
  }
  if (release_engine_locks(t) != 0 && rc == 0) rc = -1;
  if (rc == 0) {
    conn.session[h].writes++;
    apply_flush_policy(h, t, false, logged);
  }
  return rc;
}

int write_request(Request& rq, int32_t base) {
  const char* name = command_name(base);
  const bool logged = take_logged_write();
  const RecordCheck check = conn.record_check;
  conn.record_check = RecordCheck{};
  const int32_t command = rq.pkt.h.Command;
  const bool local = local_form(command);
  const int h = rq.pkt.h.Parm1;
  const int32_t request_recno = rq.pkt.h.Recno;
  Table* t = handle_table(h);
  int result = 0;
  if (refused_before_write(rq, h, t, base, &result)) return result;
  VEXA_INVARIANT(!conn.read_only[h], "write order: a read-only handle is refused before any write");
  VEXA_INVARIANT(local || conn.tts_depth <= 0,
                 "write order: inside a transaction a write goes to the journal");

  // A direct write's keys move under the index's rebuild mark until its record is written;
  // a write from the log (a commit, the rollforward) is finished from the log after a stop.
  const int32_t marks = conn.settings.mark_key_changes;
  if (logged) conn.settings.mark_key_changes = 0;
  int rc = 0;
  switch (base) {
    case CMD_APPEND:
      rc = direct_append(rq, h, t, local, logged);
      break;
    case CMD_UPDATE:
      rc = direct_update(rq, h, t, local, logged, check);
      break;
    case CMD_DELETE:
      rc = direct_mark(rq, h, t, true, logged, check);
      break;
    default:
      rc = direct_mark(rq, h, t, false, logged, check);
      break;
  }
  conn.settings.mark_key_changes = marks;
  if (rc != 0) {
    const int32_t code = engine_failure_code(rc);
    log_write_failure(h, name, code);
    reply_error(rq, code);
  } else {
    disk_room(SERVER_FLAG_DATA_FULL);
    clear_reply_header(rq);
    if (command_is(base, COMMAND_RECORD_IMAGE)) rq.pkt.h.Recno = table_recno(t);
  }
  LOGGER(rq, 4, name, h, command_is(base, COMMAND_RECORD_IMAGE) ? rq.pkt.h.Recno : request_recno,
         nullptr);
  if (rc == 0) after_write(rq, h, command);
  return 0;
}

// The memo field named in Tag, or null when the table has no memo field of that name.
FieldDesc* memo_field(Request& rq, Table* t) {
  char name[PKT_TAG_SIZE];
  request_tag(rq, name);
  trim(name);
  const int32_t report = conn.settings.report_field_name;
  conn.settings.report_field_name = 0;
  FieldDesc* f = field_by_name(t, name);
  conn.settings.report_field_name = report;
  return (f && f->memo) ? f : nullptr;
}

}  // namespace

int append_request(Request& rq) { return write_request(rq, CMD_APPEND); }
int update_request(Request& rq) { return write_request(rq, CMD_UPDATE); }
int delete_request(Request& rq) { return write_request(rq, CMD_DELETE); }
int recall_request(Request& rq) { return write_request(rq, CMD_RECALL); }

int lock_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  const int32_t r = rq.pkt.h.Recno;
  Table* t = handle_table(h);
  rq.pkt.h.Command = 0;
  rq.pkt.h.PktLen = 0;
  if (!(conn.session[h].open_mode & OPEN_EXCLUSIVE)) {
    if (r == -1) {
      const int rc = lock_table_for_client(h, t);
      if (rc != 0) reply_error(rq, engine_failure_code(rc));
    } else if (const int32_t code = lock_record(h, r); code != 0) {
      reply_error(rq, code);
    }
  }
  LOGGER(rq, 4, h, r, nullptr);
  return 0;
}

int unlock_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  // 0 (and the client's -1 for the whole table) releases every lock on the table.
  const int32_t r = rq.pkt.h.Recno > 0 ? rq.pkt.h.Recno : 0;
  clear_lock(h, r);
  if (Table* t = handle_table(h)) table_flush_unlock(t);
  return 1;
}

int unlock_all_request(Request& rq) {
  clear_lock(0, 0);
  if (Table* t = handle_table(rq.pkt.h.Parm1)) table_flush_unlock(t);
  return 1;
}

namespace {

// With a replica configured, a memo text written here is logged as a completed record of
// its own (Command SETMEMO, an ID of its own as a move's, the commit mark on itself) so that
// the shipper sends it: data = the field name NUL-padded to 12 bytes, the block the text was
// written at (4 bytes, little-endian), then the text. The memo write and its record happen
// under the log's semaphore, so the log holds the memo writes in the order their blocks
// were allocated and the replica allocates the same blocks.
bool memo_for_replica(const Request& rq) {
  return server_config.replica_host[0] && conn.tts_fd >= 0 && conn.replica_batch == 0 &&
         (rq.pkt.h.Command == CMD_SETMEMO ||
          rq.pkt.h.Command == (int)CMD_SETMEMO + (int)CMD_LOCAL_OFFSET);
}

// The memo text's record for the replica, held until the text is written (the block it
// was written at is filled in then, see release_memo_record). The caller holds the log's
// append semaphore. 0, or the refusal (nothing appended).
int32_t hold_memo_record(int h, const FieldDesc* f, int32_t recno, const char* text,
                         int32_t length, int16_t id, HeldRecord* held) {
  LogRecord rec{};
  rec.ID = id;
  rec.Pid = own_process_id();
  std::memcpy(rec.Alias, conn.session[h].alias, TTS_ALIAS_SIZE - 1);
  rec.Command = CMD_SETMEMO;
  rec.Recno = recno;
  rec.TableNo = h;
  rec.Length = TTS_ALIAS_SIZE + length;
  std::string data(TTS_ALIAS_SIZE, '\0');
  std::memcpy(data.data(), f->name, std::min<size_t>(std::strlen(f->name), TTS_MEMO_BLOCK_AT - 1));
  data.append(text, (size_t)length);
  const std::string what = std::string("SETMEMO of ") + conn.session[h].alias;
  return tts_hold_record(rec, data.data(), false, true, what.c_str(), held);
}

// Once the text is written at `block`: the block into the held record, then the record
// released (unstamped: it ships at its own place in the log). 0, or ERR_LOG_WRITE (the
// record stays held).
int32_t release_memo_record(HeldRecord* held, int32_t block) {
  if (tts_write_int32(conn.tts_fd, held->offset, TTS_RECORD_SIZE + TTS_MEMO_BLOCK_AT, block) != 0) {
    log_printf("Cannot write the memo block into the transaction log record at %lld:%d\n",
               (long long)held->offset, errno);
    log_flush();
    return ERR_LOG_WRITE;
  }
  return tts_release_record(held, false);
}

// What a memo text replaces, kept to put it back when the text's record for the replica
// cannot be made after the text was written.
struct MemoBefore {
  int32_t block = 0;    // the record's memo block
  std::string pointer;  // the field's bytes in the record
  std::string text;     // the value there
};

int keep_memo_before(FieldDesc* f, MemoBefore* before) {
  before->block = memo_block(f);
  before->pointer.assign(field_ptr(f), (size_t)field_length(f));
  if (before->block <= 0) return 0;
  int32_t n = 0;
  int rc = memo_read_into(f, nullptr, 0, &n);
  if (rc == 1) {
    before->text.assign((size_t)n, '\0');
    rc = memo_read_into(f, before->text.data(), n, &n);
    before->text.resize(rc == 0 ? (size_t)n : 0);
  }
  return rc;
}

// Puts back what the text replaced: the old value into its own blocks when the text was
// written there (elsewhere when the engine refuses that place), else the record's old memo
// pointer (the new text's blocks stay allocated, unused). 0, or the engine's failure.
int put_memo_back(Table* t, FieldDesc* f, const MemoBefore& before) {
  engine_set_error(&conn.settings, 0);
  int rc = 0;
  if (before.block > 0 && memo_block(f) == before.block) {
    const int32_t n = (int32_t)before.text.size();
    rc = memo_assign_at(f, before.text.data(), n, before.block);
    if (rc == 0) rc = write_current(t);
    if (rc != 0 && engine_get_error(&conn.settings) == ERR_MEMO_PLACE) {
      engine_set_error(&conn.settings, 0);
      rc = memo_assign(f, before.text.data(), n);
      if (rc == 0) rc = write_current(t);
    }
  } else {
    field_assign(f, before.pointer.data(), (int32_t)before.pointer.size());
    rc = write_current(t);
  }
  memo_free(f);
  if (rc == 0 && engine_get_error(&conn.settings) < 0) rc = -1;
  return rc;
}

}  // namespace

int setmemo_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  const int32_t r = rq.pkt.h.Recno;
  Table* t = handle_table(h);
  FieldDesc* f = t ? memo_field(rq, t) : nullptr;
  int32_t code = 0;
  if (conn.read_only[h])
    code = ERR_READ_ONLY;
  else if (!f)
    code = ERR_FIELD_TYPE;
  else if (conn.tts_depth > 0)
    code = ERR_TRANSACTION;  // the transaction log has no form for memos
  else if (locked_by_other(h, r))
    code = ERR_LOCKED;
  // The record's lock first, then the checkpoint, then the log's semaphore: nobody waits
  // for a lock while holding the semaphore (a COMMIT writes its mark under it while it
  // holds its tables).
  int rc = code == 0 ? goto_locked(t, r) : 0;
  if (code == 0 && rc == 0) unlogged_write_may_go(h, false, &rc);
  const int32_t length = rq.pkt.h.PktLen > 0 ? rq.pkt.h.PktLen : 0;
  const char* text = rq.pkt.data ? rq.pkt.data : "";
  const bool for_replica = code == 0 && rc == 0 && memo_for_replica(rq);
  const int16_t memo_id = for_replica ? own_record_id() : 0;
  bool ship = for_replica && sem_take_alone(SEM_TTS) == 0;
  // The text's record for the replica is made, or the text is not written: the room for
  // it is found under the semaphore that the record is appended under, and the record is
  // appended (held) before the text is written. A full log is cut when every record in it
  // is done with, and the room looked for again.
  const auto room = [&] {
    return tts_has_room(conn.tts_fd, TTS_ALIAS_SIZE + length, shared_log_end());
  };
  if (ship && !room()) {
    sem_release(SEM_TTS);
    tts_cut_log(conn.tts_fd, 0, false);
    ship = sem_take_alone(SEM_TTS) == 0;
  }
  int32_t unrecorded = 0;
  HeldRecord held;
  MemoBefore before;
  if (for_replica && !ship) {
    unrecorded = ERR_MASTER_ENDED;  // the semaphores are gone: the server is stopping
  } else if (ship && !room()) {
    log_repeatable("Transaction log is full (2 GiB): SETMEMO refused, connection %d\n", conn.slot);
    unrecorded = ERR_LOG_FULL;
  } else if (ship && keep_memo_before(f, &before) != 0) {
    unrecorded = engine_failure_code(-1);
  } else if (ship) {
    unrecorded = hold_memo_record(h, f, r, text, length, memo_id, &held);
  }
  // A replica writes a shipped text where its primary did (Connection::memo_place).
  const int32_t place = conn.memo_place;
  conn.memo_place = 0;
  int32_t block = 0;
  if (code == 0) {
    if (rc == 0 && unrecorded == 0)
      rc = place > 0 ? memo_assign_at(f, rq.pkt.data, length, place)
                     : memo_assign(f, rq.pkt.data, length);
    if (rc == 0 && unrecorded == 0) rc = write_current(t);
    if (rc == 0 && unrecorded == 0) block = memo_block(f);
    if (unrecorded != 0)
      code = unrecorded;
    else if (engine_get_error(&conn.settings) < 0 || rc != 0)
      code = engine_failure_code(rc != 0 ? rc : -1);
    // Written, but its record cannot be made: the text is taken back.
    if (code == 0 && held.offset > 0 && (code = release_memo_record(&held, block)) != 0 &&
        put_memo_back(t, f, before) != 0) {
      log_printf("SETMEMO of %s record %ld: the text stays written, the replica does not get "
                 "it, connection %d\n",
                 conn.session[h].alias, (long)r, conn.slot);
      log_flush();
    }
    memo_free(f);
    release_engine_locks(t);
  }
  if (ship) {
    if (held.offset > 0) tts_void_record(&held);  // the text was not written, or taken back
    if (code == 0) sync_file(conn.tts_fd);
    sem_release(SEM_TTS);
  }
  if (code != 0) {
    log_write_failure(h, "SETMEMO", code);
    reply_error(rq, code);
  } else {
    disk_room(SERVER_FLAG_DATA_FULL);
    conn.written = 1;
    rq.pkt.h.Command = 0;
    rq.pkt.h.Parm1 = 0;
    rq.pkt.h.PktLen = 0;
  }
  LOGGER(rq, 4, h, r, nullptr);
  return 0;
}

int getmemo_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  const int32_t r = rq.pkt.h.Recno;
  Table* t = handle_table(h);
  FieldDesc* f = t ? memo_field(rq, t) : nullptr;
  if (!f) {
    reply_error(rq, ERR_FIELD_TYPE);
  } else if (goto_locked(t, r) != 0) {
    reply_error(rq, ERR_INFO);
  } else {
    // Read under the record's lock so that a rewrite in place is never seen half done, and
    // straight into the reply: a value costs the packet buffer only, and one longer than
    // any packet the server accepts is refused before anything is read or allocated.
    int32_t n = 0;
    int rc = memo_read_into(f, rq.pkt.data, rq.pkt.data ? rq.pkt.capacity : 0, &n);
    if (rc == 1 && n > max_packet_length) {
      rc = ERR_PACKET_TOO_BIG;
    } else if (rc == 1 && check_pkt(rq.pkt, n) != 0) {
      rc = ERR_MEMORY;
    } else if (rc == 1) {
      rc = memo_read_into(f, rq.pkt.data, rq.pkt.capacity, &n);
      if (rc == 1) rc = ERR_READ;  // the value grew under the record's lock: a damaged file
    }
    // Every packet buffer has a byte past its capacity for the NUL.
    if (rc == 0 && rq.pkt.data == nullptr && check_pkt(rq.pkt, 1) != 0) rc = ERR_MEMORY;
    if (rc != 0) {
      reply_error(rq, engine_failure_code(rc));
    } else {
      rq.pkt.data[n] = '\0';
      rq.pkt.h.Command = CMD_GETMEMO;
      rq.pkt.h.PktLen = n;
    }
    memo_free(f);
    release_engine_locks(t);
  }
  LOGGER(rq, 4, h, r, nullptr);
  return 0;
}

int zap_request(Request& rq) {
  const PacketHeader request = rq.pkt.h;
  const int h = request.Parm1;
  Table* t = handle_table(h);
  int32_t code = 0;
  if (conn.session[h].open_mode & OPEN_EXCLUSIVE) {
    if (conn.read_only[h])
      code = ERR_READ_ONLY;
    else if (conn.tts_depth > 0)
      code = ERR_TRANSACTION;  // pending writes would outlive the records
    else if (const int32_t moved = write_target_still_named(h, t))
      code = moved;
    else if (checkpoint_before_unlogged_write(h) != 0)
      code = ERR_CHECKPOINT;
    else if (table_zap(t) != 0)
      code = engine_failure_code(-1);
  } else {
    code = ERR_OPENED_BY_ANOTHER;  // ZAP needs the table held exclusively
  }
  if (code != 0) {
    reply_error(rq, code);
    return 0;
  }
  rq.pkt.h = request;
  rq.pkt.h.PktLen = 0;
  conn.written = 1;
  return 0;
}
