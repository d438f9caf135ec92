// vexacgi: the gateway that works on tables through the client library on a connection
// to vexad. VEXACGITIMEOUT bounds, in seconds, how long a request waits for the server
// (default 60): a silent server makes the call fail with -1009.
#include <cstdio>
#include <cstdlib>

#include "cgi/cgi_intrinsics.h"
#include "cgi/cgi_log.h"
#include "cgi/cgi_main.h"
#include "cgi/vexacgi_rows.h"
#include "client/vexa.h"

namespace {

constexpr int DEFAULT_TIMEOUT_SECONDS = 60;

bool setup() {
  if (SLang_init_slang() != 0 || SLang_init_stdio() != 0 || SLang_init_slmath() != 0) return false;
  return register_vexacgi_rows() == 0;
}

int level() { return 0; }  // nothing in vexacgi raises the client library's log level

void log_line(const char* text) { cgi_log_write(text); }

void end() {
  end_gateway_connection();
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int timeout = DEFAULT_TIMEOUT_SECONDS;
  if (const char* t = std::getenv("VEXACGITIMEOUT"); t && std::atoi(t) > 0) timeout = std::atoi(t);
  vexaWaitTimeout(timeout);
  vexaReplyTimeout(timeout);
  cgi_log_hooks.script_errno = &vexa_errno;
  cgi_log_hooks.last_command = &vexa_procedure;
  CgiProgram program;
  program.setup = setup;
  program.log_level = level;
  program.log = log_line;
  program.end = end;
  return cgi_main(argc, argv, program);
}
