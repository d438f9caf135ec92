// The scheduler: a cron table kept in etc/vexa.conf. The master's server-start pass
// parses each schedule_task line (ParseSchedule); after every pass of its accept loop the
// master calls CheckTasks, which forks one process per due task into one of the task
// slots that follow the connection slots. The task process becomes an internal
// connection, logs in as "Scheduler" and runs its target.
//
// Rules:
// - The syntax of a line is schedule_syntax's (server/config/schedule_syntax.h), the one
//   check that the configuration reader and the HTTP administration apply too; it checks
//   every value and step before it sets an entry: a value outside the field's range or a
//   step of 0 is a configuration error, never a write out of bounds.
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

#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>

#include "server/base/log.h"
#include "server/base/options.h"
#include "server/base/signals.h"
#include "server/base/termination.h"
#include "server/config/config.h"
#include "server/daemon/master.h"
#include "server/ipc/shm.h"
#include "server/packet.h"
#include "server/script/script_runtime.h"
#include "server/script/scripting.h"
#include "server/script/slang_api.h"
#include "server/session/connection.h"
#include "server/session/dispatch.h"
#include "server/session/local_requests.h"
#include "server/session/login.h"
#include "util/memory.h"
#include "util/vexaerr_codes.h"

namespace {

ListHead tasks;

// The local wall-clock minute as a number CCYYMMDDhhmm.
int64_t wall_minute(const struct tm& t) {
  return ((((int64_t)(t.tm_year + 1900) * 100 + t.tm_mon + 1) * 100 + t.tm_mday) * 100 +
          t.tm_hour) *
             100 +
         t.tm_min;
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
    log_printf("Cannot process schedule task (%s) due to fatal errors(%d)\n", task.when.target,
               refused);
    log_flush();
    close_connection(CMD_DISCONNECT);
  }
  log_printf("Executing schedule task (%s) %s", task.when.target, ctime_text(to));
  log_flush();
  ConnectionSlot& own = shm.slot[slot];
  std::snprintf(own.host, sizeof own.host, "%s", task.when.target);
  std::snprintf(own.user, sizeof own.user, "%s", "Scheduler");
  conn.image = own;
  run_target(task.when.target);
  log_flush();
  close_connection(CMD_DISCONNECT);
}

void start_task(ScheduleTask& task, time_t to) {
  const int slot = take_task_slot();
  if (slot < 0) {
    // The task slots are the scheduler's alone (the master's checkpoints take none): all
    // three busy with tasks, a task due now is skipped, and counted.
    task.skipped++;
    log_printf("There is no available connection slots to execute schedule task %s\n",
               task.when.target);
    log_printf("Schedule task %s skipped %ld times since the server started\n", task.when.target,
               task.skipped);
    return;
  }
  struct Task {
    ScheduleTask& task;
    int slot;
    time_t to;
  } started{task, slot, to};
  const std::string failure =
      std::string("Cannot create process for schedule task ") + task.when.target + "\n";
  ChildStart start{};
  start.make = schedule_fork;
  start.child = [](void* context, const sigset_t& mask, pid_t master) {
    const Task& t = *static_cast<Task*>(context);
    close_master_descriptors();
    run_task(t.task, t.slot, t.to, mask, master);
  };
  start.booked = [](void* context, pid_t pid) {
    const int n = static_cast<Task*>(context)->slot;
    if (pid < 0) {
      shm.slot[n].pid = SLOT_FREE;
      return;
    }
    note_service_child(n, pid);
    int32_t expected = SLOT_SETTING_UP;
    __atomic_compare_exchange_n(&shm.slot[n].pid, &expected, (int32_t)pid, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  };
  start.context = &started;
  start.failure = failure.c_str();
  fork_child(start);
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

void clear_schedule() { list_free(&tasks); }

const char* ParseField(uint8_t* flags, int count, int offset, const char* const* names,
                       const char* text, int minimum) {
  ScheduleError error{};
  const char* rest = schedule_field(flags, count, offset, names, text, minimum, &error);
  if (!rest) log_schedule_error(error);
  return rest;
}

int ParseSchedule(const char* text) {
  ScheduleFields fields{};
  ScheduleError error{};
  if (!schedule_syntax(text, &fields, &error)) {
    log_schedule_error(error);
    return -1;
  }
  ScheduleTask task{};
  task.when = fields;
  if (!schedule_target_exists(task.when.target)) return -2;
  auto* copy = static_cast<ScheduleTask*>(vexaAlloc(sizeof(ScheduleTask)));
  if (!copy) return -1;
  *copy = task;
  list_add(&tasks, copy);
  return 0;
}

bool task_due_at(const ScheduleTask& task, const struct tm& t) {
  const ScheduleFields& w = task.when;
  return w.minute[t.tm_min] && w.hour[t.tm_hour] && w.month[t.tm_mon] &&
         (w.mday[t.tm_mday] || w.wday[t.tm_wday]);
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
      if (!task->when.by_interval && task->last_start && wall <= task->last_wall_minute &&
          t > task->last_start && t - task->last_start <= REPEAT_WINDOW)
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
