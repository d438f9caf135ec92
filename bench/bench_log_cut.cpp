// Committed single-update transactions per second (BEGIN, UPDATE, COMMIT) through vexad over
// a run long enough for the transaction log to be cut back several times while the server
// runs, beside the same number of commits on a server that keeps its log (empty_tts = 0,
// so the log is never cut and only grows): what cutting the log costs the commits. Each
// round runs both servers in turn (use_fsync = 0: the commits complete their own records
// and cut the log themselves); the median of the rounds' ratios is printed, with the
// number of cuts each run saw (the log's length dropping).
// Prints rates and ratios; never passes or fails.
//
// Usage: bench_log_cut [multiplier]   (the multiplier scales the commits of each run)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "server/session/tts_cut.h"
#include "server/tests/table_fixture.h"

using namespace vexatest;

namespace {

constexpr int kRecords = 200;
// Log bytes of one commit: a record header and the PEOPLE image.
constexpr long kCommitBytes = 48 + PEOPLE_RECLEN;

off_t log_size(const ServerHome& server) {
  struct stat st;
  return stat(server.path("etc/vexalog.tts").c_str(), &st) == 0 ? st.st_size : -1;
}

struct Run {
  double per_second = -1;
  int cuts = 0;
};

// `commits` committed updates on a fresh server; the rate, and how often the log shrank.
Run run(bool cut, bool use_fsync, long commits) {
  Run out;
  ServerHome server("alias = people data/people.dbf\nuse_fsync = " +
                    std::string(use_fsync ? "1" : "0") + "\n" + (cut ? "" : "empty_tts = 0\n"));
  std::vector<Person> rows;
  for (int i = 0; i < kRecords; i++) rows.push_back({"P" + std::to_string(i), i % 100});
  RawClient c;
  if (!make_people(server.path("data/people.dbf"), rows) || !server.start() ||
      !c.connect_tcp(server.port()) || c.login() != 0 ||
      c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1) {
    std::printf("cannot start the server\n");
    return out;
  }
  off_t last = log_size(server);
  const auto t0 = std::chrono::steady_clock::now();
  for (long n = 0; n < commits; n++) {
    const std::string image = person_record("N" + std::to_string(n), (int)(n % 100));
    if (c.request(CMD_BEGIN, 0).h.Command != 1 ||
        c.request(CMD_UPDATE, 1, (int32_t)(n % kRecords) + 1, 0, "", image).h.Command != 0 ||
        c.request(CMD_COMMIT, 0).h.Command != 0) {
      std::printf("a transaction was refused after %ld commits\n", n);
      return out;
    }
    const off_t now = log_size(server);
    if (now < last) out.cuts++;
    last = now;
  }
  out.per_second = (double)commits /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Enough commits for the log to pass the length at which it is cut eight times.
  const long commits =
      (long)(8.0 * bench::scale(argc, argv) * TTS_CUT_LOG_BYTES / kCommitBytes) + 1;
  std::printf("%ld commits per run, about %.1f MiB of log records\n", commits,
              (double)commits * kCommitBytes / (1024.0 * 1024.0));
  std::vector<double> ratios;
  for (int round = 0; round < bench::rounds(); round++) {
    const Run kept = run(false, false, commits);
    const Run cut = run(true, false, commits);
    if (kept.per_second <= 0 || cut.per_second <= 0) return 0;
    std::printf(
        "round %d: %9.1f commits/s with the log cut %d times vs %9.1f with it kept (cut %d "
        "times)\n",
        round + 1, cut.per_second, cut.cuts, kept.per_second, kept.cuts);
    ratios.push_back(cut.per_second / kept.per_second);
  }
  std::printf(
      "commits/s with the log cut while the server runs vs never cut: ratio %.3f (median "
      "of %zu rounds)\n",
      bench::median(ratios), ratios.size());
  return 0;
}
