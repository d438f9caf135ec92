// The rows of vexacgi's "vexa_cgi" table.
#include "cgi/vexacgi_rows.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/cgi_intrinsics.h"
#include "cgi/cgi_log.h"
#include "cgi/cgi_request.h"
#include "client/vexa.h"
#include "intrinsics/call_codes.h"
#include "intrinsics/shared_rows.h"
#include "util/codepage.h"
#include "util/field_type.h"
#include "util/vexaerr.h"
#include "util/words.h"

namespace {

// Values this file stores in vexa_procedure itself; main hands &vexa_procedure to the log hooks as
// the last command, so a crash report after these rows names these operations.
constexpr int32_t PROC_EMPTY = OP_LONG;
constexpr int32_t PROC_TO_RESULT = OP_RECORD_TO_RESULT;
constexpr int32_t PROC_FROM_RESULT = OP_RESULT_TO_RECORD;
constexpr int32_t PROC_GET_CONTENTS = OP_RECORD_CONTENTS;
// Result item names are cut to this many characters in append_item: an alias "customer_invoices"
// (17 characters) is kept as "customer_invoic".
constexpr size_t NAME_LENGTH = 15;
// get_field_list stops before the first name that would make the list longer than this.
constexpr size_t FIELD_LIST_LENGTH = 1023;

// The gateway connection that every row passes to the client library; 0 means not connected.
// connect stores a positive vexaConnect result here, and end_gateway_connection resets it to 0.
int socket_ = 0;
// Registered as the script variable last_errno; each Row destructor refreshes it from
// vexaLastErrno.
int32_t last_errno_mirror = 0;

// Texts returned to the interpreter are copied by it; this holds them until then.
std::string text_result;

// Read-only script texts (nothing in vexacgi sets vexaParamStr).
ScriptText result_data, param_str;
// Set by fetch_result from the fetched item; result_to_record reads it to choose the record to go
// to.
int vexa_result_recno = 0;
// Kept equal to the byte length of vexaResultData by set_result_data.
int vexa_result_len = 0;

// The gateway's own copy of the result list: items appended by the script and those that
// vexaCall brought back. Its texts never point into freed items.
struct Item {
  // Alias or script-given name, at most NAME_LENGTH characters.
  std::string name;
  // Record number of the item; 0 for texts added with vexaStr2Result.
  int32_t recno;
  // Raw bytes; may hold zero bytes, since it is built with an explicit length.
  std::string data;
};
// Replaced by each vexaCall, emptied by vexaClearResult, and appended to by the *2Result rows.
std::vector<Item> results;
// Index of the next item fetch_result hands out; reset to 0 whenever results is cleared.
size_t next_item = 0;

// The row running now, by its S-Lang name: its line of call_codes.h decides what a failure
// to open its alias or an unknown field leaves in vexaerrno.
const char* current_call = nullptr;

// Every row: names itself for the crash report (null: leaves the name; `call` names the
// row for its codes when the report keeps another name) and afterwards mirrors the
// library's last_errno into the script variable.
struct Row {
  // With both arguments null, current_call becomes null, and table_of and field_of then look up
  // call_codes(nullptr). seek, for example, passes "vexaFound" for the report and "vexaSeek" for
  // the codes.
  explicit Row(const char* name, const char* call = nullptr) {
    if (name) cgi_set_current_function(name);
    current_call = call ? call : name;
  }
  // Runs on every way out of a row, early returns included, so last_errno always shows the
  // library's state after the row.
  ~Row() { last_errno_mirror = vexaLastErrno(); }
};

// Null becomes the empty text, so library calls that return null reach the script as "".
std::string str(const char* s) { return s ? s : ""; }
// Each call overwrites text_result, so only the pointer from the latest give stays valid.
char* give(const std::string& s) {
  text_result = s;
  return text_result.data();
}

// The handle of an alias on the gateway connection, opened in mode 0 when needed; null
// with the code that the running row's line of call_codes.h gives a refused open.
ClientTable* table_of(const char* alias) {
  // A null or empty alias is never looked up; the running row's line decides the code, with
  // ERR_PARAMETER passed where a refused open passes the library's own vexa_errno.
  if (!alias || !*alias) {
    vexa_errno = call_unopened_code(call_codes(current_call), ERR_PARAMETER);
    return nullptr;
  }
  ClientTable* t = vexaTableByName(alias);
  // A handle found by name is reused only when it belongs to the current connection; one left from
  // another socket leads to a fresh open in mode 0.
  if (t && t->socket == socket_) return t;
  t = vexaOpen(socket_, alias, 0);
  if (!t) vexa_errno = call_unopened_code(call_codes(current_call), vexa_errno);
  return t;
}

// The field of a row's table, or null with the code its line gives an unknown field
// (`before`: vexaerrno when the row began).
ClientField* field_of(ClientTable* t, const char* field, int32_t before) {
  // With no table, vexa_errno is left as table_of set it; only a missing field of an opened table
  // sets a code here.
  ClientField* f = t && field ? vexaField(t, field) : nullptr;
  if (t && !f) vexa_errno = call_unknown_field_code(call_codes(current_call), before);
  return f;
}

// Copies the bytes into the script text and keeps vexaResultLen in step.
void set_result_data(const std::string& data) {
  script_text_set(&result_data, data.data(), data.size());
  vexa_result_len = (int)data.size();
}
// Used before each fetch, so a fetch past the end leaves empty name, data and a zero recno.
void clear_result_variables() {
  set_result_data("");
  vexa_result_recno = 0;
  set_result_table_variable("");
}

// A failed allocation drops the item and sets ERR_MEMORY instead of letting the exception reach
// the interpreter.
void append_item(const std::string& name, int32_t recno, std::string data) {
  try {
    results.push_back(Item{name.substr(0, NAME_LENGTH), recno, std::move(data)});
  } catch (const std::bad_alloc&) {
    vexa_errno = ERR_MEMORY;
  }
}

// ---- CGI rows that differ -------------------------------------------------------------------

void set_port(int port) { vexaPort(port); }
// The access entry is checked against the web client's user, host and address.
int check_remote(const char* entry) {
  return CheckAccess(entry, cgi_remote_user, cgi_remote_host, cgi_remote_addr);
}
// Opens the alias when needed; names are appended without clearing the vector first.
bool field_names(const char* alias, std::vector<std::string>* names) {
  ClientTable* t = table_of(alias);
  if (!t) return false;
  for (int32_t i = 0; i < t->nfields; i++) names->push_back(t->fields[i].name);
  return true;
}
// Logs out, then ends the process with status 1.
void shutdown_gateway() {
  end_gateway_connection();
  std::exit(1);
}

// Any event whose name contains "shutdown", such as "server_shutdown", ends the process at once;
// _Exit skips atexit handlers, so stdout is flushed first to keep output already written.
void shutdown_event_handler(const char* name, const char*) {
  if (name && std::strstr(name, "shutdown")) {
    std::fflush(stdout);
    std::_Exit(1);
  }
}

// ---- vexacgi's side of the shared rows --------------------------------------------------------

// A shared row names itself for the crash report; it calls nothing of the client library,
// so last_errno stays as the last row left it.
void row_entered(const char* name, int32_t) {
  // The second argument is ignored.
  if (name) cgi_set_current_function(name);
}
void log_text(const char* text) { cgi_log_write(text); }
// The kept picture becomes the client library's date format (vexaStr of date fields).
void date_picture_set(const char* picture) { vexaSetDateFormat(picture); }
// Handed to shared_rows when the table is registered.
const SharedRowHooks kSharedRowHooks = {row_entered, log_text, date_picture_set};

// ---- connection -------------------------------------------------------------------------------

char* user_name(char* name) {
  // A null name leaves the crash report on the previous function.
  Row r(nullptr);
  return give(str(vexaUserName(name)));
}
char* password(char* text, int* crypted) {
  Row r("vexaPassword");
  // A missing crypted flag is passed as 0.
  return give(str(vexaPassword(text, crypted ? *crypted : 0)));
}
int connect(char* host) {
  Row r(nullptr);
  // An empty host is passed as null. A zero or negative result is kept as 0, so the script sees 0
  // on failure.
  int s = vexaConnect(host && *host ? host : nullptr);
  socket_ = s > 0 ? s : 0;
  // The crash handler and the event handler are installed whether or not the connection succeeded.
  cgi_install_crash_handler();
  vexaEventHandler(shutdown_event_handler);
  return socket_;
}
// Takes the script's integer and does nothing with it.
void server_id(int*) {}

// ---- opening and whole-connection calls ------------------------------------------------------

int open_mode(char* alias, int mode) {
  // Unlike table_of, an empty alias gets ERR_PARAMETER directly, not through call_codes.
  Row r(nullptr);
  if (!alias || !*alias) {
    vexa_errno = ERR_PARAMETER;
    return 0;
  }
  ClientTable* t = vexaTableByName(alias);
  // An alias already open on this connection reports 1 without reopening, so the requested mode is
  // not applied to it.
  if (t && t->socket == socket_) return 1;
  return vexaOpen(socket_, alias, mode) ? 1 : 0;
}
int open_normal(char* a) { return open_mode(a, 0); }
int open_read_only(char* a) { return open_mode(a, OPEN_READ_ONLY); }
int open_exclusive(char* a) { return open_mode(a, OPEN_EXCLUSIVE); }
int open_flushing(char* a) { return open_mode(a, OPEN_FLUSH_EACH_WRITE); }

void begin() {
  Row r("vexaBegin");
  vexaBegin(socket_);
}
void abort_() {
  Row r("vexaAbort");
  vexaAbort(socket_);
}
void commit() {
  Row r("vexaCommit");
  vexaCommit(socket_);
}
void close_all() {
  Row r(nullptr);
  vexaCloseall(socket_);
}
// Any items the script appended before the call are dropped: the local list is rebuilt from what
// the library's result list holds afterwards.
void call(char* procedure, char* data) {
  Row row("vexaCall");
  if (!procedure) return;
  vexaCall(socket_, procedure, data, nullptr);
  // Saved before fetching and clearing the library's list, and put back afterwards, so the script
  // sees vexaerrno as vexaCall left it.
  const int32_t saved = vexa_errno;
  results.clear();
  next_item = 0;
  while (ResultItem* it = vexaFetchResult())
    append_item(it->name, it->recno, std::string(it->value ? it->value : "", (size_t)it->length));
  vexaClearResult();
  vexa_errno = saved;
}
void drop(char* alias) {
  Row r("vexaDrop");
  if (alias) vexaDrop(socket_, alias);
}
void exchange(char* a, char* b) {
  Row r("vexaExchange");
  if (a && b) vexaExchange(socket_, a, b);
}
void create_alias_def(char* alias, char* definition) {
  Row r("vexaCreateAlias");
  if (alias && definition) vexaCreateAliasDef(socket_, alias, definition);
}
void register_event(char* name) {
  Row r("vexaRegisterEvent");
  if (name) vexaRegisterEvent(socket_, name);
}
void raise_event(char* name, char* data) {
  Row r("vexaRaiseEvent");
  if (name) vexaRaiseEvent(socket_, name, data);
}
void set_on_off(int* option, int* on) {
  Row r("vexaSetOnOff");
  vexaSetOnOff(socket_, option ? *option : 0, on ? *on : 0);
}
void insert(char* alias, char* names, char* values) {
  Row r("vexaInsert");
  if (alias && names && values) vexaInsert(socket_, alias, names, values);
}
void modify(char* alias, char* names, char* values) {
  Row r("vexaUpdate");
  if (alias && names && values) vexaModify(socket_, alias, names, values);
}
void create(char* name, char* fields, char* tags) {
  Row r("vexaCreate");
  // An empty tag list is passed as null.
  if (name && fields) vexaCreateDBF(socket_, name, fields, tags && *tags ? tags : nullptr);
}

// ---- by-alias record calls ----------------------------------------------------------------------

void go(char* alias, int* recno) {
  Row r("vexaGo");
  // A missing record number is passed as 0.
  if (ClientTable* t = table_of(alias)) vexaGo(t, recno ? *recno : 0);
}
void skip(char* alias, char* tag, int* count) {
  Row r("vexaSkip");
  if (ClientTable* t = table_of(alias)) {
    // A null tag leaves the table's current tag; a non-null one, even empty, is set.
    if (tag) vexaSetTag(t, tag);
    // A missing count skips one record forward.
    vexaSkip(t, count ? *count : 1);
  }
}
void top(char* alias, char* tag) {
  Row r("vexaTop");
  if (ClientTable* t = table_of(alias)) {
    if (tag) vexaSetTag(t, tag);
    vexaTop(t);
  }
}
void bottom(char* alias, char* tag) {
  Row r("vexaBottom");
  if (ClientTable* t = table_of(alias)) {
    if (tag) vexaSetTag(t, tag);
    vexaBottom(t);
  }
}
void delete_record(char* alias) {
  Row r("vexaDelete");
  if (ClientTable* t = table_of(alias)) vexaDelete(t);
}
void recall(char* alias) {
  Row r("vexaRecall");
  // Recalls the record the handle is on now.
  if (ClientTable* t = table_of(alias)) vexaRecall(t, t->recno);
}
void append(char* alias) {
  Row r("vexaAppend");
  if (ClientTable* t = table_of(alias)) vexaAppend(t);
}
void update(char* alias) {
  Row r("vexaUpdate");
  if (ClientTable* t = table_of(alias)) vexaUpdate(t);
}
void blank(char* alias) {
  Row r("vexaBlank");
  if (ClientTable* t = table_of(alias)) vexaBlank(t);
}
void set_filter(char* alias, char* expression) {
  Row r("vexaSetFilter");
  // A null expression is passed as an empty text.
  if (ClientTable* t = table_of(alias)) vexaSetFilter(t, expression ? expression : "");
}
int reccount(char* alias) {
  Row r("vexaReccount");
  ClientTable* t = table_of(alias);
  // -1 tells an alias that cannot be opened from a table with no records.
  return t ? vexaReccount(t) : -1;
}
int recno(char* alias) {
  Row r("vexaRecno");
  ClientTable* t = table_of(alias);
  return t ? vexaRecno(t) : -1;
}
int deleted(char* alias) {
  Row r("vexaDeleted");
  ClientTable* t = table_of(alias);
  // 0 here also covers an alias that could not be opened; vexaerrno tells the two apart.
  return t ? vexaDeleted(t) : 0;
}
int seek(char* alias, char* tag, char* key) {
  Row r("vexaFound", "vexaSeek");
  ClientTable* t = table_of(alias);
  if (!t || !key) return 0;
  // Unlike skip and top, a null tag is set as an empty text instead of leaving the current tag.
  vexaSetTag(t, tag ? tag : "");
  return vexaSeek(t, key);
}
void locate_first(char* alias, char* tag, char* a, char* b, char* c) {
  Row r("vexaLocateFirst");
  ClientTable* t = table_of(alias);
  if (!t) return;
  // Only a non-empty tag is set, so an empty text keeps the current tag here.
  if (tag && *tag) vexaSetTag(t, tag);
  vexaLocateFirst(t, a, b, c);
}
void locate(char* alias, char* tag, char* a, char* b) {
  Row r("vexaLocate");
  ClientTable* t = table_of(alias);
  if (!t) return;
  if (tag && *tag) vexaSetTag(t, tag);
  vexaLocate(t, a, b);
}

// ---- fields ----------------------------------------------------------------------------------

// A value read leaves vexaerrno as it was (call_codes.h): only an alias that cannot be
// opened sets it.
char* str_value(char* alias, char* field) {
  Row r("vexaStr");
  // Passed to field_of as the code in force when the row began, and restored after the read, so a
  // successful read leaves vexaerrno unchanged.
  const int32_t kept = vexa_errno;
  ClientTable* t = table_of(alias);
  if (!t || !field) return give("");
  if (!field_of(t, field, kept)) return give("");
  // Read by alias and field name, after the field was checked on the handle.
  const std::string value = str(vexaValue(alias, field));
  vexa_errno = kept;
  return give(value);
}
int long_value(char* alias, char* field) {
  Row r("vexaLong");
  const int32_t kept = vexa_errno;
  ClientTable* t = table_of(alias);
  if (!t || !field || !field_of(t, field, kept)) return 0;
  const int32_t value = vexaLongValue(alias, field);
  vexa_errno = kept;
  return value;
}
double double_value(char* alias, char* field) {
  Row r("vexaDouble");
  const int32_t kept = vexa_errno;
  ClientTable* t = table_of(alias);
  if (!t || !field || !field_of(t, field, kept)) return 0.0;
  const double value = vexaDoubleValue(alias, field);
  vexa_errno = kept;
  return value;
}
void replace(char* alias, char* field, char* text) {
  Row r("vexaReplace");
  ClientTable* t = table_of(alias);
  // 0 is passed as the earlier code, unlike the reads, which pass the kept vexaerrno.
  if (t && field && text && field_of(t, field, 0)) vexaReplace(alias, field, text);
}
void replace_long(char* alias, char* field, int* value) {
  Row r("vexaReplaceLong");
  ClientTable* t = table_of(alias);
  if (t && field && value && field_of(t, field, 0)) vexaReplaceLong(alias, field, *value);
}
void replace_double(char* alias, char* field, double* value) {
  Row r("vexaReplaceDouble");
  ClientTable* t = table_of(alias);
  if (t && field && value && field_of(t, field, 0)) vexaReplaceDouble(alias, field, *value);
}
int empty(char* alias, char* field) {
  // The crash report keeps its previous name while the codes follow vexaEmpty's line.
  Row r(nullptr, "vexaEmpty");
  vexa_procedure = PROC_EMPTY;
  const int32_t kept = vexa_errno;
  ClientTable* t = table_of(alias);
  // An alias that cannot be opened or a null field gives 0 (not empty).
  if (!t || !field) return 0;
  const ClientField* f = field_of(t, field, kept);
  // An unknown field counts as empty, returning 1 with the field's code set.
  if (!f) return 1;
  const int kind = field_type_value_kind(f->type);
  if (kind == FIELD_VALUE_TEXT || kind == FIELD_VALUE_DATE) {
    std::string v = str(vexaStr(f));
    // Text and date fields count as empty when trim leaves nothing.
    return *trim(v.data()) == '\0' ? 1 : 0;
  }
  // 'N' fields with no decimals are compared as longs, others as doubles; any other type is never
  // empty.
  if (f->type == 'N') return f->decimals == 0 ? (vexaLong(f) == 0) : (vexaDouble(f) == 0.0);
  return 0;
}
char* get_field_list(char* alias) {
  Row r("vexaGetFieldsList");
  ClientTable* t = table_of(alias);
  if (!t) return give("");
  std::string out;
  for (int32_t i = 0; i < t->nfields; i++) {
    std::string name = t->fields[i].name;
    // The comma is counted before the name: with out "id,name" (7), "city" needs 7+1+4 = 12. The
    // first name that does not fit ends the list, and later names are dropped even if shorter.
    if (out.size() + (i ? 1 : 0) + name.size() > FIELD_LIST_LENGTH) break;
    if (i) out += ",";
    out += name;
  }
  // Names reach the script in lower case.
  vexalower(out.data());
  return give(out);
}

// ---- the result list ------------------------------------------------------------------------

void record_to_result(char* alias) {
  Row r(nullptr, "vexaRecord2Result");
  vexa_procedure = PROC_TO_RESULT;
  ClientTable* t = table_of(alias);
  if (!t) return;
  vexa_procedure = PROC_TO_RESULT;
  // Copies the whole record buffer, reclen bytes, under the alias and the record number the handle
  // is on.
  append_item(alias, t->recno, std::string(t->record, (size_t)t->reclen));
}
void str_to_result(char* text) {
  Row r(nullptr);
  vexa_procedure = PROC_TO_RESULT;
  // An empty or null text adds nothing; an added text has an empty name and record number 0.
  if (text && *text) append_item("", 0, text);
}
void data_to_result(char* name, int* recno, char* data, int* length) {
  Row r(nullptr);
  vexa_procedure = PROC_TO_RESULT;
  // A null text, missing length or length of 0 or less adds nothing. For data "abc" with length
  // 10, strnlen gives 3, so 3 bytes are stored.
  if (!data || !length || *length <= 0) return;
  // Never more than the text holds.
  size_t n = strnlen(data, (size_t)*length);
  append_item(str(name), recno ? *recno : 0, std::string(data, n));
}
// Empties both the local list and the library's, and blanks the result variables.
void clear_result() {
  Row r(nullptr);
  results.clear();
  next_item = 0;
  vexaClearResult();
  clear_result_variables();
}
int fetch_result() {
  Row r(nullptr);
  clear_result_variables();
  // -1 once every item was handed out; the variables were already blanked. Items stay in the list,
  // so result_count still counts the fetched ones.
  if (next_item >= results.size()) return -1;
  const Item& it = results[next_item++];
  set_result_table_variable(it.name.c_str());
  vexa_result_recno = it.recno;
  set_result_data(it.data);
  return 0;
}
int result_count() {
  Row r(nullptr);
  return (int)results.size();
}
void result_to_record() {
  Row r(nullptr);
  // The name set by the last fetch decides the table; with none, nothing happens.
  const std::string alias = result_table_variable();
  if (alias.empty()) return;
  ClientTable* t = table_of(alias.c_str());
  if (!t) return;
  vexa_procedure = PROC_FROM_RESULT;
  // A failed move stops the copy only when it left a nonzero vexaerrno.
  if (vexaGo(t, vexa_result_recno) != 0 && vexa_errno != 0) return;
  // Data shorter than the record sets ERR_INFO and leaves the record unchanged.
  if (result_data.text.size() < (size_t)t->reclen) {
    vexa_errno = ERR_INFO;
    return;
  }
  // Exactly reclen bytes are copied, so longer data is cut. Unlike set_record_contents, changed is
  // not set.
  std::memcpy(t->record, result_data.text.data(), (size_t)t->reclen);
}
void set_record_contents(char* alias, char* data) {
  Row r(nullptr);
  ClientTable* t = table_of(alias);
  if (!t || !data) return;
  vexa_procedure = PROC_FROM_RESULT;
  // strlen measures the text, so data with a zero byte before reclen counts as too short.
  if (std::strlen(data) < (size_t)t->reclen) {
    vexa_errno = ERR_INFO;
    return;
  }
  std::memcpy(t->record, data, (size_t)t->reclen);
  // Marks the record buffer as changed.
  t->changed = 1;
}
char* get_record_contents(char* alias) {
  Row r(nullptr);
  ClientTable* t = table_of(alias);
  if (!t) return give("");
  vexa_procedure = PROC_GET_CONTENTS;
  // The text ends at the first zero byte in the record, or at reclen.
  return give(std::string(t->record, strnlen(t->record, (size_t)t->reclen)));
}

}  // namespace

// After the first call socket_ is 0, so a second call does not log out again.
void end_gateway_connection() {
  if (socket_ > 0) vexaShutdown(socket_);
  socket_ = 0;
}

#define S SLANG_STRING_TYPE
#define I SLANG_INT_TYPE
#define D SLANG_DOUBLE_TYPE
#define V SLANG_VOID_TYPE
// Fills the gateway hooks, builds the function and variable rows, and registers them as
// "vexa_cgi"; returns 0 or -1.
int register_vexacgi_rows() {
  cgi_gateway.program = "vexacgi";
  cgi_gateway.field_names = field_names;
  cgi_gateway.check_remote = check_remote;
  cgi_gateway.shutdown = shutdown_gateway;
  cgi_gateway.port = set_port;

  std::vector<SLang_Intrin_Fun_Type> gateway_rows = cgi_function_rows();
  // Returns a copy of the generic CGI row with that name, or the first generic row when no name
  // matches.
  auto cgi_row = [&](const char* name) {
    for (const auto& row : gateway_rows)
      if (std::strcmp(row.name, name) == 0) return row;
    return gateway_rows.front();
  };
  std::vector<SLang_Intrin_Fun_Type> rows = {
      cgi_row("vexaIncCount"),
      cgi_row("vexaPort"),
      cgi_row("vexaCheckRemote"),
      MAKE_INTRINSIC_1("vexaUserName", user_name, S, S),
      MAKE_INTRINSIC_2("vexaPassword", password, S, S, I),
      MAKE_INTRINSIC_1("vexaConnect", connect, I, S),
      MAKE_INTRINSIC_1("vexaReccount", reccount, I, S),
      MAKE_INTRINSIC_1("vexaRecno", recno, I, S),
      MAKE_INTRINSIC_3("vexaCreate", create, V, S, S, S),
      MAKE_INTRINSIC_2("vexaSetOnOff", set_on_off, V, I, I),
      MAKE_INTRINSIC_3("vexaInsert", insert, V, S, S, S),
      MAKE_INTRINSIC_3("vexaModify", modify, V, S, S, S),
      MAKE_INTRINSIC_1("vexaOpen", open_normal, I, S),
      MAKE_INTRINSIC_1("vexaOpenExclu", open_exclusive, I, S),
      MAKE_INTRINSIC_1("vexaOpenTTS", open_flushing, I, S),
      MAKE_INTRINSIC_1("vexaOpenRO", open_read_only, I, S),
      MAKE_INTRINSIC_0("vexaBegin", begin, V),
      MAKE_INTRINSIC_0("vexaAbort", abort_, V),
      MAKE_INTRINSIC_0("vexaCommit", commit, V),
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
      MAKE_INTRINSIC_1("vexaRecall", recall, V, S),
      MAKE_INTRINSIC_1("vexaAppend", append, V, S),
      MAKE_INTRINSIC_1("vexaUpdate", update, V, S),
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
      MAKE_INTRINSIC_1("vexaDrop", drop, V, S),
      MAKE_INTRINSIC_2("vexaCreateAliasDef", create_alias_def, V, S, S),
      MAKE_INTRINSIC_2("vexaExchange", exchange, V, S, S),
      MAKE_INTRINSIC_5("vexaLocateFirst", locate_first, V, S, S, S, S, S),
      MAKE_INTRINSIC_4("vexaLocate", locate, V, S, S, S, S),
      MAKE_INTRINSIC_1("vexaGetFieldList", get_field_list, S, S),
      MAKE_INTRINSIC_1("vexaServerID", server_id, V, I),
      MAKE_INTRINSIC_2("vexaSetFilter", set_filter, V, S, S),
      MAKE_INTRINSIC_1("vexaRecord2Result", record_to_result, V, S),
      MAKE_INTRINSIC_1("vexaStr2Result", str_to_result, V, S),
      MAKE_INTRINSIC_4("vexaData2Result", data_to_result, V, S, I, S, I),
      MAKE_INTRINSIC_0("vexaClearResult", clear_result, V),
      MAKE_INTRINSIC_0("vexaFetchResult", fetch_result, I),
      MAKE_INTRINSIC_0("vexaResult2Record", result_to_record, V),
      MAKE_INTRINSIC_0("vexaResultCount", result_count, I),
      MAKE_INTRINSIC_2("vexaSetRecordContents", set_record_contents, V, S, S),
      MAKE_INTRINSIC_1("vexaGetRecordContents", get_record_contents, S, S),
  };
  // The generic CGI rows that vexacgi takes as they are come after its own rows.
  for (const char* name :
       {"vexaGetCGIValue", "vexaPuts", "vexaShutdown", "vexaRemoveHTMLValue", "vexaAddHTMLValue",
        "vexaReplaceHTMLValue", "vexaGetHTMLValue", "vexaConstructValues", "vexaWhatProgram"})
    rows.push_back(cgi_row(name));
  // Texts, dates, error texts and the log line: the shared rows (vexacgi has no vexadtol).
  const std::vector<SLang_Intrin_Fun_Type> table_free =
      shared_rows(&kSharedRowHooks, SHARED_TEXT_ROWS | SHARED_DATE_ROWS | SHARED_MESSAGE_ROWS);
  // No shared rows means registration fails with -1.
  if (table_free.empty()) return -1;
  rows.insert(rows.end(), table_free.begin(), table_free.end());

  // The generic CGI variables come first, then vexacgi's own.
  std::vector<SLang_Intrin_Var_Type> vars = cgi_variable_rows();
  vars.push_back(MAKE_VARIABLE("vexaerrno", &vexa_errno, I, 1));
  vars.push_back(MAKE_VARIABLE("last_errno", &last_errno_mirror, I, 1));
  vars.push_back(MAKE_VARIABLE("vexaParamStr", &param_str.pointer, S, 1));
  vars.push_back(MAKE_VARIABLE("vexaResultRecno", &vexa_result_recno, I, 0));
  vars.push_back(MAKE_VARIABLE("vexaResultLen", &vexa_result_len, I, 1));
  vars.push_back(MAKE_VARIABLE("vexaResultData", &result_data.pointer, S, 1));
  if (register_intrinsic_table(std::move(rows), std::move(vars), "vexa_cgi") != 0) return -1;
  // Defined only after the table registered; its result is the function's result.
  return define_result_table_variable();
}
#undef S
#undef I
#undef D
#undef V
