// The running server's status segment, attached read-only after checking that it and the
// pid in etc/vexa.pid belong to a live vexad of this home.
#include "admin/status.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin/segment.h"

// The header sits at offset 0 of the segment; while detached, this is null.
const ServerInfo* StatusView::info() const { return reinterpret_cast<const ServerInfo*>(segment); }

// Record j starts at j * sizeof(ConnectionSlot), and index 0 is where the header lies. The bound
// keeps the whole record inside: with a size of four records, j may run from 1 to 3.
const ConnectionSlot* StatusView::slot(int j) const {
  if (!segment || j < 1 || (size_t)(j + 1) * sizeof(ConnectionSlot) > size) return nullptr;
  return reinterpret_cast<const ConnectionSlot*>(segment + (size_t)j * sizeof(ConnectionSlot));
}

// "re" opens the file close-on-exec. Only the first 127 characters of the first line are read.
bool read_pid_file(const std::string& path, PidFile& out) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  char line[128] = {};
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  PidFile p;
  int n = sscanf(line, "%ld,%ld,%ld,%ld", &p.pid, &p.status_id, &p.locks_id, &p.sem_id);
  // The pid and the status id must parse and fit in an int, because refresh_status casts them to
  // pid_t and int. out is written only on success.
  if (n < 2 || p.pid <= 0 || p.pid > INT_MAX || p.status_id < 0 || p.status_id > INT_MAX)
    return false;
  if (n < 4) p.sem_id = -1;
  out = p;
  return true;
}

void status_detach(StatusView& v) {
  if (v.segment) shmdt(v.segment);
  // Resets every field, so running() is false and semaphores is -1.
  v = StatusView{};
}

namespace {

// Alive and not a zombie.
bool process_alive(pid_t pid) {
  // kill also fails with EPERM for another user's process, which then counts as not alive. Without
  // /proc the process is taken as alive.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
  FILE* f = fopen(path, "re");
  if (!f) return true;
  char text[512] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  // The state letter follows the last ')' and a space, because the command name in parentheses may
  // itself hold ')'. The length check keeps paren[2] within the bytes read.
  const char* paren = strrchr(text, ')');
  return !(paren && (size_t)(paren - text) + 2 < n && paren[2] == 'Z');
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  // When realpath fails, the text itself is compared.
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

bool process_is_vexad(pid_t pid) {
  if (!process_alive(pid)) return false;
  char link[64], exe[PATH_MAX] = {};
  snprintf(link, sizeof link, "/proc/%ld/exe", (long)pid);
  // readlink adds no terminator, so one is written after the n bytes.
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  if (n <= 0) return false;  // cannot tell: not treated as ours
  exe[n] = 0;
  std::string name = exe;
  const std::string deleted = " (deleted)";  // a rebuilt binary still runs the old one
  if (name.size() > deleted.size() && name.ends_with(deleted))
    name.resize(name.size() - deleted.size());
  size_t slash = name.rfind('/');
  // Only the base name must be exactly "vexad".
  return name.substr(slash == std::string::npos ? 0 : slash + 1) == "vexad";
}

void refresh_status(StatusView& v, const std::string& home) {
  // Detaching first means every early return leaves the view not running.
  status_detach(v);
  PidFile pf;
  if (!read_pid_file(home + "/etc/vexa.pid", pf)) return;
  pid_t pid = (pid_t)pf.pid;
  if (!process_is_vexad(pid)) return;
  struct shmid_ds ds;
  if (shmctl((int)pf.status_id, IPC_STAT, &ds) != 0) return;
  size_t size = ds.shm_segsz;
  // At least the header's record plus one connection record, in whole records.
  if (size < 2 * sizeof(ConnectionSlot) || size % sizeof(ConnectionSlot) != 0) return;
  if (ds.shm_cpid != pid) return;  // made by another process
  void* p = shmat((int)pf.status_id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return;
  const auto* info = static_cast<const ServerInfo*>(p);
  // The header is checked after attaching read-only: same pid, a slot count whose segment size
  // matches, and the same home after resolving links. strnlen allows a home field without a
  // terminator.
  bool ok = info->pid == pid && info->slots >= 2 && status_segment_bytes(info->slots) == size;
  if (ok) {
    std::string their_home(info->home, strnlen(info->home, sizeof info->home));
    ok = real_path(their_home) == real_path(home);
  }
  if (!ok) {
    shmdt(p);
    return;
  }
  v.segment = static_cast<const unsigned char*>(p);
  v.size = size;
  v.pid = pid;
  v.semaphores = (int)pf.sem_id;
}
