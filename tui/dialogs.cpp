// Stock dialogs: the two-button message box, the one-field input box and the wait window.
#include <cstring>

#include "tui/forms_internal.h"
#include "tui/tty_internal.h"
#include "tui/vexawidget.h"
#include "util/words.h"

namespace {

// Provides the stock dialogs. Each dialog draws straight to the terminal and reads keys itself
// through vexaGetKey. The wait window is not a form: it saves the three rows of cells it will
// cover into wait_state, then draws a framed notice, and wait_window::remove puts those cells
// back. Both the message box and the input box remove any wait window first. They then build a
// temporary form, save what lies under it, paint it through forms::Overlay and run their own key
// loop. At the end they restore the saved area and destroy the form.
constexpr int wait_text_max = 57;  // 4 rows of at most 60 columns
struct WaitWindow {
  bool shown = false;
  int column = 0;
  int width = 0;
  // At the longest notice of 57 characters the window is 59 columns by 3 rows, which saves 177 of
  // these cells.
  vexaCell cells[240] = {};
} wait_state;

int text_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

void look(int object, bool reverse) {
  if (vexaUseColour())
    vexaSetPalette(object);
  else if (reverse)
    vexaRevVideo();
  else
    vexaNormVideo();
}

}  // namespace

namespace wait_window {

bool shown() { return wait_state.shown; }

void remove() {
  if (!wait_state.shown) return;
  wait_state.shown = false;
  vexaPutRegion(wait_state.column, 1, wait_state.width, 3, wait_state.cells);
}

}  // namespace wait_window

extern "C" {

int vexaRemoveWaitWindow(void) {
  // Returns 1 only when a wait window was actually on screen.
  bool was = wait_state.shown;
  wait_window::remove();
  return was ? 1 : 0;
}

int vexaWaitWindow(const char* text, int wait_for_key) {
  wait_window::remove();
  // A null text only removes the window and refreshes.
  if (!text) {
    vexaRefresh();
    return 0;
  }
  // The notice is cut to what the saved cells can cover before anything is saved.
  int len = text_len(text);
  if (len > wait_text_max) len = wait_text_max;
  int width = len + 2;
  // The window is right-aligned so it ends at column 77. For example, a 20-character notice gives
  // width 22 starting at column 56.
  int column = 78 - width;
  wait_state.column = column;
  wait_state.width = width;
  vexaGetRegion(column, 1, width, 3, wait_state.cells);
  wait_state.shown = true;
  look(29, true);
  vexaFillRegion(2, column + 1, 1, width - 2, ' ');
  vexaDrawBox(vexaFrameSingle, 1, column, 3, width);
  vexaGotorc(2, column + 1);
  vexaWriteNChars(text, len);
  vexaRefresh();
  if (!wait_for_key) return 0;
  // vexaWaitKey is zeroed only for this one read and is then restored.
  int old = vexaWaitKey;
  vexaWaitKey = 0;
  int key = vexaGetKey();
  vexaWaitKey = old;
  wait_window::remove();
  vexaRefresh();
  return key;
}

int vexaMessageBox(const char* title, const char* text, const char* buttons) {
  if (!title || !text || !buttons) return 0;
  int n = wordcnt(buttons, ",");
  // A button list without exactly two entries returns its count and shows nothing. For example,
  // "Ok" returns 1.
  if (n != 2) return n;
  wait_window::remove();
  char b1[80], b2[80];
  getword_n(1, buttons, ",", b1, sizeof b1);
  getword_n(2, buttons, ",", b2, sizeof b2);
  int l1 = text_len(b1), l2 = text_len(b2), lt = text_len(text);
  // The width is the larger of the button span and the text width. For "Yes,No" with a
  // 25-character text: 3+2+12=17 against 29, so width 29, column 25, diff 14, p1 7, and the second
  // button sits at 3+7+6=16.
  int width = l1 + l2 + 12 < lt + 4 ? lt + 4 : l1 + l2 + 12;
  if (width > 255) width = 255;
  int column = (80 - width) / 2;
  int diff = width - l1 - l2 - 10;
  // diff is at least 2 unless the width was capped at 255; values 0 and 1 give 1.
  int p1 = static_cast<unsigned>(diff) < 2u ? 1 : diff / 2;
  vexaForm* form = vexaCreateForm("MessageBox", column < 0 ? 0 : column, 10, width, 6, title,
                                  nullptr, 0, 0, nullptr);
  if (!form) return 0;
  vexaInsertWidget(form, vexaCreateTextWidget("Msg", 2, 2, text, VEXA_W_OWNTEXT));
  vexaWidget* one = vexaCreateButtonWidget("1", p1, 4, b1, 1);
  vexaWidget* two = vexaCreateButtonWidget("2", l1 + p1 + 6, 4, b2, 1);
  vexaInsertWidget(form, one);
  vexaInsertWidget(form, two);
  if (!one || !two) {
    vexaDestroyForm(form);
    return 0;
  }
  forms::save_under(form);
  forms::Overlay shown(forms::paint_form, form);
  forms::make_current(form, one);
  vexaRedrawForm(form, 0);
  int result = 1;
  for (;;) {
    int key = vexaGetKey();
    if (key == VEXA_KEY_ENTER) break;
    if (key == VEXA_KEY_TAB || key == VEXA_KEY_UP || key == VEXA_KEY_DOWN || key == VEXA_KEY_LEFT ||
        key == VEXA_KEY_RIGHT) {
      // Tab or any arrow swaps result between 1 and 2. Only Enter leaves the loop and returns the
      // choice.
      result = 3 - result;
      forms::make_current(form, result == 1 ? one : two);
      vexaRedrawForm(form, 1);
    }
  }
  forms::restore_under(form);
  vexaRefresh();
  vexaDestroyForm(form);
  return result;
}

int vexaInputBox(const char* title, const char* label, char* buffer, const char* mask, int width,
                 int flags) {
  if (!title || !buffer) return 0;
  wait_window::remove();
  // With a mask, the field is exactly as wide as the mask.
  int fw = mask ? text_len(mask) : width;
  if (fw < 0) fw = 0;
  int box = fw + 4 + text_len(label);
  if (box > 255) box = 255;
  vexaForm* form = vexaCreateForm("InputBox", 40 - box / 2 < 0 ? 0 : 40 - box / 2, 10, box, 4,
                                  title, nullptr, 0, 0, nullptr);
  if (!form) return 0;
  vexaWidget* field = vexaCreateInputWidget("Msg", 2, 2, fw, label, buffer, mask, flags);
  if (!field) {
    vexaDestroyForm(form);
    return 0;
  }
  vexaInsertWidget(form, field);
  forms::save_under(form);
  forms::Overlay shown(forms::paint_form, form);
  if (mask) {
    auto* st = static_cast<vexaInputState*>(field->extra);
    int n = fw < st->capacity ? fw : st->capacity;
    // The buffer is prefilled from the mask the same way vexaClearForm does it.
    for (int i = 0; i < n; i++) {
      char m = mask[i];
      buffer[i] = (m == '#' || m == 'A' || m == 'a') ? ' ' : m;
    }
    buffer[n] = 0;
  }
  vexaRedrawForm(form, 0);
  vexaEvent ev{};
  ev.type = VEXA_EV_COMMAND;
  ev.code = VEXA_CMD_FOCUS;
  int key = 0;
  for (;;) {
    // The first pass sends a focus command; each later pass hands the field the previous key as a
    // key event.
    Widget_Input_Event_Proc(field, &ev);
    vexaRedrawForm(form, 1);
    key = vexaGetKey();
    // Ctrl-X leaves the loop with 0 as the result; Enter leaves it with 1 once the required check
    // passes.
    if (key == VEXA_KEY_CTRL_X) break;
    if (key == VEXA_KEY_ENTER) {
      bool empty = true;
      auto* st = static_cast<vexaInputState*>(field->extra);
      // A masked field counts as filled when any editable slot holds a non-blank. An unmasked
      // field counts as filled when its trimmed text is non-empty. A required field that is empty
      // keeps the box open on Enter.
      if (flags & VEXA_W_REQUIRED) {
        if (st->mask) {
          for (int i = 0; i < fw && buffer[i]; i++) {
            char m = st->mask[i];
            if ((m == '#' || m == 'A' || m == 'a') && buffer[i] != ' ') empty = false;
          }
        } else {
          empty = *trim(buffer) == 0;
        }
      }
      if (!(flags & VEXA_W_REQUIRED) || !empty) break;
      vexaClearEvent(&ev);
      continue;
    }
    vexaClearEvent(&ev);
    ev.type = VEXA_EV_KEY;
    ev.code = key;
  }
  forms::restore_under(form);
  vexaRefresh();
  vexaDestroyForm(form);
  // Pending events are discarded before returning to the caller.
  vexaFlushEvents();
  return key == VEXA_KEY_ENTER ? 1 : 0;
}

}  // extern "C"
