// Thin drawing calls of the terminal layer that every widget uses.
#include <cstring>

#include "tui/tty_internal.h"
#include "tui/vexawidget.h"

extern "C" {

// Provides thin C wrappers over the tty layer: cursor moves, refresh, video attributes, colours
// and clearing. vexaWriteNChars adds tab and newline handling to plain byte writes. Frame
// characters use the alternate character set when tty::acs_for reports one. vexaFillRegion clips
// its rectangle to the screen before filling.
void vexaRefresh(void) { tty::refresh(); }
void vexaGotorc(int row, int column) { tty::gotorc(row, column); }

// Bytes are written as they are; TAB expands to the next multiple of 8 columns and a
// newline ends the write.
void vexaWriteNChars(const char* text, int count) {
  if (!text) return;
  int start = 0;
  for (int i = 0; i < count && text[i]; i++) {
    char c = text[i];
    if (c != '\t' && c != '\n') continue;
    // The bytes before the tab or newline are written first, so get_column sees the true column.
    tty::write_bytes(text + start, i - start);
    if (c == '\n') return;
    int col = tty::get_column();
    // For example, column 13 gets 3 blanks to reach 16, and column 16 gets a full 8.
    int blanks = 8 - (col % 8);
    for (int b = 0; b < blanks; b++) tty::write_bytes(" ", 1);
    start = i + 1;
  }
  int end = start;
  while (end < count && text[end]) end++;
  tty::write_bytes(text + start, end - start);
}

void vexaWriteString(const char* text) {
  if (text) vexaWriteNChars(text, static_cast<int>(std::strlen(text)));
}

void vexaWriteChar(int ch) {
  // Only the low byte is written.
  char c = static_cast<char>(ch & 0xFF);
  if (c == '\t' || c == '\n') {
    vexaWriteNChars(&c, 1);
    return;
  }
  tty::write_bytes(&c, 1);
}

void vexaWriteFrameChar(int ch) {
  if (tty::acs_for(ch))
    tty::write_acs(ch & 0xFF);
  else
    vexaWriteChar(ch);
}

void vexaSetPalette(int object) { tty::set_color(object); }
void vexaNormVideo(void) { tty::normal_video(); }
void vexaRevVideo(void) { tty::reverse_video(); }
void vexaMakePalette(int object, const char* foreground, const char* background) {
  tty::define_color(object, foreground, background);
}
void vexaCls(void) { tty::cls(); }
int vexaUseColour(void) { return tty::colour_switch() ? 1 : 0; }

void vexaFillRegion(int row, int column, int height, int width, int ch) {
  int rows = tty::rows(), cols = tty::cols();
  if (row < 0) {
    // A negative origin shrinks the extent. For example, row -2 with height 5 becomes row 0 with
    // height 3; the far edges are clipped to the screen and an empty result draws nothing.
    height += row;
    row = 0;
  }
  if (column < 0) {
    width += column;
    column = 0;
  }
  if (row + height > rows) height = rows - row;
  if (column + width > cols) width = cols - column;
  if (height > 0 && width > 0) tty::fill(row, column, height, width, ch);
}

}  // extern "C"
