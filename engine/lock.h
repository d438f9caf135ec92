// Byte-range locking between processes (POSIX advisory write locks).
//
// Ranges in the .dbf: record n at 0x40000000 + header length + (n-1) * record
// length (no production index; the one record whose byte would be the append byte
// takes 0x3FFFFFFF instead) or 0x7FFFFFFE - n (production index); append and header
// byte 0x7FFFFFFE; whole file every byte below 2^47, which holds every record byte of
// either scheme up to the largest table the format allows. Memo and index files lock
// their byte 0x7FFFFFFE.
#pragma once

#include <signal.h>

#include <cstdint>

#include "engine/dbf_format.h"
#include "engine/file.h"
#include "engine/memo.h"
#include "engine/table.h"

constexpr int64_t LOCK_APPEND_OFFSET = 0x7FFFFFFE;
constexpr int64_t LOCK_RECORD_BASE = 0x40000000;
// Where the record whose byte would be the append byte locks: below the record range,
// a byte no other record of a table without production index uses.
constexpr int64_t LOCK_RECORD_MOVED = LOCK_RECORD_BASE - 1;
constexpr int64_t LOCK_FILE_OFFSET = 0;
constexpr int64_t LOCK_FILE_LENGTH = int64_t{1} << 47;
// The last record byte of the largest table (header and record length at their 16-bit
// limits) and the lowest production-scheme byte lie inside the whole-file range.
static_assert(LOCK_RECORD_BASE + 0xFFFF + int64_t{DBF_MAX_RECORDS - 1} * 0xFFFF <
              LOCK_FILE_OFFSET + LOCK_FILE_LENGTH);
static_assert(LOCK_APPEND_OFFSET - DBF_MAX_RECORDS >= LOCK_FILE_OFFSET);

int file_lock(DiskFile* file, int64_t offset, int64_t length);
int file_unlock(DiskFile* file, int64_t offset, int64_t length);
// A shared lock (F_RDLCK) on a range, for readers that must see no writer at work. Waits
// as file_lock does: lock_tries attempts a second apart (-1 without end). 0, ENG_LOCKED
// when the attempts ran out or another handle of this process holds a lock over the range
// (at once: waiting cannot help), or -1 with the engine's error.
int file_read_lock(DiskFile* file, int64_t offset, int64_t length);
int file_read_unlock(DiskFile* file, int64_t offset, int64_t length);
// One attempt, no wait, at a one-byte mark on a descriptor: shared, or exclusive when
// `exclusive`. 0, or -1 when another process holds a conflicting lock. Every fcntl lock
// of the engine and the server goes through this file.
int file_try_mark(int fd, bool exclusive, int64_t offset);
// One attempt, no wait, at a write lock on the whole of a descriptor's file (every byte,
// as far as it may grow), or its release when `lock` is false. 0, or -1 with errno set
// (EACCES or EAGAIN: another process holds it).
int file_try_whole(int fd, bool lock);
// A one-byte lock owned by the open file description (not given up when
// another descriptor of the process closes the file), for the bytes of a file outside the
// tables that processes take turns on (the transaction log's leader, checkpoint, cut and
// names bytes): F_RDLCK, F_WRLCK or F_UNLCK, waiting for a holder when `wait`. 0 taken or
// given back, 1 another process holds a conflicting lock (only without `wait`), -1 with
// errno set when the system cannot take it.
int file_byte_lock(int fd, int64_t offset, short type, bool wait);
// Waits in the system for the table's whole-file lock range, at most `seconds`, so that a
// waiter gets it as soon as its holder lets go instead of at the end of a pause between
// tries; a wait also ends when *stop becomes non-zero (a signal handler sets it; the wait
// is interrupted by the signal). 1 when the process holds the range now (table_lock_file
// then takes it as its own at its first try), 0 when the time ran out or *stop was set,
// -1 when the wait cannot be made (another handle of this process holds a part of the
// range, which the system would not hold against it; the system saw a deadlock; no timer):
// the caller then waits table_lock_file's way. The time-out is a per-process POSIX timer
// on signal SIGRTMIN + 5, blocked outside the wait.
int table_wait_whole_file(Table* table, int seconds, const volatile sig_atomic_t* stop);
// The production-index bit of the table's header as it is on disk now, past any cached
// copy: 1 set, 0 clear, -1 when it cannot be read.
int table_production_on_disk(Table* table);
// The offset of record n's lock byte under the table's current lock scheme.
int64_t table_record_lock_offset(const Table* table, int32_t n);

int table_is_record_locked(const Table* table, int32_t n);
int table_is_append_locked(const Table* table);
int table_is_file_locked(const Table* table);
int table_indexes_locked(Table* table);

int table_lock_record(Table* table, int32_t n);
int table_lock_append(Table* table);
int table_lock_file(Table* table);
int table_lock_indexes(Table* table);
int table_lock_all(Table* table);
int memofile_lock_append(MemoFile* memo);

int table_unlock_records(Table* table);
int table_unlock_append(Table* table);
int table_unlock_file(Table* table);
int table_unlock_all(Table* table);
int table_unlock_indexes(Table* table);
int table_flush_unlock(Table* table);
int memofile_unlock_append(MemoFile* memo);
