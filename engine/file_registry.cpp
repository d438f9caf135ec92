/*
 * Keeps two lists for the whole process: each registered descriptor with the device and inode of
 * its file, and each byte range a descriptor has recorded as held. Lookups by descriptor skip
 * parked entries, so a parked descriptor can no longer hold ranges or be asked about them.
 * registry_close parks a descriptor while a live one of the same file remains and closes every
 * parked one once none does; nothing here takes or drops a system lock.
 */
#include "engine/file_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

struct OpenDescriptor {
  int fd;
  dev_t dev;
  ino_t ino;
  bool parked;
};

struct HeldRange {
  int fd;
  dev_t dev;
  ino_t ino;
  int64_t offset;
  int64_t length;
};

std::vector<OpenDescriptor> descriptors;
std::vector<HeldRange> held;

OpenDescriptor* find(int fd) {
  for (auto& d : descriptors) {
    if (d.fd == fd && !d.parked) return &d;
  }
  return nullptr;
}

bool overlaps(const HeldRange& h, int64_t offset, int64_t length) {
  return h.offset < offset + length && offset < h.offset + h.length;
}

}  // namespace

void registry_add(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  descriptors.push_back({fd, st.st_dev, st.st_ino, false});
}

int registry_close(int fd) {
  OpenDescriptor* d = find(fd);
  if (d == nullptr) return ::close(fd);
  const dev_t dev = d->dev;
  const ino_t ino = d->ino;
  std::erase_if(held, [fd](const HeldRange& h) { return h.fd == fd; });
  d->parked = true;
  const bool in_use = std::any_of(
      descriptors.begin(), descriptors.end(),
      [&](const OpenDescriptor& o) { return !o.parked && o.dev == dev && o.ino == ino; });
  if (in_use) return 0;
  int result = 0;
  for (const auto& o : descriptors) {
    // Only the descriptor passed in reports its close result.
    if (o.parked && o.dev == dev && o.ino == ino && ::close(o.fd) != 0 && o.fd == fd) result = -1;
  }
  std::erase_if(descriptors,
                [&](const OpenDescriptor& o) { return o.parked && o.dev == dev && o.ino == ino; });
  return result;
}

bool registry_conflicts(int fd, int64_t offset, int64_t length) {
  const OpenDescriptor* d = find(fd);
  if (d == nullptr) return false;
  return std::any_of(held.begin(), held.end(), [&](const HeldRange& h) {
    return h.fd != fd && h.dev == d->dev && h.ino == d->ino && overlaps(h, offset, length);
  });
}

void registry_hold(int fd, int64_t offset, int64_t length) {
  const OpenDescriptor* d = find(fd);
  if (d == nullptr) return;
  for (const auto& h : held) {
    if (h.fd == fd && h.offset == offset && h.length == length) return;
  }
  held.push_back({fd, d->dev, d->ino, offset, length});
}

void registry_release(int fd, int64_t offset, int64_t length) {
  // Drops every range of the descriptor that overlaps the one given, not only an exact match:
  // releasing 10 to 15 drops a held 0 to 20.
  std::erase_if(held,
                [&](const HeldRange& h) { return h.fd == fd && overlaps(h, offset, length); });
}
