/* Internal to the toolkit: helpers the forms, the loops and the dialogs share. */
#ifndef VEXA_TUI_FORMS_INTERNAL_H
#define VEXA_TUI_FORMS_INTERNAL_H

#include "tui/vexawidget.h"

namespace forms {

// Copies the screen under the form into its saved buffer (grown to (w+1)*(h+1) cells
// when the form's size changed); false without memory.
bool save_under(vexaForm* f);
// Puts the saved cells back; nothing when the buffer does not match the form's size.
void restore_under(vexaForm* f);
vexaWidget* first_widget(vexaForm* f);
vexaWidget* next_widget(vexaForm* f, vexaWidget* w);
vexaWidget* find_named(vexaForm* f, const char* name);
// Not a text widget, not a menu bar, not disabled.
bool focusable(const vexaWidget* w);
void send_command(vexaWidget* w, int code, void* object);
void make_current(vexaForm* f, vexaWidget* w);
// When the current widget is disabled (or missing), the next that is neither a text
// widget nor disabled, else the first widget.
void skip_disabled_current(vexaForm* f);
// Commands 17 and 18: false when the application loop must pass the event on because
// the focus-leaving callback switched forms.
bool focus_move(vexaForm* f, vexaEvent* e, bool app_loop);
// F10: gives the focus to the first enabled menu bar; false when it has it already or
// there is none.
bool focus_menubar(vexaForm* f);
// Something a modal loop shows over the desktop and the registered forms (a modal form,
// a message or input box, a pull-down): while the loop runs, a full repaint (a resize)
// paints it again on top, in the order the loops were entered.
struct Overlay {
  Overlay(void (*paint)(void*), void* what);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;
};
void paint_form(void* form);  // an Overlay's paint for a form: the whole form
// The desktop and every registered form, the focused one last, then the overlays.
void paint_all();
// Commands 20 and 22 on the named widget.
void disable_command(vexaForm* f, vexaEvent* e);
void toggle_command(vexaForm* f, vexaEvent* e);

}  // namespace forms

#endif
