// The run loops: vexaExecForm (modal, one form) and vexaRunApplication (the desktop and
// every registered form, with switching between forms).
#include "tui/forms_internal.h"
#include "tui/vexawidget.h"

namespace {

// Passes the event on only when there is a widget with a handler and the event is still live. An
// event that an earlier handler cleared to VEXA_EV_NONE is never handed on, so a chain of calls
// stops at the first consumer.
void to_proc(vexaWidget* w, vexaEvent* e) {
  if (w && w->proc && e->type != VEXA_EV_NONE) w->proc(w, e);
}

// Rewrites the event in place. The caller then either sets again, so the next pass handles the
// command without reading input, or lets it fall through to the form callback at the end of the
// pass.
void command(vexaEvent* e, int code, int param) {
  e->type = VEXA_EV_COMMAND;
  e->code = code;
  e->param = param;
}

// Tab: the widget first; unconsumed it becomes command 17 for the widget once more and
// is handled again at once.
void tab_key(vexaWidget* cur, vexaEvent* e) {
  to_proc(cur, e);
  // A handler that consumed the Tab cleared the event, so focus stays where it is.
  if (e->type == VEXA_EV_NONE) return;
  // The caller sees the live NEXT command after this and loops with again set, so focus_move runs
  // only after the widget has had a chance at the command too.
  command(e, VEXA_CMD_NEXT, VEXA_CMD_NEXT);
  to_proc(cur, e);
}

// Returns null when f is null, when f is not in vexaForms (the desktop, for example), or when f is
// at that end of the list. Callers then wrap to list_first or list_last.
vexaForm* registered_after(vexaForm* f, bool forward) {
  bool member = f && list_seek(&vexaForms, f);
  void* from = member ? static_cast<void*>(f) : nullptr;
  if (!member) return nullptr;
  return static_cast<vexaForm*>(forward ? list_next(&vexaForms, from)
                                        : list_prev(&vexaForms, from));
}

}  // namespace

extern "C" {

// Runs one form modally. Returns the command code for CLOSE, DESTROY or OK, and VEXA_CMD_QUIT for
// QUIT. Returns 0 for a null form, a vetoed activation, a failed save_under, or a form with no
// current widget.
int vexaExecForm(vexaForm* form) {
  if (!form) return 0;
  vexaEvent ev{};
  // ACTIVATE is offered before anything is saved or drawn, so a veto leaves the screen untouched.
  if (form->callback) {
    command(&ev, VEXA_CMD_ACTIVATE, 0);
    form->callback(form, &ev);
    if (ev.type == VEXA_EV_VETO) return 0;
  }
  // The cells under the form are kept here, and restore_under puts them back when the form closes.
  if (!forms::save_under(form)) return 0;
  // This object lives until the function returns, so its destructor runs on every return below.
  forms::Overlay shown(forms::paint_form, form);
  vexaWidget* cur = vexaGetCurrent(form);
  // FOCUS goes only to an enabled widget that has a handler.
  if (cur && cur->proc && !(cur->flags & VEXA_W_DISABLED))
    forms::send_command(cur, VEXA_CMD_FOCUS, nullptr);
  // When true, the next pass reuses ev as rewritten instead of reading input. It is reset right
  // after the check, so only one pass skips reading.
  bool again = false;
  for (;;) {
    // Runs before cur is taken on every pass, so changes made by the previous event are seen
    // before the redraw.
    forms::skip_disabled_current(form);
    cur = vexaGetCurrent(form);
    if (!cur) return 0;  // a form without widgets cannot run
    vexaRedrawForm(form, 0);
    if (!again) vexaGetEvent(&ev);
    again = false;
    cur = vexaGetCurrent(form);
    switch (ev.type) {
      case VEXA_EV_KEY:
        // Ctrl-X becomes CLOSE with the key as param. On the again pass the COMMAND branch
        // restores the screen and returns VEXA_CMD_CLOSE.
        if (ev.code == VEXA_KEY_CTRL_X) {
          command(&ev, VEXA_CMD_CLOSE, VEXA_KEY_CTRL_X);
          again = true;
          continue;
        }
        // Unlike Tab, BackTab is not offered to the widget first; it goes straight to PREV.
        if (ev.code == VEXA_KEY_BACKTAB) {
          command(&ev, VEXA_CMD_PREV, VEXA_CMD_PREV);
          again = true;
          continue;
        }
        // Esc becomes ESCAPE but is not looped again. It falls through to the form callback at the
        // end of this pass.
        if (ev.code == VEXA_KEY_ESC) {
          command(&ev, VEXA_CMD_ESCAPE, 0);
        } else if (ev.code == VEXA_KEY_F10) {
          // F10 is consumed only when a menu bar takes focus. Otherwise the key reaches the
          // callback unchanged.
          if (forms::focus_menubar(form)) vexaClearEvent(&ev);
        } else if (ev.code == VEXA_KEY_TAB) {
          tab_key(cur, &ev);
          // A live event here is the NEXT command that tab_key made.
          if (ev.type != VEXA_EV_NONE) {
            again = true;
            continue;
          }
        } else {
          to_proc(cur, &ev);
        }
        break;
      case VEXA_EV_NOTIFY:
        to_proc(cur, &ev);
        break;
      case VEXA_EV_COMMAND:
        switch (ev.code) {
          case VEXA_CMD_NEXT:
          case VEXA_CMD_PREV:
            forms::focus_move(form, &ev, false);
            break;
          case VEXA_CMD_CLOSE:
          case VEXA_CMD_DESTROY:
          case VEXA_CMD_OK: {
            // The code is copied because it is the return value and the form may be destroyed
            // below.
            int code = ev.code;
            forms::restore_under(form);
            vexaRefresh();
            // CLOSE or OK on a form without VEXA_F_DESTROY leave the form alive, so the caller can
            // run it again.
            if (code == VEXA_CMD_DESTROY || (form->flags & VEXA_F_DESTROY)) vexaDestroyForm(form);
            return code;
          }
          case VEXA_CMD_DISABLE:
            forms::disable_command(form, &ev);
            break;
          case VEXA_CMD_TOGGLE:
            forms::toggle_command(form, &ev);
            break;
          // QUIT leaves at once, with no restore and no callback call.
          case VEXA_CMD_QUIT:
            return VEXA_CMD_QUIT;
          default:
            to_proc(cur, &ev);
            break;
        }
        break;
      default:
        break;
    }
    // The callback sees the event as handling left it; a consumed event is not passed.
    if (ev.type != VEXA_EV_NONE && form->callback) form->callback(form, &ev);
  }
}

// Runs the desktop and every registered form in one loop. vexaform is the form wanted active and
// vexacurrent the one last activated; whenever they differ, the top of the loop activates
// vexaform. Returns on QUIT, or once neither a form nor a desktop remains.
void vexaRunApplication(void) {
  vexaEvent ev{};
  // With no desktop and no chosen form, the first registered form is taken. An empty list returns
  // at once.
  if (!DeskTop && !vexaform) {
    vexaform = static_cast<vexaForm*>(list_first(&vexaForms));
    if (!vexaform) return;
  }
  vexaCls();
  if (DeskTop) vexaRedrawForm(DeskTop, 0);
  auto* focused = static_cast<vexaForm*>(static_cast<void*>(vexaForms.current));
  // Starting from null walks the list from its first form. vexaform and the list's current form
  // are left out here.
  for (auto* f = static_cast<vexaForm*>(list_next(&vexaForms, nullptr)); f;
       f = static_cast<vexaForm*>(list_next(&vexaForms, f)))
    if (f != vexaform && f != focused) vexaRedrawForm(f, 0);
  bool again = false;
  for (;;) {
    if (!vexaform && !DeskTop) return;
    // Activation runs when vexaform changed, including after a close, which sets vexacurrent to
    // null.
    if (vexaform != vexacurrent || !vexaform) {
      if (vexaform && vexaform->callback) {
        vexaEvent act{};
        command(&act, VEXA_CMD_ACTIVATE, 0);
        vexaform->callback(vexaform, &act);
        // On a veto the form already active stays. If there is none, the desktop is taken just
        // below.
        if (act.type == VEXA_EV_VETO) vexaform = vexacurrent;
      }
      if (vexaform != vexacurrent && vexacurrent && vexacurrent != DeskTop)
        vexaDrawFormTitle(vexacurrent, 0);
      if (!vexaform) vexaform = DeskTop;
      if (vexaform) {
        // A form other than the desktop becomes active: the desktop's title and its current widget
        // are drawn with 0.
        if (vexaform != DeskTop && DeskTop) {
          vexaDrawFormTitle(DeskTop, 0);
          vexaDrawWidget(vexaGetCurrent(DeskTop), 0);
        }
        vexaRedrawForm(vexaform, 0);
        forms::skip_disabled_current(vexaform);
        vexaWidget* cur = vexaGetCurrent(vexaform);
        if (cur && cur->proc) forms::send_command(cur, VEXA_CMD_FOCUS, nullptr);
        // Setting vexacurrent keeps this block from running again until vexaform changes. The
        // desktop is not in the list, so the list's current node only follows registered forms.
        vexacurrent = vexaform;
        if (list_seek(&vexaForms, vexaform)) vexaForms.current = &vexaform->node;
      }
      vexaRefresh();
    }
    if (!vexaform) continue;
    if (!again) vexaGetEvent(&ev);
    again = false;
    vexaForm* f = vexaform;
    vexaWidget* cur = vexaGetCurrent(f);
    switch (ev.type) {
      case VEXA_EV_KEY:
        if (ev.code == VEXA_KEY_TAB) {
          tab_key(cur, &ev);
          if (ev.type != VEXA_EV_NONE) {
            again = true;
            continue;
          }
        } else if (ev.code == VEXA_KEY_BACKTAB) {
          command(&ev, VEXA_CMD_PREV, VEXA_CMD_PREV);
          again = true;
          continue;
        } else if (ev.code == VEXA_KEY_CTRL_X) {
          // Ctrl-X on the desktop ends the application. The loop ends only once list_first yields
          // null; with all three pointers null, the next pass returns.
          if (f == DeskTop) {
            while (auto* g = static_cast<vexaForm*>(list_first(&vexaForms))) vexaDestroyForm(g);
            vexaDestroyForm(DeskTop);
            vexacurrent = vexaform = DeskTop = nullptr;
            vexaClearEvent(&ev);
          } else {
            command(&ev, VEXA_CMD_CLOSE, VEXA_KEY_CTRL_X);
            again = true;
            continue;
          }
        } else if (ev.code == VEXA_KEY_ESC) {
          command(&ev, VEXA_CMD_ESCAPE, 0);
        } else if (ev.code == VEXA_KEY_F6) {
          // F6 on a fixed form is not turned into a command; it reaches the callbacks as a key.
          if (!(f->flags & VEXA_F_FIXED)) {
            command(&ev, VEXA_CMD_NEXTFORM, VEXA_KEY_F6);
            again = true;
            continue;
          }
        } else if (ev.code == VEXA_KEY_F10) {
          // Without a menu bar, an unfixed form hands control to the desktop. Its title is drawn
          // with 0 before DEACTIVATE is asked.
          if (forms::focus_menubar(f)) {
            vexaClearEvent(&ev);
          } else if (!(f->flags & VEXA_F_FIXED) && DeskTop) {
            vexaDrawFormTitle(f, 0);
            bool veto = false;
            if (f->callback) {
              vexaEvent dea{};
              command(&dea, VEXA_CMD_DEACTIVATE, VEXA_KEY_F10);
              f->callback(f, &dea);
              veto = dea.type == VEXA_EV_VETO;
            }
            if (!veto) {
              // Setting both pointers skips the activation block at the top. The desktop is drawn
              // here with 1, and no ACTIVATE is sent to it.
              vexacurrent = vexaform = DeskTop;
              vexaDrawFormTitle(DeskTop, 1);
              vexaRedrawForm(DeskTop, 1);
            }
            vexaRefresh();
            vexaClearEvent(&ev);
          }
        } else {
          to_proc(cur, &ev);
        }
        break;
      case VEXA_EV_NOTIFY:
        to_proc(cur, &ev);
        break;
      case VEXA_EV_MOUSE:
        // The current widget gets the click first, then each other enabled, non-text widget in
        // form order, until one clears the event.
        to_proc(cur, &ev);
        for (vexaWidget* w = forms::first_widget(f); w && ev.type != VEXA_EV_NONE;
             w = forms::next_widget(f, w))
          if (w->kind != VEXA_TEXT && !(w->flags & VEXA_W_DISABLED) && w != cur) to_proc(w, &ev);
        break;
      case VEXA_EV_COMMAND:
        switch (ev.code) {
          case VEXA_CMD_NEXTFORM:
          case VEXA_CMD_PREVFORM: {
            bool forward = ev.code == VEXA_CMD_NEXTFORM;
            if (f->flags & VEXA_F_FIXED) {
              vexaClearEvent(&ev);
              break;
            }
            // The saved cells of a form stay those from its registration: saving
            // again here would capture the form itself and leave it behind when it
            // is closed.
            vexaForm* target = registered_after(f, forward);
            // DEACTIVATE is sent only when a neighbour exists, and a veto keeps f. For forms A, B,
            // C with F6 on C there is no next form, so C gets no DEACTIVATE and the target wraps
            // to A.
            if (target && f->callback) {
              vexaEvent dea{};
              command(&dea, VEXA_CMD_DEACTIVATE, ev.code);
              f->callback(f, &dea);
              if (dea.type == VEXA_EV_VETO) target = f;
            }
            if (!target)
              target =
                  static_cast<vexaForm*>(forward ? list_first(&vexaForms) : list_last(&vexaForms));
            // Only vexaform changes here; the top of the next pass activates it.
            if (target) vexaform = target;
            vexaClearEvent(&ev);
            break;
          }
          case VEXA_CMD_NEXT:
          case VEXA_CMD_PREV:
            forms::focus_move(f, &ev, true);
            break;
          case VEXA_CMD_CLOSE:
          case VEXA_CMD_DESTROY: {
            int code = ev.code;
            // Closing the desktop keeps the registered forms. The first of them becomes active
            // below, or the loop returns when there is none.
            if (f == DeskTop) {
              vexaform = nullptr;
              DeskTop = nullptr;
            } else {
              // The last form in the list becomes the one wanted active.
              list_remove(&vexaForms, f);
              vexaform = static_cast<vexaForm*>(list_last(&vexaForms));
            }
            // The saved cells may be older than what lay under the form (it was
            // registered before the first paint, or a form under it closed since):
            // the desktop and the forms left are painted again over them.
            forms::restore_under(f);
            if (DeskTop) forms::paint_all();
            vexaRefresh();
            // The form is out of the list and off the screen before it may be destroyed, and f is
            // not used after this.
            if (code == VEXA_CMD_DESTROY || (f->flags & VEXA_F_DESTROY)) vexaDestroyForm(f);
            // A null vexacurrent forces activation on the next pass, even when vexaform names the
            // same form as before.
            vexacurrent = nullptr;
            if (!vexaform) vexaform = static_cast<vexaForm*>(list_first(&vexaForms));
            vexaClearEvent(&ev);
            break;
          }
          case VEXA_CMD_DISABLE:
            forms::disable_command(f, &ev);
            break;
          case VEXA_CMD_TOGGLE:
            forms::toggle_command(f, &ev);
            break;
          case VEXA_CMD_QUIT:
            return;
          default:
            to_proc(cur, &ev);
            break;
        }
        break;
      default:
        break;
    }
    // Unconsumed events go to the active form's callback, then to the desktop's callback.
    if (ev.type != VEXA_EV_NONE && vexaform && vexaform->callback)
      vexaform->callback(vexaform, &ev);
    if (ev.type != VEXA_EV_NONE && DeskTop && DeskTop->callback) DeskTop->callback(DeskTop, &ev);
  }
}

}  // extern "C"
