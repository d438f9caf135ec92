// Private temporary files and waiting for the next second.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/cache.h"
#include "engine/file.h"

namespace {

constexpr int kTries = 100;

// Builds "temp<4 digits>_<pid>.tmp", in `directory` when given.
int temp_name(char* out, size_t size, const char* directory, int digits) {
  const int n = directory != nullptr && directory[0] != '\0'
                    ? std::snprintf(out, size, "%s/temp%04d_%ld.tmp", directory, digits,
                                    static_cast<long>(::getpid()))
                    : std::snprintf(out, size, "temp%04d_%ld.tmp", digits,
                                    static_cast<long>(::getpid()));
  return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

}  // namespace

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
  if (register_flag) file->temporary = 1;
  if (register_flag && !keep) cache_register_temp(file);
  return 0;
}

int temp_file_create(DiskFile* file, EngineSettings* settings, char* name_buffer,
                     int register_flag) {
  return temp_file_create_in(file, settings, nullptr, name_buffer, register_flag);
}
