// Test-only pauses (see test_pause.h).
#include "server/base/test_pause.h"

#include <unistd.h>

#include <cstdlib>

#include "server/base/log.h"

// Reads the variable only on the first call (ms below zero) and keeps the result in the struct, so
// later calls skip getenv.
long test_pause_ms(TestPause& pause) {
  if (pause.ms < 0) {
    const char* v = pause.env ? std::getenv(pause.env) : nullptr;
    const long n = v ? std::atol(v) : 0;
    // Only 1 to 59999 ms is taken; unset, unparsable, zero, negative or larger values give 0, so
    // "90000" means no pause.
    pause.ms = n > 0 && n < 60000 ? n : 0L;
  }
  return pause.ms;
}

void test_pause(TestPause& pause, const char* what, int connection) {
  const long ms = test_pause_ms(pause);
  if (ms <= 0) return;
  if (what) {
    if (connection > 0)
      log_printf("%s pauses %ld ms, connection %d\n", what, ms, connection);
    else
      log_printf("%s pauses %ld ms\n", what, ms);
    log_flush();
  }
  usleep(useconds_t(ms * 1000));
}

bool test_switch_on(TestSwitch& sw) {
  if (sw.on < 0) {
    const char* v = sw.env ? std::getenv(sw.env) : nullptr;
    // Only the exact text "1" turns the switch on; "10" or "yes" leave it off.
    sw.on = v && v[0] == '1' && v[1] == '\0' ? 1 : 0;
  }
  return sw.on == 1;
}

void test_hold_while_file(TestHold& hold) {
  if (!hold.read) {
    const char* v = hold.env ? std::getenv(hold.env) : nullptr;
    hold.file = v && v[0] ? v : nullptr;
    hold.read = true;
  }
  if (!hold.file) return;
  // Checks every 5 ms while the file exists, giving up after 2000 checks (about 10 seconds).
  for (int waited = 0; waited < 10000 && access(hold.file, F_OK) == 0; waited += 5) usleep(5000);
}
