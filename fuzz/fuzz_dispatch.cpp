// The packet path through the dispatcher as a logged-in worker: the input is a sequence of
// request packets (40-byte header as on the wire, then the data; PktLen is cut to the
// bytes that follow). Each goes through the request check, the dispatcher, the handler and
// the after-command step as the worker loop runs them; the replies are built but not sent.
// A request after which the worker ends (a refused login: the worker closes its connection;
// a COMMIT whose marked level cannot be finished: it leaves the level to the master) ends
// the input the same way: the process exit is turned into an exception back to this loop.
// The worker runs as a server's does: with shared objects of its own (status segment, lock
// table, semaphores: made once, removed at the end), a transaction log, rules of
// etc/vexa.conf and procedures of etc/vexa.sl, so BEGIN, the journalled writes, COMMIT and
// ABORT run their whole path. The home (configuration, log, tables) and the shared objects
// are restored before every input, so each input starts from the same state.
#include <fcntl.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_home.h"
#include "server/packet.h"
#include "server/script/scripting.h"
#include "server/session/connection.h"
#include "server/session/transactions.h"

namespace {

using namespace fuzz::home;

constexpr int max_packets = 16;

// Rules on both tables (a deny rule, rules that call procedures writing the other table)
// and the procedures, so that writes and commits run them.
const std::string kRulesConf =
    std::string(kConf) +
    "procedure = note_other, note_other\n"
    "procedure = touch_people, touch_people\n"
    "append_deny in people { vexaLong(\"people\", \"AGE\") > 900 }\n"
    "after_append in people call note_other { 1 }\n"
    "after_update in other call touch_people { vexaLong(\"other\", \"AGE\") == 77 }\n";
const char* const kScript =
    "define note_other() {\n"
    "  vexaBlank(\"other\");\n"
    "  vexaReplace(\"other\", \"NAME\", vexaStr(\"people\", \"NAME\"));\n"
    "  vexaAppend(\"other\");\n"
    "}\n"
    "define touch_people() {\n"
    "  vexaGo(\"people\", 1);\n"
    "}\n";

// The requests that end the connection or the server are not sent: DISCONNECT (its close
// commits open levels and leaves the process), SHUTDOWN stops the server.
bool ends_the_process(int32_t command) {
  return command == CMD_DISCONNECT || command == CMD_SHUTDOWN;
}

// The shared objects of this process's server: a key nobody uses, made once, removed at
// the end of the run.
void make_shared_objects() {
  connection_slots = 4;
  shm.mode = 0600;
  for (int round = 0;; round++) {
    ipc_key = 0x5C000000 + ((getpid() & 0xFFFF) << 6) + (round % 16) * 4;
    if (init_msg(IPC_CREAT | IPC_EXCL) == 0) break;
    if (round > 64) std::abort();
  }
  if (attach_shm() != 0) std::abort();
  std::atexit([] {
    detach_shm();
    remove_ipc_objects();
  });
}

// The worker's state in the shared objects as a fresh worker of slot 1 finds it, and its
// transaction log opened.
void reset_shared_state() {
  if (!shm.info && attach_shm() != 0) std::abort();
  std::memset(shm.info, 0, status_segment_bytes(shm.slots));
  std::memset(shm.locks, 0, lock_table_bytes(shm.max_tables, shm.max_locks));
  shm.info->slots = shm.slots;
  shm.info->max_tables = shm.max_tables;
  shm.info->max_locks = shm.max_locks;
  shm.info->pid = getpid();
  conn.slot = 1;
  conn.image.pid = getpid();
  shm.slot[1] = conn.image;
  conn.tts_fd = open(TTS_FILE_PATH, O_RDWR | O_CLOEXEC);
  conn.tts_depth = 0;
}

void setup_server() {
  setup(kRulesConf.c_str(), kScript);
  make_shared_objects();
  install_scripting();
  if (init_scripting() != 1 || load_script_file("etc/vexa.sl") != 0) std::abort();
  catch_worker_end();
  unfinished_commit_exit = worker_ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup_server(), true);
  (void)ready;
  restore_home();
  log_in();
  reset_shared_state();
  (void)load_rules();
  for (int packets = 0; packets < max_packets && size >= PKT_HEADER_SIZE; packets++) {
    PacketHeader h{};
    header_from_wire(data, &h);
    data += PKT_HEADER_SIZE, size -= PKT_HEADER_SIZE;
    size_t n = h.PktLen > 0 ? static_cast<size_t>(h.PktLen) : 0;
    if (n > size) n = size;
    if (!ends_the_process(h.Command) && !run(h, data, n)) break;
    data += n, size -= n;
  }
  close_everything();
  return 0;
}
