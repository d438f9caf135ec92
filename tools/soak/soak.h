// The mixed workload of the soak program and the mixed-workload benchmark: a private
// server home with two tables, client processes that mix the requests of an application
// through libvexa and keep a ledger of what they committed, faults done to the server
// while they work, and the checker that compares the ledgers with the files.
//
// Tables (made with the engine before the server starts):
//   items  ID C(12) OWNER N(4) VAL N(10) NOTES M; tags ID (unique), OWNER, VAL
//   ctr    K N(4) CNT N(10); tag K; rows 1..kSharedCounters are counters every client
//          increments under LOCK, row kSharedCounters + 1 + k is client k's own counter
//          (its transactions increment it)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

constexpr int kSharedCounters = 8;

// A private home, port and IPC key, and the server program to run in it.
struct Setup {
  std::string home;    // made by make_home (a fresh temporary directory)
  std::string vexad;   // the server program
  int port = 0;
  int ipc_key = 0;
  int clients = 8;
  double seconds = 30;
  uint32_t seed = 1;
  int memo_share = 15;   // percent of steps that write a memo (0 for the benchmark's lean mix)
  std::string conf;      // more lines for etc/vexa.conf
};

// What clients did, summed over processes.
struct Stats {
  int64_t ops = 0;              // requests that went through
  int64_t commits = 0;          // COMMITs asked for
  int64_t failed_commits = 0;   // of them refused (nothing applied)
  int64_t commit_timeouts = 0;  // of the refused ones, because a lock wait ran out
  int64_t lock_timeouts = 0;    // other requests refused by a lock wait that ran out
  int64_t aborts = 0;           // transactions aborted on purpose
  int64_t lost = 0;             // requests whose connection ended under them
  int64_t mismatches = 0;       // reads that disagreed with the client's own ledger
  int64_t errors = 0;           // any other failure
};

// Makes a fresh home under `parent` (etc/vexa.conf, data/ with both tables), picks a free
// port and IPC key. 0, or -1 with the reason in *why.
int make_home(Setup* setup, const std::string& parent, std::string* why);
// Starts the server in the home and waits (bounded) until it serves; its master's pid,
// or -1. Stops it with SIGTERM (bounded wait, then SIGKILL) and removes its IPC objects.
pid_t start_server(const Setup& setup, std::string* why);
void stop_server(const Setup& setup, pid_t master);
// The worker processes serving connections right now (children of the master).
std::vector<pid_t> workers_of(pid_t master);

// Runs client k until the time is up, writing its ledger to `ledger_path` (may be empty:
// no ledger) and its counts to *out.
void run_client(const Setup& setup, int k, const std::string& ledger_path, Stats* out);

// Runs `clients` client processes for `seconds` (ledgers in the home when `ledgers`);
// `during` is called once in the parent while they work (null: nothing). The summed counts.
Stats run_clients(const Setup& setup, bool ledgers, void (*during)(const Setup&, pid_t), pid_t master);

// Compares the ledgers of the home with the tables, the memos and every tag (walked with
// the engine, against an independent sort of the records read from the file). The server
// must be stopped. 0 when everything agrees, else the number of findings, each one line in
// *report.
int check_home(const Setup& setup, std::string* report);

}  // namespace soak
