/* The browse grid over libvexa: the backend of the table client, whose table is an open
 * ClientTable. Callable from C. */
#ifndef VEXA_APPS_BROWSE_CLIENT_H
#define VEXA_APPS_BROWSE_CLIENT_H

#include "apps/browse.h"
#include "client/vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The operations over a ClientTable (passed as the grid's table). */
const BrowseBackend* browse_client_backend(void);
/* A grid over an open table; null when there is none. */
vexaWidget* browse_create_client(const char* name, int column, int row, int width, int height,
                                 ClientTable* table, const char* hidden, int32_t flags);

#ifdef __cplusplus
}
#endif

#endif
