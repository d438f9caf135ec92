// Table open, close and table information requests: OPEN, close, close all, the tag,
// field and alias lists, the record count, SET_FILTER and flush.
#include "util/vexaerr_codes.h"
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/expr.h"
#include "engine/file.h"
#include "engine/record.h"
#include "engine/field.h"
#include "engine/table.h"
#include "server/base/test_pause.h"
#include "server/base/log.h"
#include "server/config/alias_config.h"
#include "server/config/config.h"
#include "server/session/admin_requests.h"
#include "server/session/alias_moves.h"
#include "server/session/conn_util.h"
#include "server/session/name_lock.h"
#include "server/session/dispatch.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/table_names.h"
#include "server/session/table_request_util.h"
#include "server/session/tts_checkpoint.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"

int (*bind_rules_hook)(const char* alias, int handle) = nullptr;

namespace {

// The data-file path of an alias without surrounding blanks.
std::string alias_path(const AliasEntry* a) {
  std::string path(a->path);
  size_t b = path.find_first_not_of(' ');
  size_t e = path.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : path.substr(b, e - b + 1);
}

// The handles whose aliases name the file of `key` (table_file_key: device and inode, so
// "./", links and a second alias line all count), handle h among them: a table is its
// file, and another connection's open of any of them is an open of this table.
std::vector<int> handles_of_file(int h, const std::string& key) {
  std::vector<int> handles{h};
  if (key.empty() || key[0] == '=') return handles;
  for (auto* a = static_cast<AliasEntry*>(list_first(&alias_list)); a;
       a = static_cast<AliasEntry*>(list_next(&alias_list, a))) {
    if (a->index <= 0 || a->index == h || a->index >= conn.max_tables || !a->path[0]) continue;
    const std::string other = alias_path(a);
    if (!other.empty() && table_file_key(other) == key) handles.push_back(a->index);
  }
  return handles;
}

// Whether another live connection's use of the file of handle h (under any alias that
// names it) conflicts with opening it in `mode`: an exclusive open conflicts with any
// other open, and a writable open with another connection's exclusive open. The open-mode
// bytes are read under semaphore 0.
bool open_conflicts(int h, const std::string& path, int32_t mode) {
  if (!shm.slot) return false;
  const std::vector<int> handles = handles_of_file(h, table_file_key(path));
  bool conflict = false;
  int taken = sem_take_alone(SEM_LOCKS) == 0;
  for (int i = 1; i < shm.slots && !conflict; i++) {
    if (i == conn.slot) continue;
    const ConnectionSlot& s = shm.slot[i];
    if (s.pid <= 0) continue;
    bool clash = false;
    for (int f : handles) {
      if (s.open_mode[f] == 0) continue;
      if (mode & OPEN_EXCLUSIVE)
        clash = true;
      else if (!(mode & OPEN_READ_ONLY) && s.open_mode[f] == OPEN_MODE_EXCLUSIVE)
        clash = true;
    }
    // A slot whose process is gone (a console killed with the table open) holds nothing:
    // its file locks went with the process, and the master frees the slot soon.
    if (clash && process_running(s.pid)) conflict = true;
  }
  if (taken) sem_release(SEM_LOCKS);
  return conflict;
}

// Testing: VEXA_OPEN_MARK_PAUSE_MS=n holds every OPEN n milliseconds after the data file
// is opened and before the table is marked open, so that a test can drop the table in
// that gap. Unset in normal operation.
TestPause mark_pause{"VEXA_OPEN_MARK_PAUSE_MS"};

void pause_before_mark() { test_pause(mark_pause, "OPEN", conn.slot); }

// Opens the table with the engine's exclusive and read-only switches set only for the
// duration of the open, so they do not leak into later opens or creates. A table whose
// files DROP removed while it was being opened is not opened: the open answers as the
// missing file would a moment later.
Table* open_with_mode(const char* path, int32_t mode) {
  conn.settings.exclusive = (mode & OPEN_EXCLUSIVE) ? 1 : 0;
  conn.settings.read_only = (mode & OPEN_READ_ONLY) ? 1 : 0;
  if (test_pause_ms(mark_pause) > 0) table_open_unmarked_hook = pause_before_mark;
  Table* t = table_open(&conn.settings, path);
  table_open_unmarked_hook = nullptr;
  conn.settings.exclusive = 0;
  conn.settings.read_only = 0;
  if (t && table_file_removed(t)) {
    table_close(t);
    engine_set_error(&conn.settings, ERR_OPEN);
    return nullptr;
  }
  return t;
}

// Whether every file the table was opened from lies in the data directories, judged by
// the files its descriptors hold (every link followed by the system), not by the names
// looked at before: a link planted under a table's file name after its alias was checked
// leads the OPEN nowhere else.
bool opened_in_data_dirs(Table* t) {
  struct Look {
    bool outside = false;
  } look;
  table_each_file(
      t, TABLE_ALL_FILES,
      [](DiskFile* f, void* context) {
        if (!f || f->fd < 0) return 0;
        char link[64], held[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", (int)f->fd);
        const ssize_t n = readlink(link, held, sizeof held - 1);
        // Without /proc the names are judged (a link followed to its end).
        const std::string file = n > 0 ? std::string(held, (size_t)n) : std::string(f->name);
        if (n > 0 ? !alias_path_in_data_dirs(file) : !table_in_data_dirs(file))
          static_cast<Look*>(context)->outside = true;
        return 0;
      },
      &look);
  return !look.outside;
}

// The row of the shared lock table for the table `t` opened through handle h: that of
// the lowest-numbered alias whose path names the same file (device and inode), so that
// every process, through whichever alias, takes the file's locks in one row.
int32_t file_lock_row(int h, Table* t) {
  const std::vector<int> handles = handles_of_file(h, open_table_file_key(t));
  return *std::min_element(handles.begin(), handles.end());
}

void remember_handle(int h, Table* t, const AliasEntry* a, const std::string& path, int32_t mode,
                     bool read_only) {
  conn.tables[h] = t;
  conn.read_only[h] = read_only ? 1 : 0;
  SessionTable& s = conn.session[h];
  std::memset(&s, 0, sizeof s);
  bounded_copy(s.alias, a->name, sizeof s.alias);
  bounded_copy(s.path, path.c_str(), sizeof s.path);
  s.open_mode = mode;
  s.n_fields = table_field_count(t);
  s.n_tags = table_tag_count(t);
  s.reclen = table_record_length(t);
  s.lock_row = file_lock_row(h, t);
  if (ConnectionSlot* slot = own_slot())
    slot->open_mode[h] = (mode & OPEN_EXCLUSIVE) ? OPEN_MODE_EXCLUSIVE : OPEN_MODE_OPEN;
  conn.image.open_mode[h] = (mode & OPEN_EXCLUSIVE) ? OPEN_MODE_EXCLUSIVE : OPEN_MODE_OPEN;
  if (bind_rules_hook) s.n_rules = (uint8_t)bind_rules_hook(s.alias, h);
}

}  // namespace

void close_handle(int h, int release_locks) {
  if (h <= 0 || h >= conn.max_tables) return;
  if (conn.filters[h]) {
    expr_free(conn.filters[h]);
    conn.filters[h] = nullptr;
  }
  if (conn.tables[h]) {
    table_close(conn.tables[h]);
    engine_set_error(&conn.settings, 0);
    conn.tables[h] = nullptr;
  }
  if (ConnectionSlot* slot = own_slot()) slot->open_mode[h] = 0;
  conn.image.open_mode[h] = 0;
  // The locks are the file's: while another handle of this connection still has the same
  // file open they stay with it.
  if (release_locks) {
    const int row = lock_row_of(h);
    for (int o = 1; o < conn.max_tables && release_locks; o++)
      if (o != h && conn.tables[o] && lock_row_of(o) == row) release_locks = 0;
    if (release_locks) clear_lock(h, 0);
  }
  std::memset(&conn.session[h], 0, sizeof conn.session[h]);
  conn.read_only[h] = 0;
  conn.pending[h] = 0;
}

void append_stru(Request& rq, Table* t, int handle) {
  const int32_t n = table_field_count(t);
  check_pkt(rq.pkt, (n + 1) * (int32_t)sizeof(FieldListEntry));
  std::memset(rq.pkt.data, 0, (size_t)(n + 1) * sizeof(FieldListEntry));
  auto* out = reinterpret_cast<unsigned char*>(rq.pkt.data);
  for (int32_t i = 0; i < n; i++) {
    const FieldDesc& f = *field_by_number(t, i + 1);
    FieldListEntry e{};
    std::memcpy(e.name, f.name, sizeof f.name);  // 11 bytes: ten characters and a NUL
    put_le32(reinterpret_cast<unsigned char*>(e.name) + 12, f.length);
    e.length = (uint16_t)f.length;
    e.decimals = (uint8_t)f.decimals;
    e.type = (char)f.type;
    e.offset = f.offset;
    e.handle = handle;
    field_entry_to_wire(&e, out + (size_t)i * sizeof(FieldListEntry));
  }
  rq.pkt.h.PktLen = n * (int32_t)sizeof(FieldListEntry);
}

void append_tag(Request& rq, Table* t) {
  const int32_t n = table_tag_count(t);
  check_pkt(rq.pkt, (n + 1) * (int32_t)sizeof(TagSpec) + 1);
  std::memset(rq.pkt.data, 0, (size_t)(n + 1) * sizeof(TagSpec) + 1);
  int32_t i = 0;
  for (IndexFile* f = table_first_index(t); f && i < n; f = table_next_index(t, f)) {
    TagDef* defs = index_tag_defs(f);
    for (TagDef* d = defs; d && d->name && i < n; d++, i++) {
      TagSpec spec{};
      std::strncpy(spec.name, d->name, sizeof spec.name - 1);
      if (d->key_expr) std::strncpy(spec.expr, d->key_expr, sizeof spec.expr - 1);
      if (d->filter_expr) std::strncpy(spec.filter, d->filter_expr, sizeof spec.filter - 1);
      spec.unique = (uint8_t)(d->unique > 0 ? d->unique : 0);
      spec.descending = d->descending ? TAGSPEC_DESCENDING : 0;
      std::memcpy(rq.pkt.data + (size_t)i * sizeof(TagSpec), &spec, sizeof spec);
    }
    index_tag_defs_free(defs);
  }
  rq.pkt.h.Parm2 = i;
  rq.pkt.h.PktLen = i * (int32_t)sizeof(TagSpec);
}

int open_request(Request& rq) {
  char alias[PKT_TAG_SIZE];
  request_tag(rq, alias);
  const bool local = rq.pkt.h.Command == CMD_LOCAL_OPEN;
  int32_t mode = rq.pkt.h.Parm2;

  AliasEntry* a = find_alias(alias);
  // An alias added since this connection read its list, whose notice has not come (or
  // never will: its poster ended first), is in the configuration.
  if (!a && alias[0] && learn_alias(alias) == 0) a = find_alias(alias);
  if (a && (a->marks & ALIAS_OPEN_DENIED)) {
    reply_error(rq, ERR_OPEN_DENIED);
    return 0;
  }
  if (!a || a->index <= 0 || !a->path[0]) {
    reply_error(rq, ERR_UNKNOWN_ALIAS);
    return 0;
  }
  const int h = a->index;
  if (h >= conn.max_tables) {  // more aliases than the table limit allows handles
    reply_error(rq, ERR_BAD_PARAMETERS);
    return 0;
  }
  // A read-only alias opens neither exclusively nor with flush-every-write, and its
  // handle refuses every write whatever mode the client asked for.
  const bool alias_read_only = (a->marks & ALIAS_READ_ONLY) != 0;
  if (alias_read_only) mode &= OPEN_READ_ONLY;

  // A CREATE, DROP or move of a name under way is waited for, so the table is opened as it
  // left it, not half made. (A DROP that begins while the files are being opened is met
  // by the removed-file check below.)
  if (const int32_t busy = NamesLock(false).refusal) {
    reply_error(rq, busy);
    return 0;
  }
  // An alias that another connection moved since this one read its list names the file
  // that the configuration gives it now (the move's notice may not have come yet).
  const std::string named = current_alias_path(a->name);
  if (!named.empty() && named != a->path)
    std::snprintf(a->path, sizeof a->path, "%s", named.c_str());
  const std::string path = alias_path(a);
  if (open_conflicts(h, path, mode)) {
    reply_error(rq, ERR_OPENED_BY_ANOTHER);
    return 0;
  }
  // Opening an open handle again replaces its table; the old one is closed so that its
  // descriptor, locks and memory are not left behind. Its shared lock entries stay.
  if (conn.tables[h]) close_handle(h, 0);

  Table* t = open_with_mode(path.c_str(), mode);
  if (!t) {
    const ErrorCode e = engine_get_error(&conn.settings);
    reply_error(rq, e < 0 ? e : ERR_OPEN);
    engine_set_error(&conn.settings, 0);
    return 0;
  }
  if (!opened_in_data_dirs(t)) {
    log_printf("OPEN of %s refused: %s leads outside the data directories\n", a->name,
               path.c_str());
    table_close(t);
    engine_set_error(&conn.settings, 0);
    reply_error(rq, ERR_ALIAS_PATH);
    return 0;
  }
  table_set_alias(t, alias);
  remember_handle(h, t, a, path, mode, alias_read_only || (mode & OPEN_READ_ONLY));

  clear_reply_header(rq);
  rq.pkt.h.Recno = table_recno(t);  // -1: no record is current right after the open
  rq.pkt.h.Parm1 = table_record_length(t);
  rq.pkt.h.Parm2 = table_reccount(t);
  if (rq.pkt.h.Parm2 > 0) table_goto(t, 1);
  rq.pkt.h.Command = h;
  append_stru(rq, t, h);
  if (local) rq.pkt.h.PktLen = 0;
  LOGGER(rq, 4, command_name(CMD_OPEN), 0, 0,
         path.c_str());  // also run for CREATE and replica writes
  return 0;
}

// The data-file path of handle h while it is open, else "".
static std::string open_path(int h) {
  return h > 0 && h < conn.max_tables && conn.tables[h] ? std::string(table_path(conn.tables[h]))
                                                        : std::string();
}

// The last connection to close a table runs a checkpoint of it: its committed records
// reach its files while nobody uses it, rather than at the next timer.
int close_request(Request& rq) {
  if (conn.tts_depth > 0) return 1;
  const std::string path = open_path(rq.pkt.h.Parm1);
  close_handle(rq.pkt.h.Parm1, 1);
  if (!path.empty()) checkpoint_after_close({path});
  return 1;
}

int close_all_request(Request&) {
  if (conn.tts_depth > 0) return 1;
  std::vector<std::string> closed;
  for (int h = 1; h < conn.max_tables; h++) {
    if (std::string p = open_path(h); !p.empty()) closed.push_back(p);
    if (conn.tables[h] || conn.session[h].alias[0]) close_handle(h, 0);
  }
  clear_lock(0, 0);
  checkpoint_after_close(closed);
  return 1;
}

int tag_list_request(Request& rq) {
  Table* t = handle_table(rq.pkt.h.Parm1);
  rq.pkt.h.Command = CMD_TAG_LIST;
  append_tag(rq, t);
  return 0;
}

int field_list_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  rq.pkt.h.Command = CMD_FIELD_LIST;
  append_stru(rq, handle_table(h), h);
  return 0;
}

int alias_list_request(Request& rq) {
  // " a, _b, c, ": every alias followed by ", ", the blank before a read-only alias
  // replaced by '_'. Mark-only entries (no data file) are not aliases and are left out.
  std::string text = " ";
  for (auto* a = static_cast<AliasEntry*>(list_first(&alias_list)); a;
       a = static_cast<AliasEntry*>(list_next(&alias_list, a))) {
    if (!a->path[0]) continue;
    if (a->marks & ALIAS_READ_ONLY) text.back() = '_';
    text += a->name;
    text += ", ";
  }
  check_pkt(rq.pkt, (int32_t)text.size() + 1);
  std::memcpy(rq.pkt.data, text.c_str(), text.size() + 1);
  rq.pkt.h.Command = CMD_ALIAS_LIST;
  rq.pkt.h.PktLen = (int32_t)text.size();
  return 0;
}

int record_count_request(Request& rq) {
  Table* t = handle_table(rq.pkt.h.Parm1);
  const int32_t n = table_reccount(t);
  rq.pkt.h.PktLen = 0;
  if (n < 0) {
    reply_error(rq, engine_failure_code(n));
    return 0;
  }
  rq.pkt.h.Command = 0;
  rq.pkt.h.Parm2 = n;
  return 0;
}

int set_filter_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  Table* t = handle_table(h);
  if (conn.filters[h]) {
    expr_free(conn.filters[h]);
    conn.filters[h] = nullptr;
  }
  const std::string text = trimmed_text(request_text(rq));
  if (!text.empty()) {
    Expr* filter = expr_compile(t, text.c_str());
    if (filter && expr_type(filter) != EXPR_LOGICAL) {
      // A filter must say yes or no for each record; anything else is refused here
      // rather than failing on every later move.
      expr_free(filter);
      filter = nullptr;
      engine_error(&conn.settings, ERR_EXPR_TYPE, text.c_str());
    }
    clear_reply_header(rq);
    if (!filter) {
      const ErrorCode e = engine_get_error(&conn.settings);
      reply_error(rq, e < 0 ? e : ERR_EXPR_INCOMPLETE);
    } else {
      conn.filters[h] = filter;
    }
  }
  LOGGER(rq, 4, h, 0, nullptr);
  return 0;
}

int flush_request(Request& rq) {
  if (Table* t = handle_table(rq.pkt.h.Parm1)) table_commit(t);
  return 1;
}
