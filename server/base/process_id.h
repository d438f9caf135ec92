// The calling process's id without a system call each time: the journal stamps it on
// every log record and the commit on its mark.
#pragma once

#include <cstdint>

// getpid(), asked once per process: a child made with fork() asks again (the value is
// forgotten in the child at the fork).
int32_t own_process_id();
