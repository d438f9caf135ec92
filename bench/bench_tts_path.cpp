// Where one client's committed transaction (BEGIN, UPDATE, COMMIT) spends its time, with
// use_fsync off and on, beside the floor it cannot go below:
//
// 1. the echo round trip: a minimal forking echo server on TCP answering the same packet
//    sizes (one client);
// 2. the disk's durable append: 100 bytes written and made durable with fdatasync;
// 3. each request of the transaction timed on its own (microseconds per request), and the
//    CPU the worker spends per transaction (from /proc/<pid>/schedstat);
// 4. the worker's system calls per request, by name (strace, when it is installed and may
//    attach).
// The floor of a transaction is three echo round trips plus one durable append (use_fsync
// on); the figures print the committed rate as a ratio of the disk's rate and of the floor.
// A durable append that follows a pause takes longer than one that follows another (the
// disk's rate): the measured floor is one process that pauses as long as the three round
// trips and then appends and syncs through the server's group log sync, with no server.
// Prints; never passes or fails.
//
// Usage: bench_tts_path [multiplier]   (the multiplier scales the seconds of each run)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_group_sync.h"
#include "bench_peers.h"
#include "server/tests/table_fixture.h"

using namespace vexatest;
using bench::cpu_ns;
using bench::load_average;
using bench::seconds_since;

namespace {

constexpr int kRecords = 200;
using Clock = std::chrono::steady_clock;

// Round trips per second of one client against the echo server, with a request of
// `request_len` data bytes.
double echo_rate(int port, int request_len, double seconds) {
  RawClient c;
  if (!c.connect_tcp(port)) return -1;
  const std::string data((size_t)request_len, 'x');
  long n = 0;
  const auto t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    if (!c.request(CMD_UPDATE, 1, 1, 0, "", data).ok) return -1;
    n++;
  }
  return (double)n / seconds_since(t0);
}

struct Bench {
  ServerHome server;
  bool up = false;
  explicit Bench(bool use_fsync)
      : server(std::string("alias = people data/people.dbf\nuse_fsync = ") +
               (use_fsync ? "1" : "0") + "\n") {
    std::vector<Person> rows;
    for (int i = 0; i < kRecords; i++) rows.push_back({"P" + std::to_string(i), i % 100});
    up = make_people(server.path("data/people.dbf"), rows) && server.start();
    if (!up) std::printf("cannot start the server\n");
  }
  bool open(RawClient& c) {
    return c.connect_tcp(server.port()) && c.login() == 0 &&
           c.request(CMD_OPEN, 0, 0, 0, "people").h.Command == 1;
  }
  pid_t worker() {
    harness::SharedView view;
    if (!view.attach(server.key())) return -1;
    const std::vector<pid_t> pids = view.used_pids();
    return pids.size() == 1 ? pids[0] : -1;
  }
};

long serial = 0;
std::string image(long n) {
  return person_record("T" + std::to_string(serial++) + "-" + std::to_string(n), (int)(n % 100));
}

struct Times {
  double begin = 0, update = 0, commit = 0;  // seconds
  long n = 0;
};

bool transaction(RawClient& c, long n, Times* t) {
  const auto t0 = Clock::now();
  if (c.request(CMD_BEGIN, 0).h.Command != 1) return false;
  const auto t1 = Clock::now();
  if (c.request(CMD_UPDATE, 1, (int32_t)(n % kRecords) + 1, 0, "", image(n)).h.Command != 0)
    return false;
  const auto t2 = Clock::now();
  if (c.request(CMD_COMMIT, 0).h.Command != 0) return false;
  const auto t3 = Clock::now();
  if (t) {
    t->begin += std::chrono::duration<double>(t1 - t0).count();
    t->update += std::chrono::duration<double>(t2 - t1).count();
    t->commit += std::chrono::duration<double>(t3 - t2).count();
    t->n++;
  }
  return true;
}

// The worker's system calls over `work`, one trace line each ("name(args) = rc <time>").
std::vector<std::string> trace(pid_t worker, const std::function<bool()>& work) {
  return bench::strace_lines(worker, {"-qq", "-T", "-y", "-s", "64"}, work);
}

// With VEXA_BENCH_PERF=<file>: a CPU profile of the worker (perf record) over `work`.
void profile(pid_t worker, const std::function<bool()>& work) {
  const char* out = getenv("VEXA_BENCH_PERF");
  if (!out) return;
  bench::with_tool_attached(
      {"/usr/bin/perf", "record", "-q", "-F", "20000", "-e", "cpu-clock", "-g", "-o", out, "-p"},
      worker, true, work);
}

// The bytes of the first quoted string of a trace line (strace's escapes undone).
std::string quoted_bytes(const std::string& line) {
  std::string out;
  size_t i = line.find('"');
  if (i == std::string::npos) return out;
  for (i++; i < line.size() && line[i] != '"'; i++) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    const char c = line[++i];
    if (c >= '0' && c <= '7') {
      int v = 0, k = 0;
      while (k < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7')
        v = v * 8 + (line[i++] - '0'), k++;
      i--;
      out += (char)v;
    } else if (c == 'x' && i + 2 < line.size()) {
      out += (char)std::stoi(line.substr(i + 1, 2), nullptr, 16);
      i += 2;
    } else {
      out += c == 'n'   ? '\n'
             : c == 't' ? '\t'
             : c == 'r' ? '\r'
             : c == 'v' ? '\v'
             : c == 'f' ? '\f'
                        : c;
    }
  }
  return out;
}

// The request a trace line reads (its command code), or 0 when the line reads none.
int32_t request_read(const std::string& line) {
  if (line.rfind("recvfrom(", 0) != 0 || line.find("= -1 ") != std::string::npos) return 0;
  const std::string b = quoted_bytes(line);
  if (b.size() < PKT_HEADER_SIZE) return 0;
  PacketHeader h;
  header_from_wire(reinterpret_cast<const unsigned char*>(b.data()), &h);
  return h.Command;
}

// Splits a trace into requests (each starts at the recvfrom that reads it) and prints the
// system calls per BEGIN, UPDATE and COMMIT by name.
void print_requests(const std::vector<std::string>& lines) {
  struct Kind {
    int32_t code;
    const char* name;
    long seen = 0;
    std::map<std::string, long> calls;
    std::vector<std::string> example;
  } kinds[] = {{CMD_BEGIN, "BEGIN"}, {CMD_UPDATE, "UPDATE"}, {CMD_COMMIT, "COMMIT"}};
  Kind* current = nullptr;
  for (const std::string& l : lines) {
    if (const int32_t code = request_read(l)) {
      current = nullptr;
      for (Kind& k : kinds)
        if (k.code == code) current = &k;
      if (current) current->seen++;
      if (current && current->seen == 3) current->example.clear();
    }
    if (!current) continue;
    current->calls[l.substr(0, l.find('('))]++;
    if (current->seen == 3) current->example.push_back(l);
  }
  for (const Kind& k : kinds) {
    if (k.seen < 2) {
      std::printf("  (strace not available)\n");
      return;
    }
    long total = 0;
    std::string text;
    for (const auto& [name, count] : k.calls) {
      total += count;
      char buf[80];
      std::snprintf(buf, sizeof buf, " %s %.2f", name.c_str(), (double)count / (double)k.seen);
      text += buf;
    }
    std::printf("  %-6s %5.2f system calls:%s\n", k.name, (double)total / (double)k.seen,
                text.c_str());
  }
  if (getenv("VEXA_BENCH_TRACE"))
    for (const Kind& k : kinds)
      for (const std::string& l : k.example) std::printf("    %s: %s\n", k.name, l.c_str());
}

void one_client(bool use_fsync, double seconds, double echo, double disk, double measured_floor) {
  Bench b(use_fsync);
  RawClient c;
  if (!b.up || !b.open(c)) return;
  const pid_t worker = b.worker();
  for (long n = 0; n < 200; n++)
    if (!transaction(c, n, nullptr)) return (void)std::printf("transaction refused\n");
  Times t;
  const long long cpu0 = cpu_ns(worker);
  const auto t0 = Clock::now();
  long n = 0;
  while (seconds_since(t0) < seconds) {
    if (!transaction(c, n++, &t)) return (void)std::printf("transaction refused\n");
  }
  const double spent = seconds_since(t0);
  const long long cpu1 = cpu_ns(worker);
  const double rate = (double)t.n / spent;
  const double us = 1e6 / rate;
  std::printf(
      "use_fsync %d: %8.1f transactions/s (%.1f us each: BEGIN %.1f, UPDATE %.1f, COMMIT %.1f; "
      "worker CPU %.1f us)  load %s\n",
      use_fsync ? 1 : 0, rate, us, 1e6 * t.begin / (double)t.n, 1e6 * t.update / (double)t.n,
      1e6 * t.commit / (double)t.n,
      cpu1 >= 0 && cpu0 >= 0 ? (double)(cpu1 - cpu0) / 1e3 / (double)t.n : -1.0,
      load_average().c_str());
  const double floor_us = 3e6 / echo + (use_fsync ? 1e6 / disk : 0.0);
  std::printf("  floor (3 echo round trips%s) %.1f us = %.1f/s; rate vs floor %.3f",
              use_fsync ? " + 1 durable append" : "", floor_us, 1e6 / floor_us,
              rate * floor_us / 1e6);
  if (use_fsync)
    std::printf("; vs disk %.3f (the floor allows %.3f)", rate / disk, 1e6 / floor_us / disk);
  std::printf("\n");
  if (use_fsync && measured_floor > 0)
    std::printf(
        "  measured floor (3 echo round trips' pause, then append + sync) %.1f/s: rate vs it %.3f; "
        "it vs disk %.3f\n",
        measured_floor, rate / measured_floor, measured_floor / disk);
  const std::vector<std::string> lines = trace(worker, [&] {
    for (long i = 0; i < 50; i++)
      if (!transaction(c, n++, nullptr)) return false;
    return true;
  });
  print_requests(lines);
  if (!use_fsync)
    profile(worker, [&] {
      for (const auto t1 = Clock::now(); seconds_since(t1) < seconds;)
        if (!transaction(c, n++, nullptr)) return false;
      return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = 2.0 * bench::scale(argc, argv);
  const int echo_port = harness::free_port();
  const pid_t echo_server = bench::start_echo_server(echo_port, "", 0);
  if (echo_server < 0) return std::printf("cannot start the echo server\n"), 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double echo = echo_rate(echo_port, 0, seconds);
  const double echo_update = echo_rate(echo_port, 24, seconds);
  kill(echo_server, SIGKILL);
  waitpid(echo_server, nullptr, 0);
  std::string dir = "/tmp";
  {
    Bench probe(true);
    if (!probe.up) return 0;
    const double disk = bench::fdatasync_rate(probe.server.path("data"), seconds);
    std::printf(
        "echo: %.1f round trips/s (%.1f us; with a record's data %.1f us); disk: %.1f durable "
        "appends/s (%.1f us)  load %s\n",
        echo, 1e6 / echo, 1e6 / echo_update, disk, 1e6 / disk, load_average().c_str());
    const double pause_us = 2e6 / echo + 1e6 / echo_update;
    const double measured_floor =
        bench::group_sync_bound(probe.server.path("data"), 1, pause_us, seconds).rate;
    one_client(false, seconds, echo, disk, 0);
    one_client(true, seconds, echo, disk, measured_floor);
  }
  return 0;
}
