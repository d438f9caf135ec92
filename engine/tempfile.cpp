// Private temporary files and waiting for the next second.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/cache.h"
#include "engine/file.h"

namespace {

constexpr int kTries = 100;

// Builds "temp<4 digits>_<pid>.tmp", in `directory` when given.
int temp_name(char* out, size_t size, const char* directory, int digits) {
  const int n =
      directory != nullptr && directory[0] != '\0'
          ? std::snprintf(out, size, "%s/temp%04d_%ld.tmp", directory, digits,
                          static_cast<long>(::getpid()))
          : std::snprintf(out, size, "temp%04d_%ld.tmp", digits, static_cast<long>(::getpid()));
  return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

// The names of the temporary files this process made on disk and has not removed, so
// that a signal that ends it can remove them (temp_files_remove_own). A slot's name is
// written before the slot is marked used and the mark is cleared before the slot is
// reused, so a handler never sees half a name.
constexpr int kOwnSlots = 64;
struct OwnSlot {
  volatile sig_atomic_t used;
  char name[ENG_PATH_MAX];
};
OwnSlot own_slots[kOwnSlots];

void remember_own(const char* name) {
  for (OwnSlot& slot : own_slots) {
    if (slot.used) continue;
    bounded_copy(slot.name, name, sizeof slot.name);
    slot.used = 1;
    return;
  }
}

// Reads "temp<4 digits>_<pid>.tmp": the pid, or 0 when the name is not of that form.
long temp_name_pid(const char* name) {
  if (std::strncmp(name, "temp", 4) != 0) return 0;
  const char* p = name + 4;
  for (int i = 0; i < 4; ++i, ++p)
    if (*p < '0' || *p > '9') return 0;
  if (*p++ != '_' || *p < '1' || *p > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(p, &end, 10);
  if (errno != 0 || end == nullptr || std::strcmp(end, ".tmp") != 0 || pid <= 0) return 0;
  return pid;
}

}  // namespace

void temp_name_forget(const char* name) {
  if (name == nullptr) return;
  for (OwnSlot& slot : own_slots)
    if (slot.used && std::strcmp(slot.name, name) == 0) slot.used = 0;
}

void temp_files_remove_own() {
  for (OwnSlot& slot : own_slots)
    if (slot.used) ::unlink(slot.name);
}

int temp_files_sweep(const char* directory) {
  const char* where = directory != nullptr && directory[0] != '\0' ? directory : ".";
  DIR* dir = ::opendir(where);
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const long pid = temp_name_pid(entry->d_name);
    if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
    // Only a process that no longer exists leaves its files to others.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    char path[ENG_PATH_MAX];
    const int n = std::snprintf(path, sizeof path, "%s/%s", where, entry->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
    if (::unlink(path) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void wait_next_second() {
  const std::time_t entry = std::time(nullptr);
  while (std::time(nullptr) <= entry) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec rest{0, 1000000000L - now.tv_nsec};
    if (rest.tv_nsec <= 0 || rest.tv_nsec > 999999999L) rest.tv_nsec = 1000000L;
    nanosleep(&rest, nullptr);
  }
}

int temp_file_create_in(DiskFile* file, EngineSettings* settings, const char* directory,
                        char* name_buffer, int register_flag) {
  if (settings == nullptr || settings->error < 0) return -1;
  // With the block cache running a temporary file may live in the cache only.
  if (cache_temp_in_memory(file, settings, directory, name_buffer, register_flag)) return 0;
  // A file that lived in the cache keeps its cache bookkeeping across its creation.
  const bool keep = register_flag && settings->cache.read_fresh != 0;
  CacheBookkeeping kept{};
  if (keep) cache_keep_bookkeeping(file, &kept);
  char own_name[ENG_PATH_MAX];
  char* name = name_buffer != nullptr ? name_buffer : own_name;

  const int32_t saved_report = settings->report_create;
  const int32_t saved_exclusive = settings->exclusive;
  const int32_t saved_safety = settings->safety;
  settings->report_create = 0;
  settings->exclusive = 1;
  settings->safety = 1;  // O_EXCL: never share or truncate another's file
  int digits = static_cast<int>(std::time(nullptr) % 10000);
  int result = ENG_CREATE_QUIET;
  for (int attempt = 0; attempt < kTries && result == ENG_CREATE_QUIET; attempt++) {
    if (temp_name(name, ENG_PATH_MAX, directory, (digits + attempt) % 10000) != 0) break;
    result = file_create(file, settings, name, name_buffer == nullptr);
  }
  settings->report_create = saved_report;
  settings->exclusive = saved_exclusive;
  settings->safety = saved_safety;
  if (keep) cache_restore_bookkeeping(file, &kept);

  if (result < 0) return -1;
  if (result != 0) {
    engine_system_error(settings, ERR_CREATE, name);
    return -1;
  }
  remember_own(file->name != nullptr ? file->name : name);
  if (register_flag) file->temporary = 1;
  if (register_flag && !keep) cache_register_temp(file);
  return 0;
}

int temp_file_create(DiskFile* file, EngineSettings* settings, char* name_buffer,
                     int register_flag) {
  return temp_file_create_in(file, settings, nullptr, name_buffer, register_flag);
}
