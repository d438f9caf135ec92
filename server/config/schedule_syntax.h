// The syntax of a schedule_task value: five time fields (minute, hour, day of month, month,
// day of week), then the task's target. This is the one check of that syntax: the
// scheduler builds its tasks from what it reads, the configuration reader applies it when
// no scheduler is there, and the configuration check of a text to be written (the HTTP
// administration) refuses what it refuses, so none of them can accept what another refuses.
// Nothing here looks the target up or keeps a task.
#pragma once

#include <cstdint>
#include <string>

constexpr int SCHEDULE_TARGET_CHARS = 79;

// The five fields of a schedule_task value, as flags (1 when that value is wanted), and its
// target. The day rule is applied: when exactly one of the two day fields is restricted,
// every entry of the other one is cleared, so that only the restricted one selects days.
struct ScheduleFields {
  uint8_t minute[60];
  uint8_t hour[24];
  uint8_t mday[32];   // 1..31; entry 0 is set by "*" and never matches
  uint8_t month[12];  // 0 January .. 11 December
  uint8_t wday[7];    // 0 Sunday .. 6 Saturday
  // The minute or the hour field starts with "*" ("* * * * *", "*/5 * * * *",
  // "0 * * * *"): the task runs by the clock's interval.
  bool by_interval;
  char target[SCHEDULE_TARGET_CHARS + 1];
};

// What was wrong with a value.
enum ScheduleFault : int32_t {
  SCHEDULE_VALUE = 1,    // an item or a step that does not start with a number or a name
  SCHEDULE_SEPARATOR,    // after an item, a character that is neither "," nor a blank
  SCHEDULE_RANGE,        // a value outside the field's range
  SCHEDULE_STEP,         // a step of 0
  SCHEDULE_NO_TARGET,    // nothing after the fifth field
  SCHEDULE_LONG_TARGET,  // a target longer than SCHEDULE_TARGET_CHARS
};

// Where and why a value was refused.
struct ScheduleError {
  ScheduleFault fault;
  int32_t field;   // 0 minute .. 4 day of week, 5 the target
  const char* at;  // the text from the refused field on (the whole value for the target)
  long value;      // SCHEDULE_RANGE: the value given, and the field's range
  int32_t low;
  int32_t high;
};

// Reads one field into `flags` (`count` entries): items separated by ",", each "*", a value
// or a range "a-b", optionally followed by "/step"; a value is a number plus `offset` or a
// name of `names` (null-terminated, lower-case; a capitalised first letter is accepted too).
// Ranges wrap (22-2 on hours). A value below `minimum` is refused too ("*" still sets every
// entry). Returns the text after the field and its blanks; null when the field is refused,
// with `error` filled (its `field` left to the caller) and `flags` untouched.
const char* schedule_field(uint8_t* flags, int count, int offset, const char* const* names,
                           const char* text, int minimum, ScheduleError* error);

// Reads a whole schedule_task value (leading blanks skipped, the target trimmed). true and
// `out` filled, or false with `error` filled; logs nothing.
bool schedule_syntax(const char* text, ScheduleFields* out, ScheduleError* error);

// Logs a refused value as the scheduler reports it: "Syntax error at ..." with the line
// number of the configuration being read, then what was wrong with a value or a step.
void log_schedule_error(const ScheduleError& error);

// The refusal in words, naming the field ("the hour 24 is outside 0..23").
std::string schedule_problem(const ScheduleError& error);
