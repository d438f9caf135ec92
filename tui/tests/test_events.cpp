// Events: the queue, the event reader (keys, Escape, mouse reports, idle), event tables
// and sending events to other forms.
#include "tui_harness.h"

using Events = Tui;

TEST_F(Events, PostedEventsComeBackInOrderBeforeKeys) {
  keys({'k'});
  vexaEvent a{}, b{};
  a.type = VEXA_EV_COMMAND;
  a.code = 500;
  b.type = VEXA_EV_NOTIFY;
  b.code = 24;
  // vexaPutEvent returns 0 for a null event and nonzero once it has queued one.
  EXPECT_EQ(vexaPutEvent(nullptr), 0);
  EXPECT_NE(vexaPutEvent(&a), 0);
  EXPECT_NE(vexaPutEvent(&b), 0);
  vexaEvent e{};
  // Posted events come out first, in the order posted, before the queued key; Last_Event then
  // holds the last event read.
  vexaGetEvent(&e);
  EXPECT_EQ(e.code, 500);
  vexaGetEvent(&e);
  EXPECT_EQ(e.type, VEXA_EV_NOTIFY);
  vexaGetEvent(&e);
  EXPECT_EQ(e.type, VEXA_EV_KEY);
  EXPECT_EQ(e.code, 'k');
  EXPECT_EQ(Last_Event.code, 'k');
}

TEST_F(Events, KeyReaderTable) {
  // Each case queues raw input and gives the event fields expected. A plain key stays a key,
  // Escape (27) becomes a command, and a mouse report is the 9898 marker followed by three bytes.
  struct Case {
    std::vector<int> input;
    int type, code, param, object;
  } cases[] = {
      {{'a'}, VEXA_EV_KEY, 'a', 0, 0},
      {{27}, VEXA_EV_COMMAND, 27, 0, 0},
      {{VEXA_KEY_F10}, VEXA_EV_KEY, 1090, 0, 0},
      {{9898, 32, 33, 33}, VEXA_EV_MOUSE, 0, 0, 0},  // left press, top left cell
      {{9898, 34, 33 + 40, 33 + 12}, VEXA_EV_MOUSE, 40, 12, 2},
      {{9898, 35, 50, 50}, VEXA_EV_NONE, 0, 0, 0},  // release
  };
  // Mouse trace for the second report: 34 - 32 = 2 becomes object, 73 - 33 = 40 becomes code, and
  // 45 - 33 = 12 becomes param. The button byte 35 gives no event.
  for (const Case& c : cases) {
    for (int k : c.input) vexaVirtualKey(k);
    vexaEvent e{};
    vexaGetEvent(&e);
    EXPECT_EQ(e.type, c.type) << c.input[0];
    EXPECT_EQ(e.code, c.code) << c.input[0];
    EXPECT_EQ(e.param, c.param) << c.input[0];
    // VEXA_INT turns the object pointer back into the number stored in it.
    EXPECT_EQ(VEXA_INT(e.object), c.object) << c.input[0];
  }
}

TEST_F(Events, NoKeyGivesIdleWithCodeMinusOne) {
  vexaEvent e{};
  // With no input waiting, the reader returns at once with an idle event.
  vexaGetEvent(&e);
  EXPECT_EQ(e.type, VEXA_EV_IDLE);
  EXPECT_EQ(e.code, -1);
}

namespace {
// Each handler counts its calls and returns the new count, so the dispatcher's result for a
// handler's first call is 1.
int hits[4];
int h0(vexaForm*, vexaEvent*) { return ++hits[0]; }
int h1(vexaForm*, vexaEvent*) { return ++hits[1]; }
int h2(vexaForm*, vexaEvent*) { return ++hits[2]; }
int h3(vexaForm*, vexaEvent*) { return ++hits[3]; }
}  // namespace

TEST_F(Events, EventTablesFirstMatchWinsAndWidgetEntriesNeedTheFocus) {
  vexaForm* f = vexaCreateForm("t", 0, 0, 30, 6, nullptr, nullptr, 0, 0, vexaSystem_Event_Callback);
  vexaInsertWidget(f, vexaCreateButtonWidget("b1", 1, 1, "One", 1));
  vexaInsertWidget(f, vexaCreateButtonWidget("b2", 1, 2, "Two", 2));
  // The table ends at the all-zero entry. The key entries with code 0 match the key 'q', and an
  // entry naming a widget applies only while that widget has the focus.
  vexaEventTableEntry table[] = {
      {VEXA_EV_COMMAND, 600, "b1", h0}, {VEXA_EV_COMMAND, 600, nullptr, h1},
      {VEXA_EV_KEY, 0, nullptr, h2},    {VEXA_EV_KEY, 0, nullptr, h3},
      {0, 0, nullptr, nullptr},
  };
  // vexaDefineFormEventTable returns the table it replaces, null the first time.
  EXPECT_EQ(vexaDefineFormEventTable(f, table), nullptr);
  std::fill(std::begin(hits), std::end(hits), 0);
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = 600;
  // b2, inserted last, has the focus, so the b1 entry is passed over and h1 runs. After b1 is
  // focused the first entry matches and h0 runs. Of the two key entries, only the first, h2, runs.
  EXPECT_EQ(vexaSystem_Event_Proc(f, &e), 1);  // b2 has the focus: the named entry is passed
  EXPECT_EQ(hits[0], 0);
  EXPECT_EQ(hits[1], 1);
  vexaSetCurrent(f, "b1");
  vexaSystem_Event_Proc(f, &e);
  EXPECT_EQ(hits[0], 1);
  e.type = VEXA_EV_KEY;
  e.code = 'q';
  vexaSystem_Event_Proc(f, &e);
  EXPECT_EQ(hits[2], 1);
  EXPECT_EQ(hits[3], 0);
  e.type = VEXA_EV_MOUSE;
  // No entry matches a mouse event, so the dispatcher returns 0.
  EXPECT_EQ(vexaSystem_Event_Proc(f, &e), 0);
  // Without a form table the global one answers.
  vexaDefineFormEventTable(f, nullptr);
  vexaEventTableEntry global[] = {{VEXA_EV_MOUSE, 0, nullptr, h3}, {0, 0, nullptr, nullptr}};
  // Setting the system table returns null when none was set before, and resetting it returns the
  // one given here.
  EXPECT_EQ(vexaDefineSystemEventTable(global), nullptr);
  EXPECT_EQ(vexaSystem_Event_Proc(f, &e), 1);
  EXPECT_EQ(vexaDefineSystemEventTable(nullptr), global);
  vexaDestroyForm(f);
}

namespace {
// Names of the forms whose callback received command 700, in delivery order.
std::vector<std::string> seen;
void record(vexaForm* f, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND && e->code == 700) seen.push_back(f->name);
}
}  // namespace

TEST_F(Events, SendEventSkipsTheCurrentForm) {
  seen.clear();
  const char* names[] = {"a", "b", "c"};
  vexaForm* forms[3];
  for (int i = 0; i < 3; i++) {
    forms[i] = vexaCreateForm(names[i], i * 10, 2, 10, 5, nullptr, nullptr, 0, 0, record);
    vexaInsertForm(forms[i]);
  }
  // Makes b the current form by pointing the form list's current node at it.
  vexaForms.current = &forms[1]->node;
  EXPECT_EQ(vexaGetForm("c"), forms[2]);
  EXPECT_EQ(vexaGetForm(nullptr), nullptr);
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = 700;
  // Sending to the current form's name delivers nothing, and a named other form gets the event
  // alone. An empty name delivers to every registered form but the current one, in registration
  // order.
  vexaSendEvent("b", &e);
  EXPECT_TRUE(seen.empty());
  vexaSendEvent("c", &e);
  EXPECT_EQ(seen, std::vector<std::string>{"c"});
  seen.clear();
  vexaSendEvent("", &e);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

TEST_F(Events, SelectNextQueuesCommand17) {
  // vexaSelectNext only queues the command, which is then read back as an ordinary command event.
  vexaSelectNext();
  vexaEvent e{};
  vexaGetEvent(&e);
  EXPECT_EQ(e.type, VEXA_EV_COMMAND);
  EXPECT_EQ(e.code, VEXA_CMD_NEXT);
}
