// Helpers shared by the table request handlers.
#include "server/session/table_request_util.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/cdx_index.h"
#include "server/base/log.h"
#include "server/ipc/shm.h"

#include "util/vexaerr.h"
#include "util/words.h"

bool disk_full_errno(int e) { return e == ENOSPC || e == EDQUOT; }

namespace {
const char* kind_name(int32_t kind) {
  return kind == SERVER_FLAG_LOG_FULL ? "transaction log" : "tables";
}
}  // namespace

void disk_full(int32_t kind, const char* what, const char* path, int err) {
  // The fetch_or returns the flags as they were, so only the first write of an episode, in any
  // process, finds the bit clear and logs; without the shared segment every failure logs.
  const int32_t before = shm.info ? __atomic_fetch_or(&shm.info->flags, kind, __ATOMIC_SEQ_CST) : 0;
  if (before & kind) return;
  log_printf(
      "Disk full: %s cannot write %s: %s, connection %d; further failures of the %s are not logged "
      "until "
      "space returns\n",
      what, path, std::strerror(err), conn.slot, kind_name(kind));
  log_flush();
}

void disk_room(int32_t kind) {
  // A plain load first spares every successful write a read-modify-write while no episode is on.
  if (!shm.info || !(__atomic_load_n(&shm.info->flags, __ATOMIC_RELAXED) & kind)) return;
  // Only the caller whose fetch_and actually cleared the bit logs, so the episode's end is logged
  // once.
  if (__atomic_fetch_and(&shm.info->flags, ~kind, __ATOMIC_SEQ_CST) & kind) {
    log_printf("Space returned: writes to the %s go through again, connection %d\n",
               kind_name(kind), conn.slot);
    log_flush();
  }
}

int32_t engine_failure_code(int result) {
  const ErrorCode recorded = engine_get_error(&conn.settings);
  // A write the file system had no room for says so: nothing of it was made.
  if ((recorded == ERR_WRITE || recorded == ERR_SET_LENGTH) &&
      disk_full_errno(conn.settings.error_errno))
    return ERR_DISK_FULL;
  // An error the engine recorded outranks the call's own result.
  if (recorded < 0) return recorded;
  if (result > 0) return ch_error(result);
  return result < 0 ? result : -1;
}

std::string trimmed_text(std::string text) {
  trim(text.data());
  // The copy through c_str ends at the first NUL in the buffer, so only the trimmed text is kept.
  return std::string(text.c_str());
}

std::string seek_key_text(const IndexTag* tag, std::string text) {
  // Example: "  560000 \r\n" keeps its leading blanks for a character tag (or no tag) and becomes
  // "  560000"; a numeric tag gets "560000".
  if (tag && tag_key_type(tag) != 'C') return trimmed_text(std::move(text));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}
