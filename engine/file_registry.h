// Process-wide bookkeeping of open descriptors and held byte-range locks.
//
// POSIX record locks belong to the process: two handles on one file in one
// process never exclude each other through the system, and closing any
// descriptor of a file drops every lock the process holds on it. The registry
// makes handles of one process exclude each other, and keeps a descriptor open
// ("parked") while another handle of the same process still uses the file.
#pragma once

#include <cstdint>

// Records a freshly opened descriptor.
void registry_add(int fd);
// Forgets the descriptor and its locks; closes it unless another descriptor of
// the process refers to the same file (then it is parked until the last one
// closes). Returns the result of close(), 0 when parked.
int registry_close(int fd);
// True when another descriptor of this process holds a lock overlapping the range.
bool registry_conflicts(int fd, int64_t offset, int64_t length);
void registry_hold(int fd, int64_t offset, int64_t length);
void registry_release(int fd, int64_t offset, int64_t length);
