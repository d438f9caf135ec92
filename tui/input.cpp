// One-line input fields: construction and the event procedure (editing, masks, numeric
// right alignment, long fields, required fields, auto-skip).
#include <cstring>

#include "tui/forms_internal.h"
#include "tui/vexawidget.h"
#include "util/memory.h"
#include "util/words.h"

namespace {

// A null string has length 0.
int text_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

// Positions beyond the mask are never editable. With mask "##/##", positions 0, 1, 3 and 4 are
// editable.
bool editable(const vexaInputState* st, int pos) {
  if (pos < 0 || pos >= text_len(st->mask)) return false;
  char m = st->mask[pos];
  return m == '#' || m == 'A' || m == 'a';
}

// First editable position at or after pos within the width, or -1.
int mask_right(const vexaWidget* w, const vexaInputState* st, int pos) {
  // Bounded by the widget width, which vexaCreateInputWidget sets to the mask length. With
  // "##/##", a pos of 2 returns 3.
  for (int p = pos < 0 ? 0 : pos; p < w->width; p++)
    if (editable(st, p)) return p;
  return -1;
}

// Last editable position at or before pos, or -1.
int mask_left(const vexaInputState* st, int pos) {
  for (int p = pos; p >= 0; p--)
    if (editable(st, p)) return p;
  return -1;
}

// '.' and '-' are accepted anywhere, so numbers can carry decimals and signs.
bool number_char(int c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool mask_takes(char m, int c) {
  switch (m) {
    case '#':
      return number_char(c);
    case 'A':
      // 'A' takes anything but a digit, punctuation included.
      return !(c >= '0' && c <= '9');
    case 'a':
      return true;
    default:
      return false;
  }
}

// Queues a command with the key in param, then clears the current event so no one else handles it.
void post(vexaEvent* e, int code, int param) {
  vexaEvent p{};
  p.type = VEXA_EV_COMMAND;
  p.code = code;
  p.param = param;
  vexaPutEvent(&p);
  vexaClearEvent(e);
}

// A masked field is empty when every editable position within the width and the text holds a
// space. Positions past the end of the text count as empty.
bool field_empty(vexaWidget* w, vexaInputState* st, char* buf) {
  if (st->mask) {
    for (int p = 0; p < w->width && p < text_len(buf); p++)
      if (editable(st, p) && buf[p] != ' ') return false;
    return true;
  }
  return *trim(buf) == 0;
}

void destroy(vexaWidget* w) {
  auto* st = static_cast<vexaInputState*>(w->extra);
  if (!st) return;
  // Only a buffer the widget allocated itself is freed; a caller's buffer is left alone.
  if (st->owns) {
    vexaFree(w->data);
    w->data = nullptr;
  }
  vexaFree(st->mask);
  vexaFree(st->label);
  vexaFree(st);
  w->extra = nullptr;
}

void leave(vexaWidget* w, vexaInputState* st, char* buf, vexaEvent* e) {
  bool is_long = w->flags & VEXA_W_LONG;
  if ((w->flags & VEXA_W_NUMERIC) && !st->mask && st->changed) {
    // Text after the cursor is dropped, so "1234" with the cursor at 2 becomes "12".
    int cut = st->scroll + st->cursor;
    if (cut < text_len(buf)) buf[cut] = 0;
    if (!is_long && st->cursor > 0) {
      int n = text_len(buf);
      int width = w->width < st->capacity ? w->width : st->capacity;
      // Right alignment within the smaller of width and capacity: width 6 and "12" give "    12".
      if (n < width) {
        std::memmove(buf + width - n, buf, static_cast<size_t>(n));
        std::memset(buf, ' ', static_cast<size_t>(width - n));
        buf[width] = 0;
      }
      vexaDrawWidget(w, 1);
    }
  }
  // An empty required field queues an INVALID event naming the widget and clears the key, so the
  // focus stays.
  if ((w->flags & VEXA_W_REQUIRED) && field_empty(w, st, buf)) {
    vexaEvent bad{};
    bad.type = VEXA_EV_INVALID;
    bad.object = w;
    vexaPutEvent(&bad);
    vexaClearEvent(e);
    return;
  }
  int key = e->code;
  // Up posts PREV; Enter and Down post NEXT. The key travels in param.
  post(e, key == VEXA_KEY_UP ? VEXA_CMD_PREV : VEXA_CMD_NEXT, key);
}

// Returns true when the event was consumed.
bool type_char(vexaWidget* w, vexaInputState* st, char* buf, vexaEvent* e, int c) {
  bool is_long = w->flags & VEXA_W_LONG;
  if (st->mask) {
    // A masked field overwrites at the cursor. A character the mask position rejects leaves the
    // event unconsumed.
    int pos = st->cursor;
    if (pos < 0 || pos >= text_len(st->mask) || pos >= st->capacity ||
        !mask_takes(st->mask[pos], c))
      return false;
    int len = text_len(buf);
    // A cursor beyond the end of the text is padded with spaces first.
    if (len <= pos) {
      std::memset(buf + len, ' ', static_cast<size_t>(pos - len));
      buf[pos + 1] = 0;
    }
    buf[pos] = static_cast<char>(c);
    st->changed = 1;
    // The cursor jumps to the next editable position, skipping literals. With mask "##/##", typing
    // at 1 moves the cursor to 3. After the last editable position, the cursor stays unless
    // auto-skip posts NEXT.
    int next = mask_right(w, st, pos + 1);
    vexaClearEvent(e);
    if (next >= 0) {
      st->cursor = next;
    } else if (w->flags & VEXA_W_AUTOSKIP) {
      post(e, VEXA_CMD_NEXT, VEXA_KEY_DOWN);
    }
    vexaDrawWidget(w, 1);
    return true;
  }
  // Filtered characters return false, so the event passes on unconsumed.
  if ((w->flags & VEXA_W_NUMERIC) && !number_char(c)) return false;
  if ((w->flags & VEXA_W_NODIGITS) && number_char(c)) return false;
  int cap = st->capacity;
  int pos = st->scroll + st->cursor;
  // Nothing can be written at the end of a full field: the text stays as it is.
  bool writable = is_long ? pos < cap : (st->cursor < w->width && pos < cap);
  if (writable) {
    int len = text_len(buf);
    // Typing past the end of the text pads the gap with spaces.
    if (pos > len) {
      std::memset(buf + len, ' ', static_cast<size_t>(pos - len));
      buf[pos] = 0;
      len = pos;
    }
    // A full buffer drops its last character to make room. With capacity 5, "abcde" and the cursor
    // at 2, typing 'x' gives "abxcd".
    if (len >= cap) {
      len = cap - 1;
      buf[len] = 0;
    }
    // The move includes the terminator, which is why len - pos + 1 bytes are moved.
    std::memmove(buf + pos + 1, buf + pos, static_cast<size_t>(len - pos + 1));
    buf[pos] = static_cast<char>(c);
    st->changed = 1;
    // A long field scrolls once the cursor has reached the width.
    if (is_long && st->cursor >= w->width)
      st->scroll++;
    else
      st->cursor++;
  }
  vexaDrawWidget(w, 1);
  vexaClearEvent(e);
  // Auto-skip applies only to short fields, when the cursor reaches the field width.
  if (st->cursor >= w->width && (w->flags & VEXA_W_AUTOSKIP) && !is_long)
    post(e, VEXA_CMD_NEXT, VEXA_KEY_DOWN);
  return true;
}

}  // namespace

extern "C" {

vexaWidget* vexaCreateInputWidget(const char* name, int x, int y, int width, const char* label,
                                  char* buffer, const char* mask, int flags) {
  if (!name) return nullptr;
  // A mask fixes the width to its own length. A long field's capacity is VEXA_LONG_FIELD, whatever
  // the width.
  if (mask) width = text_len(mask);
  if (width < 0) width = 0;
  if (width > 255) width = 255;
  bool is_long = flags & VEXA_W_LONG;
  auto* st = static_cast<vexaInputState*>(vexaAlloc(sizeof(vexaInputState)));
  if (!st) return nullptr;
  st->capacity = is_long ? VEXA_LONG_FIELD : width;
  st->label = vexaCopyText(label);
  st->mask = vexaCopyText(mask);
  char* buf = buffer;
  if (!buf) {
    // An owned buffer gets capacity + 1 bytes for the terminator. A short masked field has it
    // prefilled with spaces across the width.
    buf = static_cast<char*>(vexaAlloc(static_cast<size_t>(st->capacity) + 1));
    st->owns = 1;
    if (buf && mask && !is_long) std::memset(buf, ' ', static_cast<size_t>(width));
  }
  vexaWidget* w = nullptr;
  // A failed copy of the label or mask fails creation. Everything allocated here, an owned buffer
  // included, is then freed.
  if (buf && (!label || st->label) && (!mask || st->mask))
    w = vexaCreateWidget(VEXA_INPUT, name, x, y, width, 1, buf, st, nullptr, flags, 10);
  if (!w) {
    if (st->owns) vexaFree(buf);
    vexaFree(st->label);
    vexaFree(st->mask);
    vexaFree(st);
  }
  return w;
}

void Widget_Input_Event_Proc(vexaWidget* w, vexaEvent* e) {
  if (!w || !e) return;
  auto* st = static_cast<vexaInputState*>(w->extra);
  // DESTROY is handled before the buffer and form checks, so a partly set-up widget can still be
  // freed.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_DESTROY) {
    destroy(w);
    return;
  }
  auto* buf = static_cast<char*>(w->data);
  if (!w->form || !st || !buf) return;
  // A NEXT command is treated as Enter, so the field runs the same leaving checks.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_NEXT) {
    e->type = VEXA_EV_KEY;
    e->code = VEXA_KEY_ENTER;
  }
  if (e->type == VEXA_EV_MOUSE) {
    // Screen coordinates are the form origin plus the widget offset. A click on the widget's row,
    // from the label start to the end of the field, takes the focus; other clicks are left to
    // other handlers.
    int row = w->form->y + w->y, col = w->form->x + w->x;
    int end = col + text_len(st->label) + w->width;
    if (e->param == row && e->code >= col && e->code <= end) {
      vexaWidget* cur = vexaGetCurrent(w->form);
      if (cur != w) {
        vexaDrawWidget(cur, 0);
        vexaSetCurrent(w->form, w->name);
        vexaDrawWidget(w, 1);
        vexaRefresh();
      }
      vexaClearEvent(e);
    }
    return;
  }
  // On focus the cursor goes home, or to the first editable mask position. changed is cleared, so
  // numeric alignment runs only after an edit.
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_FOCUS) {
    st->changed = 0;
    st->cursor = 0;
    st->scroll = 0;
    if (st->mask) {
      int p = mask_right(w, st, 0);
      st->cursor = p >= 0 ? p : 0;
    }
    return;
  }
  if (e->type != VEXA_EV_KEY && e->type != VEXA_EV_COMMAND) return;
  bool is_long = w->flags & VEXA_W_LONG;
  bool consumed = true;
  int len = text_len(buf);
  int code = e->code;
  if (code == 127 && e->type == VEXA_EV_KEY)
    code = VEXA_KEY_BS;  // the Backspace key of most terminals
  switch (code) {
    case VEXA_KEY_HOME:
      st->cursor = st->scroll = 0;
      if (st->mask) {
        int p = mask_right(w, st, 0);
        st->cursor = p >= 0 ? p : 0;
      }
      break;
    case VEXA_KEY_END:
      // Long text shows its tail: len 30 and width 10 give scroll 20 and cursor 9. Short text puts
      // the cursor after the last character. A masked field then steps back to an editable
      // position.
      st->scroll = len - w->width > 0 ? len - w->width : 0;
      st->cursor = st->scroll > 0 ? w->width - 1 : len;
      if (st->mask) {
        int p = mask_left(st, st->cursor < w->width ? st->cursor : w->width - 1);
        if (p >= 0) st->cursor = p;
      }
      break;
    case VEXA_KEY_LEFT:
    case 12:
      // A long field at the left edge scrolls instead of moving the cursor.
      if (is_long && st->cursor == 0 && st->scroll > 0)
        st->scroll--;
      else if (st->cursor > 0)
        st->cursor--;
      if (st->mask) {
        int p = mask_left(st, st->cursor);
        // With no editable position to the left, the cursor goes to the first editable position,
        // else to 0.
        st->cursor = p >= 0 ? p : mask_right(w, st, 0) >= 0 ? mask_right(w, st, 0) : 0;
      }
      break;
    case VEXA_KEY_RIGHT:
    case 18: {
      int old = st->cursor;
      if (is_long) {
        // A long field moves right only while inside the text.
        if (st->cursor < len - st->scroll) {
          if (st->cursor >= w->width)
            st->scroll++;
          else
            st->cursor++;
        }
      } else if (st->cursor < len) {
        st->cursor++;
      }
      if (st->mask) {
        int p = mask_right(w, st, st->cursor);
        // Past the last editable position, the cursor stays where it was.
        st->cursor = p >= 0 ? p : old;
      }
      break;
    }
    case VEXA_KEY_DEL:
    case 4: {
      int p = st->scroll + st->cursor;
      if (p < len) {
        // A masked field blanks the character in place, so literals keep their columns; an
        // unmasked field closes the gap.
        if (st->mask)
          buf[p] = ' ';
        else
          std::memmove(buf + p, buf + p + 1, static_cast<size_t>(len - p));
      }
      st->changed = 1;
      break;
    }
    case VEXA_KEY_BS: {
      int p = st->scroll + st->cursor;
      // At the very start, Backspace does nothing.
      if (p == 0) break;
      if (st->cursor > 0)
        st->cursor--;
      else
        st->scroll--;
      if (!st->mask) {
        if (p <= len) std::memmove(buf + p - 1, buf + p, static_cast<size_t>(len - p + 1));
      } else {
        // The character before the cursor is the one rubbed out.
        int q = mask_left(st, st->cursor);
        if (q >= 0) {
          st->cursor = q;
          if (q < len) buf[q] = ' ';
        } else {
          st->cursor = p;
        }
      }
      st->changed = 1;
      break;
    }
    case VEXA_KEY_ENTER:
    case VEXA_KEY_UP:
    case VEXA_KEY_DOWN:
      // leave reads e->code to choose between PREV and NEXT.
      e->code = code;
      leave(w, st, buf, e);
      break;
    default:
      // Codes 31 to 255 go to type_char; other codes stay unconsumed for the form.
      if (e->type == VEXA_EV_KEY && code >= 31 && code <= 255)
        consumed = type_char(w, st, buf, e, code);
      else
        consumed = false;
      break;
  }
  // An unconsumed event returns untouched for the form to handle.
  if (!consumed) return;
  // Leaving keys skip the redraw because leave has already cleared or queued the event.
  if (code != VEXA_KEY_ENTER && code != VEXA_KEY_UP && code != VEXA_KEY_DOWN) {
    if (e->type != VEXA_EV_NONE) vexaClearEvent(e);
    vexaDrawWidget(w, 1);
  }
  // Keeps a masked cursor inside the width, falling back to the first editable position.
  if (st->mask && (st->cursor < 0 || st->cursor > w->width - 1)) {
    int p = mask_right(w, st, 0);
    st->cursor = p >= 0 ? p : 0;
  }
  len = text_len(buf);
  // Zeroes the tail up to capacity, so the text stays terminated and no stale bytes follow it.
  // This needs capacity + 1 bytes.
  if (len < st->capacity) std::memset(buf + len, 0, static_cast<size_t>(st->capacity - len + 1));
  int labellen = text_len(st->label);
  // Puts the terminal cursor after the label, at the field cursor's column.
  vexaGotorc(w->form->y + w->y, w->form->x + w->x + labellen + st->cursor);
  vexaRefresh();
}

}  // extern "C"
