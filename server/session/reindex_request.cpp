// REINDEX (28): installs a new production index file for an alias. The request data are
// the alias and the new index file's name joined by '@'.
//
// The file named by a client is checked before it is taken: it must be a regular file
// (not a link) owned by the server's user, lie in the table's directory or the server's
// temporary directory, and open as an index of that very table. It always becomes the
// table's own .cdx: it is first moved next to the table (a copy across file systems) and
// then renamed over the old index, so no process ever opens a half-copied index. The swap
// runs under the table's whole-file lock, which keeps writers of other processes out,
// and every other connection that holds the table then reopens it (event 601).
#include "util/vexaerr_codes.h"
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/cdx_index.h"
#include "engine/file.h"
#include "engine/index_replace.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "server/base/test_pause.h"
#include "server/session/admin_requests.h"
#include "server/session/alias_moves.h"
#include "server/config/config.h"
#include "server/session/conn_util.h"
#include "server/session/dispatch.h"
#include "server/base/log.h"
#include "server/packet.h"
#include "server/session/table_request_util.h"
#include "server/session/connection.h"
#include "server/session/tts_checkpoint.h"

namespace {

std::string trimmed(std::string s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The checks on the file a client names as the new index.
bool acceptable_index_file(const std::string& name, const std::string& table_path,
                           const std::string& target) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  const std::string dir = real_path(directory_of(name));
  if (dir.empty()) return false;
  if (dir != real_path(directory_of(table_path)) && dir != real_path(temp_directory()))
    return false;
  return real_path(name) != real_path(target);  // the table's own index is no new one
}

Table* open_without_index(const char* path) {
  const int32_t saved = conn.settings.open_production_index;
  conn.settings.open_production_index = 0;
  Table* t = table_open(&conn.settings, path);
  conn.settings.open_production_index = saved;
  return t;
}

// Test seam: with VEXA_REINDEX_HOLD_FILE naming a file, the swap waits while that file
// exists (at most 10 seconds) once the old index is saved, before the new one takes its
// name, so tests can open and reopen the table in that moment. Unset in normal operation.
TestHold swap_hold{"VEXA_REINDEX_HOLD_FILE"};

// Right before the new index takes the table's index name: the alias generation counts
// up first, so a worker stopped after the rename leaves no connection writing to the old
// index unawares (each checks its handle again while the swap's marker stands,
// alias_moves.h).
void before_rename(void*) {
  alias_generation_bump();
  test_hold_while_file(swap_hold);
}

// Swaps the new index in as `target`. 0 or -310.
//
// The engine's swap (index_replace.h) moves the client's file next to the table under the
// swap's marker (a copy across file systems), keeps the old index under a second name and
// gives the new one the table's index name in one rename, so the table never lacks its
// index file: a process opening or reopening the table meanwhile gets the old index or
// the new one, never an open error, and a worker stopped anywhere leaves a swap that the
// next open finishes or undoes. A swap that fails puts every name back, the client's file
// included.
int32_t install_index(Table* t, const std::string& name, const std::string& target) {
  struct Swap {
    Table* t;
    const std::string& name;
    const std::string& target;
  } swap{t, name, target};
  // A write or a commit that waited for the whole-file lock through a handle on the old
  // index finds the count moved, sees its index replaced and is refused (alias_moves.h)
  // until its reopen notice has come.
  const int32_t swapped = replace_table_files(
      t,
      [](void* context) -> int32_t {
        const Swap* s = static_cast<const Swap*>(context);
        return index_swap_in(s->t, s->name.c_str(), s->target.c_str(), before_rename, nullptr);
      },
      &swap);
  if (swapped == 0) return 0;
  if (swapped == ERR_LOCKED)
    log_printf("Cannot lock %s for NEWINDEX %s", table_path(t), time_text());
  else
    log_printf("Rename failed in NEWINDEX %s to %s %s", name.c_str(), target.c_str(), time_text());
  return ERR_INDEX_FILE;
}

// Steps after the alias was found: open the table bare, check and install the index.
int32_t reindex_alias(const AliasEntry* a, const std::string& request,
                      const std::string& index_word) {
  Table* t = open_without_index(a->path);
  if (!t) {
    engine_set_error(&conn.settings, 0);
    log_printf("Cannot open %s %s", a->path, time_text());
    return ERR_OPEN;
  }
  int32_t result = 0;
  char name[ENG_PATH_MAX] = "";
  char target[ENG_PATH_MAX] = "";
  std::snprintf(target, sizeof target, "%s", table_path(t));
  file_set_extension(target, sizeof target, "CDX", 1);
  if (index_word.empty()) {
    log_printf("Cannot find index name in %s %s", request.c_str(), time_text());
    result = ERR_INDEX_FILE;
  } else if (index_word.size() >= sizeof name - 5) {
    result = ERR_INDEX_FILE;
  } else {
    std::snprintf(name, sizeof name, "%s", index_word.c_str());
    file_set_extension(name, sizeof name, "CDX", 1);
    IndexFile* ix =
        acceptable_index_file(name, table_path(t), target) ? index_open(t, name) : nullptr;
    if (!ix) {
      log_printf("Not valid index file %s in NEWINDEX (%d) %s", name,
                 engine_get_error(&conn.settings), time_text());
      engine_set_error(&conn.settings, 0);
      result = ERR_INDEX_FILE;
    } else {
      index_close(ix);
      engine_set_error(&conn.settings, 0);
      result = install_index(t, name, target);
    }
  }
  table_close(t);
  engine_set_error(&conn.settings, 0);
  return result;
}

}  // namespace

int reindex_request(Request& rq) {
  const std::string request =
      rq.pkt.data && rq.pkt.h.PktLen > 0
          ? std::string(rq.pkt.data, strnlen(rq.pkt.data, (size_t)rq.pkt.h.PktLen))
          : std::string();
  const size_t at = request.find('@');
  const std::string alias = trimmed(request.substr(0, at));
  const std::string index_word =
      at == std::string::npos ? std::string() : trimmed(request.substr(at + 1));
  AliasEntry* a = server_config.create_allow ? find_alias(alias.c_str()) : nullptr;
  int32_t result = !server_config.create_allow ? ERR_NOT_PRIVILEGED
                   : (!a || a->index <= 0)     ? ERR_UNKNOWN_ALIAS
                                               : alias_marks_refusal(a);
  const int h = connection_handle_of(a);
  // The committed writes of the table reach its files before the index is swapped: no
  // replay after a crash re-runs them on an index that a client built elsewhere.
  if (result == 0 && checkpoint_before_unlogged_change(a->path) != 0) result = ERR_CHECKPOINT;
  if (result == 0) {
    if (h > 0) {
      // This connection's own table goes first, so no descriptor of it is closed while
      // the swap holds its locks; it is opened again afterwards.
      table_close(conn.tables[h]);
      engine_set_error(&conn.settings, 0);
      conn.tables[h] = nullptr;
    }
    result = reindex_alias(a, request, index_word);
    if (h > 0) {
      const int32_t reopened = reopen_handle(h);
      if (result == 0) result = reopened;
    }
  }
  std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h);
  if (result != 0) {
    rq.pkt.h.Command = REPLY_ERROR;
    rq.pkt.h.Parm1 = result;
  }
  if (result == 0) post_table_notice(CMD_REOPEN, a->index, a->name);
  LOGGER(rq, 1, h, 0, a ? a->path : alias.c_str());
  return 0;
}
