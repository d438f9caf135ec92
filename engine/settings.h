// One EngineSettings block per process (per server worker): switches, sizes,
// the open tables, the sticky error state, scratch buffers and item pools.
//
// Error protocol: a negative ErrorCode stored in `error` is sticky. Every
// engine entry returns at once (-1, null or 0) while it is negative, until the
// caller clears it with engine_set_error(settings, 0). Small positive values are
// conditions returned by operations; only 60 and 70 are also stored in `error`,
// and they are not sticky.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/cache_state.h"
#include "util/list.h"
#include "util/vexaerr_codes.h"

typedef int32_t ErrorCode;

// Conditions (ENG_EOF, ENG_AFTER, ...) and the engine's own error codes (ERR_READ,
// ERR_INDEX_FILE, ...) come from the error registry.

struct EngineSettings;
struct Table;

// Default of EngineSettings::memo_lock_tries: attempts, a second apart.
constexpr int32_t ENG_MEMO_LOCK_TRIES = 30;

// A pool of equal-size zeroed items. A chunk is its ListNode followed by its items.
struct MemPool {
  ListNode link;          // place in the process-wide list of pools in use
  ListHead chunks;        // memory chunks allocated for it
  ListHead free;          // items not in use (a free item's ListNode links it)
  EngineSettings* owner;  // whose allocation routine allocates the chunks (may be null)
  int32_t first_count;    // items in the first chunk
  int32_t item_size;      // bytes per item, at least sizeof(ListNode)
  int32_t more_count;     // items in each later chunk
  int32_t users;          // users sharing the pool; -1 for a private pool
};

// A file that file_create made itself (safety on: created exclusively), by its identity.
struct EngineMadeFile {
  uint64_t device;
  uint64_t inode;
};
constexpr int ENG_MADE_FILES = 8;

struct EngineSettings {
  ListHead tables;  // open Tables, in the order they were opened
  int32_t dup_action;
  char date_picture[20];
  int32_t cache_block_size;
  int32_t sort_memory;
  int32_t sort_buffer_size;
  int32_t buffer_size;
  int32_t memo_block_size;  // used as 16 bits
  int32_t memo_expr_length;
  int32_t block_pool_more;
  int32_t table_pool_more;
  int32_t index_pool_more;
  int32_t tag_pool_more;
  int32_t table_pool_first;
  int32_t block_pool_first;
  int32_t index_pool_first;
  int32_t tag_pool_first;
  int32_t cache_memory;
  int32_t open_production_index;
  int32_t report_create;
  int32_t exclusive;
  int32_t flush_each_write;
  int32_t report_expr;
  int32_t report_field_name;
  int32_t report_read;
  int32_t report_open;
  int32_t data_cache_mode;
  int32_t lock_on_read;
  int32_t read_only;
  int32_t safety;
  int32_t report_skip;
  int32_t report_tag_name;
  int32_t lock_tries;  // -1 retries without end, 0 counts as 1
  // Attempts at a memo file's append lock when lock_tries is -1. The append lock is
  // held only while blocks are taken, so a longer wait means its holder is stuck:
  // the wait is bounded even where every other lock waits without end.
  int32_t memo_lock_tries;
  MemPool* index_pool;
  MemPool* table_pool;
  MemPool* tag_pool;
  MemPool* calc_pool;
  ListHead calculations;
  ErrorCode error;
  char* field_text_buffer;
  uint32_t field_text_size;
  void* value_stack;
  uint32_t value_stack_size;
  char* compile_buffer;
  uint32_t compile_buffer_size;
  int32_t check_index_blocks;
  // A record write of a shared table whose keys move writes the change to the index files
  // under their rebuild mark and takes the mark off once the record is written: a process
  // stopped in between leaves an index that every later open refuses, never keys out of
  // step with their records. Off for writes that something else finishes after a stop
  // (the server's writes from its transaction log). On by default.
  int32_t mark_key_changes;
  int32_t cache_mode;
  BlockCacheState cache;
  int32_t op_bits;
  uint8_t saved_key[248];
  // What lies behind `error`, for messages: the system's errno when a system
  // call failed (0 otherwise) and the name the failure concerns (a file, a
  // field), cut to fit.
  int32_t error_errno;
  char error_subject[256];
  // The system's errno when the last error was recorded through engine_error (whatever
  // the error's cause); never cleared, so it may be older than the current error. The
  // server reports it beside a failed reply's code.
  int32_t last_errno;
  // The files file_create made exclusively since the caller last set made_count to 0 (the
  // first ENG_MADE_FILES of them): a create that fails half-way removes these, and no
  // file that another process made under one of its names meanwhile.
  EngineMadeFile made_files[ENG_MADE_FILES];
  int32_t made_count;
};

// Bits of EngineSettings::op_bits.
enum : int32_t {
  ENG_OP_GOTO = 0x01,
  ENG_OP_SKIP_RECORD = 0x02,
  ENG_OP_SKIP_TAG = 0x04,
  ENG_OP_SEEK = 0x08,
  ENG_OP_APPEND = 0x10,
  ENG_OP_WRITE = 0x20,
  ENG_OP_REBUILD = 0x40,
  ENG_OP_CACHE_START = 0x80,
};

void settings_init(EngineSettings* settings);
ErrorCode settings_release(EngineSettings* settings);
int settings_close_all(EngineSettings* settings);
int settings_commit_all(EngineSettings* settings);
Table* table_by_alias(EngineSettings* settings, const char* alias);

ErrorCode engine_get_error(const EngineSettings* settings);
ErrorCode engine_set_error(EngineSettings* settings, ErrorCode code);
ErrorCode engine_error(EngineSettings* settings, ErrorCode code, const char* text);
// Records a failed system call: as engine_error, and keeps errno as the cause.
ErrorCode engine_system_error(EngineSettings* settings, ErrorCode code, const char* text);
// Records the quiet conditions 60 and 70 with the system's cause.
ErrorCode engine_quiet_error(EngineSettings* settings, ErrorCode condition, const char* text);
// The error table's text for an engine code or condition (60, 70, ... as the
// server reports them); null when the code has none (0, -1, unknown codes).
const char* engine_error_text(ErrorCode code);
// The whole story of the current error for a message: the table's text, then
// the subject and the system's error where there is one, e.g.
// "Could not open file, check permissions or file is corrupted (t.dbf: No such file or directory)".
// Writes into `buffer` (always terminated) and returns it; empty without an error.
const char* engine_error_describe(const EngineSettings* settings, char* buffer, size_t size);
// True while a sticky error is pending (null settings count as failed).
bool engine_failed(const EngineSettings* settings);

MemPool* pool_get(EngineSettings* settings, int32_t first_count, int32_t item_size,
                  int32_t more_count, int private_flag);
void* pool_alloc(MemPool* pool, EngineSettings* settings);
void* pool_alloc_quiet(MemPool* pool);
void pool_free(MemPool* pool, void* item);
void pool_release(MemPool* pool);

void* mem_alloc(size_t size);
void* mem_alloc_retry(EngineSettings* settings, size_t size);
void* mem_alloc_checked(EngineSettings* settings, size_t size);
int buffer_reserve(EngineSettings* settings, char** buffer, uint32_t* size, uint32_t wanted);
int buffer_reserve(EngineSettings* settings, void** buffer, uint32_t* size, uint32_t wanted);
void mem_free(void* pointer);
