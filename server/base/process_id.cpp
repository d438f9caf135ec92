// The cached process id (see process_id.h).
#include "server/base/process_id.h"

#include <pthread.h>
#include <unistd.h>

namespace {

// 0: not asked yet in this process.
int32_t cached = 0;

void forget_in_child() { cached = 0; }

}  // namespace

int32_t own_process_id() {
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
