// Transactions of a connection: BEGIN (37), COMMIT (27) and ABORT (538), the journal of
// the writes made inside a transaction, the answers that SEEK gets from pending updates,
// and the re-run of a logged write that COMMIT and the start-up rollforward share.
//
// Every nesting level is its own transaction with its own ID: records written at a level
// carry that level's ID, COMMIT marks the level's first record, so a mark covers exactly
// the records of the committing level. The record carrying the mark is completed last,
// after every other record of the level was applied and made durable (at once, or by a
// checkpoint): a pending marked record therefore means "committed, maybe not all on
// disk" and a completed one "done". Its apply stamp tells "fully applied".
#pragma once

#include <cstdint>
#include <string>

#include "util/list.h"
#include "server/packet.h"
#include "server/base/tts_log.h"

struct Request;

// Keys kept per pending write (one per tag of the table, in tag order).
constexpr int TTS_MAX_KEYS = 50;

// One journalled write of the connection's open transaction.
struct PendingWrite {
  ListNode link;
  int handle;
  int64_t offset;   // of its LogRecord; 0 once applied or voided
  int32_t length;   // data bytes of its log record (a record check included)
  int32_t command;  // 6, 7, 16, 17
  int level;        // nesting level it was written at
  int32_t recno;
  int took_lock;  // the journal entered the record's lock for this write
  int n_keys;
  char* keys[TTS_MAX_KEYS];  // owned key bytes, null when the record fails the filter
  int16_t key_length[TTS_MAX_KEYS];
};

// Request handlers (dispatch results as in server/dispatch.h).
int begin_request(Request& rq);   // 37
int commit_request(Request& rq);  // 27
int abort_request(Request& rq);   // 538

// Re-runs the logged write at `offset` as request base + Command (base 100: a commit's
// write of this connection; base 1300: the rollforward's replica-peer write), with
// `data` as the request data. With `complete` the record's Mode becomes 0 afterwards.
// The re-run is a request of its own; the caller's operation code and depth are kept.
// With `landed_if_present` an APPEND whose landing place exists in the table is taken as
// made (a later committed write names that record). 0, or -1 with the error reply in
// `reply`.
int do_command(PacketHeader& reply, int64_t offset, const LogRecord& rec, const std::string& data,
               int32_t base, bool complete, bool landed_if_present = false);

// Applies the pending writes of the current level; 0 or -1 (error reply in `reply`).
int commit_tts(PacketHeader& reply);
// Voids the pending writes of `level`; 0 or -1 (-1022 in `reply`).
int abort_tts(PacketHeader& reply, int level);
// The connection's last journalled write (null when none): where the writes of a procedure
// that is about to run begin.
PendingWrite* last_pending_write();
// Voids the journalled writes of the current level that follow `after` in the journal (every
// write of the level when null), and gives back the record locks they took that no write
// still pending holds: a failed procedure's writes go, its caller's earlier ones stay. 0, or
// -1 (-1022 in `reply`).
int void_writes_after(PacketHeader& reply, const PendingWrite* after);
// An alias move's record for the replica shipper (CREATE, DROP, EXCHANGE, NEW_ALIAS done
// by this connection, with a replica configured and a log; else nothing is recorded and
// each of these answers 0): one record under the move's own command code, with the alias
// and the request's data, carrying its own commit mark and an apply stamp taken once the
// move is done, so the replica gets it in its place among the committed writes.
// A move whose record cannot be made is refused with nothing done: the record is made
// before the move acts and held (tts_append_held) until it has acted. tts_hold_move
// appends it: 0 (*held names it; offset 0 when nothing is recorded), or the code the move is
// refused with (ERR_LOG_FULL, ERR_DISK_FULL, ERR_LOG_WRITE), nothing appended.
// tts_release_move releases it once the move is made: 0, or ERR_LOG_WRITE when the record
// stays held, and the mover undoes the move (the record is voided). tts_void_move voids it
// when the move was not made. DROP, which cannot fail once its files go, records its move
// released at once (tts_record_move) right before.
struct HeldRecord {
  int64_t offset = 0;  // of the held record; 0: none
  bool shown = false;  // this hold set the slot's commit state (see tts_hold_record)
};
int32_t tts_hold_move(int32_t command, const char* alias, const char* data, int32_t length,
                      HeldRecord* held);
int32_t tts_release_move(HeldRecord* held);
void tts_void_move(HeldRecord* held);
int32_t tts_record_move(int32_t command, const char* alias, const char* data, int32_t length);
// Before a move acts: 0 when its record (`length` data bytes) can be made in the log (or
// none is made), else the code the move is refused with, nothing done (ERR_LOG_FULL when
// the log has no room left for it). Moves are made one at a time and have the log's last
// TTS_MOVE_RESERVE bytes to themselves, so the room found here is still there when the
// move's record is appended.
int32_t tts_move_room(int32_t length);
// The code a write is refused with when its record cannot be appended to the log
// (tts_append answered -1 with `err` in errno, or -2): ERR_DISK_FULL (the file system has
// no room; the episode is logged as for the transactions' writes), ERR_LOG_FULL, or
// ERR_LOG_WRITE. `what` names the write for the server log.
int32_t log_append_refusal(int64_t result, int err, const char* what);
// Appends `rec` with `data` as a held record (tts_append_held) under the log's append
// semaphore: 0, or the refusal (log_append_refusal; ERR_MASTER_ENDED when the semaphores
// are gone). While it is held the connection's slot shows a change under way
// (COMMIT_APPLYING, unless a commit of the connection already shows it): a process that
// ends meanwhile leaves its slot to the master, whose finisher voids the held record, and
// no cut of the log is made. `already_taken`: the caller holds the semaphore.
int32_t tts_hold_record(const LogRecord& rec, const char* data, bool move, bool already_taken,
                        const char* what, HeldRecord* held);
// Releases (`stamp`: and stamps) or voids a held record; the slot's state goes back once
// the record is released or voided. Release: 0, or ERR_LOG_WRITE (the record stays held;
// the caller undoes its change and voids it).
int32_t tts_release_record(HeldRecord* held, bool stamp);
void tts_void_record(HeldRecord* held);
// The ID of a record that is its own commit mark (a move, a memo text logged for the
// replica): the counter's next, as a new level's, so that a shipper sending it again on a
// new connection has the replica look for its marker. 0 when the log cannot be read.
int16_t own_record_id();

// Journals a write (6, 7, 16, 17) made while the connection's transaction depth is above
// 0 in place of the plain write; it leaves the reply in the request and returns the
// dispatch result.
int journal_write(Request& rq);
// Answers a SEEK from the connection's pending updates: 1 when the reply holds one.
int find_tran_rec(Request& rq, int handle, const char* tag);
// Commits one transaction level at disconnect (the disconnect lowers the depth); a level
// that cannot be finished ends the process as COMMIT does.
int commit_level_at_disconnect();
// Frees a pending-write list with its keys and leaves it empty.
void free_pending_list(ListHead* list);

// Test seam: called with the code of the failure when a worker that could not finish a
// marked level has answered its client, in place of the process's exit (which follows when
// it returns). Null in a server.
extern void (*unfinished_commit_exit)(int code);
