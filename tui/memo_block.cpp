// The memo editor's block: marking as the cursor moves, duplicating, cutting to the
// clipboard, pasting and writing the block to a file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tui/memo_internal.h"
#include "util/memory.h"
#include "util/vexaerr.h"

using namespace memo;

namespace memo {

bool marked(const vexaMemoLine* l, int* start, int* count) {
  // The marked columns are lo .. hi - 1; the "to the end" mark is length + 1, so a line
  // is whole when the mark is empty or runs from its first to past its last character.
  int lo = l->bstart < l->bend ? l->bstart : l->bend;
  int hi = l->bstart < l->bend ? l->bend : l->bstart;
  int length = len(l);
  // For "hello" (length 5): bstart 3 and bend 1 give lo 1 and hi 3, so start 1, count 2, and the
  // result is false. bstart 0 and bend 6 give hi 6 >= 5, so the line is whole.
  if (lo == hi || (lo <= 0 && hi >= length)) {
    *start = 0;
    *count = length;
    return true;
  }
  // A part mark is clamped into the text, so a mark past the end yields fewer characters or none.
  if (lo < 0) lo = 0;
  if (lo > length) lo = length;
  if (hi > length) hi = length;
  *start = lo;
  *count = hi - lo;
  return false;
}

namespace {

// A position past the text end appends. set_text then cuts the result at 128 characters.
void insert_text(vexaMemoLine* l, int at, const std::string& piece) {
  std::string t = l->text;
  if (at > static_cast<int>(t.size())) at = static_cast<int>(t.size());
  t.insert(static_cast<size_t>(at), piece);
  set_text(l, t);
}

}  // namespace

void paste(vexaWidget* w, const std::vector<Piece>& pieces) {
  // An empty paste changes nothing and does not set changed.
  if (pieces.empty()) return;
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  st->changed = 1;
  bool all_whole = true;
  for (const Piece& p : pieces) all_whole = all_whole && p.whole;
  // Whole lines go in as new lines after the current line, in order. The cursor stays on the
  // current line.
  if (all_whole) {
    vexaMemoLine* after = st->current;
    for (const Piece& p : pieces) {
      vexaMemoLine* l = new_line(p.text.data(), p.text.size());
      // On a failed allocation the lines added so far stay.
      if (!l) return;
      list_add_after(h, after, l);
      after = l;
    }
    return;
  }
  // As text: the pieces joined, a whole line or a part reaching its line end ending a line.
  std::vector<std::string> rows(1);
  for (const Piece& p : pieces) {
    rows.back() += p.text;
    if (p.whole || p.to_end) rows.emplace_back();
  }
  vexaMemoLine* cur = st->current;
  int at = pos(cur);
  int length = len(cur);
  if (at > length) at = length;
  // One row means no piece ended a line, so the text goes in inline.
  if (rows.size() == 1) {
    insert_text(cur, at, rows[0]);
    cur->modified = 1;
    return;
  }
  // The tail after the cursor is taken before set_text rewrites the line.
  std::string after = std::string(cur->text + at);
  std::string head = std::string(cur->text, static_cast<size_t>(at)) + rows[0];
  set_text(cur, head);
  cur->modified = 1;
  vexaMemoLine* prev_line = cur;
  for (size_t i = 1; i < rows.size(); i++) {
    std::string t = rows[i];
    if (i + 1 == rows.size()) t += after;
    vexaMemoLine* l = new_line(t.data(), t.size());
    if (!l) return;
    l->modified = 1;
    list_add_after(h, prev_line, l);
    prev_line = l;
  }
}

}  // namespace memo

namespace {

// The block's lines in text order (upper end first).
std::vector<vexaMemoLine*> block_lines(vexaWidget* w) {
  // Walks up from the anchor while lines are marked, then collects downward. The result is empty
  // when there is no anchor or the anchor line is unmarked.
  std::vector<vexaMemoLine*> out;
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  vexaMemoLine* a = st->anchor;
  if (!a || !in_block(a)) return out;
  vexaMemoLine* upper = a;
  while (vexaMemoLine* p = prev(h, upper)) {
    if (!in_block(p)) break;
    upper = p;
  }
  for (vexaMemoLine* l = upper; l && in_block(l); l = next(h, l)) out.push_back(l);
  return out;
}

std::vector<Piece> pieces_of(const std::vector<vexaMemoLine*>& ls) {
  std::vector<Piece> out;
  for (vexaMemoLine* l : ls) {
    int s, n;
    bool whole = marked(l, &s, &n);
    // to_end holds for whole lines too. "hello" marked at columns 3..4 gives the piece "lo", not
    // whole, to_end.
    Piece p{std::string(l->text + s, static_cast<size_t>(n)), whole, s + n >= len(l)};
    out.push_back(std::move(p));
  }
  return out;
}

// Length 100 and width 40 give scroll 60 and col 40; length 10 gives scroll 0 and col 10.
void put_cursor_at_end(vexaMemoLine* l, int width) {
  int n = len(l);
  l->scroll = n - width > 0 ? n - width : 0;
  l->col = l->scroll ? width : n;
}

}  // namespace

namespace memo {

void move_block(vexaWidget* w) {
  // Needs a closed block: an anchor and a block end.
  if (!is_memo(w) || !state(w)->anchor || !state(w)->block_end) return;
  vexaMemoState* st = state(w);
  vexaMemoLine* c = st->current;
  int p = pos(c);
  if (in_block(c)) {
    int s, n;
    if (marked(c, &s, &n)) return;  // onto itself: nothing moves
    // Keeps the cursor on the same text after the cut. With s 2 and n 3, a cursor at 7 becomes 4,
    // a cursor at 3 becomes 2, and a cursor at or before 2 stays.
    if (p > s) p = p >= s + n ? p - n : s;
  }
  kill_block(w);
  // kill_block may have moved current away from c.
  st->current = c;
  place_cursor(c, p, w->width);
  st->line_number = number_of(lines(w), c);
  insert_block(w);
}

}  // namespace memo

extern "C" {

// Returns 2 when the line after the anchor is marked, 1 when the line before it is, and 0
// otherwise.
int get_way(vexaWidget* w) {
  if (!is_memo(w) || !state(w)->anchor) return 0;
  ListHead* h = lines(w);
  vexaMemoLine* a = state(w)->anchor;
  vexaMemoLine *n = next(h, a), *p = prev(h, a);
  if (n && in_block(n)) return 2;
  if (p && in_block(p)) return 1;
  return 0;
}

int block_range(const vexaMemoLine* l) {
  if (!l) return 0;
  int lo = l->bstart < l->bend ? l->bstart : l->bend;
  int hi = l->bstart < l->bend ? l->bend : l->bstart;
  int p = pos(l);
  // The range is inclusive at both ends, so a cursor just after the mark counts as inside.
  return (p >= lo && p <= hi) || (lo <= 0 && hi >= len(l));
}

void block_wide(vexaMemoLine* l, int count) {
  if (!l) return;
  // The higher end grows: bstart 2 and bend 5 with count 1 become bend 6.
  if (l->bstart > l->bend)
    l->bstart += count;
  else
    l->bend += count;
}

void setblock(vexaWidget* w, vexaMemoLine* left, int move) {
  if (!is_memo(w)) return;
  vexaMemoState* st = state(w);
  // Works only while the block is open: an anchor but no block end.
  if (!st->anchor || st->block_end || !st->current) return;
  ListHead* h = lines(w);
  vexaMemoLine *k = st->current, *a = st->anchor;
  if (move == 0 || !left || left == k) {
    // Along the line: the moving end follows the cursor. Above the anchor of a block
    // marked upwards the moving end is the start column.
    if (k != a && get_way(w) == 1)
      k->bstart = pos(k);
    else
      k->bend = pos(k);
    return;
  }
  // A current line not yet marked means the block is growing. Otherwise the cursor moved back into
  // the block, and the lines passed are unmarked.
  bool grows = !in_block(k);
  int width = w->width ? w->width : 1;
  // Walks from the new line toward left: next for UP, prev for DOWN. It stops at left or at the
  // list end.
  for (vexaMemoLine* l = k; l; l = move == 1 ? next(h, l) : prev(h, l)) {
    if (l == a) {
      if (grows == (move == 2)) {
        l->bend = len(l) + 1;
      } else {
        l->bstart = 0;
        l->bend = pos(a);
      }
    } else if (l == k) {
      if (grows == (move == 1)) {
        l->bstart = pos(k);
        l->bend = len(k) + 1;
      } else {
        l->bstart = 0;
        l->bend = pos(k);
      }
      // The cursor goes on the moving end (never past the text).
      int end = l->bend > len(l) ? len(l) : l->bend;
      // An end of 50 with width 40 gives scroll 40 and col 10.
      l->scroll = (end / width) * width;
      l->col = end - l->scroll;
    } else if (grows) {
      l->bstart = 0;
      l->bend = len(l) + 1;
    } else {
      l->bstart = l->bend = 0;
    }
    if (l == left) break;
  }
}

void clear_block(vexaWidget* w) {
  if (!is_memo(w)) return;
  // The anchor's marks are cleared separately too, and both ends are dropped, which closes the
  // block.
  for (vexaMemoLine* l : block_lines(w)) l->bstart = l->bend = 0;
  vexaMemoState* st = state(w);
  if (st->anchor) st->anchor->bstart = st->anchor->bend = 0;
  st->anchor = st->block_end = nullptr;
}

void kill_block(vexaWidget* w) {
  if (!is_memo(w) || !state(w)->anchor) return;
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  std::vector<vexaMemoLine*> ls = block_lines(w);
  // The clipboard is emptied first, so it holds only this cut.
  list_free(&vexaClipboard);
  int width = w->width ? w->width : 1;
  for (vexaMemoLine* l : ls) {
    st->changed = 1;
    int s, n;
    // A part mark: a copy with its marks goes to the clipboard, and the marked characters leave
    // the line.
    if (!marked(l, &s, &n)) {
      vexaMemoLine* copy = new_line(l->text, static_cast<size_t>(len(l)));
      if (copy) {
        copy->bstart = l->bstart;
        copy->bend = l->bend;
        list_add(&vexaClipboard, copy);
      }
      std::string t = l->text;
      t.erase(static_cast<size_t>(s), static_cast<size_t>(n));
      set_text(l, t);
      put_cursor_at_end(l, width);
      l->bstart = l->bend = 0;
    } else if (h->count > 1) {
      vexaMemoLine *after = next(h, l), *before = prev(h, l);
      if (st->top == l) st->top = after ? after : before;
      if (st->current == l) st->current = after ? after : before;
      list_remove(h, l);
      list_add(&vexaClipboard, l);
    } else {
      vexaMemoLine* copy = new_line(l->text, static_cast<size_t>(len(l)));
      if (copy) {
        copy->bstart = l->bstart;
        copy->bend = l->bend;
        list_add(&vexaClipboard, copy);
      }
      std::memset(l->text, 0, sizeof l->text);
      l->modified = 0;
      l->col = l->scroll = l->bstart = l->bend = 0;
    }
  }
  if (st->anchor) st->anchor->bstart = st->anchor->bend = 0;
  st->anchor = st->block_end = nullptr;
  // Recounted because lines above the cursor may be gone.
  st->line_number = number_of(h, st->current);
  if (st->current) place_cursor(st->current, pos(st->current), width);
}

void copy_block(vexaWidget* w) {
  if (!is_memo(w) || !state(w)->anchor || !state(w)->block_end) return;
  // The block is pasted as a copy at the cursor; the clipboard is not touched.
  paste(w, pieces_of(block_lines(w)));
}

void insert_block(vexaWidget* w) {
  if (!is_memo(w)) return;
  std::vector<vexaMemoLine*> ls;
  // Clipboard lines keep their marks, so pieces_of rebuilds whole and part pieces from them. The
  // clipboard is not emptied, so it can be pasted again.
  for (auto* l = static_cast<vexaMemoLine*>(list_first(&vexaClipboard)); l;
       l = static_cast<vexaMemoLine*>(list_next(&vexaClipboard, l)))
    ls.push_back(l);
  paste(w, pieces_of(ls));
}

int vexaMemoWriteBlock(vexaWidget* memo, const char* path) {
  // Returns ERR_CREATE_FILE for a non-memo, a null path or a failed open, ERR_WRITE for a failed
  // write or close, and 0 otherwise.
  if (!is_memo(memo) || !path) return ERR_CREATE_FILE;
  std::vector<Piece> p = pieces_of(block_lines(memo));
  // Appends, so earlier content stays. With no block the file is opened and 0 is returned with
  // nothing written.
  FILE* f = std::fopen(path, "a");
  if (!f) return ERR_CREATE_FILE;
  bool ok = true;
  for (const Piece& piece : p) {
    if (ok && !piece.text.empty())
      ok = std::fwrite(piece.text.data(), 1, piece.text.size(), f) == piece.text.size();
    // Every piece ends with a newline, and writing stops after the first failure.
    if (ok) ok = std::fputc('\n', f) != EOF;
  }
  // The file is closed even after a failed write.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : ERR_WRITE;
}

}  // extern "C"
