// A read-only view of the running vexad of this home: its status segment found through
// etc/vexa.pid, used only after the segment and the pid have been checked to belong to a
// live vexad of this home.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct ServerInfo;
struct ConnectionSlot;

struct StatusView {
  const unsigned char* segment = nullptr;  // attached read-only, null when not running
  size_t size = 0;                         // bytes of the segment
  pid_t pid = 0;                           // the master (pid file and header agree)
  int semaphores = -1;                     // the semaphore set id from the pid file
  const ServerInfo* info() const;
  // Connection record j (1 ..), or null beyond the segment.
  const ConnectionSlot* slot(int j) const;
  bool running() const { return segment != nullptr; }
};

// The numbers of etc/vexa.pid: pid, status segment id, lock-table id, semaphore set id.
struct PidFile {
  long pid = 0, status_id = -1, locks_id = -1, sem_id = -1;
};
// Reads the first line of the pid file; false when missing or malformed.
bool read_pid_file(const std::string& path, PidFile& out);

// Detaches the view.
void status_detach(StatusView& v);
// Re-reads etc/vexa.pid under `home` and attaches the segment when everything matches: the
// pid names a live process whose executable is a vexad, the segment exists with the size
// that its header's slot count gives, was created by that process, and its header names
// the same pid and this home. Anything else leaves the view detached (not running).
void refresh_status(StatusView& v, const std::string& home);
// Whether `pid` is a live process (not a zombie) whose executable is named vexad.
bool process_is_vexad(pid_t pid);
