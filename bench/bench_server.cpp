// SEEK round trips per second of vexad on a 1,000,000-record table, through libvexa and
// through the raw protocol, with 1, 8 and 32 concurrent clients, over TCP and over the
// UNIX-domain socket, beside a minimal forking echo server that answers the same packet
// sizes (the practical ceiling). Prints rates and the ratios to the echo rate; never
// passes or fails. The table is built once per run in a temporary home.
//
// Usage: bench_server [multiplier]   (the multiplier scales the seconds of each run)
// VEXA_BENCH_ROUNDS sets the rounds of each row (3; the medians are printed).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "bench.h"
#include "bench_peers.h"
#include "client/vexa.h"
#include "server/tests/table_fixture.h"

using namespace vexatest;

namespace {

constexpr int kRecords = 1000000;
const int kClientCounts[] = {1, 8, 32};

// The bench table: NAME C(20) with the tag NAME, AGE N(3); 24-byte records.
constexpr int kRecordLength = 1 + 20 + 3;

using bench::median;

std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "K%07d", i);
  return buf;
}

// ---- one measured client process ---------------------------------------------------------
enum class Via { libvexa, raw, echo };

struct Target {
  bool tcp;
  int port;
  std::string unix_path;
  Via via;
};

bool connect_to(RawClient& c, const Target& t) {
  return t.tcp ? c.connect_tcp(t.port) : c.connect_unix(t.unix_path);
}

// Tries of a client to connect, log in and open the table before it gives up.
constexpr int kConnectTries = 10;

// The warm-up sweep seeks every kSweepStride-th key in key order: a leaf of the bench tag
// holds more keys than that, so the sweep reads every leaf once, in file order.
constexpr int kSweepStride = 64;
bool sweep_first = true;  // VEXA_BENCH_SWEEP=0: random warm-up seeks only

// One round trip the way a minimal client makes it, like libvexa: the header and the data
// in one send, the reply read with as few receives as it arrives in (a wait only when
// nothing is there yet). The echo's client and the raw one use it, so that the baseline
// pays no more system calls per round trip than libvexa does, and waits as libvexa does:
// over TCP in a blocking receive; over a UNIX-domain socket in a poll for input and then
// a receive that does not wait (a receive asleep there is woken for nothing when the peer
// reads the request, and sleeps again: two sleeps per round trip that libvexa does not pay).
bool minimal_round_trip(int fd, bool unix_domain, PacketHeader h, const std::string& data,
                        int32_t* command) {
  h.PktLen = (int32_t)data.size();
  std::string wire(PKT_HEADER_SIZE, '\0');
  header_to_wire(&h, reinterpret_cast<unsigned char*>(wire.data()));
  wire += data;
  for (size_t sent = 0; sent < wire.size();) {
    const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += (size_t)n;
  }
  static thread_local std::string reply;
  reply.resize(PKT_HEADER_SIZE + 4096);
  size_t got = 0, want = PKT_HEADER_SIZE;
  while (got < want) {
    if (want > reply.size()) reply.resize(want);
    if (unix_domain) {
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, 10000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t n =
        ::recv(fd, reply.data() + got, reply.size() - got, unix_domain ? MSG_DONTWAIT : 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += (size_t)n;
    if (got >= PKT_HEADER_SIZE && want == PKT_HEADER_SIZE) {
      PacketHeader r{};
      header_from_wire(reinterpret_cast<const unsigned char*>(reply.data()), &r);
      if (r.PktLen < 0) return false;
      want = PKT_HEADER_SIZE + (size_t)r.PktLen;
      *command = r.Command;
    }
  }
  return got == want;
}

// Counts SEEK round trips of random existing keys until `seconds` pass, through libvexa
// or the raw protocol; writes the count to fd. Before that it warms its worker's node
// cache (a sweep over the whole tag, then random seeks for `warm` seconds), then reports
// on `ready_fd`; the start is synchronised on `go` (a pipe the parent closes once every
// client is ready).
void client_loop(const Target& t, double warm, double seconds, int ready_fd, int go, int fd,
                 int seed) {
  long count = -1;
  std::mt19937 rng((unsigned)seed);
  RawClient c;
  ClientTable* table = nullptr;
  bool ready = false;
  // The server closes at once a connection of one host that finds half of the client
  // slots held by that host's connections not yet logged in: of 32 clients that connect
  // at the same moment, some are closed and connect again a moment later.
  for (int attempt = 0; attempt < kConnectTries && !ready; attempt++) {
    if (attempt > 0) usleep(20000 * (useconds_t)attempt);
    if (t.via == Via::libvexa) {
      setenv(VEXA_SOCKET_ENV, t.unix_path.c_str(), 1);
      vexaPort(t.port);
      int s = vexaConnect(t.tcp ? "127.0.0.1" : nullptr);
      table = s > 0 ? vexaOpen(s, "bench", 0) : nullptr;
      if (table) vexaSetTag(table, "NAME");
      ready = table && vexaSeek(table, key_of(0).c_str()) == 0;
      if (!ready && s > 0) vexaShutdown(s);
    } else {
      ready = connect_to(c, t);
      if (ready && t.via == Via::raw)
        ready = c.login() == 0 && c.request(CMD_OPEN, 0, 0, 0, "bench").h.Command == 1;
      if (!ready) c.close_socket();
    }
  }
  auto seek = [&](int i) {
    const std::string key = key_of(i);
    if (t.via == Via::libvexa) {
      if (vexaSeek(table, key.c_str()) != 0) _exit(1);
    } else {
      PacketHeader h{};
      h.Command = CMD_SEEK;
      h.Parm1 = 1;
      header_set_tag(&h, "NAME");
      int32_t answer = -1;
      if (!minimal_round_trip(c.fd(), !t.tcp, h, key, &answer) ||
          (t.via == Via::raw && answer != 0))
        _exit(1);
    }
  };
  auto run = [&](double for_seconds) {
    long n = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(for_seconds);
    while (std::chrono::steady_clock::now() < end)
      for (int i = 0; i < 16; i++, n++) seek((int)(rng() % kRecords));
    return n;
  };
  if (ready && t.via != Via::echo) {
    if (sweep_first)
      for (int i = seed % kSweepStride; i < kRecords; i += kSweepStride) seek(i);
    run(warm);
  }
  char byte = 1;
  if (write(ready_fd, &byte, 1) < 0) _exit(1);
  close(ready_fd);  // a client that died in its warm-up leaves the parent an end of file
  if (read(go, &byte, 1) < 0) _exit(1);
  if (ready) count = run(seconds);
  if (write(fd, &count, sizeof count) < 0) _exit(1);
  _exit(0);
}

// CPU time (user + system) of a process in nanoseconds and the time it has spent runnable
// but waiting for a CPU (/proc/PID/schedstat: finer than the clock ticks of its stat), its
// minor page faults, its context switches (voluntary and not, /proc/PID/status) and its
// clock ticks in user and in system mode (the split of the CPU time), from /proc; zeros when
// it is gone.
struct ProcessCost {
  long long run_ns = 0;
  long faults = 0;
  long switches = 0;
  long long wait_ns = 0;
  long user_ticks = 0;
  long system_ticks = 0;
};

ProcessCost process_cost(pid_t pid) {
  ProcessCost c;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return c;
  const size_t close = stat.rfind(')');  // the name may hold blanks
  if (close == std::string::npos) return c;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 10; i++) fields >> skip;  // state .. flags
  fields >> c.faults;
  for (int i = 11; i < 14; i++) fields >> skip;  // cminflt .. cmajflt
  fields >> c.user_ticks >> c.system_ticks;
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  if (!(sched >> c.run_ns >> c.wait_ns)) c.run_ns = c.wait_ns = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long n = 0;
    if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &n) == 1 ||
        std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &n) == 1)
      c.switches += n;
  }
  return c;
}

// The children of a process (the workers of a master, the connections of the echo server).
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

ProcessCost total_cost(const std::vector<pid_t>& pids) {
  ProcessCost sum;
  for (pid_t p : pids) {
    const ProcessCost c = process_cost(p);
    sum.run_ns += c.run_ns;
    sum.faults += c.faults;
    sum.switches += c.switches;
    sum.wait_ns += c.wait_ns;
    sum.user_ticks += c.user_ticks;
    sum.system_ticks += c.system_ticks;
  }
  return sum;
}

// One measured run: the round trips per second of all clients together, and the CPU time
// per round trip (microseconds) of the clients and of the server's processes (children of
// `server`) over the middle of the counted time, the time both sides waited for a CPU per
// round trip (microseconds: on a loaded machine a round trip waits there, not in its own
// work), the server's page faults and context switches per round trip, the clients'
// context switches per round trip, and the share of each side's CPU time spent in user mode
// (per cent; the rest is the kernel's, system calls and scheduling).
struct Measured {
  double rate = 0;
  double client_us = 0;
  double server_us = 0;
  double wait_us = 0;
  double server_faults = 0;
  double server_switches = 0;
  double client_switches = 0;
  double client_user = 0;
  double server_user = 0;
};

// Per cent of the ticks between two looks that were spent in user mode.
double user_share(const ProcessCost& before, const ProcessCost& after) {
  const long user = after.user_ticks - before.user_ticks;
  const long all = user + after.system_ticks - before.system_ticks;
  return all > 0 ? 100.0 * (double)user / (double)all : 0.0;
}

Measured measure(const Target& t, pid_t server, int clients, double warm, double seconds) {
  int go[2], ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) return Measured{};
  std::vector<int> fds;
  std::vector<pid_t> pids;
  for (int k = 0; k < clients; k++) {
    int p[2];
    if (pipe(p) != 0) return Measured{};
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(ready[0]);
      client_loop(t, warm, seconds, ready[1], go[0], p[1], k + 1);
    }
    close(p[1]);
    fds.push_back(p[0]);
    pids.push_back(pid);
  }
  close(go[0]);
  close(ready[1]);
  char byte;
  for (int k = 0; k < clients; k++)  // every client logged in and warmed up (or failed)
    if (read(ready[0], &byte, 1) != 1) break;
  close(ready[0]);
  close(go[1]);
  // CPU time of both sides over most of the counted time (every client is counting).
  const double window = seconds * 0.8;
  usleep((useconds_t)(seconds * 0.1 * 1e6));
  const std::vector<pid_t> servers = children_of(server);
  const ProcessCost client_before = total_cost(pids), server_before = total_cost(servers);
  usleep((useconds_t)(window * 1e6));
  const ProcessCost client_after = total_cost(pids), server_after = total_cost(servers);
  const long long client_ns = client_after.run_ns - client_before.run_ns;
  const long long server_ns = server_after.run_ns - server_before.run_ns;
  const long server_faults = server_after.faults - server_before.faults;
  const long server_switches = server_after.switches - server_before.switches;
  const long long wait_ns =
      client_after.wait_ns - client_before.wait_ns + server_after.wait_ns - server_before.wait_ns;
  long total = 0;
  bool failed = false;
  for (size_t k = 0; k < fds.size(); k++) {
    long n = -1;
    if (read(fds[k], &n, sizeof n) != (ssize_t)sizeof n || n < 0)
      failed = true;
    else
      total += n;
    close(fds[k]);
    waitpid(pids[k], nullptr, 0);
  }
  Measured m;
  if (failed) {
    m.rate = -1.0;
    return m;
  }
  m.rate = (double)total / seconds;
  m.client_user = user_share(client_before, client_after);
  m.server_user = user_share(server_before, server_after);
  const double round_trips = m.rate * window;
  if (round_trips > 0) {
    m.client_us = (double)client_ns / 1000.0 / round_trips;
    m.server_us = (double)server_ns / 1000.0 / round_trips;
    m.server_faults = (double)server_faults / round_trips;
    m.server_switches = (double)server_switches / round_trips;
    m.client_switches = (double)(client_after.switches - client_before.switches) / round_trips;
    m.wait_us = (double)wait_ns / 1000.0 / round_trips;
  }
  return m;
}

// The table of kRecords records in a shuffled key order, with its NAME tag: created empty
// by the engine, the records written straight into the .dbf, the tag rebuilt at the end
// (much quicker than a million appends that each maintain the tag).
bool make_bench_table(const std::string& path) {
  const FieldDef fields[] = {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  if (!make_table(path, fields, tags, {})) return false;
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  unsigned char head[12];
  bool ok = std::fread(head, 1, sizeof head, f) == sizeof head;
  const long header_length = head[8] | (head[9] << 8);
  std::string body;
  body.reserve((size_t)kRecords * kRecordLength + 1);
  for (int i = 0; i < kRecords; i++)
    body += " " + pad(key_of((int)((i * 7919LL) % kRecords)), 20) + rpad_num(i % 100, 3);
  body += '\x1a';
  const unsigned char count[4] = {
      (unsigned char)(kRecords & 0xff), (unsigned char)((kRecords >> 8) & 0xff),
      (unsigned char)((kRecords >> 16) & 0xff), (unsigned char)((kRecords >> 24) & 0xff)};
  ok = ok && std::fseek(f, 4, SEEK_SET) == 0 && std::fwrite(count, 1, 4, f) == 4 &&
       std::fseek(f, header_length, SEEK_SET) == 0 &&
       std::fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return false;
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, path.c_str());
  ok = t && table_reindex(t) == 0;
  if (t) table_close(t);
  ok = ok && engine_get_error(&s) == 0;
  settings_release(&s);
  return ok;
}

}  // namespace

// Private memory (clean + dirty) of a process in KiB, from /proc; -1 when unreadable.
long private_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return -1;
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "Private_Clean: %ld", &kib) == 1 ||
        std::sscanf(line.c_str(), "Private_Dirty: %ld", &kib) == 1)
      total += kib;
  }
  return total;
}

// The private memory of the master and of the worker of one idle, logged-in connection.
void report_memory(const ServerHome& server) {
  harness::Client idle;
  harness::SharedView view;
  if (!idle.connect_tcp(server.port()) || idle.login(current_user(), -1) != 0 ||
      !view.attach(server.key()))
    return;
  std::vector<pid_t> workers = view.used_pids();
  std::printf("\nPrivate memory: master %ld KiB", private_kib(server.master()));
  if (!workers.empty()) std::printf(", idle worker %ld KiB (target 4096)", private_kib(workers[0]));
  std::printf("\n");
}

// NOOP round trips per second of one connection.
double noop_rate(harness::Client& c, double seconds) {
  long n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!c.alive()) return -1.0;
    n++;
  }
  return (double)n / seconds;
}

// One large request (a 16 MiB NOOP) in the middle of a connection: the NOOP rate and the
// worker's private memory after it, as ratios to the same connection before it. A worker
// that kept the large buffer (and zeroed a scratch copy of it per request) shows here.
void report_after_large_request(const ServerHome& server, double seconds) {
  harness::Client c;
  harness::SharedView view;
  if (!c.connect_tcp(server.port()) || c.login(current_user(), -1) != 0 ||
      !view.attach(server.key()))
    return;
  pid_t worker = 0;
  for (pid_t p : view.used_pids()) worker = std::max(worker, p);  // the newest connection
  const double before = noop_rate(c, seconds);
  const long kib_before = private_kib(worker);
  PacketHeader h{};
  h.Command = CMD_NOOP;
  harness::Reply big;
  if (c.send(h, std::string(16 * 1024 * 1024, 'x'))) big = c.receive(30000);
  const double after = noop_rate(c, seconds);
  const long kib_after = private_kib(worker);
  std::printf(
      "\nAfter one 16 MiB request: NOOP rate %.0f/s vs %.0f/s before (ratio %.2f), "
      "worker private memory %ld KiB vs %ld KiB (ratio %.2f)%s\n",
      after, before, before > 0 ? after / before : 0.0, kib_after, kib_before,
      kib_before > 0 ? (double)kib_after / (double)kib_before : 0.0,
      big.ok ? "" : " (the large request got no answer)");
}

int main(int argc, char** argv) {
  const double multiplier = argc > 1 ? std::max(0.05, std::atof(argv[1])) : 1.0;
  const double seconds = 2.0 * multiplier;
  // Each vexad client sweeps the tag and then seeks this long before the count starts: a
  // worker's node cache starts empty, and at a million keys random seeks take many
  // seconds to fill it when 32 workers fill theirs at once.
  sweep_first = !getenv("VEXA_BENCH_SWEEP") || std::atoi(getenv("VEXA_BENCH_SWEEP")) != 0;
  const double warm =
      getenv("VEXA_BENCH_WARM") ? std::atof(getenv("VEXA_BENCH_WARM")) : 2.0 * multiplier;
  rlimit nofile{4096, 4096};
  setrlimit(RLIMIT_NOFILE, &nofile);

  ServerHome server("alias = bench data/bench.dbf\n", true);
  const auto built = std::chrono::steady_clock::now();
  if (!make_bench_table(server.path("data/bench.dbf")) || !server.start()) {
    std::printf("cannot start vexad\n");
    return 1;
  }
  std::printf("%d-record table built in %.1f s\n", kRecords,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count());
  const int echo_port = server.port() + 7;
  const std::string echo_path = server.path("echo.socket");
  pid_t echo = bench::start_echo_server(echo_port, echo_path, kRecordLength);
  if (echo < 0) {
    std::printf("cannot start the echo server\n");
    return 1;
  }

  bool short_of_target = false;
  struct CpuRow {
    bool tcp;
    int clients;
    Measured lib, raw, echo;
  };
  std::vector<CpuRow> cpu_rows;
  // Each row is measured in rounds of libvexa, the raw client and the echo side by side, and
  // prints the medians: this machine's speed changes within seconds, and a ratio of two runs
  // taken in one round is steadier than one of two lone runs (each round's lib/echo is
  // printed too). The CPU figures below are those of the round whose lib/echo is the median.
  const int rounds = bench::rounds();
  std::printf(
      "SEEK round trips per second, medians of %d rounds (%.1f s per run after %s%.1f s of "
      "warm-up seeks; target: libvexa/echo; load average %s)\n",
      rounds, seconds, sweep_first ? "a sweep of the tag and " : "", warm,
      bench::load_average().c_str());
  std::printf("%-6s %8s %10s %10s %10s %8s %8s %7s  %s\n", "via", "clients", "libvexa", "raw",
              "echo", "lib/echo", "raw/echo", "target", "lib/echo of each round");
  // VEXA_BENCH_ONLY="tcp 8" (or "unix", or "32") runs only the matching rows.
  const char* only = getenv("VEXA_BENCH_ONLY");
  auto wanted = [&](bool tcp, int clients) {
    if (!only || !*only) return true;
    const std::string o = only;
    const bool names_via =
        o.find("tcp") != std::string::npos || o.find("unix") != std::string::npos;
    if (names_via && o.find(tcp ? "tcp" : "unix") == std::string::npos) return false;
    const size_t digit = o.find_first_of("0123456789");
    return digit == std::string::npos || std::atoi(o.c_str() + digit) == clients;
  };
  for (bool tcp : {true, false}) {
    for (int clients : kClientCounts) {
      if (!wanted(tcp, clients)) continue;
      const Target lib{tcp, server.port(), server.socket_path(), Via::libvexa};
      const Target raw{tcp, server.port(), server.socket_path(), Via::raw};
      const Target e{tcp, echo_port, echo_path, Via::echo};
      std::vector<CpuRow> runs;
      std::vector<double> lib_rates, raw_rates, echo_rates, lib_ratios, raw_ratios;
      for (int round = 0; round < rounds; round++) {
        // Each run starts once the workers of the run before have left: 32 new connections
        // beside some that are still closing would find no free slot.
        server.wait_no_connections();
        const Measured ml = measure(lib, server.master(), clients, warm, seconds);
        server.wait_no_connections();
        const Measured mr = measure(raw, server.master(), clients, warm, seconds);
        const Measured me = measure(e, echo, clients, warm, seconds);
        runs.push_back({tcp, clients, ml, mr, me});
        lib_rates.push_back(ml.rate);
        raw_rates.push_back(mr.rate);
        echo_rates.push_back(me.rate);
        lib_ratios.push_back(me.rate > 0 ? 100.0 * ml.rate / me.rate : 0.0);
        raw_ratios.push_back(me.rate > 0 ? 100.0 * mr.rate / me.rate : 0.0);
      }
      const int target = clients == 1 ? 80 : 60;
      const double lib_ratio = median(lib_ratios);
      if (lib_ratio < target) short_of_target = true;
      std::string each;
      for (double r : lib_ratios)
        each += (each.empty() ? "" : "/") + std::to_string((int)(r + 0.5));
      std::printf("%-6s %8d %10.0f %10.0f %10.0f %7.0f%% %7.0f%% %6d%%  %s\n", tcp ? "tcp" : "unix",
                  clients, median(lib_rates), median(raw_rates), median(echo_rates), lib_ratio,
                  median(raw_ratios), target, each.c_str());
      size_t mid = 0;  // the round nearest the median (an even count has none at it)
      for (size_t k = 0; k < runs.size(); k++)
        if (std::abs(lib_ratios[k] - lib_ratio) < std::abs(lib_ratios[mid] - lib_ratio)) mid = k;
      cpu_rows.push_back(runs[mid]);
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nCPU microseconds per round trip (user + system, all processes of a side), "
      "microseconds both sides waited for a CPU per round trip (runnable, not running), "
      "and the server side's page faults and context switches per round trip; load average "
      "%s\n",
      bench::load_average().c_str());
  std::printf("%-6s %8s %10s %10s %10s %10s %10s %10s %9s %9s %8s %8s %7s %7s\n", "via", "clients",
              "lib:client", "lib:vexad", "raw:client", "raw:vexad", "echo:cl", "echo:srv",
              "wait:lib", "wait:echo", "flt:lib", "flt:echo", "cs:lib", "cs:echo");
  for (const CpuRow& r : cpu_rows)
    std::printf(
        "%-6s %8d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %9.1f %9.1f %8.3f %8.3f %7.2f %7.2f\n",
        r.tcp ? "tcp" : "unix", r.clients, r.lib.client_us, r.lib.server_us, r.raw.client_us,
        r.raw.server_us, r.echo.client_us, r.echo.server_us, r.lib.wait_us, r.echo.wait_us,
        r.lib.server_faults, r.echo.server_faults, r.lib.server_switches, r.echo.server_switches);
  std::printf(
      "\nContext switches per round trip of the clients (cl) and of the server side (srv), and "
      "the share of each side's CPU time in user mode in per cent (the rest is the kernel's)\n");
  std::printf("%-6s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "via", "clients", "cs:lcl", "cs:lsrv",
              "cs:ecl", "cs:esrv", "usr:lcl", "usr:lsrv", "usr:ecl", "usr:esrv");
  for (const CpuRow& r : cpu_rows)
    std::printf("%-6s %8d %8.2f %8.2f %8.2f %8.2f %8.0f %8.0f %8.0f %8.0f\n",
                r.tcp ? "tcp" : "unix", r.clients, r.lib.client_switches, r.lib.server_switches,
                r.echo.client_switches, r.echo.server_switches, r.lib.client_user,
                r.lib.server_user, r.echo.client_user, r.echo.server_user);
  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
  report_memory(server);
  report_after_large_request(server, seconds / 2);
  if (short_of_target)
    std::printf(
        "\nSystem calls per request are counted with strace by the tests: a SEEK costs the\n"
        "worker at most 3 (server/tests/test_request_path.cpp) and libvexa 2\n"
        "(client/tests/test_real_server.cpp).\n");
  return 0;
}
