// One soak client: the request mix through libvexa and the ledger of what it committed.
//
// Ledger lines (one file per client, written when the client ends):
//   I <id> <recno> <val> <deleted 0|1> <memo length> <memo byte> <certain 0|1>
//       an item the client appended and committed, as it last left it; not certain when
//       a request about it lost its connection (its outcome is unknown)
//   N <id>            an item that must not exist (aborted, or its commit was refused)
//   C <row> <least> <most>  increments of a counter row that went through (and at most
//       that many more whose outcome is unknown)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "client/vexa.h"
#include "tools/soak/soak.h"
#include "util/vexaerr_codes.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

struct Item {
  int32_t recno = 0;  // 0 while unknown (appended in a transaction): found by SEEK
  int32_t val = 0;
  bool deleted = false;
  int32_t memo_length = 0;
  char memo_byte = 'a';
  bool certain = true;
};

struct Counter {
  int64_t least = 0;
  int64_t most = 0;
};

class Client {
 public:
  Client(const Setup& setup, int k, Stats* stats)
      : setup_(setup), k_(k), stats_(stats), rng_(setup.seed * 7919u + (uint32_t)k) {}

  void run(double seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    // The clients start together: a server may turn away part of a burst of logins from
    // one host (the cap on its connections not yet logged in), and the client tries again.
    if (!connect() && !reconnect(end)) {
      stats_->errors++;
      return;
    }
    for (uint32_t n = 0; Clock::now() < end; n++) {
      if (socket_ < 0 && !reconnect(end)) break;
      step();
      // With a number of records asked for, the run ends once items holds them.
      if (setup_.records > 0 && n % 256 == 0 &&
          header_records(setup_, "items") >= setup_.records)
        break;
    }
    if (socket_ >= 0) vexaShutdown(socket_);
  }

  bool write_ledger(const std::string& path) const {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [id, it] : items_)
      out << "I " << id << ' ' << it.recno << ' ' << it.val << ' ' << (it.deleted ? 1 : 0) << ' '
          << it.memo_length << ' ' << it.memo_byte << ' ' << (it.certain ? 1 : 0) << '\n';
    for (const std::string& id : absent_) out << "N " << id << '\n';
    for (const auto& [row, c] : counters_)
      out << "C " << row << ' ' << c.least << ' ' << c.most << '\n';
    out.close();
    return !out.fail();
  }

 private:
  // ---- the connection ------------------------------------------------------------------
  bool connect() {
    socket_ = vexaConnect(nullptr);
    if (socket_ < 0) return false;
    items_table_ = vexaOpen(socket_, "items", 0);
    ctr_ = vexaOpen(socket_, "ctr", 0);
    if (!items_table_ || !ctr_) {
      vexaShutdown(socket_);
      socket_ = -1;
      return false;
    }
    in_transaction_ = false;
    return true;
  }
  bool reconnect(Clock::time_point end) {
    while (Clock::now() < end) {
      if (connect()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // After a failed call: true when the connection is gone (the socket is then closed).
  bool lost() {
    if (vexaErrno() != ERR_CONNECTION_RESET && vexaErrno() != ERR_NOT_CONNECTED) return false;
    stats_->lost++;
    if (socket_ >= 0) vexaShutdown(socket_);
    socket_ = -1;
    items_table_ = ctr_ = nullptr;
    return true;
  }
  // Sorts a failed call: a lost connection, a lock wait that ran out, or an error.
  void failed(const char* what) {
    if (lost()) return;
    if (vexaErrno() == ERR_LOCKED || vexaErrno() == ERR_LOCK) {
      stats_->lock_timeouts++;
      return;
    }
    stats_->errors++;
    std::fprintf(stderr, "client %d: %s failed: %d\n", k_, what, vexaErrno());
  }

  // Counts a read that disagrees with the ledger and says on standard error what differed:
  // every mismatch is a finding, so its details belong in the soak's output.
  void mismatch(const char* what, const std::string& id, long long expected, long long got) {
    stats_->mismatches++;
    std::fprintf(stderr, "client %d: %s of %s: expected %lld, read %lld (error %d)\n", k_, what,
                 id.c_str(), expected, got, vexaErrno());
  }

  // ---- helpers ---------------------------------------------------------------------------
  // A walk that ran off the end of the table (or found it empty) has not failed.
  static bool at_end() {
    const int32_t e = vexaErrno();
    return e == 0 || e == ERR_EOF || e == ERR_BOF || e == ERR_NO_RECORD;
  }
  std::string new_id() {
    char id[32];
    std::snprintf(id, sizeof id, "c%03d-%07d", k_, ++sequence_);
    return id;
  }
  static std::string text_of(ClientTable* t, const char* field) {
    ClientField* f = vexaField(t, field);
    std::string s(vexaPtr(f), vexaLen(f));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
  }
  // A certain item of this client with a known record, or null (also when the SEEK that
  // looked for its record lost the connection: socket_ is then -1 and the tables gone).
  std::pair<const std::string, Item>* pick_item() {
    if (items_.empty()) return nullptr;
    auto it = items_.begin();
    std::advance(it, (long)(rng_() % items_.size()));
    for (size_t tries = 0; tries < items_.size(); tries++) {
      if (it->second.certain) {
        if (it->second.recno == 0 && !find_recno(it->first, &it->second)) return nullptr;
        return &*it;
      }
      if (++it == items_.end()) it = items_.begin();
    }
    return nullptr;
  }
  bool find_recno(const std::string& id, Item* item) {
    vexaSetTag(items_table_, "ID");
    const int32_t rc = vexaSeek(items_table_, id.c_str());
    if (rc != 0) {
      if (rc < 0 && vexaErrno() != 0)
        failed("SEEK");
      else
        mismatch("SEEK (record number)", id, item->recno, rc);
      return false;
    }
    stats_->ops++;
    item->recno = items_table_->recno;
    return true;
  }
  // Reads record `recno` and checks it against the ledger.
  bool read_item(const std::string& id, const Item& item) {
    if (vexaGo(items_table_, item.recno) != 0) return failed("GOTO"), false;
    stats_->ops++;
    if (text_of(items_table_, "ID") != id)
      mismatch(
          ("GOTO " + std::to_string(item.recno) + " found " + text_of(items_table_, "ID") + ", not")
              .c_str(),
          id, item.recno, items_table_->recno);
    else if (vexaLong(vexaField(items_table_, "VAL")) != item.val)
      mismatch("VAL", id, item.val, vexaLong(vexaField(items_table_, "VAL")));
    else if ((vexaDeleted(items_table_) == 1) != item.deleted)
      mismatch("deletion mark", id, item.deleted, vexaDeleted(items_table_));
    return true;
  }
  void fill_item(const std::string& id, int32_t val) {
    vexaBlank(items_table_);
    vexaAssign(vexaField(items_table_, "ID"), id.c_str());
    vexaAssign_long(vexaField(items_table_, "OWNER"), k_);
    vexaAssign_long(vexaField(items_table_, "VAL"), val);
  }
  bool lock_record(ClientTable* t, int32_t r) {
    for (int tries = 0; tries < 200; tries++) {
      if (vexaLock(t, r) == 0) return true;
      if (vexaErrno() != ERR_LOCK) return failed("LOCK"), false;
      std::this_thread::sleep_for(std::chrono::microseconds(500 + rng_() % 2000));
    }
    stats_->lock_timeouts++;
    return false;
  }

  // ---- the mix -----------------------------------------------------------------------------
  void step() {
    const int roll = (int)(rng_() % 100);
    const int memo = setup_.memo_share;
    if (roll < 18)
      append();
    else if (roll < 36)
      shared_increment();
    else if (roll < 44)
      update_item();
    else if (roll < 52)
      delete_or_recall();
    else if (roll < 66)
      seek_item();
    else if (roll < 74)
      skip_walk();
    else if (roll < 74 + memo * 10 / 100 + 2)
      write_memo();
    else
      transaction(rng_() % 4 == 0);
  }

  void append() {
    // Writers with no item of their own fall back on an append; when the connection was
    // lost looking for that item (the SEEK of pick_item), there is no table to append to.
    if (socket_ < 0) return;
    const std::string id = new_id();
    const int32_t val = (int32_t)(rng_() % 1000000);
    fill_item(id, val);
    if (vexaAppend(items_table_) != 0) {
      if (lost()) {
        Item it;
        it.certain = false;
        items_[id] = it;
        return;
      }
      failed("APPEND");
      absent_.push_back(id);
      return;
    }
    stats_->ops++;
    Item it;
    it.recno = items_table_->recno;
    it.val = val;
    items_[id] = it;
  }

  void shared_increment() {
    const int32_t row = 1 + (int32_t)(rng_() % kSharedCounters);
    if (!lock_record(ctr_, row)) return;
    stats_->ops++;
    if (vexaGo(ctr_, row) != 0)
      return (void)(failed("GOTO"), socket_ >= 0 && vexaUnlock(ctr_, row));
    vexaAssign_long(vexaField(ctr_, "CNT"), vexaLong(vexaField(ctr_, "CNT")) + 1);
    Counter& c = counters_[row];
    if (vexaUpdate(ctr_) != 0) {
      if (lost()) return (void)c.most++;
      failed("UPDATE");
    } else {
      stats_->ops++;
      c.least++;
      c.most++;
    }
    vexaUnlock(ctr_, row);
  }

  void update_item() {
    auto* p = pick_item();
    if (!p) return append();
    Item& it = p->second;
    if (!lock_record(items_table_, it.recno)) return;
    if (!read_item(p->first, it)) return;
    const int32_t val = (int32_t)(rng_() % 1000000);
    vexaAssign_long(vexaField(items_table_, "VAL"), val);
    if (vexaUpdate(items_table_) != 0) {
      if (lost()) return (void)(it.certain = false);
      failed("UPDATE");
    } else {
      stats_->ops++;
      it.val = val;
    }
    vexaUnlock(items_table_, it.recno);
  }

  void delete_or_recall() {
    auto* p = pick_item();
    if (!p) return append();
    Item& it = p->second;
    if (!read_item(p->first, it)) return;
    const int rc = it.deleted ? vexaRecall(items_table_, it.recno) : vexaDelete(items_table_);
    if (rc != 0) {
      if (lost()) return (void)(it.certain = false);
      return failed(it.deleted ? "RECALL" : "DELETE");
    }
    stats_->ops++;
    it.deleted = !it.deleted;
  }

  void seek_item() {
    auto* p = pick_item();
    if (!p) return;
    vexaSetTag(items_table_, "ID");
    const int32_t rc = vexaSeek(items_table_, p->first.c_str());
    if (rc < 0 && vexaErrno() != 0) return failed("SEEK");
    stats_->ops++;
    if (rc != 0 || items_table_->recno != p->second.recno)
      mismatch("SEEK's record", p->first, p->second.recno, rc != 0 ? rc : items_table_->recno);
    else if (vexaLong(vexaField(items_table_, "VAL")) != p->second.val)
      mismatch("SEEK's VAL", p->first, p->second.val, vexaLong(vexaField(items_table_, "VAL")));
  }

  void skip_walk() {
    vexaSetTag(items_table_, rng_() % 2 ? "OWNER" : "VAL");
    const char* field = items_table_->tag[0] == 'O' ? "OWNER" : "VAL";
    if (vexaTop(items_table_) != 0) {
      if (!at_end()) failed("TOP");
      return;
    }
    stats_->ops++;
    int32_t last = vexaLong(vexaField(items_table_, field));
    int32_t last_recno = items_table_->recno;
    for (int i = 0; i < 5; i++) {
      if (vexaSkip(items_table_, 1) != 0) {
        if (!at_end()) failed("SKIP");
        return;
      }
      stats_->ops++;
      const int32_t v = vexaLong(vexaField(items_table_, field));
      // Others write between the steps. A step goes on from the record the walk stands on,
      // at the place its key has now: when another client changed that record's VAL, the
      // next key may be smaller than the one read. Any other step to a smaller key (an
      // OWNER never changes) is a step backwards of the tag, which no writer can cause.
      if (v < last) {
        if (field[0] == 'V') {
          if (vexaGo(items_table_, last_recno) != 0) return failed("GOTO");
          if (vexaLong(vexaField(items_table_, "VAL")) != last) return;
        }
        return mismatch("step of the tag", field, last, v);
      }
      last = v;
      last_recno = items_table_->recno;
    }
  }

  void write_memo() {
    auto* p = pick_item();
    if (!p) return append();
    Item& it = p->second;
    if (!read_item(p->first, it)) return;
    if (it.memo_length > 0) {
      int32_t length = 0;
      const char* value = vexaMemoValue(items_table_, "NOTES", &length);
      if (!value) return failed("GETMEMO");
      stats_->ops++;
      if (length != it.memo_length ||
          (length > 0 && (value[0] != it.memo_byte || value[length - 1] != it.memo_byte)))
        mismatch("memo length", p->first, it.memo_length, length);
    }
    const int32_t length = 20 + (int32_t)(rng_() % 3000);
    const char byte = (char)('a' + rng_() % 26);
    const std::string text((size_t)length, byte);
    if (vexaReplaceMemo(items_table_, "NOTES", text.data(), length) != 0) {
      if (lost()) return (void)(it.certain = false);
      return failed("SETMEMO");
    }
    stats_->ops++;
    it.memo_length = length;
    it.memo_byte = byte;
  }

  // BEGIN; an item appended; this client's own counter incremented; COMMIT (or ABORT).
  void transaction(bool abort) {
    const int32_t row = kSharedCounters + 1 + k_;
    if (vexaBegin(socket_) < 0) return failed("BEGIN");
    in_transaction_ = true;
    const std::string id = new_id();
    const int32_t val = (int32_t)(rng_() % 1000000);
    fill_item(id, val);
    bool ok = vexaAppend(items_table_) == 0;
    if (ok) ok = vexaGo(ctr_, row) == 0;
    if (ok) {
      vexaAssign_long(vexaField(ctr_, "CNT"), vexaLong(vexaField(ctr_, "CNT")) + 1);
      ok = vexaUpdate(ctr_) == 0;
    }
    Counter& c = counters_[row];
    if (!ok) {
      if (lost()) return (void)(absent_.push_back(id));
      failed("a write in a transaction");
      abort = true;
    }
    if (abort) {
      vexaAbort(socket_);
      in_transaction_ = false;
      if (ok) stats_->aborts++;
      absent_.push_back(id);
      if (vexaErrno() != 0) lost();
      return;
    }
    stats_->commits++;
    const int rc = vexaCommit(socket_);
    const int32_t code = vexaErrno();
    in_transaction_ = false;
    if (rc == 0 || code == ERR_COMMIT_UNFINISHED) {
      stats_->ops += 4;
      Item it;
      it.val = val;
      items_[id] = it;
      c.least++;
      c.most++;
      return;
    }
    if (lost()) {
      Item it;
      it.val = val;
      it.certain = false;
      items_[id] = it;
      c.most++;
      return;
    }
    // Refused with nothing applied; the level stays open: give it up.
    stats_->failed_commits++;
    if (code == ERR_LOCKED || code == ERR_LOCK)
      stats_->commit_timeouts++;
    else if (std::getenv("VEXASOAK_VERBOSE"))
      std::fprintf(stderr, "client %d: COMMIT refused: %d\n", k_, code);
    vexaAbort(socket_);
    absent_.push_back(id);
  }

  const Setup& setup_;
  const int k_;
  Stats* stats_;
  std::mt19937 rng_;
  int socket_ = -1;
  ClientTable* items_table_ = nullptr;
  ClientTable* ctr_ = nullptr;
  bool in_transaction_ = false;
  int32_t sequence_ = 0;
  std::map<std::string, Item> items_;
  std::vector<std::string> absent_;
  std::map<int32_t, Counter> counters_;
};

}  // namespace

void run_client(const Setup& setup, int k, const std::string& ledger_path, Stats* out) {
  setenv("VEXAHOST", "127.0.0.1", 1);
  setenv("VEXAPORT", std::to_string(setup.port).c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  vexaReplyTimeout(60);
  Client c(setup, k, out);
  c.run(setup.seconds);
  if (!ledger_path.empty() && !c.write_ledger(ledger_path)) out->errors++;
}

Stats run_clients(const Setup& setup, bool ledgers, void (*during)(const Setup&, pid_t),
                  pid_t master) {
  return run_processes(
      setup,
      [&](int k, Stats* s) {
        run_client(setup, k, ledgers ? setup.home + "/ledger." + std::to_string(k) : std::string(),
                   s);
      },
      during, master);
}

Stats run_processes(const Setup& setup, const std::function<void(int, Stats*)>& body,
                    void (*during)(const Setup&, pid_t), pid_t master) {
  int fds[2];
  Stats total;
  if (pipe(fds) != 0) {
    total.errors++;
    return total;
  }
  std::fflush(stdout);
  std::vector<pid_t> children;
  for (int k = 0; k < setup.clients; k++) {
    const pid_t p = fork();
    if (p == 0) {
      close(fds[0]);
      Stats s;
      body(k, &s);
      const ssize_t n = write(fds[1], &s, sizeof s);
      _exit(n == (ssize_t)sizeof s ? 0 : 1);
    }
    if (p > 0)
      children.push_back(p);
    else
      total.errors++;
  }
  close(fds[1]);
  if (during) during(setup, master);
  for (size_t i = 0; i < children.size(); i++) {
    Stats s;
    if (read(fds[0], &s, sizeof s) != (ssize_t)sizeof s) {
      total.errors++;
      continue;
    }
    total.ops += s.ops;
    total.commits += s.commits;
    total.failed_commits += s.failed_commits;
    total.commit_timeouts += s.commit_timeouts;
    total.lock_timeouts += s.lock_timeouts;
    total.aborts += s.aborts;
    total.lost += s.lost;
    total.mismatches += s.mismatches;
    total.errors += s.errors;
    total.lock_waits += s.lock_waits;
    total.disk_full += s.disk_full;
    total.locked += s.locked;
  }
  close(fds[0]);
  for (pid_t p : children) waitpid(p, nullptr, 0);
  return total;
}

}  // namespace soak
