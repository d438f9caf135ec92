// The console's structure change: the table is rebuilt with its new fields and tags in a
// private work directory, every record copied into it, and the new files put in place of
// the old ones, which stay beside them as backups (.bak, .bpt).
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

struct Table;
struct EngineSettings;
struct FieldDef;
struct TagDef;

// A private directory made with mkdtemp under the temporary directory (mode 0700, so no
// other user can plant or read a file in it) and the new table's name in it,
// "<dir>/modi<pid>" without an extension.
struct ModifyWork {
  std::string dir;
  std::string base;
};

// Moves a file, replacing the destination; 0 or -1. Tests put a failing one in.
typedef int (*ModifyMove)(const char* source, const char* destination);

// Makes the work directory under temp_dir; 0 or ERR_MODIFY_WORK.
int32_t modify_work_create(ModifyWork* work, const char* temp_dir);
// Removes the files this work made (the new table's files) and the directory; nothing
// else in it is touched.
void modify_work_remove(ModifyWork* work);

// Copies every record of `old` (natural order, from the first) into `fresh`: each field
// of `fresh` takes the value of the field of `old` with the same name (case ignored),
// memo fields their memo text, other fields with the engine's conversion; fields
// without a namesake stay blank. A record marked deleted stays marked. Returns the
// ending condition: 3 (end of table) when every record was copied, otherwise the
// failing operation's result (a unique tag of `fresh` refusing a duplicate included).
int32_t modify_copy_records(Table* old, Table* fresh);

// Whether the backup names of the data file `path` (path.bak, path.bpt) are free: the
// backups of an earlier change are never replaced by a later one.
bool modify_backups_free(const char* path);

// Puts the rebuilt table of `work` in place of the data file `path` as a swap of
// engine/table_swap.h: refused with ERR_MODIFY_BACKUP while path.bak or path.bpt stands
// (nothing done); the rebuilt files, forced to disk, are moved with `move` beside the
// table (.dbf.swapin, .fpt.swapin, .cdx.swapin, those that exist; a copy across file
// systems) and forced to disk, the marker says "install", and then path.dbf becomes
// path.bak, path.fpt path.bpt, the old path.cdx goes aside, and the new files take their
// names, each rename with `move` too. A process stopped anywhere leaves the old table or
// (once the marker says "install") the new one for the next open to finish. When any
// move fails, every finished move is undone in reverse order, so the table is as it was
// and the new files are back in the work directory, and ERR_MODIFY_INSTALL is returned
// (ERR_MODIFY_RESTORE when undoing failed too: the old files are then still in the
// backups). 0 on success; a table that keeps no tags keeps no old .cdx either. The
// directory is forced to disk after the last rename.
int32_t modify_install(const char* path, const ModifyWork* work, ModifyMove move);

// While one lives, the signals that end the console (SIGTERM, SIGHUP, SIGINT, SIGQUIT)
// wait: the exchange of the files runs to its end or its undo, and the process ends right
// after it.
struct ModifySignalsDeferred {
  sigset_t old;
  ModifySignalsDeferred();
  ~ModifySignalsDeferred();
  ModifySignalsDeferred(const ModifySignalsDeferred&) = delete;
  ModifySignalsDeferred& operator=(const ModifySignalsDeferred&) = delete;
};
