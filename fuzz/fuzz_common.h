// Helpers shared by the fuzz targets: a private scratch directory per process and exact-size
// copies of the input (so that a read one byte past the end is caught by the sanitizer).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace fuzz {

// A directory of this process, on a memory file system when there is one; removed by
// nobody (the run script's temporary root is removed when the run ends).
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* root = std::getenv("VEXA_FUZZ_TMP");
    if (root == nullptr || *root == '\0')
      root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(root) + "/vexafuzz.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

inline std::string scratch_path(const char* name) { return scratch_dir() + "/" + name; }

// Replaces the file with exactly `n` bytes (removes it for n == 0 when `remove_empty`).
inline void put_file(const std::string& path, const uint8_t* bytes, size_t n,
                     bool remove_empty = true) {
  unlink(path.c_str());
  if (n == 0 && remove_empty) return;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, bytes + done, n - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  close(fd);
}

// A NUL-terminated heap copy of exactly n + 1 bytes.
inline std::unique_ptr<char[]> c_string(const uint8_t* bytes, size_t n) {
  std::unique_ptr<char[]> s(new char[n + 1]);
  if (n) std::memcpy(s.get(), bytes, n);
  s[n] = '\0';
  return s;
}

// Splits the input into parts: each part but the last is preceded by its length as a
// little-endian 32-bit word (cut to what is left).
struct Parts {
  const uint8_t* data;
  size_t size;

  bool next(const uint8_t*& part, size_t& n) {
    if (size < 4) {
      part = data, n = 0;
      return false;
    }
    uint32_t len = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                   static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    data += 4, size -= 4;
    n = len < size ? len : size;
    part = data;
    data += n, size -= n;
    return true;
  }
  void rest(const uint8_t*& part, size_t& n) {
    part = data, n = size;
    data += size, size = 0;
  }
};

}  // namespace fuzz
