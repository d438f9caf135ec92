// The configuration reader: the input is etc/vexa.conf of a scratch home, read by the
// server-start pass and by a login pass for one user, as a fresh worker reads it.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "fuzz/fuzz_common.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/base/log.h"
#include "server/session/login.h"
#include "server/base/options.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/tests/fresh_worker.h"

namespace {

void setup() {
  const std::string& home = fuzz::scratch_dir();
  mkdir((home + "/etc").c_str(), 0700);
  mkdir((home + "/log").c_str(), 0700);
  mkdir((home + "/data").c_str(), 0700);
  if (chdir(home.c_str()) != 0) std::abort();
  open_server_log();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  fuzz::put_file("etc/vexa.conf", data, size, false);
  const ConfigHooks hooks{nullptr, nullptr};
  for (int mode : {0, 1}) {
    vexatest::fresh_worker_state("joe", "127.0.0.1");
    const ConfigLogin login = connection_login();
    (void)read_config(mode, mode == 0 ? nullptr : &login, &hooks);
  }
  free_config_lists();
  // The log grows with every malformed line: start it afresh now and then.
  static unsigned runs = 0;
  if (++runs % 1000 == 0) {
    close_server_log();
    unlink("log/vexa.log");
    open_server_log();
  }
  return 0;
}
