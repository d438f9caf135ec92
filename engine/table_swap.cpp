// A table's files replaced by renames in its directory, and what a stopped swap left
// finished or undone at the next open (see table_swap.h).
#include "engine/table_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/file.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_directory_of(const std::string& path) { file_sync_path(directory_of(path).c_str()); }

// Whether the file open as `fd` is the one `path` names now.
bool still_named(int fd, const std::string& path) {
  struct stat have, named;
  return fstat(fd, &have) == 0 && lstat(path.c_str(), &named) == 0 && have.st_dev == named.st_dev &&
         have.st_ino == named.st_ino;
}

// A new name for `from` that never replaces a file standing under `to`.
int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that rename: a second name made exclusively, the first dropped.
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

int copy_and_remove(const char* source, const char* destination) {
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
  // A file of this name is a leftover of an earlier process with our id: made afresh, so
  // a sweep that found the old one never takes ours for it.
  unlink(temporary);
  int out = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    close(in);
    return -1;
  }
  int result = flock(out, LOCK_EX) == 0 ? 0 : -1;
  char buf[65536];
  ssize_t n;
  bool hooked = false;
  while (result == 0 && (n = read(in, buf, sizeof buf)) != 0) {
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
    if (result == 0 && file_move_copy_hook && !hooked) {
      hooked = true;
      file_move_copy_hook();
    }
  }
  close(in);
  if (fsync(out) != 0) result = -1;
  // Only a complete, synced copy takes the destination's name (while still locked); a
  // partial one goes.
  if (result == 0 && rename(temporary, destination) != 0) result = -1;
  if (result != 0) unlink(temporary);
  if (close(out) != 0) result = -1;
  if (result != 0) return -1;
  sync_directory_of(destination);
  return unlink(source);
}

// Whether `name` is "<stem>.copy<digits>" with a stem that a move of a table's file
// makes; the process id in *pid.
bool copy_leftover(const char* name, long* pid) {
  const char* mark = std::strstr(name, ".copy");
  if (!mark) return false;
  for (const char* next; (next = std::strstr(mark + 1, ".copy")) != nullptr;) mark = next;
  const char* digits = mark + 5;
  if (!*digits) return false;
  for (const char* d = digits; *d; d++)
    if (*d < '0' || *d > '9') return false;
  const std::string stem(name, (size_t)(mark - name));
  bool known = false;
  for (const char* ending : {".dbf", ".fpt", ".cdx", ".bak", ".bpt", ".swapin", ".new", ".swap"}) {
    const size_t n = std::strlen(ending);
    if (stem.size() > n && strcasecmp(stem.c_str() + stem.size() - n, ending) == 0) known = true;
  }
  if (!known) return false;
  *pid = std::atol(digits);
  return *pid > 0;
}

bool process_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

const char* const kStaged[] = {".dbf.swapin", ".fpt.swapin", ".cdx.swapin"};

// Removes the staged files of the table's swap (and the swapped-out old index).
void remove_staged(const char* data_path) {
  for (const char* staged : kStaged) unlink(table_swap_name(data_path, staged).c_str());
  unlink(table_swap_name(data_path, ".cdx.swapout").c_str());
}

// Reads the marker: whether it says "install".
bool says_install(int fd) {
  char text[16] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n >= 7 && std::strncmp(text, "install", 7) == 0;
}

// The marker's second line: the swap's mode (a marker of one line is a Modify's, mode 0).
unsigned marker_mode(int fd) {
  char text[8] = {};
  if (pread(fd, text, sizeof text, 8) != (ssize_t)sizeof text) return 0;
  unsigned mode = 0;
  for (const char c : text) {
    if (c == 'r') mode |= TABLE_SWAP_REPLACE;
    if (c == 'p') mode |= TABLE_SWAP_MARK_PRODUCTION;
    if (c == 'o') mode |= TABLE_SWAP_OPEN_THROUGH;
  }
  return mode;
}

// The data file's header marks its production index, on disk. 0 or -1.
int mark_production_on_disk(const char* data_path) {
  const std::string data = table_swap_name(data_path, ".dbf");
  const int fd = open(data.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char flags = 0;
  int result = pread(fd, &flags, 1, 28) == 1 ? 0 : -1;
  if (result == 0 && !(flags & 0x01)) {
    flags |= 0x01;
    if (pwrite(fd, &flags, 1, 28) != 1 || fdatasync(fd) != 0) result = -1;
  }
  close(fd);
  return result;
}

}  // namespace

void (*file_move_copy_hook)() = nullptr;

int file_move(const char* source, const char* destination) {
  if (access(source, F_OK) != 0) return -1;
  if (rename(source, destination) == 0) return 0;
  if (errno != EXDEV) return -1;
  return copy_and_remove(source, destination);
}

int copy_leftovers_sweep(const char* directory) {
  const char* where = directory && *directory ? directory : ".";
  DIR* dir = opendir(where);
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(dir)) {
    long pid = 0;
    if (!copy_leftover(entry->d_name, &pid) || pid == (long)getpid()) continue;
    const std::string path = std::string(where) + "/" + entry->d_name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Held by the copying process while it writes; its id is checked once the lock is
    // ours, so a process that took the id since cannot be copying under this name.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && process_gone(pid) && still_named(fd, path) &&
        unlink(path.c_str()) == 0)
      removed++;
    close(fd);
  }
  closedir(dir);
  return removed;
}

std::string table_swap_name(const char* data_path, const char* suffix) {
  TableFileNames names;
  if (!data_path || !suffix || table_file_names(data_path, 0, &names) != 0) return {};
  // The table's own files as an open finds them; the swap's names beside them.
  if (std::strcmp(suffix, ".dbf") == 0) return names.data;
  if (std::strcmp(suffix, ".fpt") == 0) return names.memo;
  if (std::strcmp(suffix, ".cdx") == 0) return names.index;
  std::string base(names.index);
  base.resize(base.size() - 4);  // ".cdx"
  return base + suffix;
}

std::vector<SwapRename> table_swap_renames(const char* data_path, unsigned mode) {
  std::vector<SwapRename> renames;
  auto add_if = [&](const char* from, const char* to) {
    const std::string source = table_swap_name(data_path, from);
    if (exists(source)) renames.push_back({source, table_swap_name(data_path, to)});
  };
  if (mode & TABLE_SWAP_REPLACE) {
    add_if(".dbf.swapin", ".dbf");
  } else if (exists(table_swap_name(data_path, ".dbf.swapin"))) {
    add_if(".dbf", ".bak");
    add_if(".fpt", ".bpt");
    add_if(".cdx", ".cdx.swapout");
    add_if(".dbf.swapin", ".dbf");
  }
  add_if(".fpt.swapin", ".fpt");
  add_if(".cdx.swapin", ".cdx");
  return renames;
}

int table_swap_recover(const char* data_path) {
  const std::string marker = table_swap_name(data_path, ".swap");
  if (marker.empty()) return 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    const int fd = open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const unsigned mode = marker_mode(fd);
      close(fd);
      return (mode & TABLE_SWAP_OPEN_THROUGH) ? 0 : 1;  // the swapping process lives
    }
    if (!still_named(fd, marker)) {
      close(fd);  // finished by another opener meanwhile (or a new swap began): look again
      continue;
    }
    int result = 0;
    if (says_install(fd)) {
      const unsigned mode = marker_mode(fd);
      for (const SwapRename& r : table_swap_renames(data_path, mode))
        if (rename(r.from.c_str(), r.to.c_str()) != 0) result = -1;
      if (result == 0 && (mode & TABLE_SWAP_MARK_PRODUCTION)) result = mark_production_on_disk(data_path);
      if (result == 0) unlink(table_swap_name(data_path, ".cdx.swapout").c_str());
    } else {
      remove_staged(data_path);
    }
    copy_leftovers_sweep(directory_of(marker).c_str());
    if (result == 0) {
      sync_directory_of(marker);
      unlink(marker.c_str());
      sync_directory_of(marker);
    }
    close(fd);
    return result;
  }
  return 1;
}

bool table_swap_marked(const char* data_path) {
  const std::string marker = table_swap_name(data_path, ".swap");
  return !marker.empty() && exists(marker);
}

int table_swap_begin(TableSwap* swap, const char* data_path, unsigned mode) {
  swap->data = data_path ? data_path : "";
  swap->fd = -1;
  swap->installing = false;
  swap->mode = mode;
  if (table_swap_recover(data_path) != 0) return -1;
  const std::string marker = table_swap_name(data_path, ".swap");
  if (marker.empty()) return -1;
  // Without a marker nothing is under way: staged files are leftovers of an undone swap.
  remove_staged(data_path);
  copy_leftovers_sweep(directory_of(marker).c_str());
  // The marker is made under a name of this process's, locked and filled there, and
  // takes its own name only then, never replacing one: no opener ever finds it unlocked
  // or empty while this process lives.
  char temporary[PATH_MAX];
  const int len =
      snprintf(temporary, sizeof temporary, "%s.copy%ld", marker.c_str(), (long)getpid());
  if (len < 0 || (size_t)len >= sizeof temporary) return -1;
  unlink(temporary);
  const int fd = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char text[24];
  std::snprintf(text, sizeof text, "stage  \n%c%c%c    \n", (mode & TABLE_SWAP_REPLACE) ? 'r' : '-',
                (mode & TABLE_SWAP_MARK_PRODUCTION) ? 'p' : '-',
                (mode & TABLE_SWAP_OPEN_THROUGH) ? 'o' : '-');
  if (flock(fd, LOCK_EX) != 0 || pwrite(fd, text, 16, 0) != 16 || fsync(fd) != 0 ||
      rename_no_replace(temporary, marker.c_str()) != 0) {
    unlink(temporary);
    close(fd);
    return -1;
  }
  sync_directory_of(marker);
  swap->fd = fd;
  return 0;
}

int table_swap_mark(TableSwap* swap, bool install) {
  if (swap->fd < 0) return -1;
  if (pwrite(swap->fd, install ? "install\n" : "stage  \n", 8, 0) != 8 || fsync(swap->fd) != 0)
    return -1;
  swap->installing = install;
  return 0;
}

void table_swap_end(TableSwap* swap) {
  if (swap->fd < 0) return;
  const std::string marker = table_swap_name(swap->data.c_str(), ".swap");
  sync_directory_of(marker);
  unlink(marker.c_str());
  sync_directory_of(marker);
  close(swap->fd);
  swap->fd = -1;
  swap->installing = false;
}

void table_swap_leave(TableSwap* swap) {
  if (swap->fd < 0) return;
  close(swap->fd);
  swap->fd = -1;
  swap->installing = false;
}
