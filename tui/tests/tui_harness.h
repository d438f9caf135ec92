// Shared set-up of the toolkit tests: a virtual screen of 25 x 80 with the colour
// palette, and helpers that read rows and colours back.
#ifndef VEXA_TUI_TESTS_HARNESS_H
#define VEXA_TUI_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tui/vexawidget.h"

class Tui : public ::testing::Test {
 protected:
  void SetUp() override { start(25, 80, 1, 0); }

  void start(int rows, int cols, int colour, int mono) {
    ASSERT_EQ(vexaVirtualScreen(rows, cols), 0);
    ASSERT_EQ(vexaInitForms(colour, mono), 0);
    vexaVirtualIdleLimit(50);
  }

  void TearDown() override {
    while (auto* f = static_cast<vexaForm*>(list_first(&vexaForms))) vexaDestroyForm(f);
    if (DeskTop) vexaDestroyForm(DeskTop);
    DeskTop = vexaform = vexacurrent = nullptr;
    vexaForms = ListHead{};
    vexaRemoveWaitWindow();
    vexaFlushEvents();
    vexaDefineSystemEventTable(nullptr);
    vexaWaitKey = 0;
    PseudoEnabled = 0;
    vexaResetForms();
    unsetenv("VEXATERM");
  }

  // Row text as drawn; line-drawing characters read as their CP437 bytes.
  static std::string row(int r) {
    std::vector<char> buf(static_cast<size_t>(vexaScreenCols()) + 1);
    return vexaVirtualRow(r, buf.data());
  }
  // Columns c .. c+n-1 of a row.
  static std::string at(int r, int c, int n) {
    return row(r).substr(static_cast<size_t>(c), static_cast<size_t>(n));
  }
  static int colour(int r, int c) { return VEXA_CELL_COLOUR(vexaVirtualCell(r, c, 0)); }
  static bool acs(int r, int c) { return (vexaVirtualCell(r, c, 0) & VEXA_CELL_ACS) != 0; }
  static void keys(std::initializer_list<int> codes) {
    for (int c : codes) vexaVirtualKey(c);
  }
  // Frame bytes read back as ASCII: double and single lines as '=' '-' '|', corners '+'.
  static std::string plain(std::string s) {
    for (char& ch : s) {
      switch (static_cast<unsigned char>(ch)) {
        case 0xCD:
          ch = '=';
          break;
        case 0xC4:
          ch = '-';
          break;
        case 0xBA:
        case 0xB3:
          ch = '|';
          break;
        case 0xC9:
        case 0xBB:
        case 0xC8:
        case 0xBC:
        case 0xDA:
        case 0xBF:
        case 0xC0:
        case 0xD9:
        case 0xD5:
        case 0xB8:
        case 0xD4:
        case 0xBE:
          ch = '+';
          break;
        case 0xB0:
          ch = '.';
          break;
        default:
          break;
      }
    }
    return s;
  }
};

#endif
