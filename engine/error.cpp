// The sticky error state of an EngineSettings block, and its texts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/settings.h"
#include "util/vexaerr.h"

namespace {

// The subject is cleared first, so a call with null text leaves no earlier subject behind; a
// longer subject is truncated to the buffer.
void note(EngineSettings* settings, int system_errno, const char* text) {
  settings->error_errno = system_errno;
  settings->error_subject[0] = 0;
  if (text != nullptr)
    std::snprintf(settings->error_subject, sizeof settings->error_subject, "%s", text);
}

}  // namespace

ErrorCode engine_get_error(const EngineSettings* settings) {
  return settings == nullptr ? -1 : settings->error;
}

// Returns the code it replaced so the caller can put it back; errno fields and subject stay as
// they were.
ErrorCode engine_set_error(EngineSettings* settings, ErrorCode code) {
  if (settings == nullptr) return -1;
  const ErrorCode previous = settings->error;
  settings->error = code;
  return previous;
}

ErrorCode engine_error(EngineSettings* settings, ErrorCode code, const char* text) {
  // errno is captured before any call below can change it.
  const int cause = errno;
  if (settings != nullptr) {
    settings->last_errno = cause;
    settings->error = code;
    // note gets 0 here, so a plain engine error shows no system message; engine_system_error
    // stores its own captured errno after this call.
    note(settings, 0, text);
  }
  return code;
}

ErrorCode engine_system_error(EngineSettings* settings, ErrorCode code, const char* text) {
  const int cause = errno;
  engine_error(settings, code, text);
  if (settings != nullptr) settings->error_errno = cause;
  return code;
}

// Unlike engine_error, this keeps last_errno and records the captured errno with the subject.
ErrorCode engine_quiet_error(EngineSettings* settings, ErrorCode condition, const char* text) {
  const int cause = errno;
  if (settings != nullptr) {
    settings->error = condition;
    note(settings, cause, text);
  }
  return condition;
}

const char* engine_error_text(ErrorCode code) {
  // -1 only says "failed"; its row in the table belongs to the scripting layer.
  code = ch_error(code);
  // Non-negative codes and -1 get no text, so engine_error_describe shows "Error N" for them.
  if (code >= 0 || code == -1) return nullptr;
  return vexaerr_text_of(code);
}

const char* engine_error_describe(const EngineSettings* settings, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = 0;
  if (settings == nullptr || settings->error == 0) return buffer;
  const char* text = engine_error_text(settings->error);
  char number[32];
  if (text == nullptr) {
    std::snprintf(number, sizeof number, "Error %d", static_cast<int>(settings->error));
    text = number;
  }
  const char* subject = settings->error_subject;
  // With both an errno and a subject the form is "text (subject: system message)"; each missing
  // part drops out of the parentheses.
  if (settings->error_errno != 0 && subject[0] != 0)
    std::snprintf(buffer, size, "%s (%s: %s)", text, subject, std::strerror(settings->error_errno));
  else if (settings->error_errno != 0)
    std::snprintf(buffer, size, "%s (%s)", text, std::strerror(settings->error_errno));
  else if (subject[0] != 0)
    std::snprintf(buffer, size, "%s (%s)", text, subject);
  else
    std::snprintf(buffer, size, "%s", text);
  return buffer;
}

bool engine_failed(const EngineSettings* settings) {
  // A null settings block counts as failed; positive codes do not.
  return settings == nullptr || settings->error < 0;
}
