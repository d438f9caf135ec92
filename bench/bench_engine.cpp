// The table engine with its block cache on beside the same engine with it off,
// and both against SQLite doing the same work in the same run: appends, keyed
// seeks, skips in key order and record updates on a table with a production
// index (one tag on NAME), opened shared and opened exclusive.
//
// The cache-on and cache-off passes run in rounds, the order alternating from one round to
// the next (on first, then off first, ...), each pass on fresh files and only after every
// dirty page of the passes before it is on disk (sync), so that no pass pays for the
// write-back of another; each figure is the median of its rounds.
#include "bench.h"
#include "bench_table.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/cache.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table.h"

namespace {

std::string key_of(long i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%08ld", i);
  return text;
}

// Nanoseconds per operation of each workload.
struct Figures {
  double append = 0, seek = 0, skip = 0, update = 0;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_engine: %s failed\n", what);
  std::exit(1);
}

Figures run_engine(const std::string& dir, const char* name, bool cache, bool exclusive, long n) {
  EngineSettings s;
  if (!bench::init_settings(s, cache)) die("cache_start");
  const std::string path = dir + "/" + name;
  FieldDef fields[] = {{"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 12, 2}, {nullptr, 0, 0, 0}};
  TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s, path.c_str(), fields, tags);
  if (t == nullptr || table_close(t) != 0) die("table_create");
  s.exclusive = exclusive ? 1 : 0;
  t = table_open(&s, path.c_str());
  if (t == nullptr) die("table_open");
  FieldDesc* name_field = field_by_name(t, "NAME");
  FieldDesc* amount = field_by_name(t, "AMOUNT");

  Figures f;
  long appended = 0;
  f.append = bench::ns_per_op(n, [&](long) {
    if (table_begin_append(t, 0) != 0) die("append");
    table_blank(t);
    field_assign_str(name_field, key_of(appended++).c_str());
    field_assign_str(amount, "1.00");
    if (table_append(t) != 0) die("append");
  });
  table_set_tag(t, table_find_tag(t, "NAME"));
  std::mt19937 rng(7);
  f.seek = bench::ns_per_op(n, [&](long) {
    if (table_seek_string(t, key_of(static_cast<long>(rng() % appended)).c_str()) != 0) die("seek");
  });
  if (table_top(t) != 0) die("top");
  f.skip = bench::ns_per_op(n, [&](long) {
    if (table_skip(t, 1) != 0 && table_top(t) != 0) die("skip");
  });
  table_set_tag(t, nullptr);
  f.update = bench::ns_per_op(n, [&](long i) {
    if (table_goto(t, 1 + static_cast<int32_t>(rng() % appended)) != 0) die("goto");
    field_assign_str(amount, std::to_string(i % 1000).c_str());
    if (table_write_pending(t, 1) != 0) die("update");
  });
  if (table_close(t) != 0) die("table_close");
  settings_release(&s);
  return f;
}

// Rounds of the cache-on and cache-off passes (see the top).
constexpr int kRounds = 3;

using bench::median;

// The median of each workload over the rounds.
Figures medians(const std::vector<Figures>& rounds) {
  auto of = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(f.*field);
    return median(v);
  };
  return {of(&Figures::append), of(&Figures::seek), of(&Figures::skip), of(&Figures::update)};
}

// One pass on files of its own, begun with every earlier write on disk; its files go
// afterwards.
Figures pass(const std::string& dir, bool cache, bool exclusive, int round, long n) {
  const std::string name =
      std::string(exclusive ? "ex" : "sh") + (cache ? "on" : "off") + std::to_string(round);
  sync();
  const Figures f = run_engine(dir, name.c_str(), cache, exclusive, n);
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().stem() == name) std::filesystem::remove(entry.path());
  return f;
}

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die(sql);
    return statement;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
};

// Every statement is its own transaction and nothing is forced to the disk, as
// the engine writes each record at once without syncing.
Figures run_sqlite(const std::string& dir, long n) {
  Sqlite q;
  if (sqlite3_open((dir + "/bench.sqlite").c_str(), &q.db) != SQLITE_OK) die("sqlite3_open");
  q.exec("PRAGMA synchronous=OFF");
  q.exec("PRAGMA journal_mode=MEMORY");
  q.exec("CREATE TABLE t(name TEXT, amount REAL)");
  q.exec("CREATE INDEX t_name ON t(name)");
  sqlite3_stmt* insert = q.prepare("INSERT INTO t(name, amount) VALUES(?, 1.0)");
  sqlite3_stmt* seek = q.prepare("SELECT rowid, name, amount FROM t WHERE name = ?");
  sqlite3_stmt* scan = q.prepare("SELECT rowid, name, amount FROM t ORDER BY name");
  sqlite3_stmt* update = q.prepare("UPDATE t SET amount = ? WHERE rowid = ?");

  Figures f;
  long appended = 0;
  f.append = bench::ns_per_op(n, [&](long) {
    const std::string key = key_of(appended++);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die("insert");
    sqlite3_reset(insert);
  });
  std::mt19937 rng(7);
  f.seek = bench::ns_per_op(n, [&](long) {
    const std::string key = key_of(static_cast<long>(rng() % appended));
    sqlite3_bind_text(seek, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(seek) != SQLITE_ROW) die("select");
    bench::consume(reinterpret_cast<const char*>(sqlite3_column_text(seek, 1)));
    sqlite3_reset(seek);
  });
  f.skip = bench::ns_per_op(n, [&](long) {
    int rc = sqlite3_step(scan);
    if (rc == SQLITE_DONE) {
      sqlite3_reset(scan);
      rc = sqlite3_step(scan);
    }
    if (rc != SQLITE_ROW) die("scan");
    bench::consume(reinterpret_cast<const char*>(sqlite3_column_text(scan, 1)));
  });
  sqlite3_reset(scan);
  f.update = bench::ns_per_op(n, [&](long i) {
    sqlite3_bind_double(update, 1, static_cast<double>(i % 1000));
    sqlite3_bind_int64(update, 2, 1 + static_cast<sqlite3_int64>(rng() % appended));
    if (sqlite3_step(update) != SQLITE_DONE) die("update");
    sqlite3_reset(update);
  });
  for (sqlite3_stmt* statement : {insert, seek, scan, update}) sqlite3_finalize(statement);
  sqlite3_close(q.db);
  return f;
}

void report(const char* workload, const char* open_mode, double on, double off, double sqlite) {
  char what[64];
  std::snprintf(what, sizeof what, "%s %s, cache on", workload, open_mode);
  bench::report(what, "cache off", on, off);
  bench::report(what, "SQLite", on, sqlite);
  std::snprintf(what, sizeof what, "%s %s, cache off", workload, open_mode);
  bench::report(what, "SQLite", off, sqlite);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = static_cast<long>(20000 * bench::scale(argc, argv));
  char pattern[] = "/tmp/vexa-bench-engine-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string dir = pattern;
  index_module_install();

  const Figures sqlite = run_sqlite(dir, n);
  std::printf(
      "cache on and off: medians of %d rounds, the order alternating, synced between passes\n",
      kRounds);
  for (const bool exclusive : {false, true}) {
    const char* mode = exclusive ? "(exclusive)" : "(shared)";
    std::vector<Figures> on_rounds, off_rounds;
    for (int round = 0; round < kRounds; round++) {
      const bool on_first = round % 2 == 0;
      for (const bool cache : {on_first, !on_first})
        (cache ? on_rounds : off_rounds).push_back(pass(dir, cache, exclusive, round, n));
    }
    const Figures on = medians(on_rounds), off = medians(off_rounds);
    report("append", mode, on.append, off.append, sqlite.append);
    report("seek", mode, on.seek, off.seek, sqlite.seek);
    report("skip", mode, on.skip, off.skip, sqlite.skip);
    report("update", mode, on.update, off.update, sqlite.update);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
