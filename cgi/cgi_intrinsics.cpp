// The shared CGI rows.
#include "cgi/cgi_intrinsics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cgi/cgi_log.h"
#include "cgi/cgi_request.h"
#include "util/codepage.h"
#include "util/words.h"

// Filled by the gateway before scripts run; each hook pointer is tested before a row calls it, so
// a null hook makes its row do nothing or return 0 or empty text.
CgiGatewayHooks cgi_gateway;

namespace {

// Bounded lock wait in milliseconds, spent in 2 ms sleeps: about 2500 tries.
constexpr int COUNTER_LOCK_WAIT_MS = 5000;
// Bytes read from the start of the counter file; text after the first newline is ignored.
constexpr size_t COUNTER_LINE = 79;

// The results of the rows, whole: a text returned to S-Lang is copied by the interpreter,
// so each only has to live until the next call of its row. Nothing is cut: a cut result
// could end inside an entity or leave its tag open.
std::string html_result;
std::string values_result;

// The returned pointer stays valid until buffer is next assigned; the four HTML rows share
// html_result, so each call replaces the previous row's text.
char* into(std::string& buffer, std::string text) {
  buffer = std::move(text);
  return buffer.data();
}

bool empty_text(const char* s) { return !s || !*s; }

// The end of an attribute's value from the start of its "name=" text.
size_t value_end(const std::string& tag, size_t at) {
  // Example: in <input name=q value=abc> with at on "value", the scan starts after '=' and stops
  // at '>', so the end is the index of '>'.
  size_t i = tag.find('=', at);
  if (i == std::string::npos) return tag.size();
  i++;
  while (i < tag.size() && tag[i] == ' ') i++;
  while (i < tag.size() && tag[i] != ' ' && tag[i] != '>' && tag[i] != '<') i++;
  return i;
}

// &, < and > are always replaced, the two quote characters only when quotes is set, so text placed
// in a quoted attribute cannot close it; null gives empty text.
std::string escaped(const char* text, bool quotes) {
  std::string out;
  for (const char* p = text ? text : ""; *p; p++) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes ? "&#39;" : "'";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// ---- the rows, in the form the interpreter calls them ---------------------------------

int inc_count_row(char* file) {
  // Each row records its script-visible name in cgi_current_function, which the crash report
  // prints.
  cgi_set_current_function("vexaIncCount");
  return cgi_inc_count(file);
}

void port_row(int* port) {
  cgi_set_current_function("vexaPort");
  if (cgi_gateway.port && port) cgi_gateway.port(*port);
}

int check_remote_row(char* entry) {
  // Records no function name; 0 when the hook or the entry is missing.
  return cgi_gateway.check_remote && entry ? cgi_gateway.check_remote(entry) : 0;
}

char* get_cgi_value_row(char* name) {
  cgi_set_current_function("vexaGetCGIValue");
  return const_cast<char*>(find_value(cgi_values, name));
}

void puts_row(char* text) {
  cgi_set_current_function("vexaPuts");
  if (text) std::fputs(text, stdout);
  // Flushed on every call, even with null text, so page output leaves in the order the script
  // wrote it.
  std::fflush(stdout);
}

void shutdown_row() {
  cgi_set_current_function("vexaExit");
  std::fflush(stdout);
  if (cgi_gateway.shutdown) cgi_gateway.shutdown();
  // Ends with status 1 even if the shutdown hook returns; stdout is flushed before the hook runs.
  std::exit(1);
}

char* remove_row(char* tag, char* attribute) {
  cgi_set_current_function("vexaRemoveHTMLValue");
  return into(html_result, cgi_remove_html_value(tag, attribute));
}
char* add_row(char* tag, char* text) {
  cgi_set_current_function("vexaAddHTMLValue");
  return into(html_result, cgi_add_html_value(tag, text));
}
char* replace_row(char* tag, char* attribute, char* value) {
  cgi_set_current_function("vexaReplaceHTMLValue");
  return into(html_result, cgi_replace_html_value(tag, attribute, value));
}
char* get_row(char* tag, char* attribute, char* choices) {
  cgi_set_current_function("vexaGetHTMLValue");
  return into(html_result, cgi_get_html_value(tag, attribute, choices));
}
char* construct_row(char* alias) {
  cgi_set_current_function("vexaConstructValues");
  return into(values_result, cgi_construct_values(alias));
}
char* what_program_row() { return const_cast<char*>(cgi_gateway.program); }

}  // namespace

int cgi_inc_count(const char* file) {
  if (empty_text(file)) return 0;
  // A symbolic link is refused; a missing counter is created 0660 (less the umask) and counts from
  // 0.
  int fd = open(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    cgi_log_printf("VEXA CGI:Cannot open counter %s\n", file);
    return 0;
  }
  // Concurrent requests take turns; the wait is bounded.
  int waited = 0;
  // Only a busy lock or an interrupted call is retried; any other flock error fails at once.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= COUNTER_LOCK_WAIT_MS) {
      cgi_log_printf("VEXA CGI:Cannot lock counter %s\n", file);
      close(fd);
      return 0;
    }
    usleep(2000);
    waited += 2;
  }
  char line[COUNTER_LINE + 1];
  ssize_t got = pread(fd, line, COUNTER_LINE, 0);
  // A failed or empty read leaves an empty line, read as 0, so a new counter returns 1.
  line[got > 0 ? got : 0] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
  // Example: a file holding "41\n" gives 42, written back as "42\n" at offset 0.
  long n = std::strtol(trim(line), nullptr, 10) + 1;
  char text[32];
  int len = std::snprintf(text, sizeof text, "%ld\n", n);
  bool ok = pwrite(fd, text, (size_t)len, 0) == len;
  close(fd);  // releases the lock after the write
  if (!ok) {
    cgi_log_printf("VEXA CGI:Cannot write counter %s\n", file);
    return 0;
  }
  return (int)n;
}

std::string cgi_get_html_value(const char* tag, const char* attribute, const char* choices) {
  if (empty_text(tag) || empty_text(attribute) || empty_text(choices)) return "";
  // Returns the first comma-separated choice found as attribute="choice" or attribute=choice: for
  // <option value=red selected>, "value" and "blue,red", "blue" misses and "red" is returned.
  int count = wordcnt(choices, ",");
  // Sized to the whole list plus a NUL, so any single word fits.
  std::string word(std::strlen(choices) + 1, '\0');
  for (int i = 1; i <= count; i++) {
    getword_n(i, choices, ",", word.data(), word.size());
    std::string w = word.c_str();
    if (std::strstr(tag, (std::string(attribute) + "=\"" + w + "\"").c_str()) ||
        std::strstr(tag, (std::string(attribute) + "=" + w).c_str()))
      return w;
  }
  return "";
}

std::string cgi_replace_html_value(const char* tag, const char* attribute, const char* value) {
  if (empty_text(tag)) return "";
  if (empty_text(value) || empty_text(attribute)) return tag;
  std::string t = tag;
  size_t at = t.find(std::string(attribute) + "=");
  // A tag without the attribute gives empty text, not the tag unchanged.
  if (at == std::string::npos) return "";
  std::string v = value;
  v = trim(v.data());
  // The new value is always quoted and escaped and followed by a space: <input value=old size=5>
  // with " new " gives <input value="new"  size=5>, with the kept space and the added one.
  return t.substr(0, at) + attribute + "=\"" + escaped(v.c_str(), true) + "\" " +
         t.substr(value_end(t, at));
}

std::string cgi_remove_html_value(const char* tag, const char* attribute) {
  if (empty_text(tag)) return "";
  if (empty_text(attribute)) return tag;
  std::string t = tag;
  size_t at = t.find(std::string(attribute) + "=");
  if (at == std::string::npos) return "";
  // Example: removing "value" from <input value=x size=5> cuts from the name to the end of x,
  // giving <input  size=5>.
  return t.substr(0, at) + t.substr(value_end(t, at));
}

std::string cgi_add_html_value(const char* tag, const char* text) {
  if (empty_text(tag)) return "";
  if (empty_text(text)) return tag;
  std::string t = tag;
  // Text goes before the first closing tag, else before the first '>', else after the tag and a
  // space: <option value=1> with " selected" gives <option value=1 selected>.
  size_t at = t.find("</");
  if (at == std::string::npos) at = t.find('>');
  // The text may carry attributes (quotes stay), never markup.
  std::string add = escaped(text, false);
  if (at == std::string::npos) return t + " " + add;
  return t.substr(0, at) + add + t.substr(at);
}

std::string cgi_construct_values(const char* alias) {
  if (empty_text(alias) || !cgi_gateway.field_names) return "";
  std::vector<std::string> names;
  if (!cgi_gateway.field_names(alias, &names)) return "";
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    std::string name = names[i];
    // Lowercased before the lookup, so a field named NAME finds the form value name.
    vexalower(name.data());
    if (i) out += ",";
    out += '"';
    out += escaped(find_value(cgi_values, name.c_str()), true);
    out += '"';
  }
  return out;
}

std::vector<SLang_Intrin_Var_Type> cgi_variable_rows() {
  std::vector<SLang_Intrin_Var_Type> rows;
  // Table order of the script variables (not the capture order).
  static const char* const order[] = {
      "user_agent",      "accept_type", "auth_type",         "query_string",    "path_translated",
      "server_protocol", "server_port", "request_method",    "remote_host",     "remote_addr",
      "remote_user",     "script_name", "gateway_interface", "server_software", "content_length"};
  // Rows follow order, not cgi_variables; each binds the address of its row's text pointer,
  // read-only, so scripts see whatever the buffer holds now.
  for (const char* name : order)
    for (CgiVariable& v : cgi_variables)
      if (std::strcmp(v.script_name, name) == 0)
        rows.push_back(MAKE_VARIABLE(v.script_name, &v.text, SLANG_STRING_TYPE, 1));
  return rows;
}

#define S SLANG_STRING_TYPE
#define I SLANG_INT_TYPE
#define V SLANG_VOID_TYPE
std::vector<SLang_Intrin_Fun_Type> cgi_function_rows() {
  // The name recorded by cgi_set_current_function matches the row's name except for vexaShutdown,
  // which records vexaExit; vexaCheckRemote and vexaWhatProgram record none.
  return {
      MAKE_INTRINSIC_1("vexaIncCount", inc_count_row, I, S),
      MAKE_INTRINSIC_1("vexaPort", port_row, V, I),
      MAKE_INTRINSIC_1("vexaCheckRemote", check_remote_row, I, S),
      MAKE_INTRINSIC_1("vexaGetCGIValue", get_cgi_value_row, S, S),
      MAKE_INTRINSIC_1("vexaPuts", puts_row, V, S),
      MAKE_INTRINSIC_0("vexaShutdown", shutdown_row, V),
      MAKE_INTRINSIC_2("vexaRemoveHTMLValue", remove_row, S, S, S),
      MAKE_INTRINSIC_2("vexaAddHTMLValue", add_row, S, S, S),
      MAKE_INTRINSIC_3("vexaReplaceHTMLValue", replace_row, S, S, S, S),
      MAKE_INTRINSIC_3("vexaGetHTMLValue", get_row, S, S, S, S),
      MAKE_INTRINSIC_1("vexaConstructValues", construct_row, S, S),
      MAKE_INTRINSIC_0("vexaWhatProgram", what_program_row, S),
  };
}
#undef S
#undef I
#undef V
