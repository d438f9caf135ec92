// The grid's event procedure: painting, destruction, focus, and the keys (movement,
// sideways scrolling, append, delete, undelete, go to, search, locate, tag choice and
// type-ahead).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/browse_internal.h"
#include "util/memory.h"
#include "apps/messages.h"

namespace {

ListHead* rows_of(vexaWidget* w) { return static_cast<ListHead*>(w->items); }

vexaListItem* current_row(vexaWidget* w) {
  return reinterpret_cast<vexaListItem*>(rows_of(w)->current);
}

vexaListItem* first_row(vexaWidget* w) {
  return static_cast<vexaListItem*>(list_first(rows_of(w)));
}

vexaListItem* last_row(vexaWidget* w) { return static_cast<vexaListItem*>(list_last(rows_of(w))); }

void free_row(ListHead* rows, vexaListItem* item) {
  list_remove(rows, item);
  // The text is freed only when the item owns it, as rows from `make_row` do.
  if (item->owner & VEXA_OWN_TEXT) vexaFree(item->text);
  vexaFree(item);
}

void make_current(vexaWidget* w, vexaListItem* item) {
  rows_of(w)->current = item ? &item->node : nullptr;
}

// After a movement: the widget is drawn again and the form hears that the row changed.
void moved(vexaWidget* w) {
  // After the redraw, a notify event with the grid as its object tells the form that the current
  // row may have changed.
  vexaDrawWidget(w, 1);
  vexaEvent n{};
  n.type = VEXA_EV_NOTIFY;
  n.code = VEXA_CMD_CHOSEN;
  n.object = w;
  vexaPutEvent(&n);
}

void redraw_form(vexaWidget* w) {
  if (w->form) vexaRedrawForm(w->form, 0);
}

void down(vexaWidget* w, BrowseState* st) {
  ListHead* rows = rows_of(w);
  vexaListItem* cur = current_row(w);
  auto* next = static_cast<vexaListItem*>(list_next(rows, cur));
  if (next) {
    make_current(w, next);
    return;
  }
  // A `top` of 0 means there is no page to extend.
  if (st->top == 0) return;
  // The record after the page is read by going to the last row's record and skipping one in the
  // tag's order. A failure, such as the end of the table, leaves the page as it was.
  if (st->backend->go(st->table, last_row(w)->value) != 0 ||
      st->backend->skip(st->table, st->tag, 1) != 0)
    return;
  vexaListItem* item = browse::make_row(w);
  if (!item) return;
  // A full page drops its first row, so it scrolls by one. With height 3 and rows 5, 6, 7, Down on
  // 7 reads 8 and the page becomes 6, 7, 8 with `top` at 6.
  if (rows->count >= w->height) free_row(rows, first_row(w));
  vexaListItem* first = first_row(w);
  st->top = first ? first->value : 0;
  list_add(rows, item);
  // When the page had no row left, the new row is also the top.
  if (st->top == 0) st->top = item->value;
  make_current(w, item);
}

void up(vexaWidget* w, BrowseState* st) {
  ListHead* rows = rows_of(w);
  vexaListItem* cur = current_row(w);
  auto* prev = static_cast<vexaListItem*>(list_prev(rows, cur));
  if (prev) {
    make_current(w, prev);
    return;
  }
  // Mirror of `down`: it goes to the top record and skips one back. At the first record nothing
  // changes.
  if (st->backend->go(st->table, st->top) != 0 || st->backend->skip(st->table, st->tag, -1) != 0)
    return;
  vexaListItem* item = browse::make_row(w);
  if (!item) return;
  // A full page drops its last row, and the new row becomes both the top and the current row.
  if (rows->count >= w->height) free_row(rows, last_row(w));
  st->top = item->value;
  vexaListItem* first = first_row(w);
  if (first)
    list_add_before(rows, first, item);
  else
    list_add(rows, item);
  make_current(w, item);
}

void page(vexaWidget* w, BrowseState* st, int32_t count) {
  // Skips `count` records from the current row's record. The record reached becomes the top of a
  // page read again, with its first row current. When the skip fails, the page stays.
  if (st->backend->go(st->table, current_row(w)->value) != 0 ||
      st->backend->skip(st->table, st->tag, count) != 0)
    return;
  st->top = st->backend->recno(st->table);
  browse_refill(w, 0);
}

int32_t header_len(const BrowseState* st) {
  return st->header ? static_cast<int32_t>(std::strlen(st->header)) : 0;
}

// `hscroll` is set just past a "|" in the header, where a field's name starts. For
// "NAME|AGE|CITY|", from 9 (CITY) it goes to 5 (AGE), and from 5 it goes to 0.
void field_left(BrowseState* st) {
  if (st->hscroll <= 0) return;
  int32_t len = header_len(st);
  int32_t p = st->hscroll;
  // Already at a field's start, the "|" just before it is skipped, so the search finds the
  // previous field instead of the current one.
  if (p - 1 < len && st->header[p - 1] == '|') p -= 2;
  if (p >= len) p = len - 1;
  for (; p > 0; p--)
    if (st->header[p] == '|') {
      st->hscroll = p + 1;
      return;
    }
  st->hscroll = 0;
}

void field_right(vexaWidget* w, BrowseState* st) {
  int32_t len = header_len(st);
  // Moves to just past the next "|" at or after `hscroll`. From 0 in "NAME|AGE|CITY|" this gives
  // 5. It stops without moving at the header's end, or where the view would reach `rowwidth`.
  for (int32_t p = st->hscroll;; p++) {
    if (p < len && st->header[p] == '|') {
      st->hscroll = p + 1;
      return;
    }
    if (p + w->width >= st->rowwidth || p >= len) return;
  }
}

void insert_record(vexaWidget* w, BrowseState* st) {
  int32_t r = st->backend->blank(st->table);
  if (r == 0) r = st->backend->append(st->table);
  if (r != 0) {
    // The refused record is not shown: the page is read again as stored.
    browse::error_message("Cannot append record", r);
    // Mode -1 keeps the current row on the page that is read again.
    browse_refill(w, -1);
    redraw_form(w);
    return;
  }
  // With more records than the page can show, the page starts at the record the backend holds
  // after `append`. Otherwise it keeps its top, and the last row is made current.
  if (st->backend->reccount(st->table) > w->height) st->top = st->backend->recno(st->table);
  browse_refill(w, 1);
  make_current(w, last_row(w));
  redraw_form(w);
}

// Delete (undelete = false) or recall the current row's record after a Yes.
void mark_record(vexaWidget* w, BrowseState* st, bool undelete) {
  vexaListItem* cur = current_row(w);
  // Undelete is offered only for a row whose first character shows the deletion mark '*'.
  if (undelete && cur->text[0] != '*') return;
  // Only the first button, "Yes", goes on; any other answer leaves the record as it is.
  if (vexaMessageBox("Confirmation",
                     undelete ? "Do you want undelete record?" : "Do you want delete record?",
                     "Yes,No") != 1)
    return;
  if (st->backend->go(st->table, cur->value) != 0) {
    browse::message(undelete ? "Cannot undelete.Press any key" : "Cannot delete.Press any key");
    redraw_form(w);
    return;
  }
  int32_t r = undelete ? st->backend->recall(st->table) : st->backend->remove(st->table);
  if (r != 0) {
    browse::error_message(undelete ? "Cannot undelete record" : "Cannot delete record", r);
  } else {
    cur->text[0] = undelete ? ' ' : '*';
  }
  // The page shows what is stored: a refused change leaves the old mark.
  browse_refill(w, -1);
  redraw_form(w);
}

void go_to(vexaWidget* w, BrowseState* st) {
  // An empty table is reported before any prompt is shown.
  if (st->backend->reccount(st->table) == 0) {
    browse::message("Empty table.Press any key");
    return;
  }
  char buf[250] = {};
  if (vexaInputBox("Goto", "Enter record number:", buf, nullptr, 30,
                   VEXA_W_REQUIRED | VEXA_W_NUMERIC) != 1 ||
      !*buf)
    return;
  int32_t r = st->backend->go(st->table, static_cast<int32_t>(std::atol(buf)));
  if (r != 0) {
    browse::error_message("Cannot go to specified record", r);
    redraw_form(w);
    return;
  }
  // The record reached becomes the top of the page and its first row.
  browse_set_top(w, st->backend->recno(st->table));
  redraw_form(w);
}

void search(vexaWidget* w, BrowseState* st) {
  // A search needs a tag, because `seek` looks the text up in the tag's order.
  if (!st->tag[0]) {
    browse::message("No selected tag.Press any key");
    return;
  }
  char buf[250] = {};
  if (vexaInputBox("Search", "Enter data for search:", buf, nullptr, 30,
                   VEXA_W_REQUIRED | VEXA_W_LONG) != 1 ||
      !*buf)
    return;
  int32_t r = st->backend->seek(st->table, st->tag, buf);
  if (r != 0) {
    browse::error_message("Not found", r);
    redraw_form(w);
    return;
  }
  browse_set_top(w, st->backend->recno(st->table));
  redraw_form(w);
}

void choose_tag(vexaWidget* w, BrowseState* st) {
  browse::run_select_tag(w);
  // After a choice, possibly "NO TAG", the page starts again from the first record in the new
  // order. When `top` fails, the old page stays.
  if (st->backend->top(st->table, st->tag) == 0) {
    st->top = st->backend->recno(st->table);
    browse_refill(w, 0);
  }
  redraw_form(w);
}

// Returns true when the key was taken.
bool type_ahead(vexaWidget* w, BrowseState* st, int key) {
  // Only keys from 32 to 255 are taken, and only with `BROWSE_TYPEAHEAD` set and a tag chosen.
  if (!(st->flags & BROWSE_TYPEAHEAD) || !st->tag[0] || key < 32 || key > 255) return false;
  vexaListItem* cur = current_row(w);
  size_t len = std::strlen(st->search);
  // The typed text grows only while the current row is still the record the last search found.
  // Moving elsewhere, or filling `BROWSE_SEARCH_LEN`, starts a new text. Typing 'S' then 'M' seeks
  // "SM".
  if ((cur ? cur->value : 0) != st->search_recno || len >= BROWSE_SEARCH_LEN) {
    st->search[0] = 0;
    len = 0;
  }
  st->search[len] = static_cast<char>(key);
  st->search[len + 1] = 0;
  if (st->backend->seek(st->table, st->tag, st->search) != 0) return false;
  browse_set_top(w, st->backend->recno(st->table));
  vexaDrawWidget(w, 1);
  cur = current_row(w);
  // After `browse_set_top` the found record is the first row, and its number ties the next key to
  // this search.
  st->search_recno = cur ? cur->value : 0;
  return true;
}

}  // namespace

namespace browse {

void message(const char* text) {
  // Messages go through the replaceable `browse_message` hook. When the hook is null, nothing is
  // shown.
  if (browse_message) browse_message(text);
}

void error_message(const char* what, int32_t code) {
  char text[128];
  app_error_text(text, sizeof text, what, code);
  message(text);
}

}  // namespace browse

extern "C" {

static void wait_message(const char* text) { vexaWaitWindow(text, 1); }
// By default a message is shown in a waiting window.
void (*browse_message)(const char* text) = wait_message;

void browse_event_proc(vexaWidget* w, vexaEvent* e) {
  BrowseState* st = browse_state(w);
  if (!st || !e) return;
  if (e->type == VEXA_EV_COMMAND) {
    switch (e->code) {
      case VEXA_CMD_PAINT:
        browse::paint(w);
        return;
      case VEXA_CMD_DESTROY:
        browse::destroy_grid(w);
        return;
      case VEXA_CMD_FOCUS:
        make_current(w, first_row(w));
        return;
      // Any other command goes on to the key switch, so a command whose code equals a key's code
      // acts as that key.
      default:
        break;  // handled like the key of the same code
    }
  } else if (e->type != VEXA_EV_KEY) {
    return;
  }
  const int key = e->code;
  const int32_t f = st->flags;
  ListHead* rows = rows_of(w);
  // With rows but no current row, the first row becomes current. With no rows, only Ins (with
  // `BROWSE_INSERT`) goes on, and any other key may still be taken by type-ahead.
  if (rows->count == 0 || !rows->current) {
    if (rows->count > 0)
      make_current(w, first_row(w));
    else if (!(key == VEXA_KEY_INS && (f & BROWSE_INSERT))) {
      if (type_ahead(w, st, key)) vexaClearEvent(e);
      return;
    }
  }
  switch (key) {
    case VEXA_KEY_DOWN:
    // The codes 4 and 21 act as Down and Up.
    case 4:
      down(w, st);
      moved(w);
      break;
    case VEXA_KEY_UP:
    case 21:
      up(w, st);
      moved(w);
      break;
    case VEXA_KEY_PGDN:
      page(w, st, w->height);
      moved(w);
      break;
    case VEXA_KEY_PGUP:
      page(w, st, -w->height);
      moved(w);
      break;
    case VEXA_KEY_LEFT:
      if (st->hscroll > 0) st->hscroll--;
      vexaDrawWidget(w, 1);
      break;
    case VEXA_KEY_RIGHT:
      // Scrolling right stops once the row's last column reaches the widget's right edge.
      if (st->hscroll + w->width < st->rowwidth) st->hscroll++;
      vexaDrawWidget(w, 1);
      break;
    case 2:
      field_left(st);
      vexaDrawWidget(w, 1);
      break;
    case 6:
      field_right(w, st);
      vexaDrawWidget(w, 1);
      break;
    case VEXA_KEY_HOME:
      st->hscroll = 0;
      moved(w);
      break;
    case VEXA_KEY_END:
      // End scrolls so that the row's end meets the right edge, or to 0 for a row narrower than
      // the widget.
      st->hscroll = st->rowwidth - w->width > 0 ? st->rowwidth - w->width : 0;
      moved(w);
      break;
    case VEXA_KEY_ENTER:
      // Without `BROWSE_CHANGE`, Enter is turned into a chosen command from the grid. It is
      // returned uncleared, so the form receives it.
      if (!(f & BROWSE_CHANGE)) {
        e->type = VEXA_EV_COMMAND;
        e->code = VEXA_CMD_CHOSEN;
        e->object = w;
        return;
      }
      // The backend is moved to the current row's record first, and the change form then works on
      // that record.
      if (st->backend->go(st->table, current_row(w)->value) == 0) browse::run_change(w);
      redraw_form(w);
      break;
    case ' ':
      e->type = VEXA_EV_COMMAND;
      e->code = VEXA_CMD_TAGGED;
      e->object = w;
      return;
    case VEXA_KEY_INS:
      // A key whose flag is not set returns before the event is cleared, so the event goes on as
      // it came.
      if (!(f & BROWSE_INSERT)) return;
      insert_record(w, st);
      break;
    case VEXA_KEY_DEL:
      if (!(f & BROWSE_DELETE)) return;
      mark_record(w, st, false);
      break;
    case 18:
      if (!(f & BROWSE_UNDELETE)) return;
      mark_record(w, st, true);
      break;
    case 7:
      if (!(f & BROWSE_GOTO)) return;
      go_to(w, st);
      break;
    case 19:
      if (!(f & BROWSE_SEARCH)) return;
      search(w, st);
      break;
    case 12:
      if (!(f & BROWSE_LOCATE)) return;
      browse_locate(w);
      break;
    case 20:
      if (!(f & BROWSE_TAGS)) return;
      choose_tag(w, st);
      break;
    default:
      // Any key that type-ahead does not take is left uncleared for the form.
      if (!type_ahead(w, st, key)) return;
      break;
  }
  vexaClearEvent(e);
}

}  // extern "C"
