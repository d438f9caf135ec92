// The scheduler: the schedule_task lines of etc/vexa.conf (five cron-like time fields and
// a target) and the start of each due task in a process of its own.
#pragma once

#include <cstdint>
#include <signal.h>
#include <sys/types.h>

#include <ctime>
#include <vector>

#include "server/config/schedule_syntax.h"
#include "util/list.h"

// One schedule_task line: what its value says (`when`: the flags arrays, an entry 1 when
// that value is wanted, the target and `by_interval`), and when it last ran.
struct ScheduleTask {
  ListNode link;
  ScheduleFields when;
  // The local wall-clock minute (CCYYMMDDhhmm) and the time of the task's last start: a
  // wall-clock minute that repeats when the clocks go back does not start it again, unless
  // the task runs by the clock's interval (`when.by_interval`: it runs in the repeated
  // hour too, as in every other hour).
  int64_t last_wall_minute;
  time_t last_start;
  // Its due runs skipped because every task slot was busy with other tasks.
  long skipped;
};

// Parses the value of one schedule_task line (its syntax is schedule_syntax's) and appends
// the task. 0; -1 on a syntax error (already logged); -2 when the target does not exist.
int ParseSchedule(const char* text);

// schedule_field, logging a refused field as the scheduler reports it (log_schedule_error).
const char* ParseField(uint8_t* flags, int count, int offset, const char* const* names,
                       const char* text, int minimum = 0);

// Starts every task due in a minute after `from` up to and including `to` (seconds since
// the epoch), each at most once. The master passes the time of its previous check and now.
void CheckTasks(time_t from, time_t to);

// The tasks that CheckTasks(from, to) starts, in list order; records their start as
// CheckTasks does. Local time follows TZ.
std::vector<ScheduleTask*> due_tasks(time_t from, time_t to);
// Whether the task is due at that local time.
bool task_due_at(const ScheduleTask& task, const struct tm& local);

// The schedule list (file order) and its removal.
ListHead* schedule_list();
void clear_schedule();

// Decides whether a target exists (default: a ".sl" file under the home directory, else a
// defined S-Lang function after etc/vexa.sl is loaded). Tests may replace it.
extern bool (*schedule_target_exists)(const char* target);

// Starts a task's process (default: fork). Tests may replace it to make the start fail.
extern pid_t (*schedule_fork)();

// The first free task slot (after the connection slots), marked as being set up; -1 when
// all are busy. Scheduled tasks run in these (the master's checkpoints take no slot).
int take_task_slot();
// In a task process: keeps the heartbeat of its slot fresh with an interval timer
// (SIGALRM), so the reaper never takes a task that runs long.
void start_task_heartbeat(int slot);
// In a freshly forked task process: takes `slot` as its connection slot, starts its
// heartbeat, sets the signal mask (`mask`, with SIGUSR1 blocked) and logs in internally.
// 0, or the code of a login that failed for another reason than a refused connection.
int32_t enter_task_slot(int slot, const sigset_t& mask);
