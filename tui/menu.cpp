// Menus: menu items, the menu bar and its procedure, pull-down boxes (menus and popups),
// and the items of lists, popups and check and radio groups.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tui/forms_internal.h"
#include "tui/vexawidget.h"
#include "util/memory.h"

namespace {

int text_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

// A null text makes a separator. Linking next back to the new item lets chains built by nested
// calls end up linked both ways. A failed text copy frees the item.
vexaMenuItem* new_item(const char* text, int command, vexaMenuItem* child, vexaMenuItem* next) {
  auto* item = static_cast<vexaMenuItem*>(vexaAlloc(sizeof(vexaMenuItem)));
  if (!item) return nullptr;
  if (text) {
    item->text = vexaCopyText(text);
    if (!item->text) {
      vexaFree(item);
      return nullptr;
    }
  }
  item->command = command;
  item->child = child;
  item->next = next;
  if (next) next->prev = item;
  return item;
}

// Lets a click or a hotkey go through the same Enter handling as the keyboard.
void queue_key(int code) {
  vexaEvent k{};
  k.type = VEXA_EV_KEY;
  k.code = code;
  vexaPutEvent(&k);
}

void post_command(int code, void* object) {
  vexaEvent c{};
  c.type = VEXA_EV_COMMAND;
  c.code = code;
  c.object = object;
  vexaPutEvent(&c);
}

void open_submenu(vexaWidget* bar, vexaMenuItem* item) {
  int column = 1;
  // Starts at 1 and adds each earlier title plus two blanks: with titles File and Edit, Edit's box
  // opens at column 7.
  for (auto* i = static_cast<vexaMenuItem*>(bar->items); i && i != item; i = i->next)
    column += text_len(i->text) + 2;
  vexaProcessMenuBox(bar->form, item->child, column, bar->y + 1, 0);
}

}  // namespace

extern "C" {

vexaMenuItem* vexaNewMenuItem(const char* text, int command, vexaMenuItem* next) {
  // Empty text, command 0 or a failed allocation drops the item and returns next, so nested calls
  // still build the rest of the chain.
  if (!text || !*text || command == 0) return next;
  vexaMenuItem* item = new_item(text, command, nullptr, next);
  return item ? item : next;
}

vexaMenuItem* vexaNewSubMenu(const char* text, vexaMenuItem* child, vexaMenuItem* next) {
  if (!text) return next;
  return new_item(text, 0, child, next);
}

vexaMenuItem* vexaNewSeparator(vexaMenuItem* next) { return new_item(nullptr, 0, nullptr, next); }

// Recurses into each child menu and loops over siblings.
void freemenu(vexaMenuItem* first) {
  while (first) {
    vexaMenuItem* next = first->next;
    freemenu(first->child);
    vexaFree(first->text);
    vexaFree(first);
    first = next;
  }
}

// The sign marks disabled items: set_neg(5, 1) is -5 and set_neg(-5, 0) is 5. Only positive
// commands are posted.
int set_neg(int value, int negative) {
  if (negative) return value < 0 ? value : -value;
  return value < 0 ? -value : value;
}

// Every item in the tree whose command matches by absolute value is changed; command 0 changes
// nothing. Returns the last top-level item, not a match.
vexaMenuItem* find_menu_command(vexaMenuItem* first, int command, int disable) {
  vexaMenuItem* last = nullptr;
  for (vexaMenuItem* i = first; i; i = i->next) {
    if (command != 0 && std::abs(i->command) == std::abs(command))
      i->command = set_neg(i->command, disable);
    if (i->child) find_menu_command(i->child, command, disable);
    last = i;
  }
  return last;
}

vexaWidget* vexaInsertMenu(vexaForm* form, vexaMenuItem* first) {
  if (!form) return nullptr;
  vexaWidget* bar =
      vexaCreateWidget(VEXA_MENUBAR, "MenuBar", 1, 1, form->width > 2 ? form->width - 2 : 0, 1,
                       first, nullptr, first, 0, 18);
  if (!bar) return nullptr;
  vexaInsertWidget(form, bar);
  // Inside a form the bar sits within the frame at 1,1; on the desktop it takes the top row.
  if (form == DeskTop || (form->name && std::strcmp(form->name, "DeskTop") == 0)) {
    bar->x = 0;
    bar->y = 0;
  }
  return bar;
}

void vexaToggleMenuItem(vexaForm* form, int command, int disable) {
  if (!form) return;
  // Only the form's first menu bar is changed.
  for (vexaWidget* w = forms::first_widget(form); w; w = forms::next_widget(form, w))
    if (w->kind == VEXA_MENUBAR) {
      find_menu_command(static_cast<vexaMenuItem*>(w->items), command, disable);
      return;
    }
}

void Widget_Menu_Event_Proc(vexaWidget* w, vexaEvent* e) {
  if (!w || !e) return;
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_DESTROY) {
    freemenu(static_cast<vexaMenuItem*>(w->items));
    w->items = w->data = nullptr;
    return;
  }
  // items holds the first title and data the highlighted one, which defaults to the first.
  auto* first = static_cast<vexaMenuItem*>(w->items);
  auto* hi = static_cast<vexaMenuItem*>(w->data);
  if (!w->form || !first) return;
  if (!hi) w->data = hi = first;
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_ESCAPE) {
    // When the desktop is active and other forms exist, Escape returns to the list's current form,
    // or posts VEXA_CMD_NEXTFORM when there is none.
    if (vexaform == DeskTop && vexaForms.count > 0) {
      vexaDrawWidget(w, 0);
      vexaRefresh();
      auto* had = static_cast<vexaForm*>(static_cast<void*>(vexaForms.current));
      if (had) {
        vexaform = had;
        vexaRedrawForm(had, 0);
      } else {
        post_command(VEXA_CMD_NEXTFORM, nullptr);
      }
    }
    vexaClearEvent(e);
    return;
  }
  if (e->type == VEXA_EV_MOUSE) {
    int row = w->form->y + w->y;
    // Only events with a zero object on the bar's row count, with code as the column. Each title
    // spans its length plus one column, and the next one starts two columns later.
    if (VEXA_INT(e->object) != 0 || e->param != row) return;
    int c = w->form->x + w->x;
    for (vexaMenuItem* i = first; i; i = i->next) {
      int len = text_len(i->text);
      if (e->code >= c && e->code <= c + len) {
        vexaWidget* cur = vexaGetCurrent(w->form);
        if (cur != w) {
          vexaDrawWidget(cur, 0);
          forms::make_current(w->form, w);
        }
        w->data = i;
        vexaRedrawWidget(w);
        // Queued Enter opens or runs the clicked title as the keyboard would.
        queue_key(VEXA_KEY_ENTER);
        vexaClearEvent(e);
        return;
      }
      c += len + 2;
    }
    return;
  }
  if (e->type != VEXA_EV_KEY) return;
  switch (e->code) {
    case VEXA_KEY_ENTER:
    case VEXA_KEY_OPEN:
      // Enter on an enabled command posts it, with the bar's name as object. Otherwise, and always
      // for the open key, an item with a child opens its box. A disabled item without a child is
      // just consumed.
      if (hi->command > 0 && e->code == VEXA_KEY_ENTER) {
        post_command(hi->command, w->name);
      } else if (hi->child) {
        vexaClearEvent(e);
        open_submenu(w, hi);
      }
      vexaClearEvent(e);
      return;
    case VEXA_KEY_RIGHT:
    case VEXA_KEY_DOWN:
    case 14:
      // Next title, wrapping from the last to the first.
      w->data = hi->next ? hi->next : first;
      vexaRedrawWidget(w);
      vexaClearEvent(e);
      return;
    case VEXA_KEY_LEFT:
    case VEXA_KEY_UP:
    case 16: {
      vexaMenuItem* p = hi->prev;
      // Previous title, wrapping from the first to the last.
      if (hi == first || !p) {
        p = first;
        while (p->next) p = p->next;
      }
      w->data = p;
      vexaRedrawWidget(w);
      vexaClearEvent(e);
      return;
    }
    default:
      break;
  }
  // A plain character picks the first title whose first letter matches it, ignoring case.
  if (e->code > 0 && e->code <= 255) {
    int key = std::toupper(e->code);
    for (vexaMenuItem* i = first; i; i = i->next) {
      if (i->text && i->text[0] && std::toupper(static_cast<unsigned char>(i->text[0])) == key) {
        w->data = i;
        vexaRedrawWidget(w);
        queue_key(VEXA_KEY_ENTER);
        vexaClearEvent(e);
        return;
      }
    }
  }
}

// With popup_width 0, items is a menu chain copied into temporary list items that point at the
// menu texts. Otherwise it is a popup's list head, shown as it is. Runs its own event loop until a
// command arrives, then restores the screen.
int vexaProcessMenuBox(vexaForm* form, void* items, int column, int row, int popup_width) {
  if (!form || !items) return 0;
  bool menu = popup_width <= 0;
  ListHead temp{};
  ListHead* list = nullptr;
  int inner = 0, count = 0;
  ListNode* popup_current = nullptr;
  if (menu) {
    for (auto* m = static_cast<vexaMenuItem*>(items); m; m = m->next) {
      auto* it = static_cast<vexaListItem*>(vexaAlloc(sizeof(vexaListItem)));
      if (!it) break;
      it->text = m->text;
      it->value = m->command;
      it->userdata = m->child;
      it->link = m;
      list_add(&temp, it);
      if (text_len(m->text) > inner) inner = text_len(m->text);
    }
    inner += 1;
    count = temp.count;
    list = &temp;
  } else {
    list = static_cast<ListHead*>(items);
    popup_current = list->current;
    inner = popup_width - 2;
    count = list->count;
    // A popup taller than the form is cut to the inner height at row 1. One running below is moved
    // up: height 20, count 5 and row 16 give row 13.
    if (form->height - 2 < count) {
      count = form->height - 2;
      row = 1;
    }
    if (row + count > form->height - 2) row = form->height - count - 2;
  }
  if (count <= 0 || inner < 0) {
    if (menu) vexaFreeList(&temp);
    return 0;
  }
  int cols = vexaScreenCols();
  // Moves a box that passes the right screen edge to the left; neither coordinate goes below 0.
  if (cols < form->x + column + inner + 2) column = cols - form->x - inner - 6;
  if (column < 0) column = 0;
  if (row < 0) row = 0;
  // Saves the cells under the box, one wider and taller than the widget, and puts them back when
  // it closes.
  int cells = vexaRegionCells(inner + 3, count + 3);
  auto* saved = static_cast<vexaCell*>(vexaAlloc(static_cast<size_t>(cells) * sizeof(vexaCell)));
  if (!saved) {
    if (menu) vexaFreeList(&temp);
    return 0;
  }
  vexaGetRegion(form->x + column, form->y + row, inner + 3, count + 3, saved);
  vexaWidget* box = vexaCreateListWidget(menu ? "MenuBox" : "PopupBar", column, row, inner + 2,
                                         count + 2, "", list);
  if (!box) {
    vexaFree(saved);
    if (menu) vexaFreeList(&temp);
    return 0;
  }
  box->form = form;
  box->colour = menu ? 24 : 12;
  if (menu) box->flags |= VEXA_W_MENU;
  auto* st = static_cast<vexaListState*>(box->extra);
  if (!menu && popup_current) {
    list->current = popup_current;
    int index = 0;
    for (auto* i = static_cast<vexaListItem*>(list_first(list)); i && &i->node != popup_current;
         i = static_cast<vexaListItem*>(list_next(list, i)))
      index++;
    st->first = static_cast<vexaListItem*>(list_first(list));
    // Puts a popup's current item on the last row when it lies beyond the first screenful. With
    // count 5 and index 7, the box starts at item 3.
    for (int i = 0; i < index - count + 1 && st->first; i++)
      st->first = static_cast<vexaListItem*>(list_next(list, st->first));
  }
  auto paint = [](void* b) {
    auto* w = static_cast<vexaWidget*>(b);
    vexaDrawFrameList(w, w->colour, 0);
    vexaDrawWidget(w, 1);
  };
  auto draw = [&] {
    paint(box);
    vexaRefresh();
  };
  draw();
  forms::Overlay shown(paint, box);
  vexaEvent ev{};
  do {
    vexaGetEvent(&ev);
    Widget_List_Event_Proc(box, &ev);
    // In menu mode, other events also reach the form's callback, and a redraw request repaints the
    // box.
    if (menu && ev.type != VEXA_EV_NONE && ev.type != VEXA_EV_COMMAND && form->callback) {
      form->callback(form, &ev);
      if (ev.type == VEXA_EV_REDRAW) draw();
    }
  } while (ev.type != VEXA_EV_COMMAND);
  if (ev.code == VEXA_CMD_NEXT || ev.code == VEXA_CMD_PREV) {
    if (menu) {
      // Two queued keys move the bar to the neighbouring title and open its box.
      queue_key(ev.code == VEXA_CMD_NEXT ? VEXA_KEY_RIGHT : VEXA_KEY_LEFT);
      queue_key(VEXA_KEY_OPEN);
    }
  } else if (ev.code == VEXA_CMD_CHOSEN && menu) {
    auto* chosen = reinterpret_cast<vexaListItem*>(list->current);
    if (chosen) {
      auto* m = static_cast<vexaMenuItem*>(chosen->link);
      if (m && m->child) {
        int i = 0;
        for (vexaMenuItem* p = static_cast<vexaMenuItem*>(items); p && p != m; p = p->next) i++;
        // A submenu opens beside the chosen item, right of this box: the item at index 2 opens it
        // at row + 3. The nested box closes before this one restores its screen.
        vexaProcessMenuBox(form, m->child, column + inner + 2, row + i + 1, 0);
      } else if (chosen->value > 0) {
        // Disabled, negative commands are not posted.
        post_command(chosen->value, nullptr);
      }
    }
  }
  vexaPutRegion(form->x + column, form->y + row, inner + 3, count + 3, saved);
  vexaRefresh();
  vexaFree(saved);
  vexaDestroyWidget(box);
  if (menu) vexaFreeList(&temp);
  return 0;
}

vexaListItem* vexaNewListItemPro(const char* text, int value, void* userdata, int owner) {
  auto* it = static_cast<vexaListItem*>(vexaAlloc(sizeof(vexaListItem)));
  if (!it) return nullptr;
  if (text) {
    it->text = vexaCopyText(text);
    if (!it->text) {
      vexaFree(it);
      return nullptr;
    }
    // Set whatever owner says, so vexaFreeList frees the copy.
    owner |= VEXA_OWN_TEXT;  // the copy belongs to the item
  }
  it->owner = static_cast<uint8_t>(owner);
  it->value = value;
  it->userdata = userdata;
  return it;
}

vexaListItem* vexaNewListItem(const char* text, int value, void* userdata) {
  return vexaNewListItemPro(text, value, userdata, text ? VEXA_OWN_TEXT : 0);
}

vexaListItem* vexaNewStringItem(const char* text, vexaListItem* next) {
  if (!text || !*text) return next;
  vexaListItem* it = vexaNewListItemPro(text, 0, nullptr, VEXA_OWN_TEXT);
  if (!it) return next;
  // Chains only through node.next, with no list head. Empty text or a failed allocation returns
  // next, dropping this item.
  it->node.next = next ? &next->node : nullptr;
  return it;
}

// Frees text and userdata only where the owner flags claim them, then resets the head to empty.
void vexaFreeList(ListHead* items) {
  if (!items) return;
  while (auto* it = static_cast<vexaListItem*>(list_first(items))) {
    list_remove(items, it);
    if (it->owner & VEXA_OWN_TEXT) vexaFree(it->text);
    if (it->owner & VEXA_OWN_DATA) vexaFree(it->userdata);
    vexaFree(it);
  }
  *items = ListHead{};
}

// For a list, the item becomes both the first shown and the current one; a popup keeps it in
// extra. Other kinds, a null w or a null item only return item.
vexaListItem* vexaSetCurrentListItem(vexaWidget* w, vexaListItem* item) {
  if (!w || !item) return item;
  auto* items = static_cast<ListHead*>(w->items);
  if (w->kind == VEXA_LIST) {
    if (auto* st = static_cast<vexaListState*>(w->extra)) st->first = item;
    if (items) items->current = &item->node;
  } else if (w->kind == VEXA_POPUP) {
    w->extra = item;
    if (items) items->current = &item->node;
  }
  return item;
}

}  // extern "C"
