// Stock dialogs (message box, input box, wait window) and form access.
#include "tui_harness.h"

#include <cstring>

using Dialogs = Tui;

namespace {

// Returns screen row r as it was captured when the key with zero-based index key was read. The
// index counts every key queued in the test, so in the resize test key 0 is the Enter and key 1
// the Ctrl-X queued after it.
std::string row_at_key(int key, int r) {
  char buf[256];
  const char* s = vexaVirtualRowAtKey(key, r, buf);
  // A null result becomes an empty string, so a caller's find() simply fails instead of building a
  // string from a null pointer.
  return s ? s : "";
}

// Paints every cell of the 25x80 screen with a letter for its row: 'A' on row 0, 'B' on row 1, 'C'
// on row 2 and so on. A later check that row 2 reads "CCC..." therefore shows that a dialog put
// back the cells it covered.
void fill_screen() {
  vexaNormVideo();
  for (int r = 0; r < 25; r++) {
    vexaGotorc(r, 0);
    vexaWriteString(std::string(80, static_cast<char>('A' + r)).c_str());
  }
  // The refresh makes the letters part of the shown screen, which is what screen_now reads. It is
  // also the one refresh counted in the two-buttons-only test.
  vexaRefresh();
}

// Snapshot of all 25 rows, taken before a dialog opens and compared after it closes, to show that
// every covered cell was restored.
std::vector<std::string> screen_now() {
  std::vector<std::string> rows;
  char buf[256];
  for (int r = 0; r < 25; r++) rows.push_back(vexaVirtualRow(r, buf));
  return rows;
}

}  // namespace

TEST_F(Dialogs, MessageBoxButtonsAndKeys) {
  // Each case lists the keys queued for the box and the 1-based button it must return. For
  // example, Down moves to "No", Escape and 'x' change nothing, and Enter then returns 2, while
  // Right then Left comes back to "Yes".
  struct Case {
    std::vector<int> keys;
    int want;
  } cases[] = {
      {{VEXA_KEY_ENTER}, 1},
      {{VEXA_KEY_TAB, VEXA_KEY_ENTER}, 2},
      {{VEXA_KEY_RIGHT, VEXA_KEY_LEFT, VEXA_KEY_ENTER}, 1},
      {{VEXA_KEY_DOWN, VEXA_KEY_ESC, 'x', VEXA_KEY_ENTER}, 2},  // Escape and letters are ignored
      {{VEXA_KEY_UP, VEXA_KEY_ENTER}, 2},
  };
  for (const Case& c : cases) {
    fill_screen();
    auto before = screen_now();
    // The keys are queued before the call because the box reads them itself and returns only once
    // a button is chosen.
    vexaVirtualKeys(c.keys.data(), static_cast<int>(c.keys.size()));
    EXPECT_EQ(vexaMessageBox(" Q ", "Sure?", "Yes,No"), c.want);
    EXPECT_EQ(screen_now(), before) << "the screen under the box is back";
    // Clears whatever is left in the event queue, so nothing from one case reaches the next box.
    vexaFlushEvents();
  }
}

// With one or three buttons the box returns the button count, and with a null title it returns 0,
// all without drawing. The single refresh counted is the one from fill_screen.
TEST_F(Dialogs, MessageBoxWithOtherThanTwoButtonsShowsNothing) {
  fill_screen();
  EXPECT_EQ(vexaMessageBox("t", "x", "Ok"), 1);
  EXPECT_EQ(vexaMessageBox("t", "x", "a,b,c"), 3);
  EXPECT_EQ(vexaMessageBox(nullptr, "x", "a,b"), 0);
  EXPECT_EQ(vexaVirtualRefreshes(), 1);
}

TEST_F(Dialogs, AResizeRepaintsTheOpenDialogs) {
  vexaCreateDeskTop(nullptr, nullptr);
  vexaRefreshScreen();
  // The size changes while the box waits for its first key: the repaint shows the
  // desktop at the new size and the box on it.
  vexaVirtualResize(30, 100);
  // Enter is key 0 of this test, so the rows below are read as drawn when it was read, after the
  // 30x100 resize was handled.
  vexaVirtualKey(VEXA_KEY_ENTER);
  vexaMessageBox("Question", "Is the box shown?", "Yes,No");
  EXPECT_NE(row_at_key(0, 10).find("Question"), std::string::npos) << row_at_key(0, 10);
  EXPECT_NE(row_at_key(0, 12).find("Is the box shown?"), std::string::npos) << row_at_key(0, 12);
  EXPECT_NE(row_at_key(0, 14).find("< Yes >"), std::string::npos) << row_at_key(0, 14);
  // Row 28 exists only at the new height, and all 100 of its columns show the desktop fill, so the
  // repaint used the new width.
  EXPECT_EQ(plain(row_at_key(0, 28)), std::string(100, '.'));
  // The same for an input box.
  vexaVirtualResize(25, 80);
  // Ctrl-X is key 1, so the input box checks read rows captured when it arrived, after the return
  // to 25x80.
  vexaVirtualKey(VEXA_KEY_CTRL_X);
  char answer[16] = {};
  vexaInputBox("Name", "Who:", answer, nullptr, 10, 0);
  EXPECT_NE(row_at_key(1, 10).find("Name"), std::string::npos) << row_at_key(1, 10);
  EXPECT_NE(row_at_key(1, 12).find("Who:"), std::string::npos) << row_at_key(1, 12);
}

TEST_F(Dialogs, MessageBoxGeometry) {
  vexaVirtualKey(VEXA_KEY_ENTER);
  // A 60-character message gives a 64-wide box with two columns of frame and margin on each side.
  // Since 8 + 64 + 8 = 80, the box is centred, with its corners at columns 8 and 8 + 63 = 71.
  std::string text(60, 'm');
  vexaMessageBox("T", text.c_str(), "Yes,No");
  // 64 wide at column 8, row 10, 6 high; the text at (2, 2) inside.
  std::string top = plain(row_at_key(0, 10));
  EXPECT_EQ(top.substr(8, 1), "+");
  EXPECT_EQ(top.substr(71, 1), "+");
  // The text starts two columns inside the box, at column 8 + 2 = 10, on row 12.
  EXPECT_EQ(row_at_key(0, 12).substr(10, 60), text);
  // Buttons on row 4: P1 = (64 - 3 - 2 - 10) / 2 = 24, the second at 3 + 24 + 6 = 33.
  EXPECT_EQ(row_at_key(0, 14).substr(8 + 24, 7), "< Yes >");
  // Both buttons are measured from the box's left edge: "< Yes >" at 8 + 24 = 32 and "< No >" at 8
  // + 33 = 41.
  EXPECT_EQ(row_at_key(0, 14).substr(8 + 33, 6), "< No >");
}

TEST_F(Dialogs, InputBoxEndsWithEnterOrCtrlX) {
  // Each case names the input mask, the widget flags, the keys queued, the expected return (1 for
  // Enter, 0 for Ctrl-X) and the text the buffer must end up holding.
  struct Case {
    const char* mask;
    int flags;
    std::vector<int> keys;
    // With VEXA_W_REQUIRED, an Enter on the empty field does not end the box, nor does one after
    // only a space; the third Enter ends it with "z". With the mask "##/##" the '/' comes from the
    // mask, so typing 1234 gives "12/34", and a required masked field accepts "5" padded out as "5
    // /  ".
    int want;
    const char* text;
  } cases[] = {
      {nullptr, 0, {'a', 'b', VEXA_KEY_ENTER}, 1, "ab"},
      {nullptr, 0, {'a', 'b', VEXA_KEY_CTRL_X}, 0, "ab"},
      {nullptr,
       VEXA_W_REQUIRED,
       {VEXA_KEY_ENTER, ' ', VEXA_KEY_ENTER, 'z', VEXA_KEY_ENTER},
       1,
       "z"},
      {"##/##", 0, {'1', '2', '3', '4', VEXA_KEY_ENTER}, 1, "12/34"},
      {"##/##", VEXA_W_REQUIRED, {VEXA_KEY_ENTER, '5', VEXA_KEY_ENTER}, 1, "5 /  "},
  };
  for (const Case& c : cases) {
    fill_screen();
    auto before = screen_now();
    // The first 6 bytes hold a 5-wide field and its terminator. The 8 bytes after them are set to
    // 0x5A and must still hold it afterwards, which shows the box writes no further than width +
    // 1.
    char buffer[6 + 8];
    std::memset(buffer, 0, 6);
    std::memset(buffer + 6, 0x5A, 8);
    vexaVirtualKeys(c.keys.data(), static_cast<int>(c.keys.size()));
    EXPECT_EQ(vexaInputBox(" In ", "Name:", buffer, c.mask, 5, c.flags), c.want);
    EXPECT_STREQ(buffer, c.text);
    for (int i = 6; i < 14; i++)
      EXPECT_EQ(buffer[i], 0x5A) << "byte " << i << " past the field's width + 1";
    // After each case the covered cells are back, and both the event queue and the virtual key
    // queue are empty, so the box read exactly the queued keys.
    EXPECT_EQ(screen_now(), before);
    EXPECT_EQ(Event_Queue.count, 0);
    EXPECT_EQ(vexaVirtualPending(), 0);
  }
  // With every pointer null the box returns 0 at once.
  EXPECT_EQ(vexaInputBox(nullptr, nullptr, nullptr, nullptr, 5, 0), 0);
}

TEST_F(Dialogs, WaitWindowStaysUntilTheNextKeyRead) {
  fill_screen();
  auto before = screen_now();
  // With 0 as the second argument the window is drawn and the call returns 0 without waiting.
  EXPECT_EQ(vexaWaitWindow("Busy", 0), 0);
  // Width 6 at column 72, rows 1 to 3.
  EXPECT_EQ(at(2, 72, 6),
            "\xB3"
            "Busy"
            "\xB3");
  EXPECT_EQ(colour(2, 73), 29);
  // Column 71 of row 1 still shows the 'B' that fill_screen wrote, so nothing was drawn left of
  // the box. Four characters plus two frame columns make the width 6, and 72 + 6 = 78, as for the
  // other notices below.
  EXPECT_EQ(at(1, 71, 1), "B");
  keys({'k'});
  // Reading a key takes the notice down, and the snapshot matches again.
  EXPECT_EQ(vexaGetKey(), 'k');
  EXPECT_EQ(screen_now(), before);
}

TEST_F(Dialogs, SecondNoticeReplacesTheFirstAndNullRemoves) {
  fill_screen();
  auto before = screen_now();
  // The second call first removes the longer notice, whose cells return to the fill letters, then
  // draws the short one: 5 characters plus frame give width 7 at column 71.
  vexaWaitWindow("A much longer first notice", 0);
  vexaWaitWindow("Short", 0);
  EXPECT_EQ(at(2, 20, 10), "CCCCCCCCCC");  // the first is gone
  EXPECT_EQ(at(2, 71, 7),
            "\xB3"
            "Short"
            "\xB3");
  // A null text removes the current notice and restores what it covered.
  vexaWaitWindow(nullptr, 0);
  EXPECT_EQ(screen_now(), before);
  // The next key read puts nothing old back.
  vexaGotorc(2, 60);
  // This text must survive the next key read, which shows the removed notice left no saved cells
  // to be restored over it.
  vexaWriteString("new text here");
  keys({'k'});
  vexaGetKey();
  EXPECT_EQ(at(2, 60, 13), "new text here");
}

TEST_F(Dialogs, WaitWindowWithKeyReturnsItAndLongTextsAreCutBeforeSaving) {
  fill_screen();
  auto before = screen_now();
  std::string text(100, 'w');
  keys({'r'});
  // With 1 as the second argument the call waits for a key and returns it. It also removes the
  // notice and leaves vexaWaitKey at 0.
  EXPECT_EQ(vexaWaitWindow(text.c_str(), 1), 'r');
  EXPECT_EQ(screen_now(), before);
  EXPECT_EQ(vexaWaitKey, 0);
  // Cut to 57 characters: the box is 59 wide at column 19.
  vexaWaitWindow(text.c_str(), 0);
  // The 100-character text is cut to 57 before the screen under it is saved. 57 + 2 = 59 columns
  // from column 19 end at 19 + 59 = 78, and column 18 keeps its 'C'.
  EXPECT_EQ(at(2, 20, 57), std::string(57, 'w'));
  EXPECT_EQ(at(2, 19, 1), "\xB3");
  EXPECT_EQ(at(2, 18, 1), "C");
  // vexaRemoveWaitWindow takes the notice down just as a null text does, so the snapshot matches
  // again.
  vexaRemoveWaitWindow();
  EXPECT_EQ(screen_now(), before);
}

TEST_F(Dialogs, FormAccessFindsResetsAndSetsOptions) {
  // Builds a form with a text label, a masked date input, a plain 10-wide name input and a list of
  // three items. The list's current item is set to the last, so vexaClearForm's resets can be
  // seen.
  ListHead items{};
  for (const char* t : {"one", "two", "three"}) list_add(&items, vexaNewListItem(t, 0, nullptr));
  char date[9] = "12/31/99";
  char name[11] = "Anna";
  vexaForm* f = vexaCreateForm("acc", 0, 0, 40, 12, nullptr, nullptr, 0, 0, nullptr);
  vexaInsertWidget(f, vexaCreateTextWidget("label", 1, 1, "Text", 0));
  vexaInsertWidget(f, vexaCreateInputWidget("date", 1, 2, 0, nullptr, date, "##/##/##", 0));
  vexaInsertWidget(f, vexaCreateInputWidget("name", 1, 3, 10, nullptr, name, nullptr, 0));
  vexaWidget* l = vexaCreateListWidget("list", 1, 4, 10, 5, "", &items);
  vexaInsertWidget(f, l);
  vexaSetCurrentListItem(l, static_cast<vexaListItem*>(list_last(&items)));
  EXPECT_STREQ(static_cast<char*>(vexaGetData(f, "label")), "Text");
  // For an input widget vexaGetData returns the caller's own buffer, the same address; for the
  // text widget it returns the label text.
  EXPECT_EQ(vexaGetData(f, "date"), date);
  EXPECT_EQ(vexaGetWidget(f, "nothing"), nullptr);
  EXPECT_EQ(vexaGetData(f, nullptr), nullptr);
  // vexaSetOptions returns the widget it changed, or null for an unknown or text widget. Its last
  // argument sets the flag when 1 and clears it when 0.
  EXPECT_EQ(vexaSetOptions(f, "label", VEXA_W_DISABLED, 1), nullptr);  // text widgets are skipped
  EXPECT_EQ(vexaSetOptions(f, "name", VEXA_W_DISABLED, 1), vexaGetWidget(f, "name"));
  EXPECT_TRUE(vexaGetWidget(f, "name")->flags & VEXA_W_DISABLED);
  vexaSetOptions(f, "name", VEXA_W_DISABLED, 0);
  EXPECT_FALSE(vexaGetWidget(f, "name")->flags & VEXA_W_DISABLED);
  // Clearing blanks the masked date down to its literals and empties the name. It also puts both
  // the list's current item and its first shown item back on the first item.
  vexaClearForm(f);
  EXPECT_STREQ(date, "  /  /  ");
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(items.current, list_first(&items));
  EXPECT_EQ(static_cast<vexaListState*>(l->extra)->first, list_first(&items));
  // The list's frame sits at form row 4, so its first item "one" is drawn a row and a column
  // inside it, at (5, 2). The date field is drawn at its own position, (2, 1).
  vexaRedrawForm(f, 0);
  EXPECT_EQ(at(5, 2, 3), "one");
  EXPECT_EQ(colour(5, 2), 17);
  EXPECT_EQ(at(2, 1, 8), "  /  /  ");
  vexaDestroyForm(f);
  // The list is freed only after the form that shows it is destroyed.
  vexaFreeList(&items);
}
