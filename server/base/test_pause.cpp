// Test-only pauses (see test_pause.h).
#include "server/base/test_pause.h"

#include <unistd.h>

#include <cstdlib>

#include "server/base/log.h"

long test_pause_ms(TestPause& pause) {
  if (pause.ms < 0) {
    const char* v = pause.env ? std::getenv(pause.env) : nullptr;
    const long n = v ? std::atol(v) : 0;
    pause.ms = n > 0 && n < 60000 ? n : 0L;
  }
  return pause.ms;
}

void test_pause(TestPause& pause, const char* what, int connection) {
  const long ms = test_pause_ms(pause);
  if (ms <= 0) return;
  if (what) {
    if (connection > 0) log_printf("%s pauses %ld ms, connection %d\n", what, ms, connection);
    else log_printf("%s pauses %ld ms\n", what, ms);
    log_flush();
  }
  usleep(useconds_t(ms * 1000));
}
