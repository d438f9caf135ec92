// Index benchmark: a ~60-byte record with a 10-byte character tag, at 200,000 and
// 1,000,000 records (scaled by the first argument). Every workload runs on the engine
// (table opened exclusive, block cache off) and on SQLite in the same run, in two
// SQLite configurations: rollback journal with the default 2 MiB page cache, and WAL
// with a 256 MiB page cache (statements prepared, each workload in one transaction).
// Ratios are the engine's rate over SQLite's (for the rebuild: SQLite's time over the
// engine's), so above 1.0 the engine is faster.
//
// Workloads: appends with the tag active, random seeks of existing keys, updates of
// the key field of random records, a rebuild of the tag (SQLite: CREATE INDEX), a scan
// in tag order. After the rebuild the key updates run (half as many as records) and
// the index file's growth over the rebuilt size is printed. Last, updates of the key
// of a unique tag beside a plain tag at 10k, 100k and 1M records.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_table.h"
#include "engine/cache.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table.h"

namespace {

// Forwards to the shared bench::die with this program's name; never returns.
[[noreturn]] void die(const char* what) { bench::die("bench_index", what); }

using bench::key_of;
using bench::new_key_of;
using bench::seconds_of;

// Bytes in the file at path, or -1 when stat fails, for example when no such file exists.
int64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Operations per second of each workload (rebuild: seconds).
struct Figures {
  // Rates in operations per second, rebuild in seconds, and the two index sizes in bytes from
  // file_size.
  double append = 0, seek = 0, update = 0, rebuild = 0, scan = 0;
  int64_t rebuilt_size = 0, updated_size = 0;
};

FieldDef* const kFields = bench::kTableFields;

// A sort_memory of 0 or less keeps the value bench::init_settings left; only a positive one
// replaces it.
void init_settings(EngineSettings& s, int32_t sort_memory) {
  bench::init_settings(s, false);
  s.exclusive = 1;
  if (sort_memory > 0) s.sort_memory = sort_memory;
}

Figures run_engine(const std::string& dir, long n, long seeks, long updates, int32_t sort_memory) {
  EngineSettings s;
  init_settings(s, sort_memory);
  // The "m" suffix gives the 256 MiB sort-memory run its own files beside the plain run at the
  // same n, for example engine1000000m; main removes both sets.
  const std::string path = dir + "/engine" + std::to_string(n) + (sort_memory ? "m" : "");
  TagDef tags[] = {{"CODE", "CODE", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s, path.c_str(), kFields, tags);
  if (!t) die("table_create");
  // The tag is active before the load, so every append also updates the index.
  table_set_tag(t, table_find_tag(t, "CODE"));
  Figures f;
  // Rate is count over elapsed seconds: 200,000 appends in 0.5 s give 400,000 per second.
  f.append = n / seconds_of([&] {
               if (!bench::load_table(t, n)) die("append");
             });
  std::mt19937 rng(1);
  // Seeded with 1 as run_sqlite's generator is; the same generator then goes on into the updates.
  f.seek = seeks / seconds_of([&] {
             if (!bench::seek_keys(t, n, seeks, rng)) die("seek");
           });
  // Runs with the CODE tag still active, after the seeks.
  f.scan = n / seconds_of([&] {
             if (!bench::scan_tag(t, n)) die("scan");
           });
  // The timing takes in table_flush as well as table_reindex.
  f.rebuild = seconds_of([&] {
    if (table_reindex(t) != 0) die("reindex");
    if (table_flush(t) != 0) die("flush");
  });
  // The size right after the rebuild is the base the growth figure in main is measured from.
  f.rebuilt_size = file_size(path + ".cdx");
  table_set_tag(t, nullptr);
  f.update = updates / seconds_of([&] {
               if (!bench::update_keys(t, n, updates, rng)) die("update");
             });
  f.updated_size = file_size(path + ".cdx");
  if (table_close(t) != 0) die("table_close");
  settings_release(&s);
  return f;
}

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sql);
    return st;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
};

Figures run_sqlite(const std::string& dir, long n, long seeks, long updates, bool wal) {
  Sqlite q;
  // One file per journal mode and record count, for example wal1000000.sqlite, so the two
  // configurations never share a database.
  const std::string path = dir + (wal ? "/wal" : "/delete") + std::to_string(n) + ".sqlite";
  if (sqlite3_open(path.c_str(), &q.db) != SQLITE_OK) die("sqlite3_open");
  if (wal) {
    q.exec("PRAGMA journal_mode=WAL");
    // A negative cache_size is in KiB: -262144 is 256 MiB, and -2000 below is about 2 MB.
    q.exec("PRAGMA cache_size=-262144");
  } else {
    q.exec("PRAGMA journal_mode=DELETE");
    q.exec("PRAGMA cache_size=-2000");
  }
  q.exec("CREATE TABLE t(code TEXT, name TEXT, n INTEGER, amount REAL)");
  q.exec("CREATE INDEX tc ON t(code)");
  Figures f;
  // The fixed name text pads each row towards the engine's record size.
  sqlite3_stmt* insert = q.prepare("INSERT INTO t VALUES(?, 'a name of some thirty bytes', ?, 0)");
  // The whole load is one transaction, so the timing pays one commit, not one per row.
  f.append = n / seconds_of([&] {
               q.exec("BEGIN");
               for (long i = 0; i < n; ++i) {
                 const std::string k = key_of(i);
                 sqlite3_bind_text(insert, 1, k.c_str(), -1, SQLITE_TRANSIENT);
                 sqlite3_bind_int64(insert, 2, i);
                 if (sqlite3_step(insert) != SQLITE_DONE) die("insert");
                 sqlite3_reset(insert);
               }
               q.exec("COMMIT");
             });
  sqlite3_finalize(insert);
  sqlite3_stmt* query = q.prepare("SELECT rowid, * FROM t WHERE code = ?");
  std::mt19937 rng(1);
  f.seek = seeks / seconds_of([&] {
             q.exec("BEGIN");
             for (long i = 0; i < seeks; ++i) {
               // rng() % n picks a key from 0 to n-1, each of which was inserted, so every select
               // must return a row.
               const std::string k = key_of(static_cast<long>(rng() % n));
               sqlite3_bind_text(query, 1, k.c_str(), -1, SQLITE_TRANSIENT);
               if (sqlite3_step(query) != SQLITE_ROW) die("select");
               bench::consume(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)));
               sqlite3_reset(query);
             }
             q.exec("COMMIT");
           });
  sqlite3_finalize(query);
  sqlite3_stmt* scan = q.prepare("SELECT rowid, * FROM t ORDER BY code");
  f.scan = n / seconds_of([&] {
             q.exec("BEGIN");
             // The table holds exactly n rows, so each of the n steps must yield one; the reset
             // afterwards releases the statement before COMMIT.
             for (long i = 0; i < n; ++i) {
               if (sqlite3_step(scan) != SQLITE_ROW) die("scan");
               bench::consume(reinterpret_cast<const char*>(sqlite3_column_text(scan, 1)));
             }
             sqlite3_reset(scan);
             q.exec("COMMIT");
           });
  sqlite3_finalize(scan);
  // Dropping the index first makes the timed CREATE INDEX build it over all n rows already
  // present.
  q.exec("DROP INDEX tc");
  f.rebuild = seconds_of([&] { q.exec("CREATE INDEX tc ON t(code)"); });
  sqlite3_stmt* update = q.prepare("UPDATE t SET code = ? WHERE rowid = ?");
  f.update = updates / seconds_of([&] {
               q.exec("BEGIN");
               for (long i = 0; i < updates; ++i) {
                 const std::string k = new_key_of(i);
                 sqlite3_bind_text(update, 1, k.c_str(), -1, SQLITE_TRANSIENT);
                 // Rows of a fresh rowid table are numbered from 1, so 1 + rng() % n always names
                 // an existing row.
                 sqlite3_bind_int64(update, 2, 1 + static_cast<sqlite3_int64>(rng() % n));
                 if (sqlite3_step(update) != SQLITE_DONE) die("update");
                 sqlite3_reset(update);
               }
               q.exec("COMMIT");
             });
  sqlite3_finalize(update);
  sqlite3_close(q.db);
  return f;
}

// Engine rate over each SQLite rate: above 1.0 the engine did more operations per second.
void line(const char* what, double engine, double rollback, double wal, const char* unit) {
  std::printf("  %-26s engine %11.0f %-4s  vs rollback/2MiB %6.2f  vs WAL/256MiB %6.2f\n", what,
              engine, unit, engine / rollback, engine / wal);
}

// Key updates of a unique tag beside a plain one: seconds per update.
double unique_updates(const std::string& dir, long n, bool unique, int count) {
  EngineSettings s;
  init_settings(s, 0);
  // Each tag kind and record count gets its own files, removed again before returning.
  const std::string path = dir + (unique ? "/uniq" : "/plain") + std::to_string(n);
  Table* t = table_create(&s, path.c_str(), kFields, nullptr);
  if (!t) die("table_create");
  FieldDesc* code = field_by_name(t, "CODE");
  // The records are loaded with no index; index_create then builds the tag over all of them at
  // once.
  for (long i = 0; i < n; ++i) {
    if (table_begin_append(t, 0) != 0) die("append");
    table_blank(t);
    field_assign_str(code, key_of(i).c_str());
    if (table_append(t) != 0) die("append");
  }
  // The two runs differ only in the fourth member: 25 for the unique tag, 0 for the plain one.
  TagDef tags[] = {{"CODE", "CODE", nullptr, unique ? 25 : 0, 0},
                   {nullptr, nullptr, nullptr, 0, 0}};
  if (!index_create(t, nullptr, tags)) die("index_create");
  std::mt19937 rng(3);
  // The flush is inside the timing, so its cost is spread over the updates: 0.02 s for 200 updates
  // gives 100 us each.
  const double seconds = seconds_of([&] {
    for (int i = 0; i < count; ++i) {
      if (table_goto(t, 1 + static_cast<int32_t>(rng() % n)) != 0) die("goto");
      field_assign_str(code, new_key_of(i).c_str());
      if (table_write_pending(t, 1) != 0) die("update");
    }
    if (table_flush(t) != 0) die("flush");
  });
  if (table_close(t) != 0) die("table_close");
  settings_release(&s);
  std::filesystem::remove(path + ".dbf");
  std::filesystem::remove(path + ".cdx");
  return seconds / count;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = bench::scale(argc, argv);
  char pattern[] = "/tmp/vexa-bench-index-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  index_module_install();

  // Engine rates at both sizes, kept for the scaling line after the loop.
  double seek_rate[2] = {0, 0}, append_rate[2] = {0, 0};
  const long sizes[2] = {static_cast<long>(200000 * scale), static_cast<long>(1000000 * scale)};
  for (int k = 0; k < 2; ++k) {
    // At least 1,000 records whatever the scale: scale 0.001 would give 200 and is raised to
    // 1,000.
    const long n = std::max(1000L, sizes[k]);
    // Half as many seeks and key updates as records, for example 100,000 each at 200,000 records.
    const long seeks = n / 2, updates = n / 2;
    const Figures e = run_engine(dir, n, seeks, updates, 0);
    const Figures r = run_sqlite(dir, n, seeks, updates, false);
    const Figures w = run_sqlite(dir, n, seeks, updates, true);
    seek_rate[k] = e.seek;
    append_rate[k] = e.append;
    std::printf(
        "%ld records (~60-byte record, 10-byte key), rates per second, ratios engine/SQLite\n", n);
    line("append, tag active", e.append, r.append, w.append, "/s");
    line("random seek", e.seek, r.seek, w.seek, "/s");
    line("key update", e.update, r.update, w.update, "/s");
    line("scan in tag order", e.scan, r.scan, w.scan, "/s");
    std::printf("  %-26s engine %9.3f s  vs rollback/2MiB %6.2f  vs WAL/256MiB %6.2f\n",
                "rebuild of the tag", e.rebuild, r.rebuild / e.rebuild, w.rebuild / e.rebuild);
    // Growth is the change over the rebuilt size: 10.00 MB growing to 11.50 MB prints +15.0%.
    std::printf(
        "  index after rebuild %.2f MB, after %ld random key updates %.2f MB: growth %+.1f%%\n",
        e.rebuilt_size / 1e6, updates, e.updated_size / 1e6,
        100.0 * (e.updated_size - e.rebuilt_size) / e.rebuilt_size);
    // Only at the larger size; the 1,000 seeks and updates keep this extra run short, since only
    // its rebuild time is printed.
    if (k == 1) {
      // The rebuild with a sort memory of the size SQLite's cache has in its best setting.
      const Figures big = run_engine(dir, n, 1000, 1000, 256 << 20);
      std::printf(
          "  %-26s engine %9.3f s  vs rollback/2MiB %6.2f  vs WAL/256MiB %6.2f  (sort_memory 256 "
          "MiB)\n",
          "rebuild of the tag", big.rebuild, r.rebuild / big.rebuild, w.rebuild / big.rebuild);
    }
    // std::filesystem::remove returns false rather than throwing for a missing file, so removing
    // every extension under every prefix is harmless.
    for (const char* f : {"/engine", "/delete", "/wal"}) {
      std::filesystem::remove(dir + f + std::to_string(n) + "m.dbf");
      std::filesystem::remove(dir + f + std::to_string(n) + "m.cdx");
      const std::string base = dir + f + std::to_string(n);
      for (const char* ext : {".dbf", ".cdx", ".sqlite", ".sqlite-wal", ".sqlite-shm"})
        std::filesystem::remove(base + ext);
    }
  }
  // The larger size's rate over the smaller's: a seek ratio of 1.00 means five times the records
  // cost nothing in seek rate.
  std::printf("engine at %ld records against %ld: seek %.2f, append %.2f (rate ratios)\n", sizes[1],
              sizes[0], seek_rate[1] / seek_rate[0], append_rate[1] / append_rate[0]);

  std::printf(
      "key updates of a unique tag (duplicates kept out) against a plain tag, 200 updates\n");
  for (long n : {10000L, 100000L, 1000000L}) {
    // The scale applies here too, with the same floor of 1,000 records.
    n = std::max(1000L, static_cast<long>(n * scale));
    // Unique time over plain time per update: above 1.0 the unique tag's updates are slower.
    const double u = unique_updates(dir, n, true, 200), p = unique_updates(dir, n, false, 200);
    std::printf("  %8ld records: unique %9.1f us, plain %9.1f us per update, ratio %.2f\n", n,
                u * 1e6, p * 1e6, u / p);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
