// Error texts and the log line.
#include "intrinsics/rows_internal.h"
#include "util/vexaerr.h"

namespace shared_rows_detail {

namespace {

// A null code reads as code 0, and the returned text stays valid only until the next row gives
// text.
char* err_text(int* code) {
  enter(nullptr, 0);
  return give(vexaErr_Text(code ? *code : 0));
}

// A null text or an unset log hook logs nothing.
void log_text(char* text) {
  enter("vexaLog", 0);
  if (text && hooks().log) hooks().log(text);
}

}  // namespace

std::vector<SLang_Intrin_Fun_Type> message_rows() {
  return {
      MAKE_INTRINSIC_1("vexaErr_Text", err_text, SLANG_STRING_TYPE, SLANG_INT_TYPE),
      MAKE_INTRINSIC_1("vexaLog", log_text, SLANG_VOID_TYPE, SLANG_STRING_TYPE),
  };
}

}  // namespace shared_rows_detail
