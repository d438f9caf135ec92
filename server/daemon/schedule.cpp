// The scheduler: a cron table kept in etc/vexa.conf. The master's server-start pass
// parses each schedule_task line (ParseSchedule); after every pass of its accept loop the
// master calls CheckTasks, which forks one process per due task into one of the task
// slots that follow the connection slots. The task process becomes an internal
// connection, logs in as "Scheduler" and runs its target.
//
// Rules:
// - ParseField checks every value and step before it sets an entry: a value outside the
//   field's range or a step of 0 is a configuration error, never a write out of bounds.
// - Local time follows TZ. A task starts at most once per check. When the clocks go back,
//   a task at a fixed time (its minute and hour fields are values, not "*") does not start
//   again in the repeated wall-clock minutes, so it runs once a day; a task whose minute or
//   hour field starts with "*" runs by interval, in the repeated hour as in any other.
//   Minutes that the clocks skip are not made up.
// - A failed fork frees the task's slot; the task process keeps its heartbeat fresh with
//   an interval timer so that the reaper never takes a task that runs long.
#include "server/daemon/schedule.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/base/log.h"
#include "server/base/options.h"
#include "server/base/signals.h"
#include "server/base/termination.h"
#include "server/config/config.h"
#include "server/daemon/master.h"
#include "server/ipc/shm.h"
#include "server/protocol.h"
#include "server/script/script_runtime.h"
#include "server/script/scripting.h"
#include "server/script/slang_api.h"
#include "server/session/connection.h"
#include "server/session/dispatch.h"
#include "server/session/inprocess.h"
#include "server/session/login.h"
#include "util/memory.h"
#include "util/vexaerr_codes.h"

namespace {

ListHead tasks;

const char* const month_names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul",
                                   "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const weekday_names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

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

bool field_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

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

void syntax_error(const char* at, bool comma_form) {
  log_printf(comma_form ? "Syntax error at %s,line %d\n" : "Syntax error at %s, line %d\n", at,
             (int)config_line_no);
}

// The local wall-clock minute as a number CCYYMMDDhhmm.
int64_t wall_minute(const struct tm& t) {
  return ((((int64_t)(t.tm_year + 1900) * 100 + t.tm_mon + 1) * 100 + t.tm_mday) * 100 +
          t.tm_hour) * 100 + t.tm_min;
}

// A wall-clock minute at or before the last start, reached again within the hour that the
// clocks went back, is a repeat.
constexpr time_t REPEAT_WINDOW = 3600 + 60;
// The longest stretch one check looks back over.
constexpr time_t MAX_CATCH_UP = 2 * 24 * 3600;

bool default_target_exists(const char* target) {
  if (std::strstr(target, ".sl")) {
    struct stat st;
    return stat(target, &st) == 0 && S_ISREG(st.st_mode);
  }
  static bool loaded = false;
  if (!loaded) {
    loaded = true;
    if (init_scripting()) {
      struct stat st;
      if (stat("etc/vexa.sl", &st) == 0) load_script_file("etc/vexa.sl");
    }
  }
  return script_function(target) != nullptr;
}

// ---- the task process ----------------------------------------------------------------------


void run_target(const char* target) {
  clear_script_error();
  if (std::strstr(target, ".sl")) {
    if (SLang_load_file(const_cast<char*>(target)) != 0 && !script_error_pending())
      log_printf("Cannot load schedule task %s\n", target);
  } else if (void* f = script_function(target)) {
    SLexecute_function(static_cast<SLang_Name_Type*>(f));
  } else {
    log_printf("Schedule task %s is not defined\n", target);
  }
  if (script_error_pending()) report_script_error(nullptr);
  drop_script_stack();
}

}  // namespace

int32_t enter_task_slot(int slot, const sigset_t& mask) {
  std::memset(&conn.image, 0, sizeof conn.image);
  conn.slot = slot;
  conn.sock = -1;
  packet_log_slot = slot;
  conn.started = time(nullptr);
  std::memset(&shm.slot[slot], 0, sizeof shm.slot[slot]);
  shm.slot[slot].pid = getpid();
  shm.slot[slot].last_activity = (int32_t)time(nullptr);
  start_task_heartbeat(slot);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  if (init_session() != 0) close_connection(CMD_DISCONNECT);
  internal_login = 1;
  start_request(CMD_LOGIN);
  run_request();
  if (local_packet().h.Command == REPLY_ERROR && local_packet().h.Parm1 != ERR_CONNECTION_REFUSED)
    return local_packet().h.Parm1;
  return 0;
}

namespace {

// A task's SIGTERM: when the master has gone (its death signal), the task leaves at once,
// whatever its script is doing: a script that never comes back to the loop would otherwise
// outlive the master and keep the shared objects in use. Else as any worker: recorded.
void on_task_terminate(int sig) {
  if (parent_ended() || termination_signal) _exit(1);
  record_termination(sig);
}

[[noreturn]] void run_task(const ScheduleTask& task, int slot, time_t to, const sigset_t& mask,
                           pid_t master) {
  set_worker_signals();
  install_signal(SIGTERM, on_task_terminate, 0);
  set_parent_death_signal(master);  // a task ends with the master
  if (title_size > 9) {
    char title[32];
    std::snprintf(title, sizeof title, "VEXA task#%d", slot);
    set_process_title(title);
  }
  const int32_t refused = enter_task_slot(slot, mask);
  if (refused != 0) {
    log_printf("Cannot process schedule task (%s) due to fatal errors(%d)\n", task.target, refused);
    log_flush();
    close_connection(CMD_DISCONNECT);
  }
  log_printf("Executing schedule task (%s) %s", task.target, ctime_text(to));
  log_flush();
  ConnectionSlot& own = shm.slot[slot];
  std::snprintf(own.host, sizeof own.host, "%s", task.target);
  std::snprintf(own.user, sizeof own.user, "%s", "Scheduler");
  conn.image = own;
  run_target(task.target);
  log_flush();
  close_connection(CMD_DISCONNECT);
}

void start_task(const ScheduleTask& task, time_t to) {
  const int slot = take_task_slot();
  if (slot < 0) {
    log_printf("There is no available connection slots to execute schedule task %s\n",
               task.target);
    return;
  }
  log_flush();
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  const pid_t master = getpid();
  const pid_t pid = schedule_fork();
  if (pid == 0) {
    close_master_descriptors();
    run_task(task, slot, to, old, master);
  }
  if (pid < 0) {
    shm.slot[slot].pid = SLOT_FREE;
    log_printf("Cannot create process for schedule task %s\n", task.target);
  } else {
    note_service_child(slot, pid);
    int32_t expected = SLOT_SETTING_UP;
    __atomic_compare_exchange_n(&shm.slot[slot].pid, &expected, (int32_t)pid, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

namespace {

int task_slot_number;

// Async-signal-safe: one store into the own slot.
void task_heartbeat(int) {
  if (shm.slot && task_slot_number > 0 && shm.slot[task_slot_number].pid == getpid())
    shm.slot[task_slot_number].last_activity = (int32_t)time(nullptr);
}

}  // namespace

void start_task_heartbeat(int slot) {
  task_slot_number = slot;
  int seconds = reap_seconds / 3;
  if (seconds < 1) seconds = 1;
  install_signal(SIGALRM, task_heartbeat, SA_RESTART);
  itimerval every{};
  every.it_interval.tv_sec = seconds;
  every.it_value.tv_sec = seconds;
  setitimer(ITIMER_REAL, &every, nullptr);
}

int take_task_slot() {
  if (!shm.slot) return -1;
  for (int i = shm.slots; i < shm.slots + TASK_SLOTS; i++) {
    int32_t expected = SLOT_FREE;
    if (__atomic_compare_exchange_n(&shm.slot[i].pid, &expected, SLOT_SETTING_UP, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      shm.slot[i].last_activity = (int32_t)time(nullptr);
      return i;
    }
  }
  return -1;
}

bool (*schedule_target_exists)(const char* target) = default_target_exists;
pid_t (*schedule_fork)() = fork;

ListHead* schedule_list() { return &tasks; }

void clear_schedule() {
  list_free(&tasks);
}

const char* ParseField(uint8_t* flags, int count, int offset, const char* const* names,
                       const char* text, int minimum) {
  uint8_t out[64] = {};
  const char* p = text;
  for (;;) {
    long first = 0, last = count - 1, step = 1;
    const bool star = *p == '*';
    if (star) {
      p++;
    } else {
      if (!read_value(&p, offset, names, &first)) {
        syntax_error(text, false);
        return nullptr;
      }
      last = first;
      if (*p == '-') {
        p++;
        if (!read_value(&p, offset, names, &last)) {
          syntax_error(text, false);
          return nullptr;
        }
      }
    }
    if (*p == '/') {
      p++;
      if (!std::isdigit((unsigned char)*p)) {
        syntax_error(text, false);
        return nullptr;
      }
      step = 0;
      while (std::isdigit((unsigned char)*p)) {
        if (step < 100000) step = step * 10 + (*p - '0');
        p++;
      }
    }
    const long low = star ? 0 : minimum;
    if (first < low || first >= count || last < low || last >= count) {
      syntax_error(text, true);
      log_printf("Schedule value %ld is outside %d..%d\n",
                 (first < low || first >= count ? first : last) - offset, minimum - offset,
                 count - 1 - offset);
      return nullptr;
    }
    if (step < 1) {
      syntax_error(text, true);
      log_printf("Schedule step must be at least 1\n");
      return nullptr;
    }
    // Walk upward modulo the count from the first value to the last (at most count steps).
    for (long pos = first, k = 0;; pos = (pos + 1) % count, k++) {
      if (k % step == 0) out[pos] = 1;
      if (pos == last) break;
    }
    if (*p == ',') {
      p++;
      continue;
    }
    if (!field_end(*p)) {
      syntax_error(text, true);
      return nullptr;
    }
    break;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  std::memcpy(flags, out, (size_t)count);
  return p;
}

int ParseSchedule(const char* text) {
  ScheduleTask task{};
  const char* p = text ? text : "";
  while (*p == ' ' || *p == '\t') p++;
  task.by_interval = *p == '*';
  if (!(p = ParseField(task.minute, 60, 0, nullptr, p))) return -1;
  task.by_interval = task.by_interval || *p == '*';
  if (!(p = ParseField(task.hour, 24, 0, nullptr, p)) ||
      !(p = ParseField(task.mday, 32, 0, nullptr, p, 1)) ||
      !(p = ParseField(task.month, 12, -1, month_names, p)) ||
      !(p = ParseField(task.wday, 7, 0, weekday_names, p)))
    return -1;
  // Day rule: when exactly one of the two day fields is restricted, only it selects days.
  auto restricted = [](const uint8_t* f, int n) {
    for (int i = 0; i < n; i++)
      if (!f[i]) return true;
    return false;
  };
  const bool by_mday = restricted(task.mday, 32), by_wday = restricted(task.wday, 7);
  if (by_mday && !by_wday) std::memset(task.wday, 0, sizeof task.wday);
  if (by_wday && !by_mday) std::memset(task.mday, 0, sizeof task.mday);

  std::string target(p);
  while (!target.empty() && std::isspace((unsigned char)target.back())) target.pop_back();
  if (target.empty() || target.size() > (size_t)SCHEDULE_TARGET_CHARS) {
    syntax_error(text ? text : "", true);
    return -1;
  }
  std::memcpy(task.target, target.c_str(), target.size() + 1);
  if (!schedule_target_exists(task.target)) return -2;
  auto* copy = static_cast<ScheduleTask*>(vexaAlloc(sizeof(ScheduleTask)));
  if (!copy) return -1;
  *copy = task;
  list_add(&tasks, copy);
  return 0;
}

bool task_due_at(const ScheduleTask& task, const struct tm& t) {
  return task.minute[t.tm_min] && task.hour[t.tm_hour] && task.month[t.tm_mon] &&
         (task.mday[t.tm_mday] || task.wday[t.tm_wday]);
}

std::vector<ScheduleTask*> due_tasks(time_t from, time_t to) {
  std::vector<ScheduleTask*> due;
  // A clock that jumped far ahead does not make the loop below walk every minute of it.
  if (to - from > MAX_CATCH_UP) from = to - MAX_CATCH_UP;
  for (auto* task = static_cast<ScheduleTask*>(list_first(&tasks)); task;
       task = static_cast<ScheduleTask*>(list_next(&tasks, task))) {
    for (time_t t = from - from % 60; t <= to; t += 60) {
      if (t <= from) continue;
      struct tm local {};
      localtime_r(&t, &local);
      if (!task_due_at(*task, local)) continue;
      const int64_t wall = wall_minute(local);
      if (!task->by_interval && task->last_start && wall <= task->last_wall_minute && t > task->last_start &&
          t - task->last_start <= REPEAT_WINDOW)
        continue;  // the clocks went back: this wall-clock minute ran already
      task->last_wall_minute = wall;
      task->last_start = t;
      due.push_back(task);
      break;
    }
  }
  return due;
}

void CheckTasks(time_t from, time_t to) {
  set_current_function("CheckTasks");
  // Test seam: VEXA_SCHEDULE_SHIFT=n runs the schedule n seconds ahead of the clock, so a
  // test need not wait for the next minute. Unset in normal operation.
  static const time_t shift = [] {
    const char* v = std::getenv("VEXA_SCHEDULE_SHIFT");
    return v ? (time_t)std::atol(v) : (time_t)0;
  }();
  from += shift;
  to += shift;
  for (ScheduleTask* task : due_tasks(from, to)) start_task(*task, to);
  log_flush();
}
