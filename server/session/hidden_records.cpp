// The one walk past hidden records (see hidden_records.h).
#include "server/session/hidden_records.h"

#include "engine/expr.h"
#include "engine/record.h"
#include "engine/table.h"
#include "proto/protocol.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"

namespace {

Table* handle_table_of(int h) {
  return (h > 0 && h < conn.max_tables && conn.tables) ? conn.tables[h] : nullptr;
}

// The option bits as the connection set them: its slot in the status segment, else its
// own image of the slot (before login, in-process connections without a slot).
int32_t connection_options() {
  if (shm.slot && conn.slot > 0 && conn.slot < shm.slots + TASK_SLOTS)
    return shm.slot[conn.slot].options;
  return conn.image.options;
}

}  // namespace

bool record_hidden(int handle, Table* table, const char* image) {
  if (!table) return false;
  const bool deleted = image ? image[0] != ' ' : table_deleted(table) != 0;
  if (deleted && (connection_options() & OPTION_SKIP_DELETED)) return true;
  Expr* filter =
      (conn.filters && handle > 0 && handle < conn.max_tables) ? conn.filters[handle] : nullptr;
  return filter && expr_eval_logical(filter) != 1;
}

int skip_hidden(int handle, int direction, const char* image, int* steps) {
  int moves = 0;
  int rc = 0;
  Table* t = handle_table_of(handle);
  while (t && table_recno(t) > 0 && !table_at_end(t) &&
         record_hidden(handle, t, moves == 0 ? image : nullptr)) {
    rc = table_skip(t, direction < 0 ? -1 : 1);
    moves++;
    if (rc != 0) break;
  }
  if (steps) *steps = moves;
  return rc;
}
