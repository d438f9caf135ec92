// The cached process id (see process_id.h).
#include "server/base/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// 0: not asked yet in this process.
int32_t cached = 0;

void forget_in_child() { cached = 0; }

}  // namespace

int32_t own_process_id() {
  // Test seam: VEXA_LOG_PROCESS_ID=n is the id every process of the server gives its log
  // records, as though the system had given one process the id of an earlier one. Unset
  // in normal operation.
  static const int32_t seam = [] {
    const char* v = getenv("VEXA_LOG_PROCESS_ID");
    return v ? (int32_t)atol(v) : 0;
  }();
  if (seam > 0) return seam;
  if (cached == 0) {
    static const bool registered = [] {
      return pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    }();
    const int32_t pid = (int32_t)getpid();
    // Without the fork handler every call asks: a stale id would mark another process's
    // records as this one's.
    if (!registered) return pid;
    cached = pid;
  }
  return cached;
}
