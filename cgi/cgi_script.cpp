// Script choice.
#include "cgi/cgi_script.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cgi/cgi_request.h"
#include "util/words.h"

namespace {

// Shared limit: first_word fails and script_name_allowed refuses at 200 bytes or more, so a name
// that passes is at most 199 bytes.
constexpr size_t NAME_CAPACITY = 200;

// First '?'-word of text, trimmed; the whole text when that is empty. Fails when it does
// not fit the name buffer.
bool first_word(const char* text, std::string* out) {
  std::string copy(text);
  // Sized for the whole text plus a NUL and filled with NULs, so the word fits and the resize
  // below can find where it ends.
  std::string word(copy.size() + 1, '\0');
  getword_n(1, copy.c_str(), "?", word.data(), word.size());
  trim(word.data());
  // Shrinks the string to its first NUL, dropping the unused tail of the buffer.
  word.resize(std::strlen(word.c_str()));
  *out = word.empty() ? copy : word;
  return out->size() < NAME_CAPACITY;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  // Empty when realpath cannot resolve the path, for example when it does not exist; the caller
  // then refuses.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

std::string script_directory() {
  const char* dir = std::getenv("VEXACGIDIR");
  std::string d;
  if (dir && *dir) {
    d = dir;
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return "";
    d = cwd;
  }
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

bool script_name_allowed(const std::string& name, bool allow_option) {
  if (name.empty() || name.size() >= NAME_CAPACITY) return false;
  // Any "..", even inside a name such as "a..b", is refused.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
  if (name[0] == '-' && !allow_option) return false;
  // Bytes from 0x80 up pass; only bytes below 0x20 and DEL are refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

ScriptCheck choose_script(int argc, char** argv, bool allow_option, ScriptChoice* out) {
  *out = ScriptChoice{};
  std::string name;
  if (cgi_path_translated[0]) {
    out->source = ScriptSource::PathTranslated;
    if (!first_word(cgi_path_translated, &name)) return ScriptCheck::TooLong;
    // A translated path names a file: only one lying directly in the script directory.
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? "/" : name.substr(0, slash);
      std::string scripts = real_path(script_directory());
      // Both sides go through realpath, so links and "." parts are compared by where they lead; an
      // unresolvable script directory refuses every translated path.
      if (scripts.empty() || real_path(dir) != scripts) return ScriptCheck::Refused;
      name = name.substr(slash + 1);
    }
  } else if (cgi_query_string[0]) {
    out->source = ScriptSource::QueryString;
    if (!first_word(cgi_query_string, &name)) return ScriptCheck::TooLong;
  } else if (argc > 1 && argv[1]) {
    out->source = ScriptSource::Argument;
    const char* arg = argv[1];
    if (std::strlen(arg) >= 4096 || !first_word(arg, &name)) return ScriptCheck::TooLong;
    // A trailing backslash on the argument's name is dropped.
    if (!name.empty() && name.back() == '\\') name.pop_back();
    int rest = wordpos(2, arg, "?");
    // rest is the offset of the second '?'-word; only a positive offset replaces the captured
    // query string, and only when the text fits its buffer.
    if (rest > 0) {
      if (std::strlen(arg + rest) >= sizeof cgi_query_string) return ScriptCheck::TooLong;
      std::strcpy(cgi_query_string, arg + rest);
    }
  } else {
    return ScriptCheck::None;
  }
  // A leading '-' is allowed only for a command-line argument, and only when the caller asks for
  // it.
  if (!script_name_allowed(name, allow_option && out->source == ScriptSource::Argument))
    return ScriptCheck::Refused;
  out->name = name;
  return ScriptCheck::Ok;
}

bool script_file_name(const char* name, char* buffer, size_t size) {
  // ".sl" anywhere in the name counts, so "a.sl" stays as it is while "report" becomes
  // "report.sl".
  const bool has_suffix = std::strstr(name, ".sl") != nullptr;
  int n = std::snprintf(buffer, size, has_suffix ? "%s" : "%s.sl", name);
  // A negative result, or one of size or more, means the name was not written or was cut.
  return n >= 0 && (size_t)n < size;
}
