// Terminal layer on the virtual screen: rectangle copies and their clipping, the key
// table, VEXATERM, the palette, text writes and resize.
#include "tui_harness.h"

#include <cstring>

using Terminal = Tui;

// vexaRegionCells(10, 3) is (10 + 1) * (3 + 1) = 44, because the region calls treat width and
// height as inclusive spans. Row r is filled with the letter 'a' + r, so copying from column 5,
// row 2 puts 'c' in cell 0 and row 2 + 3 = 5 ('f') in cell 43. The 8 extra cells hold a guard
// value that must survive the copy.
TEST_F(Terminal, RegionHoldsWidthPlusOneByHeightPlusOneCells) {
  EXPECT_EQ(vexaRegionCells(10, 3), 44);
  // The rows written next take colour 4, which saved[0] must carry.
  vexaSetPalette(4);
  for (int r = 0; r < 25; r++) {
    vexaGotorc(r, 0);
    std::string line(80, static_cast<char>('a' + r % 26));
    vexaWriteString(line.c_str());
  }
  std::vector<vexaCell> saved(44 + 8, 0xBEEF);
  vexaGetRegion(5, 2, 10, 3, saved.data());
  EXPECT_EQ(VEXA_CELL_CHAR(saved[0]), 'c');
  EXPECT_EQ(VEXA_CELL_COLOUR(saved[0]), 4);
  EXPECT_EQ(VEXA_CELL_CHAR(saved[43]), 'f');  // row 5, the inclusive last row
  for (size_t i = 44; i < saved.size(); i++)
    EXPECT_EQ(saved[i], 0xBEEF) << "written past the rectangle at " << i;
  vexaCls();
  vexaPutRegion(5, 2, 10, 3, saved.data());
  // Putting the cells back restores columns 5..15 (11 cells) on rows 2..5. Column 16 and row 6
  // stay blank, which shows the put writes no further than the rectangle.
  EXPECT_EQ(at(2, 5, 11), "ccccccccccc");
  EXPECT_EQ(at(5, 5, 11), "fffffffffff");
  EXPECT_EQ(at(2, 16, 1), " ");
  EXPECT_EQ(at(6, 5, 1), " ");
}

TEST_F(Terminal, RegionPastTheRightEdgeIsClippedBothWays) {
  for (int r = 0; r < 25; r++) {
    vexaGotorc(r, 0);
    vexaWriteString(std::string(80, 'x').c_str());
  }
  // The buffer holds (10 + 1) * (2 + 1) = 33 cells, plus 4 guard cells from index 33 on.
  std::vector<vexaCell> saved(static_cast<size_t>(vexaRegionCells(10, 2)) + 4, 0x7777);
  // Columns 75..85 are asked for, so cells 0..4 of each row are screen columns 75..79, and cells
  // 5..10 fall off the screen and are stored as 0.
  vexaGetRegion(75, 3, 10, 2, saved.data());
  EXPECT_EQ(VEXA_CELL_CHAR(saved[4]), 'x');  // column 79
  EXPECT_EQ(saved[5], 0);                    // column 80: off the screen
  EXPECT_EQ(saved[10], 0);
  EXPECT_EQ(saved[33], 0x7777);  // nothing past the buffer
  vexaCls();
  // Off-screen cells are skipped rather than wrapped, so only columns 75..79 get their 'x' back
  // and row 4 stays untouched.
  vexaPutRegion(75, 3, 10, 2, saved.data());
  EXPECT_EQ(at(3, 75, 5), "xxxxx");
  EXPECT_EQ(at(3, 70, 5), "     ");
  EXPECT_EQ(at(4, 0, 1), " ");  // nothing wrapped onto the next row
  // Rows below the screen and negative positions are skipped too.
  std::vector<vexaCell> low(static_cast<size_t>(vexaRegionCells(3, 5)), VEXA_CELL(4, 'z'));
  // The region covers columns -2..1 and rows 22..27. Columns -2 and -1 and rows 25..27 fail
  // validaterc, which leaves columns 0..1 on rows 22..24.
  vexaPutRegion(-2, 22, 3, 5, low.data());
  EXPECT_EQ(at(22, 0, 2), "zz");
  EXPECT_EQ(at(24, 0, 2), "zz");
}

// Each case is a row, a column, the check-column flag and the expected result on the 25 x 80
// screen. With the flag 0, column 80 passes because only the row is checked.
TEST_F(Terminal, ValidatercChecksRowAndOptionallyColumn) {
  struct Case {
    int row, col, flag, want;
  } cases[] = {
      {0, 0, 1, 1},  {24, 79, 1, 1}, {25, 0, 1, 0}, {-1, 0, 0, 0},
      {3, 80, 1, 0}, {3, 80, 0, 1},  {3, -1, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validaterc(c.row, c.col, c.flag), c.want) << c.row << "," << c.col << "," << c.flag;
}

// The table is saved and put back at the end so later tests see the stock entries. Each of the 26
// definitions takes the next free slot, so 5000..5024 fill slots 25..49 and the 26th has nowhere
// to go. Slot 24 keeps 9898.
TEST_F(Terminal, DefineKeyFillsSlots25To49ThenStops) {
  int32_t saved[50];
  std::memcpy(saved, KeysTbl, sizeof saved);
  for (int i = 0; i < 26; i++) vexaDefineKey("\033[99~", 5000 + i);
  EXPECT_EQ(KeysTbl[24], 9898);
  EXPECT_EQ(KeysTbl[25], 5000);
  EXPECT_EQ(KeysTbl[49], 5024);
  for (int i = 25; i < 50; i++) EXPECT_NE(KeysTbl[i], 5025);
  // A null sequence and a zero code are only checked to return; nothing is asserted about them.
  vexaDefineKey(nullptr, 7);
  vexaDefineKey("x", 0);
  std::memcpy(KeysTbl, saved, sizeof saved);
}

TEST_F(Terminal, KeyTableHasThePartOrder) {
  EXPECT_EQ(KeysTbl[0], 1000);
  EXPECT_EQ(KeysTbl[9], 1090);
  EXPECT_EQ(KeysTbl[16], 1180);  // Home before PgUp
  EXPECT_EQ(KeysTbl[17], 1200);
  EXPECT_EQ(KeysTbl[18], 1160);
  EXPECT_EQ(KeysTbl[19], 1170);
  EXPECT_EQ(KeysTbl[24], 9898);
}

// Words in VEXATERM override the caller's colour and mono flags. The forms are reset and the
// screen is recreated on each pass so every case starts from scratch.
TEST_F(Terminal, VexatermWordsChooseThePalette) {
  struct Case {
    const char* value;
    int colour, mono;  // caller's flags
    const char* fg1;   // foreground of object 1: colour set white, monochrome black
    int colour_switch;
    int pseudo;
  } cases[] = {
      {"mono color", 1, 0, "black", 1, 0},  // later "mono" wins over "color"
      {"dumb", 1, 0, "black", 0, 0},
      {"color", 0, 1, "white", 1, 0},
      {"pseudo", 1, 0, "white", 1, 1},
  };
  for (const Case& c : cases) {
    vexaResetForms();
    // Only the "pseudo" case sets this flag, so it is cleared each pass to keep it from leaking
    // into the next case.
    PseudoEnabled = 0;
    setenv("VEXATERM", c.value, 1);
    ASSERT_EQ(vexaVirtualScreen(25, 80), 0);
    ASSERT_EQ(vexaInitForms(c.colour, c.mono), 0);
    EXPECT_STREQ(vexaVirtualColour(1, 0), c.fg1) << c.value;
    EXPECT_EQ(vexaUseColour(), c.colour_switch) << c.value;
    EXPECT_EQ(PseudoEnabled, c.pseudo) << c.value;
  }
}

// The fixture starts with the colour set (colour 1, mono 0), which the first table checks. The
// second half restarts with mono 1, where object 5 has no entry and yields null.
TEST_F(Terminal, PaletteOfBothSets) {
  struct Case {
    int object;
    const char *fg, *bg;
  } colour[] = {
      {1, "white", "blue"},       {3, "black", "white"},        {10, "white", "blue"},
      {11, "cyan", "brightblue"}, {13, "yellow", "brightcyan"}, {15, "blue", "brightgreen"},
      {17, "yellow", "black"},    {25, "blue", "white"},        {28, "gray", "white"},
      {29, "white", "red"},       {30, "white", "black"},
  };
  for (const Case& c : colour) {
    EXPECT_STREQ(vexaVirtualColour(c.object, 0), c.fg) << c.object;
    EXPECT_STREQ(vexaVirtualColour(c.object, 1), c.bg) << c.object;
  }
  vexaResetForms();
  start(25, 80, 0, 1);
  Case mono[] = {{1, "black", "white"},  {5, nullptr, nullptr},  {11, "black", "white"},
                 {14, "white", "black"}, {15, "black", "white"}, {29, "black", "white"},
                 {30, "white", "black"}};
  for (const Case& c : mono) {
    if (!c.fg) {
      EXPECT_EQ(vexaVirtualColour(c.object, 0), nullptr) << c.object;
      continue;
    }
    EXPECT_STREQ(vexaVirtualColour(c.object, 0), c.fg) << c.object;
    EXPECT_STREQ(vexaVirtualColour(c.object, 1), c.bg) << c.object;
  }
  EXPECT_EQ(vexaUseColour(), 0);
}

// The three bytes at or above 0x80 are kept as they are. The tab at column 3 is expanded with 5
// spaces up to column 8, where 'X' lands. The newline ends the write, so "hidden" never shows.
TEST_F(Terminal, WriteStringKeepsEightBitBytesExpandsTabsAndStopsAtNewline) {
  vexaGotorc(1, 0);
  vexaWriteString("\x80\x9F\xE0\tX\nhidden");
  std::string r = row(1);
  EXPECT_EQ(r.substr(0, 3), "\x80\x9F\xE0");
  EXPECT_EQ(r.substr(3, 5), "     ");
  EXPECT_EQ(r[8], 'X');
  EXPECT_EQ(r.find("hidden"), std::string::npos);
}

// 0xC9 has a line-drawing mapping, so its cell carries the line-drawing flag and reads back as its
// CP437 byte. '+' has no mapping and is written as a plain byte.
TEST_F(Terminal, FrameCharactersGoThroughTheLineDrawingSet) {
  vexaGotorc(0, 0);
  vexaWriteFrameChar(0xC9);
  vexaWriteFrameChar('+');
  EXPECT_TRUE(acs(0, 0));
  EXPECT_FALSE(acs(0, 1));
  EXPECT_EQ(at(0, 0, 2), "\xC9+");
}

// The resize is only noted; vexaGetKey handles it before it returns the queued key. The desktop is
// then recreated at 100 x 29, with 101 * 30 saved cells, and the last row is left free.
TEST_F(Terminal, ResizeReCreatesTheScreenAndRepaintsBeforeTheNextKey) {
  vexaCreateDeskTop(nullptr, nullptr);
  vexaRefreshScreen();
  EXPECT_EQ(DeskTop->width, 80);
  vexaVirtualResize(30, 100);
  keys({'a'});
  EXPECT_EQ(vexaGetKey(), 'a');
  EXPECT_EQ(vexaScreenRows(), 30);
  EXPECT_EQ(vexaScreenCols(), 100);
  EXPECT_EQ(DeskTop->width, 100);
  EXPECT_EQ(DeskTop->height, 29);
  EXPECT_EQ(DeskTop->saved_cells, vexaRegionCells(100, 29));
  EXPECT_EQ(plain(at(28, 95, 5)), ".....");  // the desktop fills the new size
  EXPECT_EQ(at(29, 0, 5), "     ");          // the last row stays free
}

// With a wait set and no key queued, vexaGetKey returns -1 instead of blocking.
TEST_F(Terminal, IdleAfterWaitKeyWithoutTyping) {
  vexaWaitKey = 2;
  EXPECT_EQ(vexaGetKey(), -1);
  vexaFlushEvents();
}
