// REGISTER_EVENT (539) and RAISE_EVENT (540). Only events named in the configuration are
// registered or raised; a raised event goes to every other connection as an EventPacket
// (602) without data, through the slots' event areas (server/events.cpp).
#include <cstring>

#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/event_requests.h"
#include "server/session/events.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/table_request_util.h"
#include "server/session/connection.h"
#include "util/words.h"

namespace {

// The event's place (from 0) in the connection's event list, or -1 when not configured.
int configured_event(const char* name) {
  int position = 0;
  for (void* p = list_first(&event_list); p; p = list_next(&event_list, p), position++)
    if (std::strcmp(static_cast<EventEntry*>(p)->name, name) == 0) return position;
  return -1;
}

void trimmed_tag(Request& rq, char out[PKT_TAG_SIZE]) {
  request_tag(rq, out);
  trim(out);
}

}  // namespace

int register_event_request(Request& rq) {
  char name[PKT_TAG_SIZE];
  trimmed_tag(rq, name);
  const int position = name[0] ? configured_event(name) : -1;
  if (position >= 0 && position < (int)sizeof conn.image.events) {
    conn.image.events[position] = EVENT_REGISTERED;
    if (ConnectionSlot* slot = own_slot()) slot->events[position] = EVENT_REGISTERED;
  }
  LOGGER(rq, 3, 0, 0, name);
  return 1;
}

int raise_event_request(Request& rq) {
  char name[PKT_TAG_SIZE];
  trimmed_tag(rq, name);
  if (name[0] && configured_event(name) >= 0) {
    // Recno, Parm1 and Parm2 travel as the request had them; the data do not travel.
    rq.pkt.h.Command = CMD_EVENT;
    header_set_tag(&rq.pkt.h, name);
    rq.pkt.h.PktLen = 0;
    send_event(rq.pkt.h, nullptr);
  }
  LOGGER(rq, 3, 0, 0, name);
  return 1;
}
