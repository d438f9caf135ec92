// The browse grid widget: creation, the row and header texts, building the page from the
// backend, painting and destruction. Keys are in browse_keys.cpp, the dialogs in
// browse_forms.cpp.
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/browse.h"
#include "util/memory.h"
#include "util/words.h"

namespace {

ListHead* rows_of(vexaWidget* w) { return static_cast<ListHead*>(w->items); }

// The mark column and every shown field's stored bytes followed by "|", cut where the next
// field would not fit. Bytes below 32 show as blanks, so a NUL in a record never ends the
// row early.
void default_row(vexaWidget* w, char* row) {
  BrowseState* st = browse_state(w);
  int32_t limit = st->rowwidth + 1;
  int32_t n = 0;
  row[n++] = st->backend->deleted(st->table) ? '*' : ' ';
  std::vector<char> field;
  for (int32_t i = 1; i <= st->nfields; i++) {
    // `hidden` is indexed by the 1-based field number, the same number `browse_hide_fields` gets
    // from the backend's `field_number`, so `fields[i - 1]` is the field that `hidden[i]` hides.
    if (st->hidden[i]) continue;
    int32_t len = st->fields[i - 1].length;
    // Width check: the mark column plus each field's length and one "|" fit in `rowwidth + 1`
    // bytes. With all fields shown the row is `rowwidth - 1` long, so this cut only matters for a
    // custom `rowwidth`. For fields of length 5 and 3 the row is " aaaaa|bbb|", 11 characters,
    // against a `rowwidth` of 12.
    if (n + len + 1 > limit) break;
    field.resize(static_cast<size_t>(len) + 1);
    // The buffer has one byte more than the field so `field_text` has room. Only `got` bytes are
    // real; the rest of the field's width is filled with blanks, so every field keeps its fixed
    // column.
    int32_t got = st->backend->field_text(st->table, i, field.data(), len + 1);
    if (got < 0) got = 0;
    for (int32_t k = 0; k < len; k++) {
      unsigned char c = k < got ? static_cast<unsigned char>(field[k]) : ' ';
      row[n++] = c < 32 ? ' ' : static_cast<char>(c);
    }
    row[n++] = '|';
  }
  row[n] = 0;
}

const char* default_header_name(const BrowseField* field) { return field->name; }

// The header has no mark column, so it is one character shorter than a row. `paint` puts a mark or
// scroll sign before it, which keeps each name above its field. The limit is `rowwidth` because
// the header buffer holds `rowwidth + 1` bytes.
void default_header(vexaWidget* w) {
  BrowseState* st = browse_state(w);
  int32_t n = 0;
  for (int32_t i = 1; i <= st->nfields; i++) {
    if (st->hidden[i]) continue;
    const BrowseField* f = &st->fields[i - 1];
    int32_t len = f->length;
    if (n + len + 1 > st->rowwidth) break;
    const char* name = st->header_name ? st->header_name(f) : f->name;
    int32_t k = 0;
    // Each name is cut to its field's length or padded with blanks. A null name from a custom
    // `header_name` gives a blank column.
    for (; k < len && name && name[k]; k++) st->header[n + k] = name[k];
    for (; k < len; k++) st->header[n + k] = ' ';
    n += len;
    st->header[n++] = '|';
  }
  st->header[n] = 0;
}

// The text buffer holds the `format_row` output of up to `rowwidth + 1` characters plus its NUL.
// The item's value is the record number the backend holds now. Movement, refill and the forms use
// that number to go back to the row's record.
vexaListItem* new_row(vexaWidget* w) {
  BrowseState* st = browse_state(w);
  auto* text = static_cast<char*>(vexaAlloc(static_cast<size_t>(st->rowwidth) + 2));
  if (!text) return nullptr;
  st->format_row(w, text);
  vexaListItem* item =
      vexaNewListItemPro(nullptr, st->backend->recno(st->table), nullptr, VEXA_OWN_TEXT);
  // When the item cannot be made, the text formatted for it is freed here, because nothing owns it
  // yet.
  if (!item) {
    vexaFree(text);
    return nullptr;
  }
  item->text = text;
  // Marking the text as owned lets `free_row` in `browse_keys.cpp` free it together with the item.
  item->owner = VEXA_OWN_TEXT;
  return item;
}

// With colour the object's palette entry is used. Without colour, reverse video marks only the
// current row.
void look(int object, bool reverse) {
  if (vexaUseColour())
    vexaSetPalette(object);
  else if (reverse)
    vexaRevVideo();
  else
    vexaNormVideo();
}

// Always writes exactly `count` cells from offset `from`, padding with blanks, so a shorter row or
// a scroll past its end erases what was on screen. For "abc", from 1, count 5, it writes "bc" and
// three blanks.
void write_from(const char* text, int32_t from, int32_t count) {
  int32_t len = text ? static_cast<int32_t>(std::strlen(text)) : 0;
  int32_t n = 0;
  if (from < len) {
    n = len - from < count ? len - from : count;
    vexaWriteNChars(text + from, n);
  }
  for (; n < count; n++) vexaWriteChar(' ');
}

void destroy(vexaWidget* w) {
  BrowseState* st = browse_state(w);
  // Each pointer is set to null after it is freed, so a second destroy finds no state and no rows
  // and does nothing.
  if (ListHead* rows = rows_of(w)) {
    vexaFreeList(rows);
    vexaFree(rows);
    w->items = nullptr;
  }
  if (st) {
    vexaFreeList(&st->dialog_items);
    vexaFree(st->header);
    vexaFree(st);
    w->extra = nullptr;
  }
}

}  // namespace

namespace browse {

vexaListItem* make_row(vexaWidget* w) { return new_row(w); }

void paint(vexaWidget* w) {
  BrowseState* st = browse_state(w);
  if (!w->form || !st) return;
  // The header goes one line above the widget's first row, at the same column. A '>' in its first
  // cell shows that the view is scrolled sideways.
  int row = w->form->y + w->y;
  int col = w->form->x + w->x;
  if (!(st->flags & BROWSE_NO_HEADER) && st->header) {
    look(4, false);
    vexaGotorc(row - 1, col);
    vexaWriteChar(st->hscroll ? '>' : ' ');
    write_from(st->header, st->hscroll, w->width - 1);
  }
  ListHead* rows = rows_of(w);
  int i = 0;
  for (auto* it = static_cast<vexaListItem*>(list_first(rows)); it && i < w->height;
       it = static_cast<vexaListItem*>(list_next(rows, it)), i++) {
    // The current row is found by comparing its list node with `rows->current`, the pointer that
    // `make_current` and refill set.
    bool current = &it->node == rows->current;
    look(current ? 17 : 12, current);
    vexaGotorc(row + i, col);
    write_from(it->text, st->hscroll, w->width);
  }
  look(12, false);
  // Lines below the last row are blanked, so a shorter page leaves no old rows on screen.
  for (; i < w->height; i++) {
    vexaGotorc(row + i, col);
    write_from("", 0, w->width);
  }
  vexaRefresh();
}

void destroy_grid(vexaWidget* w) { destroy(w); }

}  // namespace browse

extern "C" {

BrowseState* browse_state(vexaWidget* grid) {
  // Any widget that is not a grid gives null. Every routine below then returns at once, so they
  // may be handed any widget.
  if (!grid || grid->kind != VEXA_GRID) return nullptr;
  return static_cast<BrowseState*>(grid->extra);
}

vexaWidget* browse_create(const char* name, int column, int row, int width, int height,
                          const BrowseBackend* backend, void* table, const char* alias,
                          const char* hidden, int32_t flags) {
  if (!backend || !table) return nullptr;
  auto* st = static_cast<BrowseState*>(vexaAlloc(sizeof(BrowseState)));
  auto* rows = static_cast<ListHead*>(vexaAlloc(sizeof(ListHead)));
  if (!st || !rows) {
    vexaFree(st);
    vexaFree(rows);
    return nullptr;
  }
  st->backend = backend;
  st->table = table;
  std::snprintf(st->alias, sizeof st->alias, "%s", alias ? alias : "");
  int32_t n = backend->field_list(table, st->fields, BROWSE_MAX_FIELDS);
  // A negative count from the backend becomes 0, and a count above `BROWSE_MAX_FIELDS` is cut to
  // that maximum.
  st->nfields = n < 0 ? 0 : n > BROWSE_MAX_FIELDS ? BROWSE_MAX_FIELDS : n;
  int32_t reclen = 1;
  for (int32_t i = 0; i < st->nfields; i++) reclen += st->fields[i].length;
  // The width is the mark column plus all field lengths, one "|" per field, and one spare. For
  // fields of 5 and 3 it is 1 + 8 + 2 + 1 = 12.
  st->rowwidth = reclen + st->nfields + 1;
  st->top = 1;
  st->flags = flags;
  st->format_row = default_row;
  st->header_name = default_header_name;
  st->header = static_cast<char*>(vexaAlloc(static_cast<size_t>(st->rowwidth) + 1));
  if (!st->header) {
    vexaFree(st);
    vexaFree(rows);
    return nullptr;
  }
  // Under `BROWSE_NO_HEADER` the header buffer is still allocated but never formatted, and `paint`
  // skips it.
  if (!(flags & BROWSE_NO_HEADER)) st->format_header = default_header;
  vexaWidget* w = vexaCreateWidget(VEXA_GRID, name ? name : "browse", column, row, width, height,
                                   nullptr, st, rows, 0, 12);
  if (!w) {
    vexaFree(st->header);
    vexaFree(st);
    vexaFree(rows);
    return nullptr;
  }
  w->proc = browse_event_proc;
  // The header is built before fields are hidden, and `browse_hide_fields` builds it again. The
  // first page is built last, once hiding is known.
  if (st->format_header) st->format_header(w);
  if (hidden) browse_hide_fields(w, hidden);
  browse_refill(w, 0);
  return w;
}

void browse_hide_fields(vexaWidget* grid, const char* list) {
  BrowseState* st = browse_state(grid);
  if (!st || !list) return;
  int count = wordcnt(list, " ,");
  for (int i = 1; i <= count; i++) {
    char word[128];
    getword_n(i, list, ",", word, sizeof word);
    trim(word);
    if (!*word) continue;
    int32_t n = st->backend->field_number(st->table, word);
    // Names the backend does not know (number 0 or less) and numbers beyond the `hidden` table are
    // ignored.
    if (n > 0 && n <= BROWSE_MAX_FIELDS) st->hidden[n] = 1;
  }
  if (st->format_header) st->format_header(grid);
}

int32_t browse_refill(vexaWidget* grid, int mode) {
  BrowseState* st = browse_state(grid);
  // A `top` of 0 means no starting record, and -2 reports it, like a missing state or table.
  if (!st || !st->table || st->top == 0) return -2;
  ListHead* rows = rows_of(grid);
  int32_t keep = 0;
  // Mode -1 remembers the current row's record number, so the same record stays current after the
  // page is read again. Mode 1 makes the last row current; any other mode makes the first row
  // current.
  if (mode == -1 && rows->current) keep = reinterpret_cast<vexaListItem*>(rows->current)->value;
  int32_t r = st->backend->go(st->table, st->top);
  // A negative result from `go` leaves the old page untouched. Any other failure clears the page
  // and leaves it empty.
  if (r < 0) return r;
  vexaFreeList(rows);
  if (r == 0) {
    for (int i = 0; i < grid->height; i++) {
      vexaListItem* item = new_row(grid);
      if (!item) break;
      list_add(rows, item);
      // The page ends at the widget's height or when `skip` fails at the end of the tag's order.
      // The table is left past the last row shown.
      if (st->backend->skip(st->table, st->tag, 1) != 0) break;
    }
  }
  vexaListItem* cur = static_cast<vexaListItem*>(list_first(rows));
  if (mode == 1)
    cur = static_cast<vexaListItem*>(list_last(rows));
  else if (mode == -1)
    for (auto* it = cur; it; it = static_cast<vexaListItem*>(list_next(rows, it)))
      if (it->value == keep) {
        cur = it;
        break;
      }
  rows->current = cur ? &cur->node : nullptr;
  return 0;
}

void browse_set_top(vexaWidget* grid, int32_t recno) {
  BrowseState* st = browse_state(grid);
  if (!st) return;
  st->top = recno;
  browse_refill(grid, 0);
}

void browse_set_formatter(vexaWidget* grid, int which, void* routine) {
  BrowseState* st = browse_state(grid);
  if (!st || !routine) return;
  switch (which) {
    case 1:
      // Which 1 sets the header formatter, and is ignored under `BROWSE_NO_HEADER`. Which 2 sets
      // the row formatter, which takes effect only on rows made later. Which 3 sets the
      // header-name routine. Any other value changes nothing.
      if (!(st->flags & BROWSE_NO_HEADER))
        st->format_header = reinterpret_cast<BrowseHeaderFormatter>(routine);
      break;
    case 2:
      st->format_row = reinterpret_cast<BrowseRowFormatter>(routine);
      break;
    case 3:
      st->header_name = reinterpret_cast<BrowseHeaderName>(routine);
      break;
    default:
      return;
  }
  if ((which == 1 || which == 3) && st->format_header) st->format_header(grid);
}

void browse_set_tag(vexaWidget* grid, const char* tag) {
  BrowseState* st = browse_state(grid);
  if (st) std::snprintf(st->tag, sizeof st->tag, "%s", tag ? tag : "");
}

int32_t browse_current_recno(vexaWidget* grid) {
  if (!browse_state(grid)) return 0;
  auto* cur = reinterpret_cast<vexaListItem*>(rows_of(grid)->current);
  // Returns 0 when the page has no current row, which callers take as "no record".
  return cur ? cur->value : 0;
}

int32_t browse_row_width(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  return st ? st->rowwidth : 0;
}

void browse_rebuild_row(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  if (!st) return;
  auto* cur = reinterpret_cast<vexaListItem*>(rows_of(grid)->current);
  // The current row's text is rewritten in place from the record the backend holds now. Callers
  // must first have moved the backend to that row's record.
  if (cur && cur->text) st->format_row(grid, cur->text);
}

}  // extern "C"
