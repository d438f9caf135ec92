// Event procedures of lists, push buttons, popups and check and radio groups.
#include <cctype>
#include <cstring>

#include "tui/forms_internal.h"
#include "tui/vexawidget.h"
#include "util/memory.h"

namespace {

int text_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

// Queues a new command that carries the original key in `param`, then clears the key so no other
// handler acts on it.
void post(vexaEvent* e, int code) {
  vexaEvent p{};
  p.type = VEXA_EV_COMMAND;
  p.code = code;
  p.param = e->code;
  vexaPutEvent(&p);
  vexaClearEvent(e);
}

// Redraws the widget as selected before queuing the notification, so the new highlight is already
// visible when the notification is handled.
void notify(vexaWidget* w, vexaEvent* e) {
  vexaDrawWidget(w, 1);
  vexaRefresh();
  vexaEvent n{};
  n.type = VEXA_EV_NOTIFY;
  n.code = VEXA_CMD_CHOSEN;
  n.object = w;
  vexaPutEvent(&n);
  vexaClearEvent(e);
}

// On a click: the widget takes the focus from the form's current widget.
void make_current(vexaWidget* w) {
  // Only widgets found in their form's widget list can take the focus. The old current widget is
  // drawn unselected before the focus moves by name.
  vexaForm* f = w->form;
  if (!f || !list_seek(&f->widgets, w)) return;
  vexaWidget* cur = vexaGetCurrent(f);
  if (cur == w) return;
  vexaDrawWidget(cur, 0);
  vexaSetCurrent(f, w->name);
  vexaDrawWidget(w, 1);
  vexaRefresh();
}

vexaListItem* next_item(ListHead* h, vexaListItem* i) {
  return static_cast<vexaListItem*>(list_next(h, i));
}
vexaListItem* prev_item(ListHead* h, vexaListItem* i) {
  return static_cast<vexaListItem*>(list_prev(h, i));
}

// Returns the zero-based position of the item, or -1 when it is not in the list.
int index_of(ListHead* h, vexaListItem* item) {
  int n = 0;
  for (vexaListItem* i = next_item(h, nullptr); i; i = next_item(h, i), n++)
    if (i == item) return n;
  return -1;
}

// In a menu, an item can be chosen only if it has a positive value or userdata; greyed items and
// separators cannot. Outside menus, every item can be chosen.
bool choosable(const vexaWidget* w, const vexaListItem* it) {
  if (!(w->flags & VEXA_W_MENU)) return true;
  return it && (it->value > 0 || it->userdata);
}

// In a mouse event, `code` is the column, `param` the row and `object` the button number.
void list_mouse(vexaWidget* w, vexaEvent* e, ListHead* items, vexaListState* st) {
  int row = w->form->y + w->y, col = w->form->x + w->x;
  int mx = e->code, my = e->param;
  bool inside = mx >= col + 1 && mx <= col + w->width && my >= row + 1 && my <= row + w->height;
  if (!inside) {
    // A click outside a menu is queued again and this event becomes an escape, so the menu closes
    // and the click then reaches whatever lies under it.
    if (w->flags & VEXA_W_MENU) {
      vexaPutEvent(e);
      vexaClearEvent(e);
      e->type = VEXA_EV_COMMAND;
      e->code = VEXA_CMD_ESCAPE;
    }
    return;
  }
  make_current(w);
  vexaListItem* it = st->first ? st->first : static_cast<vexaListItem*>(list_first(items));
  // Steps one item per row above the click: a click two rows below the first item row picks the
  // third visible item.
  for (int r = row + 1; it && r < my; r++) it = next_item(items, it);
  // Clicks on the bottom border, or below the last item, do nothing.
  if (!it || my > row + w->height - 2) return;
  int button = VEXA_INT(e->object);
  // Button 2 only moves the current item and notifies. Button 0 also turns a choosable item into a
  // choice. Events from other buttons are neither handled nor cleared.
  if (button == 2) {
    items->current = &it->node;
    notify(w, e);
  } else if (button == 0) {
    items->current = &it->node;
    // The old highlight goes before the choice is handed on.
    vexaDrawWidget(w, 1);
    vexaRefresh();
    if (choosable(w, it)) {
      e->type = VEXA_EV_COMMAND;
      e->code = VEXA_CMD_CHOSEN;
      e->object = w;
    } else {
      vexaDrawWidget(w, 1);
      vexaRefresh();
      vexaClearEvent(e);
    }
  }
}

vexaListItem* group_item(vexaWidget* w, int position) {
  if (!w || position <= 0) return nullptr;
  auto* it = static_cast<vexaListItem*>(w->items);
  for (int i = 1; it && i < position; i++) it = reinterpret_cast<vexaListItem*>(it->node.next);
  return it;
}

void move_cursor(vexaWidget* w, vexaEvent* e, vexaListItem* to) {
  w->data = to;
  vexaDrawWidget(w, 1);
  vexaRefresh();
  vexaClearEvent(e);
}

}  // namespace

extern "C" {

// On destroy, only the list state is freed; the items are left alone.
void Widget_List_Event_Proc(vexaWidget* w, vexaEvent* e) {
  if (!w || !e) return;
  auto* items = static_cast<ListHead*>(w->items);
  auto* st = static_cast<vexaListState*>(w->extra);
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_DESTROY) {
    vexaFree(st);
    w->extra = nullptr;
    return;
  }
  if (!st || !items || !w->form) return;
  // Matches the repair in the list drawing code, so focus alone gives a non-empty list a current
  // item.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_FOCUS) {
    if (items->count > 0 && !items->current) {
      st->first = static_cast<vexaListItem*>(list_first(items));
      items->current = &st->first->node;
    }
    return;
  }
  if (e->type == VEXA_EV_MOUSE) {
    list_mouse(w, e, items, st);
    return;
  }
  if (e->type != VEXA_EV_KEY) return;
  // The list's current node is used directly as the item pointer.
  auto* cur = reinterpret_cast<vexaListItem*>(items->current);
  int height = w->height;
  switch (e->code) {
    case VEXA_KEY_HOME:
    case 1:
      st->first = static_cast<vexaListItem*>(list_first(items));
      items->current = st->first ? &st->first->node : nullptr;
      notify(w, e);
      return;
    case VEXA_KEY_DOWN:
    // Scrolls by one when the new item would fall below the last visible row. With height 7 (five
    // item rows) and the first visible item at index 0, moving to index 5 gives 5 > 4, so the view
    // then shows items 1 to 5.
    case 4: {
      vexaListItem* n = cur ? next_item(items, cur) : nullptr;
      if (!n) {
        vexaClearEvent(e);
        return;
      }
      items->current = &n->node;
      int first = index_of(items, st->first);
      if (first < 0) {
        st->first = static_cast<vexaListItem*>(list_first(items));
        first = 0;
      }
      if (index_of(items, n) - first > height - 3 && st->first)
        st->first = next_item(items, st->first);
      notify(w, e);
      return;
    }
    case VEXA_KEY_END:
    case 5: {
      auto* last = static_cast<vexaListItem*>(list_last(items));
      items->current = last ? &last->node : nullptr;
      // Walks back `height - 3` items from the last, so the last item lands on the bottom row;
      // with height 7, four steps back.
      vexaListItem* first = last;
      for (int i = 0; first && i < height - 3 && prev_item(items, first); i++)
        first = prev_item(items, first);
      st->first = first;
      notify(w, e);
      return;
    }
    case VEXA_KEY_PGUP:
    case 11:
      // The first visible and current items move back together by up to one page, `height - 2`
      // items, stopping at the top. The frame is then redrawn in the widget's selected object.
      for (int i = 0; i < height - 2 && st->first && prev_item(items, st->first); i++) {
        st->first = prev_item(items, st->first);
        if (cur && prev_item(items, cur)) cur = prev_item(items, cur);
      }
      items->current = cur ? &cur->node : nullptr;
      vexaDrawFrameList(w, w->colour + 1, 1);
      notify(w, e);
      return;
    case VEXA_KEY_PGDN:
    case 22:
      // The current item leads the page down, and the first visible item follows while it has a
      // successor.
      for (int i = 0; i < height - 2 && cur && next_item(items, cur); i++) {
        cur = next_item(items, cur);
        if (st->first && next_item(items, st->first)) st->first = next_item(items, st->first);
      }
      items->current = cur ? &cur->node : nullptr;
      vexaDrawFrameList(w, w->colour + 1, 1);
      notify(w, e);
      return;
    case VEXA_KEY_UP:
    case 21: {
      vexaListItem* p = cur ? prev_item(items, cur) : nullptr;
      if (!p) {
        vexaClearEvent(e);
        return;
      }
      // The view scrolls only when the current item was on the top row.
      if (cur == st->first) st->first = p;
      items->current = &p->node;
      notify(w, e);
      return;
    }
    // Enter and Space rewrite the event in place rather than queuing a new one; on an empty list,
    // or an item that cannot be chosen, the key passes through unchanged.
    case VEXA_KEY_ENTER:
      if (items->count > 0 && choosable(w, cur)) {
        e->type = VEXA_EV_COMMAND;
        e->code = VEXA_CMD_CHOSEN;
        e->object = w;
      }
      return;
    case ' ':
      if (items->count > 0) {
        e->type = VEXA_EV_COMMAND;
        e->code = VEXA_CMD_TAGGED;
        e->object = w;
      }
      return;
    case VEXA_KEY_RIGHT:
    case 14: {
      int len = cur ? text_len(cur->text) : 0;
      // Horizontal scrolling applies only to long lists whose current item is wider than the
      // widget. The offset can reach `len - 1`; for example, 29 for a 30-character item. Otherwise
      // the key moves the focus to the next widget.
      if ((w->flags & VEXA_W_LONG) && len > w->width && st->offset < len - 1) {
        st->offset++;
        vexaDrawWidget(w, 1);
        vexaRefresh();
        vexaClearEvent(e);
      } else {
        post(e, VEXA_CMD_NEXT);
      }
      return;
    }
    case VEXA_KEY_LEFT:
    case 16:
      if ((w->flags & VEXA_W_LONG) && st->offset > 0) {
        st->offset--;
        vexaDrawWidget(w, 1);
        vexaRefresh();
        vexaClearEvent(e);
      } else {
        post(e, VEXA_CMD_PREV);
      }
      return;
    default:
      break;
  }
  // In a menu, a byte-sized key matches the first character of each choosable item without regard
  // to case, and the first match is chosen. For example, 'q' picks the first item starting with
  // 'Q' or 'q'.
  if ((w->flags & VEXA_W_MENU) && e->code > 0 && e->code <= 255) {
    int key = std::toupper(e->code);
    for (vexaListItem* it = next_item(items, nullptr); it; it = next_item(items, it)) {
      if (!it->text || !it->text[0] || !choosable(w, it)) continue;
      if (std::toupper(static_cast<unsigned char>(it->text[0])) == key) {
        items->current = &it->node;
        e->type = VEXA_EV_COMMAND;
        e->code = VEXA_CMD_CHOSEN;
        e->object = w;
        return;
      }
    }
  }
}

void Widget_Button_Event_Proc(vexaWidget* w, vexaEvent* e) {
  if (!w || !e) return;
  // On destroy, the button frees its label.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_DESTROY) {
    vexaFree(w->data);
    w->data = nullptr;
    return;
  }
  if (!w->form) return;
  if (e->type == VEXA_EV_MOUSE) {
    int row = w->form->y + w->y, col = w->form->x + w->x;
    int len = text_len(static_cast<const char*>(w->data)) + 4;
    // The hit span is the label length plus 4, matching the "< text >" drawing. Only button 0
    // sends the button's command code, which comes from `w->extra`.
    if (e->param == row && e->code >= col && e->code < col + len) {
      make_current(w);
      if (VEXA_INT(e->object) == 0) {
        vexaEvent c{};
        c.type = VEXA_EV_COMMAND;
        c.code = VEXA_INT(w->extra);
        c.object = w;
        vexaPutEvent(&c);
      }
      vexaClearEvent(e);
    }
    return;
  }
  if (e->type != VEXA_EV_KEY) return;
  switch (e->code) {
    case VEXA_KEY_ENTER:
      // The key is turned into the button's command and queued, and the local event is then
      // cleared.
      e->type = VEXA_EV_COMMAND;
      e->code = VEXA_INT(w->extra);
      e->object = w;
      vexaPutEvent(e);
      vexaClearEvent(e);
      break;
    case VEXA_KEY_RIGHT:
    case VEXA_KEY_DOWN:
    case 14:
      post(e, VEXA_CMD_NEXT);
      break;
    case VEXA_KEY_LEFT:
    case VEXA_KEY_UP:
    case 16:
      post(e, VEXA_CMD_PREV);
      break;
    default:
      break;
  }
}

void Widget_Popup_Event_Proc(vexaWidget* w, vexaEvent* e) {
  if (!w || !e || !w->form) return;
  auto* items = static_cast<ListHead*>(w->items);
  // Focus makes the first item both current and chosen when nothing is current yet.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_FOCUS) {
    if (items && items->count > 0 && !items->current) {
      items->current = static_cast<ListNode*>(list_first(items));
      w->extra = items->current;
    }
    return;
  }
  if (e->type == VEXA_EV_MOUSE) {
    int row = w->form->y + w->y, col = w->form->x + w->x;
    if (e->code >= col && e->code <= col + w->width && e->param >= row &&
        e->param <= row + w->height) {
      make_current(w);
      vexaClearEvent(e);
    }
    return;
  }
  if (e->type != VEXA_EV_KEY) return;
  switch (e->code) {
    case VEXA_KEY_ENTER:
      // The menu box opens only with more than one item, starting on the chosen item. Afterwards,
      // the list's current item becomes the chosen one.
      if (items && items->count > 1) {
        if (w->extra && list_seek(items, w->extra))
          items->current = static_cast<ListNode*>(w->extra);
        vexaProcessMenuBox(w->form, items, w->x, w->y, w->width);
      }
      if (items && items->current) w->extra = items->current;
      vexaDrawWidget(w, 1);
      vexaRefresh();
      e->type = VEXA_EV_COMMAND;
      e->code = VEXA_CMD_CHOSEN;
      e->object = w;
      break;
    case VEXA_KEY_RIGHT:
    case VEXA_KEY_DOWN:
    case 14:
      post(e, VEXA_CMD_NEXT);
      break;
    case VEXA_KEY_LEFT:
    case VEXA_KEY_UP:
    case 16:
      post(e, VEXA_CMD_PREV);
      break;
    default:
      break;
  }
}

void Widget_RadioCheck_Event_Proc(vexaWidget* w, vexaEvent* e) {
  if (!w || !e) return;
  // Items are freed one by one; their text and userdata are freed only where the owner bits say
  // the item holds them.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_DESTROY) {
    auto* it = static_cast<vexaListItem*>(w->items);
    while (it) {
      auto* next = reinterpret_cast<vexaListItem*>(it->node.next);
      if (it->owner & VEXA_OWN_TEXT) vexaFree(it->text);
      if (it->owner & VEXA_OWN_DATA) vexaFree(it->userdata);
      vexaFree(it);
      it = next;
    }
    w->items = w->data = nullptr;
    return;
  }
  if (!w->form) return;
  auto* cur = static_cast<vexaListItem*>(w->data);
  // The group's cursor item defaults to its first item.
  if (!cur) cur = static_cast<vexaListItem*>(w->items);
  if (e->type == VEXA_EV_MOUSE) {
    // The size is recomputed on each click, then clamped to 255 to fit the byte-sized fields.
    // Horizontally, each item takes its text plus spacing plus 4, so "Fresh" and "Cold" with
    // spacing 2 give 11 + 10 = 21 cells; vertically, the width is the longest text plus 4.
    int spacing = VEXA_INT(w->extra);
    int width = 0, count = 0;
    for (auto* it = static_cast<vexaListItem*>(w->items); it;
         it = reinterpret_cast<vexaListItem*>(it->node.next), count++) {
      if (w->flags & VEXA_W_HORIZONTAL)
        width += text_len(it->text) + spacing + 4;
      else if (text_len(it->text) + 4 > width)
        width = text_len(it->text) + 4;
    }
    int height = (w->flags & VEXA_W_HORIZONTAL) ? 1 : count;
    w->height = static_cast<uint8_t>(height > 255 ? 255 : height);
    w->width = static_cast<uint8_t>(width > 255 ? 255 : width);
    int row = w->form->y + w->y, col = w->form->x + w->x;
    if (e->code >= col && e->code < col + width && e->param >= row && e->param < row + height) {
      make_current(w);
      vexaClearEvent(e);
    }
    return;
  }
  if (e->type != VEXA_EV_KEY || !cur) return;
  auto* next = reinterpret_cast<vexaListItem*>(cur->node.next);
  auto* prev = reinterpret_cast<vexaListItem*>(cur->node.prev);
  bool vertical = w->flags & VEXA_W_VERTICAL;
  switch (e->code) {
    case VEXA_KEY_DOWN:
    case 4:
      if (next)
        move_cursor(w, e, next);
      else
        post(e, VEXA_CMD_NEXT);
      break;
    case VEXA_KEY_UP:
    case 21:
      if (prev)
        move_cursor(w, e, prev);
      else
        post(e, VEXA_CMD_PREV);
      break;
    // Right and Left leave a vertical group; in a horizontal group they move within it, and at
    // either end they do nothing and the key stays uncleared.
    case VEXA_KEY_RIGHT:
    case 14:
      if (vertical)
        post(e, VEXA_CMD_NEXT);
      else if (next)
        move_cursor(w, e, next);
      break;
    case VEXA_KEY_LEFT:
    case 16:
      if (vertical)
        post(e, VEXA_CMD_PREV);
      else if (prev)
        move_cursor(w, e, prev);
      break;
    case VEXA_KEY_ENTER:
    case ' ':
      // A check box toggles only the cursor item; a radio group clears every item, then sets the
      // cursor item.
      if (w->kind == VEXA_CHECK) {
        cur->value = !cur->value;
      } else {
        for (auto* it = static_cast<vexaListItem*>(w->items); it;
             it = reinterpret_cast<vexaListItem*>(it->node.next))
          it->value = 0;
        cur->value = 1;
      }
      // After the last item, or after Enter in a radio group, the focus moves to the next widget;
      // otherwise the cursor steps to the next item.
      if (!next || (w->kind == VEXA_RADIO && e->code == VEXA_KEY_ENTER)) {
        vexaDrawWidget(w, 1);
        vexaRefresh();
        post(e, VEXA_CMD_NEXT);
      } else {
        move_cursor(w, e, next);
      }
      break;
    default:
      break;
  }
}

// Positions count from 1. A wrong widget kind, or a position out of range, gives 0.
int vexaIsCheckedItem(vexaWidget* w, int position) {
  if (!w || (w->kind != VEXA_CHECK && w->kind != VEXA_RADIO)) return 0;
  vexaListItem* it = group_item(w, position);
  return it ? it->value : 0;
}

// In a radio group, every other item is cleared first; nothing is redrawn here.
void vexaSetCheckedItem(vexaWidget* w, int position) {
  if (!w || (w->kind != VEXA_CHECK && w->kind != VEXA_RADIO)) return;
  vexaListItem* target = group_item(w, position);
  if (!target) return;
  if (w->kind == VEXA_RADIO)
    for (auto* it = static_cast<vexaListItem*>(w->items); it;
         it = reinterpret_cast<vexaListItem*>(it->node.next))
      it->value = 0;
  target->value = 1;
}

void vexaClearCheckedItem(vexaWidget* w, int position) {
  // Only check boxes can be cleared this way, so a radio group always keeps its set item.
  if (!w || w->kind != VEXA_CHECK) return;
  if (vexaListItem* it = group_item(w, position)) it->value = 0;
}

// Returns the 1-based position of the first set item, or 0 when none is set.
int vexaSelectedItem(vexaWidget* w) {
  if (!w || (w->kind != VEXA_CHECK && w->kind != VEXA_RADIO)) return 0;
  int pos = 1;
  for (auto* it = static_cast<vexaListItem*>(w->items); it;
       it = reinterpret_cast<vexaListItem*>(it->node.next), pos++)
    if (it->value) return pos;
  return 0;
}

}  // extern "C"
