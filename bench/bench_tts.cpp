// Committed single-update transactions per second (BEGIN, UPDATE, COMMIT) through vexad,
// with use_fsync off and on, beside the same UPDATE sent without a transaction (the
// baseline: the transaction's price is the log record, the mark and the completion).
// Prints rates and ratios; never passes or fails.
//
// Usage: bench_tts [multiplier]   (the multiplier scales the seconds of each run)
#include <chrono>
#include <cstdio>

#include "bench.h"
#include "server/tests/table_fixture.h"

using namespace vexatest;

namespace {

constexpr int kRecords = 200;

// Requests per second of `round` (one unit of work) run for `seconds`.
template <class F>
double rate(double seconds, F&& round) {
  const auto t0 = std::chrono::steady_clock::now();
  long n = 0;
  for (;;) {
    if (!round(n)) return -1;
    n++;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (spent >= seconds) return (double)n / spent;
  }
}

void run(bool use_fsync, double seconds) {
  ServerHome server(std::string("alias = people data/people.dbf\nuse_fsync = ") + (use_fsync ? "1" : "0") + "\n");
  std::vector<Person> rows;
  for (int i = 0; i < kRecords; i++) rows.push_back({"P" + std::to_string(i), i % 100});
  if (!make_people(server.path("data/people.dbf"), rows) || !server.start()) {
    std::printf("cannot start the server\n");
    return;
  }
  RawClient c;
  if (!c.connect_tcp(server.port()) || c.login() != 0 || c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1) {
    std::printf("cannot open the table\n");
    return;
  }
  auto image = [](long n) { return person_record("T" + std::to_string(n), (int)(n % 100)); };
  const double direct = rate(seconds, [&](long n) {
    return c.request(CMD_UPDATE, 1, (int32_t)(n % kRecords) + 1, 0, "", image(n)).h.Command == 0;
  });
  const double committed = rate(seconds, [&](long n) {
    return c.request(CMD_BEGIN, 0).h.Command == 1 &&
           c.request(CMD_UPDATE, 1, (int32_t)(n % kRecords) + 1, 0, "", image(n)).h.Command == 0 &&
           c.request(CMD_COMMIT, 0).h.Command == 0;
  });
  std::printf("use_fsync %d: %9.1f committed transactions/s vs %9.1f plain updates/s  ratio %.3f\n",
              use_fsync ? 1 : 0, committed, direct, direct > 0 ? committed / direct : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = 2.0 * bench::scale(argc, argv);
  run(false, seconds);
  run(true, seconds);
  return 0;
}
