// The state of a freshly forked worker before its login, for code that runs the
// configuration, login or dispatch code inside one process (tests and fuzz targets): the
// master's default settings, no login, the connection's user and peer as the accept loop
// leaves them.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>

#include "server/base/log.h"
#include "server/base/options.h"
#include "server/config/config.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/session/login.h"

namespace vexatest {

// The connection's user and peer as the accept loop and the login leave them.
inline void set_peer(const char* user, const char* host, const char* addr) {
  std::snprintf(conn.image.user, sizeof conn.image.user, "%s", user);
  std::snprintf(conn.image.host, sizeof conn.image.host, "%s", host);
  conn.image.peer.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &conn.image.peer.sin_addr);
}

inline void fresh_worker_state(const char* user = "joe", const char* addr = "0.0.0.0") {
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
  set_peer(user, "localhost", addr);
}

}  // namespace vexatest
