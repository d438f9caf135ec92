// The soak's bank transfers through libvexa: each client moves amounts between two
// accounts of acct in a transaction that also appends the transfer to hist, and keeps a
// ledger of what the server acknowledged; the tables are read back through the server
// for the live check.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "client/vexa.h"
#include "tools/soak/soak.h"
#include "util/vexaerr_codes.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::string id;
  int32_t src, dst, amount;
  char outcome;  // 'A' acknowledged, 'R' refused, 'U' unknown
};

// Points libvexa at the server on this host and setup.port through its environment variables, and
// ignores SIGPIPE so that writing to a connection the server closed gives an error, not the end of
// the process.
void use_server(const Setup& setup) {
  setenv("VEXAHOST", "127.0.0.1", 1);
  setenv("VEXAPORT", std::to_string(setup.port).c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  vexaReplyTimeout(60);
}

bool connection_gone() {
  return vexaErrno() == ERR_CONNECTION_RESET || vexaErrno() == ERR_NOT_CONNECTED;
}

// One forked client's state: rng is seeded from the seed, round and client number, so a round
// replays the same choices, and ledger holds every transfer it tried, in order.
struct TransferClient {
  const Setup& setup;
  const TransferRound& round;
  int k;
  Stats* stats;
  std::mt19937 rng;
  int socket = -1;
  ClientTable* acct = nullptr;
  ClientTable* hist = nullptr;
  int sequence = 0;
  // Compared with round.stop_after_full in run, so a round can end after a set number of disk-full
  // refusals.
  int full = 0;  // commits refused by the full disk
  std::vector<Transfer> ledger;

  bool connect() {
    socket = vexaConnect(nullptr);
    if (socket < 0) return false;
    acct = vexaOpen(socket, "acct", 0);
    hist = vexaOpen(socket, "hist", 0);
    if (acct && hist) return true;
    vexaShutdown(socket);
    socket = -1;
    return false;
  }
  // Clears the tables with the socket, so the next pass of run reconnects and opens both again.
  void drop() {
    stats->lost++;
    if (socket >= 0) vexaShutdown(socket);
    socket = -1;
    acct = hist = nullptr;
  }
  // Counts a refusal by its code; a lost connection drops it. True when it was lost.
  bool refused(const char* what) {
    // Sorted into Stats by code; disk-full refusals and lock timeouts are expected, so only the
    // other codes are printed, and only when VEXASOAK_VERBOSE is set.
    const int32_t code = vexaErrno();
    if (connection_gone()) return drop(), true;
    if (code == ERR_DISK_FULL)
      stats->disk_full++;
    else if (code == ERR_LOCK)
      stats->lock_timeouts++;
    else if (code == ERR_LOCKED)
      stats->locked++;
    else
      stats->errors++;
    if (code != ERR_DISK_FULL && code != ERR_LOCK && std::getenv("VEXASOAK_VERBOSE"))
      std::fprintf(stderr, "client %d: %s refused: %d\n", k, what, code);
    return false;
  }
  // Waits while another client holds the record (a LOCK of a held record is refused at once).
  bool lock(int32_t r) {
    // Up to 20000 tries with 100 to 499 microseconds between them, so about 2 to 10 seconds of
    // waiting; lock_waits counts each lock that had to wait once, not each try.
    for (int tries = 0; tries < 20000; tries++) {
      if (vexaLock(acct, r) == 0) return true;
      if (vexaErrno() != ERR_LOCK) return false;
      if (tries == 0) stats->lock_waits++;
      std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 400));
    }
    return false;
  }
  bool write_balance(int32_t r, int32_t delta) {
    // A read, add and write of BAL; the record is locked by lock beforehand, so no other client
    // changes it between the read and the UPDATE.
    if (vexaGo(acct, r) != 0) return false;
    vexaAssign_long(vexaField(acct, "BAL"), vexaLong(vexaField(acct, "BAL")) + delta);
    return vexaUpdate(acct) == 0;
  }

  void transfer() {
    Transfer t;
    char id[32];
    std::snprintf(id, sizeof id, "p%d-c%d-%d", round.round, k, ++sequence);
    t.id = id;
    t.src = 1 + (int32_t)(rng() % kAccounts);
    // Drawn from one value fewer and moved past src, so dst is never src and still lies in
    // 1..kAccounts: with src 3, a draw of 3 gives 4 and a draw of 2 stays 2.
    t.dst = 1 + (int32_t)(rng() % (kAccounts - 1));
    if (t.dst >= t.src) t.dst++;
    t.amount = 1 + (int32_t)(rng() % 100);
    t.outcome = 'R';
    // Every transfer locks the lower record first, so two transfers over the same pair never each
    // hold one record while waiting for the other.
    const int32_t low = std::min(t.src, t.dst), high = std::max(t.src, t.dst);
    // A BEGIN that fails leaves no ledger line: nothing was written.
    if (vexaBegin(socket) < 0) return (void)refused("BEGIN");
    bool ok = lock(low) && lock(high) && write_balance(t.src, -t.amount) &&
              write_balance(t.dst, t.amount);
    if (ok) {
      vexaBlank(hist);
      vexaAssign(vexaField(hist, "ID"), t.id.c_str());
      vexaAssign_long(vexaField(hist, "SRC"), t.src);
      vexaAssign_long(vexaField(hist, "DST"), t.dst);
      vexaAssign_long(vexaField(hist, "AMT"), t.amount);
      ok = vexaAppend(hist) == 0;
    }
    if (!ok) {
      // Nothing was asked to commit: nothing of it may be stored.
      ledger.push_back(t);
      if (refused("a write of the transfer")) return;
      vexaAbort(socket);
      if (connection_gone()) return drop();
      vexaUnlock(acct, low);
      vexaUnlock(acct, high);
      return;
    }
    stats->commits++;
    const int rc = vexaCommit(socket);
    const int32_t code = vexaErrno();
    // An unfinished commit counts as acknowledged, as in the request mix.
    if (rc == 0 || code == ERR_COMMIT_UNFINISHED) {
      stats->ops++;
      t.outcome = 'A';
    } else if (connection_gone()) {
      t.outcome = 'U';
    } else {
      stats->failed_commits++;
      if (code == ERR_DISK_FULL) full++;
      if (code == ERR_LOCK) stats->commit_timeouts++;
    }
    ledger.push_back(t);
    // A refused COMMIT leaves the transaction open, so it is given up here; refused cannot drop
    // here, since a lost connection was sorted above.
    if (t.outcome == 'R') {
      refused("COMMIT");
      vexaAbort(socket);
    }
    // ABORT may itself lose the connection; after an unknown outcome the socket is dropped without
    // unlocking.
    if (t.outcome == 'U' || connection_gone()) return drop();
    vexaUnlock(acct, low);
    vexaUnlock(acct, high);
  }

  void run() {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(round.seconds));
    bool ever = false;
    // A stop_after_full of 0 means no cap on disk-full refusals.
    while (Clock::now() < end && (round.stop_after_full == 0 || full < round.stop_after_full)) {
      if (socket < 0) {
        if (!connect()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        ever = true;
      }
      transfer();
    }
    // A client that never got in is only a loss when this round killed the server; otherwise it is
    // an error.
    if (!ever && round.server_killed) {
      stats->lost++;
    } else if (!ever) {
      stats->errors++;
      if (std::getenv("VEXASOAK_VERBOSE"))
        std::fprintf(stderr, "client %d: never connected: %d\n", k, vexaErrno());
    }
    if (socket >= 0) vexaShutdown(socket);
  }
};

}  // namespace

Stats run_transfers(const Setup& setup, const TransferRound& round,
                    void (*during)(const Setup&, pid_t), pid_t master) {
  return run_processes(
      setup,
      [&](int k, Stats* s) {
        use_server(setup);
        TransferClient c{
            setup, round, k, s,
            std::mt19937(setup.seed * 104729u + (uint32_t)round.round * 7919u + (uint32_t)k)};
        c.run();
        // Appended, so the ledgers of successive rounds gather in one file per client; ids carry
        // the round number and stay distinct.
        std::ofstream out(setup.home + "/tledger." + std::to_string(k), std::ios::app);
        for (const Transfer& t : c.ledger)
          out << "T " << t.id << ' ' << t.src << ' ' << t.dst << ' ' << t.amount << ' ' << t.outcome
              << '\n';
        out.close();
        if (out.fail()) s->errors++;
      },
      during, master);
}

// Returns the number of findings, or 1 when the tables cannot be read; the report says what was
// found.
int check_transfers_live(const Setup& setup, const std::string& when, std::string* report) {
  use_server(setup);
  const int socket = vexaConnect(nullptr);
  ClientTable* acct = socket >= 0 ? vexaOpen(socket, "acct", 0) : nullptr;
  ClientTable* hist = acct ? vexaOpen(socket, "hist", 0) : nullptr;
  if (!hist) {
    if (socket >= 0) vexaShutdown(socket);
    *report = when + ": cannot read the tables through the server (error " +
              std::to_string(vexaErrno()) + ")\n";
    return 1;
  }
  // The aliases' order gives the handles: the order asked for must be the one served.
  const int32_t acct_handle = acct->handle, hist_handle = hist->handle;
  const bool hist_first = hist_handle < acct_handle;
  std::vector<int64_t> balances;
  std::vector<HistRow> rows;
  bool ok = true;
  // The loop stops at the first failed GOTO; the value pushed for that record is read anyway, but
  // ok then makes the whole read a failure.
  for (int32_t r = 1; r <= kAccounts && ok; r++) {
    ok = vexaGo(acct, r) == 0;
    balances.push_back(vexaLong(vexaField(acct, "BAL")));
  }
  // With acct unread, count is -1 and hist is not walked.
  const int32_t count = ok ? vexaReccount(hist) : -1;
  for (int32_t r = 1; r <= count && ok; r++) {
    ok = vexaGo(hist, r) == 0;
    HistRow h;
    h.recno = r;
    h.deleted = vexaDeleted(hist) == 1;
    ClientField* f = vexaField(hist, "ID");
    h.id.assign(vexaPtr(f), vexaLen(f));
    while (!h.id.empty() && h.id.back() == ' ') h.id.pop_back();
    h.src = vexaLong(vexaField(hist, "SRC"));
    h.dst = vexaLong(vexaField(hist, "DST"));
    h.amount = vexaLong(vexaField(hist, "AMT"));
    rows.push_back(h);
  }
  // Taken before vexaShutdown, which could change the error.
  const int32_t code = vexaErrno();
  vexaShutdown(socket);
  if (!ok || count < 0) {
    *report = when + ": reading the tables through the server failed (error " +
              std::to_string(code) + ")\n";
    return 1;
  }
  int findings = compare_transfers(setup, balances, rows, when + " (through the server)", report);
  if (hist_first != setup.hist_first) {
    *report += when + ": the server gives acct handle " + std::to_string(acct_handle) +
               " and hist " + std::to_string(hist_handle) + ", not the order asked for\n";
    findings++;
  }
  return findings;
}

}  // namespace soak
