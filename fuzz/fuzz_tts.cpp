// The transaction-log reader: the input is etc/vexalog.tts; its header and every record
// are read as the rollforward and the replica shipper walk it, and the in-place patches
// are applied to the records found.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_common.h"
#include "server/base/tts_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_path("vexalog.tts");
  fuzz::put_file(path, data, size, false);
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) std::abort();
  int32_t start = 0;
  (void)tts_read_header(fd, &start);
  LogRecord rec{};
  std::string body;
  int records = 0;
  for (int64_t pos = TTS_HEADER_SIZE, next;
       records < 10000 && (next = read_tts_rec(fd, pos, &rec, &body)) > 0; pos = next, records++) {
    if (next <= pos || static_cast<int64_t>(body.size()) != rec.Length)
      std::abort();  // the reader must move forward and deliver what the header says
    if (tts_is_commit_mark(rec))
      (void)tts_write_mode(fd, pos, TTS_MODE_COMPLETED);
    else
      (void)tts_write_int32(fd, pos, TTS_OFF_RECNO, rec.Recno);
  }
  if (start > 0) (void)read_tts_rec(fd, start, &rec, nullptr);
  (void)write_tts_header(fd, start);
  close(fd);
  return 0;
}
