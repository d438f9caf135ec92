// The S-Lang interpreter of a server process: set-up, the server's own script file, the
// rules of etc/vexa.conf and the stored procedures they and CALL run.
#pragma once

#include <cstdint>

// Sets the interpreter up once per process. 1 when it is usable, 0 when it is not.
int init_scripting();
// Loads a script file (etc/vexa.sl) into the interpreter. 0, or -1 when it failed.
int load_script_file(const char* path);
// The handle of the S-Lang function of that name when one is defined now, else null.
void* script_function(const char* name);
// Compiles the rule lines of etc/vexa.conf: 0, or the ErrorCode that refuses the login.
int32_t load_rules();

// Plugs the interpreter into the connection code: the login's script hooks, the rule hooks
// of the table requests and the CALL handlers. Idempotent; the daemon and the in-process
// API call it before the first login.
void install_scripting();

// The configuration checker's run of the login pass, as a worker's login runs it but
// without compiling the rules (the configuration check, config_check.h, compiles every
// one), for the calling user at localhost; `start` sets the interpreter up and loads etc/vexa.sl
// (the login's start hook). Installs the scripting first. The pass's verdict
// (server/config/config.h).
struct ConfigVerdict;
ConfigVerdict check_login_configuration(int (*start)());
