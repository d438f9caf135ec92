// Error texts, command names and the conversion of engine conditions.
#include "util/vexaerr.h"

#include "util/convert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
// vexaErr_Text reads this global on every call; none of the shown functions reset it.
int32_t vexa_procedure = 0;
}

namespace {

// A null text marks an operation whose call name is empty, which is reported as internal.
struct CommandName {
  int32_t code;
  const char* text;
};

// Names of the client calls whose failures are reported: the commands', then the
// operations' (VEXA_OPERATION_LIST, "; " before and a blank after the call). The
// register-event name has no trailing blank.
constexpr CommandName command_names[] = {{2, "; vexaOpen "},
                                         {4, "; vexaSeek "},
                                         {5, "; vexaGoto "},
                                         {6, "; vexaAppend "},
                                         {7, "; vexaUpdate "},
                                         {8, "; vexaSkip "},
                                         {9, "; vexaLock "},
                                         {12, "; vexaConnect "},
                                         {15, "; vexaCreate "},
                                         {16, "; vexaDelete "},
                                         {17, "; vexaRecall "},
                                         {27, "; vexaCommit "},
                                         {29, "; vexaCall "},
                                         {30, "; vexaTop "},
                                         {31, "; vexaBottom "},
                                         {35, "; vexaAliasList "},
                                         {36, "; vexaDrop "},
                                         {38, "; vexaReccount "},
                                         {48, "; vexaPosition "},
                                         {49, "; vexaPosition_set "},
                                         {50, "; vexaExchange "},
                                         {51, "; vexaSetMemo "},
                                         {52, "; vexaGetMemo "},
                                         {57, "; vexaLocateFirst "},
                                         {58, "; vexaLocate "},
                                         {529, "; vexaUnlock "},
                                         {533, "; vexaClose "},
                                         {539, "; vexaRegisterEvent"},
                                         {540, "; vexaRaiseEvent "},
                                         {541, "; vexaCreateAliasDef "},
                                         {542, "; vexaSetOnOff "},
#define OPERATION_NAME(code, name, call) {code, sizeof(call) > 1 ? "; " call " " : nullptr},
                                         VEXA_OPERATION_LIST(OPERATION_NAME)
#undef OPERATION_NAME
};

// Linear search; a row with a null text is skipped, so such codes, and codes with no row at all,
// get "; Internal ".
const char* command_name(int32_t code) {
  for (const CommandName& c : command_names)
    if (c.code == code && c.text) return c.text;
  return "; Internal ";
}

// One extra byte beyond the visible text keeps room for the NUL.
char errmsg[VEXA_ERRMSG_LEN + 1];

}  // namespace

extern "C" {

char* vexaCatProc_n(int32_t code, char* text, size_t size) {
  if (text == nullptr || size == 0) return text;
  // strnlen stops at size - 1, so used never exceeds size - 1 and room cannot wrap below zero.
  // Example: size 10 with text "x" gives used 1 and room 8, so "; vexaOpen " is cut to "; vexaOp"
  // and the NUL goes to index 9.
  const size_t used = strnlen(text, size - 1);
  const char* name = command_name(code);
  const size_t room = size - 1 - used;
  const size_t n = std::min(std::strlen(name), room);
  std::memcpy(text + used, name, n);
  text[used + n] = '\0';
  return text;
}

// No bound: the caller must leave room for the longest name plus the NUL.
char* vexaCatProc(int32_t code, char* text) {
  if (text == nullptr) return text;
  return std::strcat(text, command_name(code));
}

const char* vexaerr_text_of(int32_t code) {
  // Code 0 is answered from row 0 directly, because row 0 stores -1 as its code.
  if (code == 0) return vexaerr_data[0].text;
  // Row 0 is skipped: -1 has its own row further down. The last row of a code wins.
  const char* text = nullptr;
  // The scan runs to the null-text sentinel, and a later row with the same code replaces an
  // earlier one.
  for (const ErrorTextEntry* row = vexaerr_data + 1; row->text != nullptr; row++)
    if (row->code == code) text = row->text;
  return text;
}

const char* vexaErr_Text(int32_t code) {
  // The whole buffer is cleared, so whatever is written next is NUL-terminated and no text from an
  // earlier call is left behind.
  std::memset(errmsg, 0, sizeof errmsg);
  const char* text = vexaerr_text_of(code);
  // Code 0 returns "No error" early, so no command name is appended to it.
  if (code == 0) {
    std::strcpy(errmsg, text);
    return errmsg;
  }
  // snprintf keeps a table text within the 81-byte buffer.
  if (text != nullptr)
    std::snprintf(errmsg, sizeof errmsg, "%s", text);
  else
    vexaltoa(code, errmsg, 10);
  // The bounded append keeps the text plus the name within 80 visible characters.
  if (vexa_procedure != 0) vexaCatProc_n(vexa_procedure, errmsg, sizeof errmsg);
  return errmsg;
}

// Maps each reportable engine condition to its negative code; every other value is returned as it
// is.
int32_t ch_error(int32_t result) {
  switch (result) {
    case ENG_EOF:
      return ERR_EOF;
    case ENG_BOF:
      return ERR_BOF;
    case ENG_NOT_READ:
      return ERR_NO_RECORD;
    case ENG_LOCKED:
      return ERR_LOCKED;
    case ENG_CREATE_QUIET:
      return ERR_CREATE_FILE;
    case ENG_OPEN_QUIET:
      return ERR_OPEN_FILE;
    case ENG_NO_TAG:
      return ERR_NO_TAG;
    case ENG_UNIQUE_REJECT:
      return ERR_DUPLICATE_KEY;
    default:
      return result;
  }
}

}  // extern "C"
