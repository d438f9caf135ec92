// The replica shipper's throughput beside the primary's own commit rate, in one run: the
// primary (use_fsync on) commits N single-update transactions while its replica is down,
// then the replica is started and the time until the shipper has sent and marked every
// write gives the shipped writes per second. Prints both rates and their ratio (above 1:
// the replica keeps up); never passes or fails.
//
// Usage: bench_replica [multiplier]   (N = 100000 x multiplier transactions)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench.h"
#include "server/session/tts_log.h"
#include "server/tests/table_fixture.h"

using namespace vexatest;

namespace {

constexpr int kRecords = 200;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Whether the shipper's position (the log header) has reached the end of the log.
bool all_examined(const std::string& log) {
  const int fd = open(log.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int32_t header = 0;
  const bool read_ok = tts_read_header(fd, &header) == 0;
  struct stat st{};
  fstat(fd, &st);
  close(fd);
  return read_ok && header > 0 && header == st.st_size;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = (long)(100000 * bench::scale(argc, argv));
  std::vector<Person> rows;
  for (int i = 0; i < kRecords; i++) rows.push_back({"P" + std::to_string(i), i % 100});
  auto replica = std::make_unique<ServerHome>("alias = people data/people.dbf\n");
  ServerHome primary("alias = people data/people.dbf\nuse_fsync = 1\nreplica_server = 127.0.0.1," +
                     std::to_string(replica->port()) + ",0.02\n");
  if (!make_people(replica->path("data/people.dbf"), rows) ||
      !make_people(primary.path("data/people.dbf"), rows) || !primary.start()) {
    std::printf("cannot start the primary\n");
    return 0;
  }
  RawClient c;
  if (!c.connect_tcp(primary.port()) || c.login() != 0 ||
      c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1) {
    std::printf("cannot open the table\n");
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++) {
    const std::string image = person_record("T" + std::to_string(i), (int)(i % 100));
    if (c.request(CMD_BEGIN, 0).h.Command != 1 ||
        c.request(CMD_UPDATE, 1, (int32_t)(i % kRecords) + 1, 0, "", image).h.Command != 0 ||
        c.request(CMD_COMMIT, 0).h.Command != 0) {
      std::printf("commit %ld failed\n", i);
      return 0;
    }
  }
  const double commit_rate = (double)n / seconds_since(t0);

  if (!replica->start()) {
    std::printf("cannot start the replica\n");
    return 0;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const std::string log = primary.path("etc/vexalog.tts");
  while (!all_examined(log)) {
    if (seconds_since(t1) > 3600) {
      std::printf("the shipper did not finish within an hour\n");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double ship_rate = (double)n / seconds_since(t1);
  std::printf("%ld single-update transactions: primary commits %9.1f/s (use_fsync 1), shipper "
              "sends %9.1f writes/s over loopback  ratio %.3f\n",
              n, commit_rate, ship_rate, commit_rate > 0 ? ship_rate / commit_rate : 0.0);
  return 0;
}
