// Cutting the transaction log while the server runs (see tts_cut.h).
//
// A cut, once decided under the locks, goes in an order that leaves a readable log
// wherever a process is killed: the header first points the shipper at the log's start
// (every record there is final for it), the log's known length and completed prefix are
// forgotten, and only then is the file cut to its header. Killed before the cut, the
// log is as it was, every record completed, and the next append asks the file for its
// length; killed after it, the log is empty.
#include "server/session/tts_cut.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/lock.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/base/test_pause.h"
#include "server/base/tts_log.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/conn_util.h"
#include "server/session/connection.h"
#include "server/session/tts_sync.h"

namespace {

// Testing: VEXA_TTS_CUT_PAUSE_MS=n holds a cut n milliseconds once the header points at
// the log's start and before the file is cut, so that a test can kill the server there.
// Unset in normal operation.
TestPause cut_pause{"VEXA_TTS_CUT_PAUSE_MS"};

bool replica_configured() { return server_config.replica_host[0] != '\0'; }

// The log's length: where the appends left it, else the file's.
int64_t log_length(int fd) {
  if (const int32_t* end = shared_log_end()) {
    const int32_t known = __atomic_load_n(end, __ATOMIC_ACQUIRE);
    if (known >= TTS_HEADER_SIZE) return known;
  }
  struct stat st;
  return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

// Moves the completed prefix as far as the records up to `end` allow; where it stops
// (`end` when every record there is completed), or -1 on a read error.
int64_t completed_until(int fd, ServerInfo* info, int64_t end) {
  int64_t from = __atomic_load_n(&info->log_completed_until, __ATOMIC_ACQUIRE);
  if (from < TTS_HEADER_SIZE || from > end) from = TTS_HEADER_SIZE;
  const int64_t until = tts_completed_until(fd, from, end);
  if (until > from) __atomic_store_n(&info->log_completed_until, (int32_t)until, __ATOMIC_RELEASE);
  return until;
}

// Whether the shipper has examined every record up to `end` (no replica: always).
bool shipped_until(int fd, int64_t end) {
  if (!replica_configured()) return true;
  int32_t header = 0;
  if (tts_read_header(fd, &header) != 0) return false;
  return (header == 0 ? TTS_HEADER_SIZE : header) == end;
}

// Whether no slot shows a commit under way or an ended connection's levels waiting to be
// finished (a process found ended keeps its slot, with its depth, until a finisher has
// taken it over and is done).
bool no_commit_unfinished() {
  if (!shm.slot) return false;
  for (int i = 1; i < shm.slots + TASK_SLOTS; i++) {
    const ConnectionSlot& s = shm.slot[i];
    const int32_t pid = __atomic_load_n(&s.pid, __ATOMIC_ACQUIRE);
    if (pid <= 0) continue;
    if (__atomic_load_n(&s.commit_state, __ATOMIC_ACQUIRE) != COMMIT_IDLE) return false;
    if (s.tts_depth > 0 && kill(pid, 0) != 0 && errno == ESRCH) return false;
  }
  return true;
}

// Whether the log (`end` bytes long) may be cut now.
bool done_with(int fd, ServerInfo* info, int64_t end) {
  return completed_until(fd, info, end) == end && shipped_until(fd, end) && no_commit_unfinished();
}

// The cut itself, under every lock. 1, or -1 (nothing cut).
int cut(int fd, ServerInfo* info, int64_t end) {
  int32_t header = 0;
  if (tts_read_header(fd, &header) != 0 || (header != 0 && write_tts_header(fd, 0) != 0)) {
    log_printf("Cannot cut the transaction log: its header cannot be written:%d\n", errno);
    log_flush();
    return -1;
  }
  tts_forget_end(shared_log_end());
  __atomic_store_n(&info->log_completed_until, 0, __ATOMIC_RELEASE);
  // No committed record is pending: nothing for a checkpoint to look for.
  __atomic_store_n(&info->checkpoint_from, 0, __ATOMIC_RELEASE);
  test_pause(cut_pause, "Transaction log cut", conn.slot);
  if (ftruncate(fd, TTS_HEADER_SIZE) != 0) {
    log_printf("Cannot cut the transaction log at %lld bytes:%d\n", (long long)end, errno);
    log_flush();
    return -1;
  }
  sync_file(fd);
  if (log_level > 2)
    log_printf("Transaction log cut back to its header at %lld bytes\n", (long long)end);
  return 1;
}

}  // namespace

int tts_cut_log(int fd, int64_t at_least, bool checkpoint_lock_held) {
  ServerInfo* info = shm.info;
  if (fd < 0 || !info || (!replica_configured() && !server_config.empty_tts)) return 0;
  int64_t end = log_length(fd);
  if (end <= TTS_HEADER_SIZE || end < at_least) return 0;
  if (!checkpoint_lock_held && file_byte_lock(fd, TTS_CHECKPOINT_LOCK_BYTE, F_WRLCK, false) != 0)
    return 0;  // a checkpoint at work tries at its end
  int rc = 0;
  // A first look without the semaphore, so that writers do not wait for the reading.
  if (done_with(fd, info, end) && sem_take_alone(SEM_TTS) == 0) {
    end = log_length(fd);
    const bool ship_locked =
        !replica_configured() || file_byte_lock(fd, TTS_SHIP_LOCK_BYTE, F_WRLCK, false) == 0;
    if (ship_locked && end > TTS_HEADER_SIZE && done_with(fd, info, end)) rc = cut(fd, info, end);
    if (ship_locked && replica_configured()) file_byte_lock(fd, TTS_SHIP_LOCK_BYTE, F_UNLCK, false);
    sem_release(SEM_TTS);
  }
  if (!checkpoint_lock_held) file_byte_lock(fd, TTS_CHECKPOINT_LOCK_BYTE, F_UNLCK, false);
  return rc;
}

int tts_ship_lock(int fd, bool on) {
  return file_byte_lock(fd, TTS_SHIP_LOCK_BYTE, on ? F_WRLCK : F_UNLCK, true);
}
