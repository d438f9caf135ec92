// vexademo: the toolkit on a real terminal. A desktop with a menu bar and a form holding
// one widget of each kind; the menu opens the stock dialogs. The bottom row shows the
// last event the application saw. Ctrl-X on the desktop (or File/Quit) ends it.
#include <cstdio>
#include <cstring>

#include "tui/vexamemo.h"
#include "tui/vexawidget.h"

namespace {

// Runs a demo on the terminal. It builds a desktop whose menu items carry the command numbers
// below, builds one form holding a widget of each kind, then enters vexaRunApplication.
// desktop_proc acts on those menu commands, and form_proc reports what happens on the widget form;
// both write to the bottom row through status. The fixed buffers are the data of the input
// widgets, and list_items and popup_items own the items shown by the list and the popup.
// Initialisation must succeed before anything is created. After the loop returns, the forms are
// destroyed before the lists their widgets point at are freed, and widgets_form is nulled by
// form_proc so that teardown does not destroy it a second time.
enum {
  CMD_MESSAGE = 100,
  CMD_INPUT = 101,
  CMD_WAIT = 102,
  CMD_MEMO = 103,
  CMD_QUIT = 199,
  CMD_ABOUT = 300,
  CMD_DEEP = 301,
  CMD_OFF = 302
};

// Each buffer is one byte longer than its field: name is 20 wide, amount 8, and the date mask has
// 8 characters.
char name_buf[21];
char date_buf[9];
char amount_buf[9];
char answer[31];
ListHead list_items;
ListHead popup_items;
// The Widgets form while it exists: the run loop destroys it on Ctrl-X from the desktop,
// and its callback hears that as command 28.
vexaForm* widgets_form;

void status(const char* text) {
  // The row is blanked first, then at most one fewer character than the screen width is written.
  int row = vexaScreenRows() - 1;
  vexaNormVideo();
  vexaFillRegion(row, 0, 1, vexaScreenCols(), ' ');
  vexaGotorc(row, 0);
  vexaWriteNChars(text, vexaScreenCols() - 1);
  vexaRefresh();
}

void show_event(const vexaEvent* e) {
  char text[96];
  std::snprintf(text, sizeof text, "Event type %d code %d param %d", e->type, e->code, e->param);
  status(text);
}

void memo_line(int32_t line, int32_t position) {
  char text[64];
  // The position is zero-based, so position 0 is shown as column 1.
  std::snprintf(text, sizeof text, "Memo line %d column %d", line, position + 1);
  status(text);
}

// The memo editor in a form of its own; Ctrl-X closes (and destroys) it.
void open_memo() {
  // An existing memo form is made current by assigning it to vexaform, so only one memo form ever
  // exists.
  vexaForm* f = vexaGetForm("Memo");
  if (f) {
    vexaform = f;
    return;
  }
  f = vexaCreateForm("Memo", 2, 3, 62, 14, " Memo editor ", " Ctrl-W search, Ctrl-X close ", 0,
                     VEXA_F_DESTROY, nullptr);
  vexaWidget* memo = vexaCreateMemoWidget(
      "memo", 1, 1, 60, 12, "The memo editor.\nType here; Ctrl-B marks a block.\n", 0);
  vexaSetMemoLineProc(memo, memo_line);
  vexaInsertWidget(f, memo);
  vexaInsertForm(f);
}

void desktop_proc(vexaForm*, vexaEvent* e) {
  // Empty events are ignored so they do not overwrite the status row; every other event is shown,
  // but only commands are acted on.
  if (e->type == VEXA_EV_NONE) return;
  show_event(e);
  if (e->type != VEXA_EV_COMMAND) return;
  char text[96];
  switch (e->code) {
    case CMD_MESSAGE: {
      int b = vexaMessageBox(" Question ", "Do you like this toolkit?", "Yes,No");
      std::snprintf(text, sizeof text, "Message box answered %d", b);
      // The screen is repainted after the dialog closes and before the status is written, so the
      // repaint does not wipe the new status.
      vexaRefreshScreen();
      status(text);
      break;
    }
    case CMD_INPUT: {
      answer[0] = 0;
      int ok = vexaInputBox(" Input ", "Name:", answer, nullptr, 20, 0);
      std::snprintf(text, sizeof text, "Input box %d: [%s]", ok, answer);
      vexaRefreshScreen();
      status(text);
      break;
    }
    case CMD_WAIT:
      vexaWaitWindow("Working, press a key", 0);
      break;
    case CMD_MEMO:
      open_memo();
      break;
    case CMD_ABOUT:
    case CMD_DEEP:
      // The button string must hold exactly two comma-separated labels; vexaMessageBox returns
      // without drawing for any other count.
      vexaMessageBox(" About ", "vexademo: one widget of each kind", " Ok ,Close");
      vexaRefreshScreen();
      break;
    case CMD_QUIT: {
      // Quit posts VEXA_CMD_QUIT for the run loop instead of ending anything here.
      vexaEvent q{};
      q.type = VEXA_EV_COMMAND;
      q.code = VEXA_CMD_QUIT;
      vexaPutEvent(&q);
      break;
    }
    // Commands not handled here, such as CMD_OFF, return before vexaClearEvent, so the event is
    // left uncleared.
    default:
      return;
  }
  vexaClearEvent(e);
}

void form_proc(vexaForm* form, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_DESTROY) {
    // Only the widgets form resets the pointer, so main later passes null to vexaDestroyForm.
    if (form == widgets_form) widgets_form = nullptr;
  } else if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_ACTIVATE) {
    status("vexademo: F10 menu, Tab next widget, Ctrl-X close");
  } else if (e->type == VEXA_EV_INVALID) {
    // The text assumes the only required field on the form, "name", caused the failure. Clearing
    // the event marks it as handled.
    status("The name is required");
    vexaClearEvent(e);
  } else if (e->type == VEXA_EV_NOTIFY ||
             (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_CHOSEN)) {
    auto* w = static_cast<vexaWidget*>(e->object);
    char text[96];
    std::snprintf(text, sizeof text, "%s: %s", w && w->name ? w->name : "?",
                  e->type == VEXA_EV_NOTIFY ? "moved" : "chosen");
    status(text);
    vexaClearEvent(e);
  }
}

vexaMenuItem* build_menu() {
  vexaMenuItem* file = vexaNewMenuItem(
      "Message box", CMD_MESSAGE,
      vexaNewMenuItem("Input box", CMD_INPUT,
                      vexaNewMenuItem("Wait window", CMD_WAIT,
                                      vexaNewMenuItem("Memo editor", CMD_MEMO,
                                                      vexaNewSeparator(vexaNewMenuItem(
                                                          "Quit", CMD_QUIT, nullptr))))));
  vexaMenuItem* more = vexaNewMenuItem("Deeper", CMD_DEEP, nullptr);
  vexaMenuItem* help = vexaNewMenuItem(
      "About", CMD_ABOUT,
      vexaNewSubMenu("More", more, vexaNewMenuItem("Switched off", CMD_OFF, nullptr)));
  return vexaNewSubMenu("File", file, vexaNewSubMenu("Help", help, nullptr));
}

}  // namespace

int main() {
  if (vexaInitForms(1, 0) != 0) {
    std::fprintf(stderr, "vexademo: cannot start the terminal; run it on a terminal\n");
    return 1;
  }
  vexaCreateDeskTop(desktop_proc, build_menu());
  vexaToggleMenuItem(DeskTop, CMD_OFF, 1);

  vexaForm* form = widgets_form = vexaCreateForm("Demo", 4, 2, 60, 19, " Widgets ",
                                                 " Tab - next, Ctrl-X - close ", 0, 0, form_proc);
  vexaInsertWidget(form,
                   vexaCreateTextWidget("t1", 2, 1, "A form with one widget of each kind", 0));
  vexaInsertWidget(form, vexaCreateBoxWidget("box", 34, 3, 24, 5, nullptr, 0));
  vexaInsertWidget(form, vexaCreateTextWidget("t2", 36, 5, "A box", VEXA_W_HIGHLIGHT));
  vexaInsertWidget(
      form, vexaCreateInputWidget("name", 2, 3, 20, "Name:  ", name_buf, nullptr, VEXA_W_REQUIRED));
  // A width of 0 is passed with the mask "##/##/##", and date_buf holds those 8 characters plus
  // the terminator.
  vexaInsertWidget(form,
                   vexaCreateInputWidget("date", 2, 5, 0, "Date:  ", date_buf, "##/##/##", 0));
  vexaInsertWidget(form, vexaCreateInputWidget("amount", 2, 7, 8, "Amount:", amount_buf, nullptr,
                                               VEXA_W_NUMERIC));
  const char* fruit[] = {"Apples",       "Bananas", "Cherries", "Dates",
                         "Elderberries", "Figs",    "Grapes"};
  for (const char* f : fruit) list_add(&list_items, vexaNewListItem(f, 0, nullptr));
  vexaInsertWidget(form, vexaCreateListWidget("list", 2, 9, 18, 6, "Fruit", &list_items));
  vexaInsertWidget(
      form, vexaCreateCheckWidget("check", 22, 9, 0,
                                  vexaNewStringItem("Fresh", vexaNewStringItem("Dried", nullptr))));
  vexaInsertWidget(
      form, vexaCreateRadioWidget("radio", 36, 9, 0,
                                  vexaNewStringItem("Small", vexaNewStringItem("Large", nullptr))));
  const char* colours[] = {"Red", "Green", "Blue"};
  for (const char* c : colours) list_add(&popup_items, vexaNewListItem(c, 0, nullptr));
  vexaInsertWidget(form, vexaCreatePopupWidget("popup", 22, 12, 12, &popup_items));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 40, 16, "Ok", VEXA_CMD_CLOSE));
  // Focus starts on the name field.
  vexaSetCurrent(form, "name");
  vexaInsertForm(form);
  vexaRunApplication();
  vexaResetForms();
  vexaDestroyForm(widgets_form);  // null when the loop destroyed it
  vexaDestroyForm(DeskTop);
  // The lists are freed only after both forms are gone, because the list and popup widgets point
  // at them.
  vexaFreeList(&list_items);
  vexaFreeList(&popup_items);
  return 0;
}
