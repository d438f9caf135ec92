// Reading etc/vexa.conf: the server-start pass, the login pass, the alias, procedure and
// event lists, and the temporary directory.
//
// Lines are read whole, however long (a cut access line would lose patterns, and a lost
// restriction fails open). A number with text after it is read up to the text (no digits:
// 0) and warned about with its line number. A line holding control characters, a number
// beyond 32 bits, or an entry whose names do not fit is reported with its line number and ends
// the pass with -1027, so the server refuses to start on a malformed file and a login
// refuses to run on one that was broken later.
#include "util/vexaerr_codes.h"
#include "server/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "server/config/access.h"
#include "server/config/alias_config.h"
#include "server/config/schedule_syntax.h"
#include "server/base/config_keys.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "util/memory.h"
#include "util/words.h"

ListHead alias_list;
ListHead procedure_list;
ListHead event_list;
int32_t alias_count;

// The timeouts keep 0 for "not set": login_timeout_seconds and request_timeout_seconds
// give the keys' defaults then.
ConfigSettings server_config = {
    .shadow = config_default("shadow"),
    .use_fsync = config_default("use_fsync"),
    .replica_close = config_default("replica_close"),
    .replica_host = "",
    .replica_port = VEXA_DEFAULT_PORT,
    .replica_interval = 1,
    .group_allow = config_default("group_allow"),
    .login_timeout = 0,
    .request_timeout = 0,
    .debug_log = config_default("debug_log"),
    .optimize = config_default("optimize"),
    .flush_count = config_default("flush_count"),
    .empty_tts = config_default("empty_tts"),
    .create_allow = 0,
    .exchange_allow = 0,
    .drop_allow = 0,
    .trusted = 0,
};

int32_t config_line_no;

namespace {

constexpr const char* CONF_FILE = "etc/vexa.conf";

char tmp_dir[TMP_DIR_CHARS + 1] = "/tmp";

// ---- lists ---------------------------------------------------------------------------------

void free_list(ListHead* list) {
  while (void* item = list_pop(list)) vexaFree(item);
  *list = ListHead{};
}

template <typename Entry>
Entry* find_named(const ListHead* list, const char* name) {
  for (void* p = list_first(list); p; p = list_next(list, p)) {
    auto* e = static_cast<Entry*>(p);
    if (std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

bool copy_fits(char* dst, size_t size, const std::string& src) {
  if (src.size() >= size) return false;
  std::memcpy(dst, src.c_str(), src.size() + 1);
  return true;
}

int32_t max_events() {
  int32_t n = limits.events > 0 ? limits.events : read_config_area().events;
  return n > CAP_EVENTS ? CAP_EVENTS : n;
}

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// ---- one pass --------------------------------------------------------------------------------

using KeyInfo = ConfigKey;

const KeyInfo* key_info(const std::string& key) { return config_key(key); }

// The value is word 2 at "=" read as an integer.
bool is_number_key(const KeyInfo* info) {
  return info && (info->kind == ConfigKind::kSwitch || info->kind == ConfigKind::kNumber);
}

bool read_by(const KeyInfo* info, ConfigPass pass) {
  return info && (info->pass == pass || info->pass == ConfigPass::kBoth);
}

struct Pass {
  bool server;               // the server-start pass
  const ConfigLogin* login;  // who logs in (login pass)
  const ConfigHooks* hooks;
  ConfigVerdict verdict;
  bool in_rule = false;          // inside a rule whose condition continues over several lines
  ConfigCheck* check = nullptr;  // checking a text: nothing is applied or logged
  bool strict = true;            // checking: what the reader only warns about is refused
  const ConfigCheckHooks* check_hooks = nullptr;  // checking: the interpreter's part
  int32_t check_line = 0;
  bool aliases_over = false;  // the surplus aliases' warning is written (once a pass)
  bool events_over = false;   // the surplus events' warning is written (once a pass)

  void fail(int32_t code) {
    verdict.command = REPLY_ERROR;
    verdict.code = code;
  }
};

// Ends the pass as a failed read of the file.
void fail_line(Pass& pass, int32_t code, const char* what, const std::string& line) {
  if (pass.check) {
    pass.check->line = pass.check_line;
    pass.check->problem = what;
    pass.fail(code);
    return;
  }
  log_printf("ERROR: %s in %s line %d: %s\n", what, CONF_FILE, config_line_no, line.c_str());
  pass.fail(code);
}

bool has_control_char(const std::string& line) {
  for (unsigned char c : line)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// ---- server-start keys ---------------------------------------------------------------------

bool read_replica_server(Pass& pass, const std::string& line) {
  if (!pass.check && server_config.replica_host[0]) {
    log_printf("WARNING: Replica option may be specified only once\n");
    return true;
  }
  if (config_word_count(line, "=,") < 2) return true;
  std::string host = config_word(line, 2, "=,");
  std::string port_text = config_word(line, 3, "=,");
  std::string interval_text = config_word(line, 4, "=,");
  int32_t port = VEXA_DEFAULT_PORT;
  if (!port_text.empty() && (!config_int(port_text, &port) || port < 1 || port > 65535)) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Bad replica port", line);
    return false;
  }
  double minutes = 0;
  if (!interval_text.empty() &&
      (!config_double(interval_text, &minutes) || minutes < 0 || minutes > 60.0 * 24 * 365)) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Bad replica interval", line);
    return false;
  }
  if (host.empty() || host.size() > REPLICA_HOST_CHARS) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Bad replica host", line);
    return false;
  }
  if (pass.check) return true;
  copy_fits(server_config.replica_host, sizeof server_config.replica_host, host);
  server_config.replica_port = port;
  server_config.replica_interval = interval_text.empty() ? 1 : (int32_t)(minutes * 60);
  server_config.empty_tts = 0;
  return true;
}

// Without a scheduler the line's syntax is still checked (its target is not looked up):
// 0, or -1 with the refusal logged as the scheduler logs it.
int check_schedule_syntax(const std::string& task) {
  ScheduleFields fields;
  ScheduleError error{};
  if (schedule_syntax(task.c_str(), &fields, &error)) return 0;
  log_schedule_error(error);
  return -1;
}

// Checking with the interpreter: whether a procedure's or a task's target exists, a file
// when it names one (".sl"), else a function.
bool target_defined(const Pass& pass, const std::string& target) {
  if (target.find(".sl") != std::string::npos) {
    struct stat st;
    return stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return pass.check_hooks->function_defined && pass.check_hooks->function_defined(target.c_str());
}

// A schedule_task line of a text to be written: its value as the passes take it (word 2 at
// "=") must be a schedule, and no further "=" may cut off what follows it.
bool check_schedule_line(Pass& pass, const std::string& line) {
  std::string task = config_word(line, 2, "=");
  ScheduleFields fields;
  ScheduleError error{};
  if (!schedule_syntax(task.c_str(), &fields, &error)) {
    fail_line(pass, ERR_CONFIG_ENTRY, schedule_problem(error).c_str(), line);
    return false;
  }
  if (config_word_count(line, "=") > 2) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Bad schedule task: a second '=' would cut it short", line);
    return false;
  }
  if (pass.check_hooks && !target_defined(pass, fields.target)) {
    fail_line(pass, ERR_CONFIG_ENTRY,
              (std::string("Procedure ") + fields.target + " does not exist").c_str(), line);
    return false;
  }
  return true;
}

bool read_server_key(Pass& pass, const std::string& key, int32_t value, const std::string& line) {
  if (key == "log_new") {
    if (value == 1) truncate_server_log();
  } else if (key == "log_max_size") {
    set_server_log_limit(value);
  } else if (key == "shadow") {
    server_config.shadow = value;
  } else if (key == "use_fsync") {
    server_config.use_fsync = value;
  } else if (key == "replica_close") {
    server_config.replica_close = value;
  } else if (key == "replica_server") {
    return read_replica_server(pass, line);
  } else if (key == "group_allow") {
    server_config.group_allow = value;
    shm.mode = value == 1 ? 0660 : 0600;
  } else if (key == "login_timeout") {
    server_config.login_timeout = value;
  } else if (key == "request_timeout") {
    server_config.request_timeout = value;
  } else if (key == "schedule_interval") {
    schedule_interval = value < 1 ? config_default("schedule_interval") : value;
    if (log_level > 3)
      log_printf("INFO: Set scheduling interval to %d minute(s)\n", schedule_interval);
  } else if (key == "schedule_task") {
    std::string task = config_word(line, 2, "=");
    int rc = pass.hooks && pass.hooks->parse_schedule ? pass.hooks->parse_schedule(task.c_str())
                                                      : check_schedule_syntax(task);
    if (rc < 0) {
      log_printf("ERROR: Error in schedule task definition:%s.\n", line.c_str());
      if (rc == -2) log_printf("ERROR: Procedure does not exist.\n");
      pass.fail(ERR_CONFIG_ENTRY);
      return false;
    }
  } else if (key == "log_level") {
    log_level = value;
  }
  return true;
}

// ---- login keys --------------------------------------------------------------------------

bool read_alias_line(Pass& pass, const std::string& line) {
  if (alias_count >= max_alias_handle()) {
    if (!std::exchange(pass.aliases_over, true))
      log_printf(
          "WARNING: Cannot exceed configuration parameter 'Max databases:%d', subsequent "
          "aliases will be ignored\n",
          max_alias_handle() + 1);
    return true;
  }
  std::string name = config_word(line, 2, "= ");
  std::string file = config_word(line, 3, " =");
  AliasEntry* existing = find_alias(name.c_str());
  if (existing && existing->index > 0) {
    log_printf("WARNING: Duplicate alias definition:%s, ignored\n", name.c_str());
    return true;
  }
  AliasEntry* e = define_alias(name.c_str(), file.c_str());
  if (!e) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Bad alias", line);
    return false;
  }
  if (e->missing_file)
    log_printf("WARNING: Data file '%s' does not exist for alias '%s'\n", e->path, e->name);
  if (log_level > 5) log_printf("INFO: Alias %s(%d):%s added\n", e->name, e->index, e->path);
  return true;
}

bool read_event_line(Pass& pass, const std::string& line) {
  if (!pass.check && event_list.count >= max_events()) {
    if (!std::exchange(pass.events_over, true))
      log_printf(
          "WARNING: Cannot exceed configuration parameter 'Max events:%d', following "
          "events ignored\n",
          max_events() - 1);
    return true;
  }
  // "event = name", "event=name" and "event name" all name the event.
  std::string name = config_word(line, 2, "= ");
  if (name.empty() || name.size() > EVENT_NAME_CHARS) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Bad event name", line);
    return false;
  }
  if (pass.check) return true;
  if (find_named<EventEntry>(&event_list, name.c_str())) {
    log_printf("WARNING: Duplicate event name:%s, ignored\n", name.c_str());
    return true;
  }
  auto* e = static_cast<EventEntry*>(vexaAlloc(sizeof(EventEntry)));
  if (!e) return true;
  copy_fits(e->name, sizeof e->name, name);
  list_add(&event_list, e);
  return true;
}

bool read_procedure_line(Pass& pass, const std::string& line) {
  // "procedure = name, target"; without "=" the name and the target may also be
  // separated by blanks ("procedure name target").
  const char* delimiters = line.find('=') == std::string::npos ? "=, " : "=,";
  std::string name = config_word(line, 2, delimiters);
  std::string target = config_word(line, 3, delimiters);
  if (name.empty() || name.size() > ALIAS_NAME_CHARS || target.empty() ||
      target.size() > PROCEDURE_TARGET_CHARS) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Bad procedure", line);
    return false;
  }
  if (pass.check) {
    if (pass.check_hooks && !target_defined(pass, target)) {
      fail_line(pass, ERR_CONFIG_ENTRY,
                ("Procedure " + name + "(" + target + ") does not exist").c_str(), line);
      return false;
    }
    return true;
  }
  if (find_named<ProcedureEntry>(&procedure_list, name.c_str())) {
    log_printf("WARNING: Duplicate procedure name:%s, ignored\n", name.c_str());
    return true;
  }
  void* function = nullptr;
  bool exists = target.find(".sl") != std::string::npos
                    ? file_exists(target.c_str())
                    : pass.hooks && pass.hooks->procedure_function &&
                          (function = pass.hooks->procedure_function(target.c_str())) != nullptr;
  if (!exists) {
    log_printf("ERROR: Procedure %s(%s) does not exist.\n", name.c_str(), target.c_str());
    pass.fail(ERR_CONFIG_ENTRY);
    return false;
  }
  auto* e = static_cast<ProcedureEntry*>(vexaAlloc(sizeof(ProcedureEntry)));
  if (!e) return true;
  copy_fits(e->name, sizeof e->name, name);
  copy_fits(e->target, sizeof e->target, target);
  e->function = function;
  list_add(&procedure_list, e);
  return true;
}

bool read_login_key(Pass& pass, const std::string& key, int32_t value, const std::string& line) {
  if (key == "debug_log") {
    server_config.debug_log = 1;
  } else if (key == "optimize") {
    server_config.optimize = value;
  } else if (key == "flush_count") {
    server_config.flush_count = value;
  } else if (key == "empty_tts") {
    server_config.empty_tts = value;
  } else if (key == "log_level") {
    log_level = value;
  } else if (key == "alias") {
    return read_alias_line(pass, line);
  } else if (key == "event") {
    return read_event_line(pass, line);
  } else if (key == "procedure") {
    return read_procedure_line(pass, line);
  }
  return true;
}

// ---- the line loop -------------------------------------------------------------------------

// Rule conditions may run over several lines, up to the one holding "}"; those lines are
// part of the rule, not keys of their own.
bool continues_rule(Pass& pass, const KeyInfo* info, const std::string& line) {
  if (pass.in_rule) {
    if (pass.check && has_control_char(line)) return false;  // refused as a line of its own
    if (line.find('}') != std::string::npos) pass.in_rule = false;
    return true;
  }
  if (info && info->pass == ConfigPass::kRule && line.find('}') == std::string::npos)
    pass.in_rule = true;
  return false;
}

// Checks the syntax that both passes rely on, so a file that would refuse every login is
// already refused at server start.
bool line_is_well_formed(Pass& pass, const KeyInfo* info, const std::string& key,
                         const std::string& line, int32_t* value) {
  if (has_control_char(line)) {
    fail_line(pass, ERR_CONFIG_ENTRY, "Control character", line);
    return false;
  }
  *value = 0;
  if (is_number_key(info)) {
    std::string text = config_word(line, 2, "=");
    if (line.find('=') == std::string::npos) text.clear();
    // Read as a decimal integer from its start (no digits: 0), as it always was;
    // text after the number is an administrator's slip: warned about, not fatal.
    if (!text.empty() && !config_int(text, value)) {
      if (pass.check && pass.strict) {
        fail_line(pass, ERR_CONFIG_ENTRY, "Not a number", line);
        return false;
      }
      if (!config_int_prefix(text, value)) {
        fail_line(pass, ERR_CONFIG_ENTRY, "Number out of range", line);
        return false;
      }
      if (!pass.check)
        log_printf("WARNING: Text after the number in %s line %d: %s (read as %d)\n", CONF_FILE,
                   config_line_no, line.c_str(), (int)*value);
    }
    if (pass.check && pass.strict && (*value < info->min || *value > info->max)) {
      fail_line(pass, ERR_CONFIG_ENTRY, "Number out of range", line);
      return false;
    }
  }
  if (key == "alias") {
    std::string name = config_word(line, 2, "= ");
    std::string file = config_word(line, 3, " =");
    if (!config_name_ok(name.c_str()) || file.empty() || !config_path_ok(file.c_str())) {
      fail_line(pass, ERR_CONFIG_ENTRY, "Bad alias", line);
      return false;
    }
  }
  if (const char* problem = access_line_problem(key, line)) {
    fail_line(pass, ERR_CONFIG_ENTRY, problem, line);
    return false;
  }
  return true;
}

// Handles one line; false ends the pass (the verdict holds the error).
bool read_line(Pass& pass, const std::string& line) {
  std::string key = config_word(line, 1, "= ");
  const KeyInfo* info = key_info(key);
  if (continues_rule(pass, info, line)) return true;
  int32_t value = 0;
  if (!line_is_well_formed(pass, info, key, line, &value)) return false;
  if (pass.check) {
    pass.check->keys.push_back(key);
    if (key == "replica_server") return read_replica_server(pass, line);
    if (key == "event") return read_event_line(pass, line);
    if (key == "procedure") return read_procedure_line(pass, line);
    if (key == "schedule_task") return check_schedule_line(pass, line);
    return true;
  }

  if (pass.server) {
    if (read_by(info, ConfigPass::kServer)) return read_server_key(pass, key, value, line);
    if (!info)
      log_printf("WARNING: Unknown key '%s' in %s line %d, ignored\n", key.c_str(), CONF_FILE,
                 config_line_no);
    return true;
  }
  if (read_by(info, ConfigPass::kLogin)) return read_login_key(pass, key, value, line);
  if (is_access_key(key)) apply_access_line(key, line, *pass.login, &pass.verdict);
  return true;
}

void reset_login_state() {
  free_config_lists();
  server_config.create_allow = 0;
  server_config.exchange_allow = 0;
  server_config.drop_allow = 0;
  server_config.trusted = 0;
  begin_access_pass();
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

std::string config_word(const std::string& line, int n, const char* delimiters) {
  std::vector<char> out(line.size() + 1, '\0');
  getword_n(n, line.c_str(), delimiters, out.data(), out.size());
  trim(out.data());
  return std::string(out.data());
}

std::string config_trim(const std::string& line) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  trim(buf.data());
  return std::string(buf.data());
}

int config_word_count(const std::string& line, const char* delimiters) {
  return wordcnt(line.c_str(), delimiters);
}

bool config_int(const std::string& text, int32_t* out) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') p++;
  const char* end = p + std::strlen(p);
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) end--;
  if (*p == '+') p++;
  int64_t v = 0;
  auto [rest, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || rest != end || p == end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = (int32_t)v;
  return true;
}

bool config_int_prefix(const std::string& text, int32_t* out) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') p++;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') p++;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > (int64_t)INT32_MAX + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = (int32_t)v;
  return true;
}

bool config_double(const std::string& text, double* out) {
  const char* p = text.c_str();
  char* rest = nullptr;
  errno = 0;
  double v = std::strtod(p, &rest);
  if (rest == p || errno == ERANGE) return false;
  while (*rest == ' ' || *rest == '\t') rest++;
  if (*rest) return false;
  *out = v;
  return true;
}

bool config_name_ok(const char* name) {
  if (!name || !*name || std::strlen(name) > ALIAS_NAME_CHARS) return false;
  for (const unsigned char* p = (const unsigned char*)name; *p; p++)
    if (*p < 0x21 || *p == 0x7f || std::strchr("=,\"#@{}", *p)) return false;
  return true;
}

bool config_path_ok(const char* path) {
  if (!path || !*path) return false;
  size_t len = std::strlen(path);
  size_t stored = len + (alias_names_dbf(path) ? 0 : 4);
  if (stored > ALIAS_PATH_CHARS) return false;
  if (path[0] == ' ' || path[len - 1] == ' ') return false;
  for (const unsigned char* p = (const unsigned char*)path; *p; p++)
    if (*p < 0x20 || *p == 0x7f || *p == '"') return false;
  return true;
}

// The defaults are looked up by name when compiled: the worker asks for the request
// time-out once per request.
int32_t login_timeout_seconds() {
  constexpr int32_t kDefault = config_default("login_timeout");
  return server_config.login_timeout > 0 ? server_config.login_timeout : kDefault;
}

int32_t request_timeout_seconds() {
  constexpr int32_t kDefault = config_default("request_timeout");
  return server_config.request_timeout > 0 ? server_config.request_timeout : kDefault;
}

int32_t max_alias_handle() {
  int32_t n = limits.tables > 0 ? limits.tables : read_config_area().tables;
  if (n > CAP_TABLES) n = CAP_TABLES;
  return n - 1;
}

AliasEntry* find_alias(const char* name) {
  return name ? find_named<AliasEntry>(&alias_list, name) : nullptr;
}

AliasEntry* add_alias(const char* name) {
  if (!config_name_ok(name)) return nullptr;
  if (AliasEntry* e = find_alias(name)) return e;
  auto* e = static_cast<AliasEntry*>(vexaAlloc(sizeof(AliasEntry)));
  if (!e) return nullptr;
  std::strcpy(e->name, name);
  list_add(&alias_list, e);
  return e;
}

AliasEntry* define_alias(const char* name, const char* path) {
  if (!config_name_ok(name) || !config_path_ok(path)) return nullptr;
  AliasEntry* found = find_alias(name);
  if (found && found->index > 0) return found;
  if (alias_count >= max_alias_handle()) return nullptr;
  AliasEntry* e = found ? found : add_alias(name);
  if (!e) return nullptr;
  std::snprintf(e->path, sizeof e->path, "%s%s", path, alias_names_dbf(path) ? "" : ".dbf");
  e->missing_file = file_exists(e->path) ? 0 : 1;
  e->index = (int16_t)++alias_count;
  return e;
}

void free_config_lists() {
  free_list(&alias_list);
  free_list(&procedure_list);
  free_list(&event_list);
  alias_count = 0;
}

const char* temp_directory() { return tmp_dir; }

void settle_temp_directory() {
  std::strcpy(tmp_dir, "/tmp");
  const char* value = std::getenv("VEXATMP");
  if (!value) return;
  std::string dir = value;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.size() > TMP_DIR_CHARS) {
    log_printf("WARNING: VEXATMP is longer than %d characters, using /tmp\n", TMP_DIR_CHARS);
    return;
  }
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::strcpy(tmp_dir, dir.c_str());
}

namespace {

// Reads `text` line by line as the passes read a file, in the check mode of `pass`: each
// refused line goes to `fault` (line, key, why), which says whether to read on.
template <typename OnFault>
void check_lines(Pass& pass, const std::string& text, OnFault fault) {
  ConfigCheck& check = *pass.check;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    pass.check_line++;
    // The reader stops at a NUL byte and drops a final CR: neither may hide text.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = config_trim(raw.substr(0, raw.find('\0')));
    const std::string key = config_word(line, 1, "= ");
    if (raw.find('\0') != std::string::npos) {
      if (!fault(pass.check_line, key, "Control character")) return;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (!read_line(pass, line)) {
      const std::string why = check.line ? check.problem : "Bad line";
      check.line = 0;
      pass.verdict = {0, 0, false};
      if (!fault(pass.check_line, key, why)) return;
    }
  }
}

}  // namespace

ConfigCheck check_config_text(const std::string& text) {
  ConfigCheck check;
  Pass pass{false, nullptr, nullptr, {0, 0, false}};
  pass.check = &check;
  int line = 0;
  std::string problem;
  check_lines(pass, text, [&](int at, const std::string&, const std::string& why) {
    line = at;
    problem = why;
    return false;
  });
  check.line = line;
  check.problem = problem;
  check.open_rule = !line && pass.in_rule;
  return check;
}

std::vector<ConfigFault> check_configuration(const std::string& text, const ConfigCheckHooks* hooks,
                                             bool refuse_warnings) {
  std::vector<ConfigFault> faults;
  if (hooks && hooks->load_script) {
    std::string why = hooks->load_script();
    if (!why.empty()) faults.push_back({0, "etc/vexa.sl", why});
  }
  ConfigCheck check;
  Pass pass{false, nullptr, nullptr, {0, 0, false}};
  pass.check = &check;
  pass.strict = refuse_warnings;
  pass.check_hooks = hooks;
  check_lines(pass, text, [&](int at, const std::string& key, const std::string& why) {
    faults.push_back({at, key, why});
    return true;
  });
  // The reader drops a rule that the file ends in; a text to be used must not hold one.
  if (pass.in_rule && refuse_warnings)
    faults.push_back({pass.check_line, "", "the last rule has no line holding '}'"});
  if (hooks && hooks->compile_rules) hooks->compile_rules(text, &faults);
  std::stable_sort(faults.begin(), faults.end(),
                   [](const ConfigFault& a, const ConfigFault& b) { return a.line < b.line; });
  return faults;
}

ConfigVerdict read_config(int mode, const ConfigLogin* login, const ConfigHooks* hooks) {
  static const ConfigLogin nobody{};
  Pass pass{
      mode == 0, login ? login : &nobody, hooks, {REPLY_ERROR, ERR_CONNECTION_REFUSED, false}};
  if (!pass.server) reset_login_state();

  std::ifstream in(CONF_FILE);
  if (!in) {
    pass.verdict.code = ERR_OPEN_DENIED;
    log_printf("ERROR: Cannot open %s.Connection %d aborted.\n", CONF_FILE, pass.login->slot);
    return pass.verdict;
  }
  settle_temp_directory();

  std::string line;
  bool ok = true;
  // Every pass counts from the file's first line (a worker's login pass follows the
  // master's pass in the same memory).
  config_line_no = 0;
  while (ok) {
    log_flush();
    if (!std::getline(in, line)) break;
    config_line_no++;
    line = config_trim(line);
    if (line.empty() || line[0] == '#') continue;
    ok = read_line(pass, line);
  }
  if (!ok) return pass.verdict;
  if (!pass.server) end_access_pass();
  pass.verdict.complete = true;
  return pass.verdict;
}
