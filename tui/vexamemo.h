/* The memo editor: a multi-line text widget (kind 9) of lines of up to 128 characters, with
 * files, a block (marked region) and a clipboard shared by every memo of the process.
 * Callable from C and C++.
 *
 * Ownership: the memo's lines belong to the widget (its items list) and are freed when the
 * widget is destroyed; the clipboard lives for the whole process. */
#ifndef VEXA_TUI_VEXAMEMO_H
#define VEXA_TUI_VEXAMEMO_H

#include <stdint.h>

#include "tui/vexawidget.h"
#include "util/list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_MEMO_WIDTH 128 /* characters of a memo line (text buffer 129 bytes) */

/* One line of a memo or of the clipboard. The cursor position in the text is scroll + col. */
typedef struct vexaMemoLine {
  ListNode node;
  int32_t col;    /* cursor column inside the visible part (0 .. width) */
  int32_t scroll; /* first visible character */
  int32_t bstart; /* one end of the marked columns */
  int32_t bend;   /* the other end; the line is in the block when either is not 0 */
  char text[VEXA_MEMO_WIDTH + 1];
  uint8_t modified; /* changed by typing, Tab, a split or a replace; for the application */
} vexaMemoLine;

typedef void (*vexaMemoLineProc)(int32_t line_number, int32_t position);

/* The memo's state (extra of the widget). */
typedef struct vexaMemoState {
  vexaMemoLine* top;          /* first line shown */
  vexaMemoLine* anchor;       /* line where the block mark began, or null */
  vexaMemoLine* block_end;    /* set when the block is closed; null while it is open */
  vexaMemoLine* current;      /* line with the cursor */
  int32_t cursor_row;         /* row of the current line in the window, set by painting */
  uint8_t changed;            /* set by every edit, cleared by a successful vexaMemoWriteFile */
  int32_t line_number;        /* of the current line, from 1 */
  vexaMemoLineProc line_proc; /* called before every paint, or null */
} vexaMemoState;

extern ListHead vexaClipboard;
extern char Last_Search[VEXA_MEMO_WIDTH + 1];
extern char Last_Replace[VEXA_MEMO_WIDTH + 1];

vexaWidget* vexaCreateMemoWidget(const char* name, int x, int y, int width, int height,
                                 const char* text, int flags);
/* Appends the text as lines (a newline or 128 collected characters end a line). */
void vexaPutMemoData(vexaWidget* memo, const char* text);
/* Frees every line and leaves one empty line. */
void vexaClearMemo(vexaWidget* memo);
/* Bytes of the text with one newline per line; 0 for null. */
int32_t vexaMemoSize(vexaWidget* memo);
/* Writes the lines, each followed by "\n", and a NUL: vexaMemoSize + 1 bytes. */
void vexaGetMemoData(vexaWidget* memo, char* buffer);
int vexaIsMemoChanged(vexaWidget* memo);
void vexaSetMemoChanged(vexaWidget* memo, int value);
void vexaSetMemoLineProc(vexaWidget* memo, vexaMemoLineProc proc);
/* Inserts the file's lines after the current line; 0, or ERR_OPEN_FILE / ERR_READ /
 * ERR_MEMORY (the memo is then unchanged). */
int vexaMemoReadFile(vexaWidget* memo, const char* path);
/* Writes every line followed by a newline; 0 (changed is cleared), or ERR_CREATE_FILE /
 * ERR_WRITE (changed is kept). */
int vexaMemoWriteFile(vexaWidget* memo, const char* path);
/* Appends the block's text to the file; 0, or ERR_CREATE_FILE / ERR_WRITE. */
int vexaMemoWriteBlock(vexaWidget* memo, const char* path);

/* Block model. */
int get_way(vexaWidget* memo);
void setblock(vexaWidget* memo, vexaMemoLine* left, int move);
void clear_block(vexaWidget* memo);
void kill_block(vexaWidget* memo);
void copy_block(vexaWidget* memo);
void insert_block(vexaWidget* memo);
int block_range(const vexaMemoLine* line);
void block_wide(vexaMemoLine* line, int count);

void Widget_Memo_Event_Proc(vexaWidget* widget, vexaEvent* event);
/* Callback of the search forms: turns their button's command into the memo's search. */
void Memo_Event_Proc(vexaForm* form, vexaEvent* event);

/* Commands of the search forms, carried to the memo with the options in param:
 * 2 case-sensitive, 4 global (search) or do-not-prompt (replace), 8 global (replace). */
#define VEXA_MEMO_CMD_SEARCH 97000
#define VEXA_MEMO_CMD_REPLACE 97003

#ifdef __cplusplus
}
#endif

#endif
