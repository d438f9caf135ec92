// The names lock (name_lock.h).
#include "server/session/name_lock.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>

#include "engine/lock.h"
#include "server/session/connection.h"
#include "server/session/tts_sync.h"
#include "util/vexaerr_codes.h"

namespace {

void sleep_ms(long ms) {
  struct timespec t {
    ms / 1000, (ms % 1000) * 1000 * 1000
  };
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

NamesLock::NamesLock(bool exclusive, int wait_ms) {
  if (conn.names_depth > 0 || conn.tts_fd < 0) {
    conn.names_depth++;
    return;
  }
  // Short sleeps first: the requests that hold it are quick unless they wait for a lock.
  long waited = 0, pause = 1;
  int rc;
  while ((rc = file_byte_lock(conn.tts_fd, TTS_NAMES_LOCK_BYTE, exclusive ? F_WRLCK : F_RDLCK,
                              false)) == 1 &&
         waited < wait_ms) {
    sleep_ms(pause);
    waited += pause;
    if (pause < 20) pause *= 2;
  }
  if (rc == 1) {
    refusal = ERR_NAMES_BUSY;
    return;
  }
  // A lock the system cannot give (no descriptor of the log) keeps nobody out.
  took = rc == 0;
  conn.names_depth++;
}

NamesLock::~NamesLock() {
  if (refusal) return;
  conn.names_depth--;
  if (took) file_byte_lock(conn.tts_fd, TTS_NAMES_LOCK_BYTE, F_UNLCK, false);
}
