// The rebuild behind the console's Modify structure: the private work directory, the
// record copy and the exchange of the files with its undo (engine/table_swap.h).
#include "apps/console_modify.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "engine/field.h"
#include "engine/file.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table.h"
#include "engine/table_swap.h"
#include "util/vexaerr.h"

namespace {

// A work file's path: the extension put in place of its own, the name part in lower case
// as the engine makes a new table's files. (The table's own files keep the case of their
// names: table_swap_name.)
std::string with_extension(const std::string& path, const char* extension) {
  std::vector<char> name(path.size() + 16, '\0');
  std::memcpy(name.data(), path.data(), path.size());
  file_set_extension(name.data(), name.size(), extension, 1);
  std::vector<char> lowered(name.size(), '\0');
  if (file_name_lower(lowered.data(), lowered.size(), name.data()) != 0) return name.data();
  return lowered.data();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The field of `table` named like `name`, case ignored; no error is raised for a name
// the table does not have.
FieldDesc* namesake(Table* table, const char* name) {
  for (int32_t i = 1; i <= table_field_count(table); i++) {
    FieldDesc* f = field_by_number(table, i);
    if (f && strcasecmp(f->name, name) == 0) return f;
  }
  return nullptr;
}

// Fills the new record from the current record of `old`; 0 or -1.
int copy_fields(Table* old, Table* fresh) {
  for (int32_t i = 1; i <= table_field_count(fresh); i++) {
    FieldDesc* to = field_by_number(fresh, i);
    if (!to) return -1;
    FieldDesc* from = namesake(old, to->name);
    if (to->memo) {
      // Every memo field gets its value here, so none carries the previous record's.
      const char* text = "";
      int32_t length = 0;
      if (from) {
        text = memo_value(from);
        length = memo_length(from);
        if (!text) return -1;  // the old memo cannot be read: never copied as empty
      }
      if (memo_assign(to, text, length) != 0) return -1;
    } else if (from) {
      field_copy(to, from);
    }
  }
  return 0;
}

}  // namespace

int32_t modify_work_create(ModifyWork* work, const char* temp_dir) {
  std::string pattern = std::string(temp_dir && *temp_dir ? temp_dir : "/tmp") + "/modiXXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) {
    work->dir.clear();
    work->base.clear();
    return ERR_MODIFY_WORK;
  }
  work->dir = dir.data();
  work->base = work->dir + "/modi" + std::to_string(static_cast<long>(getpid()));
  return 0;
}

void modify_work_remove(ModifyWork* work) {
  if (work->dir.empty()) return;
  for (const char* extension : {"dbf", "fpt", "cdx"})
    unlink(with_extension(work->base, extension).c_str());
  rmdir(work->dir.c_str());
  work->dir.clear();
  work->base.clear();
}

int32_t modify_copy_records(Table* old, Table* fresh) {
  table_set_tag(old, nullptr);
  int32_t r = table_top(old);
  while (r == 0) {
    if (table_eof(old)) {
      r = ENG_EOF;
      break;
    }
    r = table_begin_append(fresh, 0);
    if (r != 0) break;
    table_blank(fresh);
    if (copy_fields(old, fresh) != 0) {
      r = -1;
      break;
    }
    if (table_deleted(old)) table_delete(fresh);
    r = table_append(fresh);
    if (r != 0) break;
    r = table_skip(old, 1);
  }
  return r;
}

bool modify_backups_free(const char* path) {
  return !exists(table_swap_name(path, ".bak")) && !exists(table_swap_name(path, ".bpt"));
}

ModifySignalsDeferred::ModifySignalsDeferred() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &old);
}

ModifySignalsDeferred::~ModifySignalsDeferred() { sigprocmask(SIG_SETMASK, &old, nullptr); }

int32_t modify_install(const char* path, const ModifyWork* work, ModifyMove move) {
  struct Move {
    std::string from, to;
    bool installing;  // a rename of step 4 (after the marker said "install")
  };
  const std::string dbf = table_swap_name(path, ".dbf");
  // The backups of an earlier change are the only copy of the table before it: a later
  // change never takes their names.
  if (!modify_backups_free(path)) return ERR_MODIFY_BACKUP;
  // The rebuilt files reach the disk before any of them takes the table's name, so a
  // crash after the exchange never leaves a table whose files were still in memory.
  for (const char* extension : {"dbf", "fpt", "cdx"}) {
    const std::string built = with_extension(work->base, extension);
    if (exists(built) && file_sync_path(built.c_str()) != 0) return ERR_MODIFY_INSTALL;
  }
  TableSwap swap;
  if (table_swap_begin(&swap, dbf.c_str()) != 0) return ERR_MODIFY_INSTALL;
  std::vector<Move> done;
  // One move; a missing optional source is no move at all.
  auto step = [&](const std::string& from, const std::string& to, bool required) {
    if (!exists(from)) return !required;
    if (move(from.c_str(), to.c_str()) != 0) return false;
    done.push_back({from, to, swap.installing});
    return true;
  };
  // The new files beside the table first (a copy across file systems), on disk.
  bool ok = step(with_extension(work->base, "dbf"), table_swap_name(dbf.c_str(), ".dbf.swapin"),
                 true) &&
            step(with_extension(work->base, "fpt"), table_swap_name(dbf.c_str(), ".fpt.swapin"),
                 false) &&
            step(with_extension(work->base, "cdx"), table_swap_name(dbf.c_str(), ".cdx.swapin"),
                 false);
  for (const char* staged : {".dbf.swapin", ".fpt.swapin", ".cdx.swapin"}) {
    const std::string name = table_swap_name(dbf.c_str(), staged);
    if (ok && exists(name) && file_sync_path(name.c_str()) != 0) ok = false;
  }
  if (ok) ok = file_sync_path(directory_of(dbf).c_str()) == 0 && table_swap_mark(&swap, true) == 0;
  // Then only renames within the table's directory, which the next open completes.
  if (ok) {
    for (const SwapRename& r : table_swap_renames(dbf.c_str()))
      if (!(ok = step(r.from, r.to, true))) break;
  }
  if (ok) {
    unlink(table_swap_name(dbf.c_str(), ".cdx.swapout").c_str());
    table_swap_end(&swap);  // the exchange lasts once the directory is on disk
    return 0;
  }
  for (auto m = done.rbegin(); m != done.rend(); ++m) {
    // The table's own files are back: a stop from here on undoes the swap.
    if ((!m->installing && swap.installing && table_swap_mark(&swap, false) != 0) ||
        move(m->to.c_str(), m->from.c_str()) != 0) {
      // Neither table stands whole here: the marker stays as it is, and the next open
      // completes the swap (after "install") or removes the staged files (before it).
      table_swap_leave(&swap);
      return ERR_MODIFY_RESTORE;
    }
  }
  table_swap_end(&swap);
  return ERR_MODIFY_INSTALL;
}
