// Helpers shared by the table request handlers.
#include "server/session/table_request_util.h"

#include "util/vexaerr.h"
#include "util/words.h"

int32_t engine_failure_code(int result) {
  const ErrorCode recorded = engine_get_error(&conn.settings);
  if (recorded < 0) return recorded;
  if (result > 0) return ch_error(result);
  return result < 0 ? result : -1;
}

std::string trimmed_text(std::string text) {
  trim(text.data());
  return std::string(text.c_str());
}
