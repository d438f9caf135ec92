// The table of the index benchmarks (bench_index, bench_scale): a ~60-byte record with a
// 10-byte character field CODE, the keys it is loaded and updated with, and the block
// cache set as a run decides.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine/cache.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"

namespace bench {

[[noreturn]] inline void die(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s failed\n", program, what);
  std::exit(1);
}

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Key i of the load: a permutation of 0..n-1 spread over the key space.
inline std::string key_of(long i) {
  char k[16];
  std::snprintf(k, sizeof k, "K%09ld", (i * 7919) % 1000003);
  return k;
}

// A key that no loaded record has (for the updates).
inline std::string new_key_of(long i) {
  char k[16];
  std::snprintf(k, sizeof k, "U%09ld", (i * 104729) % 1000003);
  return k;
}

inline FieldDef kTableFields[] = {{"CODE", 'C', 10, 0},
                                  {"NAME", 'C', 30, 0},
                                  {"N", 'N', 10, 0},
                                  {"AMOUNT", 'N', 12, 2},
                                  {nullptr, 0, 0, 0}};

// Settings with the block cache on or off, whatever the environment says.
inline bool init_settings(EngineSettings& s, bool cache) {
  settings_init(&s);
  cache_stop(&s);
  s.data_cache_mode = cache ? 1 : 0;
  if (!cache) return true;
  s.cache_mode = 1;
  return cache_start(&s) == 0;
}

// Appends records 0..n-1 (key_of(i) in CODE) and flushes: false on a failure.
inline bool load_table(Table* t, long n) {
  FieldDesc* code = field_by_name(t, "CODE");
  FieldDesc* name = field_by_name(t, "NAME");
  FieldDesc* num = field_by_name(t, "N");
  for (long i = 0; i < n; ++i) {
    if (table_begin_append(t, 0) != 0) return false;
    table_blank(t);
    field_assign_str(code, key_of(i).c_str());
    field_assign_str(name, "a name of some thirty bytes");
    field_put_long(num, static_cast<int32_t>(i));
    if (table_append(t) != 0) return false;
  }
  return table_flush(t) == 0;
}

// Gives `count` random records (picked by `rng` among 1..n) new keys, then flushes.
template <class Rng>
bool update_keys(Table* t, long n, long count, Rng& rng) {
  FieldDesc* code = field_by_name(t, "CODE");
  for (long i = 0; i < count; ++i) {
    if (table_goto(t, 1 + static_cast<int32_t>(rng() % n)) != 0) return false;
    field_assign_str(code, new_key_of(i).c_str());
    if (table_write_pending(t, 1) != 0) return false;
  }
  return table_flush(t) == 0;
}

// Seeks `count` keys of records 0..n-1 picked by `rng`: false on a failure.
template <class Rng>
bool seek_keys(Table* t, long n, long count, Rng& rng) {
  for (long i = 0; i < count; ++i)
    if (table_seek_string(t, key_of(static_cast<long>(rng() % n)).c_str()) != 0) return false;
  return true;
}
// Walks the tag from its top through n keys: false on a failure.
inline bool scan_tag(Table* t, long n) {
  if (table_top(t) != 0) return false;
  for (long i = 1; i < n; ++i)
    if (table_skip(t, 1) != 0) return false;
  return true;
}

}  // namespace bench
