// CREATE (15, 115) and DROP (36): making and removing the files behind a configured alias.
//
// CREATE reads counted records from client data, so every count is checked against the
// packet length and every name must end inside its field before anything is created. A
// created table is held under the alias's own handle, the same for every connection, and
// a failed create removes whatever files it had made.
#include "util/vexaerr_codes.h"
#include "server/base/test_pause.h"
#include "server/session/alias_moves.h"
#include "server/session/name_lock.h"
#include "server/session/tts_checkpoint.h"
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/file.h"
#include "engine/index_table.h"
#include "engine/table.h"
#include "server/base/log.h"
#include "server/session/admin_requests.h"
#include "server/config/alias_config.h"
#include "server/session/table_names.h"
#include "server/config/config.h"
#include "server/session/conn_util.h"
#include "server/session/dispatch.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "util/field_type.h"
#include "server/session/connection.h"
#include "server/session/transactions.h"
#include "util/words.h"

namespace {

// A fixed-size text field of client data: the text up to its NUL, blanks trimmed;
// false when the field holds no NUL.
bool field_text(const char* field, size_t size, std::string* out) {
  const void* nul = std::memchr(field, '\0', size);
  if (!nul) return false;
  std::vector<char> copy(field, static_cast<const char*>(nul) + 1);
  trim(copy.data());
  *out = copy.data();
  return true;
}

// The table files of a CREATE request, with the texts the engine's definitions point at.
struct CreateSpecs {
  std::string alias;
  std::vector<std::string> texts;  // owns every name and expression below
  std::vector<FieldDef> fields;    // ends with a null name
  std::vector<TagDef> tags;        // ends with a null name; empty when there are none
};

const char* keep(CreateSpecs* specs, std::string text) {
  specs->texts.push_back(std::move(text));
  return specs->texts.back().c_str();
}

// Decodes CREATE request data. 0, or -1012 for data that do not hold what they announce.
int32_t decode_create(const char* data, int32_t length, CreateSpecs* specs) {
  if (!data || length < CREATE_SPECS_OFFSET) return ERR_BAD_PARAMETERS;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const int64_t n = get_le32(bytes + CREATE_FIELDS_COUNT_OFFSET);
  const int64_t m = get_le32(bytes + CREATE_TAGS_COUNT_OFFSET);
  if (n < 0 || m < 0 ||
      CREATE_SPECS_OFFSET + n * (int64_t)sizeof(FieldSpec) + m * (int64_t)sizeof(TagSpec) > length)
    return ERR_BAD_PARAMETERS;
  if (!field_text(data + CREATE_ALIAS_OFFSET, PKT_TAG_SIZE, &specs->alias))
    return ERR_BAD_PARAMETERS;
  specs->texts.reserve((size_t)(n + 3 * m));  // pointers into it must stay valid
  const char* p = data + CREATE_SPECS_OFFSET;
  for (int64_t i = 0; i < n; i++, p += sizeof(FieldSpec)) {
    FieldSpec f;
    std::memcpy(&f, p, sizeof f);
    std::string name;
    if (!field_text(f.name, sizeof f.name, &name)) return ERR_BAD_PARAMETERS;
    specs->fields.push_back({keep(specs, name), f.type, f.length, f.decimals});
  }
  specs->fields.push_back({nullptr, 0, 0, 0});
  for (int64_t i = 0; i < m; i++, p += sizeof(TagSpec)) {
    TagSpec t;
    std::memcpy(&t, p, sizeof t);
    std::string name, expr, filter;
    if (!field_text(t.name, sizeof t.name, &name) || !field_text(t.expr, sizeof t.expr, &expr) ||
        !field_text(t.filter, sizeof t.filter, &filter))
      return ERR_BAD_PARAMETERS;
    specs->tags.push_back(
        {keep(specs, name), keep(specs, expr), filter.empty() ? nullptr : keep(specs, filter),
         t.unique ? ENG_UNIQUE_REJECT : 0, t.descending ? TAGSPEC_DESCENDING : 0});
  }
  if (m > 0) specs->tags.push_back({nullptr, nullptr, nullptr, 0, 0});
  return 0;
}

// The data, memo and index files of a table path, as the engine opens them (`created`:
// as it creates them). Empty when the names do not fit.
std::vector<std::string> table_files(const std::string& path, int created) {
  TableFileNames names;
  if (table_file_names(path.c_str(), created, &names) != 0) return {};
  return {names.data, names.memo, names.index};
}

// A CREATE that failed half-way removes the files it made, and no other: those of its
// names that are, by device and inode, files the engine created exclusively for it.
void remove_created(const std::vector<std::string>& files, const EngineSettings& made) {
  for (const std::string& f : files) {
    struct stat st;
    if (lstat(f.c_str(), &st) != 0) continue;
    for (int32_t i = 0; i < made.made_count && i < ENG_MADE_FILES; i++)
      if (made.made_files[i].device == (uint64_t)st.st_dev &&
          made.made_files[i].inode == (uint64_t)st.st_ino) {
        unlink(f.c_str());
        break;
      }
  }
}

// Whether any connection (the requester included) has handle h open.
bool handle_open_anywhere(int h) {
  if (!shm.slot) return conn.image.open_mode[h] != 0;
  for (int i = 1; i < shm.slots + TASK_SLOTS; i++)
    if (shm.slot[i].pid >= 1 && shm.slot[i].open_mode[h] != 0) return true;
  return false;
}

// Opens the table only to find out whether a process outside the connection slots (the
// console's own table actions, the table tools) has it open. True when one has, also when
// the open itself is refused because a tool holds the table alone (pack, reindex): only
// a table that cannot be opened for another reason (its files are gone) counts as free.
bool table_in_use_elsewhere(const std::string& path, Table** claimed) {
  *claimed = table_open(&conn.settings, path.c_str());
  if (!*claimed) {
    const ErrorCode e = engine_get_error(&conn.settings);
    engine_set_error(&conn.settings, 0);
    return e == ERR_LOCK;
  }
  if (table_claim_sole_use(*claimed) == 0) return false;
  table_close(*claimed);
  *claimed = nullptr;
  engine_set_error(&conn.settings, 0);
  return true;
}

// Testing: VEXA_DROP_PAUSE_MS=n holds a DROP n milliseconds once it holds the table alone
// and before it removes the files, so that a test can act (open the table, kill the
// dropping connection) in that gap. Unset in normal operation.
TestPause dropping_pause{"VEXA_DROP_PAUSE_MS"};

void drop_pause() { test_pause(dropping_pause, "DROP", conn.slot); }

}  // namespace

// Whether the table at `path` exists with the fields `specs` asks for: names (any case),
// types and, where the request gives them, lengths and decimals.
static bool holds_same_table(const char* path, const CreateSpecs& specs) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  EngineSettings settings;
  settings_init(&settings);
  settings.open_production_index = 0;
  Table* t = table_open(&settings, path);
  bool same = t != nullptr && table_field_count(t) + 1 == (int32_t)specs.fields.size();
  for (int32_t i = 0; same && i + 1 < (int32_t)specs.fields.size(); i++) {
    const FieldDef& want = specs.fields[(size_t)i];
    const FieldDesc* have = field_by_number(t, i + 1);
    const char type = (char)std::toupper((unsigned char)want.type);
    same = have && strcasecmp(have->name, want.name) == 0 && have->type == type;
    // Text and number fields have their definition's length, numbers their decimals too.
    const FieldTypeInfo* info = field_type_info(type);
    if (same && info && (info->value == FIELD_VALUE_TEXT || info->numeric))
      same = have->length == want.length && (!info->decimals || have->decimals == want.decimals);
  }
  if (t) table_close(t);
  settings_release(&settings);
  return same;
}

int create_request(Request& rq) {
  CreateSpecs specs;
  const int32_t request_handle = rq.pkt.h.Parm1;
  // From the look at the alias and its files until the table is made and held.
  NamesLock names(true);
  // As it came: a replica makes the same table from it.
  const std::string request_data(rq.pkt.data ? rq.pkt.data : "",
                                 rq.pkt.data && rq.pkt.h.PktLen > 0 ? (size_t)rq.pkt.h.PktLen : 0);
  int32_t refusal = decode_create(rq.pkt.data, rq.pkt.h.PktLen, &specs);
  char path[124];
  const int h = refusal ? 0 : get_alias(rq, specs.alias.c_str(), path);
  if (!refusal && h == 0) refusal = ERR_UNKNOWN_ALIAS;
  if (!refusal) refusal = names.refusal;
  // The file the configuration names for the alias now: another connection may have moved
  // it since this one read its list.
  if (!refusal) {
    const std::string named = current_alias_path(specs.alias);
    if (!named.empty()) std::snprintf(path, sizeof path, "%s", named.c_str());
  }
  if (!refusal && h >= conn.max_tables) refusal = ERR_BAD_PARAMETERS;
  if (!refusal) refusal = alias_marks_refusal(find_alias(specs.alias.c_str()));
  if (!refusal && specs.fields.size() <= 1) refusal = ERR_NOT_OPEN;  // no fields
  if (refusal) {
    reply_error(rq, refusal);
    LOGGER(rq, 4, request_handle, 0, specs.alias.c_str());
    return 0;
  }
  // The engine creates the files under lower-cased names and OPEN looks for the name as
  // configured: a name that differs between the two would make a table that the alias
  // never opens, or find another table's files when created.
  const std::vector<std::string> files = table_files(path, 1);
  if (files.empty() || !table_names_created_as_opened(path)) {
    reply_error(rq, ERR_TABLE_NAME_CASE);
    LOGGER(rq, 4, request_handle, 0, path);
    return 0;
  }
  // Only inside the data directories, whatever the connection's alias list says.
  if (!table_in_data_dirs(path)) {
    reply_error(rq, ERR_ALIAS_PATH);
    LOGGER(rq, 4, request_handle, 0, path);
    return 0;
  }
  // The record for a replica is made (held until the table is made and open), or no
  // table is.
  HeldRecord held;
  int32_t unrecorded = tts_move_room((int32_t)request_data.size());
  if (!unrecorded)
    unrecorded = tts_hold_move(CMD_CREATE, specs.alias.c_str(), request_data.data(),
                               (int32_t)request_data.size(), &held);
  if (unrecorded) {
    reply_error(rq, unrecorded);
    LOGGER(rq, 4, request_handle, 0, path);
    return 0;
  }
  // Safety on: an existing file is never overwritten, and what is made is remembered.
  conn.settings.made_count = 0;
  // A replica set up from a copy of the primary's files already holds the table that a
  // shipped CREATE makes: with the same fields it counts as made.
  if (conn.replica_batch == 0 || !holds_same_table(path, specs)) {
    conn.settings.safety = 1;
    Table* t = table_create(&conn.settings, path, specs.fields.data(),
                            specs.tags.empty() ? nullptr : specs.tags.data());
    conn.settings.safety = 0;
    ErrorCode e = engine_get_error(&conn.settings);
    if (t && e >= 0) {
      settings_commit_all(&conn.settings);
      table_close(t);
      e = engine_get_error(&conn.settings);
    } else if (t) {
      engine_set_error(&conn.settings, 0);
      table_close(t);
    }
    if (!t || e < 0) {
      engine_set_error(&conn.settings, 0);
      remove_created(files, conn.settings);
      tts_void_move(&held);
      reply_error(rq, e < 0 ? e : ERR_NOT_OPEN);
      // A refused field definition: the Tag names the field.
      if (e == ERR_FIELD_NAME || e == ERR_FIELD_NAME_FORM || e == ERR_FIELD_DUPLICATE ||
          e == ERR_FIELD_TYPE)
        header_set_tag(&rq.pkt.h, conn.settings.error_subject);
      LOGGER(rq, 4, request_handle, 0, path);
      return 0;
    }
  }
  // Hold the new table exactly as OPEN would (handle, slot, rules), and answer its fields.
  std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h);
  rq.pkt.h.Command = CMD_OPEN;
  header_set_tag(&rq.pkt.h, specs.alias.c_str());
  open_request(rq);
  if (rq.pkt.h.Command != REPLY_ERROR) {
    rq.pkt.h.Parm2 = 0;
    rq.pkt.h.Recno = 0;
    if (const int32_t unreleased = tts_release_move(&held)) {
      // Made and held, but its record for the replica cannot be made: the table goes again
      // (no other connection has opened it: the names lock is still held).
      close_handle(h, 1);
      remove_created(files, conn.settings);
      tts_void_move(&held);
      reply_error(rq, unreleased);
    }
  } else {
    tts_void_move(&held);
    // No answer of an error over a table made: what this request made goes again.
    if (!handle_open_anywhere(h)) remove_created(files, conn.settings);
  }
  LOGGER(rq, 4, request_handle, 0, path);
  return 0;
}

int drop_request(Request& rq) {
  char alias[PKT_TAG_SIZE];
  request_tag(rq, alias);
  trim(alias);
  // From the look at the alias until its files are gone.
  NamesLock names(true);
  char path[124];
  const int h = get_alias(rq, alias, path);
  int32_t refusal = h == 0 ? ERR_UNKNOWN_ALIAS : alias_marks_refusal(find_alias(alias));
  if (!refusal) refusal = names.refusal;
  if (!refusal) {
    const std::string named = current_alias_path(alias);
    if (!named.empty()) std::snprintf(path, sizeof path, "%s", named.c_str());
  }
  if (!refusal && h < conn.max_tables && handle_open_anywhere(h)) refusal = ERR_LOCKED;
  if (!refusal) refusal = tts_move_room(0);  // its record for a replica, or no removal
  Table* claimed = nullptr;
  // Pending records of the table are completed before its files go: a replay would
  // otherwise write them into a table later made under the same name. (Before the claim:
  // the checkpoint may open and close the table, which would drop this process's locks.)
  if (!refusal && checkpoint_before_unlogged_change(path) != 0) refusal = ERR_CHECKPOINT;
  if (!refusal && table_in_use_elsewhere(path, &claimed)) refusal = ERR_LOCKED;
  // Held alone now: what a connection committed between the first checkpoint and the
  // claim (and then closed) is completed too, or the files stay.
  int left = 0;
  if (!refusal && claimed && checkpoints_defer_completion() &&
      checkpoint_table_alone(path, &left, claimed) != 0)
    refusal = ERR_CHECKPOINT;
  if (!refusal && left > 0) refusal = ERR_LOCKED;
  if (!refusal) {
    drop_pause();
    // Its record for a replica, made before anything is counted or removed (nothing after
    // it can fail): a log that cannot take it refuses the DROP, nothing removed. Still
    // held alone: no commit to a table made again under the alias comes before it.
    refusal = tts_record_move(CMD_DROP, alias, nullptr, 0);
  }
  if (refusal) {
    if (claimed) table_close(claimed);
    engine_set_error(&conn.settings, 0);
    reply_error(rq, refusal);
  } else {
    // Counted before the files go (a count without a removal only costs a look at the
    // configuration): a connection that opened the files in the meantime commits and
    // writes no more through the alias, and one that opens them now finds them gone.
    alias_generation_bump();
    // Removed while this process holds the table alone; removal failures are not
    // reported (a table without memo or index has no such file).
    for (const std::string& f : table_files(path, 0)) unlink(f.c_str());
    if (claimed) table_close(claimed);
    engine_set_error(&conn.settings, 0);
    clear_reply_header(rq);
  }
  LOGGER(rq, 1, h, 0, alias);
  return 0;
}
