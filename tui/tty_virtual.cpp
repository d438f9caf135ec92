// The virtual screen: a cell grid with a drawing position and colour, a copy of what the
// "terminal" shows after each refresh, and a queue of key codes. Tests and demos use it
// in place of a terminal; nothing here touches a file descriptor.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tui/tty_backends.h"
#include "tui/tty_internal.h"

namespace {

// Single state of the virtual screen, held in the global vs below and reset as a whole by
// vexaVirtualScreen.
struct VirtualScreen {
  bool on = false;
  bool started = false;
  int rows = 0, cols = 0;
  int row = 0, col = 0;
  int colour = 0;
  bool colour_switch = true;
  // Both grids hold rows * cols cells, row after row, so a cell lives at index row * cols +
  // column; drawn takes every write, and shown is a copy of drawn made at each refresh.
  std::vector<vexaCell> drawn, shown;
  int cursor_row = 0, cursor_col = 0;
  long refreshes = 0;
  std::deque<int> keys;
  // Number of reads from an empty queue that getbyte accepts in a row; empty_reads counts them and
  // any delivered key resets it to 0.
  int idle_limit = 200;
  int empty_reads = 0;
  std::string fg[256], bg[256];
  bool defined[256] = {};
  std::string output;
  // Size asked for by vexaVirtualResize; reinit applies it and sets both back to 0.
  int pending_rows = 0, pending_cols = 0;
  // Capped at 256 snapshots by getbyte.
  std::vector<std::vector<vexaCell>> at_key;  // the screen as each key was read
};

VirtualScreen vs;

bool on_screen(int r, int c) { return r >= 0 && r < vs.rows && c >= 0 && c < vs.cols; }

// The cell is stored only when the drawing position is on the screen, but the column advances
// either way. For example, with 10 columns, writing "ab" at column 9 stores 'a', drops 'b' and
// leaves the column at 11.
void put(int ch, bool acs) {
  if (on_screen(vs.row, vs.col)) {
    vexaCell cell = VEXA_CELL(vs.colour, ch);
    if (acs) cell |= VEXA_CELL_ACS;
    vs.drawn[static_cast<size_t>(vs.row) * vs.cols + vs.col] = cell;
  }
  vs.col++;
}

}  // namespace

namespace vt {

bool active() { return vs.on; }

int start(const char*) {
  vs.started = true;
  return 0;
}
void stop() { vs.started = false; }
bool started() { return vs.started; }
void term_output(const char* bytes) { vs.output += bytes; }
void set_colour_switch(bool on) { vs.colour_switch = on; }
bool colour_switch() { return vs.colour_switch; }
void gotorc(int row, int column) {
  vs.row = row;
  vs.col = column;
}
void write_bytes(const char* bytes, int count) {
  for (int i = 0; i < count; i++) put(static_cast<unsigned char>(bytes[i]), false);
}
void write_acs(int cp437) { put(cp437 & 0xFF, true); }
// Only the low byte is kept: object 300 becomes colour 44.
void set_color(int object) { vs.colour = object & 0xFF; }
void normal_video() { vs.colour = 0; }
void reverse_video() { vs.colour = 1; }
void define_color(int object, const char* fg, const char* bg) {
  if (object < 0 || object > 255) return;
  vs.fg[object] = fg ? fg : "";
  vs.bg[object] = bg ? bg : "";
  vs.defined[object] = true;
}
// Uses the current colour and leaves the drawing position where it was.
void cls() { std::fill(vs.drawn.begin(), vs.drawn.end(), VEXA_CELL(vs.colour, ' ')); }
// The drawing position at this moment becomes the cursor that vexaVirtualCursor reports.
void refresh() {
  vs.shown = vs.drawn;
  vs.cursor_row = vs.row;
  vs.cursor_col = vs.col;
  vs.refreshes++;
}
// Cells off the screen are skipped, and the drawing position ends at the rectangle's top-left
// corner, not after it.
void fill(int row, int column, int height, int width, int ch) {
  for (int r = row; r < row + height; r++)
    for (int c = column; c < column + width; c++)
      if (on_screen(r, c))
        vs.drawn[static_cast<size_t>(r) * vs.cols + c] = VEXA_CELL(vs.colour, ch);
  vs.row = row;
  vs.col = column;
}
int get_row() { return vs.row; }
int get_column() { return vs.col; }
vexaCell read_cell(int row, int column) {
  return on_screen(row, column) ? vs.drawn[static_cast<size_t>(row) * vs.cols + column] : 0;
}
void write_cell(int row, int column, vexaCell cell) {
  if (on_screen(row, column)) vs.drawn[static_cast<size_t>(row) * vs.cols + column] = cell;
}
int rows() { return vs.rows; }
int cols() { return vs.cols; }
// Only the numbers change; the grids keep their length until reinit reallocates them.
void set_size(int r, int c) {
  vs.rows = r;
  vs.cols = c;
}
// A pending size is applied only when both of its parts are positive. Both grids are then rebuilt
// as blanks in colour 0, so everything drawn before is lost.
int reinit() {
  if (vs.pending_rows > 0 && vs.pending_cols > 0) {
    vs.rows = vs.pending_rows;
    vs.cols = vs.pending_cols;
    vs.pending_rows = vs.pending_cols = 0;
  }
  vs.drawn.assign(static_cast<size_t>(vs.rows) * vs.cols, VEXA_CELL(0, ' '));
  vs.shown = vs.drawn;
  return 0;
}
bool wait_input(int) { return true; }
// A delivered key records a snapshot of drawn before it is returned. With limit 200, the 201st
// empty read in a row aborts, and every empty read before that calls the keys_ran_out hook and
// returns -1.
int getbyte() {
  if (!vs.keys.empty()) {
    vs.empty_reads = 0;
    int k = vs.keys.front();
    vs.keys.pop_front();
    if (vs.at_key.size() < 256) vs.at_key.push_back(vs.drawn);
    return k;
  }
  // Keys ran out: end the run loop that is waiting.
  if (tty::keys_ran_out) tty::keys_ran_out();
  if (++vs.empty_reads > vs.idle_limit) {
    std::fprintf(stderr, "virtual screen: key queue exhausted\n");
    std::abort();
  }
  return -1;
}
// With an empty queue this returns -1 without counting an empty read or calling the hook.
int byte_within(int) { return vs.keys.empty() ? -1 : getbyte(); }
void emergency_restore() {}

}  // namespace vt

extern "C" {

// Sizes are checked first, so a rejected call leaves the current state untouched.
int vexaVirtualScreen(int rows, int cols) {
  if (rows < 1 || rows > 255 || cols < 1 || cols > 255) return -1;
  vs = VirtualScreen{};
  vs.on = true;
  vs.rows = rows;
  vs.cols = cols;
  vt::reinit();
  return 0;
}

int vexaVirtualActive(void) { return vs.on ? 1 : 0; }

void vexaVirtualResize(int rows, int cols) {
  if (rows < 1 || rows > 255 || cols < 1 || cols > 255) return;
  vs.pending_rows = rows;
  vs.pending_cols = cols;
  // Only the pending size is stored here; the grids are rebuilt later by reinit.
  winch_handler(28);
}

// A row off the screen, or a cell whose character is 0, reads as blanks.
char* vexaVirtualRow(int row, char* out) {
  for (int c = 0; c < vs.cols; c++) {
    int ch =
        on_screen(row, c) ? VEXA_CELL_CHAR(vs.drawn[static_cast<size_t>(row) * vs.cols + c]) : ' ';
    out[c] = static_cast<char>(ch ? ch : ' ');
  }
  out[vs.cols > 0 ? vs.cols : 0] = 0;
  return out;
}

vexaCell vexaVirtualCell(int row, int column, int refreshed) {
  if (!on_screen(row, column)) return 0;
  const auto& grid = refreshed ? vs.shown : vs.drawn;
  return grid[static_cast<size_t>(row) * vs.cols + column];
}

void vexaVirtualCursor(int* row, int* column) {
  if (row) *row = vs.cursor_row;
  if (column) *column = vs.cursor_col;
}

long vexaVirtualRefreshes(void) { return vs.refreshes; }

void vexaVirtualKey(int code) { vs.keys.push_back(code); }

void vexaVirtualKeys(const int* codes, int count) {
  for (int i = 0; i < count; i++) vs.keys.push_back(codes[i]);
}

void vexaVirtualType(const char* text) {
  for (const char* p = text; p && *p; p++) vs.keys.push_back(static_cast<unsigned char>(*p));
}

// Returns null when a snapshot no longer matches the current size: after a resize from 24x80 to
// 30x100, an old 1920-cell grid does not match 3000 cells.
char* vexaVirtualRowAtKey(int key, int row, char* out) {
  if (key < 0 || key >= static_cast<int>(vs.at_key.size()) || row < 0 || row >= vs.rows)
    return nullptr;
  const auto& grid = vs.at_key[static_cast<size_t>(key)];
  if (grid.size() != static_cast<size_t>(vs.rows) * vs.cols) return nullptr;
  for (int c = 0; c < vs.cols; c++) {
    int ch = VEXA_CELL_CHAR(grid[static_cast<size_t>(row) * vs.cols + c]);
    out[c] = static_cast<char>(ch ? ch : ' ');
  }
  out[vs.cols] = 0;
  return out;
}

int vexaVirtualPending(void) { return static_cast<int>(vs.keys.size()); }

// A limit of 0 aborts on the first empty read.
void vexaVirtualIdleLimit(int limit) { vs.idle_limit = limit; }

// The pointer comes from a std::string, so it lasts only until the object is redefined or the
// state is reset.
const char* vexaVirtualColour(int object, int background) {
  if (object < 0 || object > 255 || !vs.defined[object]) return nullptr;
  return background ? vs.bg[object].c_str() : vs.fg[object].c_str();
}

const char* vexaVirtualOutput(void) { return vs.output.c_str(); }

}  // extern "C"
