// The gateways' main program.
#include "cgi/cgi_main.h"

#ifndef ENABLE_SLFUTURE_CONST
#define ENABLE_SLFUTURE_CONST 1
#endif
#include <slang.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cgi/cgi_log.h"
#include "cgi/cgi_request.h"
#include "cgi/cgi_script.h"
#include "util/words.h"

namespace {

// The namespace the page script is loaded into.
constexpr const char* kPageNamespace = "vexapage";

bool cgi_mode() {
  return cgi_server_protocol[0] && cgi_gateway_interface[0] && cgi_server_software[0];
}

// A request that came through a web server, whatever it left out: byte compiling and
// options are never reachable from one.
bool web_request() {
  return cgi_mode() || std::getenv("GATEWAY_INTERFACE") || std::getenv("REQUEST_METHOD") ||
         std::getenv("SERVER_SOFTWARE");
}

void content_type(const char* status) {
  if (!cgi_mode()) return;
  if (status) std::printf("Status: %s\n", status);
  std::fputs("Content-type: text/html\n\n", stdout);
}

// Answers a refused request with an error page, logs why, and ends the process.
[[noreturn]] void refuse(const char* status, const char* title, const char* reason) {
  content_type(status);
  std::printf("<H1>%s</H1>\n", title);
  std::fflush(stdout);
  cgi_log_printf("VEXA CGI:Refused request from %s: %s\n",
                 cgi_remote_addr[0] ? cgi_remote_addr : "local", reason);
  std::exit(0);
}

void read_settings() {
  if (const char* body = std::getenv("VEXACGIBODY")) {
    long limit = 0;
    if (cgi_content_length(body, 1L << 40, &limit) == CGI_OK) cgi_body_limit = limit;
  }
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Registered once the interpreter is set up, so at exit it runs after every handler
// registered since (the in-process connection's release) and ends the process before the
// interpreter's own tear-down, which would free every name it defined one by one, a
// seventh of a hello page's instructions. What leaves the process is written first.
void end_without_teardown(int status, void*) {
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void byte_compile(const std::string& dir, const std::string& name) {
  std::string file = name.substr(1);
  char* text = file.data();
  file = trim(text);
  if (!script_name_allowed(file)) refuse(nullptr, "Script refused", "script name");
  std::string path = dir + "/" + file;
  if (SLang_init_slang() != 0 || SLang_byte_compile_file(path.c_str(), 0) != 0) {
    std::fprintf(stderr, "Cannot compile %s\n", path.c_str());
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

// S-Lang's string tables (its string hash table and string cache, about 1.1 MB of
// zero-filled data) are touched at scattered pages during the interpreter's set-up, and
// a first touch of a page costs more than the rest of a hello page. Where the link gave
// them a 2 MiB-aligned section of their own (cgi/slang_strings.ld), the gateway asks for
// one huge page there and maps it in one call; where no huge page can be had, the same
// call maps the small pages at once. An older kernel that knows neither request leaves
// the pages to be faulted in as before. The rest of the zero-filled data (among others
// the library's screen tables, which a gateway never touches) is left alone.
extern "C" __attribute__((weak)) char vexa_strings_start[], vexa_strings_used[], vexa_strings_end[];

void populate_zero_data() {
  const uintptr_t from = reinterpret_cast<uintptr_t>(vexa_strings_start);
  const uintptr_t to = reinterpret_cast<uintptr_t>(vexa_strings_end);
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  if (from == 0 || to <= from || (from & (huge - 1)) != 0 || ((to - from) & (huge - 1)) != 0)
    return;
#ifdef MADV_HUGEPAGE
  madvise(vexa_strings_start, to - from, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // Up to the tables' end: a huge page is mapped whole by its first page, and without one
  // the padding after the tables is left alone.
  const uintptr_t used = reinterpret_cast<uintptr_t>(vexa_strings_used);
  if (used > from && used <= to) madvise(vexa_strings_start, used - from, MADV_POPULATE_WRITE);
#endif
}

int cgi_main(int argc, char** argv, const CgiProgram& program) {
  populate_zero_data();
  read_settings();
  cgi_log_prepare();
  int status = capture_cgi_environment();
  if (status == CGI_TOO_LARGE)
    refuse("413 Request Entity Too Large", "Request too large", cgi_status_text(status));
  if (status != CGI_OK) {
    std::string why = cgi_status_text(status);
    if (cgi_capture_failed) why += std::string(" (") + cgi_capture_failed + ")";
    if (status == CGI_TOO_LONG && cgi_variable_in_uri(cgi_capture_failed))
      refuse("414 URI Too Long", "Request address too long", why.c_str());
    if (status == CGI_TOO_LONG)
      refuse("431 Request Header Fields Too Large", "Request header too large", why.c_str());
    refuse("400 Bad Request", "Bad request", why.c_str());
  }

  const bool from_web = web_request();
  ScriptChoice choice;
  switch (choose_script(argc, argv, !from_web, &choice)) {
    case ScriptCheck::Ok:
      break;
    case ScriptCheck::None:
      content_type(nullptr);
      if (cgi_mode()) std::fputs("<H1>There is no parameters</H1>\n", stdout);
      return 0;
    case ScriptCheck::TooLong:
      refuse("400 Bad Request", "Bad request", "script name too long");
    case ScriptCheck::Refused:
      refuse("400 Bad Request", "Script refused", "script name");
  }
  std::snprintf(cgi_chosen_script, sizeof cgi_chosen_script, "%s", choice.name.c_str());
  cgi_install_crash_handler();

  const std::string dir = script_directory();
  if (dir.empty()) refuse("500 Internal Server Error", "Internal CGI error", "no script directory");
  if (choice.name[0] == '-') byte_compile(dir, choice.name);  // command line only

  status = cgi_read_form_body(stdin);
  if (status == CGI_TOO_LARGE)
    refuse("413 Request Entity Too Large", "Request too large", cgi_status_text(status));
  if (status != CGI_OK) refuse("400 Bad Request", "Bad request", cgi_status_text(status));

  const time_t started = time(nullptr);
  umask(007);
  if (!script_file_name(choice.name.c_str(), cgi_script_file, sizeof cgi_script_file))
    refuse("400 Bad Request", "Bad request", "script name too long");
  const std::string path = dir + "/" + cgi_script_file;
  if (!regular_file(path)) {
    cgi_log_printf("VEXA:Error:Script %s not found (%s:%s)\n", cgi_script_file, cgi_remote_host,
                   cgi_remote_addr);
    content_type("404 Not Found");
    std::fputs("<H1>Script not found</H1>\n", stdout);
    std::fflush(stdout);
    return 0;
  }

  content_type(nullptr);
  std::fflush(stdout);
  if (!program.setup || !program.setup()) {
    std::fputs("<H1>Internal CGI error</H1>\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  on_exit(end_without_teardown, nullptr);
  SLang_Error_Hook = cgi_error_hook;
  SLang_Dump_Routine = cgi_dump_hook;

  // The page is loaded into a namespace of its own: its functions may have the names of
  // intrinsics of the global namespace (vexadcgi's interpreter is the server's, with the
  // POSIX file intrinsics such as `write`), so a page runs alike in both gateways.
  if (SLns_load_file(path.c_str(), kPageNamespace) != 0 || SLang_get_error() != 0) {
    std::fputs("<H1>Script error</H1>\n", stdout);
    SLang_restart(1);
    SLang_set_error(0);
  }
  std::fflush(stdout);

  if (program.log_level && program.log_level() > 1 && program.log) {
    char when[32];
    if (!ctime_r(&started, when)) std::strcpy(when, "?\n");
    const std::string line = std::string("VEXA CGI:Executing script ") + cgi_script_file +
                             " from " + cgi_remote_user + "(" + cgi_remote_host + ":" +
                             cgi_remote_addr + ") " + when;
    program.log(line.c_str());
  }
  if (program.end) program.end();
  return 0;
}
