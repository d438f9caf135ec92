// Reading a schedule_task value: the fields, their values, names, ranges and steps, and the
// target. Every value and step is checked before an entry is set: a value outside the
// field's range or a step of 0 is refused, never a write out of bounds.
#include "server/config/schedule_syntax.h"

#include <cctype>
#include <cstring>
#include <string>

#include "server/base/log.h"
#include "server/config/config.h"

namespace {

const char* const month_names[] = {"jan", "feb", "mar", "apr", "may", "jun",  "jul",
                                   "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const weekday_names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};
const char* const field_names[] = {"minute", "hour",        "day of month",
                                   "month",  "day of week", "procedure"};

// The position of the name that the text starts with (lower-case, or with a capital first
// letter), or -1.
int name_at(const char* const* names, const char* text, size_t* length) {
  if (!names) return -1;
  for (int i = 0; names[i]; i++) {
    const size_t n = std::strlen(names[i]);
    if (std::strncmp(text, names[i], n) == 0 ||
        (text[0] == std::toupper((unsigned char)names[i][0]) &&
         std::strncmp(text + 1, names[i] + 1, n - 1) == 0)) {
      *length = n;
      return i;
    }
  }
  return -1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool field_end(char c) { return blank(c) || c == '\0'; }

// One value of an item: a number plus the offset, or a name. Leaves *text after it.
// false when neither is there.
bool read_value(const char** text, int offset, const char* const* names, long* value) {
  const char* p = *text;
  if (std::isdigit((unsigned char)*p)) {
    long v = 0;
    while (std::isdigit((unsigned char)*p)) {
      if (v < 100000) v = v * 10 + (*p - '0');
      p++;
    }
    *value = v + offset;
    *text = p;
    return true;
  }
  size_t n = 0;
  const int at = name_at(names, p, &n);
  if (at < 0) return false;
  *value = at;
  *text = p + n;
  return true;
}

const char* refuse(ScheduleError* error, ScheduleFault fault, const char* at) {
  *error = ScheduleError{fault, 0, at, 0, 0, 0};
  return nullptr;
}

bool restricted(const uint8_t* flags, int count) {
  for (int i = 0; i < count; i++)
    if (!flags[i]) return true;
  return false;
}

}  // namespace

const char* schedule_field(uint8_t* flags, int count, int offset, const char* const* names,
                           const char* text, int minimum, ScheduleError* error) {
  uint8_t out[64] = {};
  if (count < 1 || count > (int)sizeof out) return refuse(error, SCHEDULE_VALUE, text);
  const char* p = text;
  for (;;) {
    long first = 0, last = count - 1, step = 1;
    const bool star = *p == '*';
    if (star) {
      p++;
    } else {
      if (!read_value(&p, offset, names, &first)) return refuse(error, SCHEDULE_VALUE, text);
      last = first;
      if (*p == '-') {
        p++;
        if (!read_value(&p, offset, names, &last)) return refuse(error, SCHEDULE_VALUE, text);
      }
    }
    if (*p == '/') {
      p++;
      if (!std::isdigit((unsigned char)*p)) return refuse(error, SCHEDULE_VALUE, text);
      step = 0;
      while (std::isdigit((unsigned char)*p)) {
        if (step < 100000) step = step * 10 + (*p - '0');
        p++;
      }
    }
    const long low = star ? 0 : minimum;
    if (first < low || first >= count || last < low || last >= count) {
      refuse(error, SCHEDULE_RANGE, text);
      error->value = (first < low || first >= count ? first : last) - offset;
      error->low = minimum - offset;
      error->high = count - 1 - offset;
      return nullptr;
    }
    if (step < 1) return refuse(error, SCHEDULE_STEP, text);
    // Walk upward modulo the count from the first value to the last (at most count steps).
    for (long pos = first, k = 0;; pos = (pos + 1) % count, k++) {
      if (k % step == 0) out[pos] = 1;
      if (pos == last) break;
    }
    if (*p == ',') {
      p++;
      continue;
    }
    if (!field_end(*p)) return refuse(error, SCHEDULE_SEPARATOR, text);
    break;
  }
  while (blank(*p)) p++;
  std::memcpy(flags, out, (size_t)count);
  return p;
}

bool schedule_syntax(const char* text, ScheduleFields* out, ScheduleError* error) {
  ScheduleFields task{};
  const char* p = text ? text : "";
  while (*p == ' ' || *p == '\t') p++;
  struct Field {
    uint8_t* flags;
    int count, offset;
    const char* const* names;
    int minimum;
  } const fields[] = {
      {task.minute, 60, 0, nullptr, 0},    {task.hour, 24, 0, nullptr, 0},
      {task.mday, 32, 0, nullptr, 1},      {task.month, 12, -1, month_names, 0},
      {task.wday, 7, 0, weekday_names, 0},
  };
  for (int f = 0; f < 5; f++) {
    if (f < 2 && *p == '*') task.by_interval = true;
    const Field& field = fields[f];
    p = schedule_field(field.flags, field.count, field.offset, field.names, p, field.minimum,
                       error);
    if (!p) {
      error->field = f;
      return false;
    }
  }
  // Day rule: when exactly one of the two day fields is restricted, only it selects days.
  const bool by_mday = restricted(task.mday, 32), by_wday = restricted(task.wday, 7);
  if (by_mday && !by_wday) std::memset(task.wday, 0, sizeof task.wday);
  if (by_wday && !by_mday) std::memset(task.mday, 0, sizeof task.mday);

  size_t length = std::strlen(p);
  while (length > 0 && std::isspace((unsigned char)p[length - 1])) length--;
  if (length == 0 || length > (size_t)SCHEDULE_TARGET_CHARS) {
    refuse(error, length == 0 ? SCHEDULE_NO_TARGET : SCHEDULE_LONG_TARGET, text ? text : "");
    error->field = 5;
    return false;
  }
  std::memcpy(task.target, p, length);
  task.target[length] = '\0';
  *out = task;
  return true;
}

void log_schedule_error(const ScheduleError& error) {
  // A value that is no value or name is reported with ", line"; what follows a read item,
  // a range, a step and the target with ",line".
  const bool comma_form = error.fault != SCHEDULE_VALUE;
  log_printf(comma_form ? "Syntax error at %s,line %d\n" : "Syntax error at %s, line %d\n",
             error.at, (int)config_line_no);
  if (error.fault == SCHEDULE_RANGE)
    log_printf("Schedule value %ld is outside %d..%d\n", error.value, (int)error.low,
               (int)error.high);
  if (error.fault == SCHEDULE_STEP) log_printf("Schedule step must be at least 1\n");
}

std::string schedule_problem(const ScheduleError& error) {
  const std::string field = field_names[error.field >= 0 && error.field <= 5 ? error.field : 0];
  std::string word;
  for (const char* p = error.at ? error.at : ""; *p && !blank(*p); p++) word += *p;
  std::string why;
  switch (error.fault) {
    case SCHEDULE_VALUE:
      why = "the " + field + " \"" + word + "\" is not a number, a name, a range or a step";
      break;
    case SCHEDULE_SEPARATOR:
      why = "the " + field + " \"" + word + "\" holds a character that is not ',' after an item";
      break;
    case SCHEDULE_RANGE:
      why = "the " + field + " " + std::to_string(error.value) + " is outside " +
            std::to_string(error.low) + ".." + std::to_string(error.high);
      break;
    case SCHEDULE_STEP:
      why = "the " + field + " \"" + word + "\" has a step below 1";
      break;
    case SCHEDULE_NO_TARGET:
      why = "the procedure is missing";
      break;
    case SCHEDULE_LONG_TARGET:
      why = "the procedure is longer than " + std::to_string(SCHEDULE_TARGET_CHARS) + " characters";
      break;
  }
  return "Bad schedule task: " + why;
}
