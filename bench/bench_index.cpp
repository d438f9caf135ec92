// Index benchmark: 1,000,000 records with a 10-byte character tag. Appends with
// the tag active, random seeks and a full rebuild, each beside SQLite doing the
// same work in the same run (inserts in one transaction into an indexed table,
// indexed point lookups, CREATE INDEX).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#include <random>
#include <string>

#include "bench.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string key_of(long i) {
  char k[16];
  std::snprintf(k, sizeof k, "K%09ld", (i * 7919) % 1000003);
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = static_cast<long>(1000000 * bench::scale(argc, argv));
  const long seeks = std::max(1000L, n / 5);
  char pattern[] = "/tmp/vexa-bench-index-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  index_module_install();

  // The engine: the table is this process's alone (as SQLite's one transaction is).
  EngineSettings s;
  settings_init(&s);
  s.exclusive = 1;
  std::vector<FieldDef> fields = {{"CODE", 'C', 10, 0}, {"N", 'N', 8, 0}, {nullptr, 0, 0, 0}};
  std::vector<TagDef> tags = {{"CODE", "CODE", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  Table* t = table_create(&s, (dir + "/bench").c_str(), fields.data(), tags.data());
  if (!t) return 1;
  table_set_tag(t, table_find_tag(t, "CODE"));
  FieldDesc* code = field_by_name(t, "CODE");
  FieldDesc* num = field_by_name(t, "N");
  double engine_append = seconds_of([&] {
    for (long i = 0; i < n; ++i) {
      table_begin_append(t, 0);
      table_blank(t);
      field_assign_str(code, key_of(i).c_str());
      field_put_long(num, static_cast<int32_t>(i));
      table_append(t);
    }
    table_flush(t);
  });
  std::mt19937 rng(1);
  double engine_seek = seconds_of([&] {
    for (long i = 0; i < seeks; ++i) table_seek_string(t, key_of(static_cast<long>(rng() % n)).c_str());
  });
  double engine_rebuild = seconds_of([&] { table_reindex(t); });
  settings_release(&s);

  // SQLite, same data.
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/bench.sqlite").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(code TEXT, n INTEGER); CREATE INDEX tc ON t(code);", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  double sqlite_append = seconds_of([&] {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (long i = 0; i < n; ++i) {
      std::string k = key_of(i);
      sqlite3_bind_text(insert, 1, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, i);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_finalize(insert);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT n FROM t WHERE code = ?", -1, &query, nullptr);
  rng.seed(1);
  double sqlite_seek = seconds_of([&] {
    for (long i = 0; i < seeks; ++i) {
      std::string k = key_of(static_cast<long>(rng() % n));
      sqlite3_bind_text(query, 1, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(query);
      sqlite3_reset(query);
    }
  });
  sqlite3_finalize(query);
  double sqlite_rebuild = seconds_of([&] {
    sqlite3_exec(db, "DROP INDEX tc; CREATE INDEX tc ON t(code);", nullptr, nullptr, nullptr);
  });
  sqlite3_close(db);
  std::filesystem::remove_all(dir);

  std::printf("%ld records, 10-byte character tag\n", n);
  bench::report("appends with the tag active", "SQLite indexed insert", engine_append * 1e9 / n,
                sqlite_append * 1e9 / n);
  std::printf("  appends/s: engine %.0f, SQLite %.0f\n", n / engine_append, n / sqlite_append);
  bench::report("random seeks", "SQLite indexed lookup", engine_seek * 1e9 / seeks, sqlite_seek * 1e9 / seeks);
  std::printf("  seeks/s: engine %.0f, SQLite %.0f\n", seeks / engine_seek, seeks / sqlite_seek);
  bench::report("full rebuild", "SQLite CREATE INDEX", engine_rebuild * 1e9, sqlite_rebuild * 1e9);
  std::printf("  rebuild: engine %.2f s, SQLite %.2f s\n", engine_rebuild, sqlite_rebuild);
  return 0;
}
