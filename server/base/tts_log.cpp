// Codec of the transaction log etc/vexalog.tts. All integers little-endian.
//
// File header, 8 bytes at offset 0:
//   0  int32  offset of the first record the replica shipper has not examined (0: start at 8)
//   4  int32  reserved, 0
//
// Then records back to back: a 48-byte header followed by Length data bytes.
//   0  int16  Mode        > 0 pending (the writer's nesting level; 1 on the record of a
//                         memo text or a move held until its change is made, see
//                         tts_append_held), 0 completed (applied or voided), -1 replicated
//   2  int16  ID          the writer's transaction number (1 .. 32767, wraps to 1)
//   4  int32  Connection  the writer's slot; COMMIT writes the writer's pid here on the
//                         first record of the committing level: Connection == Pid marks
//                         that transaction committed; -1 on a voided record
//   8  int32  Pid         the writer's process id
//  12  char16 Alias       the table's alias, NUL-terminated
//  28  int32  Command     6 APPEND, 7 UPDATE, 16 DELETE, 17 RECALL; 51 SETMEMO on the
//                         completed records written for a replica; 15 CREATE, 36 DROP,
//                         50 EXCHANGE, 541 NEW_ALIAS on an alias move recorded for a
//                         replica (completed once made, its own commit mark and apply
//                         stamp; data: the CREATE request's data, or the new file name)
//  32  int32  Recno       the record number; for an APPEND 0 until its commit, then the
//                         first record number the append can land on (lets a replay
//                         recognise an append that already reached the table)
//  36  int32  TableNo     the writer's table handle (meaningful inside the writer only);
//                         on the record that carries the commit mark, once its level has
//                         been fully applied: the apply stamp, minus the log's length at
//                         that moment (orders the levels as they were applied)
//  40  int32  Length      data bytes after the header (the record image of APPEND/UPDATE;
//                         an UPDATE, DELETE or RECALL ends its data with the 12-byte
//                         record check, counted here: see tts_log.h)
//  44  int32  Time        time of the write, seconds since the epoch
//
// Writers append a whole record with one write under semaphore 3; Mode, Connection,
// Recno, the apply stamp and the record check change in place with pwrite. Where the log ends is kept in the
// status segment beside it (written by every append under the same semaphore), so an
// append need not ask the file. A record cut short at the end of the file (a write
// that did not complete) is not a record: readers stop before it. The file is cut back to
// its header when every record in it is done with (server/session/tts_cut.h), at start-up
// and while the server runs; a record never moves.
#include "server/base/tts_log.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/file_fault.h"
#include "proto/commands.h"
#include "proto/protocol.h"
#include "util/byteorder.h"

namespace {

// Reads exactly n bytes at offset: n, fewer at the end of the file, -1 on error.
ssize_t read_at(int fd, void* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got =
        pread(fd, static_cast<char*>(buf) + done, n - done, (off_t)(offset + (int64_t)done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += (size_t)got;
  }
  return (ssize_t)done;
}

int write_at(int fd, const void* buf, size_t n, int64_t offset) {
  if (file_fault_log_write(fd)) return -1;  // test builds: a chosen write fails
  size_t done = 0;
  while (done < n) {
    ssize_t put =
        pwrite(fd, static_cast<const char*>(buf) + done, n - done, (off_t)(offset + (int64_t)done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    done += (size_t)put;
  }
  return 0;
}

}  // namespace

void tts_encode(const LogRecord& r, unsigned char out[TTS_RECORD_SIZE]) {
  std::memset(out, 0, TTS_RECORD_SIZE);
  put_le16(out + 0, (uint16_t)r.Mode);
  put_le16(out + 2, (uint16_t)r.ID);
  put_le32(out + 4, (uint32_t)r.Connection);
  put_le32(out + 8, (uint32_t)r.Pid);
  std::memcpy(out + 12, r.Alias, TTS_ALIAS_SIZE - 1);  // byte 27 stays NUL
  put_le32(out + 28, (uint32_t)r.Command);
  put_le32(out + 32, (uint32_t)r.Recno);
  put_le32(out + 36, (uint32_t)r.TableNo);
  put_le32(out + 40, (uint32_t)r.Length);
  put_le32(out + 44, (uint32_t)r.Time);
}

void tts_decode(const unsigned char in[TTS_RECORD_SIZE], LogRecord* r) {
  r->Mode = (int16_t)get_le16(in + 0);
  r->ID = (int16_t)get_le16(in + 2);
  r->Connection = (int32_t)get_le32(in + 4);
  r->Pid = (int32_t)get_le32(in + 8);
  std::memcpy(r->Alias, in + 12, TTS_ALIAS_SIZE);
  r->Alias[TTS_ALIAS_SIZE - 1] = '\0';
  r->Command = (int32_t)get_le32(in + 28);
  r->Recno = (int32_t)get_le32(in + 32);
  r->TableNo = (int32_t)get_le32(in + 36);
  r->Length = (int32_t)get_le32(in + 40);
  r->Time = (int32_t)get_le32(in + 44);
}

bool tts_replayable(const LogRecord& r) {
  if (!command_is(r.Command, COMMAND_JOURNALLED)) return false;
  return r.Recno >= (command_is(r.Command, COMMAND_NAMES_RECORD) ? 1 : 0);
}

bool tts_move_command(int32_t command) { return command_is(command, COMMAND_MOVES_TABLE); }

bool tts_shippable_command(int32_t command) { return command_is(command, COMMAND_REPLICA_FORM); }

bool tts_checked_command(int32_t command) {
  return command_is(command, COMMAND_JOURNALLED | COMMAND_NAMES_RECORD);
}

uint64_t tts_record_hash(const char* bytes, size_t n) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < n; i++) hash = (hash ^ (unsigned char)bytes[i]) * 1099511628211ull;
  return hash;
}

std::string tts_blank_check() {
  std::string check(TTS_CHECK_TAG, 3);
  check += '?';
  check.append(8, '\0');
  return check;
}

TtsCheck tts_record_check(int32_t command, const char* data, size_t size, uint64_t* hash) {
  if (!tts_checked_command(command) || size < (size_t)TTS_CHECK_SIZE) return TtsCheck::kNone;
  const char* check = data + size - TTS_CHECK_SIZE;
  if (std::memcmp(check, TTS_CHECK_TAG, 3) != 0 || (check[3] != '?' && check[3] != '='))
    return TtsCheck::kNone;
  if (check[3] == '?') return TtsCheck::kUnknown;
  if (hash) *hash = get_le64(reinterpret_cast<const unsigned char*>(check) + 4);
  return TtsCheck::kKnown;
}

int tts_write_check(int fd, int64_t offset, int32_t length, uint64_t hash) {
  if (length < TTS_CHECK_SIZE) return -1;
  unsigned char check[TTS_CHECK_SIZE];
  std::memcpy(check, TTS_CHECK_TAG, 3);
  check[3] = '=';
  put_le32(check + 4, (uint32_t)hash);
  put_le32(check + 8, (uint32_t)(hash >> 32));
  return write_at(fd, check, sizeof check, offset + TTS_RECORD_SIZE + length - TTS_CHECK_SIZE);
}

namespace {

// The log's length: the shared end when it is known (a cut still owed there counts as
// made), else the file's.
int64_t log_length(int fd, const int32_t* shared_end) {
  const int32_t known = shared_end ? __atomic_load_n(shared_end, __ATOMIC_ACQUIRE) : 0;
  if (known >= TTS_HEADER_SIZE) return known;
  if (known <= -TTS_HEADER_SIZE) return -(int64_t)known;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// The offset a record may end at.
int64_t append_limit(bool move) {
  return move ? TTS_MAX_OFFSET : TTS_MAX_OFFSET - TTS_MOVE_RESERVE;
}

}  // namespace

bool tts_has_room(int fd, int32_t length, const int32_t* shared_end, bool move) {
  const int64_t end = log_length(fd, shared_end);
  return end >= 0 && end + TTS_RECORD_SIZE + (length > 0 ? length : 0) <= append_limit(move);
}

namespace {

// Cuts away what a failed append left past `offset`. 0 or -1 (errno set).
int cut_failed_append(int fd, int64_t offset) {
  if (file_fault_truncate(fd)) return -1;  // test builds: a chosen cut fails
  return ftruncate(fd, (off_t)offset) == 0 ? 0 : -1;
}

}  // namespace

int64_t tts_append(int fd, const LogRecord& r, const char* data, int32_t* shared_end, bool move) {
  // A cut owed by a failed append is made before anything is written after it.
  const int32_t known = shared_end ? __atomic_load_n(shared_end, __ATOMIC_ACQUIRE) : 0;
  if (known <= -TTS_HEADER_SIZE) {
    if (cut_failed_append(fd, -(int64_t)known) != 0) return -1;
    __atomic_store_n(shared_end, -known, __ATOMIC_RELEASE);
  }
  const int64_t offset = log_length(fd, shared_end);
  if (offset < 0) return -1;
  const int64_t length = r.Length > 0 ? r.Length : 0;
  if (offset + TTS_RECORD_SIZE + length > append_limit(move)) return -2;
  std::vector<unsigned char> buf((size_t)(TTS_RECORD_SIZE + length));
  tts_encode(r, buf.data());
  if (length > 0) std::memcpy(buf.data() + TTS_RECORD_SIZE, data, (size_t)length);
  if (write_at(fd, buf.data(), buf.size(), offset) != 0) {
    // Nothing of a failed record may stay for the readers to trip over, and nothing may
    // be appended after what it left: the log still ends where the record began. When
    // the cut fails, the shared end keeps that place as a cut still owed (negative),
    // which the next append makes before it writes, or it is refused too. errno stays
    // the write's.
    const int err = errno;
    const bool cut = cut_failed_append(fd, offset) == 0;
    if (shared_end)
      __atomic_store_n(shared_end, cut ? (int32_t)offset : -(int32_t)offset, __ATOMIC_RELEASE);
    errno = err;
    return -1;
  }
  if (shared_end)
    __atomic_store_n(shared_end, (int32_t)(offset + TTS_RECORD_SIZE + length), __ATOMIC_RELEASE);
  return offset;
}

int64_t tts_append_own_mark(int fd, LogRecord r, const char* data, int32_t* shared_end, bool stamp,
                            bool move) {
  r.Mode = TTS_MODE_COMPLETED;
  r.Connection = r.Pid;
  r.Time = (int32_t)time(nullptr);
  const int64_t offset = tts_append(fd, r, data, shared_end, move);
  if (offset <= 0 || !stamp) return offset;
  // Stamped with the log's length after it: a level applied before it was stamped lower,
  // one applied after it gets this stamp or a higher one.
  if (tts_stamp_applied(fd, offset, shared_end) == 0) return offset;
  const int err = errno;
  tts_write_int32(fd, offset, TTS_OFF_CONNECTION, TTS_VOID_CONNECTION);
  errno = err;
  return -1;
}

int64_t tts_append_held(int fd, LogRecord r, const char* data, int32_t* shared_end, bool move) {
  r.Mode = 1;
  r.Connection = r.Pid;
  r.Time = (int32_t)time(nullptr);
  return tts_append(fd, r, data, shared_end, move);
}

bool tts_is_held(const LogRecord& r) {
  return r.Mode > 0 && tts_is_commit_mark(r) &&
         (r.Command == CMD_SETMEMO || tts_move_command(r.Command));
}

int tts_release_held(int fd, int64_t offset, bool stamp, const int32_t* shared_end) {
  if (tts_write_mode(fd, offset, TTS_MODE_COMPLETED) != 0) return -1;
  if (stamp) tts_stamp_applied(fd, offset, shared_end);
  return 0;
}

int tts_void_held(int fd, int64_t offset) {
  if (tts_write_int32(fd, offset, TTS_OFF_CONNECTION, TTS_VOID_CONNECTION) != 0) return -1;
  return tts_write_mode(fd, offset, TTS_MODE_COMPLETED);
}

void tts_forget_end(int32_t* shared_end) {
  if (shared_end) __atomic_store_n(shared_end, 0, __ATOMIC_RELEASE);
}

int64_t read_tts_rec(int fd, int64_t offset, LogRecord* r, std::string* data, int64_t file_size) {
  unsigned char head[TTS_RECORD_SIZE];
  const ssize_t got = read_at(fd, head, sizeof head, offset);
  if (got < 0) return -1;
  if (got < (ssize_t)sizeof head) return 0;
  tts_decode(head, r);
  if (r->Length < 0) return 0;  // not a record: treat as the torn end of the log
  const int64_t next = offset + TTS_RECORD_SIZE + r->Length;
  // A length beyond the end of the file is a torn (or damaged) tail: nothing is allocated
  // for it.
  if (file_size < 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    file_size = st.st_size;
  }
  if (file_size < next) return 0;
  if (data) {
    data->assign((size_t)r->Length, '\0');
    const ssize_t n =
        r->Length > 0 ? read_at(fd, data->data(), (size_t)r->Length, offset + TTS_RECORD_SIZE) : 0;
    if (n < 0) return -1;
    if (n < r->Length) return 0;
  }
  return next;
}

int64_t read_tts_rec_sized(int fd, int64_t offset, int32_t length, LogRecord* r,
                           std::string* data) {
  if (length < 0 || !data) return read_tts_rec(fd, offset, r, data);
  // Header and data with one read: the record is this process's own, whose length it
  // knows, so no look at the file's length is needed to bound the data.
  unsigned char head[TTS_RECORD_SIZE];
  data->assign((size_t)length, '\0');
  struct iovec iov[2] = {{head, sizeof head}, {data->data(), (size_t)length}};
  const size_t want = sizeof head + (size_t)length;
  ssize_t got;
  while ((got = preadv(fd, iov, length > 0 ? 2 : 1, (off_t)offset)) < 0 && errno == EINTR) {
  }
  if (got != (ssize_t)want)
    return read_tts_rec(fd, offset, r, data);  // short: the careful way decides
  tts_decode(head, r);
  if (r->Length != length) return read_tts_rec(fd, offset, r, data);
  return offset + TTS_RECORD_SIZE + length;
}

int tts_write_mode(int fd, int64_t offset, int16_t mode) {
  unsigned char b[2];
  put_le16(b, (uint16_t)mode);
  return write_at(fd, b, sizeof b, offset + TTS_OFF_MODE);
}

int tts_write_int32(int fd, int64_t offset, int field_offset, int32_t value) {
  unsigned char b[4];
  put_le32(b, (uint32_t)value);
  return write_at(fd, b, sizeof b, offset + field_offset);
}

int tts_read_header(int fd, int32_t* offset) {
  unsigned char b[TTS_HEADER_SIZE];
  if (read_at(fd, b, sizeof b, 0) != (ssize_t)sizeof b) return -1;
  *offset = (int32_t)get_le32(b);
  return 0;
}

int write_tts_header(int fd, int32_t offset) {
  unsigned char b[4];
  put_le32(b, (uint32_t)offset);
  return write_at(fd, b, sizeof b, 0);
}

int tts_stamp_applied(int fd, int64_t offset, const int32_t* shared_end) {
  const int64_t length = log_length(fd, shared_end);
  if (length < 0 || length > TTS_MAX_OFFSET) return -1;
  return tts_write_int32(fd, offset, TTS_OFF_TABLENO, -(int32_t)length);
}

int64_t tts_completed_until(int fd, int64_t from, int64_t end) {
  std::vector<unsigned char> buf(64 * 1024);
  int64_t pos = from;
  while (pos < end) {
    const size_t want = (size_t)std::min<int64_t>((int64_t)buf.size(), end - pos);
    const ssize_t got = read_at(fd, buf.data(), want, pos);
    if (got < 0) return -1;
    if (got < TTS_RECORD_SIZE) return pos;  // cut short
    // The headers that lie whole in what was read; a record's data is stepped over.
    int64_t at = 0;
    while (at + TTS_RECORD_SIZE <= got) {
      LogRecord r{};
      tts_decode(buf.data() + at, &r);
      const int64_t next = pos + at + TTS_RECORD_SIZE + (int64_t)r.Length;
      if (r.Length < 0 || next > end || r.Mode > 0) return pos + at;
      at = next - pos;
    }
    pos += at;
  }
  return end;
}
