// The browse grid over the server's in-process API: the console's backend, whose table is
// an alias of the console's in-process session.
#pragma once

#include "apps/browse.h"

// A grid over the alias, opened in the session (or reused when it is open); null with
// vexaerrno set when the alias cannot be opened.
vexaWidget* browse_create_local(const char* name, int column, int row, int width, int height,
                                const char* alias, const char* hidden, int32_t flags);
