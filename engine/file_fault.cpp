// The full-disk seam of the file layer (see file_fault.h).
#include "engine/file_fault.h"

#ifdef VEXA_FAULT_SEAM

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// The control file is 256 bytes, 32 words: words 0 to 7 hold the flags and counters below, and
// bytes 128 to 255, kSuffixBytes of them, hold the path ending chosen for operation faults.
constexpr size_t kControlBytes = 256;
constexpr size_t kArmed = 0;  // word offsets of the control file, in words
constexpr size_t kAllowance = 1;
constexpr size_t kFailures = 2;
constexpr size_t kSyncs = 3;
constexpr size_t kOps = 4;         // operation faults: the operations counted (0 off)
constexpr size_t kOpAt = 5;        // the one that meets the fault (from 1; 0 none)
constexpr size_t kOpAction = 6;    // FileFaultAction
constexpr size_t kOpCount = 7;     // operations counted
constexpr size_t kSuffixAt = 128;  // bytes: the path's ending, NUL-terminated
constexpr size_t kSuffixBytes = kControlBytes - kSuffixAt;

// Attached at most once per process through attached(), or replaced by file_fault_create; the rest
// of this block belongs to this process alone and never reaches the control file.
int64_t* control = nullptr;                      // the mapped control file, null when not attached
bool looked_up = false;                          // the environment was consulted by this process
// Keyed by descriptor number, so file_fault_forget must drop an entry when its descriptor closes,
// or a later descriptor with the same number would inherit its reserved end.
std::map<int, int64_t>* reserved_end = nullptr;  // per descriptor: end of set-aside space
int64_t key_steps_pass = 0;       // key steps that still go through before the failing ones
int64_t key_steps_fail = 0;       // key steps that fail after those
int64_t writes_before_kill = -1;  // writes that still go through before the process is killed

// Maps the control file shared, creating it at kControlBytes when asked; the descriptor is closed
// at once because a shared mapping stays valid after its descriptor is closed.
int64_t* map_control(const char* path, bool create) {
  const int fd = ::open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ::ftruncate(fd, kControlBytes) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, kControlBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<int64_t*>(p);
}

// The control file of this process, attaching it at the first call.
int64_t* attached() {
  // The environment is read only on the first call: when the setting is unset or empty the process
  // stays unattached and every question answers no, even if the setting appears later.
  if (!looked_up) {
    looked_up = true;
    const char* path = std::getenv(FILE_FAULT_ENV);
    if (control == nullptr && path != nullptr && *path != '\0') control = map_control(path, false);
  }
  return control;
}

bool armed(int64_t* c) {
  return c != nullptr && __atomic_load_n(&c[kArmed], __ATOMIC_SEQ_CST) != 0;
}

int64_t known_end(int fd) {
  if (reserved_end == nullptr) return 0;
  auto it = reserved_end->find(fd);
  return it == reserved_end->end() ? 0 : it->second;
}

// Whether a call that needs space up to `end` on `fd` takes new space; when it does and
// the allowance is spent, it fails.
bool allocation_fails(int64_t* c, int fd, int64_t end) {
  struct stat st {};
  const int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // A call that ends within the file's current length, or within space a reservation already
  // recorded, needs no new space and never fails; an fstat failure counts the length as 0.
  if (end <= size || end <= known_end(fd)) return false;
  // Each allocating call takes one unit of the shared allowance, over every attached process. With
  // allowance 2 the first two calls see 1 and 0 and pass; the third sees -1, puts the word back to
  // 0 so that later failures keep it from sinking further, and counts a failure.
  if (__atomic_sub_fetch(&c[kAllowance], 1, __ATOMIC_SEQ_CST) >= 0) return false;
  __atomic_store_n(&c[kAllowance], 0, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&c[kFailures], 1, __ATOMIC_SEQ_CST);
  errno = ENOSPC;
  return true;
}

bool path_matches(const std::string& path, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // An empty suffix matches no path, so operation faults set with no suffix count nothing.
  return n > 0 && path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
}

std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  // readlink does not end its text with a NUL, so its length builds the string; a failure gives an
  // empty path, which no suffix matches.
  return n > 0 ? std::string(path, (size_t)n) : std::string();
}

// One operation of kind `op` on the file at `path` (empty: found from `fd`): counted when
// it is of the chosen kind and file; true (errno set) when it is the one that must fail.
bool operation_fails(int op, int fd, const char* path) {
  int64_t* c = attached();
  if (c == nullptr || (__atomic_load_n(&c[kOps], __ATOMIC_SEQ_CST) & op) == 0) return false;
  char suffix[kSuffixBytes];
  // The copy gets a forced terminator, so strlen in path_matches never runs past the 128 suffix
  // bytes.
  std::memcpy(suffix, reinterpret_cast<const char*>(c) + kSuffixAt, kSuffixBytes);
  suffix[kSuffixBytes - 1] = '\0';
  if (!path_matches(path != nullptr ? std::string(path) : path_of(fd), suffix)) return false;
  // The atomic increment gives each matching operation, in whichever process, its own number, so
  // exactly one of them sees n equal to the chosen one: with at 3 the third matching write fails
  // and the fourth, numbered 4, passes. With at 0 no number matches and operations are only
  // counted.
  const int64_t n = __atomic_add_fetch(&c[kOpCount], 1, __ATOMIC_SEQ_CST);
  if (n != __atomic_load_n(&c[kOpAt], __ATOMIC_SEQ_CST)) return false;
  const int64_t action = __atomic_load_n(&c[kOpAction], __ATOMIC_SEQ_CST);
  if (action == FAULT_COUNT) return false;
  __atomic_add_fetch(&c[kFailures], 1, __ATOMIC_SEQ_CST);
  // The failure is counted before the kill, so the test can read it afterwards.
  if (action == FAULT_KILL) ::kill(::getpid(), SIGKILL);
  errno = action == FAULT_ENOSPC ? ENOSPC : EIO;
  return true;
}

}  // namespace

bool file_fault_available() { return true; }

void file_fault_ops(const char* suffix, int ops, int64_t at, int action) {
  int64_t* c = attached();
  if (c == nullptr) return;
  // The operation mask is cleared first and set last, so while the suffix, count and target are
  // rewritten no process counts against a half-written setting.
  __atomic_store_n(&c[kOps], 0, __ATOMIC_SEQ_CST);
  char* text = reinterpret_cast<char*>(c) + kSuffixAt;
  std::memset(text, 0, kSuffixBytes);
  std::strncpy(text, suffix != nullptr ? suffix : "", kSuffixBytes - 1);
  __atomic_store_n(&c[kOpCount], 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&c[kOpAt], at, __ATOMIC_SEQ_CST);
  __atomic_store_n(&c[kOpAction], action, __ATOMIC_SEQ_CST);
  __atomic_store_n(&c[kOps], ops, __ATOMIC_SEQ_CST);
}

void file_fault_ops_off() {
  if (int64_t* c = attached()) __atomic_store_n(&c[kOps], 0, __ATOMIC_SEQ_CST);
}

int64_t file_fault_op_count() {
  int64_t* c = attached();
  return c == nullptr ? 0 : __atomic_load_n(&c[kOpCount], __ATOMIC_SEQ_CST);
}

bool file_fault_op_done() {
  int64_t* c = attached();
  if (c == nullptr) return false;
  const int64_t at = __atomic_load_n(&c[kOpAt], __ATOMIC_SEQ_CST);
  return at > 0 && __atomic_load_n(&c[kOpCount], __ATOMIC_SEQ_CST) >= at;
}

bool file_fault_log_write(int fd) { return operation_fails(FAULT_OP_WRITE, fd, nullptr); }

bool file_fault_truncate(int fd) { return operation_fails(FAULT_OP_TRUNCATE, fd, nullptr); }

bool file_fault_rename(const char* path) { return operation_fails(FAULT_OP_RENAME, -1, path); }

// Zeroes every word, which disarms the seam, turns sync and operation faults off and empties the
// suffix, whether the file was new or already existed; looked_up is set so the environment cannot
// attach another file afterwards.
int file_fault_create(const char* path) {
  int64_t* c = map_control(path, true);
  if (c == nullptr) return -1;
  for (size_t i = 0; i < kControlBytes / sizeof(int64_t); i++)
    __atomic_store_n(&c[i], 0, __ATOMIC_SEQ_CST);
  if (control != nullptr) ::munmap(control, kControlBytes);
  control = c;
  looked_up = true;
  return 0;
}

void file_fault_arm(int64_t allowance) {
  if (int64_t* c = attached()) {
    // A negative allowance is stored as 0; the allowance is written before the armed flag, so no
    // process sees the seam armed with the old allowance.
    __atomic_store_n(&c[kAllowance], allowance < 0 ? 0 : allowance, __ATOMIC_SEQ_CST);
    __atomic_store_n(&c[kArmed], 1, __ATOMIC_SEQ_CST);
  }
}

void file_fault_disarm() {
  if (int64_t* c = attached()) __atomic_store_n(&c[kArmed], 0, __ATOMIC_SEQ_CST);
}

int64_t file_fault_failures() {
  int64_t* c = attached();
  return c == nullptr ? 0 : __atomic_load_n(&c[kFailures], __ATOMIC_SEQ_CST);
}

bool file_fault_write(int fd, int64_t offset, int64_t count) {
  // The kill countdown comes first and spends one write per call whatever follows: with 2, two
  // writes pass and the third kills; -1 never reaches 0. A write of 0 bytes never takes new space.
  if (writes_before_kill == 0) ::kill(::getpid(), SIGKILL);
  if (writes_before_kill > 0) --writes_before_kill;
  if (operation_fails(FAULT_OP_WRITE, fd, nullptr)) return true;
  int64_t* c = attached();
  return armed(c) && count > 0 && allocation_fails(c, fd, offset + count);
}

bool file_fault_reserve(int fd, int64_t offset, int64_t length) {
  int64_t* c = attached();
  return armed(c) && length > 0 && allocation_fails(c, fd, offset + length);
}

void file_fault_fail_syncs(bool on) {
  // fail_syncs and fail_every_sync share one word: turning either off clears whichever mode was
  // set.
  if (int64_t* c = attached()) __atomic_store_n(&c[kSyncs], on ? 1 : 0, __ATOMIC_SEQ_CST);
}

void file_fault_fail_every_sync(bool on) {
  if (int64_t* c = attached()) __atomic_store_n(&c[kSyncs], on ? 2 : 0, __ATOMIC_SEQ_CST);
}

bool file_fault_log_sync(int fd) {
  // Mode 2 fails every sync with EIO whether or not the seam is armed.
  if (operation_fails(FAULT_OP_SYNC, fd, nullptr)) return true;
  int64_t* c = attached();
  if (c == nullptr || __atomic_load_n(&c[kSyncs], __ATOMIC_SEQ_CST) != 2) return false;
  __atomic_add_fetch(&c[kFailures], 1, __ATOMIC_SEQ_CST);
  errno = EIO;
  return true;
}

bool file_fault_sync(int fd) {
  // Mode 2 has already failed through file_fault_log_sync; what remains is mode 1, which fails
  // with ENOSPC only while armed and with the allowance at 0 or below, that is once the disk
  // counts as full.
  if (file_fault_log_sync(fd)) return true;
  int64_t* c = attached();
  if (!armed(c) || __atomic_load_n(&c[kSyncs], __ATOMIC_SEQ_CST) == 0 ||
      __atomic_load_n(&c[kAllowance], __ATOMIC_SEQ_CST) > 0)
    return false;
  __atomic_add_fetch(&c[kFailures], 1, __ATOMIC_SEQ_CST);
  errno = ENOSPC;
  return true;
}

void file_fault_reserved(int fd, int64_t end) {
  if (attached() == nullptr) return;
  // Recorded only for an attached process; the end only grows, so a reservation to 4096 followed
  // by one to 2048 keeps 4096.
  if (reserved_end == nullptr) reserved_end = new std::map<int, int64_t>();
  int64_t& known = (*reserved_end)[fd];
  if (end > known) known = end;
}

void file_fault_forget(int fd) {
  if (reserved_end != nullptr) reserved_end->erase(fd);
}

void file_fault_key_steps(int64_t pass, int64_t fail) {
  // Negative counts are kept as 0.
  key_steps_pass = pass < 0 ? 0 : pass;
  key_steps_fail = fail < 0 ? 0 : fail;
}

bool file_fault_key_step() {
  // With pass 2 and fail 1 the first two steps go through, the third fails, and from then on fail
  // is 0 and every step goes through.
  if (key_steps_fail == 0) return false;
  if (key_steps_pass > 0) {
    --key_steps_pass;
    return false;
  }
  --key_steps_fail;
  return true;
}

void file_fault_kill_after_writes(int64_t writes) { writes_before_kill = writes < 0 ? -1 : writes; }

#else  // no seam in this build

// Without the seam every question answers no and file_fault_create returns -1, which tells a test
// that the build has none.
bool file_fault_available() { return false; }
void file_fault_ops(const char*, int, int64_t, int) {}
void file_fault_ops_off() {}
int64_t file_fault_op_count() { return 0; }
bool file_fault_op_done() { return false; }
bool file_fault_log_write(int) { return false; }
bool file_fault_truncate(int) { return false; }
bool file_fault_rename(const char*) { return false; }
int file_fault_create(const char*) { return -1; }
void file_fault_arm(int64_t) {}
void file_fault_disarm() {}
int64_t file_fault_failures() { return 0; }
bool file_fault_write(int, int64_t, int64_t) { return false; }
bool file_fault_reserve(int, int64_t, int64_t) { return false; }
void file_fault_fail_syncs(bool) {}
void file_fault_fail_every_sync(bool) {}
bool file_fault_sync(int) { return false; }
bool file_fault_log_sync(int) { return false; }
void file_fault_reserved(int, int64_t) {}
void file_fault_forget(int) {}
void file_fault_key_steps(int64_t, int64_t) {}
bool file_fault_key_step() { return false; }
void file_fault_kill_after_writes(int64_t) {}

#endif
