// Drawing: widgets in their normal and selected look, boxes, list frames, form titles,
// frames and whole forms. Everything is clipped to the screen by the terminal layer.
#include <cstring>

#include "tui/tty_internal.h"
#include "tui/vexawidget.h"

extern "C" {
// Each frame table holds twelve characters plus the terminating NUL, which is why the declared
// size is 13; the code here reads them only at the positions named in the enum below.
const char vexaFrameDouble[13] = "\xCD\xBA\xCC\xB9\xCB\xCA\xC9\xC8\xBB\xBC\xFB ";
const char vexaFrameSingle[13] = "\xC4\xB3\xC3\xB4\xC2\xC1\xDA\xC0\xBF\xD9\xFB ";
const char vexaFrameBlocks[13] = "\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xFB ";
const char vexaFrameAscii[13] = "-|++--++++* ";
const char vexaFramePopup[13] = "\xCD\xB3\xC6\xB5\xD1\xCF\xD5\xD4\xB8\xBE\xFB ";
}

namespace {

// Indexes into a twelve-character frame table; the other positions are not read by the drawing
// code here.
enum { HLINE = 0, VLINE = 1, TOPLEFT = 6, BOTLEFT = 7, TOPRIGHT = 8, BOTRIGHT = 9, TITLEFILL = 11 };

// When this holds, vexaDrawBox swaps whatever frame it is given for vexaFrameAscii.
bool ascii_frames() { return !vexaUseColour() || PseudoEnabled; }

// Colour object `object`; without colour attributes reverse or normal video.
void look(int object, bool reverse) {
  if (vexaUseColour())
    vexaSetPalette(object);
  else if (reverse)
    vexaRevVideo();
  else
    vexaNormVideo();
}

// Selection takes priority over the disabled state, so a selected disabled widget still gets the
// selected look. Each widget's selected look is the object after its own, `colour + 1`, drawn
// reversed; unselected disabled widgets use object 30.
void standard_look(const vexaWidget* w, bool selected) {
  if (selected)
    look(w->colour + 1, true);
  else if (w->flags & VEXA_W_DISABLED)
    look(30, false);
  else
    look(w->colour, false);
}

int text_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

// Writes exactly `count` cells: up to `count` characters of `text`, stopping at its NUL, then
// blanks. For example, "Bob" with count 5 gives "Bob  ", and a null text gives five blanks.
void write_padded(const char* text, int count) {
  int n = 0;
  if (text) {
    while (n < count && text[n]) n++;
    vexaWriteNChars(text, n);
  }
  for (; n < count; n++) vexaWriteChar(' ');
}

// Sends a synthetic paint command to the widget's own procedure, if it has one; widgets without a
// procedure get nothing.
void paint_event(vexaWidget* w) {
  if (!w->proc) return;
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = VEXA_CMD_PAINT;
  e.object = w;
  w->proc(w, &e);
}

// The label is drawn in object 4 and the field in the widget's own look. The terminal cursor ends
// at the field start plus `st->cursor`, so the cursor offset is measured from the first visible
// field cell.
void draw_input(vexaWidget* w, int row, int col, bool selected) {
  auto* st = static_cast<vexaInputState*>(w->extra);
  const char* label = st ? st->label : nullptr;
  look(4, false);
  vexaWriteString(label);
  standard_look(w, selected);
  char* buf = static_cast<char*>(w->data);
  int scroll = st ? st->scroll : 0;
  // Every mask position that is not '#', 'A' or 'a' is written into the buffer as a literal before
  // drawing. If the text is still shorter, the gap is padded with blanks and the text is
  // terminated after the literal. For example, an empty buffer with '/' at mask position 2 becomes
  // "  /". Because `n` is capped at `capacity`, the buffer must hold `capacity + 1` bytes.
  if (buf && st && st->mask) {
    int n = text_len(st->mask);
    if (n > st->capacity) n = st->capacity;
    for (int i = 0; i < n; i++) {
      char m = st->mask[i];
      if (m == '#' || m == 'A' || m == 'a') continue;
      int len = text_len(buf);
      if (len <= i) {
        std::memset(buf + len, ' ', static_cast<size_t>(i - len));
        buf[i + 1] = 0;
      }
      buf[i] = m;
    }
  }
  int len = text_len(buf);
  // A scroll at or past the end of the text draws the field as blanks.
  const char* from = buf && scroll < len ? buf + scroll : "";
  write_padded(from, w->width);
  int labellen = text_len(label);
  vexaGotorc(row, col + labellen + (st ? st->cursor : 0));
}

vexaListItem* item_next(ListHead* h, vexaListItem* i) {
  return static_cast<vexaListItem*>(list_next(h, i));
}

void draw_list(vexaWidget* w, int row, int col, bool selected) {
  auto* items = static_cast<ListHead*>(w->items);
  auto* st = static_cast<vexaListState*>(w->extra);
  int colour = (w->flags & VEXA_W_DISABLED) ? 30 : selected ? w->colour + 1 : w->colour;
  bool reverse = selected && !(w->flags & VEXA_W_DISABLED);
  if (!items || !st) return;
  // Resets the first visible item when it is null, no longer in the list, or the list is empty.
  if (!st->first || !list_seek(items, st->first) || items->count == 0)
    st->first = static_cast<vexaListItem*>(list_first(items));
  // When every item fits (`height == count + 2`, one row each plus the two border rows) and the
  // current item sits on the top row, drawing restarts from the list head.
  if (st->first && &st->first->node == items->current && w->height == items->count + 2)
    st->first = static_cast<vexaListItem*>(list_first(items));
  // Gives a non-empty list its first item as current the first time it is drawn, as the focus
  // handler in the event procedures also does.
  if (items->count > 0 && !items->current) {
    st->first = static_cast<vexaListItem*>(list_first(items));
    items->current = &st->first->node;
  }
  bool menu = w->flags & VEXA_W_MENU;
  vexaListItem* it = st->first;
  // Only rows inside the frame are used. Once the items run out, the remaining rows keep whatever
  // was drawn there before.
  for (int r = row + 1; r <= row + w->height - 2 && it; r++, it = item_next(items, it)) {
    vexaGotorc(r, col + 1);
    look(colour, reverse);
    // In a menu, a negative value greys the item; the current-item look set next still overrides
    // it.
    if (menu && it->value < 0) look(30, false);
    if (&it->node == items->current) look(selected ? 17 : 16, selected);
    // A menu item without text becomes a separator of frame character 0xC4 across the interior.
    if (menu && !it->text) {
      for (int i = 0; i < w->width - 2; i++) vexaWriteFrameChar(0xC4);
      continue;
    }
    // Text gets `width - 3` cells, leaving one border cell on each side and one marker column. For
    // example, width 12 gives 9 text cells, the marker at `col + 10` and the right border at `col
    // + 11`.
    int n = w->width - 3;
    int len = text_len(it->text);
    // The list-wide offset is clamped to each item's own length.
    int off = st->offset < len ? st->offset : len;
    write_padded(it->text ? it->text + off : nullptr, n > 0 ? n : 0);
    if (w->width >= 3) vexaWriteChar(menu && it->userdata ? '>' : ' ');
  }
}

// The highlight flag switches to the next palette object and to reverse video.
void draw_text(vexaWidget* w, int row, int col) {
  bool hi = w->flags & VEXA_W_HIGHLIGHT;
  look(hi ? w->colour + 1 : w->colour, hi);
  const char* text = static_cast<const char*>(w->data);
  // For a box, `data` holds a frame table rather than text; without one, the single-line frame is
  // used.
  if (w->flags & VEXA_W_BOX) {
    vexaDrawBox(text ? text : vexaFrameSingle, row, col, w->height, w->width);
    return;
  }
  if (!text) return;
  if (w->flags & VEXA_W_VERTICAL) {
    // Vertical text is clipped to the form: with form height 10 and y 2, at most 7 characters are
    // drawn.
    int max = w->form->height - w->y - 1;
    for (int i = 0; i < max && text[i]; i++) {
      vexaGotorc(row + i, col);
      vexaWriteChar(static_cast<unsigned char>(text[i]));
    }
  } else {
    int max = w->form->width - w->x - 1;
    if (max > 0) vexaWriteNChars(text, max);
  }
}

// The items are chained through `next`, and `w->data` is the highlighted item; each item is drawn
// as " text ". In monochrome, the bar is reversed and the highlighted item normal.
void draw_menubar(vexaWidget* w, bool selected) {
  auto* item = static_cast<vexaMenuItem*>(w->items);
  if (!item) return;
  bool colour = vexaUseColour();
  for (; item; item = item->next) {
    if (colour) {
      vexaSetPalette(w->colour);
      if (item->command < 0) vexaSetPalette(30);
      if (selected && item == w->data) vexaSetPalette(w->colour + 1);
    } else {
      if (selected && item == w->data)
        vexaNormVideo();
      else
        vexaRevVideo();
    }
    vexaWriteChar(' ');
    vexaWriteString(item->text);
    vexaWriteChar(' ');
  }
}

// `w->items` is the first item itself, not a list head, so the walk follows `node.next` directly.
// A horizontal group advances by the text length plus spacing plus 4 for the "[ ] " prefix; for
// example, "Fresh" with spacing 2 moves the next item 11 columns right.
void draw_group(vexaWidget* w, int row, int col, bool selected) {
  bool check = w->kind == VEXA_CHECK;
  int spacing = VEXA_INT(w->extra);
  int r = row, c = col;
  for (auto* it = static_cast<vexaListItem*>(w->items); it;
       it = reinterpret_cast<vexaListItem*>(it->node.next)) {
    standard_look(w, selected);
    // The group's cursor item, `w->data`, stands out only while the widget is selected and
    // enabled.
    if (it == w->data && selected && !(w->flags & VEXA_W_DISABLED)) look(17, true);
    vexaGotorc(r, c);
    if (check)
      vexaWriteString(it->value ? "[*] " : "[ ] ");
    else
      vexaWriteString(it->value ? "(*) " : "( ) ");
    vexaWriteString(it->text);
    if (w->flags & VEXA_W_VERTICAL)
      r++;
    else
      c += text_len(it->text) + spacing + 4;
  }
}

// `w->extra` holds the chosen item. If it is missing or no longer in the list, it is reset to the
// first item, and that choice is stored back in `w->extra`.
void draw_popup(vexaWidget* w, int row, int col, bool selected) {
  auto* items = static_cast<ListHead*>(w->items);
  if (w->flags & VEXA_W_DISABLED)
    look(30, false);
  else
    look(selected ? w->colour + 1 : w->colour, selected);
  auto* chosen = static_cast<vexaListItem*>(w->extra);
  if (items && (!chosen || !list_seek(items, chosen))) {
    chosen = static_cast<vexaListItem*>(list_first(items));
    w->extra = chosen;
  }
  vexaDrawBox(vexaFramePopup, row, col, w->height, w->width);
  vexaGotorc(row + 1, col + 1);
  write_padded(chosen ? chosen->text : nullptr, w->width - 2 > 0 ? w->width - 2 : 0);
}

}  // namespace

extern "C" {

// A widget's coordinates are relative to its form; a null widget, or one without a form, draws
// nothing. Kinds without a case here are left to the widget's own procedure through the paint
// command.
void vexaDrawWidget(vexaWidget* w, int selected) {
  if (!w || !w->form) return;
  int row = w->form->y + w->y, col = w->form->x + w->x;
  vexaGotorc(row, col);
  bool sel = selected != 0;
  switch (w->kind) {
    case VEXA_INPUT:
      draw_input(w, row, col, sel);
      break;
    // A button occupies its text length plus 4 cells, which is the span the button's mouse hit
    // test uses.
    case VEXA_BUTTON:
      standard_look(w, sel);
      vexaWriteString("< ");
      vexaWriteString(static_cast<const char*>(w->data));
      vexaWriteString(" >");
      break;
    case VEXA_LIST:
      draw_list(w, row, col, sel);
      break;
    case VEXA_TEXT:
      draw_text(w, row, col);
      break;
    case VEXA_MENUBAR:
      draw_menubar(w, sel);
      break;
    case VEXA_CHECK:
    case VEXA_RADIO:
      draw_group(w, row, col, sel);
      break;
    case VEXA_POPUP:
      draw_popup(w, row, col, sel);
      break;
    default:
      paint_event(w);
      break;
  }
}

// Draws the widget in its selected look and flushes the output at once.
void vexaRedrawWidget(vexaWidget* widget) {
  vexaDrawWidget(widget, 1);
  vexaRefresh();
}

// `height` and `width` include the border; with width 2 no horizontal run is drawn, and with
// height 2 there are no side rows. The corners are written last, so they overwrite the ends of the
// edge runs.
void vexaDrawBox(const char* frame, int row, int column, int height, int width) {
  if (!frame || ascii_frames()) frame = vexaFrameAscii;
  auto ch = [&](int i) { return static_cast<unsigned char>(frame[i]); };
  vexaGotorc(row, column + 1);
  for (int i = 0; i < width - 2; i++) vexaWriteFrameChar(ch(HLINE));
  for (int r = row + 1; r < row + height - 1; r++) {
    vexaGotorc(r, column);
    vexaWriteFrameChar(ch(VLINE));
    vexaGotorc(r, column + width - 1);
    vexaWriteFrameChar(ch(VLINE));
  }
  vexaGotorc(row + height - 1, column + 1);
  for (int i = 0; i < width - 2; i++) vexaWriteFrameChar(ch(HLINE));
  vexaGotorc(row, column);
  vexaWriteFrameChar(ch(TOPLEFT));
  vexaGotorc(row, column + width - 1);
  vexaWriteFrameChar(ch(TOPRIGHT));
  vexaGotorc(row + height - 1, column);
  vexaWriteFrameChar(ch(BOTLEFT));
  vexaGotorc(row + height - 1, column + width - 1);
  vexaWriteFrameChar(ch(BOTRIGHT));
}

// The column comes before the row in the arguments; the line runs `count` cells downward.
void vexaDrawVline(int column, int row, int count, int ch) {
  for (int i = 0; i < count; i++) {
    vexaGotorc(row + i, column);
    vexaWriteFrameChar(ch);
  }
}

// A disabled list always uses object 30. The interior is filled with the form's fill first, so the
// frame and title are drawn over clean cells. The title starts one cell in and is cut to `width -
// 2` characters.
void vexaDrawFrameList(vexaWidget* list, int colour, int with_title) {
  if (!list || !list->form) return;
  if (list->flags & VEXA_W_DISABLED) colour = 30;
  look(colour, false);
  int row = list->form->y + list->y, col = list->form->x + list->x;
  vexaFillRegion(row, col, list->height, list->width, list->form->fill);
  vexaDrawBox(vexaFrameSingle, row, col, list->height, list->width);
  vexaGotorc(row, col + 1);
  const char* title = static_cast<const char*>(list->data);
  if (with_title && title && *title && list->width > 2) vexaWriteNChars(title, list->width - 2);
}

void vexaDrawFormTitle(vexaForm* form, int active) {
  if (!form) return;
  // The active title uses the object two below the form's colour, reversed; the inactive title
  // uses the object one below.
  look(active ? form->colour - 2 : form->colour - 1, active != 0);
  // The title run is the top edge between the corners, or everything after the first cell when the
  // form has no border.
  int run = (form->flags & VEXA_F_NOBORDER) ? form->width - 1 : form->width - 2;
  if (run <= 0) return;
  vexaGotorc(form->y, form->x + 1);
  for (int i = 0; i < run; i++) vexaWriteChar(static_cast<unsigned char>(form->frame[TITLEFILL]));
  if (form->title && *form->title) {
    int len = text_len(form->title);
    // Centring uses the full form width, not the run: width 40 and "Widgets" (7) give offset 16,
    // written from `x + 17`.
    int offset = (form->width - len) / 2;
    if (offset < 0) offset = 0;
    // A long title is cut where the run ends.
    if (offset + len > run) len = run - offset;
    if (len > 0) {
      vexaGotorc(form->y, form->x + 1 + offset);
      vexaWriteNChars(form->title, len);
    }
  }
}

// The top edge comes from the title fill, which is always drawn in the active look even for a
// borderless form; then come the sides, the bottom edge and the footer, with the corners last.
void vexaDrawFormBorder(vexaForm* form) {
  if (!form) return;
  vexaDrawFormTitle(form, 1);
  if (form->flags & VEXA_F_NOBORDER) return;
  look(form->colour, false);
  auto ch = [&](int i) { return static_cast<unsigned char>(form->frame[i]); };
  int x = form->x, y = form->y, w = form->width, h = form->height;
  for (int r = y + 1; r < y + h - 1; r++) {
    vexaGotorc(r, x);
    vexaWriteFrameChar(ch(VLINE));
    vexaGotorc(r, x + w - 1);
    vexaWriteFrameChar(ch(VLINE));
  }
  vexaGotorc(y + h - 1, x + 1);
  for (int i = 0; i < w - 2; i++) vexaWriteFrameChar(ch(HLINE));
  if (form->footer && *form->footer && w > 2) {
    int len = text_len(form->footer);
    // For example, width 40 and a 26-character footer give offset 6, so the footer starts at `x +
    // 7`.
    int offset = (w - len - 2) / 2;
    if (offset < 0) offset = 0;
    if (offset + len > w - 2) len = w - 2 - offset;
    if (len > 0) {
      vexaGotorc(y + h - 1, x + 1 + offset);
      vexaWriteNChars(form->footer, len);
    }
  }
  vexaGotorc(y, x);
  vexaWriteFrameChar(ch(TOPLEFT));
  vexaGotorc(y, x + w - 1);
  vexaWriteFrameChar(ch(TOPRIGHT));
  vexaGotorc(y + h - 1, x);
  vexaWriteFrameChar(ch(BOTLEFT));
  vexaGotorc(y + h - 1, x + w - 1);
  vexaWriteFrameChar(ch(BOTRIGHT));
}

// With `widgets_only`, the background, border and list frames are left as they are. The current
// widget is drawn last, so the terminal cursor ends where that widget leaves it, which for an
// input field is its text cursor.
void vexaRedrawForm(vexaForm* form, int widgets_only) {
  if (!form) return;
  if (!widgets_only) {
    look(form->colour, false);
    vexaFillRegion(form->y, form->x, form->height, form->width, form->fill);
    vexaDrawFormBorder(form);
  }
  // The form's current list node is used directly as the widget pointer.
  auto* current = static_cast<vexaWidget*>(static_cast<void*>(form->widgets.current));
  for (auto* w = static_cast<vexaWidget*>(list_next(&form->widgets, nullptr)); w;
       w = static_cast<vexaWidget*>(list_next(&form->widgets, w))) {
    // List frames are drawn before any widget, so the items are drawn inside them.
    if (!widgets_only && w->kind == VEXA_LIST) vexaDrawFrameList(w, 13, 1);
    if (w != current) {
      vexaDrawWidget(w, 0);
      paint_event(w);
    }
  }
  if (current) {
    vexaDrawWidget(current, 1);
    paint_event(current);
  }
  vexaRefresh();
}

}  // extern "C"
