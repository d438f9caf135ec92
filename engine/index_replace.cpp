// Index files (and, for the pack, data files) replaced whole: built beside, moved in by
// rename, the leftovers of a stopped run finished or undone. See index_replace.h.
#include "engine/file_fault.h"
#include "engine/index_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/cdx_index_impl.h"
#include "engine/file.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table_impl.h"
#include "engine/table_swap.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether a new file can be made in `directory` (by this process's own rights).
bool directory_writable(const std::string& directory) {
  return faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) == 0;
}

// The header mark is forced to disk after it is written.
int mark_production(Table* t, int on) {
  if (table_set_production(t, on) != 0) return -1;
  return file_commit(&t->file) == 0 ? 0 : -1;
}

// Removes a file of ours (on a failure path) without touching the recorded error.
void discard(EngineSettings* s, const char* name) {
  const ErrorCode saved = engine_set_error(s, 0);
  ::unlink(name);
  temp_name_forget(name);
  engine_set_error(s, saved);
}

// The in-place fallback: the production mark is cleared (and on disk) before the file is
// rewritten and set again only once the new index is complete and on disk.
IndexFile* rebuild_in_place(Table* t, const char* path, const TagDef* defs, bool production) {
  EngineSettings* s = t->settings;
  if (production && table_has_production(t) && mark_production(t, 0) != 0) return nullptr;
  const int32_t saved_safety = s->safety;
  s->safety = 0;  // the file is rewritten where it stands
  IndexFile* index = index_create(t, production ? nullptr : path, defs);
  s->safety = saved_safety;
  if (!index) return nullptr;
  if (file_commit(&index->file) != 0 || (production && mark_production(t, 1) != 0)) return nullptr;
  return index;
}

}  // namespace

std::string file_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_real_path(const char* path) {
  if (!path) return {};
  char resolved[PATH_MAX];
  if (realpath(path, resolved)) return resolved;
  const std::string given(path);
  const size_t slash = given.rfind('/');
  const std::string directory = file_directory(given);
  if (!realpath(directory.c_str(), resolved)) return given;
  std::string out(resolved);
  if (out != "/") out += '/';
  return out + (slash == std::string::npos ? given : given.substr(slash + 1));
}

std::string table_production_path(const Table* t) {
  char name[ENG_PATH_MAX];
  if (!t || !t->file.name || bounded_copy(name, t->file.name, sizeof name) >= sizeof name - 1 ||
      file_set_extension(name, sizeof name, "cdx", 1) != 0)
    return {};
  return name;
}

namespace {

int swap_with_second_name(Table* t, const char* fresh, const char* target, IndexSwapStep step,
                          void* context);

// The production index beside its data file swapped in under the table's swap marker
// (table_swap.h, TABLE_SWAP_REPLACE): `fresh` (anywhere) is moved beside the table as
// people.cdx.swapin and forced to disk, the marker says "install", the old index keeps a
// second name (people.cdx.old, a link, which stays), and the staged file is renamed over
// people.cdx; the header's mark follows (also done by the next open, should the process
// stop). A stop before "install" leaves the old index and nothing of the swap for the
// next open; after it, the next open finishes the swap. Each name holds a whole file at
// every moment, so opens go on while the swap runs (TABLE_SWAP_OPEN_THROUGH).
int swap_production_index(Table* t, const std::string& data, const char* fresh,
                          const std::string& target, IndexSwapStep step, void* context) {
  EngineSettings* s = t->settings;
  const std::string directory = file_directory(target);
  const std::string staged = table_swap_name(data.c_str(), ".cdx.swapin");
  const std::string saved = target + ".old";
  TableSwap swap;
  if (table_swap_begin(&swap, data.c_str(),
                       TABLE_SWAP_REPLACE | TABLE_SWAP_MARK_PRODUCTION | TABLE_SWAP_OPEN_THROUGH) !=
      0) {
    engine_system_error(s, ERR_RENAME, table_swap_name(data.c_str(), ".swap").c_str());
    return -1;
  }
  // The new index is used by whoever used the old one.
  if (exists(target)) file_take_owner_of_old(fresh, target.c_str());
  if (file_move(fresh, staged.c_str()) != 0) {
    engine_system_error(s, ERR_RENAME, fresh);
    table_swap_end(&swap);
    return -1;
  }
  if (file_sync_path(staged.c_str()) != 0 || file_sync_path(directory.c_str()) != 0 ||
      table_swap_mark(&swap, true) != 0) {
    engine_system_error(s, ERR_RENAME, staged.c_str());
    file_move(staged.c_str(), fresh);
    table_swap_end(&swap);
    return -1;
  }
  ::unlink(saved.c_str());
  const bool old_kept = exists(target) && ::link(target.c_str(), saved.c_str()) == 0;
  if (step) step(context);
  // Where the header marked no production index (a pack's new records, a first index),
  // the old file fits nothing the header may point at once the mark's write was tried:
  // that write may have reached the file before its sync failed.
  const bool was_marked = table_has_production(t);
  int result = 0;
  const bool swapped =
      !file_fault_rename(target.c_str()) && std::rename(staged.c_str(), target.c_str()) == 0;
  if (!swapped) {
    engine_system_error(s, ERR_RENAME, fresh);
    result = -1;
  } else {
    // The new name lasts before the header points at it.
    file_sync_path(directory.c_str());
    result = mark_production(t, 1);
  }
  if (result != 0) {
    const ErrorCode error = engine_set_error(s, 0);
    // The new index, built for the records as they are, stays under its name when the
    // header may mark it now and did not before (or the old one kept no second name);
    // else every name goes back. Until the marker says "stage" again a stop finishes the
    // swap: the new index with the header marked, a table that is whole.
    if (!swapped || (was_marked && old_kept)) {
      if (swapped) {
        std::rename(target.c_str(), staged.c_str());
        std::rename(saved.c_str(), target.c_str());
      }
      table_swap_mark(&swap, false);
      file_move(staged.c_str(), fresh);
    }
    engine_set_error(s, error);
  }
  table_swap_end(&swap);
  return result;
}

}  // namespace

int index_swap_in(Table* t, const char* fresh, const char* target, IndexSwapStep step,
                  void* context) {
  EngineSettings* s = t->settings;
  if (engine_failed(s)) return -1;
  const std::string data = file_real_path(table_path(t));
  const std::string real_target = file_real_path(target);
  if (real_target == file_real_path(table_production_path(t).c_str()) &&
      real_target == table_swap_name(data.c_str(), ".cdx"))
    return swap_production_index(t, data, fresh, real_target, step, context);
  // Any other index file: its old file keeps a second name while the new one goes in,
  // the new one first moved beside it.
  const std::string beside = file_real_path(file_directory(target).c_str());
  if (file_directory(file_real_path(fresh)) == beside)
    return swap_with_second_name(t, fresh, target, step, context);
  const std::string moved_in = std::string(target) + ".new";
  if (file_move(fresh, moved_in.c_str()) != 0) {
    engine_system_error(s, ERR_RENAME, fresh);
    return -1;
  }
  const int r = swap_with_second_name(t, moved_in.c_str(), target, step, context);
  if (r != 0 && exists(moved_in)) file_move(moved_in.c_str(), fresh);
  return r;
}

namespace {

int swap_with_second_name(Table* t, const char* fresh, const char* target, IndexSwapStep step,
                          void* context) {
  EngineSettings* s = t->settings;
  const std::string saved = std::string(target) + ".old";
  bool old_linked = false;  // the old index is `target` and `saved` at once
  bool old_moved = false;   // the old index is `saved` only
  if (exists(target)) {
    // The new index is used by whoever used the old one.
    file_take_owner_of_old(fresh, target);
    ::unlink(saved.c_str());
    old_linked = ::link(target, saved.c_str()) == 0;
    if (!old_linked) old_moved = std::rename(target, saved.c_str()) == 0;
  }
  if (step) step(context);
  const bool production =
      std::strcmp(file_real_path(target).c_str(),
                  file_real_path(table_production_path(t).c_str()).c_str()) == 0;
  // Where the header marked no production index (a pack's new records, a first index),
  // the old file fits nothing the header may point at once the mark's write was tried:
  // that write may have reached the file before its sync failed.
  const bool was_marked = table_has_production(t);
  int result = 0;
  const bool swapped = !file_fault_rename(target) && std::rename(fresh, target) == 0;
  if (!swapped) {
    engine_system_error(s, ERR_RENAME, fresh);
    result = -1;
  } else {
    // The new name lasts before the header points at it.
    file_sync_path(file_directory(target).c_str());
    if (production) result = mark_production(t, 1);
  }
  if (result != 0) {
    const ErrorCode error = engine_set_error(s, 0);
    // The new index, built for the records as they are, stays under its name when the
    // header may mark it now and did not before; else every name goes back.
    const bool keep_new = swapped && production && !was_marked;
    if (swapped && !keep_new) std::rename(target, fresh);
    if (!keep_new && (old_linked || old_moved)) std::rename(saved.c_str(), target);
    engine_set_error(s, error);
  }
  return result;
}

}  // namespace

IndexFile* index_build_beside(Table* t, const char* path, const TagDef* defs) {
  if (!t || !path || engine_failed(t->settings)) return nullptr;
  EngineSettings* s = t->settings;
  const bool production = table_production_path(t) == path;
  const std::string real = file_real_path(path);
  const std::string directory = file_directory(real);
  if (!directory_writable(directory)) return rebuild_in_place(t, path, defs, production);
  // A name of our own beside the index; the build then writes the file anew.
  DiskFile probe{};
  char fresh[ENG_PATH_MAX];
  if (temp_file_create_in(&probe, s, directory.c_str(), fresh, 0) != 0) return nullptr;
  file_close(&probe);
  const int32_t saved_safety = s->safety;
  s->safety = 0;
  IndexFile* built = index_create(t, fresh, defs);
  s->safety = saved_safety;
  if (!built) {
    discard(s, fresh);
    return nullptr;
  }
  int r = file_commit(&built->file);
  if (index_close(built) != 0) r = -1;
  if (r == 0) r = index_swap_in(t, fresh, real.c_str(), nullptr, nullptr);
  if (r != 0) {
    discard(s, fresh);
    return nullptr;
  }
  temp_name_forget(fresh);
  ::unlink((real + ".old").c_str());
  return index_open(t, production ? nullptr : path);
}

int table_recover_interrupted(Table* t) {
  if (!t || engine_failed(t->settings)) return -1;
  const std::string data = file_real_path(table_path(t));
  temp_files_sweep(file_directory(data).c_str());
  copy_leftovers_sweep(file_directory(data).c_str());
  const std::string production = table_production_path(t);
  const std::string real = file_real_path(production.c_str());
  if (file_directory(real) != file_directory(data)) {
    temp_files_sweep(file_directory(real).c_str());
    copy_leftovers_sweep(file_directory(real).c_str());
  }
  // A swap stopped with the old index moved aside and the new one not yet in: undone.
  const std::string saved = real + ".old";
  if (!exists(real) && exists(saved)) std::rename(saved.c_str(), real.c_str());
  ::unlink(saved.c_str());
  ::unlink((real + ".new").c_str());
  if (table_has_production(t) || !exists(real)) return 0;
  // The header does not mark the index beside the table: a pack or a first index stopped
  // between the renames and the mark. Its tags are built anew for the records as they are.
  IndexFile* old = index_open(t, nullptr);
  if (!old) return -1;
  TagDef* defs = index_tag_defs(old);
  if (index_close(old) != 0 || !defs) {
    index_tag_defs_free(defs);
    if (!engine_failed(t->settings)) engine_error(t->settings, ERR_MEMORY, production.c_str());
    return -1;
  }
  IndexFile* rebuilt = index_build_beside(t, production.c_str(), defs);
  index_tag_defs_free(defs);
  return rebuilt ? 1 : -1;
}
