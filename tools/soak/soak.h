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
// With transfers (the bank workload, soak_transfer.cpp):
//   acct   K N(4) BAL N(10); tag K; kAccounts rows, each opened with kOpening
//   hist   ID C(16) SRC N(4) DST N(4) AMT N(6); tag ID; one row per committed transfer
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace soak {

constexpr int kSharedCounters = 8;
constexpr int kAccounts = 8;
constexpr int64_t kOpening = 1000000;

// A private home, port and IPC key, and the server program to run in it.
struct Setup {
  std::string home;   // made by make_home (a fresh temporary directory)
  std::string vexad;  // the server program
  int port = 0;
  int ipc_key = 0;
  int clients = 8;
  double seconds = 30;
  uint32_t seed = 1;
  int memo_share = 15;      // percent of steps that write a memo (0 for the benchmark's lean mix)
  std::string conf;         // more lines for etc/vexa.conf
  bool transfers = false;   // the home also has acct and hist
  bool hist_first = false;  // hist's alias (so its handle) comes before acct's
  std::string data_tmpfs;   // mount options of a tmpfs for data/ (empty: none)
  bool data_mounted = false;
  std::string faults;  // the full-disk seam's control file the server attaches (empty: none)
  int32_t records = 0;  // > 0: the clients stop once items holds this many records, and a
                        // run that ends with fewer is a finding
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
  int64_t lock_waits = 0;       // record locks waited for (held by another client)
  int64_t disk_full = 0;        // writes or commits refused because the disk is full
  int64_t locked = 0;           // requests refused with "Record or file locked"
};

// Makes a fresh home under `parent` (etc/vexa.conf, data/ with both tables, and acct and
// hist with transfers; data/ a tmpfs mounted with data_tmpfs when asked and possible:
// data_mounted says), picks a free port and IPC key. 0, or -1 with the reason in *why.
int make_home(Setup* setup, const std::string& parent, std::string* why);
// Writes etc/vexa.conf for the setup (the alias order of acct and hist included). 0 or -1.
int write_conf(const Setup& setup);
// Whether this process may mount a tmpfs of its own: true after moving it to a private
// mount namespace (root, or CAP_SYS_ADMIN), so no mount outlives it.
bool private_mounts();
// Unmounts data/ when make_home mounted it (every path of the caller ends here).
void unmount_data(Setup* setup);
// Kills the master with SIGKILL and waits (bounded) until none of its processes holds the
// shared memory or the port. True when they all went.
bool crash_server(const Setup& setup, pid_t master);
// Starts the server in the home and waits (bounded) until it serves; its master's pid,
// or -1. Stops it with SIGTERM (bounded wait, then SIGKILL) and removes its IPC objects.
pid_t start_server(const Setup& setup, std::string* why);
void stop_server(const Setup& setup, pid_t master);
// The worker processes serving connections right now (children of the master).
std::vector<pid_t> workers_of(pid_t master);
// Records in a table of the home's data/ as its header counts them (-1 when it cannot be read).
int32_t header_records(const Setup& setup, const std::string& table);

// Runs client k until the time is up, writing its ledger to `ledger_path` (may be empty:
// no ledger) and its counts to *out.
void run_client(const Setup& setup, int k, const std::string& ledger_path, Stats* out);

// Runs `clients` client processes for `seconds` (ledgers in the home when `ledgers`);
// `during` is called once in the parent while they work (null: nothing). The summed counts.
Stats run_clients(const Setup& setup, bool ledgers, void (*during)(const Setup&, pid_t),
                  pid_t master);
// The same with any client body: `body(k, &counts)` runs in client process k.
Stats run_processes(const Setup& setup, const std::function<void(int, Stats*)>& body,
                    void (*during)(const Setup&, pid_t), pid_t master);

// ---- transfers -------------------------------------------------------------------------
// One round of transfers by client k: BEGIN; LOCK both acct records (lower number first,
// waiting while another client holds one); UPDATE them (amount off one, onto the other);
// APPEND the hist row; COMMIT; UNLOCK. Until `seconds` are up, or, with `stop_after_full`,
// until this client's commits were refused that many times by the full disk. Appends the
// round's ledger lines to tledger.<k> in the home:
//   T <id> <src> <dst> <amount> A|R|U   acknowledged, refused (nothing applied), unknown
//                                       (the connection ended under the COMMIT)
// Transfer ids name the round: "p<round>-c<k>-<n>".
struct TransferRound {
  int round = 1;
  double seconds = 5;
  int stop_after_full = 0;
  bool server_killed = false;  // the server is killed during the round: a client that never
                               // got a connection counts as lost, not as an error
};
Stats run_transfers(const Setup& setup, const TransferRound& round,
                    void (*during)(const Setup&, pid_t), pid_t master);
// The ledgers of the home against the tables: the files read byte by byte (the server
// stopped; every tag of acct and hist walked with the engine too), or the tables read
// through the running server. Balances sum to kAccounts x kOpening; every acknowledged
// transfer is in hist exactly once with its accounts and amount, every refused one
// nowhere, an unknown one at most once; each balance is the opening plus the transfers
// that hist holds. 0 when all agrees, else the number of findings, one line each in
// *report, which ends with a summary line naming `when`.
// A row of hist as a reader saw it, and the comparison both checks share.
struct HistRow {
  int32_t recno = 0;
  bool deleted = false;
  std::string id;
  int32_t src = 0, dst = 0, amount = 0;
};
int compare_transfers(const Setup& setup, const std::vector<int64_t>& balances,
                      const std::vector<HistRow>& hist, const std::string& when,
                      std::string* report);
int check_transfer_files(const Setup& setup, const std::string& when, std::string* report);
int check_transfers_live(const Setup& setup, const std::string& when, std::string* report);

// Compares the ledgers of the home with the tables, the memos and every tag (walked with
// the engine, against an independent sort of the records read from the file). The server
// must be stopped. 0 when everything agrees, else the number of findings, each one line in
// *report.
int check_home(const Setup& setup, std::string* report);

}  // namespace soak
