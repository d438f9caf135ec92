// Alias moves (see alias_moves.h).
#include "server/session/alias_moves.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/dbf_format.h"
#include "engine/file.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "engine/table_swap.h"
#include "server/config/alias_config.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/admin_requests.h"
#include "server/session/connection.h"
#include "server/session/tts_checkpoint.h"
#include "util/vexaerr_codes.h"

namespace {

// The alias as etc/vexa.conf has it now (under semaphore 2, as every rewrite holds it).
ConfiguredAlias read_now(const std::string& alias) {
  if (sem_take_alone(SEM_SLOTS) != 0) return {};
  ConfiguredAlias found = scan_configured_alias(alias);
  sem_release(SEM_SLOTS);
  return found;
}

bool moved_since_start(uint64_t now) {
  return !conn.alias_started || now != conn.alias_start_generation;
}

}  // namespace

uint64_t alias_generation() {
  return shm.info ? __atomic_load_n(&shm.info->alias_generation, __ATOMIC_ACQUIRE) : 0;
}

void alias_generation_bump() {
  if (shm.info) __atomic_add_fetch(&shm.info->alias_generation, (uint64_t)1, __ATOMIC_ACQ_REL);
}

void alias_generation_note_start() {
  conn.alias_start_generation = alias_generation();
  conn.alias_started = true;
  conn.alias_checked.clear();
}

std::string current_alias_path(const std::string& alias) {
  const AliasEntry* e = find_alias(alias.c_str());
  const std::string listed = e && e->index > 0 ? std::string(e->path) : std::string();
  if (!shm.info || !moved_since_start(alias_generation())) return listed;
  const ConfiguredAlias found = read_now(alias);
  return found.found ? found.path : listed;
}

namespace {

// Whether the table's production index, as this process has it open, is no longer the
// file under the table's index name (REINDEX put another one there), or the table was
// opened without one and its header marks one now (REINDEX gave it its first): either way
// this handle's writes would miss the index that every other reader uses.
bool production_index_replaced(Table* table) {
  char production[ENG_PATH_MAX];
  std::snprintf(production, sizeof production, "%s", table_path(table));
  if (file_set_extension(production, sizeof production, "cdx", 1) != 0) return false;
  struct Look {
    const char* production;
    bool open;
    bool replaced;
  } look{production, false, false};
  table_each_file(
      table, TABLE_INDEX_FILES,
      [](DiskFile* f, void* context) {
        Look* l = static_cast<Look*>(context);
        struct stat have, named;
        if (!f || f->fd < 0 || !f->name || std::strcmp(f->name, l->production) != 0) return 0;
        l->open = true;
        if (fstat(f->fd, &have) != 0) return 0;
        if (stat(l->production, &named) != 0 || named.st_dev != have.st_dev ||
            named.st_ino != have.st_ino)
          l->replaced = true;
        return 0;
      },
      &look);
  // The header as on disk now, past any cached copy.
  if (!look.open && !table_has_production(table) && conn.settings.open_production_index &&
      table_production_on_disk(table) == 1)
    look.replaced = true;
  return look.replaced;
}

// Whether handle h's open table is the file the configuration names for its alias: 0, or
// `moved` when it names another file, or `dropped` when nothing stands under its path; a
// handle whose data file is still named but whose production index was replaced gives
// `rebuilt`.
int32_t check_named(int handle, Table* table, int32_t moved, int32_t dropped, int32_t rebuilt) {
  if (!shm.info || !table || handle <= 0 || handle >= conn.max_tables) return 0;
  const uint64_t now = alias_generation();  // before the configuration is read
  if (!moved_since_start(now)) return 0;
  if ((size_t)handle < conn.alias_checked.size() &&
      conn.alias_checked[(size_t)handle].generation == now &&
      conn.alias_checked[(size_t)handle].table == table)
    return 0;
  const std::string alias = conn.session[handle].alias;
  if (alias.empty()) return 0;
  const ConfiguredAlias found = read_now(alias);
  if (found.found) {
    const std::string have = open_table_file_key(table);
    const std::string named = table_file_key(found.path);
    if (!have.empty() && have != named) return named.compare(0, 1, "=") == 0 ? dropped : moved;
  }
  if (production_index_replaced(table)) return rebuilt;  // its reopen notice is on its way
  // While a swap's marker stands beside the table (under way, or left by a worker that
  // was stopped) the answer holds only for now: the handle is checked again next time.
  if (found.found && table_swap_marked(found.path.c_str())) return 0;
  if (conn.alias_checked.size() <= (size_t)handle)
    conn.alias_checked.resize((size_t)handle + 1, AliasCheck{0, nullptr});
  conn.alias_checked[(size_t)handle] = {now, table};
  return 0;
}

}  // namespace

int32_t table_still_named(int handle, Table* table) {
  return check_named(handle, table, ERR_TABLE_MOVED, ERR_TABLE_MOVED, ERR_TABLE_MOVED);
}

int32_t write_target_still_named(int handle, Table* table) {
  return check_named(handle, table, ERR_HANDLE_MOVED, ERR_TABLE_DROPPED, ERR_HANDLE_MOVED);
}

int32_t follow_table_rebuild(int handle) {
  if (handle <= 0 || handle >= conn.max_tables) return 0;
  Table* table = conn.tables[handle];
  const int32_t rebuilt = 1;  // no registered code: handled here
  const int32_t found =
      check_named(handle, table, ERR_HANDLE_MOVED, ERR_TABLE_DROPPED, rebuilt);
  if (found != rebuilt) {
    if (found != 0) reopen_from_configuration(handle);
    return found;
  }
  // The same data file under a new index: the handle's record numbers mean what they meant,
  // so the request goes on through the new index as the notice would have made it.
  reopen_from_configuration(handle);
  return conn.tables[handle] ? 0 : ERR_HANDLE_MOVED;
}

bool table_file_removed(Table* table) {
  struct Links {
    bool removed = false;
  } links;
  table_each_file(
      table, TABLE_DATA_FILE,
      [](DiskFile* f, void* context) {
        struct stat st;
        if (f && f->fd >= 0 && fstat(f->fd, &st) == 0 && st.st_nlink == 0)
          static_cast<Links*>(context)->removed = true;
        return 0;
      },
      &links);
  return links.removed;
}

int32_t replace_table_files(Table* t, int32_t (*swap)(void* context), void* context) {
  const bool took = !table_is_file_locked(t);
  if (took && table_lock_file(t) != 0) {
    engine_set_error(&conn.settings, 0);
    return ERR_LOCKED;
  }
  const int32_t result = swap(context);
  if (result == 0) alias_generation_bump();
  if (took) table_unlock_file(t);
  engine_set_error(&conn.settings, 0);
  return result;
}
