// One change of the server's table names at a time. CREATE, DROP, EXCHANGE and NEW_ALIAS
// each look at an alias and its files and then act on them; two of them on one name (or
// one file under two names) that interleave would each act on what the other had just
// made. Each holds the names lock exclusively from its first look until it has acted, so
// of two such requests one finishes before the other looks, and the other sees what the
// first left (a table that exists, an alias that is known, files that are gone). An OPEN
// holds it shared while it opens a table's files, so it never opens a table that a
// CREATE is still making or a failed CREATE is removing.
//
// The lock is an open-file-description lock on one byte of the transaction log
// (tts_sync.h TTS_NAMES_LOCK_BYTE) through the connection's own descriptor of it, so the
// system gives it back when its holder ends however it ends. A process takes it once:
// a request run inside one that holds it (the OPEN of a CREATE, a reopen of an EXCHANGE)
// holds it already. Without a log descriptor nothing is taken.
#pragma once

#include <cstdint>

struct NamesLock {
  int32_t refusal = 0;  // ERR_NAMES_BUSY when the lock was not had within its wait
  bool took = false;    // this holder took it (the outermost one) and gives it back

  // Takes the lock, exclusively or shared, waiting at most `wait_ms` for other holders.
  explicit NamesLock(bool exclusive, int wait_ms = NAMES_LOCK_WAIT_MS);
  ~NamesLock();
  NamesLock(const NamesLock&) = delete;
  NamesLock& operator=(const NamesLock&) = delete;

  // Longer than any wait of a holder for a table's whole-file lock: a waiter is refused
  // only when a holder is stuck.
  static constexpr int NAMES_LOCK_WAIT_MS = 60 * 1000;
};
