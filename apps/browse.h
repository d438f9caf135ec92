/* The browse grid: a toolkit widget (kind 99) that shows the records of one table as a
 * scrolling page of rows under a header line of field names, and lets the user move,
 * search, locate, choose a tag, append, delete, undelete and change records.
 *
 * The grid never talks to a library itself: it works through a BrowseBackend, a table of
 * operations over an opaque table. The console binds it to the in-process server API by
 * alias, the table client to a ClientTable of libvexa (browse_client.h), and the tests to
 * an in-memory table. Each binding hands the grid its field list in host order.
 *
 * Results: every backend operation that does not return a count, a flag or a number
 * returns 0 for success, a negative error code, or a positive engine condition; the grid
 * treats only 0 as success. Callable from C. */
#ifndef VEXA_APPS_BROWSE_H
#define VEXA_APPS_BROWSE_H

#include <stddef.h>
#include <stdint.h>

#include "proto/protocol.h" /* TagSpec */
#include "tui/vexawidget.h"
#include "util/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fields a grid can show: the field numbers 1..255 of a table. */
#define BROWSE_MAX_FIELDS 255
/* Characters of a tag name, of the type-ahead text and of the change form's value. */
#define BROWSE_TAG_LEN 15
#define BROWSE_SEARCH_LEN 80
#define BROWSE_VALUE_LEN 128

/* One field as the grid sees it; numbers in host order whatever the binding's source. */
typedef struct BrowseField {
  char name[16]; /* NUL-terminated */
  char type;     /* 'C', 'N', 'F', 'D', 'L', 'M', ... */
  uint8_t decimals;
  uint16_t length;
} BrowseField;

typedef struct BrowseBackend {
  int32_t (*field_count)(void* table);
  int (*deleted)(void* table); /* 1 when marked deleted */
  int32_t (*go)(void* table, int32_t recno);
  int32_t (*skip)(void* table, const char* tag, int32_t count);
  int32_t (*top)(void* table, const char* tag);
  int32_t (*bottom)(void* table, const char* tag);
  int32_t (*reccount)(void* table); /* the count */
  int32_t (*seek)(void* table, const char* tag, const char* key);
  int32_t (*remove)(void* table); /* delete mark */
  int32_t (*recall)(void* table);
  int32_t (*append)(void* table);
  int32_t (*update)(void* table);
  int32_t (*blank)(void* table);
  int32_t (*locate_first)(void* table, const char* tag, const char* start, const char* end,
                          const char* expression);
  int32_t (*locate_next)(void* table, const char* tag, const char* end, const char* expression);
  int32_t (*recno)(void* table);           /* the record number */
  int32_t (*tag_count)(void* table);       /* the count */
  const TagSpec* (*tag_list)(void* table); /* tag_count entries or null */
  /* Fills at most max entries; returns the number of fields or a negative code. */
  int32_t (*field_list)(void* table, BrowseField* out, int32_t max);
  int32_t (*field_number)(void* table, const char* name); /* 1-based, 0 unknown */
  /* The stored bytes of field n (1-based) of the current record, exactly its length;
   * returns the length written (at most size - 1, NUL added) or a negative code. */
  int32_t (*field_text)(void* table, int32_t n, char* out, int32_t size);
  /* The value of a named field of the current record as text (as field_text). */
  int32_t (*field_value)(void* table, const char* name, char* out, int32_t size);
  /* Puts the text into the named field of the record buffer; nothing is written. */
  int32_t (*replace)(void* table, const char* name, const char* text);
  /* Locks the current record for this connection (0, or the code of the refusal: another
   * connection holds it) and gives the lock back; the change form holds it from its look
   * at the stored record until its write is done. */
  int32_t (*lock_record)(void* table);
  void (*unlock_record)(void* table);
} BrowseBackend;

typedef struct BrowseState BrowseState;
typedef void (*BrowseRowFormatter)(vexaWidget* grid, char* row);
typedef void (*BrowseHeaderFormatter)(vexaWidget* grid);
typedef const char* (*BrowseHeaderName)(const BrowseField* field);

struct BrowseState {
  int32_t top;     /* record of the first row (1 at start; 0 = none) */
  int32_t hscroll; /* horizontal offset of the header and the rows */
  char alias[16];  /* the table's alias */
  uint8_t changed; /* a field of the current record was replaced, not yet written */
  char* header;    /* rowwidth + 1 bytes */
  void* table;     /* the binding's table */
  const BrowseBackend* backend;
  int32_t rowwidth; /* record length + number of fields + 1 */
  int32_t flags;    /* BROWSE_* option set */
  BrowseRowFormatter format_row;
  BrowseHeaderFormatter format_header; /* null while the header is off */
  BrowseHeaderName header_name;
  char tag[BROWSE_TAG_LEN + 1];       /* empty = natural order */
  char search[BROWSE_SEARCH_LEN + 1]; /* type-ahead text */
  int32_t search_recno;
  uint8_t hidden[BROWSE_MAX_FIELDS + 1]; /* by field number, 1 = left out */
  int32_t nfields;
  BrowseField fields[BROWSE_MAX_FIELDS];
  ListHead dialog_items;            /* items of the change-record and select-tag forms */
  char value[BROWSE_VALUE_LEN + 1]; /* the change form's value field */
  char value_field[16];             /* the field the value belongs to */
  char value_type;
};

/* Option flags. */
enum {
  BROWSE_SEARCH = 0x8000,    /* Ctrl-S */
  BROWSE_INSERT = 0x10000,   /* INS */
  BROWSE_DELETE = 0x20000,   /* DEL */
  BROWSE_UNDELETE = 0x40000, /* Ctrl-R */
  BROWSE_LOCATE = 0x80000,   /* Ctrl-L */
  BROWSE_TAGS = 0x100000,    /* Ctrl-T */
  BROWSE_CHANGE = 0x200000,  /* ENTER opens the change-record form */
  BROWSE_GOTO = 0x400000,    /* Ctrl-G */
  BROWSE_NO_HEADER = 0x800000,
  BROWSE_TYPEAHEAD = 0x1000000,
  BROWSE_DEFAULT = 0x17F8000 /* every key, header shown, type-ahead on */
};

/* Creates the grid over an open table of the backend; null when there is no table or no
 * memory. `hidden` is a comma-separated list of field names to leave out (or null). */
vexaWidget* browse_create(const char* name, int column, int row, int width, int height,
                          const BrowseBackend* backend, void* table, const char* alias,
                          const char* hidden, int32_t flags);
BrowseState* browse_state(vexaWidget* grid);
void browse_hide_fields(vexaWidget* grid, const char* list);
/* Mode 0: the current row is the first, 1: the last, -1: the row of the record that was
 * current (else the first). 0, or -2 when there is no page to build (no table, top 0),
 * or the go's error (the old rows stay). */
int32_t browse_refill(vexaWidget* grid, int mode);
void browse_set_top(vexaWidget* grid, int32_t recno);
void browse_event_proc(vexaWidget* grid, vexaEvent* event);
/* The two dialogs; the caller runs them with vexaExecForm and destroys them. */
vexaForm* change_record_form(vexaWidget* grid);
vexaForm* select_tag_form(vexaWidget* grid);
/* Runs the Locate form. */
void browse_locate(vexaWidget* grid);

/* Further operations: install a formatter (1 header, 2 row, 3 header name), set the tag
 * (at most 15 characters, null clears), the current row's record, the row width. */
void browse_set_formatter(vexaWidget* grid, int which, void* routine);
void browse_set_tag(vexaWidget* grid, const char* tag);
int32_t browse_current_recno(vexaWidget* grid);
int32_t browse_row_width(vexaWidget* grid);
/* Rebuilds the current row from the record the backend holds. */
void browse_rebuild_row(vexaWidget* grid);

/* Runs the "Call result" form modally over the rows of a stored procedure's result (one
 * row per result item: its text, the value its record number); long rows scroll sideways.
 * The rows stay the caller's. */
void browse_show_call_result(ListHead* rows);

/* The first "|"-separated word of the current row of the form's "list" widget (an alias
 * picker's row), trimmed, into alias[size]; 1, or 0 when there is no row or it is empty. */
int browse_list_choice(vexaForm* form, char* alias, size_t size);

/* Shows a message of the grid and waits for a key; vexaWaitWindow(text, 1) unless a
 * program (or a test) installs another routine. */
extern void (*browse_message)(const char* text);

#ifdef __cplusplus
}
#endif

#endif
