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
#include "server/config/config.h"
#include "server/packet.h"
#include "server/session/request.h"
#include "server/session/tts_sync.h"

void sync_file(int fd) {
  if (server_config.use_fsync <= 0 || fd < 0) return;
  counted_fdatasync(fd);
}

int get_alias(Request& rq, const char* alias, char* path_out) {
  snprintf(path_out, 124, "%s", alias ? alias : "");
  const AliasEntry* e = alias ? find_alias(alias) : nullptr;
  if (!e || e->index <= 0) {
    rq.pkt.h.Parm1 = ERR_UNKNOWN_ALIAS;
    return 0;
  }
  snprintf(path_out, 124, "%s", e->path);
  return e->index;
}

// Forces the entries of the directory that holds `path` to the disk, so a rename in it lasts.
static void sync_directory_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    file_sync_path(".");
    return;
  }
  char directory[PATH_MAX];
  const size_t len = slash == path ? 1 : (size_t)(slash - path);
  if (len >= sizeof directory) return;
  memcpy(directory, path, len);
  directory[len] = '\0';
  file_sync_path(directory);
}

// Copies source to a temporary name beside destination (with the source's mode bits),
// syncs it, renames it over destination and then removes source: destination's name stands
// for its old file or for the whole copy at every moment, whatever ends the process (a copy
// straight onto it was left torn by a kill midway, and a failed one removed it). A kill
// midway leaves at most "<destination>.copy<pid>" beside it.
static int copy_and_remove(const char* source, const char* destination) {
  char temporary[PATH_MAX];
  const int len = snprintf(temporary, sizeof temporary, "%s.copy%ld", destination, (long)getpid());
  if (len < 0 || (size_t)len >= sizeof temporary) return -1;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return -1;
  }
  int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    close(in);
    return -1;
  }
  char buf[65536];
  ssize_t n;
  int result = 0;
  while ((n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = -1;
        break;
      }
      done += w;
    }
    if (result) break;
  }
  close(in);
  if (fsync(out) != 0) result = -1;
  if (close(out) != 0) result = -1;
  // Only a complete, synced copy takes the destination's name; a partial one goes.
  if (result == 0 && rename(temporary, destination) != 0) result = -1;
  if (result != 0) {
    unlink(temporary);
    return -1;
  }
  sync_directory_of(destination);
  return unlink(source);
}

int move_file(const char* source, const char* destination) {
  if (access(source, F_OK) != 0) return -1;
  if (rename(source, destination) == 0) return 0;
  if (errno != EXDEV) return -1;
  return copy_and_remove(source, destination);
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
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
  table_each_file(
      table, TABLE_INDEX_FILES,
      [](DiskFile* f, void*) {
        sync_file(f->fd);
        return 0;
      },
      nullptr);
}
