// Alias moves while connections run: EXCHANGE points an alias at another file, DROP
// removes a table's files. The transaction log names a write's table by its alias, and
// the replay and the checkpoints find the file through the configuration, so a write
// logged through an alias must land in the file that the configuration names for it, and
// stay there for as long as its record is pending.
//
// The alias generation in the status segment counts the moves. A move holds the old
// file's whole-file lock from its checkpoint (every committed level of the file completed)
// until the configuration names the new file and the generation has counted up; a commit
// holds the whole-file locks of its tables while it checks them and writes its mark, and
// again while it applies its writes. So a commit's mark is either written before the
// move's checkpoint, which then finds the level (and, while it is not applied yet,
// refuses the move), or after the move: then the commit, holding its locks, finds the
// generation moved, checks each table it writes against the configuration and refuses
// (ERR_TABLE_MOVED, the level stays open) when the alias names another file now. The
// connection's reopen notice moves its handle in the meantime.
//
// A write outside the log (a direct write, a memo text, ZAP) makes the same check under the
// engine's lock of what it writes, which the move's whole-file lock excludes: it is either
// done before the move or refused afterwards with nothing written (ERR_HANDLE_MOVED, or
// ERR_TABLE_DROPPED when the alias's file was removed), never answered "done" from a file
// that the alias no longer names. The generation counts up before the configuration
// changes or the files go, so a mover killed midway leaves nothing uncounted.
//
// Reads are guarded too, by the dispatcher for requests and by the in-process table look-up
// for the direct calls of scripts: a request through a handle whose alias names another file
// now (its reopen notice has not reached the connection) is refused with the same codes
// before it runs, and the handle is reopened on the file the configuration names; a handle
// whose table only got a new production index follows it and runs. A move's notice so only
// spares a connection that one refusal; nothing depends on its arriving.
//
// The generation is 64 bits and counts only changes that passed every check (a refused
// EXCHANGE counts nothing), so it never comes back to a value a connection took: the
// equality test below cannot be fooled by a wrap.
//
// REINDEX counts up too, right before its new index takes the table's index name and
// again while it still holds the whole-file lock of its swap: a handle whose open
// production index is no longer the file under the table's index name is refused the same
// way (its writes would miss the new index), until its reopen notice. A handle found still
// named while the swap's marker (engine/table_swap.h) stands beside the table is not taken
// as checked for that count: a worker stopped after its rename, before its second count,
// leaves no handle writing to the old index unawares.
#pragma once

#include <cstdint>
#include <string>

struct Table;

// The server's alias generation (0 without the status segment).
uint64_t alias_generation();
// After a move (the configuration rewritten, or the table's files removed), while the
// mover still holds the old file: the next commit of every connection checks its tables.
void alias_generation_bump();
// At the start of a connection, before its login reads the configuration: what its alias
// list is at least as new as.
void alias_generation_note_start();

// The data-file path that etc/vexa.conf gives the alias now when an alias moved since this
// connection read its list (a notice may not have reached it yet), else the list's path.
// "" when the alias is not known.
std::string current_alias_path(const std::string& alias);

// Whether the open table of handle h is still the file that the configuration names for
// its alias. 0, or ERR_TABLE_MOVED. The caller holds the table's whole-file lock.
int32_t table_still_named(int handle, Table* table);

// The same question for a write outside the log (APPEND, UPDATE, DELETE, RECALL, a memo
// text, ZAP) through handle h: 0, ERR_HANDLE_MOVED when the alias names another file now,
// or ERR_TABLE_DROPPED when no file stands under its path any more (its table's files were
// removed). A shared-memory read while no alias moved since the connection began, or since
// the handle was last found still named. The caller holds the engine's lock of what it
// writes (the record, or the append lock): a move holds the old file's whole-file lock
// until it has counted itself, so it either waits for the write or the write sees it. A
// table held exclusively takes no engine locks; no move takes such a table from another
// connection.
int32_t write_target_still_named(int handle, Table* table);

// What a request through handle h does before it runs when the handle may have missed a
// move's or a rebuild's notice: a handle still named, or whose data file is still named
// under a production index that REINDEX or a rebuild replaced, is ready (reopened on the
// new index in the second case: its record numbers mean what they meant) and gives 0; a
// handle whose alias names another file now, or whose file was removed, is reopened on
// what the configuration names and gives ERR_HANDLE_MOVED or ERR_TABLE_DROPPED, so the
// caller refuses the request with nothing read from the old file.
int32_t follow_table_rebuild(int handle);

// Replaces the files of table t (REINDEX's new index, the console's rebuilt table): under
// the table's whole-file lock (which a table held exclusively has already), runs `swap`
// and, when it succeeded, counts the alias generation up before the lock goes, so a write
// or a commit that waited for the lock through a handle on the old files is refused
// (nothing written) until its reopen notice. (Counted after the swap: a handle checked
// while the swap is under way would otherwise be taken as named for the new count.)
// 0, `swap`'s result, or ERR_LOCKED when the lock cannot be had (nothing done).
int32_t replace_table_files(Table* t, int32_t (*swap)(void* context), void* context);

// Whether the table's data file has been removed (no name left on the disk): a table
// opened while DROP removed its files. One fstat.
bool table_file_removed(Table* table);
