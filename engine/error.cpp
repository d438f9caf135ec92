// The sticky error state of an EngineSettings block.
#include <cerrno>
#include <cstdlib>

#include "engine/settings.h"

int last_errno = 0;

ErrorCode engine_get_error(const EngineSettings* settings) {
  return settings == nullptr ? -1 : settings->error;
}

ErrorCode engine_set_error(EngineSettings* settings, ErrorCode code) {
  if (settings == nullptr) return -1;
  const ErrorCode previous = settings->error;
  settings->error = code;
  return previous;
}

ErrorCode engine_error(EngineSettings* settings, ErrorCode code, const char* /*text*/) {
  last_errno = errno;
  if (settings != nullptr) settings->error = code;
  return code;
}

ErrorCode engine_error_full(EngineSettings* settings, ErrorCode code, const char* text1,
                            const char* /*text2*/, const char* /*text3*/) {
  return engine_error(settings, code, text1);
}

const char* engine_error_text(ErrorCode /*code*/) { return nullptr; }

void engine_exit(EngineSettings* settings) {
  std::exit(settings == nullptr ? 0 : settings->error);
}

bool engine_failed(const EngineSettings* settings) {
  return settings == nullptr || settings->error < 0;
}
