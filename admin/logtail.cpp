// The end of the server log, read backwards in blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "admin/commands.h"

namespace {

// Returns the last `lines` lines of a log file, or, when users_only is set, only those among them
// that start with "User" or "Connection". It scans backwards from the end in 1024-byte blocks,
// counting newlines, until enough line ends have been passed or the tail would exceed 8 MiB. It
// then reads the span from that start to the end in one read. Any failure to open, stat or read,
// and an empty file, yield an empty string, and opened reports only whether open succeeded.
constexpr size_t BLOCK = 1024;
constexpr size_t TAIL_BYTES_MAX = 8 << 20;  // shown at most

bool read_at(int fd, off_t at, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, buf + done, n - done, at + (off_t)done);
    // End of file (0) counts as failure like an error, and partial reads are retried until all n
    // bytes are in.
    if (got <= 0) return false;
    done += (size_t)got;
  }
  return true;
}

}  // namespace

std::string log_tail(const std::string& path, long lines, bool users_only, bool& opened) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  opened = fd >= 0;
  if (fd < 0) return "";
  struct stat sb;
  if (fstat(fd, &sb) != 0 || sb.st_size == 0) {
    close(fd);
    return "";
  }
  off_t size = sb.st_size;
  // Find the start of the first shown line, going backwards block by block.
  off_t start = 0;
  long count = 0;
  bool last_checked = false;
  off_t pos = size;
  char buf[BLOCK];
  bool found = false;
  while (pos > 0 && !found) {
    // The partial block at the end is read first so later reads stay aligned: a 2500-byte file
    // reads 452 bytes at 2048, then 1024 at 1024, then 1024 at 0.
    size_t n = (size_t)(pos % (off_t)BLOCK);
    if (n == 0) n = BLOCK;
    off_t at = pos - (off_t)n;
    if (!read_at(fd, at, buf, n)) {
      close(fd);
      return "";
    }
    for (size_t i = n; i-- > 0;) {
      off_t here = at + (off_t)i;
      if (!last_checked) {
        last_checked = true;
        count = 1;                     // the last line, terminated or not
        if (buf[i] == '\n') continue;  // its line end
      }
      if (buf[i] != '\n') continue;
      // Once `lines` lines are counted, the newline reached ends the line before the first one
      // shown, so with lines of 0 or less only the last line is returned.
      if (count >= lines) {
        start = here + 1;
        found = true;
        break;
      }
      count++;
    }
    pos = at;
    // This cap is checked only after a whole block, so the cut may fall mid-line.
    if (size - pos > (off_t)TAIL_BYTES_MAX) {
      start = size - (off_t)TAIL_BYTES_MAX;
      found = true;
    }
  }
  std::string text((size_t)(size - start), '\0');
  bool ok = read_at(fd, start, text.data(), text.size());
  close(fd);
  if (!ok) return "";
  if (!users_only) return text;
  std::string out;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    p = nl == std::string::npos ? text.size() : nl + 1;
    if (line.compare(0, 4, "User") == 0 || line.compare(0, 10, "Connection") == 0)
      out += line + "\n";
  }
  return out;
}
