// vexasetup: sets the capacity limits that vexad reads at start from the ConfigArea inside
// its own program file (the file vexad of the current directory), through one form of the
// text-mode toolkit.
//
// ConfigArea in the program file (see server/base/options.cpp):
//   off size content
//     0  16 marker "configVEXAarea:" and its NUL
//    16   4 max tables + 1     (little-endian 32-bit, as every value below)
//    20   4 max rules + 1
//    24   4 max events + 1
//    28   4 max record locks per table
//
// The marker must stand exactly once in the file. The values offered: tables 1..255, rules
// and events 1..128, locks 100..500 (the server cuts rules and events to its caps at start). A
// program file that is running cannot be opened for writing (ETXTBSY): the tool says so. Failures
// exit with 1.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/base/options.h"
#include "server/ipc/shm.h"
#include "tui/vexawidget.h"
#include "util/byteorder.h"

namespace {

constexpr size_t MARKER_BYTES = CONFIG_AREA_MARKER_BYTES;  // with the NUL
constexpr int CMD_SAVE = 1000;

struct Limit {
  const char* name;  // widget
  const char* label;
  int width;
  int32_t low, high;    // accepted as typed
  int32_t stored_bias;  // stored value = typed + bias
  const char* notice;   // format with low and high
};

// Typed values and their notices. The server keeps at most its caps on the shared objects
// (CAP_RULES, CAP_EVENTS in server/ipc/shm.h) whatever is stored: a larger value is cut to
// the cap at start.
const Limit LIMITS[4] = {
    {"mdata", "Max tables            :", 3, 1, std::min<int32_t>(255, CAP_TABLES - 1), 1,
     "Max databases must be in %ld..%ld"},
    {"mrules", "Max rules             :", 3, 1, 128, 1, "Max databases must be in %ld..%ld"},
    {"mevents", "Max events            :", 3, 1, 128, 1, "Max databases must be in %ld..%ld"},
    {"mlocks", "Max locks for table   :", 4, 100, std::min<int32_t>(500, CAP_LOCKS), 0,
     "Max databases must be in %ld..%ld"},
};

struct Program {
  int fd = -1;
  std::vector<unsigned char> bytes;
  size_t marker = 0;
};

Program program;
char inputs[4][8];
char shm_text[40];
int connections = DEFAULT_SLOTS - 1;

int32_t typed(int i) { return (int32_t)std::strtol(inputs[i], nullptr, 10); }
bool in_range(int i) { return typed(i) >= LIMITS[i].low && typed(i) <= LIMITS[i].high; }

void update_shm_text() {
  const long tables = typed(0), locks = typed(3);
  const long size = (tables + 1) * (4 * locks + 4) + 592L * (connections + 1);
  std::snprintf(shm_text, sizeof shm_text, "Shared memory size:%7ld", size);
}

void notice(const char* fmt, long a, long b = 0) {
  char text[80];
  std::snprintf(text, sizeof text, fmt, a, b);
  vexaWaitWindow(text, 0);
}

int limit_of(const vexaWidget* w) {
  if (!w || !w->name) return -1;
  for (int i = 0; i < 4; i++)
    if (std::strcmp(w->name, LIMITS[i].name) == 0) return i;
  return -1;
}

void save() {
  for (int i = 0; i < 4; i++)
    if (!in_range(i)) {
      notice(LIMITS[i].notice, LIMITS[i].low, LIMITS[i].high);
      return;
    }
  unsigned char values[16];
  for (int i = 0; i < 4; i++)
    put_le32(values + 4 * i, (uint32_t)(typed(i) + LIMITS[i].stored_bias));
  const off_t at = (off_t)(program.marker + MARKER_BYTES);
  if (lseek(program.fd, at, SEEK_SET) < 0) {
    notice("Cannot seek:%ld", errno);
    return;
  }
  ssize_t put = write(program.fd, values, sizeof values);
  if (put != (ssize_t)sizeof values) {
    notice("Cannot write:%ld", put < 0 ? errno : ENOSPC);
    return;
  }
  if (fsync(program.fd) != 0) {
    notice("Cannot write:%ld", errno);
    return;
  }
  std::memcpy(&program.bytes[(size_t)at], values, sizeof values);
  vexaWaitWindow("Configuration written succesfully", 0);
}

void setup_event_proc(vexaForm* form, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_LEAVE) {
    int i = limit_of(static_cast<vexaWidget*>(e->object));
    if (i >= 0 && !in_range(i)) {
      notice(LIMITS[i].notice, LIMITS[i].low, LIMITS[i].high);
      e->type = VEXA_EV_VETO;
    } else if (i >= 0) {
      vexaRemoveWaitWindow();
    }
  } else if (e->type == VEXA_EV_COMMAND && e->code == CMD_SAVE) {
    vexaClearEvent(e);
    save();
  }
  update_shm_text();
  vexaRedrawForm(form, 1);
}

// Reads the program file whole; prints why not and returns false.
bool load_program() {
  program.fd = open("vexad", O_RDWR | O_CLOEXEC);
  if (program.fd < 0) {
    if (errno == ETXTBSY)
      std::printf("vexad is running (text file busy): stop the server before changing its setup\n");
    else
      std::printf("Cannot find vexad\n");
    return false;
  }
  struct stat st;
  if (fstat(program.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::printf("Error reading vexad\n");
    return false;
  }
  program.bytes.resize((size_t)st.st_size);
  size_t done = 0;
  while (done < program.bytes.size()) {
    ssize_t got = read(program.fd, program.bytes.data() + done, program.bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += (size_t)got;
  }
  if (done != program.bytes.size()) {
    std::printf("Error reading vexad\n");
    return false;
  }
  const std::vector<size_t> at = config_area_markers(program.bytes.data(), program.bytes.size());
  if (at.empty()) {
    std::printf("Cannot find setup information in this vexad file\n");
    return false;
  }
  if (at.size() > 1) {
    std::printf("Setup information stands %zu times in this vexad file; it is not changed\n",
                at.size());
    return false;
  }
  program.marker = at[0];
  return true;
}

}  // namespace

int main() {
  if (!load_program()) {
    if (program.fd >= 0) close(program.fd);
    return 1;
  }
  // The connection count of the estimate: the server's slots (VEXASLOTS, bounded as the
  // server bounds it) less the header's.
  if (const char* slots = std::getenv("VEXASLOTS"); slots && *slots)
    connections = std::clamp(std::atoi(slots), 2, MAX_CONNECTION_SLOTS) - 1;
  const unsigned char* area = &program.bytes[program.marker + MARKER_BYTES];
  for (int i = 0; i < 4; i++) {
    const long shown = (long)(int32_t)get_le32(area + 4 * i) - LIMITS[i].stored_bias;
    // A stored value wider than the field is cut to it (and then refused as out of range).
    std::snprintf(inputs[i], (size_t)LIMITS[i].width + 1, "%*ld", LIMITS[i].width, shown);
  }
  update_shm_text();

  if (vexaInitForms(1, 0) != 0) {
    std::printf("vexasetup: cannot start the terminal\n");
    close(program.fd);
    return 1;
  }
  vexaForm* form = vexaCreateForm("setup", 5, 4, 70, 16, "vexa Setup", "Ctrl-X - Quit", 0,
                                  VEXA_F_FIXED | VEXA_F_DESTROY, setup_event_proc);
  if (!form) {
    vexaResetForms();
    std::printf("vexasetup: out of memory\n");
    close(program.fd);
    return 1;
  }
  for (int i = 0; i < 4; i++)
    vexaInsertWidget(form, vexaCreateInputWidget(LIMITS[i].name, 3, 2 + 2 * i, LIMITS[i].width,
                                                 LIMITS[i].label, inputs[i], nullptr, 0x46));
  vexaInsertWidget(form, vexaCreateTextWidget("", 3, 10, shm_text, 0));
  vexaInsertWidget(form, vexaCreateBoxWidget("", 1, 1, 68, 12, vexaFrameSingle, 0));
  vexaInsertWidget(form, vexaCreateButtonWidget("save", 50, 13, "Save", CMD_SAVE));
  vexaInsertWidget(form, vexaCreateButtonWidget("exit", 60, 13, "Quit", VEXA_CMD_QUIT));
  vexaSetCurrent(form, LIMITS[0].name);
  vexaInsertForm(form);
  vexaRunApplication();
  vexaResetForms();
  close(program.fd);
  return 0;
}
