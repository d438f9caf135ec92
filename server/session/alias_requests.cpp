// Requests that change what stands behind an alias while other connections run: NEW_ALIAS
// (541) and EXCHANGE (50), and the notices that carry such a change to the other workers:
// 549 (learn a new alias) and 601 (reopen a handle).
//
// EXCHANGE moves the alias under the old file's whole-file lock (alias_moves.h), so no
// commit through the alias writes the old file once the configuration names the new one.
//
// Handles are server-wide (an alias's handle is its place among the configuration's
// alias lines), so a notice names the handle and the alias, and each receiver takes the
// alias's data file from etc/vexa.conf itself: an event area holds 95 data bytes, too few
// for a path, and a receiver must never reopen a cut or stale path.
#include "util/vexaerr_codes.h"
#include "server/base/test_pause.h"
#include "server/session/alias_moves.h"
#include "server/session/name_lock.h"
#include "server/session/tts_checkpoint.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/table.h"
#include "server/config/access.h"
#include "server/session/admin_requests.h"
#include "server/config/alias_config.h"
#include "server/session/table_names.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/login.h"
#include "server/base/log.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"
#include "server/session/transactions.h"
#include "util/words.h"

namespace {

std::string trimmed_tag(Request& rq) {
  char tag[PKT_TAG_SIZE];
  request_tag(rq, tag);
  trim(tag);
  return tag;
}

// The request data as a text (up to its first NUL), blanks trimmed.
std::string trimmed_data(Request& rq) {
  if (!rq.pkt.data || rq.pkt.h.PktLen <= 0) return {};
  std::string text(rq.pkt.data, strnlen(rq.pkt.data, (size_t)rq.pkt.h.PktLen));
  size_t b = text.find_first_not_of(' ');
  size_t e = text.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// Rewrites etc/vexa.conf under semaphore 2. 0, or what stopped it: -1037 when the file's
// table shares a file with another alias's table, -1012 for a name or path the file cannot
// hold, -1027 when the file has no line to change (or one to add already), -1038 when the
// file could not be read or replaced (the log says why). `before_write` as for modi_conf.
int32_t rewrite_config(const char* alias, const char* file, int kind,
                       void (*before_write)() = nullptr) {
  if (sem_take_alone(SEM_SLOTS) != 0) return ERR_CONFIG_WRITE;
  int32_t rc = 0;
  const std::string owner = alias_sharing_files(alias, alias_data_path(file));
  ModiFailure why = MODI_NOT_WRITTEN;
  if (!owner.empty()) {
    log_repeatable("Alias %s not moved to %s: its files belong to the alias %s\n", alias, file,
                   owner.c_str());
    rc = ERR_ALIAS_FILE_TAKEN;
  } else if (modi_conf(alias, file, kind, &why, before_write) != 0) {
    rc = why == MODI_BAD_TEXT     ? ERR_BAD_PARAMETERS
         : why == MODI_FILE_TAKEN ? ERR_ALIAS_FILE_TAKEN
         : why == MODI_NO_LINE    ? ERR_CONFIG_ENTRY
                                  : ERR_CONFIG_WRITE;
  }
  sem_release(SEM_SLOTS);
  return rc;
}

ConfiguredAlias read_configured_alias(const std::string& name) {
  if (sem_take_alone(SEM_SLOTS) != 0) return {};
  ConfiguredAlias found = scan_configured_alias(name);
  sem_release(SEM_SLOTS);
  return found;
}

// Testing: VEXA_MOVE_PAUSE_MS=n holds an EXCHANGE n milliseconds once it holds the old
// file's whole-file lock, so that a test can send writes that wait for it. Unset in
// normal operation.
TestPause exchange_pause{"VEXA_MOVE_PAUSE_MS"};

void move_pause() { test_pause(exchange_pause, "EXCHANGE", conn.slot); }

// Holds the alias's old file (its whole-file lock), completes its pending records,
// counts the move and rewrites the configuration. 0, or the refusal. A table that another
// connection holds exclusively takes no engine locks, so nothing would keep its writes
// out of the old file while the alias moves: such a table is not moved (-1020).
int32_t move_alias(AliasEntry* a, const std::string& path) {
  const int own = connection_handle_of(a);
  Table* old = own ? handle_table(own) : table_open(&conn.settings, a->path);
  engine_set_error(&conn.settings, 0);  // an old file that is gone needs no lock
  bool took = false;
  int32_t refusal = 0;
  if (old && !own && table_claim_shared_use(old) != 0) refusal = ERR_OPENED_BY_ANOTHER;
  if (!refusal && old && !table_is_file_locked(old)) {
    if (lock_whole_table(a->index, old, table_lock_file) != 0)
      refusal = ERR_LOCKED;
    else
      took = true;
    engine_set_error(&conn.settings, 0);
  }
  if (!refusal) move_pause();
  int left = 0;
  if (!refusal && checkpoints_defer_completion() &&
      checkpoint_table_alone(a->path, &left, old) != 0)
    refusal = ERR_CHECKPOINT;
  // A level of the old file still being finished (its connection ended in its commit)
  // would be finished through the alias: the move waits for it.
  if (!refusal && left > 0) refusal = ERR_LOCKED;
  // Counted once every check of the rewrite has passed and before the configuration
  // changes: a refused move counts nothing, and a mover that dies in between leaves no
  // alias moved uncounted (a count without a change, from a write that failed, only costs
  // a look at the configuration).
  if (!refusal) refusal = rewrite_config(a->name, path.c_str(), MODI_CHANGE, alias_generation_bump);
  if (took) table_unlock_file(old);
  if (old && !own) table_close(old);
  engine_set_error(&conn.settings, 0);
  return refusal;
}

// Test seam: with VEXA_REOPEN_NOTICES_LOST=1 no reopen notice is posted, as when a
// receiver does not take one in time (events.cpp), so tests meet connections that missed
// a move. Unset in normal operation.
TestSwitch reopen_notices_lost{"VEXA_REOPEN_NOTICES_LOST"};

}  // namespace

void post_table_notice(int32_t command, int32_t h, const char* alias) {
  if (command == CMD_REOPEN && test_switch_on(reopen_notices_lost)) {
    log_printf("Reopen notice for %s not posted (VEXA_REOPEN_NOTICES_LOST)\n", alias);
    log_flush();
    return;
  }
  PacketHeader notice{};
  notice.Command = command;
  notice.Parm1 = h;
  header_set_tag(&notice, alias);
  send_event(notice, nullptr);
}

int connection_handle_of(const AliasEntry* a) {
  const int h = a ? a->index : 0;
  if (h > 0 && h < conn.max_tables && conn.tables[h] &&
      std::strcmp(a->name, conn.session[h].alias) == 0)
    return h;
  return 0;
}

int32_t alias_marks_refusal(const AliasEntry* a) {
  if (a->marks & ALIAS_OPEN_DENIED) return ERR_OPEN_DENIED;
  if (a->marks & ALIAS_READ_ONLY) return ERR_READ_ONLY;
  return 0;
}

int learn_alias(const char* name) {
  ConfiguredAlias found = read_configured_alias(name);
  if (!found.found) return -1;
  AliasEntry* known = find_alias(name);
  if (known && known->index > 0) return 0;
  if (found.position <= alias_count) {
    // Another alias of this connection already has that handle: the connection read a
    // different file at login. Better no alias than two aliases on one handle.
    log_repeatable("Alias %s cannot be added: handle %d is taken in connection %d\n", name,
                   found.position, conn.slot);
    return -1;
  }
  alias_count = found.position - 1;
  if (!define_alias(name, found.path.c_str())) return -1;
  // The user's access lines for the alias apply as they would have at login.
  begin_access_pass();
  const ConfigLogin login = connection_login();
  ConfigVerdict verdict{};  // lines that name an alias decide no login
  for (const std::string& line : found.access_lines)
    apply_access_line(config_word(line, 1, "= "), line, login, &verdict);
  end_access_pass();
  return 0;
}

int reopen_handle(int h) {
  SessionTable saved = conn.session[h];
  const char pending = conn.pending[h];
  // The old table goes first: two descriptors of one file in one process would lose
  // each other's locks when one is closed.
  close_handle(h, 0);
  StackPacket pkt;  // the OPEN is a request of its own
  pkt.h.Command = CMD_LOCAL_OPEN;
  pkt.h.Parm2 = saved.open_mode;
  header_set_tag(&pkt.h, saved.alias);
  Request open{pkt, pkt.h, nullptr, 0};
  open_request(open);
  if (pkt.h.Command == REPLY_ERROR) {
    const int32_t code = pkt.h.Parm1;
    close_handle(h, 1);
    return code;
  }
  conn.pending[h] = pending;
  conn.session[h].writes = saved.writes;
  return 0;
}

int new_alias_request(Request& rq) {
  const std::string alias = trimmed_tag(rq);
  const std::string file = trimmed_data(rq);
  // From the look at the alias and its file until the configuration names it.
  NamesLock names(true);
  if (names.refusal) {
    reply_error(rq, names.refusal);
    LOGGER(rq, 4, 0, 0, alias.c_str());
    return 0;
  }
  if (AliasEntry* known = find_alias(alias.c_str()); known && known->index > 0) {
    rq.pkt.h = rq.saved;
    rq.pkt.h.PktLen = 0;
    return 0;
  }
  if (!config_name_ok(alias.c_str()) || !config_path_ok(file.c_str()) ||
      alias_count >= max_alias_handle()) {
    reply_error(rq, ERR_BAD_PARAMETERS);
    return 0;
  }
  // A client names files inside the home's data directories only: with the create right
  // an alias elsewhere would let CREATE write tables anywhere the server may write.
  if (!table_in_data_dirs(alias_data_path(file))) {
    reply_error(rq, ERR_ALIAS_PATH);
    LOGGER(rq, 4, 0, 0, alias.c_str());
    return 0;
  }
  // The record for a replica is made (held until the configuration names the alias), or
  // the alias is not added.
  HeldRecord held;
  int32_t refusal = tts_move_room((int32_t)file.size());
  if (!refusal)
    refusal = tts_hold_move(CMD_NEW_ALIAS, alias.c_str(), file.c_str(), (int32_t)file.size(), &held);
  if (!refusal) refusal = rewrite_config(alias.c_str(), file.c_str(), MODI_ADD);
  if (!refusal && (refusal = tts_release_move(&held)) != 0) {
    // Added, but its record cannot be made: the line goes again.
    if (rewrite_config(alias.c_str(), file.c_str(), MODI_REMOVE) != 0)
      log_printf("NEW_ALIAS %s: the alias line stays, the replica does not get it\n",
                 alias.c_str());
  }
  if (refusal) {
    tts_void_move(&held);
    reply_error(rq, refusal);
    LOGGER(rq, 4, 0, 0, alias.c_str());
    return 0;
  }
  // The configuration names the alias now, whatever this connection makes of it: the move
  // is logged and the other workers told. A connection whose handles no longer match the
  // file's alias lines (lines removed by hand since its login) cannot take the alias under
  // its number before it logs in again, and is told so.
  const bool learned = learn_alias(alias.c_str()) == 0;
  post_table_notice(CMD_NEW_ALIAS_NOTICE, 0, alias.c_str());
  if (!learned) {
    reply_error(rq, ERR_ALIAS_NOT_LEARNED);
    LOGGER(rq, 4, 0, 0, alias.c_str());
    return 0;
  }
  clear_reply_header(rq);
  rq.pkt.h.Command = CMD_NEW_ALIAS_NOTICE;
  header_set_tag(&rq.pkt.h, alias.c_str());
  LOGGER(rq, 4, 0, 0, alias.c_str());
  return 0;
}

int new_alias_notice(Request& rq) {
  char alias[PKT_TAG_SIZE];
  request_tag(rq, alias);
  if (alias[0]) learn_alias(alias);
  return 1;
}

int exchange_request(Request& rq) {
  const std::string alias = trimmed_tag(rq);
  const std::string file = trimmed_data(rq);
  // From the look at the new file until the alias names it and this connection holds it.
  NamesLock names(true);
  if (names.refusal) {
    reply_error(rq, names.refusal);
    LOGGER(rq, 1, 0, 0, alias.c_str());
    return 0;
  }
  if (file.empty() || !config_path_ok(file.c_str())) {
    reply_error(rq, ERR_BAD_PARAMETERS);
    return 0;
  }
  AliasEntry* a = find_alias(alias.c_str());
  if (!a || a->index <= 0) {
    reply_error(rq, ERR_UNKNOWN_ALIAS);
    return 0;
  }
  if (int32_t refusal = alias_marks_refusal(a)) {
    reply_error(rq, refusal);
    return 0;
  }
  // The old file is the one the configuration names now (another connection may have
  // moved the alias since this one read its list).
  if (const std::string named = current_alias_path(alias); !named.empty() && named != a->path)
    std::snprintf(a->path, sizeof a->path, "%s", named.c_str());
  const int h = a->index;
  const std::string path = alias_data_path(file);
  // As for NEW_ALIAS: a client moves an alias only to a file inside the data directories.
  if (!table_in_data_dirs(path)) {
    reply_error(rq, ERR_ALIAS_PATH);
    LOGGER(rq, 1, h, 0, alias.c_str());
    return 0;
  }
  // The new file must be a table before any configuration names it.
  Table* proof = table_open(&conn.settings, path.c_str());
  if (!proof) {
    const ErrorCode e = engine_get_error(&conn.settings);
    engine_set_error(&conn.settings, 0);
    reply_error(rq, e < 0 ? e : ERR_OPEN);
    return 0;
  }
  table_close(proof);
  engine_set_error(&conn.settings, 0);
  // A replay finds a logged write's table through its alias: the alias's pending records
  // are completed on its old file before the alias names another, and the old file's
  // whole-file lock is held from that checkpoint until the configuration names the new
  // file and the alias generation has moved, so no commit writes the old file in between
  // and one that waited for it finds the alias moved (alias_moves.h).
  // Its record for a replica is held until the alias has moved.
  HeldRecord record;
  int32_t unrecorded = tts_move_room((int32_t)file.size());
  if (!unrecorded)
    unrecorded =
        tts_hold_move(CMD_EXCHANGE, alias.c_str(), file.c_str(), (int32_t)file.size(), &record);
  if (unrecorded) {
    reply_error(rq, unrecorded);
    LOGGER(rq, 1, h, 0, alias.c_str());
    return 0;
  }
  if (int32_t refusal = move_alias(a, path)) {
    tts_void_move(&record);
    reply_error(rq, refusal);
    return 0;
  }
  if (int32_t unreleased = tts_release_move(&record)) {
    // Moved, but its record cannot be made: the alias is moved back (counted again).
    if (rewrite_config(a->name, a->path, MODI_CHANGE, alias_generation_bump) != 0)
      log_printf("EXCHANGE of %s: the alias stays moved, the replica does not get it\n",
                 alias.c_str());
    tts_void_move(&record);
    reply_error(rq, unreleased);
    LOGGER(rq, 1, h, 0, alias.c_str());
    return 0;
  }
  std::snprintf(a->path, sizeof a->path, "%s", path.c_str());
  const bool held = connection_handle_of(a) != 0;
  int32_t result = held ? reopen_handle(h) : 0;

  clear_reply_header(rq);
  if (result != 0) {
    reply_error(rq, result);
  } else {
    rq.pkt.h.Command = CMD_REOPEN;
    rq.pkt.h.Parm1 = held ? h : conn.max_tables;
  }
  header_set_tag(&rq.pkt.h, alias.c_str());
  post_table_notice(CMD_REOPEN, h, alias.c_str());
  LOGGER(rq, 1, h, 0, alias.c_str());
  return 0;
}

int reopen_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  char alias[PKT_TAG_SIZE];
  request_tag(rq, alias);
  const std::string held = conn.session[h].alias;
  if (alias[0] && held != alias) return 1;  // not the table this notice is about
  reopen_from_configuration(h);
  return 1;
}

void reopen_from_configuration(int h) {
  const std::string held = conn.session[h].alias;
  // Another connection may have moved the alias to another file: take the data file
  // from the configuration, not from what this connection remembered.
  ConfiguredAlias found = read_configured_alias(held);
  AliasEntry* a = find_alias(held.c_str());
  if (found.found && a) std::snprintf(a->path, sizeof a->path, "%s", found.path.c_str());
  reopen_handle(h);
}
