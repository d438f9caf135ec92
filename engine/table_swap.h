// A table's files replaced whole by renames within the table's own directory, so that a
// process killed at any point leaves the old table or the new one, and the next open of
// the table finishes or undoes what it left (the console's Modify structure; in the
// replacing mode below, a new production index of REINDEX or of the tools).
//
// The swap of the table "dir/people.dbf" goes like this:
//  1. The intent marker "dir/people.swap" is made (it never replaces one) holding "stage",
//     locked with flock by the swapping process for as long as it lives and swaps.
//  2. The new files are put beside the table as "people.dbf.swapin", ".fpt.swapin",
//     ".cdx.swapin" (a copy across file systems goes through "<name>.copy<pid>", locked
//     while it is written), forced to disk.
//  3. The marker says "install" (forced to disk): from here on the swap is completed.
//  4. people.dbf becomes people.bak, people.fpt people.bpt, people.cdx "people.cdx.swapout";
//     then each .swapin file takes its table name (in the replacing mode, each .swapin
//     file is renamed over the table's file of its name, then the header is marked when
//     the mode asks it).
//  5. The old index goes, the directory is forced to disk and the marker removed.
//
// The next open of the table (every table_open) looks for the marker. One that another
// process holds locked is a swap under way: the open is refused as locked. One that nobody
// holds was left by a process that ended: with "install" the remaining steps of 4 and 5
// (as the marker's mode line says)
// are done from what is on disk (renames that are not done yet, in the same order), with
// anything else the .swapin files go and the table stays as it was. Copies "<name>.copy<pid>"
// beside the table's files of processes that are gone, and that nobody holds locked, go
// then too. The lock, not the process id, tells a live swap: a process id can come round
// again, a lock dies with its process.
#pragma once

#include <string>
#include <vector>

// Moves a file, replacing the destination: one rename, or across file systems a copy under
// "<destination>.copy<pid>" (made afresh, locked with flock while it is written, with the
// source's mode bits), forced to disk, renamed over the destination, then the source
// removed; the destination's name stands for its old file or the whole copy at every
// moment. 0, or -1 when the source does not exist or the move failed (a partial copy goes).
int file_move(const char* source, const char* destination);

// Testing: called by a copy of file_move once its first block is written to the
// temporary name, before the rest (null in normal operation).
extern void (*file_move_copy_hook)();

// Removes from `directory` the copies "<name>.copy<pid>" that a move of a process that is
// gone left behind (names of table files, their .swapin, .new and the marker only), each
// only while nobody holds it locked and its name still stands for the file found. The
// number removed.
int copy_leftovers_sweep(const char* directory);

// A swap's own names for the table at `data_path` (its data file, the case of its name
// kept): ".dbf", ".fpt" and ".cdx" give the table's own files as an open finds them
// ("data/PEOPLE.DBF", "data/PEOPLE.fpt", "data/PEOPLE.cdx"), any other `suffix` is put in
// place of the data file's extension, e.g. ".swap", ".dbf.swapin", ".bak".
std::string table_swap_name(const char* data_path, const char* suffix);

// What a swap does besides its renames, written in the marker so that the next open
// finishing it does the same. Without TABLE_SWAP_REPLACE the old files stay as backups (the
// console's Modify, step 4 above); with it every staged file is renamed over the table's
// file of its name, which goes (ZAP's emptied table, REINDEX's and the tools' new index).
// TABLE_SWAP_MARK_PRODUCTION: once the files are in, the data file's header marks its
// production index (byte 28, bit 0x01; a table's first index). TABLE_SWAP_OPEN_THROUGH:
// the swap replaces one file with one rename, so each name holds a whole file at every
// moment and a swap under way keeps no open out (REINDEX's new index).
enum : unsigned {
  TABLE_SWAP_REPLACE = 1,
  TABLE_SWAP_MARK_PRODUCTION = 2,
  TABLE_SWAP_OPEN_THROUGH = 4
};

// The swap of one table, held by its process.
struct TableSwap {
  std::string data;  // the table's data file
  int fd = -1;       // the marker, locked
  bool installing = false;
  unsigned mode = 0;
};

// Step 1: finishes what a swap of a process that ended left (see table_swap_recover),
// removes .swapin files without a marker, and makes the marker, locked, with "stage" and
// `mode`. 0, or -1 (a swap of a live process under way, or the marker cannot be made).
int table_swap_begin(TableSwap* swap, const char* data_path, unsigned mode = 0);
// Step 3: the marker says "install" (or "stage" again with `install` false, when an
// undone swap has taken its table files back). 0 or -1.
int table_swap_mark(TableSwap* swap, bool install);
// Step 5's end: the directory forced to disk, the marker removed and its lock given up.
void table_swap_end(TableSwap* swap);
// For a swap its process can neither finish nor undo (a move of its undo failed): the
// marker's lock is given up and the marker left as it stands, so that the next open
// settles the swap from what is on disk, as after a stop (after "install" the renames
// are completed, before it the staged files are removed).
void table_swap_leave(TableSwap* swap);

// The renames of step 4 that are still to be made, judged from what is on disk: while
// people.dbf.swapin stands, the table's own files go to their backup names (those that
// exist) and it takes the name; then .fpt.swapin and .cdx.swapin take theirs. With
// TABLE_SWAP_REPLACE in `mode` each staged file (.dbf.swapin, .fpt.swapin, .cdx.swapin)
// is renamed over the table's file of its name.
struct SwapRename {
  std::string from, to;
};
std::vector<SwapRename> table_swap_renames(const char* data_path, unsigned mode = 0);

// Whether the marker of a swap stands beside the table (under way, or left by a process
// that ended and not yet finished by an open).
bool table_swap_marked(const char* data_path);

// What every open does first. 0 when no marker stands or a left swap was finished or
// undone (or a live swap keeps no open out, TABLE_SWAP_OPEN_THROUGH), 1 when a live
// process holds the marker (a swap under way), -1 when a rename or the header's mark of
// the recovery failed (the marker stays, the next open tries again).
int table_swap_recover(const char* data_path);
