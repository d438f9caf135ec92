// Where the interpreter plugs into a connection. The script library installs these
// (install_scripting in server/script/scripting.h); every pointer is null until then, and
// a login without an interpreter is refused rather than served without its rules.
#pragma once

#include <cstdint>

struct ScriptHooks {
  // Sets the interpreter up (once per process) and loads etc/vexa.sl when there is one:
  // 1 usable, 0 not.
  int (*start)();
  // The S-Lang function of that name when one is defined now, else null.
  void* (*function)(const char* name);
  // Compiles the rule lines of etc/vexa.conf: 0, or the ErrorCode that refuses the login.
  int32_t (*load_rules)();
};

extern ScriptHooks script_hooks;
