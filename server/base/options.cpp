// Process-wide server settings and the ConfigArea block of capacity limits.
//
// ConfigArea layout (32 bytes in the program's initialized data, found in the program
// file by its marker so the setup tool can rewrite the numbers without a rebuild):
//   off size content
//     0  16 marker "configVEXAarea:" followed by one NUL
//    16   4 maximum number of tables (handles 1 .. value - 1), signed 32-bit little-endian
//    20   4 maximum number of rules
//    24   4 maximum number of events
//    28   4 maximum number of record locks per table
#include "server/base/options.h"

#include <cstring>

#include "server/packet.h"

char home_dir[HOME_DIR_MAX + 2];
int tcp_port = VEXA_DEFAULT_PORT;
int ipc_key = DEFAULT_IPC_KEY;
int log_level = config_default("log_level");
int unix_socket_disabled = 0;
int connection_slots = DEFAULT_SLOTS;
int reap_seconds = DEFAULT_REAP_SECONDS;
int schedule_interval = DEFAULT_SCHEDULE_INTERVAL;
time_t server_start_time;
CapacityLimits limits;
char* title_buffer;
size_t title_size;

// The block exists exactly once: `volatile` keeps the compiler from folding its values
// into the code (the numbers must come from the file at run time), `used` keeps it when
// nothing else seems to read it, and the marker is spelt out byte by byte here only.
extern "C" {
__attribute__((used)) volatile unsigned char ConfigArea[32] = {
    'c',        'o',      'n', 'f', 'i', 'g', 'V', 'E', 'X', 'A',
    'a',        'r',      'e', 'a', ':', 0,   41,  0,   0,   0,  // tables
    21,         0,        0,   0,                                // rules
    21,         0,        0,   0,                                // events
    300 & 0xFF, 300 >> 8, 0,   0,                                // locks per table
};
}

static int32_t config_area_word(int offset) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; i++) bytes[i] = ConfigArea[offset + i];
  return get_le32(bytes);
}

CapacityLimits read_config_area() {
  CapacityLimits l;
  l.tables = config_area_word(16);
  l.rules = config_area_word(20);
  l.events = config_area_word(24);
  l.locks = config_area_word(28);
  return l;
}

void set_process_title(const char* text) {
  if (!title_buffer || title_size == 0) return;
  memset(title_buffer, 0, title_size);
  size_t n = strlen(text);
  if (n > title_size - 1) n = title_size - 1;
  memcpy(title_buffer, text, n);
}
