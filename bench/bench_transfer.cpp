// Bank transfers through vexad with use_fsync = 1: BEGIN; LOCK and UPDATE two records of
// `acct`; APPEND a row to `hist`; COMMIT; UNLOCK. 1, 8 and 32 clients, with `acct` named
// before `hist` in the configuration and after it (the aliases' order decides the tables'
// handles, and so the order a commit takes their whole-file locks in).
//
// Baseline, measured in the same run beside the tables: the disk's durable append rate
// (100-byte writes each made durable with fdatasync). Printed: commits per second, the
// share of the disk's rate, the ratio of the two alias orders, and refused commits (none
// are expected; a record lock another transfer holds is waited for by the client).
// Never passes or fails.
//
// Usage: bench_transfer [multiplier]   (the multiplier scales the seconds of each run)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_peers.h"
#include "server/tests/tts_fixture.h"
#include "util/vexaerr_codes.h"

using namespace vexatest;
using bench::seconds_since;

namespace {

constexpr int kAccounts = 256;
constexpr int kOpening = 500;

int32_t balance_of(const std::string& image) {
  return image.size() >= 24 ? std::atoi(image.substr(21, 3).c_str()) : -1;
}

struct Outcome {
  long commits = 0;
  long refused = 0;
  double seconds = 0;
};

// Waits while another transfer holds the record (a LOCK of a held record is refused at once).
bool lock_record(RawClient& c, int32_t recno) {
  for (int attempt = 0; attempt < 100000; attempt++) {
    const Reply r = c.request(CMD_LOCK, 1, recno);
    if (r.ok && r.h.Command == 0) return true;
    if (!r.ok || r.h.Parm1 != ERR_LOCK) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// `clients` connections transferring for `seconds`; `acct` and `hist` are the handles.
Outcome run(const ServerHome& server, int clients, double seconds, int32_t acct, int32_t hist) {
  std::atomic<long> commits{0}, refused{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < clients; k++)
    threads.emplace_back([&, k] {
      RawClient c;
      if (!c.connect_tcp(server.port()) || c.login() != 0 ||
          c.request(CMD_OPEN, 0, 0, 0, "acct").h.Command != acct ||
          c.request(CMD_OPEN, 0, 0, 0, "hist").h.Command != hist)
        return failed.store(true);
      uint32_t seed = 7919u * (uint32_t)k + 1;
      for (long n = 0; seconds_since(t0) < seconds; n++) {
        seed = seed * 1103515245u + 12345u;
        int32_t a = (int32_t)((seed >> 8) % kAccounts) + 1,
                b = (int32_t)((seed >> 18) % (kAccounts - 1)) + 1;
        if (b >= a) b++;
        if (c.request(CMD_BEGIN, 0).h.Command != 1 || !lock_record(c, std::min(a, b)) ||
            !lock_record(c, std::max(a, b)))
          return failed.store(true);
        const int32_t from = balance_of(c.request(CMD_GOTO, acct, a).data);
        const int32_t to = balance_of(c.request(CMD_GOTO, acct, b).data);
        // Balances stay within the field: a transfer goes the other way when it would not.
        const bool swap = from <= 1 || to >= 998;
        const int32_t src = swap ? b : a, dst = swap ? a : b, src_bal = swap ? to : from,
                      dst_bal = swap ? from : to;
        const bool written =
            c.request(CMD_UPDATE, acct, src, 0, "",
                      person_record("ACCT" + std::to_string(src), src_bal - 1))
                    .h.Command == 0 &&
            c.request(CMD_UPDATE, acct, dst, 0, "",
                      person_record("ACCT" + std::to_string(dst), dst_bal + 1))
                    .h.Command == 0 &&
            c.request(CMD_APPEND, hist, 0, 0, "",
                      event_record("T" + std::to_string(k), "20240301", (int)(n % 1000)))
                    .h.Command == 0;
        const Reply done = written ? c.request(CMD_COMMIT, 0) : Reply{};
        if (written && done.ok && done.h.Command == 0) {
          commits++;
        } else {
          refused++;
          c.request(CMD_ABORT, 0, 0, 0, "", "", false);
        }
        c.request(CMD_UNLOCK_ALL, acct, 0, 0, "", "", false);
      }
    });
  for (std::thread& t : threads) t.join();
  Outcome out;
  out.seconds = seconds_since(t0);
  out.commits = commits.load();
  out.refused = failed ? -1 : refused.load();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = 3.0 * bench::scale(argc, argv);
  struct Order {
    const char* name;
    const char* conf;
    int32_t acct, hist;
  } orders[] = {{"acct first",
                 "alias = acct data/acct.dbf\nalias = hist data/hist.dbf\nuse_fsync = 1\n", 1, 2},
                {"hist first",
                 "alias = hist data/hist.dbf\nalias = acct data/acct.dbf\nuse_fsync = 1\n", 2, 1}};
  std::vector<Person> accounts;
  for (int i = 1; i <= kAccounts; i++) accounts.push_back({"ACCT" + std::to_string(i), kOpening});
  std::vector<std::vector<double>> rates(2);
  for (int o = 0; o < 2; o++) {
    ServerHome server(orders[o].conf);
    if (!make_people(server.path("data/acct.dbf"), accounts) ||
        !make_events(server.path("data/hist.dbf"), {}) || !server.start()) {
      std::printf("cannot start the server\n");
      return 0;
    }
    const double disk = bench::fdatasync_rate(server.path("data"), seconds);
    std::printf("%s: disk %9.1f durable appends/s (write + fdatasync, the baseline)  load %s\n",
                orders[o].name, disk, bench::load_average().c_str());
    for (int clients : {1, 8, 32}) {
      const Outcome out = run(server, clients, seconds, orders[o].acct, orders[o].hist);
      const double r = out.seconds > 0 ? (double)out.commits / out.seconds : 0;
      rates[(size_t)o].push_back(r);
      std::printf("  %2d clients: %9.1f commits/s  vs fdatasync rate %6.3f  refused %ld\n", clients,
                  r, disk > 0 ? r / disk : 0.0, out.refused);
    }
  }
  for (size_t i = 0; i < rates[0].size(); i++)
    std::printf("acct first / hist first, %2d clients: %.3f\n",
                i == 0   ? 1
                : i == 1 ? 8
                         : 32,
                rates[1][i] > 0 ? rates[0][i] / rates[1][i] : 0.0);
  return 0;
}
