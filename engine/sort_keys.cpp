// External merge sort of index keys. Entries fill one run's memory (entries and
// their sort order within `sort_memory` bytes); a full run is sorted and written
// to the temporary file through the run writer. Reading merges the runs through
// a heap, each run read in pieces into its share of `sort_memory`. Runs beyond
// what the memory can give a read buffer to, or beyond SORTER_MAX_RUNS, are first
// merged into longer runs at the end of the same file.
#include "engine/sort_keys.h"

#include <algorithm>
#include <cstring>

namespace {

// The smallest read buffer a run gets in a merge (at least one entry).
constexpr size_t kMinReadBuffer = 512;

uint32_t recno_at(const uint8_t* entry, int key_length) {
  uint32_t r;
  std::memcpy(&r, entry + key_length, 4);
  return r;
}

int compare(const uint8_t* a, const uint8_t* b, int key_length) {
  int c = std::memcmp(a, b, key_length);
  if (c) return c;
  uint32_t ra = recno_at(a, key_length), rb = recno_at(b, key_length);
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

uint64_t prefix_of(const uint8_t* key, int key_length) {
  uint64_t p = 0;
  for (int i = 0; i < 8; ++i) p = (p << 8) | (i < key_length ? key[i] : 0);
  return p;
}

size_t entries_in_memory(const KeySorter* s) { return s->memory.size() / s->entry_size; }

void sort_memory(KeySorter* s) {
  const size_t n = entries_in_memory(s);
  const uint8_t* base = s->memory.data();
  const int kl = s->key_length;
  const size_t es = s->entry_size;
  s->order.resize(n);
  for (size_t i = 0; i < n; ++i) s->order[i] = {prefix_of(base + i * es, kl), static_cast<uint32_t>(i)};
  std::sort(s->order.begin(), s->order.end(), [&](const SortSlot& a, const SortSlot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const uint8_t* ea = base + a.index * es;
    const uint8_t* eb = base + b.index * es;
    if (kl > 8) {
      int c = std::memcmp(ea + 8, eb + 8, kl - 8);
      if (c) return c < 0;
    }
    return recno_at(ea, kl) < recno_at(eb, kl);
  });
}

int ensure_temp(KeySorter* s) {
  if (s->temp_open) return 0;
  const char* dir = s->temp_dir.empty() ? nullptr : s->temp_dir.c_str();
  if (temp_file_create_in(&s->temp, s->settings, dir, nullptr, 1) != 0) return -1;
  s->temp_open = true;
  s->temp_end = s->out_offset = 0;
  return 0;
}

// The run writer: entries collect in out_buffer and go to the file when it is full.
int out_flush(KeySorter* s) {
  if (s->out_buffer.empty()) return 0;
  if (file_write(&s->temp, s->out_offset, s->out_buffer.data(), s->out_buffer.size()) != 0) return -1;
  s->out_offset += static_cast<int64_t>(s->out_buffer.size());
  s->out_buffer.clear();
  return 0;
}

int out_put(KeySorter* s, const uint8_t* entry) {
  if (s->out_buffer.size() + s->entry_size > s->out_buffer.capacity() && out_flush(s) != 0) return -1;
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
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(run.capacity),
                                                            run.end_offset - run.next_offset));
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

struct HeadGreater {
  const KeySorter* s;
  const std::vector<SortRun>* runs;
  bool operator()(int a, int b) const {
    const SortRun& ra = (*runs)[a];
    const SortRun& rb = (*runs)[b];
    return compare(ra.buffer + ra.position, rb.buffer + rb.position, s->key_length) > 0;
  }
};

// Gives every run its share of the memory, loads the first pieces, builds the heap.
int start_merge(KeySorter* s, std::vector<SortRun>& runs, std::vector<int>& heap) {
  const size_t es = s->entry_size;
  size_t per = s->memory_bytes / runs.size() / es * es;
  if (per < es) per = es;
  try {
    s->merge_memory.assign(per * runs.size(), 0);
  } catch (...) {
    return engine_error(s->settings, ERR_MEMORY, nullptr);
  }
  heap.clear();
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].buffer = s->merge_memory.data() + i * per;
    runs[i].capacity = per;
    runs[i].position = runs[i].held = 0;
    int r = refill(s, runs[i]);
    if (r < 0) return -1;
    if (r > 0) heap.push_back(static_cast<int>(i));
  }
  std::make_heap(heap.begin(), heap.end(), HeadGreater{s, &runs});
  return 0;
}

// The next entry of a merge, copied to out_key: 0, 1 when none is left, -1.
int merge_next(KeySorter* s, std::vector<SortRun>& runs, std::vector<int>& heap) {
  if (heap.empty()) return 1;
  HeadGreater greater{s, &runs};
  std::pop_heap(heap.begin(), heap.end(), greater);
  const int run = heap.back();
  SortRun& r = runs[run];
  std::memcpy(s->out_key, r.buffer + r.position, s->entry_size);
  r.position += s->entry_size;
  int more = 1;
  if (r.position >= r.held) more = refill(s, r);
  if (more < 0) return -1;
  if (more > 0)
    std::push_heap(heap.begin(), heap.end(), greater);
  else
    heap.pop_back();
  return 0;
}

// Runs one merge can read at once, each with a buffer of at least kMinReadBuffer.
size_t fan_in(const KeySorter* s) {
  const size_t buffer = std::max<size_t>(kMinReadBuffer, static_cast<size_t>(s->entry_size));
  return std::max<size_t>(2, s->memory_bytes / buffer);
}

// Merges groups of runs into longer runs until at most `target` are left.
int merge_down(KeySorter* s, size_t target) {
  target = std::max<size_t>(target, 1);
  const size_t group = fan_in(s);
  while (s->runs.size() > target) {
    std::vector<SortRun> merged;
    for (size_t first = 0; first < s->runs.size(); first += group) {
      const size_t count = std::min(group, s->runs.size() - first);
      if (count == 1) {
        merged.push_back(s->runs[first]);
        continue;
      }
      std::vector<SortRun> part(s->runs.begin() + static_cast<std::ptrdiff_t>(first),
                                s->runs.begin() + static_cast<std::ptrdiff_t>(first + count));
      std::vector<int> heap;
      if (start_merge(s, part, heap) != 0) return -1;
      const int64_t start = s->out_offset;
      int r;
      while ((r = merge_next(s, part, heap)) == 0)
        if (out_put(s, s->out_key) != 0) return -1;
      if (r < 0 || close_run(s, start, merged) != 0) return -1;
    }
    s->runs.swap(merged);
    ++s->merge_passes;
  }
  std::vector<uint8_t>().swap(s->merge_memory);
  return 0;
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

int sorter_put(KeySorter* s, uint32_t recno, const uint8_t* key) {
  if (engine_failed(s->settings)) return -1;
  if (entries_in_memory(s) >= s->run_capacity && spill(s) != 0) return -1;
  try {
    const size_t es = s->entry_size;
    if (s->memory.size() + es > s->memory.capacity())
      s->memory.reserve(std::min(s->run_capacity * es, std::max(s->memory.capacity() * 2, 4096 * es)));
    s->memory.insert(s->memory.end(), key, key + s->key_length);
    uint8_t r[4];
    std::memcpy(r, &recno, 4);
    s->memory.insert(s->memory.end(), r, r + 4);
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
  if (merge_down(s, fan_in(s)) != 0) return -1;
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
    const uint8_t* e = s->memory.data() + static_cast<size_t>(s->order[s->next++].index) * s->entry_size;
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
