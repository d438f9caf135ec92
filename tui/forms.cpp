// Forms: creation, registration, destruction, the desktop, repainting and focus by name.
#include <cstring>
#include <vector>

#include "tui/forms_internal.h"
#include "tui/vexawidget.h"
#include "util/memory.h"

extern "C" {
// Registered forms. The node marked current in this list is treated as the focused form.
ListHead vexaForms = {};
// Painted separately by paint_all; vexaCreateDeskTop does not register it in vexaForms.
vexaForm* DeskTop = nullptr;
// The form last passed to vexaInsertForm. focus_move compares it with vexacurrent to detect a form
// switch.
vexaForm* vexaform = nullptr;
vexaForm* vexacurrent = nullptr;
// Set by vexaSetCurrent only for vexaform. focus_move clears it before the leave callback and
// reads it afterwards to see whether the callback moved the focus.
int set_new_widget = 0;
}

namespace {

// A zeroed buffer of width + 1 bytes holding at most width - 2 characters.
char* frame_text(const char* text, int width) {
  // Null text gives null, so vexaCreateForm can tell "no title" apart from "out of memory".
  if (!text) return nullptr;
  auto* buf = static_cast<char*>(vexaAlloc(static_cast<size_t>(width) + 1));
  if (!buf) return nullptr;
  // Two cells are left for the frame corners. With width 20, a 25-character title keeps its first
  // 18 characters. A width of 2 or less gives an empty string.
  int room = width - 2;
  int n = static_cast<int>(std::strlen(text));
  if (n > room) n = room;
  if (n > 0) std::memcpy(buf, text, static_cast<size_t>(n));
  return buf;
}

// Form geometry is stored in uint8_t, so 300 becomes 255 and -4 becomes 0.
int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

}  // namespace

namespace forms {

namespace {
// One stacked repaint: the function plus the object it paints.
struct OverlayEntry {
  void (*paint)(void*);
  void* what;
};
std::vector<OverlayEntry> overlays;
}  // namespace

// The constructor pushes and the destructor pops the last entry, so Overlays must end in reverse
// order of creation, as nested scoped objects do.
Overlay::Overlay(void (*paint)(void*), void* what) { overlays.push_back({paint, what}); }
Overlay::~Overlay() { overlays.pop_back(); }

void paint_form(void* form) { vexaRedrawForm(static_cast<vexaForm*>(form), 0); }

void paint_all() {
  if (DeskTop) {
    vexaRedrawForm(DeskTop, 0);
    // The desktop's current widget is drawn highlighted over the desktop.
    vexaDrawWidget(vexaGetCurrent(DeskTop), 0);
  }
  // The focused form is skipped in the loop and painted last, so it lies on top of the other
  // forms.
  auto* focused = static_cast<vexaForm*>(static_cast<void*>(vexaForms.current));
  for (auto* f = static_cast<vexaForm*>(list_next(&vexaForms, nullptr)); f;
       f = static_cast<vexaForm*>(list_next(&vexaForms, f)))
    if (f != focused) vexaRedrawForm(f, 0);
  if (focused) vexaRedrawForm(focused, 0);
  // Overlays are painted in push order, so the innermost loop's overlay ends up on top.
  for (const OverlayEntry& o : overlays) o.paint(o.what);
}

bool save_under(vexaForm* f) {
  int cells = vexaRegionCells(f->width, f->height);
  // The buffer only grows; a smaller form reuses the larger buffer. When allocation fails, the old
  // buffer is kept and nothing is copied.
  if (f->saved_cells < cells) {
    auto* bigger = static_cast<vexaCell*>(vexaAlloc(static_cast<size_t>(cells) * sizeof(vexaCell)));
    if (!bigger) return false;
    vexaFree(f->saved);
    f->saved = bigger;
    f->saved_cells = cells;
  }
  vexaGetRegion(f->x, f->y, f->width, f->height, f->saved);
  return true;
}

void restore_under(vexaForm* f) {
  // Restores only when the buffer holds at least the form's current cell count, so a form that
  // grew after saving is not read past its buffer.
  if (f->saved && f->saved_cells >= vexaRegionCells(f->width, f->height))
    vexaPutRegion(f->x, f->y, f->width, f->height, f->saved);
}

vexaWidget* first_widget(vexaForm* f) { return static_cast<vexaWidget*>(list_first(&f->widgets)); }

vexaWidget* next_widget(vexaForm* f, vexaWidget* w) {
  return static_cast<vexaWidget*>(list_next(&f->widgets, w));
}

vexaWidget* find_named(vexaForm* f, const char* name) {
  if (!f || !name) return nullptr;
  for (vexaWidget* w = first_widget(f); w; w = next_widget(f, w))
    if (w->name && std::strcmp(w->name, name) == 0) return w;
  return nullptr;
}

bool focusable(const vexaWidget* w) {
  return w->kind != VEXA_TEXT && w->kind != VEXA_MENUBAR && !(w->flags & VEXA_W_DISABLED);
}

void send_command(vexaWidget* w, int code, void* object) {
  // Calls the widget procedure directly; nothing is queued.
  if (!w || !w->proc) return;
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = code;
  e.object = object;
  w->proc(w, &e);
}

// A null widget leaves the form with no current widget.
void make_current(vexaForm* f, vexaWidget* w) { f->widgets.current = w ? &w->node : nullptr; }

void skip_disabled_current(vexaForm* f) {
  vexaWidget* cur = vexaGetCurrent(f);
  if (cur && !(cur->flags & VEXA_W_DISABLED)) return;
  vexaWidget* n = nullptr;
  // The search starts after the current widget and does not wrap. If nothing is found, the first
  // widget is taken, even if it is text or disabled.
  for (vexaWidget* w = cur ? next_widget(f, cur) : first_widget(f); w; w = next_widget(f, w))
    if (w->kind != VEXA_TEXT && !(w->flags & VEXA_W_DISABLED)) {
      n = w;
      break;
    }
  make_current(f, n ? n : first_widget(f));
}

bool focus_move(vexaForm* f, vexaEvent* e, bool app_loop) {
  // Any code other than VEXA_CMD_NEXT moves backward.
  bool forward = e->code == VEXA_CMD_NEXT;
  vexaWidget* W = vexaGetCurrent(f);
  vexaWidget* N = nullptr;
  auto step = [&](vexaWidget* w) {
    return static_cast<vexaWidget*>(forward ? list_next(&f->widgets, w)
                                            : list_prev(&f->widgets, w));
  };
  // With no current widget, N stays null and the first widget is chosen further down.
  if (W) {
    for (vexaWidget* w = step(W); w; w = step(w))
      if (focusable(w)) {
        N = w;
        break;
      }
    // Wraps around by restarting at the list end with step(nullptr). When W is the only focusable
    // widget, this finds W again.
    if (!N)
      for (vexaWidget* w = step(nullptr); w; w = step(w))
        if (focusable(w)) {
          N = w;
          break;
        }
  }
  // The callback sees a LEAVE command with the old widget as its object. It can keep the focus by
  // setting the type to VEXA_EV_VETO, or move the focus itself.
  if (f->callback) {
    e->type = VEXA_EV_COMMAND;
    e->code = VEXA_CMD_LEAVE;
    e->object = W;
    set_new_widget = 0;
    f->callback(f, e);
    if (e->type == VEXA_EV_VETO) N = W;
    // A callback that moved the focus itself (vexaSetCurrent on this form) wins, in
    // the modal loop as well, where the form is not the application's form.
    if (set_new_widget || vexaGetCurrent(f) != W) {
      N = vexaGetCurrent(f);
      set_new_widget = 0;
    }
    // When the callback switched forms in the application loop, the function returns false without
    // moving the focus, and e still holds what the callback left in it.
    if (app_loop && vexaform != vexacurrent) return false;
  }
  // When nothing focusable was found, the first widget is used even if it is text or disabled.
  if (!N) N = first_widget(f);
  // An empty form consumes the event and changes nothing.
  if (!N) {
    vexaClearEvent(e);
    return true;
  }
  make_current(f, N);
  // The old widget is redrawn unhighlighted only when the focus really moved.
  if (W && N != W) vexaDrawWidget(W, 0);
  // The FOCUS command goes first to the widget, which lets an input field reset its cursor, and
  // then the same event goes to the form callback.
  if (N->proc) {
    vexaClearEvent(e);
    e->type = VEXA_EV_COMMAND;
    e->code = VEXA_CMD_FOCUS;
    e->object = N;
    N->proc(N, e);
    if (f->callback) f->callback(f, e);
  }
  vexaDrawWidget(N, 1);
  vexaRefresh();
  vexaClearEvent(e);
  return true;
}

bool focus_menubar(vexaForm* f) {
  vexaWidget* cur = vexaGetCurrent(f);
  for (vexaWidget* w = first_widget(f); w; w = next_widget(f, w)) {
    if (w->kind != VEXA_MENUBAR || (w->flags & VEXA_W_DISABLED)) continue;
    // Only the first enabled menu bar is considered; false when it already has the focus.
    if (w == cur) return false;
    vexaDrawWidget(cur, 0);
    make_current(f, w);
    vexaDrawWidget(w, 1);
    vexaRefresh();
    return true;
  }
  return false;
}

void disable_command(vexaForm* f, vexaEvent* e) {
  // The event object carries the widget name.
  vexaWidget* w = find_named(f, static_cast<const char*>(e->object));
  if (!w) return;
  w->flags |= VEXA_W_DISABLED;
  if (w == vexaGetCurrent(f)) {
    // Disabling the focused widget rewrites the event into a VEXA_CMD_NEXT command, which is left
    // for the caller to act on. For other widgets the event is unchanged.
    e->code = VEXA_CMD_NEXT;
  }
}

void toggle_command(vexaForm* f, vexaEvent* e) {
  vexaWidget* w = find_named(f, static_cast<const char*>(e->object));
  if (!w) return;
  w->flags ^= VEXA_W_DISABLED;
  // The event becomes VEXA_CMD_NEXT only when the form has no current widget.
  if (!vexaGetCurrent(f)) e->code = VEXA_CMD_NEXT;
}

}  // namespace forms

extern "C" {

vexaForm* vexaCreateForm(const char* name, int x, int y, int width, int height, const char* title,
                         const char* footer, int style, int flags, vexaFormProc callback) {
  if (!name) return nullptr;
  auto* f = static_cast<vexaForm*>(vexaAlloc(sizeof(vexaForm)));
  if (!f) return nullptr;
  f->name = vexaCopyText(name);
  // Geometry is clamped to 0..255. The save buffer is sized from the clamped size.
  f->x = static_cast<uint8_t>(clamp8(x));
  f->y = static_cast<uint8_t>(clamp8(y));
  f->width = static_cast<uint8_t>(clamp8(width));
  f->height = static_cast<uint8_t>(clamp8(height));
  f->flags = flags;
  f->callback = callback;
  f->colour = 3;
  f->saved_cells = vexaRegionCells(f->width, f->height);
  f->saved =
      static_cast<vexaCell*>(vexaAlloc(static_cast<size_t>(f->saved_cells) * sizeof(vexaCell)));
  // Without colour, or in pseudo mode, the ASCII frame is always used. A style outside 1..3 gives
  // the double frame.
  if (!vexaUseColour() || PseudoEnabled) style = 3;
  const char* set = style == 1   ? vexaFrameSingle
                    : style == 2 ? vexaFrameBlocks
                    : style == 3 ? vexaFrameAscii
                                 : vexaFrameDouble;
  std::memcpy(f->frame, set, 13);
  f->fill = ' ';
  f->title = frame_text(title, f->width);
  f->footer = frame_text(footer, f->width);
  // Any failed allocation frees everything and returns null. A null title or footer counts as
  // failed only when one was passed in.
  if (!f->name || !f->saved || (title && !f->title) || (footer && !f->footer)) {
    vexaFree(f->name);
    vexaFree(f->saved);
    vexaFree(f->title);
    vexaFree(f->footer);
    vexaFree(f);
    return nullptr;
  }
  return f;
}

// Globals are cleared first, then the DESTROY callback runs while the form is still registered and
// its widgets still exist. Only after that are the form and its widgets removed and freed.
void vexaDestroyForm(vexaForm* form) {
  if (!form) return;
  if (form == DeskTop) {
    DeskTop = nullptr;
  }
  // No loop keeps a pointer to a freed form.
  if (vexaform == form) vexaform = nullptr;
  if (vexacurrent == form) vexacurrent = nullptr;
  if (form->callback) {
    vexaEvent e{};
    e.type = VEXA_EV_COMMAND;
    e.code = VEXA_CMD_DESTROY;
    form->callback(form, &e);
  }
  // list_seek skips forms that were never registered, such as the desktop.
  if (list_seek(&vexaForms, form)) list_remove(&vexaForms, form);
  while (auto* w = static_cast<vexaWidget*>(list_pop(&form->widgets))) vexaDestroyWidget(w);
  vexaFree(form->name);
  vexaFree(form->saved);
  vexaFree(form->title);
  vexaFree(form->footer);
  vexaFree(form);
}

// Inserting a second time does not add a duplicate. The screen under the form is captured now, so
// restore_under can later put back what the form covers.
void vexaInsertForm(vexaForm* form) {
  if (!form) return;
  if (!list_seek(&vexaForms, form)) list_add(&vexaForms, form);
  vexaform = form;
  forms::save_under(form);
}

void vexaInsertWidget(vexaForm* form, vexaWidget* widget) {
  if (!form || !widget) return;
  list_add(&form->widgets, widget);
  widget->form = form;
  // Each non-text widget becomes current as it is inserted, so the last such widget holds the
  // focus.
  if (widget->kind != VEXA_TEXT) form->widgets.current = &widget->node;
}

void vexaCreateDeskTop(vexaFormProc callback, vexaMenuItem* menu) {
  int cols = vexaScreenCols(), rows = vexaScreenRows();
  // The desktop covers every row but the last and is fixed and borderless.
  vexaForm* d = vexaCreateForm("DeskTop", 0, 0, cols, rows - 1, nullptr, nullptr, 0,
                               VEXA_F_FIXED | VEXA_F_NOBORDER, callback);
  if (!d) return;
  d->colour = 28;
  // A non-space fill character is used only with colour and without pseudo mode.
  d->fill = (vexaUseColour() && !PseudoEnabled) ? 176 : ' ';
  if (menu) {
    vexaWidget* bar = vexaInsertMenu(d, menu);
    if (bar) {
      // The menu bar is pinned to the desktop's top-left cell.
      bar->x = 0;
      bar->y = 0;
    }
  }
  DeskTop = d;
}

void vexaRefreshScreen(void) {
  vexaCls();
  forms::paint_all();
  vexaRefresh();
}

void vexaRedrawScreen(void) {
  if (DeskTop) {
    // After a resize, the desktop follows the terminal size. Its save buffer is reallocated only
    // when the cell count differs. On failure the old buffer stays, and restore_under skips a
    // buffer that is too small.
    int rows = vexaScreenRows() - 1, cols = vexaScreenCols();
    DeskTop->height = static_cast<uint8_t>(clamp8(rows));
    DeskTop->width = static_cast<uint8_t>(clamp8(cols));
    int cells = vexaRegionCells(DeskTop->width, DeskTop->height);
    if (DeskTop->saved_cells != cells) {
      auto* buf = static_cast<vexaCell*>(vexaAlloc(static_cast<size_t>(cells) * sizeof(vexaCell)));
      if (buf) {
        vexaFree(DeskTop->saved);
        DeskTop->saved = buf;
        DeskTop->saved_cells = cells;
      }
    }
  }
  vexaRefreshScreen();
}

vexaForm* vexaSetCurrent(vexaForm* form, const char* name) {
  if (!form) return nullptr;
  // A null name leaves the focus unchanged and returns the form.
  if (!name) return form;
  vexaWidget* found = nullptr;
  for (vexaWidget* w = forms::first_widget(form); w; w = forms::next_widget(form, w))
    if (w->kind != VEXA_TEXT && w->name && std::strcmp(w->name, name) == 0 &&
        !(w->flags & VEXA_W_DISABLED)) {
      found = w;
      break;
    }
  // Returns null when no enabled, non-text widget has that name.
  if (!found) return nullptr;
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = VEXA_CMD_FOCUS;
  e.object = found;
  // The widget and the callback receive FOCUS before make_current, so during those calls
  // vexaGetCurrent still returns the previous widget.
  if (found->proc) found->proc(found, &e);
  if (form->callback) form->callback(form, &e);
  forms::make_current(form, found);
  if (form == vexaform) set_new_widget = 1;
  return form;
}

vexaWidget* vexaGetCurrent(vexaForm* form) {
  if (!form) return nullptr;
  // Returns the widget whose node the form's widget list marks current, or null.
  return static_cast<vexaWidget*>(static_cast<void*>(form->widgets.current));
}

}  // extern "C"
