// Checkpoints of the transaction log (use_fsync on).
//
// A COMMIT answers once its records and its mark are durable in the log (one log sync,
// shared by concurrent commits) and its writes are applied; its table files are not
// synced and its records stay pending. A checkpoint makes them durable in their tables
// and completes them:
//   1. under the log's append semaphore it copies the log from the checkpoint start (in
//      the status segment) and sets the start to the first mark still pending; with the
//      semaphore given back it finds in that copy the committed levels with pending
//      records: those whose mark carries its apply stamp are fully applied, the others
//      are still being applied (or wait for the master to finish them);
//   2. it syncs every file of every table that a chosen applied level wrote, and only
//      then completes that level's pending records, the marked one last. A level is
//      chosen whole: none of its records is completed before all its tables are synced.
// A record is therefore only ever completed once its write is on disk, and a checkpoint
// completes every applied level of a table together, so a replay never brings an older
// image back over a newer completed one. The checkpoint start never passes a committed
// level that is still pending: a COMMIT registers its mark under the same semaphore.
//
// A table is its file, not the alias that names it: two aliases of one file (or a path
// with "./" or through a symbolic link) are synced and completed as one table, so every
// applied level of a file is completed together and a replay never brings the older image
// one alias logged back over a newer one logged through the other.
//
// Checkpoints run: before any write to a table that is not in the log (a direct write, a
// memo text, ZAP, a reindex, a replicated write), so no replay can follow it with an older
// logged image; when the log has grown by CHECKPOINT_LOG_BYTES past the checkpoint start
// (the COMMIT that sees it runs one, unless another process is at it); when a connection
// that committed has been idle for checkpoint_idle_ms(), and when it ends; when the last
// connection that has a table open closes it; on the master's timer, in a process of its
// own, whenever records have been pending for checkpoint_interval_ms() (connections that
// stay busy, or that died); and at a clean shutdown once the connections are gone.
// Without use_fsync a COMMIT completes its records itself and no checkpoint is needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/session/tts_sync.h"

// Log bytes past the checkpoint start that make a committing process run a checkpoint:
// bounds the records a replay after a crash re-runs.
constexpr int64_t CHECKPOINT_LOG_BYTES = 256 * 1024;

// Milliseconds between the master's timer checkpoints while records are pending, unless
// the idle wait is longer (see checkpoint_interval_ms).
constexpr int CHECKPOINT_INTERVAL_MS = 2000;

// What makes two paths one table: "device:inode" of the file, or "=" and the path when
// there is no such file.
std::string table_file_key(const std::string& path);
// The same of an open table (its data file's descriptor): "" when it cannot be told.
struct Table;
std::string open_table_file_key(Table* table);

// Whether any committed record may be pending (the checkpoint start is set).
bool checkpoint_records_pending();

// checkpoints_defer_completion() is the sync layer's (tts_sync.h).

// Takes (on) or gives back the lock that checkpoints hold, on the log open on fd (the
// finisher of an ended connection completes its marks under it). 0 or -1.
int checkpoint_lock(int fd, bool on);

// The IDs of the committed levels of process id `pid` that still have pending records
// (from the checkpoint start on, where every such level's mark lies), into *ids. 0, or -1
// on a read error.
int pending_level_ids_of(int fd, int32_t pid, std::vector<int16_t>* ids);

// Registers a committed level whose mark is at `mark`; the caller holds the log's append
// semaphore.
void checkpoint_register(int64_t mark);

// Runs a checkpoint of the applied levels that wrote the table at `path` (any path of its
// file), or of every applied level when `path` is null. With
// `durable_completions` the completions themselves are synced before it returns (a write
// outside the log follows). Counts of what it did go to *completed (records) when given.
// 0, or -1 when a table could not be synced (its levels stay pending) or the log failed.
int tts_checkpoint(const char* path, bool durable_completions, int* completed = nullptr);

// A checkpoint of the table at `path` with durable completions, for a caller that holds
// the table so that no commit can write it meanwhile (EXCHANGE under its whole-file lock,
// DROP once it has claimed the table alone; `held`, when given, is that table and syncs
// it): *left counts the committed levels of the table still pending afterwards (not
// fully applied yet, or the table could not be synced). Runs in the server's own
// processes too. 0 or -1.
int checkpoint_table_alone(const char* path, int* left, Table* held = nullptr);

// Before a write outside the log to the table of handle h: a checkpoint of that table,
// with durable completions. Does nothing without use_fsync, in the server's own replays,
// and while no committed level is pending. 0 or -1.
int checkpoint_before_unlogged_write(int handle);
// The same for the table at `path` (an alias's configured path), whether or not this
// connection has it open (a reindex).
int checkpoint_before_unlogged_change(const char* path);

// After a COMMIT that left records pending, whose last record ends at `log_end`: a
// checkpoint of everything when the log has grown past the bound (skipped when another
// process is running one).
void checkpoint_if_due(int64_t log_end);

// Milliseconds a connection that left committed records pending waits idle before it
// runs a checkpoint: 500, or VEXA_CHECKPOINT_IDLE_MS when set (tests that count syncs set
// it high, so that no checkpoint runs between their steps).
int checkpoint_idle_ms();
// Milliseconds that committed records stay pending before the master's timer runs a
// checkpoint: VEXA_CHECKPOINT_INTERVAL_MS when set, else CHECKPOINT_INTERVAL_MS or four
// idle waits, whichever is longer (a test that holds the idle checkpoint back holds this
// one back too).
int checkpoint_interval_ms();

// Whether this process committed records that it left pending since its last checkpoint.
bool checkpoint_owed();
// When it did (a connection that has gone idle, or ends): a checkpoint of everything.
void checkpoint_own_pending();

// A checkpoint of every applied level with durable completions (the master's timer
// process, the shutdown): 0, or -1 when a table could not be synced (logged; its records
// stay pending) or the log failed.
int checkpoint_all_pending();

// After this connection closed tables (their data-file paths): a checkpoint of those that
// no connection has open any more, when records are pending.
void checkpoint_after_close(const std::vector<std::string>& paths);
// When the connection ends: a checkpoint of everything when it left committed records
// pending, else of the tables it has open that no other connection has open.
void checkpoint_at_connection_end();

// Called by a checkpoint after it synced the tables and before it completes a record
// (null: nothing). The master's checkpoint process sets it for a test seam.
extern void (*checkpoint_midway_hook)();
