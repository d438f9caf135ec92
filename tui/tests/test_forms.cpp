// Forms and the run loops: focus moves, vetoes, closing, switching between forms and
// the desktop.
#include "tui_harness.h"

#include <cstring>

using Forms = Tui;

namespace {

// Each command the logging callback sees, as "form:code", with ":widget" added for focus and leave
// commands.
std::vector<std::string> log_lines;
// Command code the callback vetoes by turning the event's type into VEXA_EV_VETO; the tests set it
// back to 0 after use.
int veto_code = 0;
// One-shot redirect: on the next leave command the callback moves the focus to this widget, then
// forgets it.
const char* redirect_to = nullptr;

void logging_callback(vexaForm* f, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND) {
    // Only focus and leave commands have their object read as the widget.
    vexaWidget* w = e->code == VEXA_CMD_LEAVE || e->code == VEXA_CMD_FOCUS
                        ? static_cast<vexaWidget*>(e->object)
                        : nullptr;
    log_lines.push_back(std::string(f->name) + ":" + std::to_string(e->code) +
                        (w ? std::string(":") + w->name : ""));
    // The veto works by changing the event in place, which the caller sees after the callback
    // returns.
    if (e->code == veto_code) e->type = VEXA_EV_VETO;
    if (e->code == VEXA_CMD_LEAVE && redirect_to) {
      vexaSetCurrent(f, redirect_to);
      redirect_to = nullptr;
    }
  }
}

// The field order is i1, the text label, i2, the disabled "off", i3 and the menu bar; the focus
// starts on i1.
vexaForm* three_fields(vexaFormProc cb = logging_callback) {
  vexaForm* f = vexaCreateForm("f", 5, 3, 40, 10, " Three ", nullptr, 0, 0, cb);
  vexaInsertWidget(f, vexaCreateInputWidget("i1", 2, 2, 10, nullptr, nullptr, nullptr, 0));
  vexaInsertWidget(f, vexaCreateTextWidget("txt", 2, 3, "label", 0));
  vexaInsertWidget(f, vexaCreateInputWidget("i2", 2, 4, 10, nullptr, nullptr, nullptr, 0));
  vexaInsertWidget(
      f, vexaCreateInputWidget("off", 2, 5, 10, nullptr, nullptr, nullptr, VEXA_W_DISABLED));
  vexaInsertWidget(f, vexaCreateInputWidget("i3", 2, 6, 10, nullptr, nullptr, nullptr, 0));
  vexaInsertMenu(f, vexaNewMenuItem("Go", 900, nullptr));
  vexaSetCurrent(f, "i1");
  return f;
}

// Returns an empty string when the form has no current widget.
std::string current_name(vexaForm* f) {
  vexaWidget* w = vexaGetCurrent(f);
  return w ? w->name : "";
}

// Runs the form with the keys; the quit command ends the loop once they are used up.
int run(vexaForm* f, std::initializer_list<int> k) {
  // The keys are queued first because vexaExecForm reads them itself.
  for (int c : k) vexaVirtualKey(c);
  return vexaExecForm(f);
}

}  // namespace

TEST_F(Forms, TabCyclesEnabledFieldsSkippingTextDisabledAndMenuBar) {
  log_lines.clear();
  veto_code = 0;
  vexaForm* f = three_fields();
  std::vector<std::string> order;
  // Each pass runs the form on one Tab and records the focus. It goes from i1 to i2 past the
  // label, to i3 past "off", back to i1 past the menu bar, then to i2.
  for (int i = 0; i < 4; i++) {
    vexaVirtualKey(VEXA_KEY_TAB);
    vexaExecForm(f);
    order.push_back(current_name(f));
    // Flushes what the run left queued, so each pass starts with an empty queue.
    vexaFlushEvents();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"i2", "i3", "i1", "i2"}));
  vexaDestroyForm(f);
}

TEST_F(Forms, FocusLeavingVetoKeepsTheWidget) {
  log_lines.clear();
  veto_code = VEXA_CMD_LEAVE;
  vexaForm* f = three_fields();
  // The vetoed leave command keeps the focus on i1, though Tab was read.
  run(f, {VEXA_KEY_TAB});
  EXPECT_EQ(current_name(f), "i1");
  veto_code = 0;
  vexaDestroyForm(f);
}

TEST_F(Forms, CallbackSetCurrentRedirectsTheFocusMove) {
  log_lines.clear();
  veto_code = 0;
  vexaForm* f = three_fields();
  redirect_to = "i3";
  // The leave command triggers the redirect, so the focus lands on i3 instead of the i2 that Tab
  // chose.
  run(f, {VEXA_KEY_TAB});
  EXPECT_EQ(current_name(f), "i3");
  vexaDestroyForm(f);
}

TEST_F(Forms, ActivationVetoShowsNothingAndReturnsZero) {
  log_lines.clear();
  veto_code = VEXA_CMD_ACTIVATE;
  vexaForm* f = three_fields();
  std::string before = row(3);
  // With activation vetoed the run returns 0, and row 3, the form's top row, is not painted.
  EXPECT_EQ(vexaExecForm(f), 0);
  EXPECT_EQ(row(3), before);
  veto_code = 0;
  vexaDestroyForm(f);
}

TEST_F(Forms, CtrlXReturns19AndRestoresTheScreen) {
  log_lines.clear();
  veto_code = 0;
  // Row 5 lies inside the form, which spans rows 3 to 12, so seeing the '#' row again after Ctrl-X
  // shows the form restored what it covered.
  vexaGotorc(5, 0);
  vexaWriteString(std::string(80, '#').c_str());
  vexaRefresh();
  vexaForm* f = three_fields();
  EXPECT_EQ(run(f, {'a', 'b', VEXA_KEY_CTRL_X}), VEXA_CMD_CLOSE);
  EXPECT_EQ(row(5), std::string(80, '#'));
  // The text typed into i1 is kept. Ctrl-X closes the form without destroying it, so the test
  // destroys it.
  EXPECT_STREQ(static_cast<char*>(vexaGetData(f, "i1")), "ab");  // the form still exists
  vexaDestroyForm(f);
}

TEST_F(Forms, DestroyFlagFreesTheFormOnClose) {
  vexaForm* f = vexaCreateForm("d", 0, 0, 20, 5, nullptr, nullptr, 0, VEXA_F_DESTROY, nullptr);
  vexaInsertWidget(f, vexaCreateButtonWidget("ok", 2, 2, "Ok", VEXA_CMD_OK));
  // With VEXA_F_DESTROY the form frees itself once Enter on the button ends it with the button's
  // command, so f must not be touched afterwards.
  EXPECT_EQ(run(f, {VEXA_KEY_ENTER}), VEXA_CMD_OK);  // freed: ASan reports any later use
}

TEST_F(Forms, DisableAndToggleCommandsMoveTheFocusOn) {
  log_lines.clear();
  veto_code = 0;
  vexaForm* f = three_fields();
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = VEXA_CMD_DISABLE;
  // The command names its target widget by a string in object; const_cast is needed only because
  // the literal is const.
  e.object = const_cast<char*>("i1");
  vexaPutEvent(&e);
  vexaExecForm(f);
  EXPECT_TRUE(vexaGetWidget(f, "i1")->flags & VEXA_W_DISABLED);
  // Disabling the current widget moves the focus on to the next enabled one, i2. The toggle
  // command then clears the flag again.
  EXPECT_EQ(current_name(f), "i2");
  e.code = VEXA_CMD_TOGGLE;
  vexaPutEvent(&e);
  vexaExecForm(f);
  EXPECT_FALSE(vexaGetWidget(f, "i1")->flags & VEXA_W_DISABLED);
  vexaDestroyForm(f);
}

TEST_F(Forms, SetCurrentPassesOverDisabledAndTextWidgets) {
  vexaForm* f = three_fields();
  // Disabled and text widgets are refused with null, and the focus stays where it was; a null name
  // returns the form.
  EXPECT_EQ(vexaSetCurrent(f, "off"), nullptr);
  EXPECT_EQ(vexaSetCurrent(f, "txt"), nullptr);
  EXPECT_EQ(vexaSetCurrent(f, nullptr), f);
  EXPECT_EQ(vexaSetCurrent(f, "i2"), f);
  EXPECT_EQ(current_name(f), "i2");
  vexaDestroyForm(f);
}

TEST_F(Forms, F10GivesTheFocusToTheMenuBar) {
  vexaForm* f = three_fields();
  // F10 moves the focus to the widget named "MenuBar" that vexaInsertMenu added.
  run(f, {VEXA_KEY_F10});
  EXPECT_EQ(current_name(f), "MenuBar");
  vexaDestroyForm(f);
}

TEST_F(Forms, CreateFormCutsTitlesAndPicksFrames) {
  // At width 8 the title and the footer are cut to 8 - 2 = 6 characters. Frame style 1 gives the
  // single frame and 9 the double.
  vexaForm* f = vexaCreateForm("t", 0, 0, 8, 4, "A long title", "footer!!", 1, 0, nullptr);
  EXPECT_STREQ(f->title, "A long");
  EXPECT_STREQ(f->footer, "footer");
  EXPECT_EQ(std::memcmp(f->frame, vexaFrameSingle, 12), 0);
  // The saved cells cover (8 + 1) by (4 + 1), one more column and one more row than the form.
  EXPECT_EQ(f->saved_cells, 9 * 5);
  vexaDestroyForm(f);
  f = vexaCreateForm("t", 0, 0, 8, 4, nullptr, nullptr, 9, 0, nullptr);
  EXPECT_EQ(std::memcmp(f->frame, vexaFrameDouble, 12), 0);
  vexaDestroyForm(f);
  // A form without a name is not created.
  EXPECT_EQ(vexaCreateForm(nullptr, 0, 0, 8, 4, nullptr, nullptr, 0, 0, nullptr), nullptr);
}

// ---- the application loop ----

namespace {

// Registers a 20x6 form at column x, row 3, titled with its name, holding one input and using the
// logging callback.
vexaForm* app_form(const char* name, int x, int flags = 0) {
  vexaForm* f = vexaCreateForm(name, x, 3, 20, 6, name, nullptr, 0, flags, logging_callback);
  vexaInsertWidget(f, vexaCreateInputWidget("in", 1, 2, 10, nullptr, nullptr, nullptr, 0));
  vexaInsertForm(f);
  return f;
}

// Names of forms, in the order they receive the activate command.
std::vector<std::string> focus_trail;
void trail_callback(vexaForm* f, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_ACTIVATE) focus_trail.push_back(f->name);
}

}  // namespace

TEST_F(Forms, F6CyclesThroughRegisteredFormsAndAFixedFormKeepsTheFocus) {
  focus_trail.clear();
  for (const char* n : {"a", "b", "c"}) {
    vexaForm* f = vexaCreateForm(n, 0, 3, 20, 6, n, nullptr, 0, 0, trail_callback);
    vexaInsertWidget(f, vexaCreateInputWidget("in", 1, 2, 10, nullptr, nullptr, nullptr, 0));
    vexaInsertForm(f);
  }
  // The run starts with the form registered last, c. The three F6 presses then go to a, b and back
  // to c, wrapping round the registration order.
  keys({VEXA_KEY_F6, VEXA_KEY_F6, VEXA_KEY_F6});
  vexaRunApplication();
  // c was registered last and is activated first.
  EXPECT_EQ(focus_trail, (std::vector<std::string>{"c", "a", "b", "c"}));
  focus_trail.clear();
  // With c fixed, the F6 presses leave it current.
  vexaGetForm("c")->flags |= VEXA_F_FIXED;
  keys({VEXA_KEY_F6, VEXA_KEY_F6});
  vexaRunApplication();
  EXPECT_EQ(vexacurrent, vexaGetForm("c"));
}

TEST_F(Forms, ClosingAFormAfterF6LeavesNothingOfItBehind) {
  vexaCreateDeskTop(nullptr, vexaNewMenuItem("Quit", 901, nullptr));
  vexaRefreshScreen();
  app_form("left", 0);
  app_form("right", 40);
  // right, registered last, starts current. Two F6 presses bring the focus back to it, and Ctrl-X
  // closes and unregisters it.
  keys({VEXA_KEY_F6, VEXA_KEY_F6, VEXA_KEY_CTRL_X});
  vexaRunApplication();
  EXPECT_EQ(vexaGetForm("right"), nullptr);
  // The desktop shows again where "right" was.
  EXPECT_EQ(plain(at(4, 40, 20)), std::string(20, '.'));
  // Columns 40 to 59 of row 4 show the desktop fill again, while left's corner at (3, 0) is
  // untouched.
  EXPECT_EQ(at(3, 0, 1), "\xC9");
}

TEST_F(Forms, ClosingOverlappingFormsLeavesNoHoles) {
  // Both forms are registered before anything is painted; "over" lies on "under".
  vexaCreateDeskTop(nullptr, vexaNewMenuItem("Quit", 901, nullptr));
  // under covers columns 0 to 19 and over columns 10 to 29, so columns 20 to 29 belong to over
  // alone.
  vexaForm* under = app_form("under", 0);
  app_form("over", 10);
  // Ctrl-X closes "over" (the current form): "under" and the desktop show again.
  keys({VEXA_KEY_CTRL_X});
  vexaRunApplication();
  EXPECT_EQ(vexaGetForm("over"), nullptr);
  // Where only over lay, the desktop fill must show, and column 19 of row 3, under's corner, must
  // be drawn again.
  EXPECT_EQ(plain(at(4, 20, 10)), std::string(10, '.')) << "desktop where only \"over\" was\n"
                                                        << row(4);
  EXPECT_EQ(plain(at(3, 19, 1)), "+") << "the corner of \"under\"\n" << row(3);
  // Then "under" closes: the desktop covers its place, nothing blank is left.
  vexaform = under;
  // The vexaform assignment above makes under the form the next run starts with. Closing it leaves
  // columns 0 to 29 of row 4 showing the desktop fill.
  keys({VEXA_KEY_CTRL_X});
  vexaRunApplication();
  EXPECT_EQ(plain(at(4, 0, 30)), std::string(30, '.')) << row(4);
}

TEST_F(Forms, F10OnAFormWithoutMenuBarLeavesItForTheDesktop) {
  log_lines.clear();
  veto_code = 0;
  vexaCreateDeskTop(nullptr, vexaNewMenuItem("Quit", 901, nullptr));
  vexaForm* f = app_form("plain", 10);
  // F10 on a form with no menu bar logs command 11 for plain and makes the desktop current.
  keys({VEXA_KEY_F10});
  vexaRunApplication();
  EXPECT_EQ(vexacurrent, DeskTop);
  EXPECT_NE(std::find(log_lines.begin(), log_lines.end(), "plain:11"), log_lines.end());
  // A vetoed deactivation or a fixed form keeps the focus.
  vexaform = f;
  // First a vetoed deactivate, then VEXA_F_FIXED, each keep f current when F10 is pressed.
  veto_code = VEXA_CMD_DEACTIVATE;
  keys({VEXA_KEY_F10});
  vexaRunApplication();
  EXPECT_EQ(vexacurrent, f);
  veto_code = 0;
  f->flags |= VEXA_F_FIXED;
  keys({VEXA_KEY_F10});
  vexaRunApplication();
  EXPECT_EQ(vexacurrent, f);
}

TEST_F(Forms, CtrlXOnTheDesktopEndsTheApplication) {
  vexaCreateDeskTop(nullptr, vexaNewMenuItem("Quit", 901, nullptr));
  app_form("one", 0);
  app_form("two", 30);
  vexaform = DeskTop;
  // Ctrl-X on the desktop leaves DeskTop null and no form registered, and it stops reading at
  // once, so 'x' and 'y' stay queued.
  keys({VEXA_KEY_CTRL_X, 'x', 'y'});
  vexaRunApplication();
  EXPECT_EQ(DeskTop, nullptr);
  EXPECT_EQ(vexaForms.count, 0);
  EXPECT_EQ(vexaVirtualPending(), 2);  // the loop ended at once
}

TEST_F(Forms, DesktopFillsTheScreenButTheLastRow) {
  // The desktop takes the full width of 80 and 24 of the 25 rows. The menu bar is on row 0, the
  // fill with object 28 starts at row 1, and row 24 is left blank.
  vexaCreateDeskTop(nullptr, vexaNewMenuItem("File", 901, vexaNewMenuItem("Edit", 902, nullptr)));
  vexaRefreshScreen();
  EXPECT_EQ(DeskTop->width, 80);
  EXPECT_EQ(DeskTop->height, 24);
  EXPECT_EQ(at(0, 0, 12), " File  Edit ");
  EXPECT_EQ(plain(at(1, 0, 80)), std::string(80, '.'));
  EXPECT_EQ(colour(1, 0), 28);
  EXPECT_EQ(at(24, 0, 80), std::string(80, ' '));
}
