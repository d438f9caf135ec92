/* Internal to the toolkit: the two terminal backends behind the terminal layer.
 *
 * Every drawing and key call of the toolkit goes through these functions, which run on
 * the S-Lang screen manager or on the virtual screen (vexaVirtualScreen). */
#ifndef VEXA_TUI_TTY_INTERNAL_H
#define VEXA_TUI_TTY_INTERNAL_H

#include "tui/vexatty.h"

namespace tty {

bool virtual_on();

// Terminal start: raw mode, capabilities, screen manager. 0, or -1 on failure; the
// capability failures end the process through vexa_exit_error.
int start(const char* term_name);
// Screen manager off and terminal modes restored; safe to call when not started.
void stop();
bool started();
// Writes bytes straight to the terminal (mouse-mode sequences) and flushes.
void term_output(const char* bytes);

void set_colour_switch(bool on);
bool colour_switch();
void gotorc(int row, int column);
void write_bytes(const char* bytes, int count);  // plain bytes, no control handling
void write_acs(int cp437);                       // line-drawing character at the position
void set_color(int object);
void normal_video();
void reverse_video();
void define_color(int object, const char* fg, const char* bg);
void cls();
void refresh();
void fill(int row, int column, int height, int width, int ch);
int get_row();
int get_column();
vexaCell read_cell(int row, int column);
void write_cell(int row, int column, vexaCell cell);
int rows();
int cols();
void set_size(int rows, int cols);
int reinit();  // new virtual screen at the current size

// Waits up to seconds for input; false when none came.
bool wait_input(int seconds);
// One raw byte (0..255), or -1 on a read error or an empty virtual key queue.
int getbyte();
// The next byte of a key sequence when one arrives within tenths of a second, else -1
// (the virtual screen: the next queued key, -1 when the queue is empty).
int byte_within(int tenths);

// A terminal resize was noted and not yet handled.
bool resize_pending();

// Line-drawing mapping: the S-Lang line-drawing object for a CP437 frame byte, or 0.
int acs_for(int cp437);

// Called when the virtual key queue first runs empty (the toolkit posts command 23).
extern void (*keys_ran_out)();

// Terminal restore for fatal signals: async-signal-safe.
void emergency_restore();

}  // namespace tty

// Wait window state shared by the key reader and the dialogs.
namespace wait_window {
bool shown();
void remove();  // puts back the saved cells and clears the flag
}  // namespace wait_window

#endif
