// The programs' error messages (see messages.h).
#include "apps/messages.h"

#include <cstdio>

#include "tui/vexawidget.h"
#include "util/vexaerr.h"

extern "C" {

void app_error_text(char* out, size_t size, const char* what, int32_t code) {
  if (!out || size == 0) return;
  // A null text from the registry drops both the space and the text, so a code with no registered
  // text shows as "<what>:<code>" alone.
  const char* said = vexaerr_text_of(code);
  std::snprintf(out, size, "%s:%d%s%s", what ? what : "", static_cast<int>(code), said ? " " : "",
                said ? said : "");
}

void app_error_message(const char* what, int32_t code) {
  // Messages longer than 159 characters are cut by snprintf in app_error_text.
  char text[160];
  app_error_text(text, sizeof text, what, code);
  vexaWaitWindow(text, 1);
}

}  // extern "C"
