// The whole check of a configuration with the interpreter's part: what vexad's start,
// vexacompile and the HTTP administration run before they use or write etc/vexa.conf.
#pragma once

#include <string>
#include <vector>

#include "server/config/config.h"

// check_configuration of `text` with the interpreter's part (etc/vexa.sl loaded, the rules
// compiled, functions looked up, in the child's interpreter), run in a child process of its own,
// so that neither etc/vexa.sl nor the compiled rules stay in the caller's interpreter and
// state. The current directory is the home. The child's messages go to the server log of
// the caller (when it has one). A check that could not run is one fault (line 0).
std::vector<ConfigFault> check_configuration_apart(const std::string& text, bool refuse_warnings);
