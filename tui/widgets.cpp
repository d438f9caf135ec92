// Widget constructors and destruction.
#include <cstring>

#include "tui/vexawidget.h"
#include "util/memory.h"

namespace {

// Position and size are stored in single bytes, so values are pinned to 0..255: a width of 300
// becomes 255 and an x of -5 becomes 0.
int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Kinds not listed here, VEXA_TEXT among them, get a null procedure, so vexaDestroyWidget sends
// them no destroy event.
vexaWidgetProc procedure_of(int kind) {
  switch (kind) {
    case VEXA_INPUT:
      return Widget_Input_Event_Proc;
    case VEXA_BUTTON:
      return Widget_Button_Event_Proc;
    case VEXA_LIST:
      return Widget_List_Event_Proc;
    case VEXA_MENUBAR:
      return Widget_Menu_Event_Proc;
    case VEXA_CHECK:
    case VEXA_RADIO:
      return Widget_RadioCheck_Event_Proc;
    case VEXA_POPUP:
      return Widget_Popup_Event_Proc;
    default:
      return nullptr;
  }
}

// Check and radio groups keep the first item in both data and items, with zero width and height.
// The caller links items only through next, and the loop fills in each prev link so the chain can
// also be walked backwards.
vexaWidget* group(int kind, const char* name, int x, int y, int flags, vexaListItem* first,
                  int colour) {
  // Zero flags default to a vertical layout.
  if (flags == 0) flags = VEXA_W_VERTICAL;
  vexaWidget* w =
      vexaCreateWidget(kind, name, x, y, 0, 0, first, VEXA_PTR(0), first, flags, colour);
  if (!w) return nullptr;
  vexaListItem* prev = nullptr;
  // The walk stops at a null next link; the first item's prev is set to null.
  for (vexaListItem* it = first; it; it = reinterpret_cast<vexaListItem*>(it->node.next)) {
    it->node.prev = prev ? &prev->node : nullptr;
    prev = it;
  }
  return w;
}

}  // namespace

extern "C" {

// Common constructor for every widget kind. It rejects a null name or kind 0, copies the name,
// clamps the geometry, and stores data, extra and items as given. It returns null on any failure;
// when the name copy fails, the widget block is freed first.
vexaWidget* vexaCreateWidget(int kind, const char* name, int x, int y, int width, int height,
                             void* data, void* extra, void* items, int flags, int colour) {
  if (!name || kind == 0) return nullptr;
  auto* w = static_cast<vexaWidget*>(vexaAlloc(sizeof(vexaWidget)));
  if (!w) return nullptr;
  w->name = vexaCopyText(name);
  if (!w->name) {
    vexaFree(w);
    return nullptr;
  }
  w->kind = static_cast<uint8_t>(kind);
  w->x = static_cast<uint8_t>(clamp8(x));
  w->y = static_cast<uint8_t>(clamp8(y));
  w->width = static_cast<uint8_t>(clamp8(width));
  w->height = static_cast<uint8_t>(clamp8(height));
  w->data = data;
  w->extra = extra;
  w->items = items;
  w->flags = flags;
  w->colour = colour;
  // The procedure is chosen once, from the kind; vexaDestroyWidget later calls it through this
  // field.
  w->proc = procedure_of(kind);
  // Item lists (kinds 3 and 8) start at their first item.
  if (items && (kind == VEXA_LIST || kind == VEXA_POPUP)) {
    // For these kinds, items is a ListHead, and its current position is reset to the first
    // element.
    auto* head = static_cast<ListHead*>(items);
    head->current = static_cast<ListNode*>(list_first(head));
  }
  return w;
}

// With VEXA_W_OWNTEXT the widget gets its own copy of the text, which destruction frees. Otherwise
// it points at the caller's text, which must outlive the widget.
vexaWidget* vexaCreateTextWidget(const char* name, int x, int y, const char* text, int flags) {
  void* data = const_cast<char*>(text);
  if ((flags & VEXA_W_OWNTEXT) && text) {
    data = vexaCopyText(text);
    if (!data) return nullptr;
  }
  vexaWidget* w = vexaCreateWidget(VEXA_TEXT, name, x, y, 0, 1, data, nullptr, nullptr, flags, 4);
  // data differs from text only when a copy was made, so only that copy is released when creation
  // fails.
  if (!w && data != text) vexaFree(data);
  return w;
}

vexaWidget* vexaCreateBoxWidget(const char* name, int x, int y, int width, int height,
                                const char* frame, int flags) {
  // A box is a text widget flagged VEXA_W_BOX. OWNTEXT is cleared so destruction never frees the
  // frame, which is either vexaFrameSingle or the caller's text.
  return vexaCreateWidget(VEXA_TEXT, name, x, y, width, height,
                          const_cast<char*>(frame ? frame : vexaFrameSingle), nullptr, nullptr,
                          (flags | VEXA_W_BOX) & ~VEXA_W_OWNTEXT, 4);
}

vexaWidget* vexaCreateListWidget(const char* name, int x, int y, int width, int height,
                                 const char* title, ListHead* items) {
  auto* st = static_cast<vexaListState*>(vexaAlloc(sizeof(vexaListState)));
  if (!st) return nullptr;
  // The title is the list's own copy: callers pass texts they build on the stack.
  char* copy = title ? vexaCopyText(title) : nullptr;
  // A null title is allowed and leaves data null, but a title that was given and could not be
  // copied fails the whole call.
  vexaWidget* w = (title && !copy) ? nullptr
                                   : vexaCreateWidget(VEXA_LIST, name, x, y, width, height, copy,
                                                      st, items, VEXA_W_OWNTEXT, 12);
  if (!w) {
    vexaFree(copy);
    vexaFree(st);
    return nullptr;
  }
  // The list state records the first item of the list.
  if (items) st->first = static_cast<vexaListItem*>(list_first(items));
  return w;
}

vexaWidget* vexaCreatePopupWidget(const char* name, int x, int y, int width, ListHead* items) {
  vexaWidget* w =
      vexaCreateWidget(VEXA_POPUP, name, x, y, width, 3, nullptr, nullptr, items, 0, 12);
  // The popup keeps its first item in extra.
  if (w && items) w->extra = list_first(items);
  return w;
}

vexaWidget* vexaCreateCheckWidget(const char* name, int x, int y, int flags, vexaListItem* first) {
  return group(VEXA_CHECK, name, x, y, flags, first, 20);
}

vexaWidget* vexaCreateRadioWidget(const char* name, int x, int y, int flags, vexaListItem* first) {
  vexaWidget* w = group(VEXA_RADIO, name, x, y, flags, first, 22);
  // The first radio item starts out selected.
  if (w && first) first->value = 1;
  return w;
}

vexaWidget* vexaCreateButtonWidget(const char* name, int x, int y, const char* label, int command) {
  if (!label) return nullptr;
  char* copy = vexaCopyText(label);
  if (!copy) return nullptr;
  // The width leaves four columns around the label, so "OK" gives 6. The command is carried in the
  // extra slot.
  vexaWidget* w =
      vexaCreateWidget(VEXA_BUTTON, name, x, y, static_cast<int>(std::strlen(label)) + 4, 1, copy,
                       VEXA_PTR(command), nullptr, 0, 14);
  if (!w) vexaFree(copy);
  return w;
}

// The procedure sees VEXA_CMD_DESTROY while the widget is still intact; after that, owned text,
// the name and the block are freed. Null is ignored, and the result is always 0.
int vexaDestroyWidget(vexaWidget* widget) {
  if (!widget) return 0;
  if (widget->proc) {
    vexaEvent e{};
    e.type = VEXA_EV_COMMAND;
    e.code = VEXA_CMD_DESTROY;
    e.object = widget;
    widget->proc(widget, &e);
  }
  // Only text and list widgets flagged OWNTEXT own their data.
  if ((widget->kind == VEXA_TEXT || widget->kind == VEXA_LIST) && (widget->flags & VEXA_W_OWNTEXT))
    vexaFree(widget->data);
  vexaFree(widget->name);
  vexaFree(widget);
  return 0;
}

}  // extern "C"
