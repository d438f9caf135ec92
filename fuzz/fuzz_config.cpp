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
#include "server/protocol.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"

namespace {

void fresh_worker_state()
{
    free_config_lists();
    server_config = ConfigSettings{};
    server_config.replica_port = VEXA_DEFAULT_PORT;
    server_config.replica_interval = 1;
    server_config.flush_count = 1;
    server_config.empty_tts = 1;
    log_level = 0;
    schedule_interval = 3;
    limits = CapacityLimits{41, 21, 21, 300};
    shm.mode = 0600;
    internal_login = 0;
    logged_in = 0;
    conn.image = ConnectionSlot{};
    conn.slot = 0;
    conn.sock = -1;
    conn.tts_depth = 0;
    conn.tts_fd = -1;
    unsetenv("VEXATMP");
    std::snprintf(conn.image.user, sizeof conn.image.user, "%s", "joe");
    std::snprintf(conn.image.host, sizeof conn.image.host, "%s", "localhost");
    conn.image.peer.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &conn.image.peer.sin_addr);
}

void setup()
{
    const std::string& home = fuzz::scratch_dir();
    mkdir((home + "/etc").c_str(), 0700);
    mkdir((home + "/log").c_str(), 0700);
    mkdir((home + "/data").c_str(), 0700);
    if (chdir(home.c_str()) != 0)
        std::abort();
    open_server_log();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    fuzz::put_file("etc/vexa.conf", data, size, false);
    const ConfigHooks hooks{nullptr, nullptr};
    for (int mode : {0, 1}) {
        fresh_worker_state();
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
