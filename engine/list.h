// The engine's intrusive circular doubly linked list.
//
// Items are not owned by the list: each item starts with an EngineLink and the
// list only links and unlinks it. A zeroed EngineList is an empty list.
#pragma once

#include <cstdint>

struct EngineLink {
  EngineLink* next;
  EngineLink* prev;
};

struct EngineList {
  EngineLink* last;     // last item, null when empty; first item is last->next
  EngineLink* current;  // item the owner marks as selected; kept valid on removal only
  int32_t count;
};

void engine_list_add(EngineList* list, void* item);
void engine_list_add_after(EngineList* list, void* anchor, void* item);
void engine_list_add_before(EngineList* list, void* anchor, void* item);
void* engine_list_first(const EngineList* list);
void* engine_list_last(const EngineList* list);
// Null as argument gives the first (last) item; null after the last (before the first).
void* engine_list_next(const EngineList* list, const void* item);
void* engine_list_prev(const EngineList* list, const void* item);
void engine_list_remove(EngineList* list, void* item);
void* engine_list_pop(EngineList* list);
