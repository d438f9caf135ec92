// Settings block: defaults, release and operations on the set of open tables.
#include <cstring>
#include <initializer_list>

#include "engine/table_impl.h"
#include "engine/cache.h"
#include "util/convert.h"
#include "util/words.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"

void settings_init(EngineSettings* s) {
  if (s == nullptr) return;
  // Every field not set below starts at 0, including error, the table list and the pools.
  std::memset(s, 0, sizeof(*s));
  s->dup_action = ENG_UNIQUE_SKIP;
  std::strcpy(s->date_picture, "MM/DD/YY");
  s->cache_block_size = 1024;
  s->sort_memory = 61440;
  s->sort_buffer_size = 4096;
  s->buffer_size = 16384;
  s->memo_block_size = 512;
  s->memo_expr_length = 1024;
  s->block_pool_more = 10;
  s->table_pool_more = 5;
  s->index_pool_more = 5;
  s->tag_pool_more = 10;
  s->table_pool_first = 5;
  s->block_pool_first = 10;
  s->index_pool_first = 5;
  s->tag_pool_first = 10;
  s->cache_memory = 0xF0000;
  s->open_production_index = 1;
  s->report_create = 1;
  s->report_expr = 1;
  s->report_field_name = 1;
  s->report_read = 1;
  s->report_open = 1;
  s->data_cache_mode = -1;
  s->safety = 1;
  s->report_skip = 1;
  s->report_tag_name = 1;
  s->lock_tries = -1;
  s->memo_lock_tries = ENG_MEMO_LOCK_TRIES;
  s->check_index_blocks = 1;
  s->mark_key_changes = 1;
  s->cache_mode = -1;
  // Comes after the memset, which would otherwise wipe what it sets.
  cache_settings_init(s);
}

// Pointers are nulled and sizes zeroed so nothing refers to freed memory afterwards. Returns the
// error left after the tables are closed.
ErrorCode settings_release(EngineSettings* s) {
  if (s == nullptr) return -1;
  cache_stop(s);
  settings_close_all(s);
  for (MemPool** slot : {&s->index_pool, &s->table_pool, &s->tag_pool, &s->calc_pool}) {
    pool_release(*slot);
    *slot = nullptr;
  }
  mem_free(s->value_stack);
  s->value_stack = nullptr;
  s->value_stack_size = 0;
  mem_free(s->field_text_buffer);
  s->field_text_buffer = nullptr;
  s->field_text_size = 0;
  mem_free(s->compile_buffer);
  s->compile_buffer = nullptr;
  s->compile_buffer_size = 0;
  return s->error;
}

int settings_close_all(EngineSettings* s) {
  if (s == nullptr) return -1;
  int result = 0;
  void* next = list_first(&s->tables);
  while (next != nullptr) {
    auto* table = static_cast<Table*>(next);
    // The next table is taken before the close, so the walk does not rely on the closed table's
    // links.
    next = list_next(&s->tables, table);
    if (table_close(table) < 0) result = -1;
  }
  // Keeps closing after a failure; -1 when any close failed or an error is pending.
  return s->error < 0 ? -1 : result;
}

// Commits every open table even after a failure and returns the last nonzero result, or 0.
int settings_commit_all(EngineSettings* s) {
  if (s == nullptr) return -1;
  int result = 0;
  for (void* p = list_first(&s->tables); p != nullptr; p = list_next(&s->tables, p)) {
    const int r = table_commit(static_cast<Table*>(p));
    if (r != 0) result = r;
  }
  return result;
}

Table* table_by_alias(EngineSettings* s, const char* alias) {
  if (s == nullptr || alias == nullptr) return nullptr;
  char wanted[12];
  // The alias is cut to fit 12 bytes and lowercased, then compared exactly, so only stored aliases
  // in lower case match; the first match in open order wins.
  bounded_copy(wanted, alias, sizeof wanted);
  ascii_lower(wanted);
  for (void* p = list_first(&s->tables); p != nullptr; p = list_next(&s->tables, p)) {
    auto* table = static_cast<Table*>(p);
    if (std::strcmp(table->alias, wanted) == 0) return table;
  }
  return nullptr;
}
