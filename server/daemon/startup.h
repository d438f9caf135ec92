// Start-up of vexad: command line, home directory, log, detaching and the start of the
// master (single-instance check, transaction log, configuration, shared objects,
// listeners, process file, server header, rollforward).
#pragma once

#include "server/config/config.h"

// The parsed command line.
struct StartOptions {
  char home[256];  // empty: VEXAHOME, else the current directory
  int port;
  int ipc_key;
  int log_level;
  int no_unix;
  int bad;  // an argument was too long: refused
};

// Parses the arguments after the program name. Every argument is searched for each of
// "-u", "-l", "-c", "-p" and "-i" anywhere in it; the value of each switch found is the
// argument from its third character on. Port 0 becomes 7979 and key 0 becomes 1970.
// When `clear` is set, each argument's characters are cleared in place.
StartOptions parse_command_line(int argc, char** argv, bool clear);
// Removes one trailing "/", then a trailing "/bin".
void trim_home_directory(char* home);
// The master's server-start pass of etc/vexa.conf (in the current directory, the home),
// with the daemon's hooks: each schedule_task line is parsed into the schedule.
ConfigVerdict start_config_pass();
// The whole program: never returns while the server runs.
int server_main(int argc, char** argv);
