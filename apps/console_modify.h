// The console's structure change: the table is rebuilt with its new fields and tags in a
// private work directory, every record copied into it, and the new files put in place of
// the old ones, which stay beside them as backups (.bak, .bpt).
#pragma once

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
// Removes the files this work made (the new table's files and the saved old index) and
// the directory; nothing else in it is touched.
void modify_work_remove(ModifyWork* work);

// Copies every record of `old` (natural order, from the first) into `fresh`: each field
// of `fresh` takes the value of the field of `old` with the same name (case ignored),
// memo fields their memo text, other fields with the engine's conversion; fields
// without a namesake stay blank. A record marked deleted stays marked. Returns the
// ending condition: 3 (end of table) when every record was copied, otherwise the
// failing operation's result (a unique tag of `fresh` refusing a duplicate included).
int32_t modify_copy_records(Table* old, Table* fresh);

// Puts the rebuilt table of `work` in place of the data file `path`: path.dbf becomes
// path.bak and path.fpt path.bpt, the old path.cdx is kept in the work directory, and the
// new .dbf, .fpt and .cdx (those that exist) are moved in with `move`. When any move
// fails, every finished move is undone in reverse order, so the table is as it was, and
// ERR_MODIFY_INSTALL is returned (ERR_MODIFY_RESTORE when undoing failed too: the old
// files are then still in the backups). 0 on success; a table that keeps no tags keeps
// no old .cdx either. The rebuilt files are forced to disk before the first move, and the
// directory after the last.
int32_t modify_install(const char* path, const ModifyWork* work, ModifyMove move);
