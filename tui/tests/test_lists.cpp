// Lists, push buttons, popups and check and radio groups reacting to keys and the mouse.
#include "tui_harness.h"

#include <cstring>

using Lists = Tui;

namespace {

// Checks list, button, popup, check-group and radio-group widgets by queuing keys or mouse bytes,
// then running vexaExecForm on one form or vexaRunApplication. ListForm builds a framed list whose
// items carry the value index plus one, followed by a button named 'after'. It maps the list's
// current and first visible items back to zero-based indexes. keep records in reached only chosen
// and tagged commands, commands from 1000 up (such as the buttons' own codes) and notify events,
// so tests can count them exactly. Each run clears reached first.
std::vector<vexaEvent> reached;

void keep(vexaForm*, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND &&
      (e->code == VEXA_CMD_CHOSEN || e->code == VEXA_CMD_TAGGED || e->code >= 1000))
    reached.push_back(*e);
  if (e->type == VEXA_EV_NOTIFY) reached.push_back(*e);
}

// Owns the items and the form. The destructor destroys the form before freeing the items the list
// widget was given.
struct ListForm {
  ListHead items{};
  vexaForm* form = nullptr;
  vexaWidget* list = nullptr;

  ListForm(int count, int height, int flags = 0) {
    for (int i = 0; i < count; i++) {
      char text[16];
      std::snprintf(text, sizeof text, "Item %d", i);
      list_add(&items, vexaNewListItem(text, i + 1, nullptr));
    }
    form = vexaCreateForm("lists", 0, 0, 40, 12, nullptr, nullptr, 0, 0, keep);
    list = vexaCreateListWidget("list", 1, 1, 20, height, "T", &items);
    list->flags |= flags;
    vexaInsertWidget(form, list);
    vexaInsertWidget(form, vexaCreateButtonWidget("after", 25, 1, "Next", 1001));
    vexaSetCurrent(form, "list");
  }
  ~ListForm() {
    vexaDestroyForm(form);
    vexaFreeList(&items);
  }
  // Items carry the value i+1, so the index is the value minus 1; the result is -1 when no item is
  // current.
  int current() const {
    auto* it = reinterpret_cast<vexaListItem*>(items.current);
    return it ? it->value - 1 : -1;
  }
  int first() const {
    auto* st = static_cast<vexaListState*>(list->extra);
    return st->first ? st->first->value - 1 : -1;
  }
  void run(std::initializer_list<int> k) {
    reached.clear();
    for (int c : k) vexaVirtualKey(c);
    vexaExecForm(form);
    vexaFlushEvents();
  }
};

}  // namespace

TEST_F(Lists, ScrollsAtBothEnds) {
  // Height 5: three rows inside the frame.
  struct Case {
    std::vector<int> keys;
    int current, first;
  } cases[] = {
      {{VEXA_KEY_DOWN, VEXA_KEY_DOWN}, 2, 0},
      {{VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_DOWN}, 3, 1},
      {{VEXA_KEY_END}, 9, 7},
      {{VEXA_KEY_END, VEXA_KEY_DOWN}, 9, 7},
      {{VEXA_KEY_END, VEXA_KEY_HOME}, 0, 0},
      {{VEXA_KEY_UP}, 0, 0},
      {{VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_UP, VEXA_KEY_UP,
        VEXA_KEY_UP},
       1,
       1},
      {{VEXA_KEY_PGDN}, 3, 3},
      {{VEXA_KEY_PGDN, VEXA_KEY_PGDN, VEXA_KEY_PGDN, VEXA_KEY_PGDN}, 9, 9},
      {{VEXA_KEY_END, VEXA_KEY_PGUP}, 6, 4},
      {{4, 4, 21}, 1, 0},  // Ctrl-D, Ctrl-D, Ctrl-U
  };
  // Worked cases, with ten items and three visible rows: the third Down gives current 3 and first
  // 1. End gives current 9 and first 7, so item 9 fills the last row. One Page Down moves both to
  // 3. End then Page Up gives 6 and 4. Each case builds a fresh ListForm, so each starts at 0 and
  // 0.
  for (const Case& c : cases) {
    ListForm lf(10, 5);
    for (int k : c.keys) vexaVirtualKey(k);
    lf.run({});
    EXPECT_EQ(lf.current(), c.current) << c.keys.size() << " keys from " << c.keys[0];
    EXPECT_EQ(lf.first(), c.first) << c.keys.size() << " keys from " << c.keys[0];
  }
}

TEST_F(Lists, HighlightIsDrawnOnTheCurrentRow) {
  ListForm lf(10, 5);
  lf.run({VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_DOWN});
  vexaRedrawForm(lf.form, 0);
  // After three Downs first is 1, so rows 2 to 4 inside the frame show items 1 to 3. The current
  // item 3, on row 4, is the only row with the highlight colour.
  EXPECT_EQ(at(2, 2, 6), "Item 1");
  EXPECT_EQ(at(4, 2, 6), "Item 3");
  EXPECT_EQ(colour(4, 2), 17);
  EXPECT_EQ(colour(3, 2), 13);
}

TEST_F(Lists, EnterChoosesSpaceTagsAndMovesNotify) {
  ListForm lf(4, 6);
  lf.run({VEXA_KEY_DOWN, VEXA_KEY_ENTER, ' '});
  // Down notifies, Enter posts chosen with the list as its object, and Space posts tagged, in that
  // order.
  ASSERT_EQ(reached.size(), 3u);
  EXPECT_EQ(reached[0].type, VEXA_EV_NOTIFY);
  EXPECT_EQ(reached[1].code, VEXA_CMD_CHOSEN);
  EXPECT_EQ(reached[1].object, lf.list);
  EXPECT_EQ(reached[2].code, VEXA_CMD_TAGGED);
}

TEST_F(Lists, RightAndLeftMoveTheFocusOrScrollLongTexts) {
  ListForm lf(3, 5);
  // Without VEXA_W_LONG, Right moves the focus on to 'after'.
  lf.run({VEXA_KEY_RIGHT});
  EXPECT_STREQ(vexaGetCurrent(lf.form)->name, "after");
  ListHead longer{};
  list_add(&longer, vexaNewListItem("A text much longer than the list is wide", 1, nullptr));
  vexaForm* f = vexaCreateForm("l", 0, 0, 40, 8, nullptr, nullptr, 0, 0, nullptr);
  vexaWidget* l = vexaCreateListWidget("l", 1, 1, 10, 4, "", &longer);
  l->flags |= VEXA_W_LONG;
  vexaInsertWidget(f, l);
  // With VEXA_W_LONG, three Rights and one Left leave offset 2, so the row shows the text from its
  // third character.
  keys({VEXA_KEY_RIGHT, VEXA_KEY_RIGHT, VEXA_KEY_RIGHT, VEXA_KEY_LEFT});
  vexaExecForm(f);
  vexaFlushEvents();
  EXPECT_EQ(static_cast<vexaListState*>(l->extra)->offset, 2);
  EXPECT_EQ(at(2, 2, 7), "text mu");
  vexaDestroyForm(f);
  vexaFreeList(&longer);
}

TEST_F(Lists, MenuModeLetterChoosesAndSkipsDisabledEntries) {
  // The list is created empty so the menu entries below can be added by hand; current is then set
  // to the first entry.
  ListForm lf(0, 6, VEXA_W_MENU);
  list_add(&lf.items, vexaNewListItem("open", -5, nullptr));
  list_add(&lf.items, vexaNewListItem(nullptr, 0, nullptr));
  list_add(&lf.items, vexaNewListItem("Other", 6, nullptr));
  list_add(&lf.items, vexaNewListItem("Quit", 7, nullptr));
  lf.items.current = static_cast<ListNode*>(list_first(&lf.items));
  // 'open' carries a negative value and is the disabled entry. 'o' passes over it and chooses
  // 'Other', so the letter matches despite the capital.
  lf.run({'o'});
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].code, VEXA_CMD_CHOSEN);
  EXPECT_STREQ(reinterpret_cast<vexaListItem*>(lf.items.current)->text, "Other");
  lf.items.current = static_cast<ListNode*>(list_first(&lf.items));
  lf.run({VEXA_KEY_ENTER});  // a disabled entry cannot be chosen
  EXPECT_TRUE(reached.empty());
}

TEST_F(Lists, MouseRightButtonMovesWithoutChoosingLeftChooses) {
  ListForm lf(5, 7);
  // Queues the mouse prefix key and then three bytes: 32 plus the button, 33 plus the column and
  // 33 plus the row, so row 4 goes out as 37.
  auto click = [](int button, int col, int row) {
    vexaVirtualKey(VEXA_KEY_MOUSE);
    vexaVirtualKey(32 + button);
    vexaVirtualKey(33 + col);
    vexaVirtualKey(33 + row);
  };
  // The application loop hands mouse presses to the widgets.
  vexaInsertForm(lf.form);
  click(2, 5, 4);  // row 4: the third item
  reached.clear();
  vexaRunApplication();
  // Button 2 moved the current item to index 2 but posted no chosen command.
  EXPECT_EQ(lf.current(), 2);
  for (const vexaEvent& e : reached)
    EXPECT_FALSE(e.type == VEXA_EV_COMMAND && e.code == VEXA_CMD_CHOSEN);
  // Button 0 on row 3, the second item, both moves the current item there and chooses it.
  click(0, 5, 3);
  reached.clear();
  vexaRunApplication();
  EXPECT_EQ(lf.current(), 1);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached.back().code, VEXA_CMD_CHOSEN);
}

TEST_F(Lists, CheckAndRadioGroupsToggle) {
  vexaForm* f = vexaCreateForm("g", 0, 0, 40, 10, nullptr, nullptr, 0, 0, nullptr);
  vexaWidget* check = vexaCreateCheckWidget(
      "check", 1, 1, 0,
      vexaNewStringItem("A", vexaNewStringItem("B", vexaNewStringItem("C", nullptr))));
  vexaWidget* radio = vexaCreateRadioWidget(
      "radio", 10, 1, 0,
      vexaNewStringItem("X", vexaNewStringItem("Y", vexaNewStringItem("Z", nullptr))));
  vexaInsertWidget(f, check);
  vexaInsertWidget(f, radio);
  vexaSetCurrent(f, "check");
  keys({' ', ' ', VEXA_KEY_UP, ' '});  // A on, B on, back to B, B off
  vexaExecForm(f);
  vexaFlushEvents();
  // Indexes count from 1. A stays on and B was toggled twice, so only item 1 is checked; the
  // untouched radio group also reports item 1.
  EXPECT_EQ(vexaIsCheckedItem(check, 1), 1);
  EXPECT_EQ(vexaIsCheckedItem(check, 2), 0);
  EXPECT_EQ(vexaSelectedItem(check), 1);
  EXPECT_EQ(vexaSelectedItem(radio), 1);
  vexaSetCurrent(f, "radio");
  keys({VEXA_KEY_DOWN, VEXA_KEY_ENTER});
  vexaExecForm(f);
  vexaFlushEvents();
  EXPECT_EQ(vexaSelectedItem(radio), 2);
  EXPECT_EQ(vexaIsCheckedItem(radio, 1), 0);
  EXPECT_STREQ(vexaGetCurrent(f)->name, "check");  // Enter in a radio group moves on
  // Setting a radio item moves its selection. In the check group, with item 3 set and item 1
  // cleared, item 3 is reported.
  vexaSetCheckedItem(radio, 3);
  EXPECT_EQ(vexaSelectedItem(radio), 3);
  vexaSetCheckedItem(check, 3);
  vexaClearCheckedItem(check, 1);
  EXPECT_EQ(vexaSelectedItem(check), 3);
  vexaClearCheckedItem(radio, 3);  // check groups only
  EXPECT_EQ(vexaIsCheckedItem(radio, 3), 1);
  // Index 0 and indexes past the last item read as unchecked.
  EXPECT_EQ(vexaIsCheckedItem(check, 0), 0);
  EXPECT_EQ(vexaIsCheckedItem(check, 9), 0);
  vexaDestroyForm(f);
}

TEST_F(Lists, ButtonsPostTheirCommand) {
  reached.clear();
  vexaForm* f = vexaCreateForm("b", 0, 0, 40, 6, nullptr, nullptr, 0, 0, keep);
  vexaInsertWidget(f, vexaCreateButtonWidget("one", 1, 1, "One", 1001));
  vexaInsertWidget(f, vexaCreateButtonWidget("two", 10, 1, "Two", 1002));
  vexaSetCurrent(f, "one");
  keys({VEXA_KEY_ENTER, VEXA_KEY_RIGHT, VEXA_KEY_ENTER});
  vexaExecForm(f);
  vexaFlushEvents();
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(reached[0].code, 1001);
  EXPECT_EQ(reached[1].code, 1002);
  // A button without a label is not created.
  EXPECT_EQ(vexaCreateButtonWidget("x", 0, 0, nullptr, 1), nullptr);
  vexaDestroyForm(f);
}

TEST_F(Lists, PopupOpensItsListAndTakesTheChoice) {
  reached.clear();
  ListHead items{};
  for (const char* t : {"Red", "Green", "Blue"}) list_add(&items, vexaNewListItem(t, 0, nullptr));
  vexaForm* f = vexaCreateForm("p", 0, 0, 40, 10, nullptr, nullptr, 0, 0, keep);
  vexaWidget* p = vexaCreatePopupWidget("popup", 2, 2, 10, &items);
  vexaInsertWidget(f, p);
  // Enter opens the popup's list, two Downs reach Blue and Enter takes it. Afterwards the popup's
  // extra points at the chosen item.
  keys({VEXA_KEY_ENTER, VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_ENTER});
  vexaExecForm(f);
  vexaFlushEvents();
  EXPECT_STREQ(static_cast<vexaListItem*>(p->extra)->text, "Blue");
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached.back().code, VEXA_CMD_CHOSEN);
  EXPECT_EQ(reached.back().object, p);
  vexaRedrawForm(f, 0);
  EXPECT_EQ(at(3, 3, 8), "Blue    ");
  // Making the first item current and redrawing after vexaClearForm shows 'Red', padded to 8
  // columns like 'Blue'.
  vexaSetCurrentListItem(p, static_cast<vexaListItem*>(list_first(&items)));
  vexaClearForm(f);
  vexaRedrawForm(f, 0);
  EXPECT_EQ(at(3, 3, 8), "Red     ");
  vexaDestroyForm(f);
  vexaFreeList(&items);
}

TEST_F(Lists, TheTitleIsTheListsOwnCopy) {
  // Callers build titles in buffers that are gone (or reused) while the list lives.
  ListHead items{};
  list_add(&items, vexaNewListItem("Item", 1, nullptr));
  char title[16];
  std::snprintf(title, sizeof title, "%s", "Fruit");
  vexaForm* form = vexaCreateForm("lists", 0, 0, 40, 12, nullptr, nullptr, 0, 0, nullptr);
  vexaWidget* list = vexaCreateListWidget("list", 1, 1, 20, 5, title, &items);
  ASSERT_NE(list, nullptr);
  vexaInsertWidget(form, list);
  // Overwrites the caller's buffer before the first draw; the frame must still show 'Fruit'.
  std::memset(title, 'X', sizeof title - 1);
  vexaRedrawForm(form, 0);
  EXPECT_EQ(at(1, 2, 5), "Fruit") << row(1);
  EXPECT_NE(list->data, static_cast<void*>(title));
  vexaDestroyForm(form);
  vexaFreeList(&items);
}

TEST_F(Lists, ALeftClickMovesTheHighlight) {
  ListForm lf(5, 7);
  vexaInsertForm(lf.form);
  vexaRunApplication();  // draws the form; the first item is current
  ASSERT_EQ(colour(2, 2), 17);
  // A left click on the third item (row 4) chooses it: the highlight moves there.
  vexaVirtualKey(VEXA_KEY_MOUSE);
  vexaVirtualKey(32 + 0);
  vexaVirtualKey(33 + 5);
  vexaVirtualKey(33 + 4);
  vexaRunApplication();
  EXPECT_EQ(lf.current(), 2);
  EXPECT_EQ(colour(4, 2), 17);
  EXPECT_NE(colour(2, 2), 17) << "the old highlight is gone";
}
