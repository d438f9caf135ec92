// The administration server's process state, passed explicitly to every part.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "admin/params.h"
#include "admin/status.h"

struct AdminOptions {
  std::string home;                  // settled home directory
  int port = 7980;                   // -p
  std::string listen = "127.0.0.1";  // -a: the address the standalone listener binds
  bool log_headers = false;          // -l
  int line_timeout = 10;             // -t: seconds a request may take to arrive
  size_t body_max = 65536;           // largest POST body accepted
  int start_wait = 5;                // seconds the start command waits for a new server
  int stop_wait = 15;                // seconds the stop command waits for the server to go
  bool delay_failed_logins = true;   // off only where nobody guesses (the fuzz target)
};

// Failed logins in a row from one client address.
struct LoginFailures {
  int count = 0;
  time_t last = 0;
};

struct AdminState {
  AdminOptions opt;
  FILE* log = nullptr;      // log/vexa-admin.log
  std::string resources;    // etc/admin.res, whole
  std::string expiry_line;  // "Expired: ...\r\n", formatted once at start
  ParamList params;         // the configuration as edited
  StatusView status;        // the running server, when verified
  int listen_fd = -1;
  int conn_fd = -1;    // the connection whose request is being served
  std::string answer;  // its answer, written by the connection loop
  std::map<std::string, LoginFailures> login_failures;  // by client address
};

// Writes a line to the admin log (when open) and flushes it.
void admin_log(AdminState& st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
