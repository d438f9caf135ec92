// The whole check of a configuration with the interpreter's part: what vexad's start,
// vexacompile and the HTTP administration run before they use or write etc/vexa.conf.
#pragma once

#include <string>
#include <vector>

#include "server/config/config.h"

// The interpreter's part of check_configuration (server/config/config.h): etc/vexa.sl
// loaded, the rules compiled, functions looked up, in this process's interpreter.
const ConfigCheckHooks* script_check_hooks();

// check_configuration of `text` with script_check_hooks, run in a child process of its own,
// so that neither etc/vexa.sl nor the compiled rules stay in the caller's interpreter and
// state. The current directory is the home. The child's messages go to the server log of
// the caller (when it has one). A check that could not run is one fault (line 0).
std::vector<ConfigFault> check_configuration_apart(const std::string& text, bool refuse_warnings);
