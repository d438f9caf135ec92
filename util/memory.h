/* Zeroed allocation shared by every user of the utilities. */
#ifndef VEXA_UTIL_MEMORY_H
#define VEXA_UTIL_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block of size bytes, all zero; null when memory is exhausted. */
void* vexaAlloc(size_t size);
/* Releases a block from vexaAlloc; null is allowed. */
void vexaFree(void* block);
/* A zero-terminated copy of text in a block from vexaAlloc (release it with vexaFree);
   null for null text or when memory is exhausted. */
char* vexaCopyText(const char* text);

#ifdef __cplusplus
}
#endif

#endif
