// Chooses the backend for every terminal call: the virtual screen once
// vexaVirtualScreen switched it on, else the S-Lang screen manager.
#include "tui/tty_backends.h"
#include "tui/tty_internal.h"

namespace vt {
// This is the test that decides every dispatch below.
bool active();
}

namespace tty {

bool virtual_on() { return vt::active(); }
// It starts null and is assigned outside this file.
void (*keys_ran_out)() = nullptr;

// vt::active() is checked on every call, so switching the virtual screen on redirects all later
// calls at once. Both branches must have the same type, which the shared declaration list ensures.
#define VEXA_PICK(call) (vt::active() ? vt::call : sl::call)

int start(const char* term_name) { return VEXA_PICK(start(term_name)); }
void stop() { VEXA_PICK(stop()); }
bool started() { return VEXA_PICK(started()); }
void term_output(const char* bytes) { VEXA_PICK(term_output(bytes)); }
void set_colour_switch(bool on) { VEXA_PICK(set_colour_switch(on)); }
bool colour_switch() { return VEXA_PICK(colour_switch()); }
void gotorc(int row, int column) { VEXA_PICK(gotorc(row, column)); }
void write_bytes(const char* bytes, int count) { VEXA_PICK(write_bytes(bytes, count)); }
void write_acs(int cp437) { VEXA_PICK(write_acs(cp437)); }
void set_color(int object) { VEXA_PICK(set_color(object)); }
void normal_video() { VEXA_PICK(normal_video()); }
void reverse_video() { VEXA_PICK(reverse_video()); }
void define_color(int object, const char* fg, const char* bg) {
  VEXA_PICK(define_color(object, fg, bg));
}
void cls() { VEXA_PICK(cls()); }
void refresh() { VEXA_PICK(refresh()); }
void fill(int row, int column, int height, int width, int ch) {
  VEXA_PICK(fill(row, column, height, width, ch));
}
int get_row() { return VEXA_PICK(get_row()); }
int get_column() { return VEXA_PICK(get_column()); }
vexaCell read_cell(int row, int column) { return VEXA_PICK(read_cell(row, column)); }
void write_cell(int row, int column, vexaCell cell) { VEXA_PICK(write_cell(row, column, cell)); }
int rows() { return VEXA_PICK(rows()); }
int cols() { return VEXA_PICK(cols()); }
void set_size(int r, int c) { VEXA_PICK(set_size(r, c)); }
int reinit() { return VEXA_PICK(reinit()); }
bool wait_input(int seconds) { return VEXA_PICK(wait_input(seconds)); }
int getbyte() { return VEXA_PICK(getbyte()); }
int byte_within(int tenths) { return VEXA_PICK(byte_within(tenths)); }
// This one bypasses the dispatch and always goes to S-Lang, so the real terminal is put back even
// while the virtual screen is on. It runs from the fatal-signal handler.
void emergency_restore() { sl::emergency_restore(); }

// Maps a CP437 box byte to an S-Lang line-drawing letter. Single, double and mixed variants all
// fold to the same glyph, so double frames draw as single lines. Only the low byte is looked at. A
// result of 0 makes sl::write_acs and sl::fill write the byte plainly.
int acs_for(int cp437) {
  switch (cp437 & 0xFF) {
    case 0xC4:
    case 0xCD:
      return 'q';  // horizontal
    case 0xB3:
    case 0xBA:
      return 'x';  // vertical
    case 0xDA:
    case 0xC9:
    case 0xD5:
    case 0xD6:
      return 'l';  // top left
    case 0xBF:
    case 0xBB:
    case 0xB8:
    case 0xB7:
      return 'k';  // top right
    case 0xC0:
    case 0xC8:
    case 0xD4:
    case 0xD3:
      return 'm';  // bottom left
    case 0xD9:
    case 0xBC:
    case 0xBE:
    case 0xBD:
      return 'j';  // bottom right
    case 0xC3:
    case 0xCC:
    case 0xC6:
    case 0xC7:
      return 't';  // left tee
    case 0xB4:
    case 0xB9:
    case 0xB5:
    case 0xB6:
      return 'u';  // right tee
    case 0xC2:
    case 0xCB:
    case 0xD1:
    case 0xD2:
      return 'w';  // top tee
    case 0xC1:
    case 0xCA:
    case 0xCF:
    case 0xD0:
      return 'v';  // bottom tee
    case 0xC5:
    case 0xCE:
    case 0xD7:
    case 0xD8:
      return 'n';  // plus
    case 0xB0:
    case 0xB1:
      return 'a';  // shade
    case 0xB2:
      return 'h';  // dark shade
    case 0xDB:
      return '0';  // block
    default:
      return 0;
  }
}

}  // namespace tty
