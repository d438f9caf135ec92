// A gateway's request capture and script choice: the input is a request (CGI variables,
// a command-line argument and a body), captured as a gateway captures it. Whatever the
// request, a script that is chosen is a plain file lying directly in the script
// directory: no name leaves it, through '/', "..", a PATH_TRANSLATED elsewhere or an
// option-like argument.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi_request.h"
#include "cgi/cgi_script.h"
#include "fuzz/fuzz_common.h"

namespace {

// The variables a request sets, in the order the input gives their values.
const char* const kVariables[] = {"PATH_TRANSLATED", "QUERY_STRING", "REQUEST_METHOD",
                                  "CONTENT_LENGTH",  "REMOTE_USER",  "SCRIPT_NAME"};

std::string real(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A script directory with one script, and a script of the same name beside it.
const std::string& script_dir() {
  static const std::string dir = [] {
    const std::string base = fuzz::scratch_dir();
    const std::string scripts = base + "/scripts";
    mkdir(scripts.c_str(), 0700);
    const uint8_t text[] = "vexaPuts(\"x\");\n";
    fuzz::put_file(scripts + "/ok.sl", text, sizeof text - 1);
    fuzz::put_file(base + "/ok.sl", text, sizeof text - 1);
    setenv("VEXACGIDIR", scripts.c_str(), 1);
    return real(scripts);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = script_dir();
  fuzz::Parts parts{data, size};
  for (const char* name : kVariables) {
    const uint8_t* p;
    size_t n;
    if (parts.next(p, n) && n > 0)
      setenv(name, fuzz::c_string(p, n).get(), 1);
    else
      unsetenv(name);
  }
  const uint8_t* arg_bytes;
  size_t arg_size;
  const bool has_arg = parts.next(arg_bytes, arg_size);
  std::string arg = has_arg ? std::string(fuzz::c_string(arg_bytes, arg_size).get()) : "";
  // The rest is the body, on standard input as a web server gives it.
  const std::string body_path = fuzz::scratch_path("body");
  fuzz::put_file(body_path, parts.data, parts.size, false);
  if (std::freopen(body_path.c_str(), "r", stdin) == nullptr) std::abort();

  cgi_body_read = 0;
  if (capture_cgi_environment() == CGI_OK && cgi_read_form_body(stdin) == CGI_OK) {
    char program[] = "vexacgi";
    char* argv[] = {program, arg.data(), nullptr};
    ScriptChoice choice;
    // A web request never allows an option-like argument.
    if (choose_script(has_arg ? 2 : 1, argv, false, &choice) == ScriptCheck::Ok) {
      char file[200];
      if (script_file_name(choice.name.c_str(), file, sizeof file)) {
        if (choice.name.empty() || choice.name[0] == '-' || std::strchr(file, '/') ||
            std::strcmp(file, "..") == 0 || std::strcmp(file, ".") == 0)
          std::abort();
        // The file the gateway would load lies directly in the script directory.
        const std::string loaded = real(script_directory() + "/" + file);
        if (!loaded.empty() && loaded.compare(0, dir.size() + 1, dir + "/") != 0) std::abort();
        if (!loaded.empty() && loaded.find('/', dir.size() + 1) != std::string::npos) std::abort();
      }
    }
  }
  cgi_free_values(&cgi_values);
  return 0;
}
