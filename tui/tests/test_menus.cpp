// Menus: the menu bar, pull-down boxes (opening, moving, nested, disabled entries,
// Escape, the right screen edge) and item lists with their ownership bytes.
#include "tui_harness.h"

#include <cstring>

#include "util/memory.h"

using Menus = Tui;

namespace {

constexpr int SNAP = 5000;  // a key nobody handles: the test looks at the screen then
// Filled by desk during run() and cleared at the start of each run, so each test sees only its own
// keys' results.
std::vector<int> commands;
std::vector<std::vector<std::string>> snaps;

// The desktop handler. Commands 100 to 999 are recorded and cleared, so nothing else acts on them.
// The SNAP key copies the top 8 rows of the virtual screen, each up to 80 characters plus a
// terminator.
void desk(vexaForm*, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND && e->code >= 100 && e->code < 1000) {
    commands.push_back(e->code);
    vexaClearEvent(e);
  }
  if (e->type == VEXA_EV_KEY && e->code == SNAP) {
    std::vector<std::string> rows;
    std::vector<char> buf(81);
    for (int r = 0; r < 8; r++) rows.push_back(vexaVirtualRow(r, buf.data()));
    snaps.push_back(rows);
    vexaClearEvent(e);
  }
}

// Builds File (Open 101, a separator, Sub holding Deep 103, then Quit 102) and Edit (Copy 201).
// Each constructor takes the item that follows it, so every list is built from its tail. That puts
// Sub at entry 2 of File.
vexaMenuItem* tree() {
  vexaMenuItem* deep = vexaNewMenuItem("Deep", 103, nullptr);
  vexaMenuItem* file = vexaNewMenuItem(
      "Open", 101,
      vexaNewSeparator(vexaNewSubMenu("Sub", deep, vexaNewMenuItem("Quit", 102, nullptr))));
  vexaMenuItem* edit = vexaNewMenuItem("Copy", 201, nullptr);
  return vexaNewSubMenu("File", file, vexaNewSubMenu("Edit", edit, nullptr));
}

// Queues all keys on the virtual keyboard before running the application over them, after dropping
// the previous run's commands and snapshots.
void run(std::initializer_list<int> k) {
  commands.clear();
  snaps.clear();
  for (int c : k) vexaVirtualKey(c);
  vexaRunApplication();
  vexaFlushEvents();
}

// Turns the screen's line-drawing and background bytes into -, |, + and ., so rows can be compared
// as plain strings.
std::string plain_row(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0xCD || u == 0xC4)
      c = '-';
    else if (u == 0xB3 || u == 0xBA)
      c = '|';
    else if (u == 0xDA || u == 0xBF || u == 0xC0 || u == 0xD9)
      c = '+';
    else if (u == 0xB0)
      c = '.';
  }
  return out;
}

}  // namespace

TEST_F(Menus, EnterOpensThePullDownAndChoosingPostsTheCommand) {
  vexaCreateDeskTop(desk, tree());
  run({VEXA_KEY_ENTER, SNAP, VEXA_KEY_ENTER});
  // The snapshot is taken while the box is open, before the second Enter chooses Open.
  ASSERT_EQ(snaps.size(), 1u);
  // Under "File": column 1, row 1; inner width = longest text + 1.
  EXPECT_EQ(plain_row(snaps[0][1]).substr(0, 8), ".+-----+");
  EXPECT_EQ(plain_row(snaps[0][2]).substr(1, 7), "|Open |");
  EXPECT_EQ(plain_row(snaps[0][3]).substr(1, 7), "|-----|");
  EXPECT_EQ(plain_row(snaps[0][4]).substr(1, 7), "|Sub >|");
  EXPECT_EQ(commands, std::vector<int>{101});
  // The box is gone again.
  EXPECT_EQ(plain(at(2, 0, 10)), "..........");
}

TEST_F(Menus, NestedPullDownOpensRightOfTheBoxOneRowBelowTheEntry) {
  vexaCreateDeskTop(desk, tree());
  // Enter opens File, the two Downs reach Sub, Enter opens its box, SNAP records it, and the last
  // Enter chooses Deep.
  run({VEXA_KEY_ENTER, VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_ENTER, SNAP, VEXA_KEY_ENTER});
  ASSERT_EQ(snaps.size(), 1u);
  // "Sub" is entry 2 of the level: the sub-menu at column 1 + 5 + 2 = 8, row 1 + 2 + 1 = 4.
  EXPECT_EQ(plain_row(snaps[0][4]).substr(8, 7), "+-----+") << plain_row(snaps[0][4]);
  EXPECT_EQ(plain_row(snaps[0][5]).substr(8, 7), "|Deep |");
  EXPECT_EQ(commands, std::vector<int>{103});
}

TEST_F(Menus, DisabledEntriesPostNothingUntilToggledBack) {
  vexaCreateDeskTop(desk, tree());
  // A 1 disables command 102 (Quit). The menu constructor test shows a disabled command kept as
  // its negative.
  vexaToggleMenuItem(DeskTop, 102, 1);
  // End moves to Quit. Enter on a disabled entry posts nothing, and Escape closes the box so the
  // run ends.
  run({VEXA_KEY_ENTER, VEXA_KEY_END, SNAP, VEXA_KEY_ENTER, VEXA_KEY_ESC});
  EXPECT_TRUE(commands.empty());
  ASSERT_EQ(snaps.size(), 1u);
  // A 0 enables the entry again, and the same keys now post 102.
  vexaToggleMenuItem(DeskTop, 102, 0);
  run({VEXA_KEY_ENTER, VEXA_KEY_END, VEXA_KEY_ENTER});
  EXPECT_EQ(commands, std::vector<int>{102});
}

TEST_F(Menus, DisabledEntryStaysListedInItsBox) {
  vexaCreateDeskTop(desk, tree());
  vexaToggleMenuItem(DeskTop, 102, 1);
  commands.clear();
  // Only Enter goes through keys(). SNAP and Escape are queued afterwards and run in one more
  // application run.
  keys({VEXA_KEY_ENTER});
  // Look while the box is open: the snapshot key keeps the box on the screen.
  vexaVirtualKey(SNAP);
  vexaVirtualKey(VEXA_KEY_ESC);
  vexaRunApplication();
  char row[81];
  ASSERT_NE(vexaVirtualRowAtKey(1, 5, row), nullptr);
  // Quit sits on row 5, below the top border, Open, the separator and Sub.
  EXPECT_EQ(plain_row(row).substr(1, 7), "|Quit |");
}

TEST_F(Menus, RightMovesToTheNextPullDownAndWraps) {
  vexaCreateDeskTop(desk, tree());
  // The first Right moves from File to Edit's box. The second Right has no next menu, so it wraps
  // back to File.
  run({VEXA_KEY_ENTER, VEXA_KEY_RIGHT, SNAP, VEXA_KEY_RIGHT, SNAP, VEXA_KEY_ESC});
  ASSERT_EQ(snaps.size(), 2u);
  // Edit's box starts at column 1 + 4 + 2 = 7.
  EXPECT_EQ(plain_row(snaps[0][2]).substr(7, 7), "|Copy |");
  EXPECT_EQ(plain_row(snaps[1][2]).substr(1, 7), "|Open |");
}

TEST_F(Menus, EscapeClosesThePullDownAndLeavesTheBarHighlighted) {
  vexaCreateDeskTop(desk, tree());
  // Right on the bar moves to Edit before Enter opens its box.
  run({VEXA_KEY_RIGHT, VEXA_KEY_ENTER, VEXA_KEY_ESC});
  vexaWidget* bar = vexaGetCurrent(DeskTop);
  ASSERT_EQ(bar->kind, VEXA_MENUBAR);
  EXPECT_STREQ(static_cast<vexaMenuItem*>(bar->data)->text, "Edit");
  // Row 2 at Edit's box columns shows only the background again.
  EXPECT_EQ(plain(at(2, 7, 7)), ".......");
  EXPECT_TRUE(commands.empty());
}

TEST_F(Menus, FirstLetterOnTheBarOpensItsPullDown) {
  vexaCreateDeskTop(desk, tree());
  // A lowercase 'e' opens Edit, whose entry text starts with 'E'. Enter then chooses Copy.
  run({'e', SNAP, VEXA_KEY_ENTER});
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(plain_row(snaps[0][2]).substr(7, 7), "|Copy |");
  EXPECT_EQ(commands, std::vector<int>{201});
}

TEST_F(Menus, PullDownNearTheRightEdgeMovesLeft) {
  // The desktop has no menu bar here. SNAP and Escape are queued so that the box opened below is
  // photographed and then closed.
  vexaCreateDeskTop(desk, nullptr);
  vexaMenuItem* m = vexaNewMenuItem("A rather long entry", 150, nullptr);
  keys({SNAP, VEXA_KEY_ESC});
  // Drops any snapshot from the keys() run, so only the one taken inside the box counts.
  snaps.clear();
  // The box is asked for at column 75, too far right for its width.
  vexaProcessMenuBox(DeskTop, m, 75, 2, 0);
  ASSERT_EQ(snaps.size(), 1u);
  // Inner width 20: the box moves to column 80 - 20 - 6 = 54.
  EXPECT_EQ(plain_row(snaps[0][2]).substr(54, 22), "+--------------------+");
  // The item was never attached to the desktop, so the test frees it.
  freemenu(m);
}

TEST_F(Menus, MenuConstructorsAndSigns) {
  // A null text gives no item. An empty text or a command of 0 also makes none and returns the
  // following item as it was.
  EXPECT_EQ(vexaNewMenuItem(nullptr, 5, nullptr), nullptr);
  vexaMenuItem* tail = vexaNewMenuItem("Tail", 9, nullptr);
  EXPECT_EQ(vexaNewMenuItem("", 5, tail), tail);
  EXPECT_EQ(vexaNewMenuItem("Zero", 0, tail), tail);
  vexaMenuItem* head = vexaNewMenuItem("Head", 8, tail);
  EXPECT_EQ(tail->prev, head);
  // With 1, the match for 9 is returned and its command negated. Searching for -9 leaves it
  // negative, and the search for 9 with 0 still finds the -9 item and makes it positive again, so
  // a match ignores the sign.
  EXPECT_EQ(find_menu_command(head, 9, 1), tail);
  EXPECT_EQ(tail->command, -9);
  find_menu_command(head, -9, 1);
  EXPECT_EQ(tail->command, -9);
  find_menu_command(head, 9, 0);
  EXPECT_EQ(tail->command, 9);
  struct Case {
    int value, neg, want;
  } cases[] = {{5, 1, -5}, {-5, 1, -5}, {5, 0, 5}, {-5, 0, 5}, {0, 1, 0}};
  // set_neg returns the value's magnitude, negative when neg is 1. Zero stays 0 either way.
  for (const Case& c : cases) EXPECT_EQ(set_neg(c.value, c.neg), c.want);
  freemenu(head);
}

TEST_F(Menus, FreeListFreesByOwnershipAndZeroesTheHead) {
  static char fixed_text[] = "not owned";
  ListHead items{};
  // Each item's owner byte tells vexaFreeList what to free. This item owns nothing, so fixed_text
  // must survive the free.
  list_add(&items, vexaNewListItemPro(nullptr, 1, fixed_text, 0));  // nothing owned
  list_add(&items, vexaNewListItemPro("t", 2, vexaAlloc(16), 2));   // text copy and data
  list_add(&items, vexaNewListItemPro("both", 3, vexaAlloc(8), 3));
  list_add(&items, vexaNewListItem("plain", 4, fixed_text));  // text only
  auto* first = static_cast<vexaListItem*>(list_first(&items));
  EXPECT_EQ(first->owner, 0);
  EXPECT_EQ(static_cast<vexaListItem*>(list_last(&items))->owner, VEXA_OWN_TEXT);
  vexaFreeList(&items);  // a wrong free of fixed_text would stop the test under ASan
  // Besides freeing the items, vexaFreeList resets the head, so the list can be reused at once.
  EXPECT_EQ(items.count, 0);
  EXPECT_EQ(items.last, nullptr);
  EXPECT_EQ(items.current, nullptr);
  EXPECT_STREQ(fixed_text, "not owned");
  // An empty string gives no item.
  EXPECT_EQ(vexaNewStringItem("", nullptr), nullptr);
}

TEST_F(Menus, MenuBarOnAFormSitsAtColumnOneRowOne) {
  vexaForm* f = vexaCreateForm("m", 2, 2, 30, 6, nullptr, nullptr, 0, 0, nullptr);
  // A menu put on a form becomes a widget named "MenuBar" at column 1, row 1 of the form, and
  // becomes the form's current widget.
  vexaWidget* bar = vexaInsertMenu(f, vexaNewMenuItem("Go", 1, nullptr));
  EXPECT_STREQ(bar->name, "MenuBar");
  EXPECT_EQ(bar->x, 1);
  EXPECT_EQ(bar->y, 1);
  EXPECT_EQ(vexaGetCurrent(f), bar);
  vexaDestroyForm(f);
}
