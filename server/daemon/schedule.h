// The scheduler's tasks, read from the schedule_task lines of etc/vexa.conf.
#pragma once

#include <ctime>

// Parses the value of one schedule_task line and appends the task. 0; -1 on a syntax
// error (already logged); -2 when the target does not exist.
int ParseSchedule(const char* text);

// Starts every task due in a minute after `from` up to and including `to` (seconds since
// the epoch). The master passes the time of its previous check and now.
void CheckTasks(time_t from, time_t to);
