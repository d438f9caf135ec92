// The transaction log etc/vexalog.tts: codec and file primitives shared by the
// transactions of a connection, the start-up rollforward and the replica shipper.
// The layout is described field by field at the top of tts_log.cpp.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* TTS_FILE_PATH = "etc/vexalog.tts";
// Where the records of a committed transaction that cannot be applied are set aside (the
// rollforward's set_level_aside): a header and records as in the log.
constexpr const char* TTS_ASIDE_PATH = "etc/vexalog.aside";
constexpr int TTS_HEADER_SIZE = 8;
constexpr int TTS_RECORD_SIZE = 48;
constexpr int TTS_ALIAS_SIZE = 16;
// A memo text's record (SETMEMO): data = the field name NUL-padded to TTS_MEMO_BLOCK_AT
// bytes, the memo block the primary wrote the text at (int32, 0 when not known), then the
// text; the first TTS_ALIAS_SIZE bytes together.
constexpr int TTS_MEMO_BLOCK_AT = 12;
// Offsets in the log are 32-bit: a record must end at or below this offset.
constexpr int64_t TTS_MAX_OFFSET = 0x7FFFFFFF;
// The last bytes of that range are kept for the records of alias moves (tts_append with
// `move`): the records of transactions and memo texts end at or below
// TTS_MAX_OFFSET - TTS_MOVE_RESERVE. Moves are made one at a time (under the names lock),
// so a move that found room for its record before it acted still finds it afterwards,
// whatever was appended meanwhile, as long as its record is no longer than the reserve.
constexpr int64_t TTS_MOVE_RESERVE = 1024 * 1024;

// Mode values of a LogRecord.
constexpr int16_t TTS_MODE_COMPLETED = 0;
constexpr int16_t TTS_MODE_REPLICATED = -1;

// `Connection` of a voided record (aborted, or never committed): such a record is never
// applied or shipped, whoever reuses its process id and ID later.
constexpr int32_t TTS_VOID_CONNECTION = -1;

// Field offsets inside a record header (for the in-place patches).
constexpr int TTS_OFF_MODE = 0;
constexpr int TTS_OFF_CONNECTION = 4;
constexpr int TTS_OFF_RECNO = 32;
constexpr int TTS_OFF_TABLENO = 36;

// One record header in host form.
struct LogRecord {
  int16_t Mode;        // > 0 pending (nesting level), 0 completed, -1 replicated
  int16_t ID;          // the writer's transaction number
  int32_t Connection;  // writer's slot; equals Pid on the record that carries the commit mark
  int32_t Pid;         // writer's process id
  char Alias[TTS_ALIAS_SIZE];  // NUL-terminated
  int32_t Command;             // 6, 7, 16, 17 or 51 (SETMEMO); 15, 36, 50, 541 for a move
  int32_t Recno;
  int32_t TableNo;  // writer's table handle
  int32_t Length;   // data bytes after the header
  int32_t Time;     // seconds since the epoch
};

// The apply stamp of a level: written into the TableNo of the record that carries the
// commit mark once every write of the level is applied (with use_fsync right after the
// apply, while the records wait for a checkpoint; else just before the mark is
// completed), as minus the log's length at that moment. A pending mark that carries a
// stamp belongs to a fully applied level. A level applied after another one was stamped gets a
// stamp at least as large, and one whose writes were logged after another level was applied a
// larger one; levels of one process with equal stamps were applied innermost (latest mark) first.
inline bool tts_has_apply_stamp(const LogRecord& r) { return r.TableNo < 0; }
inline int64_t tts_apply_stamp(const LogRecord& r) { return -(int64_t)r.TableNo; }
// Stamps the level whose commit mark is at `offset` as applied now (the log's length
// taken from `shared_end` when known, see tts_append). 0 or -1.
int tts_stamp_applied(int fd, int64_t offset, const int32_t* shared_end = nullptr);

// A record is pending and carries its transaction's commit mark.
inline bool tts_is_commit_mark(const LogRecord& r) { return r.Connection == r.Pid && r.Pid > 0; }

// Whether a pending record can be run again as it stands: the code of a journalled write
// (COMMAND_JOURNALLED in the command registry: APPEND, UPDATE, DELETE, RECALL) and a record
// number that write can carry (an APPEND's landing place is 0 or a record number; the
// others name a record, COMMAND_NAMES_RECORD). Anything else is damage: such a
// record is refused, never run.
bool tts_replayable(const LogRecord& r);

// Whether a record carries an alias move (COMMAND_MOVES_TABLE: CREATE, DROP, EXCHANGE,
// NEW_ALIAS under their own command codes): its own commit mark, completed when written or
// once its move is made (held until then, tts_append_held), never run again by a
// rollforward, shipped to a replica in its place among the committed writes.
bool tts_move_command(int32_t command);

// Whether a completed record carries a write a replica can take (COMMAND_REPLICA_FORM: the
// four plain writes, a memo text (SETMEMO) or an alias move).
bool tts_shippable_command(int32_t command);

// The record check: a logged UPDATE, DELETE or RECALL ends its data (after the request's
// data, Length counting it) with TTS_CHECK_SIZE bytes that say what the record held just
// before the write: a 4-byte tag (TTS_CHECK_TAG, then '?' while not known, '=' once
// known) and the 64-bit hash (tts_record_hash, little-endian) of the record's bytes. The
// journal writes it not known; the write's apply (the commit, or the rollforward) fills it
// in from the record it reads under its lock, before it changes the record, and never
// again. A replica compares it with its own record and refuses a write whose record is
// another (renumbered, changed outside the log, or changed on the replica). Records logged
// without it (an earlier version's) carry none and are checked against nothing.
constexpr int TTS_CHECK_SIZE = 12;
constexpr const char TTS_CHECK_TAG[] = "\xFFRC";  // then '?' or '='

enum class TtsCheck { kNone, kUnknown, kKnown };

// Whether a write of `command` carries the record check: a journalled write that names a
// record.
bool tts_checked_command(int32_t command);
// The hash of a record's bytes that the check holds.
uint64_t tts_record_hash(const char* bytes, size_t n);
// A not-known check, to be appended to the request's data by the journal.
std::string tts_blank_check();
// The check at the end of `size` bytes of a record's data (`command` its write), its hash
// in *hash when known; the request's own data are the first size - TTS_CHECK_SIZE bytes
// when there is one.
TtsCheck tts_record_check(int32_t command, const char* data, size_t size, uint64_t* hash);
// Fills in the check of the record at `offset` whose data are `length` bytes long. 0 or -1.
int tts_write_check(int fd, int64_t offset, int32_t length, uint64_t hash);

void tts_encode(const LogRecord& r, unsigned char out[TTS_RECORD_SIZE]);
void tts_decode(const unsigned char in[TTS_RECORD_SIZE], LogRecord* r);

// Appends header and data with one write at the end of the file (the caller holds the
// log's append semaphore). Returns the record's offset; -1 on failure; -2 when the log is
// full: the record would pass TTS_MAX_OFFSET - TTS_MOVE_RESERVE (TTS_MAX_OFFSET for the
// record of an alias move, `move`). `shared_end`, when given, is where every appending
// process keeps the log's length (the status segment): the append starts there when it
// is known (not 0), else at the file's length, and leaves the new length there. A failed
// append leaves no part of its record behind and the log's end where it was: what it
// wrote is cut away again, and when that cut fails too the shared end holds the place as
// a cut still owed (minus the offset), which the next append makes before it writes
// anything (or fails, -1, itself): no record is ever appended behind a torn one. Every
// process that appends to the log while others do passes it.
int64_t tts_append(int fd, const LogRecord& r, const char* data, int32_t* shared_end,
                   bool move = false);
// Whether a record of `length` data bytes would fit (tts_append would not answer -2);
// the caller holds the log's append semaphore. False when the length cannot be told.
bool tts_has_room(int fd, int32_t length, const int32_t* shared_end, bool move = false);
// Appends a record that is complete when written and is its own commit mark (DROP's move,
// whose move cannot fail once recorded): Mode completed, Connection = Pid, Time now; with
// `stamp`, its apply stamp too (a record whose stamp cannot be written is voided and -1
// returned). The caller fills the rest (Pid, ID, Alias, Command, ...) and holds the log's
// append semaphore. The record's offset, or what tts_append returns.
int64_t tts_append_own_mark(int fd, LogRecord r, const char* data, int32_t* shared_end, bool stamp,
                            bool move = false);
// A record held back for a change that is about to be made (a memo text, an alias move
// for a replica): appended before the change, so that a log that cannot take it refuses
// the change with nothing made, and released once the change is made. While held it is a
// pending record that carries its own commit mark (Mode 1, Connection = Pid) and a move's
// or a memo text's command: the shipper waits for it, checkpoints and cuts pass it by, and
// a rollforward (at a start, or finishing its ended writer) voids it, as its change may not
// have been made. Released, it is the completed record of tts_append_own_mark: the release
// changes one byte (Mode), so a reader sees it held or released, never anything between.
// The caller fills Pid, ID, Alias, Command, Recno, TableNo (not negative) and Length, and
// holds the log's append semaphore for the append. The offset, or what tts_append returns.
int64_t tts_append_held(int fd, LogRecord r, const char* data, int32_t* shared_end,
                        bool move = false);
// Whether a record is a held one (see tts_append_held).
bool tts_is_held(const LogRecord& r);
// Releases the held record at `offset`: completed, then (with `stamp`) stamped applied.
// 0, or -1 when it stays held (its Mode could not be written). A stamp that cannot be
// written leaves the record released and unstamped: it ships at its own place.
int tts_release_held(int fd, int64_t offset, bool stamp, const int32_t* shared_end);
// Voids the held record at `offset` (its change was not made): Connection -1, then Mode
// completed. 0 or -1.
int tts_void_held(int fd, int64_t offset);

// The offset of the first record at or after `from` (a record's offset) that is still
// pending, or cut short, in the log up to `end`; `end` when every record there is
// completed or replicated; -1 on a read error. Reads the headers in large pieces and never
// a record's data.
int64_t tts_completed_until(int fd, int64_t from, int64_t end);
// The log's length is not known any more (the file was cut): the next append asks the
// file. Does nothing with a null pointer.
void tts_forget_end(int32_t* shared_end);

// Reads the record at `offset`: header into *r, data into *data (when not null).
// Returns the offset after the record; 0 at the end of the file or when the record there
// is incomplete (a torn tail is ignored by every reader); -1 on a read error. A caller
// that knows the file's length (`file_size` >= 0: a pass over the log up to the length it
// had when the pass began) passes it, and the record must end within it; otherwise the
// file is asked.
int64_t read_tts_rec(int fd, int64_t offset, LogRecord* r, std::string* data,
                     int64_t file_size = -1);

// The same for a record whose data length the caller knows (its own, as it wrote it):
// header and data with one read. A record that turns out shorter or of another length is
// read as read_tts_rec reads it.
int64_t read_tts_rec_sized(int fd, int64_t offset, int32_t length, LogRecord* r, std::string* data);

// In-place patches at explicit offsets (never the file position). 0 or -1.
int tts_write_mode(int fd, int64_t offset, int16_t mode);
int tts_write_int32(int fd, int64_t offset, int field_offset, int32_t value);

// The header's first word: the offset the replica shipper examines next (0 = start).
int tts_read_header(int fd, int32_t* offset);
int write_tts_header(int fd, int32_t offset);
