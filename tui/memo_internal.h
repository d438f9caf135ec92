// Helpers shared by the memo editor's files: line walking, line records and pasting.
#ifndef VEXA_TUI_MEMO_INTERNAL_H
#define VEXA_TUI_MEMO_INTERNAL_H

#include <string>
#include <vector>

#include "tui/vexamemo.h"

namespace memo {

inline vexaMemoState* state(vexaWidget* w) { return static_cast<vexaMemoState*>(w->extra); }
inline ListHead* lines(vexaWidget* w) { return static_cast<ListHead*>(w->items); }
inline bool is_memo(vexaWidget* w) { return w && w->kind == VEXA_MEMO && w->extra && w->items; }

inline vexaMemoLine* next(ListHead* h, vexaMemoLine* l) {
  return static_cast<vexaMemoLine*>(list_next(h, l));
}
inline vexaMemoLine* prev(ListHead* h, vexaMemoLine* l) {
  return static_cast<vexaMemoLine*>(list_prev(h, l));
}
inline vexaMemoLine* first(ListHead* h) { return static_cast<vexaMemoLine*>(list_first(h)); }
inline vexaMemoLine* last(ListHead* h) { return static_cast<vexaMemoLine*>(list_last(h)); }

inline int len(const vexaMemoLine* l) {
  return static_cast<int>(std::char_traits<char>::length(l->text));
}
inline int pos(const vexaMemoLine* l) { return l->scroll + l->col; }
inline bool in_block(const vexaMemoLine* l) { return l->bstart != 0 || l->bend != 0; }

// A new zeroed line holding at most 128 characters of text; null when memory runs out.
vexaMemoLine* new_line(const char* text, size_t n);
// Sets the line's text (cut at 128 characters).
void set_text(vexaMemoLine* l, const std::string& text);
// Puts the line's cursor on a text position (clamped to the text) for a window of width.
void place_cursor(vexaMemoLine* l, int position, int width);
// 1-based number of a line in the list.
int number_of(ListHead* h, vexaMemoLine* l);

// The marked characters of a block line: start and count; true when the line is marked
// whole (an empty mark or one at least as long as the text).
bool marked(const vexaMemoLine* l, int* start, int* count);

// One line of a block or of the clipboard, in text order.
struct Piece {
  std::string text;
  bool whole;   // the whole line
  bool to_end;  // a part that reaches the end of its line
};
// Inserts the pieces at the memo's cursor: lines marked whole after the current line when
// every piece is whole, otherwise as text at the cursor (a piece that reaches its line end
// ends a line).
void paste(vexaWidget* w, const std::vector<Piece>& pieces);

}  // namespace memo

#endif

namespace memo {

// Moves the closed block to the cursor: the marked text is cut to the clipboard first and
// pasted where the cursor was, so the text cut is always the text that was marked.
void move_block(vexaWidget* w);
// Row of the current line in the window (0 .. height - 1), counted from the top line.
int cursor_row(vexaWidget* w);
// Draws the memo selected.
void draw(vexaWidget* w);
// Handles a key; false when the key is not the editor's.
bool key(vexaWidget* w, int code);
// Opens the search form (replace false) or the search-and-replace form.
void open_search_form(vexaWidget* w, bool replace);
// Looks for what from position from of the start line on, then in the following lines;
// found: the line becomes current and top with the cursor on the match, whose position is
// returned; -1 (nothing changes) otherwise. what is upper-cased already unless exact.
int search(vexaWidget* w, vexaMemoLine* start, int from, bool exact, const std::string& what);
// Runs a search (command 97000) or a search and replace (97003) with the options.
void run_search(vexaWidget* w, int command, int options);

}  // namespace memo
