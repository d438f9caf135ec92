/* The table designer: the form in which the user lists the fields and index tags of a
 * new table, with its field and tag forms, and the step that turns the rows into the
 * FieldSpec and TagSpec arrays of a create request. The program that uses it installs
 * the routine that creates the table (the console through the in-process API, the table
 * client through libvexa). Callable from C. */
#ifndef VEXA_APPS_DESIGNER_H
#define VEXA_APPS_DESIGNER_H

#include <stddef.h>
#include <stdint.h>

#include "proto/protocol.h" /* FieldSpec, TagSpec */
#include "tui/vexawidget.h"
#include "util/list.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DESIGNER_ADD = 1014,
  DESIGNER_UPDATE = 1015,
  DESIGNER_CREATE = 1013,
  DESIGNER_MODIFY = 1016
};

/* Creates the table `name`; 0 or a negative error code. */
typedef int32_t (*DesignerCreate)(const char* name, const FieldSpec* fields, const TagSpec* tags);

/* Rebuilds the open table with handle *table from the rows (the console's Modify
 * structure); 0 or an error code, the messages shown by the routine. *table becomes the
 * handle the form holds afterwards: 0 after a rebuild, the same handle after a refusal
 * that changed nothing, a new exclusive handle (or 0) when the table had to be closed. */
typedef int32_t (*DesignerModify)(int32_t* table);
/* Gives back the table a Modify form holds when the form goes without a rebuild. */
typedef void (*DesignerRelease)(int32_t table);

/* The field rows and tag rows the designer form shows, the five field types, and the
 * change marks (added, removed, changed). */
extern ListHead designer_fields;
extern ListHead designer_tags;
extern ListHead designer_types;
extern uint8_t designer_marks[3];

/* Builds the field types the designer offers (the named rows of util/field_type.h:
 * "Character" 'C', "Numeric" 'N', "Date" 'D', "Memo" 'M', "Logic" 'L') once. */
void designer_build_types(void);
/* The create routine and the failure text ("Cannot create table:%d.Press any key" or,
 * with the table's name, "Cannot create table %s:%d.Press any key"). */
void designer_set_create(DesignerCreate create, int name_in_message);
/* The routines behind the Modify form's button and its end. */
void designer_set_modify(DesignerModify modify, DesignerRelease release);
/* The designer form titled `title` with the button "Create" (or "Modify"); both row lists
 * are kept as they are. A Modify form carries the table's handle in its user data. */
vexaForm* designer_form(const char* title, int modify);
/* The table client's Create: asks for the name, empties the rows and builds the form;
 * null after Ctrl-X. */
vexaForm* client_create_form(void);
/* The callback of the designer form and of its field and tag forms. */
void designer_form_proc(vexaForm* form, vexaEvent* event);
/* The arrays of the rows, each ended by a zero entry (tags: null without tag rows);
 * release them with designer_free_specs. 0, or a negative code for a row the server
 * could not take (a length outside 1..255). */
int32_t designer_specs(FieldSpec** fields, TagSpec** tags);
void designer_free_specs(FieldSpec* fields, TagSpec* tags);
/* The n-th "|"-separated word of a row (from 1), trimmed, cut to size - 1 bytes. */
void designer_row_word(const char* text, int n, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
