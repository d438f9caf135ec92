// Drawing of every widget kind in its normal and selected look, frames, titles, footers
// and the palette objects each part uses.
#include "tui_harness.h"

#include <cstring>
#include <functional>

using Drawing = Tui;

namespace {

// One expected run of cells: the text at (row, col), and the palette object its first cell must
// carry when the widget is drawn normal and when drawn selected.
struct Look {
  int row, col;
  std::string text;
  int colour_normal, colour_selected;
};

// A case builds its widget through make, so each case gets a fresh widget in a fresh form, and
// lists every run to check.
struct WidgetCase {
  const char* what;
  std::function<vexaWidget*()> make;
  std::vector<Look> looks;
};

// Buffers and lists at namespace scope can be reached from the capture-free lambdas below and
// outlive every widget that points at them.
char input_buf[16];
char mask_buf[8];
ListHead list_items;
ListHead popup_items;

}  // namespace

TEST_F(Drawing, EveryWidgetKindInBothLooks) {
  list_items = ListHead{};
  popup_items = ListHead{};
  for (const char* t : {"Alpha", "Beta", "Gamma"})
    list_add(&list_items, vexaNewListItem(t, 1, nullptr));
  list_add(&popup_items, vexaNewListItem("Red", 0, nullptr));
  list_add(&popup_items, vexaNewListItem("Green", 0, nullptr));
  std::strcpy(input_buf, "abc");
  // The mask buffer holds a space where "##/##" has its '/', yet the widget shows "12/34", so the
  // literal is drawn from the mask.
  std::strcpy(mask_buf, "12 34");
  // The form sits at (5, 2); widget rows and columns below are screen positions.
  WidgetCase cases[] = {
      {"input",
       [] { return vexaCreateInputWidget("w", 2, 2, 6, "L:", input_buf, nullptr, 0); },
       {{4, 7, "L:", 4, 4}, {4, 9, "abc   ", 10, 11}}},
      {"masked input shows its literals",
       [] { return vexaCreateInputWidget("w", 2, 2, 0, nullptr, mask_buf, "##/##", 0); },
       {{4, 7, "12/34", 10, 11}}},
      {"button",
       [] { return vexaCreateButtonWidget("w", 2, 2, "Ok", 1); },
       {{4, 7, "< Ok >", 14, 15}}},
      {"text cut before the right frame",
       [] { return vexaCreateTextWidget("w", 10, 2, "0123456789ABCDEF", 0); },
       {{4, 15, "012345678", 4, 4}, {4, 24, "\xBA", 3, 3}}},
      {"highlighted text",
       [] { return vexaCreateTextWidget("w", 2, 2, "hi", VEXA_W_HIGHLIGHT); },
       {{4, 7, "hi", 5, 5}}},
      {"vertical text",
       [] { return vexaCreateTextWidget("w", 2, 2, "abcdef", VEXA_W_VERTICAL); },
       {{4, 7, "a", 4, 4},
        {8, 7, "e", 4, 4},
        {9, 7, "\xCD", 3, 3}}},  // cut before the bottom frame
      {"box",
       [] { return vexaCreateBoxWidget("w", 2, 2, 5, 3, nullptr, 0); },
       {{4, 7, "\xDA\xC4\xC4\xC4\xBF", 4, 4},
        {5, 7, "\xB3", 4, 4},
        {6, 7, "\xC0\xC4\xC4\xC4\xD9", 4, 4}}},
      {"list",
       [] { return vexaCreateListWidget("w", 2, 1, 10, 4, "T", &list_items); },
       {{4, 8, "Alpha   ", 16, 17}, {5, 8, "Beta    ", 12, 13}}},
      {"check group",
       [] {
         return vexaCreateCheckWidget("w", 2, 2, 0,
                                      vexaNewStringItem("One", vexaNewStringItem("Two", nullptr)));
       },
       {{4, 7, "[ ] One", 20, 17}, {5, 7, "[ ] Two", 20, 21}}},
      {"radio group",
       [] {
         return vexaCreateRadioWidget("w", 2, 2, 0,
                                      vexaNewStringItem("One", vexaNewStringItem("Two", nullptr)));
       },
       {{4, 7, "(*) One", 22, 17}, {5, 7, "( ) Two", 22, 23}}},
      {"popup",
       [] { return vexaCreatePopupWidget("w", 2, 2, 9, &popup_items); },
       {{4, 7, "\xD5\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xB8", 12, 13}, {5, 8, "Red    ", 12, 13}}},
  };
  for (const WidgetCase& c : cases) {
    // Widget positions add to the form's, so a widget at (2, 2) in a form at column 5, row 2 is
    // drawn at row 4, column 7. The form's right frame is column 5 + 20 - 1 = 24 and its bottom
    // row is 2 + 8 - 1 = 9. That is where the long text stops after 9 characters and the vertical
    // text after 'e'.
    vexaForm* f = vexaCreateForm("d", 5, 2, 20, 8, nullptr, nullptr, 0, 0, nullptr);
    vexaWidget* w = c.make();
    ASSERT_NE(w, nullptr) << c.what;
    vexaInsertWidget(f, w);
    // Each look is checked twice: the form is redrawn and the widget drawn again as normal, then
    // as selected. Labels and frames carry the same object both times.
    for (int selected = 0; selected < 2; selected++) {
      vexaCls();
      vexaRedrawForm(f, 0);
      vexaDrawWidget(w, selected);
      for (const Look& l : c.looks) {
        EXPECT_EQ(at(l.row, l.col, static_cast<int>(l.text.size())), l.text) << c.what;
        EXPECT_EQ(colour(l.row, l.col), selected ? l.colour_selected : l.colour_normal)
            << c.what << (selected ? " selected" : " normal");
      }
    }
    // Only the form is destroyed; the widget inserted into it is not freed on its own.
    vexaDestroyForm(f);
  }
  // The item lists are freed after every form that used them is gone.
  vexaFreeList(&list_items);
  vexaFreeList(&popup_items);
}

TEST_F(Drawing, DisabledWidgetsUseColour30) {
  vexaForm* f = vexaCreateForm("d", 0, 0, 30, 6, nullptr, nullptr, 0, 0, nullptr);
  vexaWidget* b = vexaCreateButtonWidget("b", 1, 1, "Off", 1);
  // The disabled button, though inserted first, is drawn with object 30 and does not take the
  // focus. The button inserted after it is current and drawn selected.
  b->flags |= VEXA_W_DISABLED;
  vexaInsertWidget(f, b);
  vexaInsertWidget(f, vexaCreateButtonWidget("c", 1, 2, "On", 1));
  vexaRedrawForm(f, 0);
  EXPECT_EQ(colour(1, 1), 30);
  EXPECT_EQ(colour(2, 1), 15);  // the current widget, selected
  vexaDestroyForm(f);
}

TEST_F(Drawing, FormFrameTitleAndFooter) {
  // The form is at column 2, row 1 and 20 wide, so its top row runs from column 2 to 21. The title
  // sits at offset 7 after the corner, putting its first letter at column 2 + 1 + 7 = 10.
  vexaForm* f = vexaCreateForm("d", 2, 1, 20, 5, "Title", "Foot", 0, 0, nullptr);
  vexaInsertWidget(f, vexaCreateButtonWidget("b", 1, 1, "x", 1));
  vexaRedrawForm(f, 0);
  // Title run from column 3, title at offset (20 - 5) / 2 = 7.
  EXPECT_EQ(at(1, 2, 20), "\xC9       Title      \xBB");
  EXPECT_EQ(colour(1, 10), 1);  // active title: base - 2
  EXPECT_EQ(at(2, 2, 1), "\xBA");
  EXPECT_EQ(colour(2, 2), 3);
  // Footer from offset (20 - 4 - 2) / 2 = 7 after the corner.
  EXPECT_EQ(at(5, 2, 20),
            "\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
            "Foot"
            "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC");
  // Drawing the title with 0 as the second argument repaints it with object 2 instead of 1.
  vexaDrawFormTitle(f, 0);
  EXPECT_EQ(colour(1, 10), 2);
  vexaDestroyForm(f);
}

TEST_F(Drawing, BorderlessTitleRowIsOneCellWider) {
  vexaForm* a = vexaCreateForm("a", 0, 0, 10, 3, nullptr, nullptr, 0, 0, nullptr);
  vexaForm* b = vexaCreateForm("b", 0, 5, 10, 3, nullptr, nullptr, 0, VEXA_F_NOBORDER, nullptr);
  vexaNormVideo();
  vexaCls();
  // Both forms are 10 wide at column 0. On the bordered form's title row the coloured run ends at
  // column 8, and column 9 keeps the cleared object 0. On the borderless form, column 9 is
  // coloured too.
  vexaDrawFormTitle(a, 1);
  vexaDrawFormTitle(b, 1);
  EXPECT_EQ(colour(0, 9), 0);
  EXPECT_EQ(colour(0, 8), 1);
  EXPECT_EQ(colour(5, 9), 1);
  vexaDestroyForm(a);
  vexaDestroyForm(b);
}

TEST_F(Drawing, PseudoTerminalDrawsAsciiFramesAndABlankDesktop) {
  vexaResetForms();
  // VEXATERM=pseudo is set before start, and frames are then drawn with '+', '-' and '|', while
  // the desktop shows blanks instead of its fill.
  setenv("VEXATERM", "pseudo", 1);
  start(25, 80, 1, 0);
  vexaCreateDeskTop(nullptr, nullptr);
  vexaForm* f = vexaCreateForm("d", 2, 2, 10, 4, nullptr, nullptr, 0, 0, nullptr);
  vexaInsertWidget(f, vexaCreateBoxWidget("box", 1, 1, 4, 2, vexaFrameDouble, 0));
  vexaRefreshScreen();
  vexaRedrawForm(f, 0);
  // The form's frame covers rows 2 to 5 and columns 2 to 11. The double-framed box at (1, 1)
  // inside it shows as "+--+" on row 3 from column 3.
  EXPECT_EQ(at(2, 2, 10), "+        +");
  EXPECT_EQ(at(3, 2, 1), "|");
  EXPECT_EQ(at(3, 3, 4), "+--+");
  EXPECT_EQ(at(5, 2, 10), "+--------+");
  EXPECT_EQ(at(10, 20, 5), "     ");
  vexaDestroyForm(f);
}

TEST_F(Drawing, MonochromeUsesReverseAndNormalVideo) {
  vexaResetForms();
  start(25, 80, 0, 1);
  vexaForm* f = vexaCreateForm("d", 0, 0, 20, 5, nullptr, nullptr, 0, 0, nullptr);
  vexaInsertWidget(f, vexaCreateButtonWidget("a", 1, 1, "A", 1));
  vexaInsertWidget(f, vexaCreateButtonWidget("b", 1, 2, "B", 1));
  // As in the other tests, the widget inserted last, "b", is current. It is drawn with object 1
  // and "a" with object 0, the only two in use.
  vexaRedrawForm(f, 0);
  EXPECT_EQ(colour(1, 1), 0);   // normal video
  EXPECT_EQ(colour(2, 1), 1);   // reverse video
  EXPECT_EQ(at(0, 0, 1), "+");  // ASCII frames without colour attributes
  vexaDestroyForm(f);
}

TEST_F(Drawing, MenuModeListShowsSeparatorsAndSubMenuMarks) {
  ListHead items{};
  // A non-null userdata gives the item " >" after its text, and a null text becomes a separator
  // row. The item with a negative value is drawn with object 30.
  list_add(&items, vexaNewListItemPro("Open", 5, reinterpret_cast<void*>(1), 0));
  list_add(&items, vexaNewListItem(nullptr, 0, nullptr));
  list_add(&items, vexaNewListItem("Off", -6, nullptr));
  vexaForm* f = vexaCreateForm("d", 0, 0, 30, 8, nullptr, nullptr, 0, 0, nullptr);
  vexaWidget* l = vexaCreateListWidget("l", 1, 1, 8, 5, "", &items);
  l->flags |= VEXA_W_MENU;
  vexaInsertWidget(f, l);
  vexaDrawWidget(l, 0);
  EXPECT_EQ(at(2, 2, 6), "Open >");
  EXPECT_EQ(at(3, 2, 6), "\xC4\xC4\xC4\xC4\xC4\xC4");
  EXPECT_EQ(colour(4, 2), 30);
  // The widget is unhooked from the list, and every userdata, which holds the integer 1 rather
  // than an object, is cleared before the list is freed and the form destroyed.
  l->items = nullptr;
  for (auto* it = static_cast<vexaListItem*>(list_first(&items)); it;
       it = static_cast<vexaListItem*>(list_next(&items, it)))
    it->userdata = nullptr;
  vexaFreeList(&items);
  vexaDestroyForm(f);
}

TEST_F(Drawing, ListOffsetNeverReadsPastAShortItem) {
  ListHead items{};
  list_add(&items, vexaNewListItem("A very long item text indeed", 0, nullptr));
  list_add(&items, vexaNewListItem("ab", 0, nullptr));
  vexaForm* f = vexaCreateForm("d", 0, 0, 30, 8, nullptr, nullptr, 0, 0, nullptr);
  vexaWidget* l = vexaCreateListWidget("l", 1, 1, 10, 4, "", &items);
  // An offset of 12 scrolls the text left: "A very long " is 12 characters, so the first row
  // starts at "item te". The 2-character item shows only blanks, with nothing read past its end.
  static_cast<vexaListState*>(l->extra)->offset = 12;
  vexaInsertWidget(f, l);
  vexaDrawWidget(l, 1);
  EXPECT_EQ(at(2, 2, 7), "item te");
  EXPECT_EQ(at(3, 2, 7), "       ");
  vexaDestroyForm(f);
  vexaFreeList(&items);
}

TEST_F(Drawing, HorizontalGroupWithSpacingFromSetOptions) {
  vexaForm* f = vexaCreateForm("d", 0, 0, 40, 5, nullptr, nullptr, 0, 0, nullptr);
  vexaInsertWidget(f,
                   vexaCreateCheckWidget("g", 1, 1, VEXA_W_HORIZONTAL,
                                         vexaNewStringItem("A", vexaNewStringItem("B", nullptr))));
  // For VEXA_W_SPACING the last argument is the spacing itself, here 3 blanks between "[ ] A" and
  // "[ ] B". A non-null result means the group was found.
  EXPECT_NE(vexaSetOptions(f, "g", VEXA_W_SPACING, 3), nullptr);
  vexaRedrawForm(f, 0);
  EXPECT_EQ(at(1, 1, 13), "[ ] A   [ ] B");
  vexaDestroyForm(f);
}

TEST_F(Drawing, MenuBarColoursAndDisabledEntries) {
  vexaForm* f = vexaCreateForm("d", 0, 0, 40, 5, nullptr, nullptr, 0, 0, nullptr);
  // vexaInsertMenu returns the bar widget. Toggling command 2 makes "Edit" take object 30 at
  // column 8, while "File" at column 2 switches between objects 19 and 18 for selected and normal
  // drawing.
  vexaWidget* bar =
      vexaInsertMenu(f, vexaNewMenuItem("File", 1, vexaNewMenuItem("Edit", 2, nullptr)));
  vexaToggleMenuItem(f, 2, 1);
  vexaDrawWidget(bar, 1);
  EXPECT_EQ(at(1, 1, 12), " File  Edit ");
  EXPECT_EQ(colour(1, 2), 19);
  EXPECT_EQ(colour(1, 8), 30);
  vexaDrawWidget(bar, 0);
  EXPECT_EQ(colour(1, 2), 18);
  vexaDestroyForm(f);
}
