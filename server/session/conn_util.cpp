// Small routines of the connection process.
#include "util/vexaerr_codes.h"
#include "server/session/conn_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/cdx_index.h"
#include "engine/file.h"
#include "util/list.h"
#include "engine/table.h"
#include "engine/table_swap.h"
#include "server/config/config.h"
#include "server/packet.h"
#include "server/session/request.h"
#include "server/session/tts_sync.h"

// Small connection helpers: an fdatasync gated on use_fsync, alias lookup into a handle and path,
// file moves, a liveness test that reads /proc to reject zombies, and tag counting and write-back
// over a table's index files.
void sync_file(int fd) {
  if (server_config.use_fsync <= 0 || fd < 0) return;
  counted_fdatasync(fd);
}

int get_alias(Request& rq, const char* alias, char* path_out) {
  // Filled before the lookup, so an unknown alias leaves its own name in path_out; a null alias
  // becomes an empty string.
  snprintf(path_out, 124, "%s", alias ? alias : "");
  const AliasEntry* e = alias ? find_alias(alias) : nullptr;
  if (!e || e->index <= 0) {
    rq.pkt.h.Parm1 = ERR_UNKNOWN_ALIAS;
    return 0;
  }
  snprintf(path_out, 124, "%s", e->path);
  return e->index;
}

int move_file(const char* source, const char* destination) {
  return file_move(source, destination);
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes: EPERM means the process exists but belongs to another user.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
  FILE* f = fopen(path, "r");
  // No entry although the signal test passed: the process is being reaped right now (its
  // /proc entry goes before its pid does). Only without /proc at all is kill the answer.
  if (!f) return errno != ENOENT && errno != ESRCH;
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  // The last ')' closes the command name, which may itself contain ')'; the state letter follows
  // it after one space.
  const char* paren = strrchr(line, ')');
  return !(paren && paren[1] == ' ' && paren[2] == 'Z');
}

int count_tags(Table* table) {
  if (!table) return 0;
  return table_tag_count(table);
}

void index_flush(Table* table) {
  if (!table) return;
  for (IndexFile* f = table_first_index(table); f; f = table_next_index(table, f))
    index_write_tags(f);
  // Syncing runs only after every index file's tags were written.
  table_each_file(
      table, TABLE_INDEX_FILES,
      [](DiskFile* f, void*) {
        sync_file(f->fd);
        return 0;
      },
      nullptr);
}
