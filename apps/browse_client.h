/* The browse grid over libvexa: the backend of the table client, whose table is an open
 * ClientTable. Callable from C. */
#ifndef VEXA_APPS_BROWSE_CLIENT_H
#define VEXA_APPS_BROWSE_CLIENT_H

#include "apps/browse.h"
#include "client/vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A grid over an open table (the operations over a ClientTable); null when there is none. */
vexaWidget* browse_create_client(const char* name, int column, int row, int width, int height,
                                 ClientTable* table, const char* hidden, int32_t flags);

#ifdef __cplusplus
}
#endif

#endif
