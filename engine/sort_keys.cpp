// External merge sort of index keys. Entries are sorted in memory in runs of a
// bounded size; a run that does not fit is written to a temporary file and the
// runs are merged through a heap, each run read in buffered pieces.
#include "engine/sort_keys.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kRunBufferBytes = 16384;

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

void sort_memory(KeySorter* s) {
  size_t n = s->memory.size() / s->entry_size;
  s->order.resize(n);
  for (size_t i = 0; i < n; ++i) s->order[i] = static_cast<uint32_t>(i);
  const uint8_t* base = s->memory.data();
  int kl = s->key_length, es = s->entry_size;
  std::sort(s->order.begin(), s->order.end(), [&](uint32_t a, uint32_t b) {
    return compare(base + static_cast<size_t>(a) * es, base + static_cast<size_t>(b) * es, kl) < 0;
  });
}

int spill(KeySorter* s) {
  if (s->memory.empty()) return 0;
  if (!s->temp_open) {
    const char* dir = s->temp_dir.empty() ? nullptr : s->temp_dir.c_str();
    if (temp_file_create_in(&s->temp, s->settings, dir, nullptr, 1) != 0) return -1;
    s->temp_open = true;
  }
  sort_memory(s);
  std::vector<uint8_t> out(s->memory.size());
  size_t es = s->entry_size;
  for (size_t i = 0; i < s->order.size(); ++i)
    std::memcpy(out.data() + i * es, s->memory.data() + s->order[i] * es, es);
  if (file_write(&s->temp, s->temp_end, out.data(), out.size()) != 0) return -1;
  SortRun run;
  run.next_offset = s->temp_end;
  run.end_offset = s->temp_end + static_cast<int64_t>(out.size());
  run.position = run.held = 0;
  s->runs.push_back(std::move(run));
  s->temp_end += static_cast<int64_t>(out.size());
  s->memory.clear();
  s->order.clear();
  return 0;
}

// Loads the run's next piece; false when it is exhausted.
int refill(KeySorter* s, SortRun& run) {
  if (run.next_offset < 0 || run.next_offset >= run.end_offset) {
    run.next_offset = -1;
    return 0;
  }
  size_t per = std::max<size_t>(1, kRunBufferBytes / s->entry_size) * s->entry_size;
  size_t want = static_cast<size_t>(std::min<int64_t>(per, run.end_offset - run.next_offset));
  run.buffer.resize(want);
  size_t got = file_read_some(&s->temp, run.next_offset, run.buffer.data(), want);
  if (got != want || got % s->entry_size) {
    engine_error(s->settings, ERR_READ, s->temp.name);
    return -1;
  }
  run.next_offset += static_cast<int64_t>(got);
  run.position = 0;
  run.held = got;
  return 1;
}

const uint8_t* head(const KeySorter* s, int run) {
  const SortRun& r = s->runs[run];
  return r.buffer.data() + r.position;
}

}  // namespace

int sorter_init(KeySorter* s, EngineSettings* settings, int key_length, const char* temp_dir) {
  sorter_free(s);
  s->settings = settings;
  s->key_length = key_length;
  s->entry_size = key_length + 4;
  size_t budget = settings && settings->sort_memory > 0 ? settings->sort_memory : 61440;
  // As many entries as the configured memory holds pointers for, at least 1024.
  s->run_capacity = std::max<size_t>(1024, budget / 4);
  s->temp_dir = temp_dir ? temp_dir : "";
  try {
    s->memory.reserve(std::min<size_t>(s->run_capacity, 65536) * s->entry_size);
  } catch (...) {
    return engine_error(settings, ERR_MEMORY, nullptr);
  }
  return 0;
}

int sorter_put(KeySorter* s, uint32_t recno, const uint8_t* key) {
  if (engine_failed(s->settings)) return -1;
  if (s->memory.size() / s->entry_size >= s->run_capacity && spill(s) != 0) return -1;
  try {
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
  s->memory.clear();
  s->memory.shrink_to_fit();
  s->merging = true;
  s->heap.clear();
  for (size_t i = 0; i < s->runs.size(); ++i) {
    int r = refill(s, s->runs[i]);
    if (r < 0) return -1;
    if (r > 0) s->heap.push_back(static_cast<int>(i));
  }
  auto greater = [s](int a, int b) { return compare(head(s, a), head(s, b), s->key_length) > 0; };
  std::make_heap(s->heap.begin(), s->heap.end(), greater);
  return 0;
}

int sorter_get(KeySorter* s, uint32_t* recno, const uint8_t** key) {
  if (engine_failed(s->settings)) return -1;
  if (!s->merging) {
    if (s->next >= s->order.size()) {
      sorter_free(s);
      return 1;
    }
    const uint8_t* e = s->memory.data() + static_cast<size_t>(s->order[s->next++]) * s->entry_size;
    *recno = recno_at(e, s->key_length);
    *key = e;
    return 0;
  }
  auto greater = [s](int a, int b) { return compare(head(s, a), head(s, b), s->key_length) > 0; };
  if (s->heap.empty()) {
    sorter_free(s);
    return 1;
  }
  std::pop_heap(s->heap.begin(), s->heap.end(), greater);
  int run = s->heap.back();
  SortRun& r = s->runs[run];
  std::memcpy(s->out_key, head(s, run), s->entry_size);
  r.position += s->entry_size;
  int more = 1;
  if (r.position >= r.held) more = refill(s, r);
  if (more < 0) return -1;
  if (more > 0)
    std::push_heap(s->heap.begin(), s->heap.end(), greater);
  else
    s->heap.pop_back();
  *recno = recno_at(s->out_key, s->key_length);
  *key = s->out_key;
  return 0;
}

void sorter_free(KeySorter* s) {
  if (s->temp_open) {
    file_close(&s->temp);
    s->temp_open = false;
  }
  s->memory.clear();
  s->memory.shrink_to_fit();
  s->order.clear();
  s->order.shrink_to_fit();
  s->runs.clear();
  s->heap.clear();
  s->merging = false;
  s->temp_end = 0;
  s->next = 0;
}
