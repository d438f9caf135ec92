// Posting events into other connections' slots. The poster writes a slot's event area
// under semaphore 1 and sets its pending word last; the owner delivers it between
// requests (check_event). A newer event replaces an undelivered one.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "server/events.h"
#include "server/log.h"
#include "server/protocol.h"
#include "server/shm.h"
#include "server/worker.h"

// Client slots other than the caller's whose process runs.
template <class F>
static void for_other_live_slots(F f) {
  if (!shm.slot) return;
  for (int i = 1; i < shm.slots; i++) {
    if (i == conn.slot) continue;
    ConnectionSlot& s = shm.slot[i];
    if (s.pid > 0) f(i, s);
  }
}

void send_signal(int sig) {
  set_current_function("send_signal");
  for_other_live_slots([sig](int, ConnectionSlot& s) { kill(s.pid, sig); });
}

void send_event(const char* data) {
  set_current_function("send_event");
  if (!shm.slot || sem_take(SEM_EVENTS) != 0) return;
  for_other_live_slots([data](int, ConnectionSlot& s) {
    s.ev_command = cur_pkt.h.Command;
    s.ev_recno = cur_pkt.h.Recno;
    s.ev_parm1 = cur_pkt.h.Parm1;
    s.ev_parm2 = cur_pkt.h.Parm2;
    memset(s.ev_tag, 0, sizeof s.ev_tag);
    memcpy(s.ev_tag, cur_pkt.h.Tag, strnlen(cur_pkt.h.Tag, PKT_TAG_CHARS));
    memset(s.ev_data, 0, sizeof s.ev_data);
    if (data) memcpy(s.ev_data, data, strnlen(data, EVENT_DATA_MAX));
    __atomic_store_n(&s.event_pending, 1, __ATOMIC_RELEASE);
  });
  send_signal(SIGUSR1);
  sem_release(SEM_EVENTS);
}

int event_request(int) {
  if (conn.sock > 0) {
    cur_pkt.h.PktLen = 0;
    writePkt(conn.sock);
  }
  return 1;
}
