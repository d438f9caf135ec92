/* Terminal layer of the text-mode toolkit: screen cells, rectangle copies, terminal size,
 * the fatal-error exit, and the seam between the toolkit and the terminal.
 *
 * The toolkit draws and reads keys only through this layer. Two backends sit behind it:
 * the S-Lang screen manager on a real terminal (the default), and a virtual screen (a cell
 * grid with a cursor and a queue of key codes) that tests and demos switch on with
 * vexaVirtualScreen before vexaInitForms.
 *
 * Screen cell: 16 bits, colour object in the high byte, character byte in the low byte.
 * Bit 7 of the colour byte marks a line-drawing character. Positions are 0-based. */
#ifndef VEXA_TUI_VEXATTY_H
#define VEXA_TUI_VEXATTY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t vexaCell;

#define VEXA_CELL(colour, ch) ((vexaCell)((((unsigned)(colour)&0xFF) << 8) | ((unsigned)(ch)&0xFF)))
#define VEXA_CELL_CHAR(cell) ((int)((cell)&0xFF))
#define VEXA_CELL_COLOUR(cell) ((int)(((cell) >> 8) & 0x7F))
#define VEXA_CELL_ACS 0x8000

/* Screen size (the screen manager's rows and columns). */
int vexaScreenRows(void);
int vexaScreenCols(void);

/* Rectangle (column, row, width, height) covers rows row..row+height and columns
 * column..column+width inclusive: (width + 1) * (height + 1) cells, row after row.
 * Positions off the screen are saved as 0 and skipped when restoring. */
void vexaGetRegion(int column, int row, int width, int height, vexaCell* buffer);
void vexaPutRegion(int column, int row, int width, int height, const vexaCell* buffer);
/* Cells a buffer for the rectangle needs. */
int vexaRegionCells(int width, int height);
/* 1 when the row (and with check_column the column) lies on the screen. */
int validaterc(int row, int column, int check_column);

/* Terminal size of Read_FD (TIOCGWINSZ): sets the screen size (0 reads as 80 x 24) and
 * returns the rows, or the failure code of the query (the old size stays). */
int vexaGetTermSize(void);
/* SIGWINCH handler: only notes the change; the key reader resizes and repaints. */
void winch_handler(int signo);
/* Runs a noted resize now: new size, new virtual screen, redraw_screen. Returns 1 when
 * a resize was done. The key readers call it before waiting and when a wait is
 * interrupted. */
int vexaCheckResize(void);
/* Writes "text\n" to standard error, restores the terminal and exits with status 255. */
void vexa_exit_error(const char* text);
/* Error hook of the keymap code: failed key definitions pass silently. */
void vexa_doerror(const char* text);

/* Hook run after a resize (vexaInitForms sets it to vexaRedrawScreen). */
extern void (*redraw_screen)(void);
/* Terminal input descriptor. */
extern int Read_FD;

/* ---- The virtual screen (tests and demos) ---- */

/* Switches the layer to a virtual screen of rows x cols (before vexaInitForms); no
 * terminal is touched. Returns 0, or -1 for a size outside 1..255. */
int vexaVirtualScreen(int rows, int cols);
/* 1 while the virtual screen is in use. */
int vexaVirtualActive(void);
/* Simulates a terminal resize: the next key read re-creates the screen and repaints. */
void vexaVirtualResize(int rows, int cols);
/* The characters of a row as a NUL-terminated text of cols bytes (0 cells read as
 * blanks); out must hold cols + 1 bytes. Returns out. */
char* vexaVirtualRow(int row, char* out);
/* One cell of the virtual screen as the terminal would show it after the last refresh
 * (refreshed = 1) or as drawn so far (refreshed = 0). */
vexaCell vexaVirtualCell(int row, int column, int refreshed);
/* Terminal cursor after the last refresh. */
void vexaVirtualCursor(int* row, int* column);
/* Number of refreshes so far. */
long vexaVirtualRefreshes(void);
/* Queues toolkit key codes (and the raw bytes of a mouse report) for the key readers. */
void vexaVirtualKey(int code);
void vexaVirtualKeys(const int* codes, int count);
/* Queues every byte of the text as a key. */
void vexaVirtualType(const char* text);
/* A row as the screen showed it (drawn so far) when the key-th queued key (from 0) was
 * read; null when fewer keys were read. For modal loops that restore the screen. */
char* vexaVirtualRowAtKey(int key, int row, char* out);
/* Key codes still queued. */
int vexaVirtualPending(void);
/* With an empty key queue the reader returns -1 (idle) and posts command 23 once, so a
 * run loop ends; after `limit` further reads from an empty queue the process aborts with
 * a message instead of spinning. */
void vexaVirtualIdleLimit(int limit);
/* The foreground and background names given to a colour object (null when undefined). */
const char* vexaVirtualColour(int object, int background);
/* Lines the virtual terminal was asked to beep / bytes written to the terminal by the
 * layer (mouse-mode sequences and the like), for tests. */
const char* vexaVirtualOutput(void);

#ifdef __cplusplus
}
#endif

#endif
