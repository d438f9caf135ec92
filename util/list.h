/* The one intrusive circular doubly linked list: the engine (tables, pools, index files,
 * cache), the server, the client library, the toolkit and the programs use it.
 *
 * Every record kept in a list starts with a ListNode; the owner allocates each node as
 * one block with vexaAlloc. A zero-filled ListHead is an empty list. */
#ifndef VEXA_UTIL_LIST_H
#define VEXA_UTIL_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListNode {
  struct ListNode* next; /* circular: the last node's next is the first node */
  struct ListNode* prev; /* circular: the first node's prev is the last node */
  int32_t no;            /* sequence number, written only by list_set_no */
} ListNode;

typedef struct ListHead {
  ListNode* last;    /* last node, null when the list is empty */
  ListNode* current; /* owner's current node; list_remove keeps it valid */
  int32_t count;     /* number of nodes reachable from last */
} ListHead;

/* The node arguments are void * so that callers pass their own records, whose first
 * member is a ListNode, without casts. list_next and list_prev take null for "before the
 * first" / "after the last" and give null past the end. The list links nodes only: who
 * allocates them frees them (list_free is for nodes allocated with vexaAlloc). */
ListHead* list_add(ListHead* head, void* node);
ListHead* list_add_after(ListHead* head, void* anchor, void* node);
void list_add_before(ListHead* head, void* anchor, void* node);
void* list_first(const ListHead* head);
void* list_last(const ListHead* head);
void* list_next(const ListHead* head, const void* node);
void* list_prev(const ListHead* head, const void* node);
void list_remove(ListHead* head, void* node);
void* list_pop(ListHead* head);
int list_seek(const ListHead* head, const void* node);
void list_set_no(ListHead* head);
/* Pops every node, releases it with vexaFree and zero-fills the head. */
void list_free(ListHead* head);

#ifdef __cplusplus
}
#endif

#endif
