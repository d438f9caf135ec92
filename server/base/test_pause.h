// Test-only pauses: an environment variable of the server (unset in normal operation)
// holds a process for that many milliseconds at one point of a request, so that a test
// can act in a gap (kill the process, send a request that must wait, remove a file), or
// switches one step off that can fail in operation (a notice that is not delivered).
#pragma once

// One pause point: the variable that names it and its value, read once per process.
struct TestPause {
  const char* env;
  long ms = -1;  // -1: not read yet
};

// Milliseconds of the pause: the variable's value when it is 1 to 59999, else 0.
long test_pause_ms(TestPause& pause);

// Holds the process for the pause when it is set. With `what`, first logs "<what> pauses
// N ms" (followed by ", connection C" when `connection` > 0), which tests wait for.
void test_pause(TestPause& pause, const char* what = nullptr, int connection = 0);

// One switch: the variable that names it, read once per process.
struct TestSwitch {
  const char* env;
  int on = -1;  // -1: not read yet
};

// Whether the switch's variable is set to 1.
bool test_switch_on(TestSwitch& sw);

// One hold point: the variable that names a file, read once per process.
struct TestHold {
  const char* env;
  const char* file = nullptr;
  bool read = false;
};

// Holds the process while the file that the hold's variable names exists (at most 10
// seconds, looking every 5 ms), so a test decides when it goes on; nothing when unset.
void test_hold_while_file(TestHold& hold);
