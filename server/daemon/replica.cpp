// The replica shipper: a service process forked by the master (check_replica) that sends
// every write a committed transaction applied to the replica server, as the replica-peer
// requests 1306, 1307, 1316 and 1317, and marks each shipped record replicated (Mode -1).
//
// Rules:
// - Nothing is skipped for good. The log header holds the offset of the first record that
//   is not final yet; a cycle starts there. Final are: replicated records, voided records
//   (Connection -1, or completed without a commit mark of their transaction), and records
//   of a writer that is gone without a commit mark. Records of transactions still open or
//   whose COMMIT is still running are left for a later cycle; committed records after them
//   are shipped at once (they were applied first on the primary).
// - Writes are shipped in the order the primary applied them, not in log order: a level
//   is applied at its COMMIT, so an inner level of a nested transaction goes before the
//   outer level that logged its writes earlier. Each level's mark carries its apply stamp
//   (see tts_log.h); a cycle ships the levels applied before it began, sorted by stamp.
// - A record is shipped once its write was applied on the primary: completed (Mode 0; with
//   use_fsync a checkpoint completes it once its table is synced) and its transaction's
//   commit mark (Connection == Pid) seen at or before it. The marks are
//   remembered for the life of the process (collected from the start of the log once).
// - A broken connection, or a refusal that is not about the table (the replica's lock or
//   marker, privileges), stops the cycle; the record is sent again by the next cycle. A
//   refusal about the table (its structure or records differ from what the write expects)
//   holds back that table: its later records, and every record of a transaction that has
//   one held, wait for a later cycle, while the other tables' records go on. The first
//   record sent on a new connection carries a negative Aux, so the replica recognises the
//   write it applied last and does not apply it twice.
// - A connection kept between cycles (replica_close = 0) closes its tables on the replica
//   after a cycle that sent writes, so the replica's operator can drop or mend a table while
//   shipping waits.
// - The marks reach the disk once per cycle, not once per record. After a crash of this
//   machine the records marked since the last sync are sent again, so each of them must be
//   safe to apply twice: the marks are synced before a record that writes a record
//   (alias and record number) already written since the last sync, and before and after a
//   record that is not safe to repeat (a move, a memo text), which the replica's marker
//   of its last applied write then guards alone.
// - Writes go in groups of up to SHIP_GROUP, one round trip each, but synced on the replica
//   once per group: each is sent with REPLICA_SYNC_LATER, the replica leaves its table's sync
//   (and its marker) to the group's settling request (a NOOP), and the group's records are
//   marked replicated only once that request is answered. A group holds only writes that are
//   safe to send again together (UPDATE, DELETE, RECALL, and an APPEND that carries its
//   record number) of records not written since the marks were last synced: a shipper that
//   dies before the settling request's answer leaves the whole group to be sent again. A
//   move or memo text (or an APPEND without its record number) settles the group first and
//   goes alone, synced and marked at once.
// - Each write carries the primary's TCP port in Parm1: with the shipper's address it
//   tells the primaries that ship to one replica apart in the replica's marker names.
// - Event packets (602) that the replica sends on this connection are dropped while the
//   reply is read; a close notice ("shutdown") ends the connection.
// - Signal handlers only set a flag; every wait is short and checks it.
#include "server/daemon/replica.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/base/log.h"
#include "server/base/options.h"
#include "server/base/signals.h"
#include "server/config/config.h"
#include "server/daemon/master.h"
#include "server/ipc/shm.h"
#include "server/packet.h"
#include "server/session/conn_util.h"
#include "server/base/tts_log.h"
#include "server/session/tts_cut.h"
#include "util/invariant.h"
#include "util/vexaerr.h"
#include "util/vexaerr_codes.h"

namespace {

volatile sig_atomic_t stop_signal;
void on_replica_signal(int sig) { stop_signal = sig; }

// Crash: nothing but async-signal-safe calls; the master starts a new shipper.
void on_replica_crash(int sig) {
  static const PacketHeader no_request{};
  write_crash_report(sig, &no_request, 0, 0);
  _exit(128 + sig);
}

// Replies wait at most this long; a silent replica ends the connection.
constexpr int REPLY_WAIT_MS = 30000;

struct Shipper {
  int sock = -1;
  bool new_connection = false;  // the next record sent is the first on this connection
  // Commit marks seen: (pid, ID) -> offsets of the records carrying the mark (a process
  // id and ID may come back in a later process).
  std::map<std::pair<int32_t, int16_t>, std::vector<int64_t>> marks;
  int64_t marks_until = TTS_HEADER_SIZE;  // marks of every record before this are known
  std::set<std::string> refused;          // aliases whose refusal was logged; one line per episode
};

// A write waits for room at most as long as the packet layer's writes do, and ends at once
// when the shipper is told to stop or the master has gone: a stalled replica never holds it.
constexpr int WRITE_WAIT_MS = PKT_WAIT_SECONDS * 1000;

bool write_all(int s, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  int waited = 0;
  while (n > 0) {
    if (stop_signal || parent_ended()) return false;
    ssize_t w = send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{s, POLLOUT, 0};
      const int r = poll(&pfd, 1, 200);
      if (r < 0 && errno != EINTR) return false;
      if (r == 0) waited += 200;
      if (waited >= WRITE_WAIT_MS) return false;
      continue;
    }
    if (w <= 0) return false;
    waited = 0;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

bool read_all(int s, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  int waited = 0;
  while (n > 0) {
    pollfd pfd{s, POLLIN, 0};
    int r = poll(&pfd, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      waited += 200;
      if (waited >= REPLY_WAIT_MS || stop_signal || parent_ended()) return false;
      continue;
    }
    if (r < 0) return false;
    ssize_t got = recv(s, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

bool send_packet(int s, const PacketHeader& h, const char* data) {
  unsigned char wire[PKT_HEADER_SIZE];
  header_to_wire(&h, wire);
  if (h.PktLen <= 0) return write_all(s, wire, sizeof wire);
  iovec iov[2] = {{wire, sizeof wire}, {const_cast<char*>(data), (size_t)h.PktLen}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t w = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  if (w < 0) w = 0;
  // Whatever a short sendmsg left goes out with plain writes.
  size_t done = (size_t)w;
  if (done < sizeof wire) {
    if (!write_all(s, wire + done, sizeof wire - done)) return false;
    done = sizeof wire;
  }
  return write_all(s, data + (done - sizeof wire), (size_t)h.PktLen - (done - sizeof wire));
}

// Reads the reply to the request just sent, dropping event packets. false when the
// connection broke or the replica announced that it closes it.
bool read_reply(int s, PacketHeader* reply) {
  for (;;) {
    unsigned char wire[PKT_HEADER_SIZE];
    if (!read_all(s, wire, sizeof wire)) return false;
    header_from_wire(wire, reply);
    if (reply->PktLen < 0 || reply->PktLen > 64 * 1024 * 1024) return false;
    std::string data((size_t)reply->PktLen, '\0');
    if (reply->PktLen > 0 && !read_all(s, data.data(), data.size())) return false;
    if (reply->Command != CMD_EVENT) return true;
    if (std::strncmp(reply->Tag, "shutdown", 8) == 0) return false;
  }
}

void disconnect(Shipper& sh, bool polite) {
  if (sh.sock < 0) return;
  if (polite) {
    PacketHeader h{};
    h.Command = CMD_DISCONNECT;
    send_packet(sh.sock, h, nullptr);
  }
  shutdown(sh.sock, SHUT_RDWR);
  close(sh.sock);
  sh.sock = -1;
}

}  // namespace

int replica_connect(const char* host, int port) {
  const passwd* pw = getpwuid(geteuid());
  if (!pw) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return -1;
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  PacketHeader h{};
  h.Command = CMD_LOGIN;
  h.Aux = (int32_t)(random() & 0x7FFFFFFF);
  h.Recno = (int32_t)((uint32_t)time(nullptr) ^ (uint32_t)random());
  h.Parm1 = s;
  h.Parm2 = LOGIN_NO_PASSWORD;
  header_set_tag(&h, pw->pw_name);
  login_scramble_tag(&h);
  PacketHeader reply{};
  if (!send_packet(s, h, nullptr) || !read_reply(s, &reply) || reply.Command == REPLY_ERROR) {
    close(s);
    return -1;
  }
  return s;
}

namespace {

// Collects the commit marks of the records in [sh.marks_until, end).
void collect_marks(Shipper& sh, int fd, int64_t end) {
  LogRecord rec{};
  for (int64_t pos = sh.marks_until, next; pos < end; pos = next) {
    next = read_tts_rec(fd, pos, &rec, nullptr);
    if (next <= 0) break;
    if (tts_is_commit_mark(rec)) sh.marks[{rec.Pid, rec.ID}].push_back(pos);
    sh.marks_until = next;
  }
}

enum class Verdict { kShip, kPass, kWait };

// The offset of the commit mark of the level that wrote the record at `pos`, or -1.
int64_t level_mark(const Shipper& sh, const LogRecord& rec, int64_t pos) {
  const auto mark = sh.marks.find({rec.Pid, rec.ID});
  if (mark == sh.marks.end()) return -1;
  // A process id and ID may come back later: the level's mark is the last one before it.
  const std::vector<int64_t>& at = mark->second;
  auto it = std::upper_bound(at.begin(), at.end(), pos);
  return it == at.begin() ? -1 : *(it - 1);
}

// What a cycle does with the record at `pos`.
Verdict judge(const Shipper& sh, const LogRecord& rec, int64_t pos) {
  if (rec.Mode == TTS_MODE_REPLICATED || rec.Connection == TTS_VOID_CONNECTION)
    return Verdict::kPass;
  const bool marked = level_mark(sh, rec, pos) >= 0;
  if (rec.Mode == TTS_MODE_COMPLETED) return marked ? Verdict::kShip : Verdict::kPass;
  if (rec.Mode < 0) return Verdict::kPass;  // no such state: never shipped
  // Pending. A committed level may still be applying (or was cut off by a crash: the
  // next start's rollforward applies it); an open transaction may still commit, unless
  // its writer is gone.
  if (marked || process_running(rec.Pid)) return Verdict::kWait;
  return Verdict::kPass;
}

// Where a record goes in the order of shipping: the order in which the primary applied
// the writes. Levels go by their apply stamps; of equal stamps (levels of one process
// finished one inside the other with nothing logged between) the innermost, whose mark
// comes later in the log, goes first; within a level the log order holds. A level
// without a stamp (a memo record, or a log written before stamps) goes at its mark's
// place in the log, after levels stamped with that same place.
struct Placed {
  int64_t key;
  int unstamped;
  int64_t mark;
  int64_t pos;
  int32_t length;  // of the record's data, as the pass read it
  bool operator<(const Placed& o) const {
    if (key != o.key) return key < o.key;
    if (unstamped != o.unstamped) return unstamped < o.unstamped;
    if (mark != o.mark) return mark > o.mark;
    return pos < o.pos;
  }
};

struct CycleEnd {
  bool failed = false;
  int32_t command = 0;
  int32_t code = 0;
};

// Whether a refusal is about the record's table (the replica's table differs from what
// the write expects): that table waits and the others go on. Any other refusal (the
// replica's lock or marker, privileges, a damaged record) stops the cycle.
bool refusal_holds_table(const CycleEnd& refusal) {
  switch (refusal.code) {
    case ERR_REPLICA_MARKER:
    case ERR_REPLICA_BUSY:
    case ERR_REPLICA_SENDER_GONE:
    case ERR_NOT_PRIVILEGED:
    case ERR_TTS_DAMAGED:
      return false;
    default:
      return true;
  }
}

// Asks the replica to close every table this connection opened. false when the connection
// broke.
bool close_replica_tables(Shipper& sh) {
  PacketHeader h{};
  h.Command = CMD_CLOSE_ALL;
  return send_packet(sh.sock, h, nullptr);
}

// Sends one record and reads the reply. 1 accepted, 0 refused (*end set), -1 broken.
// `later`: the replica may leave the write's table sync to the next request that is not
// such a write (see the top of the file).
int ship(Shipper& sh, const LogRecord& rec, const std::string& data, bool later, CycleEnd* end) {
  if (!tts_shippable_command(rec.Command)) {
    // Damage: nothing to send, and nothing after it is shipped past it.
    log_printf("Transaction log record of %d/%d is damaged (command %d): not shipped\n",
               (int)rec.Pid, (int)rec.ID, rec.Command);
    *end = {true, -3, ERR_TTS_DAMAGED};
    return 0;
  }
  PacketHeader h{};
  h.Command = rec.Command + CMD_REPLICA_OFFSET;
  h.Aux = sh.new_connection ? -(int32_t)rec.ID : rec.ID;
  h.Parm1 = (tcp_port & REPLICA_PORT_MASK) | (later ? REPLICA_SYNC_LATER : 0);
  h.Parm2 = rec.Time;
  h.Recno = rec.Recno;
  header_set_tag(&h, rec.Alias);
  h.PktLen = (int32_t)data.size();
  PacketHeader reply{};
  if (!send_packet(sh.sock, h, data.data()) || !read_reply(sh.sock, &reply)) return -1;
  sh.new_connection = false;
  if (reply.Command < 0) {
    end->failed = true;
    end->command = reply.Command;
    end->code = reply.Parm1;
    return 0;
  }
  return 1;
}

// The request after a group of writes shipped with REPLICA_SYNC_LATER: the replica syncs
// their tables before it answers. false when the connection broke or the replica ended it.
bool settle_group(Shipper& sh) {
  PacketHeader h{};
  h.Command = CMD_NOOP;
  PacketHeader reply{};
  return send_packet(sh.sock, h, nullptr) && read_reply(sh.sock, &reply) && reply.Command >= 0;
}

// Writes shipped one after another before the replica syncs their tables; the round
// trips stay, the syncs are one per group.
constexpr size_t SHIP_GROUP = 256;

// One pass over the log from its header, up to the length the log had when the pass
// began: every level applied by then is shipped, in the order it was applied; one
// applied later waits for the next pass (a level still applying when the pass read it
// may be finished before one read after it, which may depend on it). The header moves
// up to the first record that is not final.
void run_cycle(Shipper& sh) {
  const int fd = open(TTS_FILE_PATH, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log_printf("Cannot open transaction log file %s:%d\n", TTS_FILE_PATH, errno);
    return;
  }
  // The log is not cut while a cycle holds offsets in it (given back when fd is closed).
  if (tts_ship_lock(fd, true) != 0) {
    log_printf("Cannot lock transaction log file %s:%d\n", TTS_FILE_PATH, errno);
    close(fd);
    return;
  }
  int32_t header = 0;
  struct stat st {};
  if (tts_read_header(fd, &header) != 0 || header < 0 || fstat(fd, &st) != 0) {
    log_printf("Bad header in transaction log file,replica cannot proceed\n");
    close(fd);
    return;
  }
  const int64_t length = st.st_size;
  const int64_t start = header == 0 ? TTS_HEADER_SIZE : header;
  VEXA_INVARIANT(start <= length,
                 "the shipper's header never points past the log's end (server/session/README.md)");
  // A log that was emptied (or is shorter than the header says) starts over.
  if (start < sh.marks_until || length < sh.marks_until) {
    sh.marks.clear();
    sh.marks_until = TTS_HEADER_SIZE;
  }
  collect_marks(sh, fd, start);
  CycleEnd end;
  int64_t first_open = -1;                            // the first record left for a later cycle
  std::set<std::pair<int32_t, int16_t>> waiting;      // transactions with a record left
  std::map<int64_t, std::pair<int64_t, int>> stamps;  // mark -> (key, unstamped)
  std::vector<Placed> order;
  int64_t pos = start;
  while (pos < length && !stop_signal) {
    LogRecord rec{};
    const int64_t next = read_tts_rec(fd, pos, &rec, nullptr, length);
    if (next < 0) {
      end = {true, -3, ERR_COMMIT};
      break;
    }
    if (next == 0 || next > length) break;
    if (pos >= sh.marks_until) {
      if (tts_is_commit_mark(rec)) sh.marks[{rec.Pid, rec.ID}].push_back(pos);
      sh.marks_until = next;
    }
    Verdict v = judge(sh, rec, pos);
    // A level whose first record still waits (its COMMIT is applying it) ships once it
    // is complete: two writes of one record in a level keep their order.
    if (v == Verdict::kShip && waiting.count({rec.Pid, rec.ID})) v = Verdict::kWait;
    Placed at{0, 0, level_mark(sh, rec, pos), pos, rec.Length};
    if (v == Verdict::kShip) {
      auto known = stamps.find(at.mark);
      if (known == stamps.end()) {
        LogRecord mark{};
        if (at.mark == pos)
          mark = rec;
        else if (read_tts_rec(fd, at.mark, &mark, nullptr, length) <= 0)
          mark.TableNo = 0;
        const bool stamped = tts_has_apply_stamp(mark);
        known = stamps
                    .emplace(at.mark, std::make_pair(stamped ? tts_apply_stamp(mark) : at.mark,
                                                     stamped ? 0 : 1))
                    .first;
      }
      at.key = known->second.first;
      at.unstamped = known->second.second;
      // Applied after this pass began: the next pass ships it, in its place.
      if (!at.unstamped && at.key > length) v = Verdict::kWait;
    }
    if (v == Verdict::kWait) {
      waiting.insert({rec.Pid, rec.ID});
      if (first_open < 0) first_open = pos;
    }
    if (v == Verdict::kShip) order.push_back(at);
    pos = next;
  }
  std::stable_sort(order.begin(), order.end());
  int64_t unshipped = -1;  // the first record (in the log) of those not shipped
  auto not_shipped = [&](int64_t at) {
    if (unshipped < 0 || at < unshipped) unshipped = at;
  };
  std::set<std::string> held;                         // tables refused in this cycle
  std::set<std::pair<int32_t, int16_t>> held_levels;  // transactions with a record held back
  bool sent = false;  // a write reached the replica: it opened the write's table
  // Records marked replicated since the marks were last synced (see the top of the file).
  std::set<std::pair<std::string, int32_t>> unsynced;
  bool marks_dirty = false;
  auto sync_marks = [&] {
    if (marks_dirty) sync_file(fd);
    marks_dirty = false;
    unsynced.clear();
  };
  // Writes the replica accepted with their sync left for later (their log offsets): marked
  // once the replica has answered the group's settling request. They stay in `unsynced`
  // until then, for the sender may send them all again.
  std::vector<int64_t> group;
  auto mark = [&](int64_t at) {
    if (tts_write_mode(fd, at, TTS_MODE_REPLICATED) != 0) {
      end = {true, -5, ERR_COMMIT};
      return false;
    }
    marks_dirty = true;
    return true;
  };
  // false when the group could not be settled (the connection is closed; its records are
  // shipped again by a later cycle) or marked.
  auto settle = [&] {
    if (group.empty()) return true;
    const std::vector<int64_t> settling = std::move(group);
    group.clear();
    bool ok = sh.sock >= 0 && settle_group(sh);
    if (!ok) disconnect(sh, false);
    for (int64_t at : settling) {
      if (ok) ok = mark(at);
      if (!ok) not_shipped(at);
    }
    return ok;
  };
  size_t i = 0;
  for (; i < order.size() && !end.failed && !stop_signal; i++) {
    LogRecord rec{};
    std::string data;
    if (read_tts_rec_sized(fd, order[i].pos, order[i].length, &rec, &data) <= 0) {
      end = {true, -3, ERR_COMMIT};
      break;
    }
    const std::string alias(rec.Alias, strnlen(rec.Alias, sizeof rec.Alias));
    const bool repeatable = !tts_move_command(rec.Command) && rec.Command != CMD_SETMEMO;
    // Safe to send again with the rest of its group: a write of a record that lands on its
    // record number (an APPEND carries it).
    const bool later = repeatable && (rec.Command != CMD_APPEND || rec.Recno > 0);
    if (held.count(alias) || held_levels.count({rec.Pid, rec.ID})) {
      held.insert(alias);
      held_levels.insert({rec.Pid, rec.ID});
      not_shipped(order[i].pos);
      continue;
    }
    if (!repeatable || unsynced.count({alias, rec.Recno})) {
      if (!settle()) break;
      sync_marks();
    }
    if ((!later || group.size() >= SHIP_GROUP) && !settle()) break;
    CycleEnd refusal;
    const int rc = ship(sh, rec, data, later, &refusal);
    if (rc < 0) {
      disconnect(sh, false);
      break;
    }
    sent = true;
    if (rc == 0) {
      if (!refusal_holds_table(refusal)) {
        end = refusal;
        break;
      }
      if (sh.refused.insert(alias).second) {
        const char* why = vexaerr_text_of(refusal.code);
        log_printf(
            "Replica refused a write of %s (%d: %s): its writes wait, the other tables' go on\n",
            alias.c_str(), refusal.code, why ? why : "error");
      }
      held.insert(alias);
      held_levels.insert({rec.Pid, rec.ID});
      not_shipped(order[i].pos);
      continue;
    }
    if (sh.refused.erase(alias))
      log_printf("Replica takes the writes of %s again\n", alias.c_str());
    if (repeatable) unsynced.insert({alias, rec.Recno});
    if (later) {
      group.push_back(order[i].pos);
      continue;
    }
    if (!mark(order[i].pos)) break;
    if (!repeatable) sync_marks();
  }
  settle();
  for (; i < order.size(); i++) not_shipped(order[i].pos);
  // Tables are not kept open on the replica between cycles (see the top of the file).
  if (sent && !server_config.replica_close && sh.sock >= 0 && !close_replica_tables(sh))
    disconnect(sh, false);
  // The header never passes a record that still has to be shipped or waited for.
  int64_t keep = pos;
  if (first_open >= 0 && first_open < keep) keep = first_open;
  if (unshipped >= 0 && unshipped < keep) keep = unshipped;
  if (keep != start && keep <= TTS_MAX_OFFSET && write_tts_header(fd, (int32_t)keep) != 0)
    end = {true, -15, ERR_COMMIT};
  sync_file(fd);
  close(fd);
  if (end.failed)
    log_printf("Error occured during replicating transactions:%d:%d:%d\n", errno, end.code,
               end.command);
}

// After a cycle: the log is cut when every record in it is shipped and completed.
void cut_shipped_log() {
  const int fd = open(TTS_FILE_PATH, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  tts_cut_log(fd, TTS_CUT_LOG_BYTES, false);
  close(fd);
}

// Sleeps `seconds` in short steps; false when a stop signal came or the master is gone.
bool pause_for(int seconds, pid_t master) {
  for (int waited = 0; waited < seconds * 10; waited++) {
    if (stop_signal || getppid() != master) return false;
    usleep(100 * 1000);
  }
  return !stop_signal && getppid() == master;
}

[[noreturn]] void leave(Shipper& sh, int sig) {
  if (shm.info) {
    if (shm.info->service_pids[0] == getpid()) {
      shm.info->service_pids[0] = 0;
      __atomic_and_fetch(&shm.info->flags, ~SERVER_FLAG_REPLICA, __ATOMIC_SEQ_CST);
    }
  }
  detach_shm();
  log_printf("Replica server terminated with signal %d %s", sig, time_text());
  log_flush();
  disconnect(sh, sig != SIGPIPE);
  close_server_log();
  _exit(0);
}

[[noreturn]] void run_shipper(pid_t master, const sigset_t& mask) {
  close_master_descriptors();
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) install_signal(sig, on_replica_signal, 0);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE})
    install_signal(sig, on_replica_crash, SA_RESETHAND);
  set_disposition(SIGPIPE, SIG_IGN);
  set_disposition(SIGUSR1, SIG_IGN);
  set_disposition(SIGCHLD, SIG_DFL);
  set_disposition(SIGALRM, SIG_IGN);
  // The master's end stops a cycle too, even one waiting for a silent replica's reply.
  set_parent_death_signal(master);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  open_server_log();
  srandom((unsigned)(time(nullptr) ^ getpid()));
  shm.info->service_pids[0] = getpid();
  server_config.use_fsync = 1;  // every mark reaches the disk
  if (title_size > 9) set_process_title("VEXA Replica");
  if (log_level > 2) log_printf("Replica server started\n");
  log_flush();
  Shipper sh;
  const int interval = server_config.replica_interval;
  for (;;) {
    log_flush();
    if (stop_signal) leave(sh, stop_signal);
    if (server_config.replica_close && sh.sock >= 0) disconnect(sh, true);
    if (!pause_for(interval, master)) leave(sh, stop_signal ? (int)stop_signal : SIGHUP);
    set_current_function("check_replica");
    if (sh.sock < 0) {
      sh.sock = replica_connect(server_config.replica_host, server_config.replica_port);
      if (sh.sock < 0) {
        log_printf("Cannot connect to replica server (%s:%d) %d %s", server_config.replica_host,
                   server_config.replica_port, errno, time_text());
        continue;
      }
      sh.new_connection = true;
    }
    run_cycle(sh);
    if (!stop_signal) cut_shipped_log();
  }
}

time_t last_start;

}  // namespace

void check_replica() {
  if (!shm.info || !server_config.replica_host[0] || server_config.replica_port <= 0 ||
      server_config.replica_interval <= 0)
    return;
  const int32_t running = shm.info->service_pids[0];
  if (shm.info->flags & SERVER_FLAG_REPLICA) {
    // Still running, or not yet reaped: nothing to do. A shipper that ended by a signal it
    // could not catch (SIGKILL) is reaped by the master, which clears its pid.
    if (running > 0 && process_running(running)) return;
    if (running < 0) return;  // being started
  }
  const time_t now = time(nullptr);
  if (now == last_start) return;  // a shipper that dies at once is not restarted in a loop
  last_start = now;
  __atomic_or_fetch(&shm.info->flags, SERVER_FLAG_REPLICA, __ATOMIC_SEQ_CST);
  shm.info->service_pids[0] = -1;
  ChildStart start{};
  start.child = [](void*, const sigset_t& mask, pid_t master) { run_shipper(master, mask); };
  start.booked = [](void*, pid_t pid) {
    if (pid < 0) {
      shm.info->service_pids[0] = 0;
      __atomic_and_fetch(&shm.info->flags, ~SERVER_FLAG_REPLICA, __ATOMIC_SEQ_CST);
      return;
    }
    int32_t expected = -1;
    __atomic_compare_exchange_n(&shm.info->service_pids[0], &expected, (int32_t)pid, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  };
  start.failure = "Cannot create process for Replica option\n";
  fork_child(start);
}
