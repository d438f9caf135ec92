// DiskFile: the engine's handle of one open file (data, memo, index or
// temporary), sequential buffered reader/writer, file names and temporary files.
//
// All offsets are 64-bit. No operation here closes a descriptor of an open file
// except file_close: closing any descriptor of a file drops every POSIX record
// lock the process holds on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/list.h"
#include "engine/prefetch.h"
#include "engine/settings.h"

struct DiskFile {
  ListNode link;          // place in the block cache's list of cached files
  int32_t cache_base;     // -1 while unassigned
  int64_t cached_length;  // -1 unknown (64-bit: files may pass 2 GB)
  int8_t cache_kind;      // 0 none, 1 data, 2 index, 3 memo or temporary
  int8_t write_behind;
  int32_t cached;  // non-zero while I/O goes through the block cache
  char* name;      // path the file was opened or created with
  EngineSettings* settings;
  int32_t fd;         // -1 when closed
  int8_t temporary;   // removed when closed
  int8_t exclusive;   // copy of settings->exclusive at open: never locked
  int8_t read_only;   // every write and length change is -930
  int8_t name_owned;  // `name` is a private copy freed at close
  int8_t write_mode;
  int8_t really_open;    // 1 once the file exists on disk with a descriptor
  int8_t cache_trusted;  // the block cache may serve this shared file's blocks
  int64_t reserved_end;  // space up to here was set aside by file_reserve (0: none known)
  char* held;            // appends held back (file_hold_appends), null: none
  int32_t held_size;     // bytes `held` can take
  int32_t held_used;     // bytes held, to be written at `held_at`
  int64_t held_at;
  int8_t unsynced;  // written or resized through this handle since its last sync
  // A file held alone (exclusive, not temporary) is read through a shared mapping of it:
  // a read is a copy, no system call; so is a write that lies wholly below the file's
  // end (writable mapping of a file open for writing). `map_known` bytes of the file are
  // known to exist (our own writes and length changes keep it; -1 or short: ask fstat).
  char* map_base;    // null: not mapped
  int64_t map_size;  // bytes of address space mapped (may pass the file's end)
  int64_t map_known;
  int8_t map_refused;  // mmap failed once: every read goes to the system
  int32_t map_slot;    // the mapping's guard against faults (header_map.h)
  // A shared file read through a read-only shared mapping all the same (set by its owner,
  // for index files, whose pages every walk reads): a read is a copy that shows every
  // other process's write at once; a file cut by another process faults into the guard,
  // and from then on it is read with pread. Its writes go to the system as before.
  int8_t map_reads;
};

struct SeqReader {
  DiskFile* file;
  int64_t offset;     // file offset of the next system read
  char* buffer;       // null: every read goes to file_read_some
  int32_t next_read;  // bytes of the next system read
  int32_t buffer_size;
  int32_t filled;  // bytes the last system read delivered
  int32_t left;    // bytes of `filled` not yet handed out
};

struct SeqWriter {
  DiskFile* file;
  int64_t offset;  // file offset where the buffer's contents go
  char* buffer;    // null: every write goes to file_write at once
  int32_t buffer_size;
  int32_t chunk;  // bytes the current buffer load may hold
  int32_t room;   // bytes of `chunk` still free
};

// Longest path the engine keeps for a file (longer paths are refused, never cut).
constexpr size_t ENG_PATH_MAX = 1024;
// Sequential buffer sizes are clamped to this range, in multiples of 1024.
constexpr int32_t ENG_SEQ_MIN = 1024;
constexpr int32_t ENG_SEQ_MAX = 64512;

int file_open(DiskFile* file, EngineSettings* settings, const char* path, int keep_copy);
int file_create(DiskFile* file, EngineSettings* settings, const char* path, int keep_copy);
int file_close(DiskFile* file);
int file_is_open(const DiskFile* file);
int64_t file_length(DiskFile* file);
int file_set_length(DiskFile* file, int64_t length);
int file_read(DiskFile* file, int64_t offset, void* buffer, size_t count);
size_t file_read_some(DiskFile* file, int64_t offset, void* buffer, size_t count);
// Whether reads of the file are copies out of its mapping (held alone, or `map_reads`),
// with no system call, as long as the mapping holds.
bool file_reads_mapped(const DiskFile* file);
// Asks for the `count` bytes at `offset` ahead of a read of them that follows soon, when
// they lie in the file's mapping (nothing otherwise; an ask never faults).
inline void file_prefetch(const DiskFile* file, int64_t offset, size_t count) {
  if (file->map_base == nullptr || offset < 0 || count == 0 ||
      offset + static_cast<int64_t>(count) > file->map_size)
    return;
  const char* first = file->map_base + offset;
  for (const char* at = first; at < first + count; at += 64) prefetch_line(at);
  prefetch_line(first + count - 1);
}
int file_write(DiskFile* file, int64_t offset, const void* data, size_t count);
// Sets aside the disk space for writes of `length` bytes at `offset` (beyond the end of
// the file without changing its length), so that a change that will need the space fails
// before it starts rather than halfway through. 0; -1 with ERR_WRITE recorded when the
// disk is full; 0 where the file system cannot set space aside. Space is set aside a
// little ahead of what is asked for (never more than 1 MiB, or than an eighth of the
// file's end, beyond it), so that a run of appends asks the system once per stretch; when
// the disk has no room for that, exactly the bytes asked for are tried.
int file_reserve(DiskFile* file, int64_t offset, int64_t length);
// Lets appends to a file that no other process uses (an exclusive table's data file)
// gather in a buffer of `size` bytes instead of one write each. 0 or -1 (no memory).
int file_hold_appends(DiskFile* file, int32_t size);
// Writes bytes that continue the file (an appended record): held back while the file
// holds appends and the run fits the buffer, else written at once. Every other
// operation on the file (a read, its length, another write, a cut, flush, commit,
// close) writes the held run first, so nothing but a crash can tell it was held.
int file_append(DiskFile* file, int64_t offset, const void* data, size_t count);
// Writes the held run now. 0, or -1 with ERR_WRITE recorded.
int file_write_held(DiskFile* file);
int file_flush(DiskFile* file, int drop);
// Writes the file back and forces it to disk (fdatasync), whether or not it changed.
int file_commit(DiskFile* file);
// Writes the file back and forces it to disk only when it was written or resized through
// this handle since its last sync: a file that did not change costs no sync. 1 when it
// was synced, 0 when there was nothing to sync, -1 on failure (ERR_WRITE recorded; the
// file stays marked, so the next call tries again).
int file_sync_written(DiskFile* file);
// Gives a file that replaces or accompanies another the other's owner, group
// and permission bits. With `required`, an owner or group that cannot be kept
// (only root may give a file away) is error -20 and the mode is left alone;
// otherwise the file keeps what it can. 0 or -20.
int file_take_owner(DiskFile* file, const DiskFile* like, int required);
// Gives the complete file `fresh`, about to replace the file at `old_path` by a rename,
// the old file's owner, group and permission bits, so that the replacement is used by
// whoever used the old file (a file that is new keeps what it was given). What only root
// may change is kept as far as it can be.
void file_take_owner_of_old(const char* fresh, const char* old_path);
void file_refresh(DiskFile* file);

// A given buffer must hold seq_buffer_size(buffer_size) bytes.
void seq_reader_init(SeqReader* reader, DiskFile* file, int64_t offset, char* buffer,
                     int32_t buffer_size);
int seq_read(SeqReader* reader, void* destination, size_t count);
size_t seq_read_some(SeqReader* reader, void* destination, size_t count);
void seq_writer_init(SeqWriter* writer, DiskFile* file, int64_t offset, char* buffer,
                     int32_t buffer_size);
int seq_write(SeqWriter* writer, const void* data, size_t count);
int seq_write_fill(SeqWriter* writer, size_t count, char byte);
int seq_writer_flush(SeqWriter* writer);
// Clamps a requested sequential buffer size into [1024, 64512], multiples of 1024.
int32_t seq_buffer_size(int32_t requested);

// Returns 0, or -1 when the result would not fit in `size` (path left unchanged).
int file_set_extension(char* path, size_t size, const char* extension, int force);
// Copies the part, cut to size - 1 characters; returns -1 when it was cut.
int file_name_part(char* destination, size_t size, const char* path, int keep_directory,
                   int keep_extension);
// Lower-cases only the file's own name, never the directories of the path, into
// `destination`; -1 when it does not fit.
int file_name_lower(char* destination, size_t size, const char* path);
int file_remove(const char* path);

// The files of the table at `path`, named the one way every user of a table names them:
// the data file is the path with the extension "dbf" unless it has one, the memo and the
// index file are the data file's name with "fpt" and "cdx" forced. With `created` they are
// named as table_create makes them: the file's own name lower-cased, as file_create
// does. A path whose file name holds upper-case letters therefore names other files when
// created than when opened (opening looks for exactly the name given).
struct TableFileNames {
  char data[ENG_PATH_MAX];
  char memo[ENG_PATH_MAX];
  char index[ENG_PATH_MAX];
};
// 0, or -1 when a name does not fit.
int table_file_names(const char* path, int created, TableFileNames* out);
// Whether the table's files are created under the names they are opened by.
int table_names_created_as_opened(const char* path);
// Forces a file's or a directory's contents (for a directory: its entries, so a rename in
// it lasts) to the disk, the path taken as given. 0, or -1 with errno.
int file_sync_path(const char* path);
size_t bounded_copy(char* destination, const char* source, size_t size);

// Creates a fresh private temporary file "tempNNNNN_PID.tmp" in the current
// directory, or in `directory` when given (O_EXCL, mode 0600). `name_buffer`
// (at least ENG_PATH_MAX bytes) receives the name when given.
int temp_file_create(DiskFile* file, EngineSettings* settings, char* name_buffer,
                     int register_flag);
int temp_file_create_in(DiskFile* file, EngineSettings* settings, const char* directory,
                        char* name_buffer, int register_flag);
// Every temporary file made on disk is remembered until it is removed (closed with
// `register_flag`) or given up with temp_name_forget (removed or renamed by its caller).
void temp_name_forget(const char* name);
// Removes the temporary files of this process that are still on disk; safe in a signal
// handler (the tools call it from theirs).
void temp_files_remove_own();
// Removes the temporary files "tempNNNN_PID.tmp" in `directory` (null: the current one)
// whose process no longer runs. Returns how many went.
int temp_files_sweep(const char* directory);
void wait_next_second();
