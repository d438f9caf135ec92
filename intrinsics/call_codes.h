// What a table call of a script leaves in vexaerrno when the script named an alias its
// connection cannot open or a field its table does not have. Scripts run in the server
// (its "vexa" table: rules, procedures, tasks, the console, vexadcgi) and in vexacgi (its
// "vexa_cgi" table over the client library); the calls are different functions on each
// side and give these codes from this one table, so a page runs unchanged in both
// gateways. cgi/tests/test_gateways.cpp runs every line through both.
//
// One line per call: its S-Lang name, the code when its alias cannot be opened, the code
// when its field is unknown. Two entries stand for rules rather than codes:
// CALL_OPEN_REFUSAL is the code the alias's OPEN was refused with, CALL_KEEPS_ERRNO
// leaves vexaerrno as the script's last call left it (a value read gives "", 0 or 0.0).
// Without a connection every call gives -1030 "Not connected", and through a handle whose
// alias another connection moved the moved code (-1081, -1082), whatever its line says.
#pragma once

#include <cstdint>
#include <cstring>

#include "util/vexaerr_codes.h"

constexpr int32_t CALL_OPEN_REFUSAL = 1;
constexpr int32_t CALL_KEEPS_ERRNO = 2;
constexpr int32_t CALL_NAMES_NO_FIELD = 3;

#define VEXA_CALL_CODES(X)                                                       \
  X("vexaGo", CALL_OPEN_REFUSAL, CALL_NAMES_NO_FIELD)                            \
  X("vexaSkip", CALL_OPEN_REFUSAL, CALL_NAMES_NO_FIELD)                          \
  X("vexaTop", CALL_OPEN_REFUSAL, CALL_NAMES_NO_FIELD)                           \
  X("vexaBottom", CALL_OPEN_REFUSAL, CALL_NAMES_NO_FIELD)                        \
  X("vexaSeek", CALL_OPEN_REFUSAL, CALL_NAMES_NO_FIELD)                          \
  X("vexaRecno", CALL_OPEN_REFUSAL, CALL_NAMES_NO_FIELD)                         \
  X("vexaReccount", ERR_PARAMETER, CALL_NAMES_NO_FIELD)                          \
  X("vexaDeleted", ERR_NOT_OPEN, CALL_NAMES_NO_FIELD)                            \
  X("vexaDelete", ERR_PARAMETER, CALL_NAMES_NO_FIELD)                            \
  X("vexaRecall", ERR_PARAMETER, CALL_NAMES_NO_FIELD)                            \
  X("vexaAppend", ERR_PARAMETER, CALL_NAMES_NO_FIELD)                            \
  X("vexaUpdate", ERR_PARAMETER, CALL_NAMES_NO_FIELD)                            \
  X("vexaBlank", ERR_NOT_OPEN, CALL_NAMES_NO_FIELD)                              \
  X("vexaRecord2Result", ERR_NOT_OPEN, CALL_NAMES_NO_FIELD)                      \
  X("vexaStr", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO)                              \
  X("vexaValue", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO)                            \
  X("vexaLong", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO)                             \
  X("vexaLongValue", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO)                        \
  X("vexaDouble", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO)                           \
  X("vexaDoubleValue", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO)                      \
  X("vexaEmpty", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO)                            \
  X("vexaReplace", CALL_OPEN_REFUSAL, ERR_FIELD_NAME)                            \
  X("vexaReplaceLong", CALL_OPEN_REFUSAL, ERR_FIELD_NAME)                        \
  X("vexaReplaceDouble", CALL_OPEN_REFUSAL, ERR_FIELD_NAME)

struct CallCodes {
  const char* name;
  int32_t unopened;       // the alias cannot be opened
  int32_t unknown_field;  // the field is not the table's
};

#define VEXA_CALL_CODES_ROW(name, unopened, unknown_field) CallCodes{name, unopened, unknown_field},
inline constexpr CallCodes kCallCodes[] = {VEXA_CALL_CODES(VEXA_CALL_CODES_ROW)};
#undef VEXA_CALL_CODES_ROW

// The line of a call by its S-Lang name (one that the table does not list keeps the OPEN's
// refusal and vexaerrno for an unknown field).
inline const CallCodes& call_codes(const char* name) {
  static constexpr CallCodes unlisted{"", CALL_OPEN_REFUSAL, CALL_KEEPS_ERRNO};
  for (const CallCodes& c : kCallCodes)
    if (name && std::strcmp(c.name, name) == 0) return c;
  return unlisted;
}

// What the call leaves when its alias's OPEN was refused with `open_refusal`.
inline int32_t call_unopened_code(const CallCodes& c, int32_t open_refusal) {
  if (open_refusal == ERR_NOT_CONNECTED || open_refusal == ERR_HANDLE_MOVED ||
      open_refusal == ERR_TABLE_DROPPED || c.unopened == CALL_OPEN_REFUSAL)
    return open_refusal;
  return c.unopened;
}

// What the call leaves for an unknown field, with `before` what vexaerrno held before it.
inline int32_t call_unknown_field_code(const CallCodes& c, int32_t before) {
  return c.unknown_field == CALL_KEEPS_ERRNO || c.unknown_field == CALL_NAMES_NO_FIELD
             ? before
             : c.unknown_field;
}
