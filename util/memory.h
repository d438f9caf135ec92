/* Zeroed allocation shared by every user of the utilities. */
#ifndef VEXA_UTIL_MEMORY_H
#define VEXA_UTIL_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block of size bytes, all zero; null when memory is exhausted. */
void *vexaAlloc(size_t size);
/* Releases a block from vexaAlloc; null is allowed. */
void vexaFree(void *block);

#ifdef __cplusplus
}
#endif

#endif
