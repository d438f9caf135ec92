// The rollforward: the input is etc/vexalog.tts as a crashed server left it. The replay runs
// as the rollforward process runs it after its login: the committed levels are re-applied to
// the home's tables (appends, updates, memo writes, deletes), their marks completed, what
// never committed voided and a torn tail cut. The home is restored before every input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_home.h"
#include "server/packet.h"
#include "server/session/connection.h"
#include "server/session/dispatch.h"
#include "server/session/rollforward.h"
#include "server/base/tts_log.h"

namespace {

using namespace fuzz::home;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  restore_home();
  log_in("Rollforward", true);
  fuzz::put_file("etc/vexalog.tts", data, size, false);
  const int fd = open("etc/vexalog.tts", O_RDWR);
  if (fd < 0) std::abort();
  conn.tts_fd = fd;
  conn.tts_depth = 0;
  (void)rollforward_replay(fd);
  // What the replay left must read as a log again, from its header on.
  int32_t start = 0;
  (void)tts_read_header(fd, &start);
  LogRecord rec{};
  for (int64_t pos = TTS_HEADER_SIZE, next, n = 0;
       n < 10000 && (next = read_tts_rec(fd, pos, &rec, nullptr)) > 0; pos = next, n++) {
    if (next <= pos) std::abort();
  }
  conn.tts_fd = -1;
  conn.tts_depth = 0;
  close(fd);
  close_everything();
  return 0;
}
