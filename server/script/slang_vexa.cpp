// The "vexa" intrinsic table: its variables, the connection and server functions, the
// requests that go through the dispatcher (so rules, record locks and transactions apply
// as to a client's requests) and the positioning functions that work on the engine. The
// rows that need no table and no connection (texts, dates, error texts, the log line) are
// the shared ones of intrinsics/, bound to the server's hooks here.
#include "server/script/slang_vexa.h"

#include <fcntl.h>
#include "server/script/slang_api.h"
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/hidden_records.h"
#include "server/session/local_requests.h"
#include "server/base/log.h"
#include "server/script/script_runtime.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"
#include "intrinsics/call_codes.h"
#include "intrinsics/shared_rows.h"
#include "util/vexaerr.h"

// Scripts can assign vexaResultRecno (its row in kVariables is the only writable one), while
// vexaResultLen is read-only to scripts. Both are declared extern in script_runtime.h so that C
// code can set them.
int32_t vexa_result_recno;
int32_t vexa_result_len;

namespace {

// A file name longer than this is refused with ERR_BAD_PARAMETERS by create_alias_def and
// new_index before any request is started.
constexpr size_t MAX_FILE_NAME = 122;

// Read-only text variables: the interpreter reads the pointer.
ScriptText param_str, result_data;

// ---- the server's side of the shared rows ---------------------------------------------

// The shared rows record their operation for error texts as the server's own rows do.
void row_entered(const char*, int32_t operation) {
  // Only a nonzero operation replaces failed_operation, so a shared row that passes 0 keeps the
  // operation an earlier step recorded for the error text.
  if (operation) failed_operation = operation;
}
// The log is flushed after every line a script writes, so the line is written out at once and not
// held in a buffer.
void log_text(const char* text) {
  log_printf("%s", text);
  log_flush();
}
// The third hook is left null.
const SharedRowHooks kSharedRowHooks = {row_entered, log_text, nullptr};

// A null text becomes an empty string instead of being passed to config_trim.
std::string trim_copy(const char* text) { return config_trim(text ? text : ""); }

// Runs a request with Tag and data set. Returns vexaerrno.
int32_t simple_request(int32_t command, const char* tag, const char* data, int32_t parm1 = 0,
                       int32_t parm2 = 0) {
  // This starts a fresh local request and then fills it in. The tag is set only when one is given.
  // If copying the data fails, the call returns ERR_MEMORY without running the request. The
  // parameters are set after the data.
  start_request(command);
  if (tag) header_set_tag(&local_packet().h, tag);
  if (data && set_request_data(data, (int32_t)std::strlen(data)) != 0)
    return vexaerrno = ERR_MEMORY;
  local_packet().h.Parm1 = parm1;
  local_packet().h.Parm2 = parm2;
  return run_request();
}

// The result always has at least one element, and the parts are not trimmed. For example, "a;;b;"
// gives "a", "", "b" and "", and an empty text gives one empty string.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// An index past the end gives an empty string, so a missing part falls back to the caller's
// default.
std::string part(const std::vector<std::string>& parts, size_t i) {
  return i < parts.size() ? config_trim(parts[i]) : std::string();
}

// ---- connection and server -----------------------------------------------------------

void server_id(int* key) {
  // A null argument is ignored. S-Lang passes integer arguments of intrinsics by pointer.
  if (key) set_server_key(*key);
}
int connect(char* host) { return connect_in_process(host); }
// The name is copied into one static buffer, which each call overwrites. It comes from the
// shared-memory slot when there is shared memory and the connection owns a slot above 0, and
// otherwise from the connection's own image.
char* user_name() {
  static char user[PKT_TAG_SIZE];
  const ConnectionSlot* s = (shm.slot && conn.slot > 0) ? &shm.slot[conn.slot] : &conn.image;
  std::snprintf(user, sizeof user, "%s", s->user);
  return user;
}
// The caller's uid and gid travel in Parm1 and Parm2. Any error reply, whatever its code, is
// reported to the script as ERR_NOT_PRIVILEGED.
void kill_server() {
  simple_request(CMD_SHUTDOWN, nullptr, nullptr, (int32_t)getuid(), (int32_t)getgid());
  if (local_packet().h.Command == REPLY_ERROR) vexaerrno = ERR_NOT_PRIVILEGED;
}
// The process exits with status 0 whether or not the DISCONNECT succeeded. vexaQuit is bound to
// this same function.
void shut_down() {
  simple_request(CMD_DISCONNECT, nullptr, nullptr, (int32_t)getuid());
  std::exit(0);
}

// ---- open and close ------------------------------------------------------------------

int open_normal(char* alias) { return local_open(alias, 0); }
// The open intrinsics differ only in the flag they hand to local_open.
int open_exclusive(char* alias) { return local_open(alias, OPEN_EXCLUSIVE); }
int open_read_only(char* alias) { return local_open(alias, OPEN_READ_ONLY); }
int open_flushing(char* alias) { return local_open(alias, OPEN_FLUSH_EACH_WRITE); }
// A null alias leaves vexaerrno as it was; otherwise the CLOSE's result becomes vexaerrno.
void close_alias(char* alias) {
  if (alias) vexaerrno = run_command(CMD_CLOSE, alias, 0, 0, nullptr);
}
void close_all() { simple_request(CMD_CLOSE_ALL, nullptr, nullptr); }

// ---- requests through the dispatcher ----------------------------------------------------

void begin() { simple_request(CMD_BEGIN, nullptr, nullptr); }
// While a script runs, ending the transaction level of the request around it is refused with -1060
// (see RequestContext).
void abort_() { simple_request(CMD_ABORT, nullptr, nullptr); }
void commit() { simple_request(CMD_COMMIT, nullptr, nullptr); }
// The procedure name goes in the tag and the parameters go as the request data. With null
// parameters, no data is sent.
void call(char* procedure, char* parameters) {
  if (procedure) simple_request(CMD_LOCAL_CALL, procedure, parameters);
}
void drop(char* alias) {
  if (alias) simple_request(CMD_DROP, alias, nullptr);
}
void exchange(char* first, char* second) {
  if (first && second) simple_request(CMD_EXCHANGE, first, second);
}
// failed_operation is set before the length check, so an error text names NEW_ALIAS even when the
// refusal happens here and not in the server.
void create_alias_def(char* alias, char* file) {
  if (!alias || !file) return;
  failed_operation = CMD_NEW_ALIAS;
  if (std::strlen(file) > MAX_FILE_NAME) {
    vexaerrno = ERR_BAD_PARAMETERS;
    return;
  }
  simple_request(CMD_NEW_ALIAS, alias, file);
}
void register_event(char* name) {
  if (name) simple_request(CMD_REGISTER_EVENT, name, nullptr);
}
void raise_event(char* name, char* data) {
  if (name) simple_request(CMD_RAISE_EVENT, name, data);
}
void set_on_off(int* option, int* value) {
  if (option && value) simple_request(CMD_ONOFF, nullptr, nullptr, *option, *value);
}
// The request takes the table's handle in Parm1, so the alias is resolved first. A null expression
// is sent as empty text.
void set_filter(char* alias, char* expression) {
  int h = 0;
  if (!alias || !vexa_intrinsics::alias_table(alias, &h)) return;
  simple_request(CMD_SET_FILTER, nullptr, expression ? expression : "", h);
}
void new_index(char* alias, char* file) {
  if (!alias || !file) return;
  failed_operation = CMD_OPEN;
  if (std::strlen(file) > MAX_FILE_NAME) {
    vexaerrno = ERR_BAD_PARAMETERS;
    return;
  }
  const std::string data = trim_copy(alias) + "@" + trim_copy(file);
  simple_request(CMD_REINDEX, nullptr, data.c_str());
}
// The result of run_command is not stored here, unlike in close_alias.
void delete_record(char* alias) {
  if (alias) run_command(CMD_DELETE, alias, -1, 0, nullptr);
}
void recall_record(char* alias) {
  if (alias) run_command(CMD_RECALL, alias, -1, 0, nullptr);
}

// APPEND / UPDATE of the table's record buffer.
void write_buffer(char* alias, int32_t command) {
  // The write goes through the dispatcher, so the table's deny rules and after-rules run as they
  // do for a client's APPEND or UPDATE. For an alias that is not open, the error code comes from
  // the call codes of the intrinsic's own name.
  if (!alias) return;
  int h = 0;
  Table* t = vexa_intrinsics::alias_table(alias, &h);
  failed_operation = command;
  if (!t) {
    vexaerrno =
        call_unopened_code(call_codes(command == CMD_APPEND ? "vexaAppend" : "vexaUpdate"), vexaerrno);
    return;
  }
  const int32_t recno = table_recno(t);
  // The record bytes are copied before the request is built, so the data sent is the buffer
  // exactly as the script left it.
  const std::string image(table_record_bytes(t), (size_t)table_record_length(t));
  start_request(command);
  local_packet().h.Parm1 = h;
  // Only commands that name a record carry the record number; the handle in Parm1 is always sent.
  if (command_is(command, COMMAND_NAMES_RECORD)) local_packet().h.Recno = recno;
  if (set_request_data(image.data(), (int32_t)image.size()) != 0) {
    vexaerrno = ERR_MEMORY;
    return;
  }
  run_request();
}
void append(char* alias) { write_buffer(alias, CMD_APPEND); }
void update(char* alias) { write_buffer(alias, CMD_UPDATE); }

// vexaCreate: "NAME(C:20:0);AGE(N:3)" fields and "TAG(KEY:FILTER:U:D);..." tags.
bool parse_fields(const std::string& text, std::vector<FieldSpec>* out) {
  // Empty entries are skipped, and an entry with an empty name makes the whole parse fail. For
  // "NAME(C:20:0);AGE(N:3)" this gives NAME C/20/0 and AGE N/3/0. A bare "X" gives type N, length
  // 10 and decimals 0. The type is the upper-cased first letter.
  for (const std::string& entry : split(text, ';')) {
    if (config_trim(entry).empty()) continue;
    size_t paren = entry.find('(');
    std::string name = config_trim(entry.substr(0, paren));
    if (name.empty()) return false;
    std::string inside;
    if (paren != std::string::npos) {
      inside = entry.substr(paren + 1);
      size_t close = inside.rfind(')');
      if (close != std::string::npos) inside.erase(close);
    }
    std::vector<std::string> parts = split(inside, ':');
    FieldSpec f{};
    std::snprintf(f.name, sizeof f.name, "%s", name.c_str());
    std::string type = part(parts, 0), length = part(parts, 1), decimals = part(parts, 2);
    f.type = type.empty() ? 'N' : (char)std::toupper((unsigned char)type[0]);
    f.length = (uint8_t)(length.empty() ? 10 : std::atoi(length.c_str()));
    f.decimals = (uint8_t)(decimals.empty() ? 0 : std::atoi(decimals.c_str()));
    out->push_back(f);
  }
  return true;
}
// Unlike fields, a tag needs its parentheses and a key. A key or filter too long for TagSpec fails
// the parse instead of being cut short. Any nonempty third or fourth part sets unique or
// descending. For example, "BYNAME(UPPER(NAME)::U)" gives the key "UPPER(NAME)", no filter, unique
// set and ascending order. A colon inside the key would split it.
bool parse_tags(const std::string& text, std::vector<TagSpec>* out) {
  for (const std::string& entry : split(text, ';')) {
    if (config_trim(entry).empty()) continue;
    size_t paren = entry.find('(');
    std::string name = config_trim(entry.substr(0, paren));
    if (name.empty() || paren == std::string::npos) return false;
    std::string inside = entry.substr(paren + 1);
    if (!inside.empty() && inside.back() == ')') inside.pop_back();
    std::vector<std::string> parts = split(inside, ':');
    std::string key = part(parts, 0), filter = part(parts, 1);
    if (key.empty() || key.size() >= sizeof(TagSpec::expr) ||
        filter.size() >= sizeof(TagSpec::filter))
      return false;
    TagSpec t{};
    std::snprintf(t.name, sizeof t.name, "%s", name.c_str());
    std::snprintf(t.expr, sizeof t.expr, "%s", key.c_str());
    std::snprintf(t.filter, sizeof t.filter, "%s", filter.c_str());
    t.unique = part(parts, 2).empty() ? 0 : 1;
    t.descending = part(parts, 3).empty() ? 0 : 1;
    out->push_back(t);
  }
  return true;
}
// With no name or blank fields, the function returns with only failed_operation set. A parse
// failure of either list reports ERR_EXPR_PARAM_COUNT.
void create(char* name, char* fields, char* tags) {
  failed_operation = CMD_CREATE;
  if (!name || !fields || config_trim(fields).empty()) return;
  std::vector<FieldSpec> f;
  std::vector<TagSpec> t;
  if (!parse_fields(fields, &f) || (tags && !parse_tags(tags, &t))) {
    vexaerrno = ERR_EXPR_PARAM_COUNT;
    return;
  }
  // A zeroed entry is appended to each list because local_create gets bare pointers and needs an
  // end marker. With null tags, the tag list is just this marker.
  f.push_back(FieldSpec{});
  t.push_back(TagSpec{});
  local_create(name, f.data(), t.data());
}

// Creates an empty file "<dir>/<prefix><pid><random>.cdx" with O_EXCL, so the name can be
// neither predicted nor planted by another user. The engine keeps file names in lower
// case, so the random part is lower case too. The path, or empty.
std::vector<char> create_private_file(const char* dir, const char* prefix) {
  // Each attempt adds 8 characters drawn from the 36 listed here. Only a name clash (EEXIST) leads
  // to another try, up to 100 in all. O_NOFOLLOW refuses a symbolic link planted at the path. The
  // result keeps its terminating NUL, so data() can be passed as a C string.
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = std::string(dir) + "/" + prefix + std::to_string((long)getpid());
    for (int i = 0; i < 8; i++) path += kChars[rd() % (sizeof kChars - 1)];
    path += ".cdx";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return std::vector<char>(path.c_str(), path.c_str() + path.size() + 1);
    }
    if (errno != EEXIST) break;
  }
  return {};
}

// vexaReindex: builds the production index anew in a file of our own (created with
// O_EXCL under an unpredictable name) and has REINDEX swap it in.
void reindex(char* alias) {
  // failed_operation and vexaerrno are set before any check, so an unknown alias leaves vexaerrno
  // to alias_table and the table lookup. The new file gets the tag definitions of the table's
  // first index file.
  failed_operation = OP_REINDEX_BUILD;
  if (!alias) return;
  vexaerrno = 0;
  Table* t = vexa_intrinsics::alias_table(alias);
  if (!t) return;
  IndexFile* production = table_first_index(t);
  if (!production) {
    vexaerrno = ERR_INDEX_FILE;
    return;
  }
  std::vector<char> name = create_private_file(temp_directory(), "temp");
  if (name.empty()) {
    vexaerrno = ERR_OPEN;
    return;
  }
  TagDef* defs = index_tag_defs(production);
  IndexFile* built = defs ? index_create(t, name.data(), defs) : nullptr;
  // The definitions are freed whether or not the build was tried.
  index_tag_defs_free(defs);
  if (!built) {
    int32_t code = engine_get_error(&conn.settings);
    vexaerrno = code ? code : ERR_INDEX_FILE;
    // The local packet is marked as an error reply with the same code, so whatever reads the
    // packet sees this failure just as it would after a refused request.
    local_packet().h.Command = REPLY_ERROR;
    local_packet().h.Parm1 = vexaerrno;
    unlink(name.data());
    return;
  }
  // The built index is closed before REINDEX is asked to swap the file in.
  index_close(built);
  new_index(alias, name.data());
  unlink(name.data());  // gone after a successful swap; removed here after a refusal
}

// ---- positioning ----------------------------------------------------------------------

void go(char* alias, int* recno) {
  // vexaerrno changes only when both the table and the record number are given.
  Table* t = alias ? vexa_intrinsics::alias_table(alias) : nullptr;
  failed_operation = CMD_GOTO;
  if (t && recno) vexaerrno = table_goto(t, *recno);
}
// After the engine's skip, skip_hidden moves past hidden records in the direction of the skip:
// backward when n is negative, forward otherwise (including n = 0).
void skip(char* alias, char* tag, int* n) {
  int h = 0;
  Table* t = alias ? vexa_intrinsics::alias_table(alias, &h) : nullptr;
  failed_operation = CMD_SKIP;
  if (!t || !n) return;
  select_tag(t, tag);
  vexaerrno = table_skip(t, *n);
  if (vexaerrno == 0) vexaerrno = skip_hidden(h, *n < 0 ? -1 : 1);
}
// After TOP, hidden records are skipped forward; after BOTTOM, they are skipped backward.
void top_or_bottom(char* alias, char* tag, bool top) {
  int h = 0;
  Table* t = alias ? vexa_intrinsics::alias_table(alias, &h) : nullptr;
  failed_operation = top ? CMD_TOP : CMD_BOTTOM;
  if (!t) return;
  select_tag(t, tag);
  vexaerrno = top ? table_top(t) : table_bottom(t);
  if (vexaerrno == 0) vexaerrno = skip_hidden(h, top ? 1 : -1);
}
void top(char* alias, char* tag) { top_or_bottom(alias, tag, true); }
void bottom(char* alias, char* tag) { top_or_bottom(alias, tag, false); }

// The key as SEEK through the server reads it (seek_key_text): a character key keeps its
// leading blanks.
int seek_key(Table* t, char* tag, char* key) {
  select_tag(t, tag);
  const std::string k = seek_key_text(table_current_tag(t), key);
  return table_seek(t, k.c_str(), (int32_t)k.size());
}
int seek(char* alias, char* tag, char* key) {
  int h = 0;
  Table* t = alias ? vexa_intrinsics::alias_table(alias, &h) : nullptr;
  if (!t || !key) return 0;
  vexaerrno = 0;
  const int rc = seek_key(t, tag, key);
  // Return codes from 0 to ENG_AFTER count as a positioning. The result is 1 only if skipping
  // hidden records forward then succeeds. Any other code becomes vexaerrno and the result is 0.
  if (rc >= 0 && rc <= ENG_AFTER) {
    vexaerrno = skip_hidden(h, 1);
    return vexaerrno == 0 ? 1 : 0;
  }
  vexaerrno = rc;
  return 0;
}
// This reports whether SEEK would position, then puts back the place saved before the seek. It
// neither skips hidden records nor sets vexaerrno from the seek.
int found(char* alias, char* tag, char* key) {
  Table* t = alias ? vexa_intrinsics::alias_table(alias) : nullptr;
  if (!t || !key) return 0;
  TablePlace place;
  table_save_place(t, &place);
  const int rc = seek_key(t, tag, key);
  table_restore_place(t, place);
  return rc >= 0 && rc <= ENG_AFTER ? 1 : 0;
}
// A missing for-condition ends the call. A null tag, key or while-condition is sent as empty text.
// locate_next always sends an empty key.
void locate(char* alias, char* tag, char* key, char* while_cond, char* for_cond, bool first) {
  failed_operation = first ? CMD_LOCATE_FIRST : CMD_LOCATE_NEXT;
  int h = 0;
  if (!alias || !for_cond || !vexa_intrinsics::alias_table(alias, &h)) return;
  vexaerrno = 0;
  vexaerrno = locate_search(h, tag ? tag : "", key ? key : "", while_cond ? while_cond : "",
                            for_cond, first ? 1 : 0);
}
void locate_first(char* alias, char* tag, char* key, char* while_cond, char* for_cond) {
  locate(alias, tag, key, while_cond, for_cond, true);
}
void locate_next(char* alias, char* tag, char* while_cond, char* for_cond) {
  locate(alias, tag, nullptr, while_cond, for_cond, false);
}
// For an unopened alias the result is -1, and vexaerrno holds the intrinsic's call code.
int reccount(char* alias) {
  Table* t = alias ? vexa_intrinsics::alias_table(alias) : nullptr;
  failed_operation = CMD_RECORD_COUNT;
  if (!t) {
    vexaerrno = call_unopened_code(call_codes("vexaReccount"), vexaerrno);
    return -1;
  }
  return table_reccount(t);
}
// For an unknown alias the result is -1, and vexaerrno is not set here.
int recno(char* alias) {
  Table* t = alias ? vexa_intrinsics::alias_table(alias) : nullptr;
  return t ? table_recno(t) : -1;
}
// An unopened alias gives 0, the same as a record that is not deleted, so only vexaerrno tells the
// two apart.
int deleted(char* alias) {
  Table* t = alias ? vexa_intrinsics::alias_table(alias) : nullptr;
  if (!t) {
    vexaerrno = call_unopened_code(call_codes("vexaDeleted"), vexaerrno);
    return 0;
  }
  return table_deleted(t) ? 1 : 0;
}

using namespace vexa_intrinsics;
// These short type names serve only the two tables below and are undefined after them.
#define S SLANG_STRING_TYPE
#define I SLANG_INT_TYPE
#define D SLANG_DOUBLE_TYPE
#define V SLANG_VOID_TYPE

// In each row the first type is the result and the rest are the arguments. Several names share one
// C function (for example vexaStr and vexaValue). Rows whose functions are not defined in this
// file come from vexa_intrinsics through the using-directive.
const SLang_Intrin_Fun_Type kFunctions[] = {
    MAKE_INTRINSIC_1("vexaServerID", server_id, V, I),
    MAKE_INTRINSIC_1("vexaConnect", connect, I, S),
    MAKE_INTRINSIC_0("vexaUserName", user_name, S),
    MAKE_INTRINSIC_1("vexaReccount", reccount, I, S),
    MAKE_INTRINSIC_1("vexaRecno", recno, I, S),
    MAKE_INTRINSIC_0("vexaKillServer", kill_server, V),
    MAKE_INTRINSIC_0("vexaShutDown", shut_down, V),
    MAKE_INTRINSIC_0("vexaQuit", shut_down, V),
    MAKE_INTRINSIC_2("vexaNewIndex", new_index, V, S, S),
    MAKE_INTRINSIC_1("vexaReindex", reindex, V, S),
    MAKE_INTRINSIC_3("vexaCreate", create, V, S, S, S),
    MAKE_INTRINSIC_3("vexaInsert", insert, V, S, S, S),
    MAKE_INTRINSIC_3("vexaModify", modify, V, S, S, S),
    MAKE_INTRINSIC_1("vexaOpen", open_normal, I, S),
    MAKE_INTRINSIC_1("vexaOpenExclu", open_exclusive, I, S),
    MAKE_INTRINSIC_1("vexaOpenTTS", open_flushing, I, S),
    MAKE_INTRINSIC_1("vexaOpenRO", open_read_only, I, S),
    MAKE_INTRINSIC_3("vexaFound", found, I, S, S, S),
    MAKE_INTRINSIC_0("vexaBegin", begin, V),
    MAKE_INTRINSIC_0("vexaAbort", abort_, V),
    MAKE_INTRINSIC_0("vexaCommit", commit, V),
    MAKE_INTRINSIC_1("vexaClose", close_alias, V, S),
    MAKE_INTRINSIC_2("vexaCall", call, V, S, S),
    MAKE_INTRINSIC_1("vexaRegisterEvent", register_event, V, S),
    MAKE_INTRINSIC_2("vexaRaiseEvent", raise_event, V, S, S),
    MAKE_INTRINSIC_0("vexaCloseAll", close_all, V),
    MAKE_INTRINSIC_2("vexaGo", go, V, S, I),
    MAKE_INTRINSIC_3("vexaSkip", skip, V, S, S, I),
    MAKE_INTRINSIC_2("vexaTop", top, V, S, S),
    MAKE_INTRINSIC_2("vexaBottom", bottom, V, S, S),
    MAKE_INTRINSIC_1("vexaDelete", delete_record, V, S),
    MAKE_INTRINSIC_1("vexaDeleted", deleted, I, S),
    MAKE_INTRINSIC_1("vexaRecall", recall_record, V, S),
    MAKE_INTRINSIC_1("vexaAppend", append, V, S),
    MAKE_INTRINSIC_1("vexaUpdate", update, V, S),
    MAKE_INTRINSIC_2("vexaRawAppend", raw_append, V, S, S),
    MAKE_INTRINSIC_2("vexaRawUpdate", raw_update, V, S, S),
    MAKE_INTRINSIC_3("vexaReplace", replace, V, S, S, S),
    MAKE_INTRINSIC_3("vexaReplaceLong", replace_long, V, S, S, I),
    MAKE_INTRINSIC_3("vexaReplaceDouble", replace_double, V, S, S, D),
    MAKE_INTRINSIC_3("vexaSeek", seek, I, S, S, S),
    MAKE_INTRINSIC_2("vexaEmpty", empty, I, S, S),
    MAKE_INTRINSIC_2("vexaLong", long_value, I, S, S),
    MAKE_INTRINSIC_2("vexaLongValue", long_value, I, S, S),
    MAKE_INTRINSIC_2("vexaStr", str_value, S, S, S),
    MAKE_INTRINSIC_2("vexaValue", str_value, S, S, S),
    MAKE_INTRINSIC_2("vexaDouble", double_value, D, S, S),
    MAKE_INTRINSIC_2("vexaDoubleValue", double_value, D, S, S),
    MAKE_INTRINSIC_1("vexaBlank", blank, V, S),
    MAKE_INTRINSIC_1("vexaRecord2Result", record_to_result, V, S),
    MAKE_INTRINSIC_1("vexaStr2Result", str_to_result, V, S),
    MAKE_INTRINSIC_4("vexaData2Result", data_to_result, V, S, I, S, I),
    MAKE_INTRINSIC_1("vexaDrop", drop, V, S),
    MAKE_INTRINSIC_2("vexaCreateAliasDef", create_alias_def, V, S, S),
    MAKE_INTRINSIC_2("vexaExchange", exchange, V, S, S),
    MAKE_INTRINSIC_2("vexaSetOnOff", set_on_off, V, I, I),
    MAKE_INTRINSIC_1("vexaGetFieldList", get_field_list, S, S),
    MAKE_INTRINSIC_5("vexaLocateFirst", locate_first, V, S, S, S, S, S),
    MAKE_INTRINSIC_4("vexaLocate", locate_next, V, S, S, S, S),
    MAKE_INTRINSIC_3("vexaCopyTable", copy_table, V, S, S, S),
    MAKE_INTRINSIC_0("vexaClearResult", clear_result, V),
    MAKE_INTRINSIC_0("vexaFetchResult", fetch_result, I),
    MAKE_INTRINSIC_0("vexaResult2Record", result_to_record, V),
    MAKE_INTRINSIC_0("vexaResultCount", result_count_, I),
    MAKE_INTRINSIC_2("vexaSetRecordContents", set_record_contents, V, S, S),
    MAKE_INTRINSIC_1("vexaGetRecordContents", get_record_contents, S, S),
    MAKE_INTRINSIC_2("vexaSetFilter", set_filter, V, S, S),
};

// The last field is the read-only flag. vexaParamStr and vexaResultData point at the text's
// pointer, so a later set_param_str or set_result_data is seen without registering again.
const SLang_Intrin_Var_Type kVariables[] = {
    MAKE_VARIABLE("vexaerrno", &vexaerrno, I, 1),
    MAKE_VARIABLE("last_errno", &conn.settings.last_errno, I, 1),
    MAKE_VARIABLE("vexaParamStr", &param_str.pointer, S, 1),
    MAKE_VARIABLE("vexaResultRecno", &vexa_result_recno, I, 0),
    MAKE_VARIABLE("vexaResultLen", &vexa_result_len, I, 1),
    MAKE_VARIABLE("vexaResultData", &result_data.pointer, S, 1),
};

#undef S
#undef I
#undef D
#undef V

}  // namespace

// These make the file's own new_index and reindex reachable from other files under the namespace's
// names.
void vexa_intrinsics::new_index(char* alias, char* file) { ::new_index(alias, file); }
void vexa_intrinsics::reindex(char* alias) { ::reindex(alias); }

// Every table intrinsic starts here, and so from a clear engine error: the engine's error
// is sticky, and one left by a call that failed before (a GOTO past the last record) would
// make every later engine call on the connection fail at once. vexaerrno is each
// intrinsic's own to reset or keep (vexaStr of an unknown field keeps it).
Table* vexa_intrinsics::alias_table(const char* alias, int* handle) {
  engine_set_error(&conn.settings, 0);
  return local_table(alias, handle);
}

// The shared rows are appended after this file's own rows, and an empty shared list counts as a
// failure. done is set only once every step has succeeded, so a failed call can be tried again.
// vexaResultTable is defined separately, not as an intrinsic variable.
int register_vexa_intrinsics() {
  static bool done = false;
  if (done) return 0;
  std::vector<SLang_Intrin_Fun_Type> functions(std::begin(kFunctions), std::end(kFunctions));
  const std::vector<SLang_Intrin_Fun_Type> shared = shared_rows(&kSharedRowHooks, SHARED_ALL_ROWS);
  if (shared.empty()) return -1;
  functions.insert(functions.end(), shared.begin(), shared.end());
  std::vector<SLang_Intrin_Var_Type> variables(std::begin(kVariables), std::end(kVariables));
  if (register_intrinsic_table(std::move(functions), std::move(variables), "vexa") != 0) return -1;
  if (define_result_table_variable() != 0) return -1;
  done = true;
  return 0;
}

void set_result_table(const char* name) { set_result_table_variable(name); }

std::string result_table() { return result_table_variable(); }

// Exactly `length` bytes of the text are taken.
void set_param_str(const char* text, size_t length) { script_text_set(&param_str, text, length); }

// A null value or a length of 0 or below gives an empty text. For example, a length of -1 stores
// nothing.
void set_result_data(const char* value, int32_t length) {
  script_text_set(&result_data, value, value && length > 0 ? (size_t)length : 0);
}
