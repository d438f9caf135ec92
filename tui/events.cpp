// Events: the queue, the event reader, sending events to other forms and event tables.
#include <cstring>

#include "tui/tty_internal.h"
#include "tui/vexawidget.h"
#include "util/memory.h"

extern "C" {

// Pending events posted by vexaPutEvent; vexaGetEvent takes list_first from here before it reads
// the terminal.
ListHead Event_Queue = {};
// Copy of the event vexaGetEvent returned last. Its list node is always cleared before the copy is
// handed out.
vexaEvent Last_Event = {};
// Used by vexaSystem_Event_Proc only when the form is null or has no table of its own.
vexaEventTableEntry* vexaSystemEventTable = nullptr;

int vexaPutEvent(const vexaEvent* event) {
  if (!event) return 0;
  // The queue owns this heap copy, and vexaGetEvent or vexaFlushEvents frees it. A null event or a
  // failed allocation returns 0 and queues nothing.
  auto* copy = static_cast<vexaEvent*>(vexaAlloc(sizeof(vexaEvent)));
  if (!copy) return 0;
  *copy = *event;
  // The caller's link fields are reset so they never reach Event_Queue.
  copy->node = ListNode{};
  list_add(&Event_Queue, copy);
  return 1;
}

void vexaClearEvent(vexaEvent* event) {
  if (event) std::memset(event, 0, sizeof *event);
}

void vexaFlushEvents(void) {
  while (void* e = list_first(&Event_Queue)) {
    list_remove(&Event_Queue, e);
    vexaFree(e);
  }
  // Resets the head once the list is empty, so no current or stale pointer stays in it.
  Event_Queue = ListHead{};
}

void vexaGetEvent(vexaEvent* event) {
  // Queued events always come before keyboard input.
  if (auto* first = static_cast<vexaEvent*>(list_first(&Event_Queue))) {
    list_remove(&Event_Queue, first);
    Last_Event = *first;
    vexaFree(first);
  } else {
    Last_Event = vexaEvent{};
    // vexaGetKey returns -1 when no key came within the wait, and that becomes an idle event.
    int key = vexaGetKey();
    Last_Event.code = key;
    Last_Event.type = key == -1 ? VEXA_EV_IDLE : VEXA_EV_KEY;
    // A lone Escape becomes a command event that keeps VEXA_KEY_ESC as its code.
    if (key == VEXA_KEY_ESC) {
      Last_Event.type = VEXA_EV_COMMAND;
    } else if (key == VEXA_KEY_MOUSE) {
      // An xterm mouse report follows the prefix as three bytes, each offset by 32, with 1-based
      // positions. Subtracting 33 gives zero-based cells, so an x byte of 45 gives column 12.
      int b = vexa_getkey();
      int x = vexa_getkey();
      int y = vexa_getkey();
      Last_Event.type = VEXA_EV_MOUSE;
      // The object field carries the button number, not a pointer.
      Last_Event.object = VEXA_PTR(b - 32);
      Last_Event.code = x - 33;
      Last_Event.param = y - 33;
      // Low bits of 3 mark a button release in the xterm report, and such a report becomes a blank
      // event.
      if (((b - 32) & 3) == 3) Last_Event = vexaEvent{};
    }
  }
  Last_Event.node = ListNode{};
  // The event argument may be null. Last_Event is updated either way.
  if (event) *event = Last_Event;
}

void vexaSelectNext(void) {
  // Queued rather than acted on: the focus moves when a loop reads this command.
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = VEXA_CMD_NEXT;
  vexaPutEvent(&e);
}

vexaForm* vexaGetForm(const char* name) {
  if (!name) return nullptr;
  // Linear search that returns the first registered form whose name matches.
  for (auto* f = static_cast<vexaForm*>(list_next(&vexaForms, nullptr)); f;
       f = static_cast<vexaForm*>(list_next(&vexaForms, f)))
    if (f->name && std::strcmp(f->name, name) == 0) return f;
  return nullptr;
}

void vexaSendEvent(const char* form_name, vexaEvent* event) {
  for (auto* f = static_cast<vexaForm*>(list_next(&vexaForms, nullptr)); f;
       f = static_cast<vexaForm*>(list_next(&vexaForms, f))) {
    // The form that vexaForms marks current is skipped, so the focused form never gets its own
    // sent event here.
    if (&f->node == vexaForms.current) continue;
    // A null or empty name broadcasts to every other registered form. Otherwise only the first
    // form with that name gets the event, and the loop returns.
    bool every = !form_name || !*form_name;
    if (!every && !(f->name && std::strcmp(f->name, form_name) == 0)) continue;
    if (f->callback) f->callback(f, event);
    if (!every) return;
  }
}

// Returns the previous table so the caller can restore it. A null form changes nothing and returns
// null.
vexaEventTableEntry* vexaDefineFormEventTable(vexaForm* form, vexaEventTableEntry* table) {
  if (!form) return nullptr;
  vexaEventTableEntry* old = form->events;
  form->events = table;
  return old;
}

vexaEventTableEntry* vexaDefineSystemEventTable(vexaEventTableEntry* table) {
  vexaEventTableEntry* old = vexaSystemEventTable;
  vexaSystemEventTable = table;
  return old;
}

int vexaSystem_Event_Proc(vexaForm* form, vexaEvent* event) {
  if (!event) return 0;
  // A form's own table replaces the system table entirely; the two are never merged.
  vexaEventTableEntry* table = form && form->events ? form->events : vexaSystemEventTable;
  if (!table) return 0;
  // The table ends at the first entry whose type is 0.
  for (vexaEventTableEntry* e = table; e->type != 0; e++) {
    if (e->type != event->type || !e->handler) continue;
    // An entry code of 0 matches any event code.
    if (e->code != 0 && e->code != event->code) continue;
    // An entry without a widget name fires regardless of focus. One with a name fires only when
    // the form's current widget has that name; otherwise the scan goes on. The first matching
    // handler's result is returned.
    if (!e->widget) return e->handler(form, event);
    vexaWidget* current = form ? vexaGetCurrent(form) : nullptr;
    if (current && current->name && std::strcmp(current->name, e->widget) == 0)
      return e->handler(form, event);
  }
  return 0;
}

void vexaSystem_Event_Callback(vexaForm* form, vexaEvent* event) {
  // The result is dropped so the procedure fits the void form-callback signature.
  vexaSystem_Event_Proc(form, event);
}

}  // extern "C"
