// A full disk on demand, for tests: the file layer asks here before each system call
// that may need new disk space (a write that reaches past the file's end and past the
// space set aside for it, a reservation of new space). Once armed, the next n such calls
// go through and every later one fails with ENOSPC, as on a file system that has filled
// up, until the seam is disarmed ("space returns"). Writes inside the file's length or
// inside space already set aside never fail, as on a real file system.
//
// The seam exists only in builds with VEXA_FAULT_SEAM (the test builds); elsewhere it
// is never armed. Its state lives in a small control file mapped shared by every process
// that attaches it, so a test arms the seam of a running server: the server's processes
// attach the file named by the environment setting VEXAFAULTS at their first write.
//
// Control file (little-endian 64-bit words, 32 bytes):
//   0  8 armed: 0 off, 1 on
//   8  8 allowance: allocating calls that still go through while armed
//  16  8 failures: calls failed with ENOSPC since the file was made
//  24  8 syncs: 1 when a sync (fdatasync) also fails with ENOSPC while the disk is full,
//         as a sync that must allocate delayed blocks does; 2 when every sync fails
//         with EIO, the disk full or not, as on a device that refuses its write-back;
//         0 off
//
// The same control file also carries operation faults, for loops that fail each file
// operation of a request in turn: the n-th write, sync, truncation or rename (counted
// over every attached process) of a file whose path ends with a chosen text fails with
// EIO or ENOSPC, or the process is killed with SIGKILL before it, once; with n 0 the
// operations are only counted. Words 4 to 7 and bytes 128 to 255 (see file_fault_ops).
#pragma once

#include <cstdint>

constexpr const char* FILE_FAULT_ENV = "VEXAFAULTS";

// True in builds that have the seam.
bool file_fault_available();
// Creates (or resets) the control file at `path` and attaches this process to it.
// 0, or -1 (no seam in this build, or the file cannot be made).
int file_fault_create(const char* path);
// Arms the seam: `allowance` more allocating calls go through, then the disk is full.
void file_fault_arm(int64_t allowance);
// Space returns: every call goes through again.
void file_fault_disarm();
// Calls failed with ENOSPC so far (by every attached process).
int64_t file_fault_failures();
// Whether syncs fail too while the disk is full (off after file_fault_create).
void file_fault_fail_syncs(bool on);
// Whether every sync fails with EIO, armed or not (off after file_fault_create; turning
// it off leaves syncs as they were before it was turned on: they go through).
void file_fault_fail_every_sync(bool on);

// A failing index write, for tests (this process only): after `pass` more key steps
// (one key put into or taken out of a tag, the steps of an undo included) the next
// `fail` steps fail as a write error would; the later ones go through again.
void file_fault_key_steps(int64_t pass, int64_t fail);
// The key maintenance's question before each step: true when the step must fail.
bool file_fault_key_step();

// A writer killed in the middle of its work, for tests (this process only): after
// `writes` more writes of the file layer go through, the process kills itself with
// SIGKILL before the next one reaches its file. Below 0 (the default): never.
void file_fault_kill_after_writes(int64_t writes);

// Operation faults (file_fault_ops): which operations count, and what the chosen one does.
enum FileFaultOp : int {
  FAULT_OP_WRITE = 1,     // write, pwrite
  FAULT_OP_SYNC = 2,      // fsync, fdatasync
  FAULT_OP_TRUNCATE = 4,  // ftruncate
  FAULT_OP_RENAME = 8,    // rename onto the file
};
enum FileFaultAction : int {
  FAULT_COUNT = 0,   // only count
  FAULT_EIO = 1,     // fail with EIO
  FAULT_ENOSPC = 2,  // fail with ENOSPC
  FAULT_KILL = 3,    // SIGKILL the process before the operation
};
// Counts from 0 the operations of `ops` on files whose path ends with `suffix`; the `at`-th
// of them (from 1; 0 none) meets `action`, once. Every attached process sees it at once.
void file_fault_ops(const char* suffix, int ops, int64_t at, int action);
// Operation faults off (the count stays readable).
void file_fault_ops_off();
// Operations counted since file_fault_ops.
int64_t file_fault_op_count();
// Whether the chosen operation has met its fault.
bool file_fault_op_done();

// The file layer's questions. True when the call must fail with ENOSPC (errno is set).
bool file_fault_write(int fd, int64_t offset, int64_t count);
bool file_fault_reserve(int fd, int64_t offset, int64_t length);
// Before a sync: true when it must fail, with ENOSPC (syncs fail, armed, allowance spent)
// or with EIO (every sync fails).
bool file_fault_sync(int fd);
// Before a sync of the transaction log, which needs no delayed blocks: true (errno EIO)
// only when every sync fails.
bool file_fault_log_sync(int fd);
// Before a write of the transaction log (which the full-disk seam leaves alone): true
// (errno set) when it is the chosen operation of file_fault_ops.
bool file_fault_log_write(int fd);
// Before an ftruncate of `fd`, and before a rename onto `path`: true when it must fail
// (errno is set).
bool file_fault_truncate(int fd);
bool file_fault_rename(const char* path);
// A reservation went through: writes below `end` need no new space.
void file_fault_reserved(int fd, int64_t end);
// The descriptor was closed: what was known about its space is forgotten.
void file_fault_forget(int fd);
