// Access rules of etc/vexa.conf: deny rules that refuse an APPEND, UPDATE or DELETE
// before it is written, and after-rules that run a procedure after a successful one.
// A rule line reads "<key> in <alias> [call <procedure>] { <S-Lang condition> }".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum RuleKind : int32_t {
  RULE_NONE = 0,
  RULE_APPEND_DENY = -6,
  RULE_UPDATE_DENY = -7,
  RULE_DELETE_DENY = -16,
  RULE_AFTER_APPEND = 6,
  RULE_AFTER_UPDATE = 7,
  RULE_AFTER_DELETE = 16,
};

// One compiled rule.
struct Rule {
  int32_t kind;      // RuleKind; 0 = empty
  char alias[16];    // the rule's table
  char target[124];  // after-rules: a ".sl" file or an S-Lang function
  void* function;    // the function's handle when the target names one
  std::string text;  // the generated S-Lang function
  int handle;        // the connection's handle of the table, 0 while not open
};

// Nested rule runs (an after-rule writing to its own table) stop at this depth.
constexpr int MAX_RULE_DEPTH = 8;

// Allocates the rule array (once per process). 0 or -1.
int init_rules();
// Binds the rules of `alias` to the handle after an OPEN; returns how many there are.
int bind_rules(const char* alias, int handle);
// Runs the rules of handle h for kind k (-command before a write, +command after it).
// 0 when the write may go on; for deny rules -1003 (a condition held) or -1004 (a rule
// failed, or rules nested too deep) refuse it: the request's reply is then that error.
struct Request;
int check_rules(Request& rq, int handle, int kind);
// Runs rule i: 1 (condition held), 0, or -1 (script error).
int exec_cond(const Rule* rule, int i);

// The configuration check's compilation of the rules of a text (server/config/config.h):
// every rule compiled as a login compiles it (each as rule 0, whatever their number), each
// faulty one added to `faults` with its first line and key. Leaves no compiled rule.
struct ConfigFault;
void check_rule_text(const std::string& text, std::vector<ConfigFault>* faults);
