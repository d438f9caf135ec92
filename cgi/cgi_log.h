// The CGI log of the gateways, the S-Lang error hook that writes to it, and the crash
// report. The log is "/tmp/vexacgi.log" unless VEXACGILOG names another file.
#pragma once

#include <cstdio>

// The open log stream, or null until the first message that needs it.
extern FILE* cgi_log;
// Name of the function of the gateway that runs now (31 characters and a NUL).
extern char cgi_current_function[32];
void cgi_set_current_function(const char* name);
// Script name and script file name as the main program chose them (printed in log lines).
extern char cgi_chosen_script[200];
extern char cgi_script_file[200];

// What differs between the gateways; every pointer may stay null.
struct CgiLogHooks {
  // The script-visible request error code (vexaerrno).
  int* script_errno = nullptr;
  // Called once when the log has just been opened.
  void (*log_opened)(FILE* log) = nullptr;
  // The command code of the last table request (crash report); read in a signal handler.
  volatile int* last_command = nullptr;
  // Gives the server connection back after a crash; runs in the signal handler, so it
  // uses async-signal-safe steps only.
  void (*crash_release)() = nullptr;
};
extern CgiLogHooks cgi_log_hooks;

// Settles the log's names from the environment (before any script runs).
void cgi_log_prepare();
// Opens the log for appending: never through a symbolic link, never inherited by child
// programs, created 0600 (0660 when the process's group is the file's), accepted only
// when it is a regular file of the process's user that others cannot write. When the
// shared name cannot be used, "<name>.<user>" under the same rule. 0, or -1 (log closed).
int open_cgi_log();
// Writes text as it is to the log (opening it first) and flushes; when no log can be
// opened, sends the fixed notice to syslog. 0, or -1.
int cgi_log_write(const char* text);
// printf-style cgi_log_write.
int cgi_log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// S-Lang's error hook for the gateways (installed by the main program).
void cgi_error_hook(const char* message);
// S-Lang's dump routine (error locations and tracebacks): the first location line of an
// error is logged like a message that names a file.
void cgi_dump_hook(const char* text);

// SIGSEGV/SIGBUS handler: writes one line with write(2) to the log (opened here with
// open(2) under the same rules when nothing opened it yet; standard error when it cannot
// be), gives the server connection back (crash_release) and ends the process with
// status 2. Nothing else runs in signal context.
void cgi_crash_handler(int sig);
// Installs it for SIGSEGV and SIGBUS, and for SIGTERM and SIGHUP, which a web server sends
// when its client goes away or the CGI time limit passes: such a gateway ends the same way
// (its open levels were never applied, its record locks and slot are given back), with
// status 128 + the signal's number.
void cgi_install_crash_handler();
