// The engine at 200,000 and 1,000,000 records (scaled by the first argument): every
// operation of bench_index's table (~60-byte record, 10-byte character tag) opened
// exclusive and shared, with the block cache off and on. The baselines are runs in the
// same program: the 1M rates as a share of the 200k rates, the cache-on rates as a
// share of the cache-off rates. Per seek it counts the read system calls
// (/proc/self/io) and the index nodes decoded, and the seek ratio once more in CPU time.
// The seeks run in rounds (VEXA_BENCH_ROUNDS, 3) and their medians are printed. Beside the
// exclusive seeks in CPU time stands their bound at each size, a round of it after each of
// the engine's: the simplest program doing a seek's work on the same table (a sorted array
// of its keys searched by halves, the record copied out of the .dbf's mapping) for the same
// random keys. What the bound loses from 200k to 1M is the machine's: the larger table's
// records and keys no longer stay in the processor's caches.
//
// Last, a worker's private memory: a fresh process (this program again) opens the 1M
// table shared, seeks 200,000 random keys and reads Private_Clean + Private_Dirty from
// /proc/self/smaps_rollup; printed beside its bound of 8 MB and the same process idle.
// The tables lie under $TMPDIR (default /tmp).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_table.h"
#include "engine/cache.h"
#include "engine/cdx_index.h"
#include "engine/dbf_format.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table.h"

namespace {

[[noreturn]] void die(const char* what) { bench::die("bench_scale", what); }

using bench::key_of;
using bench::new_key_of;
using bench::seconds_of;

FieldDef* const kFields = bench::kTableFields;

// Read system calls of this process so far.
long read_calls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long value = 0;
  while (io >> name >> value)
    if (name == "syscr:") return value;
  return 0;
}

// Private memory of this process in kB (Private_Clean + Private_Dirty).
long private_kb() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  long total = 0;
  while (std::getline(rollup, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

uint64_t nodes_decoded(Table* t) { return index_nodes_decoded(tag_index(table_current_tag(t))); }

void init_settings(EngineSettings& s, bool cache) {
  if (!bench::init_settings(s, cache)) die("cache_start");
}

// CPU time (user + system) this process has used so far, in seconds.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The bound of a seek on the table being measured (see the top): the keys it was loaded
// with (record i + 1 holds key_of(i)), sorted, searched for random keys as the engine's
// seeks are, each found record copied out of the .dbf's own mapping. The file stays open
// until the engine has closed the table: closing a descriptor of it would give back the
// engine's locks on it.
struct SeekBound {
  static constexpr int kKey = 10;
  struct Entry {
    char key[kKey];
    uint32_t recno;
  };
  int fd = -1;
  const uint8_t* base = nullptr;
  size_t size = 0;
  DbfHeader header{};
  std::vector<Entry> keys;
};

// Maps the loaded .dbf of n records and sorts its keys: false when it cannot.
bool bound_open(SeekBound& b, const std::string& dbf, long n) {
  b.fd = open(dbf.c_str(), O_RDONLY);
  struct stat st {};
  if (b.fd < 0 || fstat(b.fd, &st) != 0 || st.st_size < DBF_HEADER_SIZE) return false;
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, b.fd, 0);
  if (map == MAP_FAILED) return false;
  b.base = static_cast<const uint8_t*>(map);
  b.size = static_cast<size_t>(st.st_size);
  dbf_decode_header(b.base, &b.header);
  const size_t need = b.header.header_length + static_cast<size_t>(n) * b.header.record_length;
  if (b.header.count != static_cast<uint32_t>(n) || b.header.record_length == 0 || b.size < need)
    return false;
  b.keys.resize(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    std::memcpy(b.keys[i].key, key_of(i).c_str(), SeekBound::kKey);
    b.keys[i].recno = static_cast<uint32_t>(i + 1);
  }
  std::sort(b.keys.begin(), b.keys.end(), [](const SeekBound::Entry& x, const SeekBound::Entry& y) {
    return std::memcmp(x.key, y.key, SeekBound::kKey) < 0;
  });
  return true;
}

void bound_close(SeekBound& b) {
  if (b.base) munmap(const_cast<uint8_t*>(b.base), b.size);
  if (b.fd >= 0) close(b.fd);
  b = SeekBound{};
}

// `count` seeks of the bound: false when a key is missing.
template <class Rng>
bool bound_seeks(const SeekBound& b, long n, long count, Rng& rng) {
  const uint32_t length = b.header.record_length;
  std::vector<char> record(length);
  for (long i = 0; i < count; ++i) {
    const std::string k = key_of(static_cast<long>(rng() % n));
    const auto it = std::lower_bound(b.keys.begin(), b.keys.end(), k.c_str(),
                                     [](const SeekBound::Entry& e, const char* key) {
                                       return std::memcmp(e.key, key, SeekBound::kKey) < 0;
                                     });
    if (it == b.keys.end() || std::memcmp(it->key, k.c_str(), SeekBound::kKey) != 0) return false;
    std::memcpy(record.data(), b.base + b.header.header_length + (it->recno - 1) * size_t{length},
                length);
    bench::consume(record.data());
  }
  return true;
}

// Operations per second (rebuild: runs per second), and per seek; seeks also per second of
// this process's CPU time (on a shared machine the elapsed time of a run also holds the
// time other programs had the CPU).
struct Figures {
  double append = 0, seek = 0, scan = 0, update = 0, rebuild = 0;
  double seek_reads = 0, seek_decodes = 0, seek_cpu = 0;
  double bound_cpu = 0;  // the bound's seeks per second of CPU, when asked for
};

Figures run(const std::string& path, long n, long seeks, bool exclusive, bool cache,
            bool with_bound) {
  EngineSettings s;
  init_settings(s, cache);
  TagDef tags[] = {{"CODE", "CODE", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s, path.c_str(), kFields, tags);
  if (t == nullptr || table_close(t) != 0) die("table_create");
  s.exclusive = exclusive ? 1 : 0;
  t = table_open(&s, path.c_str());
  if (t == nullptr) die("table_open");
  table_set_tag(t, table_find_tag(t, "CODE"));
  Figures f;
  f.append = n / seconds_of([&] {
               if (!bench::load_table(t, n)) die("append");
             });
  SeekBound bound;
  if (with_bound && !bound_open(bound, path + ".dbf", n)) die("the bound's map of the .dbf");
  std::mt19937 rng(1), bound_rng(1);
  std::vector<double> rates, cpu_rates, bound_rates;
  const long reads0 = read_calls();
  const uint64_t decoded0 = nodes_decoded(t);
  // Each round's rates are taken and the medians kept; the bound's round follows the
  // engine's, so that both see the same moment of the machine.
  const int rounds = bench::rounds();
  for (int r = 0; r < rounds; ++r) {
    double cpu0 = cpu_seconds();
    rates.push_back(seeks / seconds_of([&] {
                      if (!bench::seek_keys(t, n, seeks, rng)) die("seek");
                    }));
    cpu_rates.push_back(seeks / std::max(cpu_seconds() - cpu0, 1e-9));
    if (!with_bound) continue;
    cpu0 = cpu_seconds();
    if (!bound_seeks(bound, n, seeks, bound_rng)) die("the bound's seek");
    bound_rates.push_back(seeks / std::max(cpu_seconds() - cpu0, 1e-9));
  }
  f.seek = bench::median(rates);
  f.seek_cpu = bench::median(cpu_rates);
  if (with_bound) f.bound_cpu = bench::median(bound_rates);
  f.seek_reads = static_cast<double>(read_calls() - reads0) / (seeks * rounds);
  f.seek_decodes = static_cast<double>(nodes_decoded(t) - decoded0) / (seeks * rounds);
  f.scan = n / seconds_of([&] {
             if (!bench::scan_tag(t, n)) die("scan");
           });
  const long updates = n / 2;
  table_set_tag(t, nullptr);
  f.update = updates / seconds_of([&] {
               if (!bench::update_keys(t, n, updates, rng)) die("update");
             });
  if (exclusive) {  // the rebuild needs the table alone
    f.rebuild = 1 / seconds_of([&] {
                  if (table_reindex(t) != 0) die("reindex");
                  if (table_flush(t) != 0) die("flush");
                });
  }
  if (table_close(t) != 0) die("table_close");
  bound_close(bound);
  settings_release(&s);
  return f;
}

// The worker: opens the table shared, seeks, prints "idle_kb after_kb".
int worker(const char* path, long n, long seeks) {
  EngineSettings s;
  init_settings(s, false);
  index_module_install();
  Table* t = table_open(&s, path);
  if (t == nullptr) die("table_open");
  table_set_tag(t, table_find_tag(t, "CODE"));
  const long idle = private_kb();
  std::mt19937 rng(5);
  for (long i = 0; i < seeks; ++i)
    if (table_seek_string(t, key_of(static_cast<long>(rng() % n)).c_str()) != 0) die("seek");
  std::printf("%ld %ld\n", idle, private_kb());
  table_close(t);
  settings_release(&s);
  return 0;
}

void line(const char* what, double big, double small, double on_big, double off_big,
          double on_small, double off_small) {
  std::printf(
      "  %-8s large/small %5.2f   cache on/off: small %5.2f  large %5.2f   (%.0f and %.0f /s, "
      "cache off)\n",
      what, big / small, on_small / off_small, on_big / off_big, small, big);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--worker") == 0)
    return worker(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  const double scale = bench::scale(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexa-bench-scale-XXXXXX";
  if (!mkdtemp(pattern.data())) die("mkdtemp");
  const std::string dir = pattern;
  index_module_install();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  const long sizes[2] = {std::max(1000L, static_cast<long>(200000 * scale)),
                         std::max(5000L, static_cast<long>(1000000 * scale))};
  for (const bool exclusive : {true, false}) {
    Figures f[2][2];  // [size][cache]
    for (int k = 0; k < 2; ++k)
      for (int c = 0; c < 2; ++c) {
        const std::string path = dir + "/t" + std::to_string(k) + std::to_string(c);
        f[k][c] = run(path, sizes[k], sizes[k] / 2, exclusive, c == 1, exclusive && c == 0);
        for (const char* ext : {".dbf", ".cdx"}) std::filesystem::remove(path + ext);
      }
    std::printf("%s open, %ld (small) and %ld (large) records: rate ratios\n",
                exclusive ? "exclusive" : "shared", sizes[0], sizes[1]);
    const auto row = [&](const char* what, double Figures::*m) {
      line(what, f[1][0].*m, f[0][0].*m, f[1][1].*m, f[1][0].*m, f[0][1].*m, f[0][0].*m);
    };
    row("append", &Figures::append);
    row("seek", &Figures::seek);
    row("scan", &Figures::scan);
    row("update", &Figures::update);
    if (exclusive) row("rebuild", &Figures::rebuild);
    std::printf(
        "  per seek (cache off): read calls %.2f small, %.2f large; nodes decoded %.2f small, %.2f "
        "large\n",
        f[0][0].seek_reads, f[1][0].seek_reads, f[0][0].seek_decodes, f[1][0].seek_decodes);
    std::printf(
        "  seek in CPU time (%s, cache off): large/small %5.2f   (%.0f and %.0f /s of CPU)\n",
        exclusive ? "exclusive" : "shared", f[1][0].seek_cpu / f[0][0].seek_cpu, f[0][0].seek_cpu,
        f[1][0].seek_cpu);
    if (exclusive)
      std::printf(
          "  bound of a seek in CPU time (sorted keys, record copied from the mapping): "
          "large/small %5.2f   (%.0f and %.0f /s of CPU)\n",
          f[1][0].bound_cpu / f[0][0].bound_cpu, f[0][0].bound_cpu, f[1][0].bound_cpu);
  }

  // A fresh process seeks on the 1M table opened shared.
  const std::string path = dir + "/worker";
  {
    EngineSettings s;
    init_settings(s, false);
    s.exclusive = 1;
    TagDef tags[] = {{"CODE", "CODE", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    Table* t = table_create(&s, path.c_str(), kFields, tags);
    if (t == nullptr) die("table_create");
    if (!bench::load_table(t, sizes[1])) die("append");
    if (table_close(t) != 0) die("table_close");
    settings_release(&s);
  }
  const long seeks = std::max(1000L, static_cast<long>(200000 * scale));
  const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --worker " + path + " " +
                              std::to_string(sizes[1]) + " " + std::to_string(seeks);
  long idle = -1, after = -1;
  if (FILE* p = popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%ld %ld", &idle, &after) != 2) idle = after = -1;
    pclose(p);
  }
  std::printf(
      "worker private memory (Private_Clean + Private_Dirty), %ld-key index opened shared:\n",
      sizes[1]);
  std::printf("  idle after open %.1f MB, after %ld random seeks %.1f MB (bound 8 MB)\n",
              idle / 1024.0, seeks, after / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
