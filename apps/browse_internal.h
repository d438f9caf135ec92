// Routines the grid's files share (not part of the grid's interface).
#ifndef VEXA_APPS_BROWSE_INTERNAL_H
#define VEXA_APPS_BROWSE_INTERNAL_H

#include "apps/browse.h"

namespace browse {

// A new row for the record the backend holds (value = its record number), or null.
vexaListItem* make_row(vexaWidget* grid);
void paint(vexaWidget* grid);
void destroy_grid(vexaWidget* grid);
// Shows a message and waits for a key.
void message(const char* text);
// Shows "what:code text" with the code's registered text (app_error_text) and waits for
// a key.
void error_message(const char* what, int32_t code);
// Runs the change-record form over the current row's record; an edit that was not
// written is dropped by reading the record again.
void run_change(vexaWidget* grid);
// Runs the select-tag form.
void run_select_tag(vexaWidget* grid);
// Reads the current row's record again and rebuilds its row; clears `changed`.
void reread_current(vexaWidget* grid);

}  // namespace browse

#endif
