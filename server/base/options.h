// Process-wide settings of the server, set by the master at start-up and inherited by
// every process it forks, and the capacity limits kept in the program file (ConfigArea).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "server/base/config_keys.h"

#define VEXA_VERSION_TEXT "VEXA 1.0 (beta2)"
#define VEXA_PLATFORM_TEXT "(Linux ,Intel, ELF) "

constexpr int HOME_DIR_MAX = 178;  // characters of the home directory
constexpr int DEFAULT_IPC_KEY = 1970;
constexpr int DEFAULT_SLOTS = 33;  // header + 32 client connections
constexpr int DEFAULT_REAP_SECONDS = 300;
// The environment variables the server takes settings of its own from (its UNIX socket,
// slots, reap time, TCP address and temporary directory): a program that starts vexad
// with an otherwise empty environment passes these on.
constexpr const char* SERVER_ENVIRONMENT[] = {"VEXASOCKET", "VEXASLOTS", "VEXAREAP", "VEXALISTEN",
                                              "VEXATMP"};
constexpr int DEFAULT_SCHEDULE_INTERVAL = config_default("schedule_interval");  // minutes

extern char home_dir[HOME_DIR_MAX + 2];
extern int tcp_port;
extern int ipc_key;
extern int log_level;
extern int unix_socket_disabled;  // -u, or the socket file already existed
// Number of connection slots (slot 0 is the header); VEXASLOTS overrides the default.
extern int connection_slots;
// Seconds without heartbeat after which the master reaps a slot; VEXAREAP overrides.
extern int reap_seconds;
// The master's wake-up interval in minutes (schedule_interval).
extern int schedule_interval;
extern time_t server_start_time;

// Capacity limits read from the ConfigArea (before the caps of the shared objects).
struct CapacityLimits {
  int32_t tables;  // table handles 1 .. tables - 1
  int32_t rules;
  int32_t events;
  int32_t locks;  // record locks per table
};
// Reads the four limits from the ConfigArea block of the program.
CapacityLimits read_config_area();

// The ConfigArea in a program file: the marker "configVEXAarea:" with its NUL (16 bytes),
// then the four limits as little-endian 32-bit words (tables + 1, rules + 1, events + 1,
// locks). Where the marker stands in `bytes` (each offset, so a caller can insist on one).
// The marker is compared in pieces: no program that includes this holds it whole, so the
// server's own area stays the only one in its file.
constexpr size_t CONFIG_AREA_MARKER_BYTES = 16;
constexpr size_t CONFIG_AREA_BYTES = 32;
inline std::vector<size_t> config_area_markers(const unsigned char* bytes, size_t size) {
  std::vector<size_t> at;
  for (size_t i = 0; i + CONFIG_AREA_BYTES <= size; i++)
    if (bytes[i] == 'c' && std::memcmp(bytes + i, "config", 6) == 0 &&
        std::memcmp(bytes + i + 6, "VEXA", 4) == 0 && std::memcmp(bytes + i + 10, "area:", 6) == 0)
      at.push_back(i);
  return at;
}

// The limits in force in this process (ConfigArea, capped when the shared objects were
// created or attached).
extern CapacityLimits limits;

// The process title buffer: the storage of argv[0], rewritten by workers and tasks.
extern char* title_buffer;
extern size_t title_size;
// Clears the title buffer and writes `text` into it (cut to fit).
void set_process_title(const char* text);
