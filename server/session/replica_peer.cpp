// Replicated writes sent by a replica peer: 1306 APPEND, 1307 UPDATE, 1316 DELETE,
// 1317 RECALL and 1351 SETMEMO (the plain write code plus 1300), and the alias moves 1315
// CREATE, 1336 DROP, 1350 EXCHANGE and 1841 NEW_ALIAS, which run as the primary's request
// did, after the connection has closed its tables; a move this server refuses (the table is
// open here, the file is missing) is answered with its error and logged with the alias. The memo
// texts arrive as SETMEMO records of their own, in the order the primary allocated their blocks, so
// the memo pointers in the shipped record images name the same blocks here.
//
// Only the server's own processes (internal logins such as the rollforward) and a login
// of the server's own user account (the account the replica shipper logs in with) may
// send them: anyone else gets -1013. `Aux` is the transaction number, negated on the first
// record a shipper sends on a new connection; `Parm2` the batch identity.
//
// Exactly once: the shipper re-sends only the records whose replies it may have missed:
// the last write applied here, or the writes of its last group (below), which are safe to
// apply again.
// - Every applied write that is not part of a group leaves the marker file
//   "tts/reP<batch>.<transaction>.<primary>" holding the write's fingerprint (command,
//   record number, alias, data hash); <primary> is the sender's IPv4 address (8 hex digits)
//   and the primary's TCP port that the shipper sends in `Parm1`, so two primaries whose
//   records share batch and transaction never share a marker. The connection keeps one
//   marker and removes the one before. A marker that cannot be written refuses the request
//   (the shipper sends it again). A first record whose marker is there with the same
//   fingerprint (or an empty marker) is answered as done and not applied again; then the
//   markers that earlier connections of the same primary left are removed (only a
//   connection's first record looks at one).
// - A write sent with REPLICA_SYNC_LATER in `Parm1` (a group's write: UPDATE, DELETE,
//   RECALL, or an APPEND with its record number) is applied at once, but its table is synced
//   only before the connection's next request that is not such a write runs (the shipper's
//   NOOP that settles the group); it leaves no marker, for the shipper marks it only once
//   that request is answered and sends the whole group again otherwise. A sync that fails
//   there ends the connection unanswered.
// - An APPEND that carries the record number it got on the primary lands on that record
//   number: when the table already holds the record there the write is done; a gap left
//   by appends still to come is filled with blank deleted records that those appends
//   overwrite, so appends shipped out of order land where they landed on the primary.
// - An UPDATE, DELETE or RECALL goes only onto the record the primary changed: its data end
//   with the primary's check of the record as it was before the write (tts_log.h), and the
//   write, having read the record under its lock, compares it with the record here; another
//   record (renumbered by a pack or a hand edit on the primary, changed by a client here, or
//   changed by this server as the new primary after a failover), or none at that number, is
//   refused with -1043 and nothing written. A record that already holds what the write
//   makes of the checked record (the write was made here and is sent again) takes it again,
//   which changes nothing. A write without a check (an earlier version's log) is applied as
//   it comes.
// - The replica never writes over what it cannot account for: a record image whose length
//   is not the table's record length (the table was dropped and made again with another
//   structure on one side), or an APPEND whose record number holds another record that is
//   not such a filler, is refused with -1043 and nothing written; the first refusal of an
//   alias on a connection is logged with the alias. The shipper holds that table's writes
//   back and goes on with the others.
// - A shipper that sends its next request (DISCONNECT included) has read the last reply
//   and marked the write shipped: the connection's marker guards nothing any more and is
//   removed (by the worker's loop before the request runs). So is the marker of a
//   connection this server ends after answering (its shutdown): the reply went out whole.
//   A worker whose shipper went away right after a write removes the marker too when the
//   write is safe to apply again (it carries its record's check, or its record number or
//   memo block); only the marker of a move (or of a write without either) is left, for the
//   same primary's next connection, whose first record removes it.
// - Replicated writes are applied one at a time: each holds the write lock of
//   "tts/replica.lock" from the check of its marker until its own marker is written, so a
//   request that a restarted shipper sends again while the worker of the old connection
//   is still applying it finds that worker's marker. A worker whose sender has gone (its
//   peer closed the connection: the shipper died, and its successor sends the request
//   again) applies nothing more.
#include "util/vexaerr_codes.h"
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "server/session/dispatch.h"
#include "server/session/event_requests.h"
#include "server/base/log.h"
#include "server/session/login.h"
#include "server/packet.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"
#include "server/session/admin_requests.h"
#include "server/base/tts_log.h"
#include "server/session/tts_sync.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/table.h"
#include "util/byteorder.h"

namespace {

// The server's account name (the process's own), looked up once.
bool is_server_account(const char* user) {
  static const std::string account = [] {
    const passwd* pw = getpwuid(geteuid());
    return std::string(pw ? pw->pw_name : "");
  }();
  return !account.empty() && user[0] && account.size() < sizeof conn.image.user &&
         std::strncmp(account.c_str(), user, sizeof conn.image.user) == 0;
}

// What tells the primaries that ship here apart: the sender's IPv4 address and the
// primary's TCP port that its shipper sends with each write.
std::string primary_of(const PacketHeader& h) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  uint32_t address = 0;
  if (conn.sock >= 0 && getpeername(conn.sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.sin_family == AF_INET)
    address = ntohl(peer.sin_addr.s_addr);
  char text[32];
  std::snprintf(text, sizeof text, "%08lx.%ld", (unsigned long)address,
                (long)(h.Parm1 & REPLICA_PORT_MASK));
  return text;
}

std::string marker_name(int32_t batch, int32_t tts, const std::string& primary) {
  char name[96];
  std::snprintf(name, sizeof name, "tts/reP%ld.%ld.%s", (long)batch, (long)tts, primary.c_str());
  return name;
}

// Removes the markers (and markers half written) that earlier connections of `primary`
// left: its shipper runs one connection at a time, and only the first write of a
// connection looks at a marker, so once that write has looked at its own, the others
// guard nothing.
void forget_primary_markers(const std::string& primary) {
  DIR* dir = opendir("tts");
  if (!dir) return;
  const std::string end = "." + primary, half = end + ".new";
  auto ends_with = [](const std::string& name, const std::string& tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("reP", 0) == 0 && (ends_with(name, end) || ends_with(name, half)))
      unlink(("tts/" + name).c_str());
  }
  closedir(dir);
}

// What identifies one replicated write: its command, record number, alias and data.
std::string fingerprint(const PacketHeader& h, const char* alias, const std::string& data) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
  char text[160];
  std::snprintf(text, sizeof text, "%ld %ld %zu %016llx %s\n", (long)h.Command, (long)h.Recno,
                data.size(), (unsigned long long)hash, alias);
  return text;
}

// Whether the batch's first record was applied already; removes the marker. A marker
// without a fingerprint counts for any write of that batch and transaction.
bool applied_before(int32_t batch, int32_t tts, const std::string& primary,
                    const std::string& print) {
  const std::string name = marker_name(batch, tts, primary);
  char buf[200];
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  unlink(name.c_str());
  if (n < 0) return false;
  return n == 0 || std::string(buf, (size_t)n) == print;
}

bool write_marker(int32_t batch, int32_t tts, const std::string& primary,
                  const std::string& print, bool repeatable) {
  const std::string name = marker_name(batch, tts, primary);
  const std::string temp = name + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  const bool ok = write(fd, print.data(), print.size()) == (ssize_t)print.size();
  close(fd);
  if (!ok || rename(temp.c_str(), name.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  if (!conn.replica_marker.empty() && conn.replica_marker != name)
    unlink(conn.replica_marker.c_str());
  conn.replica_marker = name;
  conn.replica_marker_repeatable = repeatable;
  return true;
}

// Longest wait for the replica lock; a worker holds it for one write only.
constexpr int REPLICA_LOCK_WAIT_MS = 30000;
constexpr const char* REPLICA_LOCK_PATH = "tts/replica.lock";

// The process's descriptor of the lock file: kept open, since closing any descriptor of
// the file would drop the lock.
int replica_lock_fd = -1;

bool set_replica_lock(bool lock) { return file_try_whole(replica_lock_fd, lock) == 0; }

// Holds the replica lock for its lifetime (when `held`); `code` tells why it is not held:
// without its file (no marker directory) no write can be recorded either.
struct ReplicaLock {
  bool held = false;
  int32_t code = ERR_REPLICA_BUSY;
  ReplicaLock() {
    if (replica_lock_fd < 0)
      replica_lock_fd = open(REPLICA_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (replica_lock_fd < 0) {
      code = ERR_REPLICA_MARKER;
      return;
    }
    for (int waited = 0; !held && waited <= REPLICA_LOCK_WAIT_MS; waited += 2) {
      held = set_replica_lock(true);
      if (!held && errno != EACCES && errno != EAGAIN && errno != EINTR) return;
      if (!held) usleep(2000);
    }
  }
  ~ReplicaLock() {
    if (held) set_replica_lock(false);
  }
  ReplicaLock(const ReplicaLock&) = delete;
  ReplicaLock& operator=(const ReplicaLock&) = delete;
};

// Whether the peer that sent the request has closed the connection (nothing it sent is
// left unread): nobody waits for this reply, and its successor sends the write again.
bool sender_gone() {
  if (conn.sock < 0) return false;
  char c;
  const ssize_t n = recv(conn.sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Test seam: with VEXA_REPLICA_HOLD_FILE naming a file, the replicated write that removes
// that file first waits VEXA_REPLICA_HOLD_MS milliseconds, inside the replica lock when
// VEXA_REPLICA_HOLD_AT is "lock", else before taking it. Unset in normal operation.
void hold_for_test(bool in_lock) {
  const char* file = getenv("VEXA_REPLICA_HOLD_FILE");
  if (!file || !file[0]) return;
  const char* at = getenv("VEXA_REPLICA_HOLD_AT");
  if ((at && std::strcmp(at, "lock") == 0) != in_lock) return;
  if (unlink(file) != 0) return;
  const char* ms = getenv("VEXA_REPLICA_HOLD_MS");
  timespec left{};
  const long total = ms ? atol(ms) : 1000;
  left.tv_sec = total / 1000;
  left.tv_nsec = (total % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Test seam: with VEXA_REPLICA_KILL_BEFORE_MARKER=n, every n-th replicated write that a
// worker applies ends the worker (SIGKILL) after the write and before its marker, as a
// crash there would. Unset in normal operation.
void kill_before_marker_for_test() {
  static const long every = [] {
    const char* v = getenv("VEXA_REPLICA_KILL_BEFORE_MARKER");
    return v ? atol(v) : 0L;
  }();
  static long applied = 0;
  if (every <= 0 || ++applied % every != 0) return;
  log_printf("Test seam: replicated write applied, its worker ends before its marker\n");
  log_flush();
  raise(SIGKILL);
}

// The connection's handle of the alias, opened (once) with flush-every-write so that
// every replicated write reaches the disk at once. 0 with the OPEN's error reply in the
// request's packet when the alias cannot be opened.
int replica_handle(Request& rq, const char* alias) {
  for (int h = 1; h < conn.max_tables; h++)
    if (conn.tables[h] && (conn.session[h].open_mode & OPEN_FLUSH_EACH_WRITE) &&
        std::strcmp(conn.session[h].alias, alias) == 0)
      return h;
  std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h);
  rq.pkt.h.Command = CMD_LOCAL_OPEN;
  rq.pkt.h.Parm2 = OPEN_FLUSH_EACH_WRITE;
  header_set_tag(&rq.pkt.h, alias);
  open_request(rq);
  return rq.pkt.h.Command == REPLY_ERROR ? 0 : rq.pkt.h.Command;
}

}  // namespace

namespace {

// A shipped memo text: data = the field name (12 bytes), the block the primary wrote the
// text at (4 bytes), then the text (tts_log.h). The text goes to that block here too, so a
// text sent again after this server's worker ended between its memo write and its marker
// takes the blocks it took the first time instead of new ones.
int replica_setmemo(Request& rq, const std::string& data) {
  if (data.size() < (size_t)PKT_TAG_SIZE) {
    reply_error(rq, ERR_BAD_PARAMETERS);
    return 0;
  }
  char field[PKT_TAG_SIZE] = {};
  std::memcpy(field, data.data(), TTS_MEMO_BLOCK_AT - 1);
  header_set_tag(&rq.pkt.h, field);
  const int32_t block = (int32_t)get_le32(data.data() + TTS_MEMO_BLOCK_AT);
  const size_t length = data.size() - PKT_TAG_SIZE;
  if (length > 0) std::memcpy(rq.pkt.data, data.data() + PKT_TAG_SIZE, length);
  rq.pkt.data[length] = '\0';
  rq.pkt.h.PktLen = (int32_t)length;
  conn.memo_place = block > 0 ? block : 0;
  const int rc = setmemo_request(rq);
  conn.memo_place = 0;
  return rc;
}

// Runs a shipped write (its plain command in the request) through that command's handler.
int run_write(Request& rq) {
  const CommandHandler handler = command_handler(rq.pkt.h.Command);
  return handler ? handler(rq) : 0;
}

// A shipped alias move: the replica does what the primary did, through the same request,
// once this connection has let go of its own tables (the move may need them closed). The
// reply carries the move's error, or nothing.
void replica_move(Request& rq, const PacketHeader& request, const char* alias,
                  const std::string& data) {
  close_all_request(rq);
  const int32_t command = request.Command - CMD_REPLICA_OFFSET;
  std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h);
  rq.pkt.h.Command = command;
  header_set_tag(&rq.pkt.h, alias);
  if (!data.empty()) std::memcpy(rq.pkt.data, data.data(), data.size());
  rq.pkt.data[data.size()] = '\0';
  rq.pkt.h.PktLen = (int32_t)data.size();
  rq.saved = rq.pkt.h;
  run_write(rq);
  const bool failed = rq.pkt.h.Command == REPLY_ERROR;
  const int32_t code = rq.pkt.h.Parm1;
  // What CREATE or EXCHANGE opened here is not kept between the shipper's cycles.
  close_all_request(rq);
  if (failed) {
    if (conn.replica_refusals_logged.insert(alias).second) {
      log_printf("Replicated %d of %s refused by this server (%d), connection %d\n",
                 request.Command, alias, code, conn.slot);
      log_flush();
    }
    reply_error(rq, code);
  } else {
    clear_reply_header(rq);
  }
}

// Refuses a replicated write that the replica's table cannot take without losing or
// garbling what it holds.
void refuse_diverged(Request& rq, const PacketHeader& request, const char* alias, const char* why) {
  if (conn.replica_refusals_logged.insert(alias).second) {
    log_printf(
        "Replicated write %d of %s refused, nothing written: %s (record %ld), connection %d\n",
        request.Command, alias, why, (long)request.Recno, conn.slot);
    log_flush();
  }
  reply_error(rq, ERR_REPLICA_DIVERGED);
}

enum class AppendPlace { kWrite, kDone, kRefused };

// Places an APPEND that carries its primary record number (see the top of the file).
// Leaves the request as an APPEND (kWrite), turns it into an UPDATE of a blank filler at
// that record number (kWrite), answers it as done or with the error of a filler that could
// not be added (kDone), or refuses it: another record is there (kRefused, nothing done).
AppendPlace place_append(Request& rq, int h, const std::string& data) {
  Table* t = handle_table(h);
  const int32_t target = rq.pkt.h.Recno;
  if (!t || target < 1 || (int32_t)data.size() != table_record_length(t))
    return AppendPlace::kWrite;
  std::string filler((size_t)table_record_length(t), ' ');  // a blank record, deleted
  filler[0] = '*';
  const int32_t count = table_reccount(t);
  if (count >= target) {
    if (table_goto(t, target) != 0) return AppendPlace::kRefused;
    const char* there = table_record_bytes(t);
    if (std::memcmp(there, data.data(), data.size()) == 0) {
      clear_reply_header(rq);
      rq.pkt.h.Recno = target;
      return AppendPlace::kDone;
    }
    if (std::memcmp(there, filler.data(), filler.size()) != 0) return AppendPlace::kRefused;
    rq.pkt.h.Command = CMD_UPDATE;
    return AppendPlace::kWrite;
  }
  if (count < target - 1) {
    const PacketHeader request = rq.pkt.h;
    for (int32_t r = count + 1; r < target; r++) {
      std::memcpy(rq.pkt.data, filler.data(), filler.size());
      rq.pkt.h = request;
      rq.pkt.h.Recno = 0;
      append_request(rq);
      if (rq.pkt.h.Command == REPLY_ERROR) return AppendPlace::kDone;
    }
    std::memcpy(rq.pkt.data, data.data(), data.size());
    rq.pkt.h = request;
  }
  return AppendPlace::kWrite;
}

}  // namespace

int replica_write_request(Request& rq) {
  if (!internal_login && !is_server_account(conn.image.user)) {
    log_printf("Replicated write %d refused for user %s, connection %d\n", rq.pkt.h.Command,
               conn.image.user, conn.slot);
    reply_error(rq, ERR_NOT_PRIVILEGED);
    return 0;
  }
  const PacketHeader request = rq.pkt.h;
  const std::string data(rq.pkt.data ? rq.pkt.data : "",
                         rq.pkt.data && request.PktLen > 0 ? (size_t)request.PktLen : 0);
  char alias[PKT_TAG_SIZE];
  request_tag(rq, alias);
  const std::string print = fingerprint(request, alias, data);
  const std::string primary = internal_login ? std::string() : primary_of(request);
  hold_for_test(false);
  // The server's own re-runs (rollforward) neither check nor leave markers.
  std::optional<ReplicaLock> lock;
  if (!internal_login) lock.emplace();
  if (lock && !lock->held) {
    log_printf("Replicated write %d of %s cannot take the replica lock:%d\n", request.Command,
               alias, errno);
    reply_error(rq, lock->code);
    return 0;
  }
  if (!internal_login && sender_gone()) {
    log_printf("Replicated write %d of %s not applied: its sender has gone, connection %d\n",
               request.Command, alias, conn.slot);
    reply_error(rq, ERR_REPLICA_SENDER_GONE);
    return 0;
  }
  hold_for_test(true);
  int32_t tts = request.Aux;
  if (tts < 0) {
    tts = -tts;
    const bool done = applied_before(request.Parm2, tts, primary, print);
    forget_primary_markers(primary);
    if (done) {
      clear_reply_header(rq);
      return 0;
    }
  }
  if (tts_move_command(request.Command - CMD_REPLICA_OFFSET)) {
    conn.replica_batch = request.Parm2;
    conn.replica_tts = tts;
    replica_move(rq, request, alias, data);
    if (rq.pkt.h.Command != REPLY_ERROR && !internal_login) kill_before_marker_for_test();
    if (rq.pkt.h.Command != REPLY_ERROR && !internal_login &&
        !write_marker(request.Parm2, tts, primary, print, false)) {
      log_printf("Cannot write the replica marker %s:%d\n",
                 marker_name(request.Parm2, tts, primary).c_str(), errno);
      reply_error(rq, ERR_REPLICA_MARKER);
    }
    return 0;
  }
  const int h = replica_handle(rq, alias);
  if (h == 0) return 0;

  // A write that names a record carries the primary's check of that record as it was
  // before the write (tts_log.h): the write goes only onto a record that holds the same.
  const int32_t write = request.Command - CMD_REPLICA_OFFSET;
  uint64_t before = 0;
  const TtsCheck check = tts_record_check(write, data.data(), data.size(), &before);
  const std::string image =
      check == TtsCheck::kNone ? data : data.substr(0, data.size() - TTS_CHECK_SIZE);
  rq.pkt.h = request;
  rq.pkt.h.Aux = tts;
  if (!image.empty()) std::memcpy(rq.pkt.data, image.data(), image.size());
  rq.pkt.data[image.size()] = '\0';
  rq.pkt.h.PktLen = (int32_t)image.size();
  conn.replica_batch = request.Parm2;
  conn.replica_tts = tts;
  rq.state.failed_operation = request.Command - CMD_REPLICA_OFFSET;
  rq.pkt.h.Parm1 = h;
  rq.pkt.h.Command = request.Command - CMD_REPLICA_OFFSET;
  // A record image must be one record of this table as it is now.
  if (command_is(rq.pkt.h.Command, COMMAND_RECORD_IMAGE)) {
    Table* t = handle_table(h);
    if (t && (int64_t)image.size() != (int64_t)table_record_length(t)) {
      refuse_diverged(rq, request, alias, "its record length differs from the table's");
      return 0;
    }
  }
  // Rollforward re-runs (internal logins) are recognised by the caller; a shipped APPEND
  // with its primary record number is placed on it.
  bool done = false;
  if (rq.pkt.h.Command == CMD_APPEND && !internal_login && conn.tts_depth <= 0) {
    const AppendPlace place = place_append(rq, h, image);
    if (place == AppendPlace::kRefused) {
      refuse_diverged(rq, request, alias, "another record holds its record number");
      return 0;
    }
    done = place == AppendPlace::kDone;
  }
  if (check == TtsCheck::kKnown && !internal_login)
    conn.record_check = {RecordCheck::kCompare, 0, 0, before};
  // A write its sender may send again with others (see the top of the file) leaves its
  // table's sync to the sender's next request that is not such a write, and no marker.
  const bool later = !internal_login && (request.Parm1 & REPLICA_SYNC_LATER) != 0 &&
                     rq.pkt.h.Command != CMD_SETMEMO;
  if (later) begin_deferred_syncs();
  const int rc = done                              ? 0
                 : rq.pkt.h.Command == CMD_SETMEMO ? replica_setmemo(rq, image)
                                                   : run_write(rq);
  if (later) {
    for (const DeferredSync& d : conn.deferred_handles)
      if (std::find(conn.replica_unsynced.begin(), conn.replica_unsynced.end(), d.handle) ==
          conn.replica_unsynced.end())
        conn.replica_unsynced.push_back(d.handle);
    conn.deferred_handles.clear();
    end_deferred_syncs();
  }
  conn.record_check = RecordCheck{};
  if (rq.pkt.h.Command == REPLY_ERROR && rq.pkt.h.Parm1 == ERR_REPLICA_DIVERGED) {
    refuse_diverged(rq, request, alias, "its record is not the one the primary changed");
    return rc;
  }
  if (rq.pkt.h.Command == REPLY_ERROR && rq.pkt.h.Parm1 == ERR_MEMO_PLACE) {
    refuse_diverged(rq, request, alias, "the memo blocks of its text hold another value here");
    return rc;
  }
  if (rq.pkt.h.Command == REPLY_ERROR && rq.pkt.h.Parm1 == ERR_NO_RECORD &&
      check != TtsCheck::kNone) {
    refuse_diverged(rq, request, alias, "the table has no such record");
    return rc;
  }
  if (rc == 0 && rq.pkt.h.Command != REPLY_ERROR && !internal_login)
    kill_before_marker_for_test();
  // Safe to apply again: a write that carries its record's check, an APPEND with its
  // record number, a memo text with its block.
  const bool repeatable =
      check == TtsCheck::kKnown || (write == CMD_APPEND && request.Recno > 0) ||
      (write == CMD_SETMEMO && data.size() >= (size_t)PKT_TAG_SIZE &&
       (int32_t)get_le32(data.data() + TTS_MEMO_BLOCK_AT) > 0);
  if (rc == 0 && rq.pkt.h.Command != REPLY_ERROR && !internal_login && !later &&
      !write_marker(request.Parm2, tts, primary, print, repeatable)) {
    log_printf("Cannot write the replica marker %s:%d\n",
               marker_name(request.Parm2, tts, primary).c_str(), errno);
    reply_error(rq, ERR_REPLICA_MARKER);
  }
  return rc;
}

void forget_replica_marker() {
  if (conn.replica_marker.empty()) return;
  unlink(conn.replica_marker.c_str());
  conn.replica_marker.clear();
  conn.replica_marker_repeatable = false;
}

int settle_replica_writes(const PacketHeader& next) {
  if (conn.replica_unsynced.empty()) return 0;
  if (next.Command > CMD_REPLICA_OFFSET && (next.Parm1 & REPLICA_SYNC_LATER)) return 0;
  int rc = 0;
  for (int h : conn.replica_unsynced) {
    Table* t = h > 0 && h < conn.max_tables ? handle_table(h) : nullptr;
    if (t && table_files_to_disk(t, false) != 0 && rc == 0) {
      log_printf("Cannot sync the replicated writes of %s:%d, connection %d\n",
                 conn.session[h].alias, errno, conn.slot);
      rc = -1;
    }
  }
  conn.replica_unsynced.clear();
  return rc;
}
