// Form access: widgets by name, their data, options, and resetting a form.
#include <cstring>

#include "tui/forms_internal.h"
#include "tui/vexawidget.h"

extern "C" {

// Looks up a form's widgets by name and reads or resets their state, all with C linkage.
// vexaGetWidget and vexaGetData go through forms::find_named. vexaSetOptions instead walks the
// widget chain itself with first_widget/next_widget and changes only the first match.
// vexaClearForm walks every widget in the same way: lists and popups go back to their first item,
// and input buffers become blank or take the mask's layout.
vexaWidget* vexaGetWidget(vexaForm* form, const char* name) {
  return forms::find_named(form, name);
}

void* vexaGetData(vexaForm* form, const char* name) {
  vexaWidget* w = forms::find_named(form, name);
  return w ? w->data : nullptr;
}

int vexaInputChanged(vexaWidget* widget) {
  // Only input widgets keep a vexaInputState in extra, so any other kind, a null widget or a
  // missing state reports 0.
  if (!widget || widget->kind != VEXA_INPUT || !widget->extra) return 0;
  return static_cast<vexaInputState*>(widget->extra)->changed;
}

vexaWidget* vexaSetOptions(vexaForm* form, const char* name, int flags, int on) {
  if (!form || !name) return nullptr;
  for (vexaWidget* w = forms::first_widget(form); w; w = forms::next_widget(form, w)) {
    // Text widgets never match, even when they carry the same name. The first widget that does
    // match is the only one changed.
    if (w->kind == VEXA_TEXT || !w->name || std::strcmp(w->name, name) != 0) continue;
    // Only the bits in flags change. For example, flags 0b0101 with on 0 turn w->flags 0b0111 into
    // 0b0010.
    if (on)
      w->flags |= flags;
    else
      w->flags &= ~flags;
    if ((w->kind == VEXA_CHECK || w->kind == VEXA_RADIO) && (flags & VEXA_W_SPACING))
      w->extra = VEXA_PTR(on);
    return w;
  }
  return nullptr;
}

void vexaClearForm(vexaForm* form) {
  if (!form) return;
  for (vexaWidget* w = forms::first_widget(form); w; w = forms::next_widget(form, w)) {
    auto* items = static_cast<ListHead*>(w->items);
    switch (w->kind) {
      case VEXA_LIST:
        if (items) {
          auto* first = static_cast<vexaListItem*>(list_first(items));
          // The current item and the list's first visible row both go to the head of the list. An
          // empty list leaves both null.
          items->current = first ? &first->node : nullptr;
          if (auto* st = static_cast<vexaListState*>(w->extra)) st->first = first;
        }
        break;
      case VEXA_POPUP:
        if (items) {
          items->current = static_cast<ListNode*>(list_first(items));
          w->extra = items->current;
        }
        break;
      case VEXA_INPUT: {
        auto* st = static_cast<vexaInputState*>(w->extra);
        auto* buf = static_cast<char*>(w->data);
        if (!st || !buf) break;
        // At most the smaller of width and capacity is cleared; width 8 with capacity 20 clears 8
        // bytes.
        int n = w->width < st->capacity ? w->width : st->capacity;
        if (st->mask) {
          int ml = static_cast<int>(std::strlen(st->mask));
          for (int i = 0; i < n; i++) {
            char m = i < ml ? st->mask[i] : ' ';
            // The mask slots '#', 'A' and 'a' become blanks, other mask characters are copied as
            // literals, and positions past the mask's end become spaces. For example, "##/##/##"
            // with n 8 gives "  /  /  ".
            buf[i] = (m == '#' || m == 'A' || m == 'a') ? ' ' : m;
          }
          // The terminator goes at buf[n], so the buffer must hold n+1 bytes.
          buf[n] = 0;
        } else {
          std::memset(buf, 0, static_cast<size_t>(n));
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // extern "C"
