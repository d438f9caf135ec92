// The main program of both gateways: capture the request, choose the script, set up the
// interpreter, run the script, log, end the table connection, exit.
#pragma once

struct CgiProgram {
  // Sets up S-Lang with the gateway's tables; false on failure.
  bool (*setup)() = nullptr;
  // The log level that decides the "Executing script" line.
  int (*log_level)() = nullptr;
  // Writes a line through the gateway's log.
  void (*log)(const char* text) = nullptr;
  // Ends the table connection (may exit itself).
  void (*end)() = nullptr;
};

// Settings read from the environment the web server gives the program:
//   VEXACGIDIR   the script directory (default: the working directory)
//   VEXACGIBODY  the largest request body in bytes (default 1 MiB)
//   VEXACGILOG   the CGI log (default /tmp/vexacgi.log)
int cgi_main(int argc, char** argv, const CgiProgram& program);
