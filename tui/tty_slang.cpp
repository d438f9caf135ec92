// The S-Lang backend: terminal modes, capabilities, the screen manager and key bytes.
#include <slang.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tui/tty_backends.h"
#include "tui/tty_internal.h"

namespace {

bool tty_started = false;
bool smg_started = false;
char current_term[64];
int error_reads = 0;

// What a fatal signal needs to put the terminal back, captured while starting.
struct termios saved_modes;
bool have_saved_modes = false;
int saved_fd = -1;
char reset_sequence[256];

void capture_reset_sequence() {
  reset_sequence[0] = 0;
  const char* caps[] = {"me", "ae", "ke", "ve", "te"};
  for (const char* cap : caps) {
    const char* s = SLtt_tgetstr(const_cast<char*>(cap));
    if (s && std::strlen(reset_sequence) + std::strlen(s) + 1 < sizeof reset_sequence)
      std::strcat(reset_sequence, s);
  }
}

// A resize ends the wait inside SLang_getkey; the key reader repaints in the main flow.
int resize_from_input_hook() { return tty::resize_pending() ? -1 : 0; }

}  // namespace

namespace sl {

int start(const char* term_name) {
  if (!isatty(STDOUT_FILENO)) return -1;
  SLutf8_enable(0);
  SLsmg_Display_Eight_Bit = 128;
  SLtt_Force_Keypad_Init = 1;
  int rc = SLtt_initialize(const_cast<char*>(term_name));
  if (rc == -1) {
    char text[96];
    std::snprintf(text, sizeof text, "Unknown terminal %.60s.", term_name);
    vexa_exit_error(text);
  }
  const char* cl = SLtt_tgetstr(const_cast<char*>("cl"));
  const char* cm = SLtt_tgetstr(const_cast<char*>("cm"));
  if (rc == -2 || !cl || !*cl || !cm || !*cm) {
    char text[128];
    std::snprintf(text, sizeof text, "%.60s terminal not powerful enough for Widgets.", term_name);
    vexa_exit_error(text);
  }
  capture_reset_sequence();
  std::snprintf(current_term, sizeof current_term, "%s", term_name);
  int probe = isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
  have_saved_modes = probe >= 0 && tcgetattr(probe, &saved_modes) == 0;
  if (SLang_init_tty(0, 1, 0) == -1) return -1;
  tty_started = true;
  saved_fd = SLang_TT_Read_FD;
  SLang_getkey_intr_hook = resize_from_input_hook;
  if (SLsmg_init_smg() == -1) {
    SLang_reset_tty();
    tty_started = false;
    return -1;
  }
  smg_started = true;
  error_reads = 0;
  // Terminals whose line-drawing set is switched in by shift-out need it designated.
  if (const char* enacs = SLtt_tgetstr(const_cast<char*>("eA"))) {
    SLtt_write_string(const_cast<char*>(enacs));
    SLtt_flush_output();
  }
  return 0;
}

void stop() {
  if (smg_started) SLsmg_reset_smg();
  smg_started = false;
  if (tty_started) SLang_reset_tty();
  tty_started = false;
  SLang_getkey_intr_hook = nullptr;
}

bool started() { return smg_started; }

void term_output(const char* bytes) {
  SLtt_write_string(const_cast<char*>(bytes));
  SLtt_flush_output();
}

void set_colour_switch(bool on) { SLtt_Use_Ansi_Colors = on ? 1 : 0; }
bool colour_switch() { return SLtt_Use_Ansi_Colors != 0; }
void gotorc(int row, int column) { SLsmg_gotorc(row, column); }
void write_bytes(const char* bytes, int count) {
  // The screen manager would show a control byte as two cells (^X): it takes one, as '?',
  // so a text holding one keeps its frame and the cursor its column.
  for (int i = 0; i < count; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    char shown = ((c < 32 && c != '\t' && c != '\n') || c == 127) ? '?' : static_cast<char>(c);
    SLsmg_write_nchars(&shown, 1);
  }
}
void write_acs(int cp437) {
  int acs = tty::acs_for(cp437);
  if (!acs) {
    char c = static_cast<char>(cp437);
    SLsmg_write_nchars(&c, 1);
    return;
  }
  int r = SLsmg_get_row(), c = SLsmg_get_column();
  SLsmg_draw_object(r, c, static_cast<SLwchar_Type>(acs));
  SLsmg_gotorc(r, c + 1);
}
void set_color(int object) { SLsmg_set_color(static_cast<SLsmg_Color_Type>(object)); }
void normal_video() { SLsmg_normal_video(); }
void reverse_video() { SLsmg_reverse_video(); }
void define_color(int object, const char* fg, const char* bg) {
  SLtt_set_color(object, const_cast<char*>(""), const_cast<char*>(fg), const_cast<char*>(bg));
}
void cls() { SLsmg_cls(); }
void refresh() { SLsmg_refresh(); }
void fill(int row, int column, int height, int width, int ch) {
  if (height <= 0 || width <= 0) return;
  // Row by row with plain writes: S-Lang's own region fill garbles a cell of wide
  // line-drawing runs after the screen was re-created at a new size.
  int acs = tty::acs_for(ch);
  char run[256];
  int n = width < static_cast<int>(sizeof run) ? width : static_cast<int>(sizeof run);
  std::memset(run, acs ? acs : (ch & 0xFF), static_cast<size_t>(n));
  if (acs) SLsmg_set_char_set(1);
  for (int r = row; r < row + height; r++) {
    SLsmg_gotorc(r, column);
    SLsmg_write_nchars(run, static_cast<unsigned>(n));
  }
  if (acs) SLsmg_set_char_set(0);
  SLsmg_gotorc(row, column);
}
int get_row() { return SLsmg_get_row(); }
int get_column() { return SLsmg_get_column(); }

vexaCell read_cell(int row, int column) {
  int r = SLsmg_get_row(), c = SLsmg_get_column();
  SLsmg_gotorc(row, column);
  SLsmg_Char_Type sc;
  std::memset(&sc, 0, sizeof sc);
  vexaCell cell = 0;
  if (SLsmg_read_raw(&sc, 1) == 1) {
    unsigned colour = sc.color & 0x7F;
    if (sc.color & SLSMG_ACS_MASK) colour |= 0x80;
    unsigned ch = sc.nchars ? (sc.wchars[0] & 0xFF) : ' ';
    cell = static_cast<vexaCell>((colour << 8) | ch);
  }
  SLsmg_gotorc(r, c);
  return cell;
}

void write_cell(int row, int column, vexaCell cell) {
  int r = SLsmg_get_row(), c = SLsmg_get_column();
  SLsmg_Char_Type sc;
  std::memset(&sc, 0, sizeof sc);
  sc.nchars = 1;
  sc.wchars[0] = VEXA_CELL_CHAR(cell) ? static_cast<SLwchar_Type>(VEXA_CELL_CHAR(cell)) : ' ';
  sc.color = static_cast<SLsmg_Color_Type>(VEXA_CELL_COLOUR(cell));
  if (cell & VEXA_CELL_ACS) sc.color |= SLSMG_ACS_MASK;
  SLsmg_gotorc(row, column);
  SLsmg_write_raw(&sc, 1);
  SLsmg_touch_lines(row, 1);
  SLsmg_gotorc(r, c);
}

int rows() { return SLtt_Screen_Rows; }
int cols() { return SLtt_Screen_Cols; }
void set_size(int r, int c) {
  SLtt_Screen_Rows = r;
  SLtt_Screen_Cols = c;
}
int reinit() {
  if (!smg_started) return 0;
  // A new screen from scratch: re-using the screen manager's rows after the size grew
  // leaves stale cells in the output of the wider rows.
  SLsmg_reset_smg();
  SLtt_initialize(const_cast<char*>(current_term));
  return SLsmg_init_smg();
}

bool wait_input(int seconds) { return SLang_input_pending(seconds * 10) > 0; }

int getbyte() {
  unsigned int c = SLang_getkey();
  if (c == SLANG_GETKEY_ERROR && tty::resize_pending()) return -1;
  if (c == SLANG_GETKEY_ERROR) {
    // The terminal is gone (hang-up, closed input): end rather than spin.
    if (++error_reads > 50) vexa_exit_error("Terminal input lost.");
    return -1;
  }
  error_reads = 0;
  return static_cast<int>(c & 0xFF);
}

int byte_within(int tenths) {
  if (SLang_input_pending(tenths) <= 0) return -1;
  unsigned int c = SLang_getkey();
  return c == SLANG_GETKEY_ERROR ? -1 : static_cast<int>(c & 0xFF);
}

void emergency_restore() {
  if (!tty_started) return;
  ssize_t ignored = write(STDOUT_FILENO, reset_sequence, std::strlen(reset_sequence));
  (void)ignored;
  if (have_saved_modes && saved_fd >= 0) tcsetattr(saved_fd, TCSADRAIN, &saved_modes);
}

}  // namespace sl
