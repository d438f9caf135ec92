// Byte-range locking between processes (POSIX advisory write locks).
//
// Ranges in the .dbf: record n at 0x40000000 + header length + (n-1) * record
// length (no production index; the one record whose byte would be the append byte
// takes 0x3FFFFFFF instead) or 0x7FFFFFFE - n (production index); append and header
// byte 0x7FFFFFFE; whole file every byte below 2^47, which holds every record byte of
// either scheme up to the largest table the format allows. Memo and index files lock
// their byte 0x7FFFFFFE.
#pragma once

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
