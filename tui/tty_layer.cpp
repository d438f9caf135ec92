// Terminal layer shared by both backends: rectangle copies, terminal size and resize,
// the fatal-error exit and the terminal restore on every way out of the process.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tui/tty_internal.h"
#include "tui/vexatty.h"

extern "C" {
void (*redraw_screen)(void) = nullptr;
int Read_FD = 0;
int vexa_is_xterm = 0;
}

namespace {

// It is set only from winch_handler, a signal handler, hence the volatile sig_atomic_t.
// vexaCheckResize and resize_pending read it.
volatile sig_atomic_t size_changed = 0;
bool handlers_installed = false;
const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL,
                             SIGTERM, SIGHUP, SIGINT,  SIGQUIT};

// Mouse reporting is turned off with a raw write(), since stdio is not usable inside a signal
// handler, and then the terminal is restored. The default action is put back and the signal raised
// again, so the process still ends by that signal.
void fatal_signal(int signo) {
  if (vexa_is_xterm) {
    static const char mouse_off[] = "\033[?1000l\033[?1001r";
    ssize_t ignored = write(STDOUT_FILENO, mouse_off, sizeof mouse_off - 1);
    (void)ignored;
  }
  tty::emergency_restore();
  signal(signo, SIG_DFL);
  raise(signo);
}

// Nothing is done while the virtual screen is on or before the terminal started. After sl::stop,
// started() is false, so a repeat call through atexit does nothing.
void restore_at_exit() {
  if (tty::started() && !tty::virtual_on()) {
    if (vexa_is_xterm) tty::term_output("\033[?1000l\033[?1001r");
    tty::stop();
  }
}

}  // namespace

namespace tty {

// Installed once the real terminal is raw: fatal signals and exit() put it back.
void install_restore_handlers() {
  // The guard keeps restore_at_exit from being registered with atexit twice.
  if (handlers_installed) return;
  handlers_installed = true;
  std::atexit(restore_at_exit);
  for (int signo : fatal_signals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND makes a second fault inside the handler take the default action instead of
    // re-entering it.
    sa.sa_flags = SA_RESETHAND;
    sigaction(signo, &sa, nullptr);
  }
  // The resize handler has no SA_RESETHAND, so it stays installed for every later resize.
  struct sigaction winch;
  std::memset(&winch, 0, sizeof winch);
  winch.sa_handler = winch_handler;
  sigemptyset(&winch.sa_mask);
  sigaction(SIGWINCH, &winch, nullptr);
}

bool resize_pending() { return size_changed != 0; }

}  // namespace tty

extern "C" {

int vexaScreenRows(void) { return tty::rows(); }
int vexaScreenCols(void) { return tty::cols(); }

// Returns 1 when the row is in 0..rows-1 and, if check_column is nonzero, the column is in
// 0..cols-1. On 80 columns, column 80 fails with the check and passes without it.
int validaterc(int row, int column, int check_column) {
  if (row < 0 || row >= tty::rows()) return 0;
  if (check_column && (column < 0 || column >= tty::cols())) return 0;
  return 1;
}

// Inclusive spans: a width of 10 covers 11 columns. A negative width or height gives 0.
int vexaRegionCells(int width, int height) {
  if (width < 0 || height < 0) return 0;
  return (width + 1) * (height + 1);
}

// Exactly vexaRegionCells(width, height) cells are written, row by row. Off-screen cells are
// stored as 0, so the buffer layout does not depend on clipping.
void vexaGetRegion(int column, int row, int width, int height, vexaCell* buffer) {
  if (!buffer) return;
  for (int r = row; r <= row + height; r++)
    for (int c = column; c <= column + width; c++)
      *buffer++ = validaterc(r, c, 1) ? tty::read_cell(r, c) : 0;
}

void vexaPutRegion(int column, int row, int width, int height, const vexaCell* buffer) {
  if (!buffer) return;
  for (int r = row; r <= row + height; r++)
    for (int c = column; c <= column + width; c++, buffer++)
      if (validaterc(r, c, 1)) tty::write_cell(r, c, *buffer);
}

int vexaGetTermSize(void) {
  if (tty::virtual_on()) return tty::rows();
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  int rc = ioctl(Read_FD, TIOCGWINSZ, &ws);
  if (rc < 0) return rc;
  // A zero dimension from the ioctl falls back to 24 rows or 80 columns.
  tty::set_size(ws.ws_row ? ws.ws_row : 24, ws.ws_col ? ws.ws_col : 80);
  return tty::rows();
}

void winch_handler(int) { size_changed = 1; }

// Returns 1 when a pending resize was handled. The flag is cleared first, so a SIGWINCH that
// arrives during reinit stays pending for the next call. A failed ioctl or a zero size drops the
// resize. On the virtual screen the size the backend already holds is kept.
int vexaCheckResize(void) {
  if (!size_changed) return 0;
  size_changed = 0;
  if (!tty::virtual_on()) {
    struct winsize ws;
    std::memset(&ws, 0, sizeof ws);
    if (ioctl(Read_FD, TIOCGWINSZ, &ws) < 0 || ws.ws_row == 0 || ws.ws_col == 0) return 0;
    tty::set_size(ws.ws_row, ws.ws_col);
  }
  tty::reinit();
  if (redraw_screen) redraw_screen();
  return 1;
}

void vexa_exit_error(const char* text) {
  // The terminal is restored before the message is printed, so the message appears on the normal
  // screen.
  restore_at_exit();
  std::fprintf(stderr, "%s\n", text ? text : "");
  std::exit(-1);
}

void vexa_doerror(const char*) {}

}  // extern "C"
