// Posting events into other connections' slots and delivering the own slot's event.
//
// A slot's event area holds one event. A poster writes it only while the area is empty
// (pending word 0), under semaphore 1, and sets the pending word last; the owner copies
// the event out and clears the pending word, without the semaphore (nobody writes a full
// area).
//
// A raised event (602) never waits for its receiver: when the receiver's area is full (it
// is busy in a long request, stopped, or its client does not read), the event goes to the
// poster's outbox, at most EVENT_OUTBOX_PER_RECEIVER of them a receiver, and the poster
// posts them in order between its own requests (a worker that has some looks again while
// its client is quiet: after 1 ms while receivers make room, backing off to
// EVENT_OUTBOX_RETRY_MS while none does). Beyond that bound an event is dropped,
// counted and logged once an episode. One slow receiver so never stalls those who raise.
//
// A reopen (601) or new-alias (549) notice takes the same way and never waits either. A
// notice spares its receiver one refusal, nothing more: a request through a handle whose
// alias moved is refused before it reads (or follows a rebuilt index), and an OPEN of an
// alias the connection does not know yet looks it up in the configuration
// (alias_moves.h), so a notice that comes late, or never because its poster ended, loses
// nothing. A notice equal to one still waiting in the area, or in the outbox for that
// receiver, is already on its way and is not queued twice. A receiver waiting for its
// client is woken by SIGUSR1 (let through by the wait only), so it takes its event at once.
// A worker that ends with events still in its outbox posts what fits once more and logs
// how many it leaves undelivered.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "server/base/test_pause.h"
#include "server/session/dispatch.h"
#include "server/session/events.h"
#include "server/base/log.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"

namespace {

// The event area's contents, in the process.
static_assert(sizeof(PostedEvent::data) == sizeof(ConnectionSlot::ev_data));
static_assert(sizeof(PostedEvent::tag) == sizeof(ConnectionSlot::ev_tag));

ConnectionSlot* own_event_slot() {
  if (!shm.slot || conn.slot < 1 || conn.slot >= shm.slots + TASK_SLOTS) return nullptr;
  return &shm.slot[conn.slot];
}

PostedEvent event_of_header(const PacketHeader& h, const char* data) {
  PostedEvent e{};
  e.command = h.Command;
  e.recno = h.Recno;
  e.parm1 = h.Parm1;
  e.parm2 = h.Parm2;
  std::memcpy(e.tag, h.Tag, strnlen(h.Tag, PKT_TAG_CHARS));
  if (data) std::memcpy(e.data, data, strnlen(data, EVENT_DATA_MAX));
  return e;
}

bool area_is_full(const ConnectionSlot& s) {
  return __atomic_load_n(&s.event_pending, __ATOMIC_ACQUIRE) != 0;
}

PostedEvent read_area(const ConnectionSlot& s) {
  PostedEvent e{};
  e.command = s.ev_command;
  e.recno = s.ev_recno;
  e.parm1 = s.ev_parm1;
  e.parm2 = s.ev_parm2;
  std::memcpy(e.tag, s.ev_tag, PKT_TAG_CHARS);
  std::memcpy(e.data, s.ev_data, strnlen(s.ev_data, EVENT_DATA_MAX));
  return e;
}

void write_area(ConnectionSlot& s, const PostedEvent& e) {
  s.ev_command = e.command;
  s.ev_recno = e.recno;
  s.ev_parm1 = e.parm1;
  s.ev_parm2 = e.parm2;
  std::memcpy(s.ev_tag, e.tag, sizeof s.ev_tag);
  std::memcpy(s.ev_data, e.data, sizeof s.ev_data);
  __atomic_store_n(&s.event_pending, 1, __ATOMIC_RELEASE);
}

// Reopen and new-alias notices act on what the configuration and the files say when they
// are delivered, so a second one equal to a waiting one adds nothing. Raised events are
// each their own occurrence and always queue.
bool already_waiting(const ConnectionSlot& s, const PostedEvent& e) {
  if (e.command != CMD_REOPEN && e.command != CMD_NEW_ALIAS_NOTICE) return false;
  const PostedEvent waiting = read_area(s);
  return waiting.command == e.command && waiting.parm1 == e.parm1 && waiting.parm2 == e.parm2 &&
         waiting.recno == e.recno && std::memcmp(waiting.tag, e.tag, sizeof e.tag) == 0 &&
         std::strcmp(waiting.data, e.data) == 0;
}

// Copies the own area's event out and empties the area. False when it holds none.
bool take_own_event(PostedEvent* out) {
  ConnectionSlot* own = own_event_slot();
  if (!own || !area_is_full(*own)) return false;
  *out = read_area(*own);
  __atomic_store_n(&own->event_pending, 0, __ATOMIC_RELEASE);
  return true;
}


// ---- the outbox -------------------------------------------------------------------------

// An event for the connection of slot `slot` (while that slot names `pid`).
struct Outgoing {
  int slot;
  int32_t pid;
  PostedEvent event;
};
std::deque<Outgoing> outbox;
// Per receiver slot: events dropped since its outbox overflowed (0: no overflow).
std::vector<int64_t> dropped;

size_t waiting_for(int slot, int32_t pid) {
  size_t n = 0;
  for (const Outgoing& o : outbox) n += o.slot == slot && o.pid == pid;
  return n;
}

// How long the worker waits before it looks at the outbox again: short while receivers
// take what it posts (a receiver catching up gets the next event at once), longer while
// none makes room (a stopped receiver costs few wake-ups).
int retry_ms = 1;

// Posts what the outbox holds, in order, into the areas that are empty now; entries of
// connections that ended are dropped. Under semaphore 1.
void post_outbox_locked() {
  const size_t before = outbox.size();
  std::vector<char> blocked((size_t)shm.slots, 0);
  for (auto it = outbox.begin(); it != outbox.end();) {
    const int i = it->slot;
    ConnectionSlot& s = shm.slot[i];
    if (s.pid != it->pid) {
      it = outbox.erase(it);  // the connection ended meanwhile
    } else if (!blocked[(size_t)i] && !area_is_full(s)) {
      write_area(s, it->event);
      kill(it->pid, SIGUSR1);
      it = outbox.erase(it);
    } else {
      blocked[(size_t)i] = 1;  // later events to it wait behind this one
      ++it;
    }
  }
  retry_ms = outbox.size() < before ? 1 : std::min(retry_ms * 2, EVENT_OUTBOX_RETRY_MS);
  for (int i = 1; i < shm.slots && (size_t)i < dropped.size(); i++)
    if (dropped[(size_t)i] && !blocked[(size_t)i]) {
      log_printf("Connection %d took its events again: %lld events for it were dropped %s",
                 i, (long long)dropped[(size_t)i], time_text());
      log_flush();
      dropped[(size_t)i] = 0;
    }
}

void note_dropped(int slot, const PostedEvent& e) {
  if (dropped.size() < (size_t)shm.slots) dropped.resize((size_t)shm.slots, 0);
  if (dropped[(size_t)slot]++ == 0)
    log_printf(
        "Event %d (%.15s) not posted to connection %d: %d earlier events still wait for it "
        "to take them; its events are dropped until it does %s",
        (int)e.command, e.tag, slot, EVENT_OUTBOX_PER_RECEIVER, time_text());
  log_flush();
}

// Whether an equal reopen or new-alias notice already waits in the outbox for slot i.
bool queued_already(int slot, int32_t pid, const PostedEvent& e) {
  if (e.command != CMD_REOPEN && e.command != CMD_NEW_ALIAS_NOTICE) return false;
  for (const Outgoing& o : outbox)
    if (o.slot == slot && o.pid == pid && o.event.command == e.command &&
        o.event.parm1 == e.parm1 && o.event.parm2 == e.parm2 && o.event.recno == e.recno &&
        std::memcmp(o.event.tag, e.tag, sizeof e.tag) == 0 &&
        std::strcmp(o.event.data, e.data) == 0)
      return true;
  return false;
}

// An event: into every empty area of a receiver with nothing in the outbox, else behind
// that receiver's events in the outbox (a notice equal to one on its way adds nothing).
// Never waits.
void post_everywhere(const PostedEvent& e) {
  if (sem_take_alone(SEM_EVENTS) != 0) return;
  post_outbox_locked();
  for (int i = 1; i < shm.slots; i++) {
    if (i == conn.slot) continue;
    ConnectionSlot& s = shm.slot[i];
    const int32_t pid = s.pid;
    if (pid <= 0) continue;
    const size_t queued = waiting_for(i, pid);
    if ((queued == 0 && already_waiting(s, e)) || queued_already(i, pid, e)) {
      kill(pid, SIGUSR1);
    } else if (queued == 0 && !area_is_full(s)) {
      write_area(s, e);
      kill(pid, SIGUSR1);
    } else if (queued < (size_t)EVENT_OUTBOX_PER_RECEIVER) {
      outbox.push_back(Outgoing{i, pid, e});
    } else {
      note_dropped(i, e);
    }
  }
  sem_release(SEM_EVENTS);
}

// Runs the event as a request of its own.
void deliver(const PostedEvent& e) {
  StackPacket pkt;
  pkt.h.Command = e.command;
  pkt.h.Recno = e.recno;
  pkt.h.Parm1 = e.parm1;
  pkt.h.Parm2 = e.parm2;
  std::memcpy(pkt.h.Tag, e.tag, PKT_TAG_CHARS);
  if (check_pkt(pkt, EVENT_DATA_MAX + 1) == 0) {
    const size_t len = strnlen(e.data, EVENT_DATA_MAX);
    std::memcpy(pkt.data, e.data, len);
    pkt.data[len] = '\0';
  }
  // The event's data stay in the buffer as text; nothing of them travels to the client.
  pkt.h.PktLen = 0;
  command(pkt, 0);
}

// Test seam: with VEXA_EVENT_HOLD_FILE naming a file, a worker that has just delivered
// an event waits while that file exists (at most 10 seconds), as a slow delivery would, so
// tests can post and send requests in that moment. Unset in normal operation.
TestHold delivery_hold{"VEXA_EVENT_HOLD_FILE"};

void hold_after_delivery() { test_hold_while_file(delivery_hold); }

}  // namespace

void send_event(const PacketHeader& h, const char* data) {
  set_current_function("send_event");
  if (!shm.slot || shm.slots < 2) return;
  post_everywhere(event_of_header(h, data));
}

void events_at_end() {
  if (outbox.empty() || !shm.slot) return;
  post_waiting_events();
  if (outbox.empty()) return;
  log_printf("Connection %d ended with %lld events not posted: their receivers had not taken "
             "earlier ones %s",
             conn.slot, (long long)outbox.size(), time_text());
  log_flush();
  outbox.clear();
}

int events_to_post() { return outbox.empty() ? 0 : 1; }

int events_retry_ms() { return retry_ms; }

void post_waiting_events() {
  if (outbox.empty() || !shm.slot) return;
  if (sem_take_alone(SEM_EVENTS) != 0) return;
  post_outbox_locked();
  sem_release(SEM_EVENTS);
}

void check_event() {
  set_current_function("check_event");
  post_waiting_events();
  event_signalled = 0;
  PostedEvent e;
  if (take_own_event(&e)) {
    deliver(e);
    hold_after_delivery();
  }
}

int event_request(Request& rq) {
  if (conn.sock > 0) {
    rq.pkt.h.PktLen = 0;
    writePkt(conn.sock, rq.pkt);
  }
  return 1;
}
