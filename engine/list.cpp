/*
 * Links and unlinks caller-owned items in a circular ring. The list keeps only the last item,
 * whose next is the first, plus a count and the owner's selected item. Adding to an empty list
 * ignores the anchor. Walking stops at the last item instead of going round.
 */
#include "engine/list.h"

namespace {
EngineLink* as_link(void* item) { return static_cast<EngineLink*>(item); }

void make_only_item(EngineList* list, EngineLink* link) {
  // A single item points to itself both ways, which is how engine_list_remove spots the only item.
  link->next = link;
  link->prev = link;
  list->last = link;
  list->count = 1;
}

void link_after(EngineLink* anchor, EngineLink* link) {
  link->prev = anchor;
  link->next = anchor->next;
  // The successor's back pointer is set before anchor->next is overwritten; in the other order,
  // the successor would be lost.
  anchor->next->prev = link;
  anchor->next = link;
}
}  // namespace

void engine_list_add(EngineList* list, void* item) {
  engine_list_add_after(list, list->last, item);
}

void engine_list_add_after(EngineList* list, void* anchor, void* item) {
  EngineLink* link = as_link(item);
  if (list->last == nullptr) {
    make_only_item(list, link);
    return;
  }
  link_after(as_link(anchor), link);
  // Only adding after the last item moves last; adding before the first item leaves last alone,
  // which makes the new item first.
  if (anchor == list->last) list->last = link;
  list->count++;
}

void engine_list_add_before(EngineList* list, void* anchor, void* item) {
  EngineLink* link = as_link(item);
  if (list->last == nullptr) {
    make_only_item(list, link);
    return;
  }
  link_after(as_link(anchor)->prev, link);
  list->count++;
}

void* engine_list_first(const EngineList* list) {
  return list->last == nullptr ? nullptr : list->last->next;
}

void* engine_list_last(const EngineList* list) { return list->last; }

void* engine_list_next(const EngineList* list, const void* item) {
  if (item == nullptr) return engine_list_first(list);
  if (item == list->last) return nullptr;
  return static_cast<const EngineLink*>(item)->next;
}

void* engine_list_prev(const EngineList* list, const void* item) {
  if (item == nullptr) return list->last;
  if (item == engine_list_first(list)) return nullptr;
  return static_cast<const EngineLink*>(item)->prev;
}

void engine_list_remove(EngineList* list, void* item) {
  if (item == nullptr) return;
  EngineLink* link = as_link(item);
  const bool only = link->next == link;
  // The current item moves to the previous item. Removing the first item moves it to the last,
  // since the ring wraps; removing the only item clears it.
  if (list->current == link) list->current = only ? nullptr : link->prev;
  if (list->last == link) list->last = only ? nullptr : link->prev;
  if (!only) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
  }
  list->count--;
}

void* engine_list_pop(EngineList* list) {
  // Popping takes the last item; on an empty list this returns null because remove ignores null.
  EngineLink* last = list->last;
  engine_list_remove(list, last);
  return last;
}
