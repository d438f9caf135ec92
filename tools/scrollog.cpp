// scrollog: lists the server's transaction log (etc/vexalog.tts or any file of that format)
// one line per record, optionally with each record's data and optionally only the records
// whose transaction has not completed. The records are decoded by the server's own codec.
//
//   scrollog [-ri] transaction_log_file
//
// A record cut short at the end of the file (a write that did not complete) ends the
// listing with a note, as every reader of the log ignores it. Data longer than the data
// buffer is shown cut, with a note. A file that cannot be opened or read exits with 1.
// Modes are named "not completed" (pending), "completed" (0: a voided record, aborted or
// never committed, is completed too and shows Connection -1) and "replicated"; a memo
// record (SETMEMO, logged for a replica) shows its field name on a line of its own before
// its text; the record check that ends the data of an UPDATE, DELETE or RECALL is not shown.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "server/packet.h"
#include "server/base/tts_log.h"
#include "util/vexaerr.h"

namespace {

// Bytes of one record's data that are kept for display.
constexpr int32_t DATA_BUFFER = 65538;

struct Switches {
  bool data = false;        // -r: show record contents
  bool incomplete = false;  // -i: records of transactions not completed only
  const char* file = nullptr;
};

// The option word counts only with exactly two arguments whose first starts with '-':
// 'r' right after the '-', then 'i' right after the '-' or after the 'r'.
Switches read_switches(int argc, char** argv) {
  Switches s;
  if (argc == 3 && argv[1][0] == '-') {
    const char* o = argv[1] + 1;
    if (*o == 'r') {
      s.data = true;
      o++;
    }
    if (*o == 'i') s.incomplete = true;
    s.file = argv[2];
  } else {
    s.file = argv[1];
  }
  return s;
}

// Reads up to n bytes at offset: the count read (short at the end of the file), -1 on error.
ssize_t read_at(int fd, char* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, buf + done, n - done, offset + (off_t)done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += (size_t)got;
  }
  return (ssize_t)done;
}

// A voided record (aborted, or never committed) is completed without being applied: its
// Connection (-1) tells it apart, its mode is that of every completed record.
const char* mode_name(const LogRecord& r) {
  if (r.Mode > 0) return "not completed";
  if (r.Mode == 0) return "completed";
  return "replicated";
}

// The data of a memo record: the field name in the first 16 bytes, then the memo text.
bool is_memo_record(const LogRecord& r) {
  return r.Command == CMD_SETMEMO && r.Length >= TTS_ALIAS_SIZE;
}

void print_record(const LogRecord& r, int64_t next) {
  char command[64] = "";
  vexaCatProc_n(r.Command, command, sizeof command);
  const time_t when = (time_t)r.Time;
  char stamp[64];
  if (!ctime_r(&when, stamp)) std::snprintf(stamp, sizeof stamp, "?\n");
  std::printf(
      "Position:%lld ID:%d Mode:%s Connection:%d Pid:%ld Alias:%.*s Command:%s Recno:%ld "
      "Length:%ld Time:%s",
      (long long)next, (int)r.ID, mode_name(r), (int)r.Connection, (long)r.Pid,
      (int)strnlen(r.Alias, sizeof r.Alias), r.Alias, command, (long)r.Recno, (long)r.Length,
      stamp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage: scrollog [-ri] transaction_log_file\n");
    std::printf("   where r - show record contents\n");
    std::printf("         i - show incomplete transactions only\n");
    return 1;
  }
  const Switches sw = read_switches(argc, argv);
  const int fd = open(sw.file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Unable open file %s\n", sw.file);
    return 1;
  }
  int32_t replicated = 0;
  if (tts_read_header(fd, &replicated) != 0) {
    std::printf("%s is not a transaction log: it ends inside its header\n", sw.file);
    close(fd);
    return 1;
  }
  std::printf("Last replicated record position:%ld\n", (long)replicated);

  std::vector<char> data((size_t)DATA_BUFFER + 1);
  int64_t offset = TTS_HEADER_SIZE;
  int status = 0;
  for (;;) {
    unsigned char head[TTS_RECORD_SIZE];
    const ssize_t got = read_at(fd, reinterpret_cast<char*>(head), sizeof head, (off_t)offset);
    if (got < 0) {
      std::printf("Read error at position %lld: %s\n", (long long)offset, std::strerror(errno));
      status = 1;
      break;
    }
    if (got == 0) break;
    if (got < (ssize_t)sizeof head) {
      std::printf("Torn record at position %lld: the log ends inside its header\n",
                  (long long)offset);
      break;
    }
    LogRecord r;
    tts_decode(head, &r);
    if (r.Length < 0) {
      std::printf("Damaged record at position %lld: length %ld\n", (long long)offset,
                  (long)r.Length);
      break;
    }
    const int64_t next = offset + TTS_RECORD_SIZE + (int64_t)r.Length;
    // Only the buffer's worth is read; the rest of a longer record is passed over.
    const int32_t kept = r.Length < DATA_BUFFER ? r.Length : DATA_BUFFER;
    ssize_t n =
        kept > 0 ? read_at(fd, data.data(), (size_t)kept, (off_t)(offset + TTS_RECORD_SIZE)) : 0;
    if (n < 0) {
      std::printf("Read error at position %lld: %s\n", (long long)offset, std::strerror(errno));
      status = 1;
      break;
    }
    struct stat st;
    if (n < kept || (fstat(fd, &st) == 0 && (int64_t)st.st_size < next)) {
      std::printf("Torn record at position %lld: the log ends inside its %ld data bytes\n",
                  (long long)offset, (long)r.Length);
      break;
    }
    offset = next;
    if (sw.incomplete && r.Mode == TTS_MODE_COMPLETED) continue;
    print_record(r, next);
    if (sw.data) {
      data[(size_t)kept] = '\0';
      const char* shown = data.data();
      size_t room = (size_t)kept;
      if (is_memo_record(r)) {
        std::printf("Memo field:%.*s\n", (int)strnlen(shown, TTS_MEMO_BLOCK_AT), shown);
        shown += TTS_ALIAS_SIZE;
        room -= TTS_ALIAS_SIZE;
      }
      // The record check after the request's data is the server's, not the record's.
      if (kept == r.Length && tts_record_check(r.Command, shown, room, nullptr) != TtsCheck::kNone)
        room -= TTS_CHECK_SIZE;
      std::printf("|%.*s|\n", (int)strnlen(shown, room), shown);
      if (kept < r.Length)
        std::printf("Data cut: %ld of %ld bytes shown\n", (long)kept, (long)r.Length);
    }
  }
  close(fd);
  return status;
}
