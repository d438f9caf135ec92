/*
 * Keeps records on a circular doubly linked ring reached through the head's last pointer, so the
 * first node is last->next and both ends cost one step. Walks stop at the ends by comparing
 * against first and last, not by null links; list_free empties the ring through list_pop and
 * vexaFree.
 */
#include "util/list.h"

#include "util/memory.h"

namespace {

ListNode* as_node(void* p) { return static_cast<ListNode*>(p); }

// Links node between a and b (a->next == b before the call).
void link_between(ListNode* a, ListNode* node, ListNode* b) {
  node->prev = a;
  node->next = b;
  a->next = node;
  b->prev = node;
}

// Into an empty list the node links to itself and becomes last; returns whether it did.
bool add_to_empty(ListHead* head, ListNode* node) {
  if (head->last != nullptr) return false;
  node->next = node;
  node->prev = node;
  head->last = node;
  head->count = 1;
  return true;
}

}  // namespace

extern "C" {

ListHead* list_add(ListHead* head, void* node) { return list_add_after(head, head->last, node); }

ListHead* list_add_after(ListHead* head, void* anchor_p, void* node_p) {
  ListNode* node = as_node(node_p);
  // add_to_empty handles the first insertion, since a one-node ring links to itself and has no
  // neighbours to splice between; a null node changes nothing.
  if (node == nullptr || add_to_empty(head, node)) return head;
  // A missing anchor appends, so that a stale "current" never breaks the chain.
  ListNode* anchor = anchor_p ? as_node(anchor_p) : head->last;
  link_between(anchor, node, anchor->next);
  // Appending after the last node makes the new node the end; after any other anchor, last stays.
  if (anchor == head->last) head->last = node;
  head->count++;
  return head;
}

void list_add_before(ListHead* head, void* anchor_p, void* node_p) {
  ListNode* node = as_node(node_p);
  if (node == nullptr || add_to_empty(head, node)) return;
  // A missing anchor inserts before the first node.
  ListNode* anchor = anchor_p ? as_node(anchor_p) : head->last->next;
  // last is never moved here: inserting before the first node makes the new node first, because
  // last->next now points to it.
  link_between(anchor->prev, node, anchor);
  head->count++;
}

void* list_first(const ListHead* head) { return head->last ? head->last->next : nullptr; }

void* list_last(const ListHead* head) { return head->last; }

void* list_next(const ListHead* head, const void* node) {
  if (node == nullptr) return list_first(head);
  if (node == head->last) return nullptr;
  return static_cast<const ListNode*>(node)->next;
}

void* list_prev(const ListHead* head, const void* node) {
  if (node == nullptr) return head->last;
  if (node == list_first(head)) return nullptr;
  return static_cast<const ListNode*>(node)->prev;
}

void list_remove(ListHead* head, void* node_p) {
  ListNode* node = as_node(node_p);
  if (node == nullptr) return;
  const bool only = node->next == node;
  // current and last fall back to the removed node's predecessor, or to null when the node was
  // alone.
  if (head->current == node) head->current = only ? nullptr : node->prev;
  if (head->last == node) head->last = only ? nullptr : node->prev;
  if (!only) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
  head->count--;
}

// On an empty list last is null, list_remove returns at once and null comes back, which ends
// list_free's loop.
void* list_pop(ListHead* head) {
  ListNode* node = head->last;
  list_remove(head, node);
  return node;
}

int list_seek(const ListHead* head, const void* node) {
  for (void* p = list_next(head, nullptr); p != nullptr; p = list_next(head, p))
    if (p == node) return 1;
  return 0;
}

void list_set_no(ListHead* head) {
  if (head == nullptr) return;
  int32_t no = 0;
  for (void* p = list_next(head, nullptr); p != nullptr; p = list_next(head, p))
    as_node(p)->no = ++no;
}

void list_free(ListHead* head) {
  while (void* node = list_pop(head)) vexaFree(node);
  *head = ListHead{};
}

}  // extern "C"
