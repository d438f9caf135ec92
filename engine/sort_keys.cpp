// External merge sort of index keys. Entries fill one run's memory (entries and
// their sort order within `sort_memory` bytes); a full run is sorted and written
// to the temporary file through the run writer. Reading merges the runs through
// a tournament (one comparison per level for each entry handed out), each run read
// in pieces into its share of `sort_memory`. Runs beyond what the memory can give a
// read buffer to, or beyond SORTER_MAX_RUNS, are first merged into longer runs at the
// end of the same file, only as many as it takes.
//
// Comparisons start after the key bytes that every entry shares and look at the next
// eight as one big-endian integer; only keys equal there compare their remaining bytes
// (none when the shared bytes leave eight or fewer), then their record numbers.
#include "engine/sort_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "engine/header_map.h"

namespace {

// The smallest read buffer a run gets in a merge (at least one entry).
constexpr size_t kMinReadBuffer = 512;

uint32_t recno_at(const uint8_t* entry, int key_length) {
  uint32_t r;
  std::memcpy(&r, entry + key_length, 4);
  return r;
}

// Eight key bytes from `from` as a big-endian integer (zeros past the key's end).
uint64_t prefix_at(const uint8_t* key, int from, int key_length) {
  uint64_t p = 0;
  const int n = std::min(8, key_length - from);
  for (int i = 0; i < n; ++i) p = (p << 8) | key[from + i];
  if (n <= 0) return 0;
  return n == 8 ? p : p << (8 * (8 - n));
}

// Whether the prefix after the shared bytes is the whole rest of the key.
bool prefix_is_key(const KeySorter* s) { return s->key_length - s->common <= 8; }

// Entry order: key bytes, then record number. `pa` and `pb` are the entries' prefixes.
bool entry_less(const KeySorter* s, uint64_t pa, const uint8_t* a, uint64_t pb, const uint8_t* b) {
  if (pa != pb) return pa < pb;
  const int kl = s->key_length;
  const int rest = s->common + 8;
  if (rest < kl) {
    const int c = std::memcmp(a + rest, b + rest, static_cast<size_t>(kl - rest));
    if (c) return c < 0;
  }
  return recno_at(a, kl) < recno_at(b, kl);
}

size_t entries_in_memory(const KeySorter* s) { return s->memory.size() / s->entry_size; }

void sort_memory(KeySorter* s) {
  const size_t n = entries_in_memory(s);
  const uint8_t* base = s->memory.data();
  const int kl = s->key_length;
  const int from = s->common;
  const size_t es = s->entry_size;
  s->order.resize(n);
  for (size_t i = 0; i < n; ++i)
    s->order[i] = {prefix_at(base + i * es, from, kl), static_cast<uint32_t>(i)};
  if (prefix_is_key(s) && s->ascending) {
    // The prefix is the key and put order is record order: two integers decide.
    std::sort(s->order.begin(), s->order.end(), [](const SortSlot& a, const SortSlot& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : a.index < b.index;
    });
    return;
  }
  std::sort(s->order.begin(), s->order.end(), [&](const SortSlot& a, const SortSlot& b) {
    return entry_less(s, a.prefix, base + a.index * es, b.prefix, base + b.index * es);
  });
}

int ensure_temp(KeySorter* s) {
  if (s->temp_open) return 0;
  const char* dir = s->temp_dir.empty() ? nullptr : s->temp_dir.c_str();
  // Runs go beside the index; where that directory takes no new file (an index rewritten
  // in place there), to the system's temporary directory.
  if (faccessat(AT_FDCWD, dir ? dir : ".", W_OK, AT_EACCESS) != 0) dir = P_tmpdir;
  if (temp_file_create_in(&s->temp, s->settings, dir, nullptr, 1) != 0) return -1;
  s->temp_open = true;
  s->temp_end = s->out_offset = 0;
  return 0;
}

// The run writer: entries collect in out_buffer and go to the file when it is full.
int out_flush(KeySorter* s) {
  if (s->out_buffer.empty()) return 0;
  if (file_write(&s->temp, s->out_offset, s->out_buffer.data(), s->out_buffer.size()) != 0)
    return -1;
  s->out_offset += static_cast<int64_t>(s->out_buffer.size());
  s->out_buffer.clear();
  return 0;
}

int out_put(KeySorter* s, const uint8_t* entry) {
  if (s->out_buffer.size() + s->entry_size > s->out_buffer.capacity() && out_flush(s) != 0)
    return -1;
  s->out_buffer.insert(s->out_buffer.end(), entry, entry + s->entry_size);
  return 0;
}

// Ends the run that began at `start`.
int close_run(KeySorter* s, int64_t start, std::vector<SortRun>& into) {
  if (out_flush(s) != 0) return -1;
  SortRun run{};
  run.next_offset = start;
  run.end_offset = s->out_offset;
  into.push_back(run);
  s->temp_end = s->out_offset;
  ++s->runs_written;
  return 0;
}

// Loads the run's next piece: 1 loaded, 0 exhausted, -1 failure.
int refill(KeySorter* s, SortRun& run) {
  if (run.next_offset < 0 || run.next_offset >= run.end_offset) {
    run.next_offset = -1;
    return 0;
  }
  const size_t want = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(run.capacity), run.end_offset - run.next_offset));
  const size_t got = file_read_some(&s->temp, run.next_offset, run.buffer, want);
  if (got != want || got % s->entry_size) {
    if (!engine_failed(s->settings)) engine_error(s->settings, ERR_READ, s->temp.name);
    return -1;
  }
  run.next_offset += static_cast<int64_t>(got);
  run.position = 0;
  run.held = got;
  return 1;
}

// Takes the run's current entry as its head (its prefix is compared first).
void set_head(const KeySorter* s, SortRun& run) {
  run.head = prefix_at(run.buffer + run.position, s->common, s->key_length);
}

// Whether run a's head comes before run b's (a finished run comes after every other;
// equal entries go by run, so the order never depends on the tournament's shape).
bool run_less(const KeySorter* s, const std::vector<SortRun>& runs, int a, int b) {
  const SortRun& ra = runs[static_cast<size_t>(a)];
  const SortRun& rb = runs[static_cast<size_t>(b)];
  if (ra.done || rb.done) return !ra.done && rb.done;
  const uint8_t* ea = ra.buffer + ra.position;
  const uint8_t* eb = rb.buffer + rb.position;
  if (entry_less(s, ra.head, ea, rb.head, eb)) return true;
  if (entry_less(s, rb.head, eb, ra.head, ea)) return false;
  return a < b;
}

// The tournament over k runs: node i (1 <= i < k) keeps the loser of the match played
// there, the runs stand at the leaves k .. 2k - 1, and [0] holds the overall winner.
int play(const KeySorter* s, const std::vector<SortRun>& runs, std::vector<int>& tree, int node) {
  const int k = static_cast<int>(runs.size());
  if (node >= k) return node - k;
  const int a = play(s, runs, tree, 2 * node);
  const int b = play(s, runs, tree, 2 * node + 1);
  const bool a_wins = run_less(s, runs, a, b);
  tree[static_cast<size_t>(node)] = a_wins ? b : a;
  return a_wins ? a : b;
}

// Gives every run its share of the memory (or, with the temporary file mapped, its
// stretch of the mapping as one piece), loads the first pieces, plays the tournament.
int start_merge(KeySorter* s, std::vector<SortRun>& runs, std::vector<int>& tree) {
  const size_t es = s->entry_size;
  size_t per = s->memory_bytes / runs.size() / es * es;
  if (per < es) per = es;
  try {
    if (!s->map) s->merge_memory.assign(per * runs.size(), 0);
    tree.assign(std::max<size_t>(runs.size(), 1), 0);
  } catch (...) {
    return engine_error(s->settings, ERR_MEMORY, nullptr);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SortRun& run = runs[i];
    run.position = run.held = 0;
    if (s->map) {
      const int64_t length = run.end_offset - run.next_offset;
      run.buffer = const_cast<uint8_t*>(s->map) + run.next_offset;
      run.capacity = run.held = static_cast<size_t>(length);
      run.next_offset = -1;
      run.done = length <= 0;
      if (!run.done) set_head(s, run);
      continue;
    }
    run.buffer = s->merge_memory.data() + i * per;
    run.capacity = per;
    int r = refill(s, run);
    if (r < 0) return -1;
    run.done = r == 0;
    if (r > 0) set_head(s, run);
  }
  if (s->map && mapping_broken(s->map_slot))
    return engine_error(s->settings, ERR_READ, s->temp.name);
  if (runs.empty()) return 0;
  tree[0] = runs.size() == 1 ? 0 : play(s, runs, tree, 1);
  return 0;
}

// The next entry of a merge, copied to out_key: 0, 1 when none is left, -1.
int merge_next(KeySorter* s, std::vector<SortRun>& runs, std::vector<int>& tree) {
  if (runs.empty()) return 1;
  int winner = tree[0];
  SortRun& r = runs[static_cast<size_t>(winner)];
  if (r.done) return 1;
  std::memcpy(s->out_key, r.buffer + r.position, s->entry_size);
  // A temporary file cut by someone else reads as zeros through the guarded mapping.
  if (s->map && mapping_broken(s->map_slot))
    return engine_error(s->settings, ERR_READ, s->temp.name);
  r.position += s->entry_size;
  if (r.position >= r.held) {
    const int more = refill(s, r);
    if (more < 0) return -1;
    r.done = more == 0;
  }
  if (!r.done) set_head(s, r);
  // The winner's new head plays its way up against the losers kept on its path.
  const int k = static_cast<int>(runs.size());
  for (int node = (winner + k) / 2; node >= 1; node /= 2) {
    int& kept = tree[static_cast<size_t>(node)];
    if (run_less(s, runs, kept, winner)) std::swap(kept, winner);
  }
  tree[0] = winner;
  return 0;
}

// Runs one merge can read at once, each with a buffer of at least kMinReadBuffer.
size_t fan_in(const KeySorter* s) {
  const size_t buffer = std::max<size_t>(kMinReadBuffer, static_cast<size_t>(s->entry_size));
  return std::max<size_t>(2, s->memory_bytes / buffer);
}

// Merges runs into longer runs until at most `target` are left: each merge takes as many
// of the shortest runs (the oldest) as the memory can read at once, but no more than
// it takes to reach the target, so the fewest entries are written again.
int merge_down(KeySorter* s, size_t target) {
  target = std::max<size_t>(target, 1);
  const size_t group = fan_in(s);
  while (s->runs.size() > target) {
    const size_t count = std::min(group, s->runs.size() - target + 1);
    std::vector<SortRun> part(s->runs.begin(),
                              s->runs.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<int> tree;
    if (start_merge(s, part, tree) != 0) return -1;
    const int64_t start = s->out_offset;
    int r;
    while ((r = merge_next(s, part, tree)) == 0)
      if (out_put(s, s->out_key) != 0) return -1;
    s->runs.erase(s->runs.begin(), s->runs.begin() + static_cast<std::ptrdiff_t>(count));
    if (r < 0 || close_run(s, start, s->runs) != 0) return -1;
    ++s->merge_passes;
  }
  std::vector<uint8_t>().swap(s->merge_memory);
  return 0;
}

// Maps the temporary file for the final merge. false (read buffers are used) when it
// cannot be mapped or guarded.
bool map_runs(KeySorter* s) {
  if (!s->read_through_map || s->temp.cached || s->temp.fd < 0 || s->temp_end <= 0) return false;
  const auto size = static_cast<size_t>(s->temp_end);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, s->temp.fd, 0);
  if (base == MAP_FAILED) return false;
  const int slot = mapping_guard(base, size);
  if (slot < 0) {
    ::munmap(base, size);
    return false;
  }
  s->map = static_cast<const uint8_t*>(base);
  s->map_size = size;
  s->map_slot = slot;
  return true;
}

void unmap_runs(KeySorter* s) {
  if (!s->map) return;
  mapping_unguard(s->map_slot);
  ::munmap(const_cast<uint8_t*>(s->map), s->map_size);
  s->map = nullptr;
  s->map_size = 0;
  s->map_slot = -1;
}

// Sorts the entries in memory and writes them as one run.
int spill(KeySorter* s) {
  if (s->memory.empty()) return 0;
  if (ensure_temp(s) != 0) return -1;
  sort_memory(s);
  const int64_t start = s->out_offset;
  const size_t es = s->entry_size;
  for (const SortSlot& slot : s->order)
    if (out_put(s, s->memory.data() + slot.index * es) != 0) return -1;
  if (close_run(s, start, s->runs) != 0) return -1;
  s->memory.clear();
  s->order.clear();
  if (s->runs.size() >= static_cast<size_t>(SORTER_MAX_RUNS)) {
    // Merging needs the memory the run entries had.
    std::vector<uint8_t>().swap(s->memory);
    std::vector<SortSlot>().swap(s->order);
    if (merge_down(s, fan_in(s)) != 0) return -1;
    try {
      s->memory.reserve(s->run_capacity * es);
      s->order.reserve(s->run_capacity);
    } catch (...) {
      return engine_error(s->settings, ERR_MEMORY, nullptr);
    }
  }
  return 0;
}

}  // namespace

int sorter_init(KeySorter* s, EngineSettings* settings, int key_length, const char* temp_dir) {
  sorter_free(s);
  s->settings = settings;
  s->key_length = key_length;
  s->entry_size = key_length + 4;
  s->runs_written = s->merge_passes = 0;
  s->prepared = false;
  s->common = key_length;
  s->have_first = false;
  s->ascending = true;
  s->last_recno = 0;
  const int32_t configured = settings ? settings->sort_memory : 0;
  s->memory_bytes = static_cast<size_t>(std::max(configured, SORTER_MIN_MEMORY));
  // One run: its entries and their places in the order share the budget.
  s->run_capacity = std::max<size_t>(2, s->memory_bytes / (s->entry_size + sizeof(SortSlot)));
  s->temp_dir = temp_dir ? temp_dir : "";
  const int32_t io = settings ? settings->sort_buffer_size : 0;
  const size_t out_bytes = std::max<size_t>(static_cast<size_t>(std::max(io, 1024)), s->entry_size);
  try {
    s->out_buffer.reserve(out_bytes);
    s->memory.reserve(std::min<size_t>(s->run_capacity, 4096) * s->entry_size);
  } catch (...) {
    return engine_error(settings, ERR_MEMORY, nullptr);
  }
  return 0;
}

int sorter_expect(KeySorter* s, size_t entries) {
  const size_t want = std::min(entries, s->run_capacity) * static_cast<size_t>(s->entry_size);
  if (want <= s->memory.capacity()) return 0;
  try {
    s->memory.reserve(want);
  } catch (...) {
    return engine_error(s->settings, ERR_MEMORY, nullptr);
  }
  return 0;
}

int sorter_put(KeySorter* s, uint32_t recno, const uint8_t* key) {
  if (engine_failed(s->settings)) return -1;
  if (entries_in_memory(s) >= s->run_capacity && spill(s) != 0) return -1;
  const int kl = s->key_length;
  if (!s->have_first) {
    std::memcpy(s->first_key, key, static_cast<size_t>(kl));
    s->have_first = true;
  } else {
    int c = 0;
    while (c < s->common && key[c] == s->first_key[c]) ++c;
    s->common = c;
    if (recno < s->last_recno) s->ascending = false;
  }
  s->last_recno = recno;
  try {
    const size_t es = s->entry_size;
    if (s->memory.size() + es > s->memory.capacity())
      s->memory.reserve(
          std::min(s->run_capacity * es, std::max(s->memory.capacity() * 2, 4096 * es)));
    const size_t at = s->memory.size();
    s->memory.resize(at + es);
    std::memcpy(s->memory.data() + at, key, static_cast<size_t>(kl));
    std::memcpy(s->memory.data() + at + kl, &recno, 4);
  } catch (...) {
    return engine_error(s->settings, ERR_MEMORY, nullptr);
  }
  return 0;
}

int sorter_prepare(KeySorter* s) {
  if (engine_failed(s->settings)) return -1;
  s->prepared = true;
  s->next = 0;
  if (s->runs.empty()) {
    sort_memory(s);
    return 0;
  }
  if (spill(s) != 0) return -1;
  std::vector<uint8_t>().swap(s->memory);
  std::vector<SortSlot>().swap(s->order);
  if (out_flush(s) != 0) return -1;
  if (!map_runs(s) && merge_down(s, fan_in(s)) != 0) return -1;
  std::vector<uint8_t>().swap(s->out_buffer);
  s->merging = true;
  return start_merge(s, s->runs, s->heap);
}

int sorter_get(KeySorter* s, uint32_t* recno, const uint8_t** key) {
  if (engine_failed(s->settings)) return -1;
  if (!s->merging) {
    if (s->next >= s->order.size()) {
      sorter_free(s);
      return 1;
    }
    const uint8_t* e =
        s->memory.data() + static_cast<size_t>(s->order[s->next++].index) * s->entry_size;
    *recno = recno_at(e, s->key_length);
    *key = e;
    return 0;
  }
  int r = merge_next(s, s->runs, s->heap);
  if (r < 0) return -1;
  if (r == 1) {
    sorter_free(s);
    return 1;
  }
  *recno = recno_at(s->out_key, s->key_length);
  *key = s->out_key;
  return 0;
}

void sorter_free(KeySorter* s) {
  unmap_runs(s);
  if (s->temp_open) {
    file_close(&s->temp);
    s->temp_open = false;
  }
  std::vector<uint8_t>().swap(s->memory);
  std::vector<SortSlot>().swap(s->order);
  std::vector<uint8_t>().swap(s->out_buffer);
  std::vector<uint8_t>().swap(s->merge_memory);
  s->runs.clear();
  s->heap.clear();
  s->merging = false;
  s->temp_end = 0;
  s->out_offset = 0;
  s->next = 0;
}
