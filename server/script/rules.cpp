// Compiling the rule lines of etc/vexa.conf into S-Lang functions ("rule0", "rule1", ...)
// and running them around the writes of a connection.
//
// A rule key counts only at the start of a line; lines after a key line continue the rule
// until one holds a "}" and are joined with one blank. A rule runs inside the request
// that triggered it: the request's header, data, table positions and transaction depth
// are put back afterwards, whatever requests the rule's procedure made.
#include "util/vexaerr_codes.h"
#include "server/script/rules.h"

#include "server/script/slang_api.h"
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/table.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/local_requests.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/script/script_runtime.h"
#include "server/script/scripting.h"
#include "server/session/connection.h"

namespace {

constexpr const char* RULE_FILE = "etc/vexa.conf";
// Longest rule text accepted; a longer rule refuses the login rather than being cut.
constexpr size_t MAX_RULE_TEXT = 8191;

// The connection's compiled rules (kept in the connection: script_connection_state).
ScriptConnectionState& state() { return script_connection_state(); }

struct RuleKey {
  const char* name;
  int32_t kind;
};
constexpr RuleKey kKeys[] = {
    {"append_deny", RULE_APPEND_DENY},   {"update_deny", RULE_UPDATE_DENY},
    {"delete_deny", RULE_DELETE_DENY},   {"after_append", RULE_AFTER_APPEND},
    {"after_update", RULE_AFTER_UPDATE}, {"after_delete", RULE_AFTER_DELETE},
};

// The kind of a line that starts with a rule key followed by a blank (or "{" or the end).
int32_t line_kind(const std::string& line) {
  for (const RuleKey& k : kKeys) {
    size_t n = std::strlen(k.name);
    if (line.compare(0, n, k.name) != 0) continue;
    if (line.size() == n || line[n] == ' ' || line[n] == '\t' || line[n] == '{') return k.kind;
  }
  return RULE_NONE;
}

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void copy_name(char* out, size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

// The condition between the first "{" and the last "}", trimmed.
std::string rule_condition(const std::string& text) {
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return "";
  return config_trim(text.substr(open + 1, close - open - 1));
}

// Compiles the collected rule `text` as rule n: 0, or the ErrorCode that refuses the
// login.
int32_t compile_rule(int n, int32_t kind, const std::string& text, int line_no) {
  Rule& r = state().rules[(size_t)n];
  r = Rule{};
  copy_name(r.alias, sizeof r.alias, config_word(text, 3, " \t"));
  if (kind > 0) {
    std::string target = config_word(text, 5, " \t");
    bool exists = false;
    if (target.size() < sizeof r.target) {
      if (target.find(".sl") != std::string::npos)
        exists = file_exists(target.c_str());
      else
        exists = (r.function = script_function(target.c_str())) != nullptr;
    }
    if (!exists) {
      log_printf("Procedure %s does not exist for rule %d.Connection %d aborted.\n", target.c_str(),
                 n, conn.slot);
      r = Rule{};
      return ERR_CONFIG_ENTRY;
    }
    copy_name(r.target, sizeof r.target, target);
  }
  char header[48];
  std::snprintf(header, sizeof header, "define rule%d() { if(", n);
  r.text = std::string(header) + rule_condition(text) + " ) return 1; else return 0; }";
  r.kind = kind;

  clear_script_error();
  int rc = SLang_load_string(r.text.c_str());
  char name[24];
  std::snprintf(name, sizeof name, "rule%d", n);
  if (rc != 0 || script_error_pending() || SLang_is_defined(name) != 2) {
    char message[160];
    std::snprintf(message, sizeof message, "Rule:%d File %s Line %d:", n, RULE_FILE, line_no);
    log_printf("%s%s\n", message, r.text.c_str());
    report_script_error(nullptr);
    clear_script_error();
    r = Rule{};
    return ERR_RULE_SYNTAX;
  }
  return 0;
}

// Gives the compiled rules the handles of the tables the connection has open already.
void bind_open_tables() {
  for (int h = 1; h < conn.max_tables && conn.tables && conn.session; h++)
    if (conn.tables[h]) conn.session[h].n_rules = (uint8_t)bind_rules(conn.session[h].alias, h);
}

// Puts the rule's view of the record in the table's buffer: the image being written for
// APPEND and UPDATE, the record being deleted for DELETE.
void show_written_record(const Request& rq, Table* t, int kind) {
  const int base = kind < 0 ? -kind : kind;
  if (base == CMD_DELETE) {
    if (kind < 0 && rq.saved.Recno > 0 && table_recno(t) != rq.saved.Recno)
      table_goto(t, rq.saved.Recno);
    return;
  }
  const char* image = rq.scratch ? rq.scratch : rq.pkt.data;
  if (!image || rq.saved.PktLen <= 0) return;
  const size_t len = (size_t)table_record_length(t);
  const size_t n = strnlen(image, std::min(len, (size_t)rq.saved.PktLen));
  std::string shown(len, '\0');  // NULs after a short image
  shown.replace(0, n, image, n);
  table_set_record(t, shown.data(), table_changed(t));
}

}  // namespace

int init_rules() {
  int n = limits.rules > 0 ? limits.rules : 1;
  if (n > 4096) n = 4096;
  try {
    state().rules.assign((size_t)n, Rule{});
  } catch (...) {
    return -1;
  }
  state().used = 0;
  return 0;
}

namespace {

// Compiles the rule lines of `in`; with `every_error` a faulty rule is reported and the
// following ones are still compiled (the result is then the first fault's code). A check
// (`faults` given) compiles every rule as rule 0, whatever the number of rules, and lists
// each faulty one.
int32_t compile_rule_lines(std::istream& in, bool every_error, std::vector<ConfigFault>* faults) {
  for (Rule& r : state().rules) r = Rule{};
  state().used = 0;
  std::string text, line, key;
  int32_t kind = RULE_NONE;
  bool continued = false;
  int line_no = 0, first_line = 0;
  int32_t first_fault = 0;
  const int capacity = (int)state().rules.size();
  auto fault = [&](const std::string& why) {
    if (faults) faults->push_back({first_line, key, why});
  };
  while (std::getline(in, line)) {
    line_no++;
    line = config_trim(line);
    if (line.empty() || line[0] == '#') continue;
    int32_t k = line_kind(line);
    if (k == RULE_NONE && !continued) continue;
    if (k != RULE_NONE && !continued) {
      if (!faults && state().used >= capacity) {
        log_printf(
            "WARNING:Cannot exceed configuration parameter 'Max rules:%d', following "
            "rules ignored\n",
            capacity - 1);
        break;
      }
      kind = k;
      text.clear();
      first_line = line_no;
      key = config_word(line, 1, " \t{");
    }
    if (!text.empty()) text += ' ';
    text += line;
    if (text.size() > MAX_RULE_TEXT) {
      log_printf("Rule:%d File %s Line %d: rule longer than %zu characters\n", state().used,
                 RULE_FILE, line_no, MAX_RULE_TEXT);
      fault("the rule is longer than " + std::to_string(MAX_RULE_TEXT) + " characters");
      return ERR_RULE_SYNTAX;
    }
    if (line.find('}') == std::string::npos) {
      continued = true;
      continue;
    }
    if (int32_t code = compile_rule(faults ? 0 : state().used, kind, text, line_no)) {
      fault(code == ERR_RULE_SYNTAX ? "the rule does not compile"
                                    : "the procedure of the rule does not exist");
      if (!every_error) return code;
      if (first_fault == 0) first_fault = code;
    } else if (!faults) {
      state().used++;
    }
    continued = false;
    kind = RULE_NONE;
    text.clear();
  }
  if (faults) {
    for (Rule& r : state().rules) r = Rule{};
    return first_fault;
  }
  if (first_fault != 0) return first_fault;
  bind_open_tables();
  return 0;
}

int32_t load_rule_lines() {
  std::ifstream in(RULE_FILE);
  if (!in) {
    for (Rule& r : state().rules) r = Rule{};
    state().used = 0;
    return 0;
  }
  return compile_rule_lines(in, false, nullptr);
}

}  // namespace

int32_t load_rules() { return load_rule_lines(); }

int bind_rules(const char* alias, int handle) {
  int n = 0;
  for (int i = 0; i < state().used; i++) {
    Rule& r = state().rules[(size_t)i];
    if (alias && std::strcmp(r.alias, alias) == 0) {
      r.handle = handle;
      n++;
    }
  }
  return n;
}

int exec_cond(const Rule* rule, int i) {
  char name[24];
  std::snprintf(name, sizeof name, "rule%d", i);
  int value = -1;
  clear_script_error();
  if (SLang_execute_function(name) == 1 && !script_error_pending() &&
      SLang_pop_integer(&value) == 0) {
    if (rule->kind > 0 && value == 1) {
      if (rule->function)
        SLexecute_function(static_cast<SLang_Name_Type*>(rule->function));
      else
        value = SLang_load_file(rule->target) == 0 ? 1 : -1;
    }
  }
  if (script_error_pending()) value = -1;
  report_script_error(nullptr);
  drop_script_stack();
  return value;
}

int check_rules(Request& rq, int handle, int kind) {
  if (state().used == 0 || handle <= 0 || handle >= conn.max_tables || !conn.tables[handle])
    return 0;
  Table* t = conn.tables[handle];
  if (state().depth >= MAX_RULE_DEPTH) {
    log_printf("Rules nested deeper than %d on %s, conn=%d: %s\n", MAX_RULE_DEPTH,
               conn.session[handle].alias, conn.slot,
               kind < 0 ? "write refused" : "after-rules not run");
    log_flush();
    return kind < 0 ? ERR_RULE_SYNTAX : 0;
  }
  RequestContext ctx;
  save_request_context(&ctx);
  int result = 0;
  state().depth++;
  for (int i = 0; i < state().used && result == 0; i++) {
    const Rule& r = state().rules[(size_t)i];
    if (r.handle != handle || r.kind != kind) continue;
    show_written_record(rq, t, kind);
    publish_request_state(rq.state);  // each rule starts from the request's error state
    const int rc = exec_cond(&r, i);
    restore_request_context(ctx);
    if (kind < 0 && rc != 0) {
      result = rc == 1 ? ERR_RULE_CONDITION : ERR_RULE_SYNTAX;
      break;
    }
    if (log_level > 2)
      log_printf("Rule %d was executed status:%s, conn=%d %s", i,
                 rc < 0 ? "Syntax error or wrong field" : "no errors", conn.slot, time_text());
  }
  log_flush();
  leave_request_context(ctx);
  state().depth--;
  if (result != 0) {
    rq.pkt.h.PktLen = 0;
    rq.pkt.h.Command = REPLY_ERROR;
    rq.pkt.h.Parm1 = result;
  }
  return result;
}

void check_rule_text(const std::string& text, std::vector<ConfigFault>* faults) {
  std::istringstream in(text);
  compile_rule_lines(in, true, faults);
}
