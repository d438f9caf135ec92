// What reaches the disk when: the log's group sync, the table files' syncs, and the
// count of syncs the server's processes make (in the status segment).
//
// With use_fsync a COMMIT makes its log records durable with one log sync, which it
// shares with every process that asks for one at the same time (group commit); its
// table files are synced by a checkpoint (tts_checkpoint.h), each file with one
// fdatasync. Without use_fsync nothing is forced to disk: files are written back to the
// system only.
#pragma once

#include <sys/types.h>

#include "server/base/tts_log.h"

struct Table;

// The byte of the log file whose lock the process making a group's log sync holds (an
// open-file-description lock, far beyond the log's 32-bit offset range).
constexpr off_t TTS_SYNC_LEADER_BYTE = (off_t)TTS_MAX_OFFSET + 1;
// The byte whose lock a process running a checkpoint holds (tts_checkpoint.cpp).
constexpr off_t TTS_CHECKPOINT_LOCK_BYTE = TTS_SYNC_LEADER_BYTE + 1;
// The byte whose lock serialises the changes of table names (name_lock.h).
constexpr off_t TTS_NAMES_LOCK_BYTE = TTS_CHECKPOINT_LOCK_BYTE + 1;
// The byte whose lock the replica shipper holds through a cycle (tts_cut.h).
constexpr off_t TTS_SHIP_LOCK_BYTE = TTS_NAMES_LOCK_BYTE + 1;

// Makes every log write this process has made so far durable (use_fsync on): the
// process takes a ticket, and one fdatasync of the log covers every ticket taken before
// it began, whichever process makes it. 0, or -1 when the sync failed.
int tts_log_sync(int fd);
// Whether tts_log_sync makes syncs at all (use_fsync on); without them it returns at once.
bool tts_log_syncs_made();
// Registers log writes that must reach the disk before a later table write is trusted
// there (record completions), without waiting for them.
void tts_log_changed();
// Syncs the log when a registered change may not be durable yet; 0 or -1.
int tts_log_sync_pending(int fd);
// Whether committed records are left pending for a checkpoint (use_fsync on, with the
// status segment attached) rather than completed at their commit.
bool checkpoints_defer_completion();

// Writes the table's pending record, index headers and block cache back to the system
// and, with use_fsync, forces every file of the table written since its last sync to
// disk (data, memo, indexes), each with one fdatasync. With `after_log` the log's
// registered changes are made durable first: a write that is not in the log must never
// be on disk while an older logged write of the same record could still be replayed over
// it. With `every_file` each open file of the table is synced whether this process wrote
// it or not (for a process that finishes writes another process made). 0, or -1 when a
// file could not be synced.
int table_files_to_disk(Table* t, bool after_log, bool every_file = false);

// While a COMMIT applies its writes, the write path leaves the table files to the
// commit: it names the handle it wrote through (so does any write a rule makes on the
// way), and the commit deals with each table once after the last write. Nested
// deferrals (a commit inside a rule of a commit) share one list; each commit settles all
// of it before it is answered. A table that a write outside the log changed (a rule's)
// is synced then; one that only the commit's own logged writes changed is synced then
// too, unless checkpoints complete the records (use_fsync): then it is written back to
// the system only, and a checkpoint syncs it.
void begin_deferred_syncs();
void end_deferred_syncs();
bool table_syncs_deferred();
void defer_table_sync(int handle, bool unlogged);
// Settles the tables of the deferred list; the outermost end of a deferral forgets the
// list. 0, or -1 with the alias of a table that failed in *failed.
int sync_deferred_tables(const char** failed);

// The re-run of a logged write (a commit's, a replay's) names itself to the write path
// just before its request runs: the write it makes is in the log. The first write
// handler that runs takes the mark; a write a rule makes on the way is not logged.
void mark_logged_write(bool on);
bool take_logged_write();

// fdatasync, counted in the status segment; EINTR is retried. 0 or -1.
int counted_fdatasync(int fd);

// Where the log's appending processes keep its length (the status segment), for
// tts_append and tts_stamp_applied; null when the segment is not attached.
int32_t* shared_log_end();
