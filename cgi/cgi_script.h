// Choosing the script of a request: where its name comes from, which names are allowed,
// and the file that is loaded. Scripts come only from one directory: VEXACGIDIR, else the
// program's working directory (where a web server starts a CGI program).
#pragma once

#include <cstddef>
#include <string>

enum class ScriptSource { None, PathTranslated, QueryString, Argument };

enum class ScriptCheck {
  Ok,
  None,     // no script given
  Refused,  // a name that could leave the script directory or pass for an option
  TooLong,  // the name or the rest of the argument does not fit its buffer
};

struct ScriptChoice {
  ScriptSource source = ScriptSource::None;
  std::string name;  // the script name, checked
};

// The script directory (no trailing '/'); empty when it cannot be found.
std::string script_directory();

// 1 when name is a plain file name of the script directory: not empty, shorter than 200
// bytes, no '/', no "..", no leading '-', no control characters. A leading '-' is allowed
// when allow_option is set (byte compiling from the command line).
bool script_name_allowed(const std::string& name, bool allow_option = false);

// Chooses the script name: PATH_TRANSLATED, then QUERY_STRING, then the first argument
// (argv[1]; its text after a second '?'-word replaces the captured QUERY_STRING). A
// PATH_TRANSLATED path is accepted only when it lies directly in the script directory.
// allow_option permits a leading '-' on an argument (never for a web request).
ScriptCheck choose_script(int argc, char** argv, bool allow_option, ScriptChoice* out);

// The script file name: the name itself when it contains ".sl", else name + ".sl".
// false when it does not fit size bytes (NUL included).
bool script_file_name(const char* name, char* buffer, size_t size);
