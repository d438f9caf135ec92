// The memo editor's keys: cursor moves, editing, blocks and the file boxes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tui/memo_internal.h"
#include "util/memory.h"
#include "util/words.h"

using namespace memo;

namespace {

// Values passed as setblock's move: ALONG on the same line, UP when the cursor moved up, DOWN when
// it moved down.
enum { ALONG = 0, UP = 1, DOWN = 2 };

// Cursor keys end here, so an open block follows the cursor before the redraw.
void moved(vexaWidget* w, vexaMemoLine* left, int kind) {
  setblock(w, left, kind);
  draw(w);
}

// A width of 0 counts as 1, so scrolling still moves.
int width_of(vexaWidget* w) { return w->width ? w->width : 1; }

void cursor_to_end(vexaMemoLine* l, int width) {
  int n = len(l);
  l->scroll = n - width > 0 ? n - width : 0;
  l->col = l->scroll ? width : n;
}

// After a vertical move: the new line's column follows the old one, within its text.
void follow_column(vexaMemoLine* from, vexaMemoLine* to) {
  // Only col is carried over; scroll is dropped. From scroll 40 and col 5 onto a line of length
  // 30, the new col is 5.
  int c = from->col < len(to) ? from->col : len(to);
  from->scroll = 0;
  to->scroll = 0;
  to->col = c;
}

void forget_line(vexaWidget* w, vexaMemoLine* l) {
  vexaMemoState* st = state(w);
  // Clearing the block keeps anchor and block_end from naming a line about to be removed.
  if (st->anchor == l || st->block_end == l) clear_block(w);
}

void remove_line(vexaWidget* w, vexaMemoLine* l) {
  // The block is forgotten before the line is freed.
  forget_line(w, l);
  list_remove(lines(w), l);
  vexaFree(l);
}

void advance(vexaMemoLine* l, int width) {
  // col grows up to the width, then the text scrolls: with width 40, col 40 becomes scroll + 1.
  if (l->col >= width)
    l->scroll++;
  else
    l->col++;
}

// Asks for a file name in an input box; true with a non-empty name after Enter.
bool ask_name(const char* title, char* name) {
  name[0] = 0;
  // name must hold what the box writes; the box takes a length of 20.
  if (!vexaInputBox(title, "Enter name of file:", name, nullptr, 20, VEXA_W_LONG)) return false;
  return *trim(name) != 0;
}

void goto_line(vexaWidget* w) {
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  char buf[VEXA_MEMO_WIDTH + 1] = {};
  if (vexaInputBox(" Goto line ", "Enter line number:", buf, nullptr, 10, VEXA_W_NUMERIC)) {
    long n = std::strtol(buf, nullptr, 10);
    if (n > 0) {
      vexaMemoLine* old = st->current;
      int old_no = number_of(h, old);
      vexaMemoLine* target;
      if (n < h->count) {
        target = first(h);
        for (long i = 1; i < n; i++) target = next(h, target);
      } else {
        target = last(h);
        n = h->count;
      }
      st->current = st->top = target;
      st->line_number = static_cast<int32_t>(n);
      place_cursor(target, pos(target), width_of(w));
      // The old line is passed so an open block spans the jump.
      if (target != old) setblock(w, old, n > old_no ? DOWN : UP);
    }
  }
  draw(w);
}

void delete_line(vexaWidget* w) {
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  vexaMemoLine* l = st->current;
  st->changed = 1;
  // The only line is copied to the clipboard and emptied in place, so the memo keeps one line.
  if (h->count == 1) {
    list_free(&vexaClipboard);
    vexaMemoLine* copy = new_line(l->text, static_cast<size_t>(len(l)));
    if (copy) list_add(&vexaClipboard, copy);
    clear_block(w);
    std::memset(l->text, 0, sizeof l->text);
    l->modified = 0;
    l->col = l->scroll = l->bstart = l->bend = 0;
    return;
  }
  // The next line takes over the same number; only a step back to the previous line lowers it.
  vexaMemoLine* after = next(h, l);
  if (after) {
    st->current = after;
  } else {
    st->current = prev(h, l);
    st->line_number--;
  }
  if (st->top == l) st->top = st->current;
  forget_line(w, l);
  list_remove(h, l);
  list_free(&vexaClipboard);
  // Cleared marks make the line paste back as a whole line.
  l->bstart = l->bend = 0;
  list_add(&vexaClipboard, l);
  place_cursor(st->current, pos(st->current), width_of(w));
}

void type_char(vexaWidget* w, int ch) {
  vexaMemoLine* l = state(w)->current;
  int p = pos(l);
  // Past the last column nothing is typed and the cursor stays.
  if (p >= VEXA_MEMO_WIDTH) return;
  std::string t = l->text;
  // A full line drops its last character to make room.
  if (static_cast<int>(t.size()) >= VEXA_MEMO_WIDTH) t.pop_back();
  if (p > static_cast<int>(t.size())) p = static_cast<int>(t.size());
  // Taken before the insert, so typing inside the marked columns widens the mark by one.
  bool inside = in_block(l) && block_range(l);
  t.insert(static_cast<size_t>(p), 1, static_cast<char>(ch));
  set_text(l, t);
  if (p < VEXA_MEMO_WIDTH) advance(l, width_of(w));
  if (inside) block_wide(l, 1);
  l->modified = 1;
  state(w)->changed = 1;
  draw(w);
}

}  // namespace

namespace memo {

int cursor_row(vexaWidget* w) {
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  int row = 0;
  for (vexaMemoLine* l = st->top; l && l != st->current; l = next(h, l)) row++;
  return row;
}

// Returns true for each code it handles; codes 1 to 25 sit beside named keys. Returns false for
// unknown codes, a Tab that would not fit, and file keys under VEXA_W_NOFILES.
bool key(vexaWidget* w, int code) {
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  vexaMemoLine* cur = st->current;
  int width = width_of(w);
  if (!cur) return false;
  switch (code) {
    case VEXA_KEY_HOME:
    case 1:
      cur->col = cur->scroll = 0;
      moved(w, cur, ALONG);
      return true;
    case 2:
      // Starts a new block when there is none or the last one is closed. Otherwise it closes the
      // open block on the current line.
      if (!st->anchor || st->block_end) {
        clear_block(w);
        st->anchor = cur;
        cur->bstart = cur->bend = pos(cur);
        st->block_end = nullptr;
      } else {
        st->block_end = cur;
      }
      draw(w);
      return true;
    case 3:
      copy_block(w);
      draw(w);
      return true;
    case VEXA_KEY_DEL:
    case 4: {
      vexaMemoLine* after = next(h, cur);
      // An empty line with the cursor at 0 and a line after it is removed, and the cursor goes to
      // the start of the next line. At the end of a non-empty line nothing happens.
      if (len(cur) == 0 && pos(cur) == 0 && after) {
        st->current = after;
        after->col = after->scroll = 0;
        if (st->top == cur) st->top = after;
        remove_line(w, cur);
        st->changed = 1;
        cur = after;
      } else if (pos(cur) < len(cur)) {
        std::string t = cur->text;
        t.erase(static_cast<size_t>(pos(cur)), 1);
        set_text(cur, t);
        cur->modified = 1;
        st->changed = 1;
      }
      moved(w, cur, ALONG);
      return true;
    }
    case VEXA_KEY_END:
    case 5:
      cursor_to_end(cur, width);
      moved(w, cur, ALONG);
      return true;
    case VEXA_KEY_RIGHT:
    case 6:
      if (cur->col < len(cur) - cur->scroll) advance(cur, width);
      moved(w, cur, ALONG);
      return true;
    case VEXA_KEY_LEFT:
    case 7:
      if (cur->col == 0 && cur->scroll >= 1)
        cur->scroll--;
      else if (cur->col > 0)
        cur->col--;
      moved(w, cur, ALONG);
      return true;
    case VEXA_KEY_BS: {
      vexaMemoLine* before = prev(h, cur);
      // An empty line is removed and the previous line becomes current. The queued END key puts
      // the cursor at that line's end on the next event.
      if (len(cur) == 0 && pos(cur) == 0 && before) {
        st->current = before;
        if (st->top == cur) st->top = before;
        remove_line(w, cur);
        vexaEvent end{};
        end.type = VEXA_EV_KEY;
        end.code = VEXA_KEY_END;
        vexaPutEvent(&end);
        st->changed = 1;
        st->line_number--;
        cur = before;
      } else if (pos(cur) > 0) {
        int p = pos(cur);
        // The cursor steps back first. p keeps the old position, so the character before the
        // cursor is erased; a cursor past the text only moves.
        if (cur->col == 0)
          cur->scroll--;
        else
          cur->col--;
        std::string t = cur->text;
        if (p <= static_cast<int>(t.size())) t.erase(static_cast<size_t>(p - 1), 1);
        set_text(cur, t);
        cur->modified = 1;
        st->changed = 1;
      }
      moved(w, cur, ALONG);
      return true;
    }
    case VEXA_KEY_TAB: {
      // With VEXA_W_TABNEXT, Tab queues NEXT with the key as param instead of indenting.
      if (w->flags & VEXA_W_TABNEXT) {
        vexaEvent next_widget{};
        next_widget.type = VEXA_EV_COMMAND;
        next_widget.code = VEXA_CMD_NEXT;
        next_widget.param = VEXA_KEY_TAB;
        vexaPutEvent(&next_widget);
        return true;
      }
      // Returning false lets the caller handle a Tab whose eight spaces would not fit.
      if (len(cur) + 8 > VEXA_MEMO_WIDTH - 1) return false;
      bool inside = in_block(cur) && block_range(cur);
      std::string t = cur->text;
      int p = pos(cur) < len(cur) ? pos(cur) : len(cur);
      t.insert(static_cast<size_t>(p), 8, ' ');
      set_text(cur, t);
      for (int i = 0; i < 8; i++) advance(cur, width);
      if (inside) block_wide(cur, 8);
      cur->modified = 1;
      st->changed = 1;
      draw(w);
      return true;
    }
    case 10: {
      if (w->flags & VEXA_W_NOFILES) return false;
      char name[VEXA_MEMO_WIDTH + 1];
      // The block is written only when one is started. The result is not checked.
      if (st->anchor && ask_name(" Save block to file ", name)) vexaMemoWriteBlock(w, name);
      draw(w);
      return true;
    }
    case VEXA_KEY_PGDN:
    case 11: {
      // Nothing moves when every line fits in the window. Otherwise current moves by up to height
      // lines, and top moves only while it has a next line.
      if (h->count <= w->height) return true;
      vexaMemoLine* old = cur;
      for (int i = 0; i < w->height; i++) {
        vexaMemoLine* n = next(h, st->current);
        if (!n) break;
        st->current = n;
        if (vexaMemoLine* t = next(h, st->top)) st->top = t;
        st->line_number++;
      }
      follow_column(old, st->current);
      moved(w, old, DOWN);
      return true;
    }
    case 12:
      goto_line(w);
      return true;
    case VEXA_KEY_ENTER: {
      int p = pos(cur) < len(cur) ? pos(cur) : len(cur);
      // The text from the cursor on moves to a new line. A new line with text marks both lines
      // modified.
      vexaMemoLine* n = new_line(cur->text + p, static_cast<size_t>(len(cur) - p));
      if (!n) return true;
      cur->text[p] = 0;
      if (n->text[0]) cur->modified = n->modified = 1;
      // A split marked line leaves the new line marked whole.
      if (in_block(cur)) n->bend = len(n) + 1;
      list_add_after(h, cur, n);
      int row = cursor_row(w);
      st->current = n;
      cur->scroll = 0;
      if (cur->col > len(cur)) cur->col = len(cur);
      st->line_number++;
      // On the bottom row the window scrolls one line.
      if (row >= w->height - 1)
        if (vexaMemoLine* t = next(h, st->top)) st->top = t;
      st->changed = 1;
      // The old line is passed with DOWN, so an open block extends onto the new line.
      moved(w, cur, DOWN);
      return true;
    }
    case 14:
      open_search_form(w, true);
      return true;
    case 15: {
      if (w->flags & VEXA_W_NOFILES) return false;
      char name[VEXA_MEMO_WIDTH + 1];
      if (ask_name(" File to Save as ", name)) vexaMemoWriteFile(w, name);
      draw(w);
      return true;
    }
    case VEXA_KEY_PGUP:
    case 16: {
      if (h->count <= w->height) return true;
      vexaMemoLine* old = cur;
      for (int i = 0; i < w->height; i++) {
        vexaMemoLine* t = prev(h, st->top);
        vexaMemoLine* c = prev(h, st->current);
        if (!t || !c) break;
        st->top = t;
        st->current = c;
        st->line_number--;
      }
      follow_column(old, st->current);
      moved(w, old, UP);
      return true;
    }
    case 18: {
      if (w->flags & VEXA_W_NOFILES) return false;
      char name[VEXA_MEMO_WIDTH + 1];
      if (ask_name(" File to Read ", name)) vexaMemoReadFile(w, name);
      draw(w);
      return true;
    }
    case 21:
      insert_block(w);
      draw(w);
      return true;
    case 22:
      move_block(w);
      draw(w);
      return true;
    case 23:
      open_search_form(w, false);
      return true;
    case 25:
      // An open block is cut; otherwise the current line is deleted.
      if (st->anchor && !st->block_end)
        kill_block(w);
      else
        delete_line(w);
      draw(w);
      return true;
    case VEXA_KEY_UP: {
      vexaMemoLine* p = prev(h, cur);
      if (p) {
        // top moves only when the cursor is on the first row.
        if (cursor_row(w) == 0 && st->top == cur) st->top = p;
        st->current = p;
        follow_column(cur, p);
        st->line_number--;
      }
      moved(w, cur, UP);
      return true;
    }
    case VEXA_KEY_DOWN: {
      vexaMemoLine* n = next(h, cur);
      if (n) {
        if (cursor_row(w) >= w->height - 1)
          if (vexaMemoLine* t = next(h, st->top)) st->top = t;
        st->current = n;
        follow_column(cur, n);
        st->line_number++;
      }
      moved(w, cur, DOWN);
      return true;
    }
    default:
      // Codes 31 to 255 are typed as characters.
      if (code >= 31 && code <= 255) {
        type_char(w, code);
        return true;
      }
      return false;
  }
}

}  // namespace memo
