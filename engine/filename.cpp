// File names: extensions, name parts, lower-casing, removal and renaming.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/convert.h"
#include "util/words.h"
#include "engine/file.h"

namespace {

// Index of the '.' that starts the path's extension, or -1. A '.' in the first
// character counts; the scan stops at a '/'.
long extension_dot(const char* path, size_t length) {
  // Scans back from the end: for "dir.d/name" the '/' is met before any '.', so the result is -1;
  // for "a/b.c" it is 3.
  for (size_t i = length; i-- > 0;) {
    if (path[i] == '.') return static_cast<long>(i);
    if (path[i] == '/') return -1;
  }
  return -1;
}

}  // namespace

size_t bounded_copy(char* destination, const char* source, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  if (source != nullptr) {
    for (; n < size - 1 && source[n] != '\0'; n++) destination[n] = source[n];
  }
  destination[n] = '\0';
  return n;
}

int file_set_extension(char* path, size_t size, const char* extension, int force) {
  char ext[12];
  if (extension != nullptr && extension[0] == '.') extension++;
  // The extension is cut to 11 characters and lower-cased before use.
  bounded_copy(ext, extension, sizeof ext);
  ascii_lower(ext);

  size_t length = std::strlen(path);
  while (length > 0 && path[length - 1] == ' ') path[--length] = '\0';
  const long dot = extension_dot(path, length);
  if (dot >= 0 && !force) return 0;
  const size_t at = dot >= 0 ? static_cast<size_t>(dot) : length;
  // Room for the dot, the extension and the terminator: "a" with "dbf" needs 1 + 1 + 3 + 1 = 6
  // bytes.
  if (at + 1 + std::strlen(ext) + 1 > size) return -1;
  path[at] = '.';
  std::strcpy(path + at + 1, ext);
  return 0;
}

int file_name_part(char* destination, size_t size, const char* path, int keep_directory,
                   int keep_extension) {
  if (size == 0) return -1;
  const size_t length = std::strlen(path);
  size_t name_start = 0;
  size_t name_end = length;
  bool dot_allowed = true;
  // Only the last '.' after the last '/' or ':' bounds the name: "dir/a.b.c" gives "a.b" without
  // directory or extension.
  for (size_t i = length; i-- > 0;) {
    if (path[i] == '/' || path[i] == ':') {
      name_start = i + 1;
      break;
    }
    if (path[i] == '.' && dot_allowed) {
      name_end = i;
      dot_allowed = false;
    }
  }
  const size_t from = keep_directory ? 0 : name_start;
  const size_t to = keep_extension ? length : name_end;
  size_t n = to - from;
  const bool cut = n > size - 1;
  if (cut) n = size - 1;
  std::memcpy(destination, path + from, n);
  destination[n] = '\0';
  return cut ? -1 : 0;
}

int file_name_lower(char* destination, size_t size, const char* path) {
  // bounded_copy works in place when destination is path, as table_file_names uses it, since each
  // byte goes to its own position; a count shorter than strlen means the path was cut.
  if (bounded_copy(destination, path, size) != std::strlen(path)) return -1;
  char* slash = std::strrchr(destination, '/');
  ascii_lower(slash != nullptr ? slash + 1 : destination);
  return 0;
}

int file_remove(const char* path) {
  char lowered[ENG_PATH_MAX];
  // The name removed is the lower-cased one, as file_create makes it: "Dir/Data.TMP" removes
  // "Dir/data.tmp".
  if (path == nullptr || file_name_lower(lowered, sizeof lowered, path) != 0) return -1;
  return std::remove(lowered);
}

int table_file_names(const char* path, int created, TableFileNames* out) {
  // Paths too long for the buffers are refused before copying, so bounded_copy never cuts here.
  if (path == nullptr || std::strlen(path) >= sizeof out->data) return -1;
  bounded_copy(out->data, path, sizeof out->data);
  if (file_set_extension(out->data, sizeof out->data, "dbf", 0) != 0) return -1;
  // Lower-casing comes before the memo and index names are derived, so with `created` all three
  // are lower-case: "Sales" gives "sales.dbf", "sales.fpt", "sales.cdx"; opened, it gives
  // "Sales.dbf", "Sales.fpt", "Sales.cdx".
  if (created && file_name_lower(out->data, sizeof out->data, out->data) != 0) return -1;
  bounded_copy(out->memo, out->data, sizeof out->memo);
  bounded_copy(out->index, out->data, sizeof out->index);
  if (file_set_extension(out->memo, sizeof out->memo, "fpt", 1) != 0 ||
      file_set_extension(out->index, sizeof out->index, "cdx", 1) != 0)
    return -1;
  return 0;
}

int table_names_created_as_opened(const char* path) {
  TableFileNames opened;
  TableFileNames made;
  // A path whose names do not fit answers 0.
  if (table_file_names(path, 0, &opened) != 0 || table_file_names(path, 1, &made) != 0) return 0;
  return std::strcmp(opened.data, made.data) == 0 ? 1 : 0;
}

int file_sync_path(const char* path) {
  if (path == nullptr) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  // errno is saved around close so the caller sees fsync's error, not close's.
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc == 0 ? 0 : -1;
}
