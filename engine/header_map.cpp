// Mapped first pages of shared files, safe against the file being cut to nothing.
//
// Touching a mapped page that lies wholly past the end of its file raises SIGBUS. Another
// process may cut a file that this one has mapped (a table created anew over an old one),
// so the first mapping installs a SIGBUS handler: a fault inside one of these pages puts a
// zeroed anonymous page in its place and marks the mapping broken, and the reader then
// falls back to reading the file (a writer through a writable mapping, to writing it). A fault
// anywhere else goes to the handler that was installed before (or the default action, which ends
// the process as before).
#include "engine/header_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kSlots = 512;
constexpr size_t kPage = 4096;

// Read by the signal handler: lock-free words only. A slot is a mapped stretch: a
// header page, or the whole of a file this process holds alone (`mapping_guard`).
std::atomic<uintptr_t> mapped_pages[kSlots];
std::atomic<size_t> mapped_lengths[kSlots];
std::atomic<int> broken_pages[kSlots];
struct sigaction previous_action;
std::atomic<bool> handler_installed{false};

void on_bus_error(int sig, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (int i = 0; i < kSlots; i++) {
    const uintptr_t start = mapped_pages[i].load(std::memory_order_relaxed);
    const size_t length = mapped_lengths[i].load(std::memory_order_relaxed);
    if (start == 0 || address < start || address >= start + length) continue;
    const uintptr_t page = address / kPage * kPage;
    // Writable, so that a copy into a writable mapping that faulted also runs to its end.
    void* fresh = mmap(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (fresh != MAP_FAILED) {
      broken_pages[i].store(1, std::memory_order_relaxed);
      return;  // the read runs again and finds zeros
    }
    break;
  }
  // Not one of ours: whatever handled SIGBUS before handles it.
  if (previous_action.sa_flags & SA_SIGINFO) {
    previous_action.sa_sigaction(sig, info, context);
    return;
  }
  if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(sig);
    return;
  }
  signal(SIGBUS, SIG_DFL);  // the fault repeats and ends the process as it would have
}

bool install_handler() {
  if (handler_installed.load()) return true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &previous_action) != 0) return false;
  handler_installed.store(true);
  return true;
}

}  // namespace

bool header_map_open(HeaderMap* map, int fd) {
  map->tried = true;
  if (fd < 0 || sysconf(_SC_PAGESIZE) != static_cast<long>(kPage) || !install_handler())
    return false;
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; i++)
    if (mapped_pages[i].load() == 0) slot = i;
  if (slot < 0) return false;  // many files open: the rest are read as before
  void* page = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return false;
  broken_pages[slot].store(0);
  mapped_lengths[slot].store(kPage);
  mapped_pages[slot].store(reinterpret_cast<uintptr_t>(page));
  map->page = static_cast<const uint8_t*>(page);
  map->slot = slot;
  return true;
}

void header_map_close(HeaderMap* map) {
  if (map->page) {
    mapped_pages[map->slot].store(0);
    munmap(const_cast<uint8_t*>(map->page), kPage);
  }
  *map = HeaderMap{};
}

bool header_map_read(const HeaderMap* map, size_t offset, void* out, size_t n) {
  if (!map->page || offset + n > kPage || broken_pages[map->slot].load()) return false;
  std::memcpy(out, map->page + offset, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // a fault in the copy is seen below
  return broken_pages[map->slot].load(std::memory_order_relaxed) == 0;
}

int mapping_guard(const void* base, size_t length) {
  if (base == nullptr || sysconf(_SC_PAGESIZE) != static_cast<long>(kPage) || !install_handler())
    return -1;
  for (int i = 0; i < kSlots; i++) {
    uintptr_t expected = 0;
    // Claimed with the address at once, so no other mapping takes the slot meanwhile; the
    // mapping is read (and can fault) only after this returns.
    if (mapped_pages[i].load() != 0) continue;
    mapped_lengths[i].store(0);
    if (!mapped_pages[i].compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(base)))
      continue;
    broken_pages[i].store(0);
    mapped_lengths[i].store(length);
    return i;
  }
  return -1;
}

void mapping_unguard(int slot) {
  if (slot >= 0 && slot < kSlots) mapped_pages[slot].store(0);
}

bool mapping_broken(int slot) {
  std::atomic_signal_fence(std::memory_order_seq_cst);  // a fault in the copy before is seen
  return slot < 0 || slot >= kSlots || broken_pages[slot].load(std::memory_order_relaxed) != 0;
}
