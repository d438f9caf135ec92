// The memo editor's event procedure: painting, destruction, and the dispatch of keys and
// of the search commands.
#include <cstring>

#include "tui/memo_internal.h"
#include "util/memory.h"

using namespace memo;

namespace {

// Reports the line number and cursor through line_proc first, then draws each row from top: text
// from its scroll column, blank-padded to the width, with the block part redrawn in palette 17.
// Rows below the last line are blanked and the cursor is placed last.
void paint(vexaWidget* w, int selected) {
  (void)selected;
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  if (st->line_proc && st->current) st->line_proc(st->line_number, pos(st->current));
  int base = (w->flags & VEXA_W_DISABLED) ? 30 : w->colour;
  int ox = (w->form ? w->form->x : 0) + w->x;
  int oy = (w->form ? w->form->y : 0) + w->y;
  int width = w->width;
  vexaMemoLine* l = st->top;
  int row = 0;
  for (; row < w->height && l; row++, l = next(h, l)) {
    vexaSetPalette(base);
    vexaGotorc(oy + row, ox);
    int n = len(l);
    int from = l->scroll < n ? l->scroll : n;
    int shown = n - from < width ? n - from : width;
    vexaWriteNChars(l->text + from, shown);
    for (int i = shown; i < width; i++) vexaWriteChar(' ');
    if (l == st->current) st->cursor_row = row;
    if (in_block(l)) {
      // Block ends may come in either order and hi is inclusive; both are clipped to the line and
      // to the visible columns. For example, bstart 10, bend 4, scroll 0 and length 8 light
      // columns 4 to 7.
      int lo = l->bstart < l->bend ? l->bstart : l->bend;
      int hi = l->bstart < l->bend ? l->bend : l->bstart;
      if (lo < l->scroll) lo = l->scroll;
      if (hi > n - 1) hi = n - 1;
      if (hi > l->scroll + width - 1) hi = l->scroll + width - 1;
      if (lo <= hi) {
        vexaSetPalette(17);
        vexaGotorc(oy + row, ox + lo - l->scroll);
        vexaWriteNChars(l->text + lo, hi - lo + 1);
      }
    }
  }
  vexaSetPalette(base);
  if (row < w->height) vexaFillRegion(oy + row, ox, w->height - row, width, ' ');
  if (st->current) vexaGotorc(oy + st->cursor_row, ox + st->current->col);
  vexaRefresh();
}

// Both pointers are nulled after freeing, so they are not freed twice.
void destroy(vexaWidget* w) {
  list_free(lines(w));
  vexaFree(w->items);
  vexaFree(w->extra);
  w->items = nullptr;
  w->extra = nullptr;
}

}  // namespace

namespace memo {

void draw(vexaWidget* w) { vexaDrawWidget(w, 1); }

}  // namespace memo

extern "C" void Widget_Memo_Event_Proc(vexaWidget* w, vexaEvent* e) {
  if (!e || !is_memo(w)) return;
  // Handled before the form check, so a memo without a form is still freed.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_DESTROY) {
    destroy(w);
    return;
  }
  if (!w->form) return;
  if (e->type == VEXA_EV_COMMAND) {
    switch (e->code) {
      case VEXA_CMD_PAINT:
        paint(w, e->param);
        vexaClearEvent(e);
        return;
      case VEXA_MEMO_CMD_SEARCH:
      case VEXA_MEMO_CMD_REPLACE: {
        // Code and param are copied before the event is cleared, because run_search needs them
        // afterwards.
        int command = e->code, options = e->param;
        vexaClearEvent(e);
        run_search(w, command, options);
        return;
      }
      default:
        // The toolkit's own commands (focus, activation, next widget...) are not keys.
        return;
    }
  }
  // Only keys that key() handles are consumed; the rest pass on.
  if (e->type == VEXA_EV_KEY && key(w, e->code)) vexaClearEvent(e);
}
