// Stand-in for the scheduler's parser until the scheduler lands: every task is accepted
// and nothing is scheduled.
#include "server/daemon/schedule.h"

int ParseSchedule(const char*) { return 0; }

void CheckTasks(time_t, time_t) {}
