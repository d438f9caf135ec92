// Replacing a table's index files and data file whole: the new file is written beside
// the old one (links followed: beside the file the name stands for), forced to disk and
// moved in with one rename, so a run stopped at any point leaves the old file or the new
// one, never a mix. The server's REINDEX, the pack and the table tools share these steps.
#pragma once

#include <string>

#include "engine/cdx_index.h"
#include "engine/table.h"

// `path` with every link followed: the file the name stands for. A name that does not
// resolve (no file yet) is returned with its directory resolved, or as given.
std::string file_real_path(const char* path);
// The directory part of `path` ("." when it has none).
std::string file_directory(const std::string& path);

// Called by index_swap_in after the old index was saved under its second name and right
// before the new one takes its place (the server's count of the alias generation and its
// test hold).
using IndexSwapStep = void (*)(void* context);

// Moves the complete index file `fresh` in as the table's index `target` with one rename;
// the old file is kept as "<target>.old" (a second name where the file system has links)
// so that the table never lacks its index; the new file takes the old one's owner, group
// and mode first. The table's production index beside its data file goes in under the
// table's swap marker (table_swap.h, the replacing mode): `fresh`, wherever it lies, is
// first moved beside the table as "<table>.cdx.swapin" (a copy across file systems) and
// forced to disk, and a process stopped anywhere leaves a swap that the next open finishes
// (once the marker says "install") or undoes. Any other index file is first moved beside
// `target` as "<target>.new" when it lies elsewhere. `step` is called right before the
// rename.
// The rename is forced to disk and, when `target` is the table's production index, the
// header is marked and forced to disk after it. On failure every name is as it was
// (`fresh` included) and -1 is returned with the error recorded, but for a production
// index that the header did not mark before and that has taken its name: the mark's write
// may have reached the file (its sync failed), so the new index, which fits the records,
// keeps the name (the old one is left as "<target>.old"). The caller holds the table's
// whole-file lock (or has the table alone).
int index_swap_in(Table* t, const char* fresh, const char* target, IndexSwapStep step,
                  void* context);

// Builds the index file `path` of the table anew from `defs` (a null-named entry ends
// them) in a new file beside it, forces it to disk and swaps it in; the old file goes.
// No handle of the table may have `path` open. Where the directory takes no new file
// (not writable), the index is rewritten in place with the production mark cleared
// until it is complete (not safe against a stop in between: see the README). Returns
// the index, open in the table's list, or null (the error recorded; 20 recorded when a
// unique tag with action 20 met a repeated key).
IndexFile* index_build_beside(Table* t, const char* path, const TagDef* defs);

// The production index path of the table (its path with "cdx").
std::string table_production_path(const Table* t);

// Finishes or undoes what a stopped pack, reindex or tag addition left of the table. The
// caller has the table alone (sole use); the table is open without its index files.
// Stale temporary files of dead processes (tempNNNN_PID.tmp, and the copies
// "<name>.copy<pid>" of moves across file systems, table_swap.h) go from the directories
// of the data file and the production index; an index saved aside by a stopped swap
// takes its name again when the index itself is missing; a staged index that never took
// its name and a saved old one go; a production index file that the header does not mark (a pack or a first
// index stopped after the data or the index took its name) is built anew from its tags
// and marked. 1 when an index was rebuilt, 0 when nothing was to be done, -1 on failure.
int table_recover_interrupted(Table* t);
