/* The text-mode toolkit: terminal start-up and keys, events and the event queue, forms and
 * the run loops, widgets and drawing, widget event procedures, menus and item lists,
 * stock dialogs and form access. Callable from C and C++.
 *
 * Ownership: a form belongs to its creator until vexaDestroyForm; a widget belongs to its
 * form once inserted (the form frees it). The run loops destroy a form themselves on
 * command 28, on a close of a form with flag 4, and (vexaRunApplication) every registered
 * form on Ctrl-X from the desktop. However it is destroyed, a form's callback hears
 * command 28 as its last event and the form is gone after it: a caller that keeps a
 * pointer to its form clears it there and destroys only a form it still holds; item lists are freed
 * by their ownership bytes (vexaFreeList); menu trees belong to the menu bar that shows them.
 * Callbacks consume an event with vexaClearEvent, change it in place to pass something
 * on, post new events with vexaPutEvent, and refuse a vetoable command (10, 11, 14) by
 * setting the event's type to VEXA_EV_VETO. */
#ifndef VEXA_TUI_VEXAWIDGET_H
#define VEXA_TUI_VEXAWIDGET_H

#include <stdint.h>

#include "tui/vexatty.h"
#include "util/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Key codes ---- */
enum {
  VEXA_KEY_F1 = 1000,
  VEXA_KEY_F2 = 1010,
  VEXA_KEY_F3 = 1020,
  VEXA_KEY_F4 = 1030,
  VEXA_KEY_F5 = 1040,
  VEXA_KEY_F6 = 1050,
  VEXA_KEY_F7 = 1060,
  VEXA_KEY_F8 = 1070,
  VEXA_KEY_F9 = 1080,
  VEXA_KEY_F10 = 1090,
  VEXA_KEY_UP = 1120,
  VEXA_KEY_DOWN = 1130,
  VEXA_KEY_LEFT = 1140,
  VEXA_KEY_RIGHT = 1150,
  VEXA_KEY_PGUP = 1160,
  VEXA_KEY_PGDN = 1170,
  VEXA_KEY_HOME = 1180,
  VEXA_KEY_END = 1200,
  VEXA_KEY_DEL = 1210,
  VEXA_KEY_INS = 1220,
  VEXA_KEY_F11 = 1100,
  VEXA_KEY_F12 = 1110,
  VEXA_KEY_BACKTAB = 1230, /* Shift-Tab: the previous widget */
  VEXA_KEY_MOUSE = 9898,
  VEXA_KEY_ENTER = 13,
  VEXA_KEY_ESC = 27,
  VEXA_KEY_TAB = 9,
  VEXA_KEY_BS = 8,
  VEXA_KEY_CTRL_X = 24,
  VEXA_KEY_OPEN = 99999999 /* internal: open the highlighted menu entry */
};

/* ---- Event types and command codes ---- */
enum {
  VEXA_EV_NONE = 0,
  VEXA_EV_KEY = 1,
  VEXA_EV_NOTIFY = 2,
  VEXA_EV_MOUSE = 3,
  VEXA_EV_COMMAND = 4,
  VEXA_EV_VETO = 5,
  VEXA_EV_IDLE = 6,
  VEXA_EV_INVALID = 7,
  VEXA_EV_REDRAW = 8
};
enum {
  VEXA_CMD_ACTIVATE = 10,
  VEXA_CMD_DEACTIVATE = 11,
  VEXA_CMD_LEAVE = 14,
  VEXA_CMD_NEXTFORM = 15,
  VEXA_CMD_PREVFORM = 16,
  VEXA_CMD_NEXT = 17,
  VEXA_CMD_PREV = 18,
  VEXA_CMD_CLOSE = 19,
  VEXA_CMD_DISABLE = 20,
  VEXA_CMD_TOGGLE = 22,
  VEXA_CMD_QUIT = 23,
  VEXA_CMD_CHOSEN = 24,
  VEXA_CMD_TAGGED = 25,
  VEXA_CMD_PAINT = 26,
  VEXA_CMD_ESCAPE = 27,
  VEXA_CMD_DESTROY = 28,
  VEXA_CMD_FOCUS = 29,
  VEXA_CMD_OK = 30
};

/* ---- Widget kinds and flags ---- */
enum {
  VEXA_INPUT = 1,
  VEXA_BUTTON = 2,
  VEXA_LIST = 3,
  VEXA_TEXT = 4,
  VEXA_MENUBAR = 5,
  VEXA_CHECK = 6,
  VEXA_RADIO = 7,
  VEXA_POPUP = 8,
  VEXA_MEMO = 9,
  VEXA_GRID = 99
};
enum {
  VEXA_W_DISABLED = 0x1,
  VEXA_W_NUMERIC = 0x2,
  VEXA_W_AUTOSKIP = 0x4,
  VEXA_W_MENU = 0x8,
  VEXA_W_VERTICAL = 0x10,
  VEXA_W_HORIZONTAL = 0x20,
  VEXA_W_REQUIRED = 0x40,
  VEXA_W_HIGHLIGHT = 0x80,
  VEXA_W_LONG = 0x100,
  VEXA_W_NOFILES = 0x200,
  VEXA_W_SPACING = 0x400,
  VEXA_W_BOX = 0x800,
  VEXA_W_OWNTEXT = 0x1000,
  VEXA_W_TABNEXT = 0x2000,
  VEXA_W_NODIGITS = 0x4000
};
/* Form flags. */
enum { VEXA_F_FIXED = 1, VEXA_F_NOBORDER = 2, VEXA_F_DESTROY = 4 };

#define VEXA_LONG_FIELD 128 /* characters of a long input field (buffer 129 bytes) */

/* ---- Records ---- */
typedef struct vexaEvent {
  ListNode node; /* used only while queued */
  uint8_t type;
  int32_t code;  /* key, command or notification code; mouse column */
  int32_t param; /* mouse row; the key that caused a command, or an argument */
  void* object;  /* mouse button; the widget, a widget name, or an argument */
} vexaEvent;

typedef struct vexaForm vexaForm;
typedef struct vexaWidget vexaWidget;
typedef void (*vexaFormProc)(vexaForm* form, vexaEvent* event);
typedef void (*vexaWidgetProc)(vexaWidget* widget, vexaEvent* event);

typedef struct vexaEventTableEntry {
  int32_t type;
  int32_t code;       /* 0 matches any code */
  const char* widget; /* null matches any widget */
  int (*handler)(vexaForm* form, vexaEvent* event);
} vexaEventTableEntry;

struct vexaForm {
  ListNode node;    /* membership in vexaForms */
  char* name;       /* owned */
  ListHead widgets; /* current node: the widget with the focus */
  uint8_t x, y;
  uint8_t height, width; /* frame included */
  int32_t flags;
  int32_t colour; /* colour base: 3, the desktop 28 */
  char frame[13];
  uint8_t fill;
  char* title;    /* owned, width bytes */
  char* footer;   /* owned, width bytes */
  void* userdata; /* the application's */
  vexaFormProc callback;
  vexaEventTableEntry* events;
  vexaCell* saved;     /* (width + 1) * (height + 1) cells */
  int32_t saved_cells; /* cells allocated in saved */
};

struct vexaWidget {
  ListNode node; /* place in the form's widget list */
  vexaForm* form;
  uint8_t x, y; /* relative to the form's top left corner */
  uint8_t height, width;
  uint8_t kind;
  char* name; /* owned */
  void* data;
  void* extra; /* kind-specific pointer or integer (VEXA_INT) */
  void* items;
  int32_t flags;
  int32_t colour; /* normal look; the selected look uses colour + 1 */
  vexaWidgetProc proc;
};

#define VEXA_INT(p) ((int32_t)(intptr_t)(p))
#define VEXA_PTR(i) ((void*)(intptr_t)(i))

typedef struct vexaMenuItem {
  struct vexaMenuItem* prev;
  struct vexaMenuItem* next;
  char* text;      /* owned; null for a separator */
  int32_t command; /* negative: disabled; 0 for a sub-menu or separator */
  struct vexaMenuItem* child;
} vexaMenuItem;

/* Item of lists, popups and check and radio groups. */
typedef struct vexaListItem {
  ListNode node; /* in check and radio chains next/prev end with null */
  void* link;    /* pull-down boxes keep the menu item here */
  char* text;
  uint8_t owner; /* what vexaFreeList frees: 1 text, 2 user data, 3 both */
  int32_t value; /* checked state; command of a pull-down entry */
  void* userdata;
} vexaListItem;
enum { VEXA_OWN_TEXT = 1, VEXA_OWN_DATA = 2 };

/* Input field state (extra of kind 1). */
typedef struct vexaInputState {
  char* label;
  uint8_t changed;
  uint8_t owns; /* the field allocated its buffer */
  char* mask;
  int32_t cursor;   /* 0 .. width */
  int32_t scroll;   /* first visible character (long fields) */
  int32_t capacity; /* characters the buffer holds before its NUL */
} vexaInputState;

/* List state (extra of kind 3). */
typedef struct vexaListState {
  vexaListItem* first; /* first shown item */
  int32_t offset;      /* horizontal offset of long item texts */
} vexaListState;

/* ---- Terminal start-up, keys and drawing wrappers ---- */
int vexaInitForms(int colour, int monochrome);
void vexaResetForms(void);
void vexaDefineKey(const char* sequence, int code);
const char* tgetstr1(const char* capability, char** area);
int vexa_getkey(void);
int vexaGetKey(void);
void vexaRefresh(void);
void vexaGotorc(int row, int column);
void vexaWriteString(const char* text);
void vexaWriteChar(int ch);
/* Writes at most count bytes of text (stops at a NUL). */
void vexaWriteNChars(const char* text, int count);
/* Writes a frame byte (CP437 line, corner, tee, block or shade) through the terminal's
 * line-drawing set; other bytes are written as they are. */
void vexaWriteFrameChar(int ch);
void vexaSetPalette(int object);
void vexaNormVideo(void);
void vexaRevVideo(void);
void vexaMakePalette(int object, const char* foreground, const char* background);
void vexaCls(void);
/* Fills rows row..row+height-1, columns column..column+width-1 with ch (clipped). */
void vexaFillRegion(int row, int column, int height, int width, int ch);
/* 1 when colour attributes are on. */
int vexaUseColour(void);

extern int32_t KeysTbl[50];
extern int vexaWaitKey;
/* Run by the key reader each time a wait of vexaWaitKey seconds ends without a key,
 * before the reader reports the idle (-1): in the run loops, the modal forms, the stock
 * dialogs and the menus alike. Not run again while it runs (it may open a dialog of its
 * own). Null by default. */
extern void (*vexaIdleProc)(void);
extern int PseudoEnabled;
extern int vexa_is_xterm;
extern char vexaTerm[30];

/* ---- Events ---- */
int vexaPutEvent(const vexaEvent* event);
void vexaGetEvent(vexaEvent* event);
void vexaClearEvent(vexaEvent* event);
void vexaSelectNext(void);
vexaForm* vexaGetForm(const char* name);
void vexaSendEvent(const char* form_name, vexaEvent* event);
vexaEventTableEntry* vexaDefineFormEventTable(vexaForm* form, vexaEventTableEntry* table);
vexaEventTableEntry* vexaDefineSystemEventTable(vexaEventTableEntry* table);
int vexaSystem_Event_Proc(vexaForm* form, vexaEvent* event);
/* vexaSystem_Event_Proc in the shape of a form callback. */
void vexaSystem_Event_Callback(vexaForm* form, vexaEvent* event);
/* Frees every queued event. */
void vexaFlushEvents(void);

extern ListHead Event_Queue;
extern vexaEvent Last_Event;
extern vexaEventTableEntry* vexaSystemEventTable;

/* ---- Forms and the run loops ---- */
vexaForm* vexaCreateForm(const char* name, int x, int y, int width, int height, const char* title,
                         const char* footer, int style, int flags, vexaFormProc callback);
void vexaDestroyForm(vexaForm* form);
void vexaInsertForm(vexaForm* form);
void vexaInsertWidget(vexaForm* form, vexaWidget* widget);
void vexaCreateDeskTop(vexaFormProc callback, vexaMenuItem* menu);
void vexaRefreshScreen(void);
void vexaRedrawScreen(void);
vexaForm* vexaSetCurrent(vexaForm* form, const char* name);
vexaWidget* vexaGetCurrent(vexaForm* form);
void vexaRunApplication(void);
int vexaExecForm(vexaForm* form);

extern ListHead vexaForms;
extern vexaForm* DeskTop;
extern vexaForm* vexaform;
extern vexaForm* vexacurrent;
extern int set_new_widget;

/* ---- Widgets and drawing ---- */
vexaWidget* vexaCreateWidget(int kind, const char* name, int x, int y, int width, int height,
                             void* data, void* extra, void* items, int flags, int colour);
vexaWidget* vexaCreateTextWidget(const char* name, int x, int y, const char* text, int flags);
vexaWidget* vexaCreateBoxWidget(const char* name, int x, int y, int width, int height,
                                const char* frame, int flags);
vexaWidget* vexaCreateInputWidget(const char* name, int x, int y, int width, const char* label,
                                  char* buffer, const char* mask, int flags);
/* The list keeps a copy of the title (flag VEXA_W_OWNTEXT); the items stay the caller's. */
vexaWidget* vexaCreateListWidget(const char* name, int x, int y, int width, int height,
                                 const char* title, ListHead* items);
vexaWidget* vexaCreatePopupWidget(const char* name, int x, int y, int width, ListHead* items);
vexaWidget* vexaCreateCheckWidget(const char* name, int x, int y, int flags, vexaListItem* first);
vexaWidget* vexaCreateRadioWidget(const char* name, int x, int y, int flags, vexaListItem* first);
vexaWidget* vexaCreateButtonWidget(const char* name, int x, int y, const char* label, int command);
int vexaDestroyWidget(vexaWidget* widget);

void vexaDrawWidget(vexaWidget* widget, int selected);
void vexaRedrawWidget(vexaWidget* widget);
void vexaRedrawForm(vexaForm* form, int widgets_only);
void vexaDrawFormTitle(vexaForm* form, int active);
void vexaDrawFormBorder(vexaForm* form);
void vexaDrawBox(const char* frame, int row, int column, int height, int width);
void vexaDrawFrameList(vexaWidget* list, int colour, int with_title);
void vexaDrawVline(int column, int row, int count, int ch);

/* Frame sets: style 0 double, 1 single, 2 blocks, 3 ASCII; popup box. */
extern const char vexaFrameDouble[13];
extern const char vexaFrameSingle[13];
extern const char vexaFrameBlocks[13];
extern const char vexaFrameAscii[13];
extern const char vexaFramePopup[13];

/* ---- Widget event procedures ---- */
void Widget_Input_Event_Proc(vexaWidget* widget, vexaEvent* event);
void Widget_List_Event_Proc(vexaWidget* widget, vexaEvent* event);
void Widget_Button_Event_Proc(vexaWidget* widget, vexaEvent* event);
void Widget_Popup_Event_Proc(vexaWidget* widget, vexaEvent* event);
void Widget_RadioCheck_Event_Proc(vexaWidget* widget, vexaEvent* event);
void Widget_Menu_Event_Proc(vexaWidget* widget, vexaEvent* event);

/* ---- Menus and item lists ---- */
vexaMenuItem* vexaNewMenuItem(const char* text, int command, vexaMenuItem* next);
vexaMenuItem* vexaNewSubMenu(const char* text, vexaMenuItem* child, vexaMenuItem* next);
vexaMenuItem* vexaNewSeparator(vexaMenuItem* next);
vexaWidget* vexaInsertMenu(vexaForm* form, vexaMenuItem* first);
void vexaToggleMenuItem(vexaForm* form, int command, int disable);
int vexaProcessMenuBox(vexaForm* form, void* items, int column, int row, int popup_width);
void freemenu(vexaMenuItem* first);
vexaMenuItem* find_menu_command(vexaMenuItem* first, int command, int disable);
int set_neg(int value, int negative);
vexaListItem* vexaNewListItem(const char* text, int value, void* userdata);
vexaListItem* vexaNewListItemPro(const char* text, int value, void* userdata, int owner);
vexaListItem* vexaNewStringItem(const char* text, vexaListItem* next);
int vexaIsCheckedItem(vexaWidget* widget, int position);
void vexaSetCheckedItem(vexaWidget* widget, int position);
void vexaClearCheckedItem(vexaWidget* widget, int position);
int vexaSelectedItem(vexaWidget* widget);
void vexaFreeList(ListHead* items);
vexaListItem* vexaSetCurrentListItem(vexaWidget* widget, vexaListItem* item);

/* ---- Stock dialogs and form access ---- */
int vexaMessageBox(const char* title, const char* text, const char* buttons);
int vexaInputBox(const char* title, const char* label, char* buffer, const char* mask, int width,
                 int flags);
int vexaWaitWindow(const char* text, int wait_for_key);
/* Removes a shown wait window (puts back the cells under it); 1 when one was shown. */
int vexaRemoveWaitWindow(void);
vexaWidget* vexaGetWidget(vexaForm* form, const char* name);
void* vexaGetData(vexaForm* form, const char* name);
int vexaInputChanged(vexaWidget* widget);
vexaWidget* vexaSetOptions(vexaForm* form, const char* name, int flags, int on);
void vexaClearForm(vexaForm* form);

#ifdef __cplusplus
}
#endif

#endif
