// The "vexa" intrinsics that work on the record buffer of an alias's table in the
// connection's own process (fields, whole records, copying a table) and on the procedure
// result list. Assigning a field changes only the buffer; the
// record reaches the file through vexaAppend/vexaUpdate (through the dispatcher) or the
// raw calls (engine only: no rules, no journal, no shared lock entry).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "intrinsics/call_codes.h"
#include "util/date.h"
#include "engine/expr.h"
#include "engine/field.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/local_requests.h"
#include "server/session/tts_checkpoint.h"
#include "server/base/log.h"
#include "server/script/script_runtime.h"
#include "server/script/slang_vexa.h"
#include "server/session/connection.h"
#include "util/codepage.h"
#include "util/convert.h"
#include "util/field_type.h"
#include "util/vexaerr.h"
#include "util/words.h"

namespace vexa_intrinsics {

namespace {

constexpr size_t MAX_TEXT_RESULT = 1023;

// Text results live in the connection's script state until the interpreter has copied them.
char* give(std::string s) {
  std::string& kept = script_connection_state().text_result;
  kept = std::move(s);
  return kept.data();
}

FieldDesc* find_field(const char* alias, const char* name, Table** table = nullptr) {
  Table* t = alias ? alias_table(alias) : nullptr;
  if (table) *table = t;
  if (!t || !name) return nullptr;
  const std::string trimmed = config_trim(name);
  FieldDesc* f = field_by_name(t, trimmed.c_str());
  // An unknown name is the caller's answer, not an engine failure left for the next call.
  if (!f) engine_set_error(&conn.settings, 0);
  return f;
}

// Field assignments of the intrinsics change only the buffer: the record reaches the file
// through vexaAppend/vexaUpdate, never by a later move writing the buffer back.
void buffer_only(Table* t) {
  if (t) table_set_changed(t, 0);
}

// Stores a text in a field in the form its type stores: a C field (or one of a letter
// no row describes) takes it cut or blank-padded; a text an N, F, D or L field cannot
// hold is refused (vexaerrno set, the field left as it was).
void assign_text(FieldDesc* f, const char* text) {
  const FieldTypeInfo* type = field_type_info(static_cast<char>(f->type));
  if (!type || type->value == FIELD_VALUE_TEXT) return field_assign_str(f, text);
  std::vector<char> stored(static_cast<size_t>(f->length) + 1);
  const int32_t r = field_value_from_text(static_cast<char>(f->type), f->length, f->decimals, text,
                                          stored.data());
  if (r != 0) {
    vexaerrno = r;
    return;
  }
  field_assign(f, stored.data(), f->length);
}

// Stores a number in an N or F field, refusing one whose digits do not fit (vexaerrno set,
// the field left as it was).
void assign_number(FieldDesc* f, double value) {
  std::vector<char> stored(static_cast<size_t>(f->length) + 1);
  const int32_t r = field_value_from_number(static_cast<char>(f->type), f->length, f->decimals,
                                            value, stored.data());
  if (r != 0) {
    vexaerrno = r;
    return;
  }
  field_assign(f, stored.data(), f->length);
}

// Assigns a text to a field by its type (the field-list rule of vexaInsert/vexaModify): a
// logic field takes the text's first letter.
void assign_by_type(FieldDesc* f, const std::string& value) {
  const FieldTypeInfo* type = field_type_info(static_cast<char>(f->type));
  switch (type ? type->value : FIELD_VALUE_MEMO) {
    case FIELD_VALUE_TEXT:
    case FIELD_VALUE_DATE:
    case FIELD_VALUE_NUMBER:
      assign_text(f, value.c_str());
      break;
    case FIELD_VALUE_LOGIC:
      assign_text(f, value.substr(0, 1).c_str());
      break;
    case FIELD_VALUE_MEMO:
      break;
  }
}

void assign_list(char* alias, char* names, char* values, bool insert_new) {
  failed_operation = insert_new ? (int32_t)OP_INSERT : (int32_t)CMD_UPDATE;
  if (!alias || !names || !values) return;
  vexaerrno = 0;
  const int n = wordcnt(names, ",");
  if (n != wordcnt(values, ",")) {
    vexaerrno = ERR_EXPR_PARAM_COUNT;
    log_printf("WRONG PARAM:%s - %s\n", names, values);
    return;
  }
  Table* t = alias_table(alias);
  if (!t) return;
  if (insert_new) table_blank(t);
  const size_t size = std::strlen(names) + std::strlen(values) + 2;
  std::vector<char> name(size), value(size);
  for (int i = 1; i <= n; i++) {
    getword_n(i, names, ",", name.data(), size);
    getword_n(i, values, ",", value.data(), size);
    const std::string field_name = config_trim(name.data());
    const std::string text = config_trim(value.data());
    FieldDesc* f = field_by_name(t, field_name.c_str());
    engine_set_error(&conn.settings, 0);
    if (!f || text.empty()) continue;
    assign_by_type(f, text);
  }
  buffer_only(t);
  if (vexaerrno != 0) return;
  // The request goes through the dispatcher like a client's (rules, locks, journal).
  int h = 0;
  alias_table(alias, &h);
  const std::string image(table_record_bytes(t), (size_t)table_record_length(t));
  start_request(insert_new ? CMD_APPEND : CMD_UPDATE);
  local_packet().h.Parm1 = h;
  local_packet().h.Recno = table_recno(t);
  if (set_request_data(image.data(), (int32_t)image.size()) == 0) run_request();
}

// Copies the matching fields of the source's current record into the destination's
// buffer: memo fields by their text, all others by the engine's converting copy.
int copy_fields(Table* source, Table* destination) {
  for (int32_t i = 1; i <= table_field_count(destination); i++) {
    FieldDesc* to = field_by_number(destination, i);
    FieldDesc* from = to ? field_by_name(source, to->name) : nullptr;
    if (!from) {
      engine_set_error(&conn.settings, 0);  // a field only the destination has stays blank
      continue;
    }
    if (to->type == 'M') {
      const char* text = field_is_memo_type(from->type) ? memo_value(from) : field_text(from);
      int32_t len = field_is_memo_type(from->type) ? memo_length(from) : field_length(from);
      int rc = memo_assign(to, text ? text : "", text ? len : 0);
      if (rc < 0) return rc;
    } else {
      field_copy(to, from);
    }
  }
  return 0;
}

}  // namespace

// ---- fields -------------------------------------------------------------------------------

// The field a value read names, or null with vexaerrno as the call's line of call_codes.h
// says (`before`: vexaerrno when the call began).
FieldDesc* field_to_read(const char* call, const char* alias, const char* field,
                         Table** table = nullptr) {
  const int32_t before = vexaerrno;
  Table* t = nullptr;
  FieldDesc* f = find_field(alias, field, &t);
  if (table) *table = t;
  if (!t)
    vexaerrno = call_unopened_code(call_codes(call), vexaerrno);
  else if (!f)
    vexaerrno = call_unknown_field_code(call_codes(call), before);
  return f;
}

char* str_value(char* alias, char* field) {
  failed_operation = OP_STR;
  FieldDesc* f = field_to_read("vexaStr", alias, field);
  if (!f) return give("");
  const char* text = field_is_memo_type(f->type) ? memo_value(f) : field_text(f);
  return give(text ? text : "");
}

int long_value(char* alias, char* field) {
  failed_operation = OP_LONG;
  FieldDesc* f = field_to_read("vexaLong", alias, field);
  return f ? field_get_long(f) : 0;
}

double double_value(char* alias, char* field) {
  failed_operation = OP_DOUBLE;
  FieldDesc* f = field_to_read("vexaDouble", alias, field);
  return f ? field_get_double(f) : 0.0;
}

int empty(char* alias, char* field) {
  failed_operation = OP_LONG;
  Table* t = nullptr;
  FieldDesc* f = field_to_read("vexaEmpty", alias, field, &t);
  if (!t) return 0;
  if (!f) return 1;
  const int kind = field_type_value_kind(f->type);
  if (kind == FIELD_VALUE_TEXT || kind == FIELD_VALUE_DATE) {
    const char* text = field_text(f);
    return config_trim(text ? text : "").empty() ? 1 : 0;
  }
  if (f->type == 'N') return f->decimals > 0 ? field_get_double(f) == 0.0 : field_get_long(f) == 0;
  return 0;
}

// The field that a replace intrinsic of operation `op` assigns, or null (with vexaerrno set
// for an unknown name) when there is nothing to assign.
FieldDesc* field_to_replace(int op, const char* call, const char* alias, const char* field,
                            const void* value) {
  failed_operation = op;
  if (!alias || !field || !value) return nullptr;
  vexaerrno = 0;
  Table* t = nullptr;
  FieldDesc* f = find_field(alias, field, &t);
  if (!t)
    vexaerrno = call_unopened_code(call_codes(call), vexaerrno);
  else if (!f)
    vexaerrno = call_unknown_field_code(call_codes(call), 0);
  return f;
}

void replace(char* alias, char* field, char* text) {
  FieldDesc* f = field_to_replace(OP_REPLACE, "vexaReplace", alias, field, text);
  if (!f) return;
  if (field_is_memo_type(f->type))
    memo_assign(f, text, (int32_t)std::strlen(text));
  else
    assign_text(f, text);
  buffer_only(f->table);
}

void replace_long(char* alias, char* field, int* value) {
  FieldDesc* f = field_to_replace(OP_REPLACE_LONG, "vexaReplaceLong", alias, field, value);
  if (!f) return;
  if (field_type_is_numeric(static_cast<char>(f->type)))
    assign_number(f, *value);
  else
    field_put_long(f, *value);
  buffer_only(f->table);
}

void replace_double(char* alias, char* field, double* value) {
  FieldDesc* f = field_to_replace(OP_REPLACE_DOUBLE, "vexaReplaceDouble", alias, field, value);
  if (!f) return;
  if (field_type_value_kind(f->type) == FIELD_VALUE_DATE) {
    char date[9];
    vexadate_assign(date, (int32_t)*value);
    field_assign(f, date, 8);
  } else if (field_type_is_numeric(static_cast<char>(f->type))) {
    assign_number(f, *value);
  }
  buffer_only(f->table);
}

void blank(char* alias) {
  if (!alias) return;
  vexaerrno = 0;
  Table* t = alias_table(alias);
  if (!t)
    vexaerrno = call_unopened_code(call_codes("vexaBlank"), vexaerrno);
  else
    table_blank(t);
  buffer_only(t);
}

void insert(char* alias, char* names, char* values) { assign_list(alias, names, values, true); }
void modify(char* alias, char* names, char* values) { assign_list(alias, names, values, false); }

char* get_field_list(char* alias) {
  failed_operation = OP_FIELD_NAMES;
  Table* t = alias && *alias ? alias_table(alias) : nullptr;
  if (!t) return give("");
  std::string list;
  for (int32_t i = 1; i <= table_field_count(t); i++) {
    FieldDesc* f = field_by_number(t, i);
    std::string name = f->name;
    if (list.size() + name.size() + 1 > MAX_TEXT_RESULT) break;
    if (!list.empty()) list += ',';
    list += name;
  }
  vexalower(list.data());
  return give(std::move(list));
}

// ---- whole records ------------------------------------------------------------------------

char* get_record_contents(char* alias) {
  failed_operation = OP_RECORD_CONTENTS;
  Table* t = alias && *alias ? alias_table(alias) : nullptr;
  if (!t) return give("");
  return give(std::string(table_record_bytes(t), (size_t)table_record_length(t)));
}

void set_record_contents(char* alias, char* text) {
  failed_operation = OP_RECORD_CONTENTS;
  Table* t = alias && text ? alias_table(alias) : nullptr;
  if (!t) return;
  vexaerrno = 0;
  if (std::strlen(text) < (size_t)table_record_length(t)) {
    vexaerrno = ERR_INFO;
    return;
  }
  table_set_record(t, text, 0);  // the buffer only (see buffer_only)
}

// A raw write is not in the log: every committed write of its table is made durable and
// completed first, under the engine's lock of what it writes (the record, or the append
// lock), so that no replay after a crash brings an older logged image back over it, nor
// appends a logged record a second time.
int checkpoint_before_raw_write(int h) {
  return checkpoint_before_unlogged_write(h) == 0 ? 0 : ERR_CHECKPOINT;
}

void raw_append(char* alias, char* text) {
  failed_operation = CMD_APPEND;
  int h = 0;
  Table* t = alias && text ? alias_table(alias, &h) : nullptr;
  if (!t) return;
  vexaerrno = 0;
  if (std::strlen(text) < (size_t)table_record_length(t)) {
    vexaerrno = ERR_INFO;
    return;
  }
  int rc = table_begin_append(t, 0);
  if (rc == 0 && (rc = table_lock_append(t)) == 0) rc = checkpoint_before_raw_write(h);
  if (rc == 0) {
    table_set_record(t, text, 1);
    rc = table_append(t);
  }
  table_flush_unlock(t);
  vexaerrno = rc;
}

void raw_update(char* alias, char* text) {
  failed_operation = CMD_UPDATE;
  int h = 0;
  Table* t = alias && text ? alias_table(alias, &h) : nullptr;
  if (!t) return;
  vexaerrno = 0;
  if (std::strlen(text) < (size_t)table_record_length(t)) {
    vexaerrno = ERR_INFO;
    return;
  }
  const int32_t r = table_recno(t);
  int rc = r >= 1 ? table_lock_record(t, r) : 0;
  if (rc == 0) rc = checkpoint_before_raw_write(h);
  if (rc == 0) {
    table_set_record(t, text, 1);
    rc = table_write_record(t, r);
  }
  if (rc == 0) rc = table_flush(t);
  table_flush_unlock(t);
  vexaerrno = rc;
}

void copy_table(char* source, char* destination, char* condition) {
  if (!source || !destination) return;
  vexaerrno = 0;
  Table* from = alias_table(source);
  int h = 0;
  Table* to = from ? alias_table(destination, &h) : nullptr;
  if (!from || !to) return;
  // The copy's appends are not in the log either (see raw_append).
  int locked = table_lock_append(to);
  if (locked == 0) locked = checkpoint_before_raw_write(h);
  if (locked != 0) {
    table_flush_unlock(to);
    vexaerrno = locked;
    return;
  }
  Expr* cond = nullptr;
  if (condition && *condition) {
    cond = expr_compile(from, condition);
    if (!cond) {
      int32_t code = engine_get_error(&conn.settings);
      vexaerrno = code ? code : ERR_EXPR_INCOMPLETE;
      engine_set_error(&conn.settings, 0);
      return;
    }
  }
  int rc = table_top(from);
  while (rc == 0 && !table_at_end(from)) {
    if (!cond || expr_eval_logical(cond) == 1) {
      rc = table_begin_append(to, 0);
      if (rc == 0) {
        table_blank(to);
        rc = copy_fields(from, to);
      }
      if (rc == 0) rc = table_append(to);
      if (rc != 0) break;
    }
    rc = table_skip(from, 1);
  }
  if (cond) expr_free(cond);
  table_flush_unlock(to);
  for (int h = 1; h < conn.max_tables; h++)
    if (conn.tables[h]) table_commit(conn.tables[h]);
  vexaerrno = (rc == 0 || rc == ENG_EOF) ? 0 : rc;
}

// ---- results ------------------------------------------------------------------------------

void record_to_result(char* alias) {
  failed_operation = OP_RECORD_TO_RESULT;
  if (!alias) return;
  int h = 0;
  Table* t = alias_table(alias, &h);
  if (!t) {
    vexaerrno = h < 1 && vexaerrno == 0 ? ERR_PARAMETER
                                        : call_unopened_code(call_codes("vexaRecord2Result"), vexaerrno);
    return;
  }
  char name[PKT_TAG_SIZE];
  std::snprintf(name, sizeof name, "%s", alias);
  result_append(name, table_recno(t), table_record_bytes(t), table_record_length(t));
}

void str_to_result(char* text) {
  failed_operation = OP_RECORD_TO_RESULT;
  if (text && *text) result_append("", 0, text, (int32_t)std::strlen(text));
}

void data_to_result(char* name, int* recno, char* data, int* length) {
  failed_operation = OP_RECORD_TO_RESULT;
  if (!data || !length || *length <= 0) return;
  int32_t n = *length;
  const int32_t available = (int32_t)std::strlen(data);
  if (n > available) n = available;  // never read past the script's text
  result_append(name ? name : "", recno ? *recno : 0, data, n);
}

void result_to_record() {
  failed_operation = OP_RESULT_TO_RECORD;
  const std::string name = result_table();
  if (name.empty()) return;
  Table* t = alias_table(name.c_str());
  if (!t) {
    vexaerrno = ERR_NOT_OPEN;
    return;
  }
  if (table_goto(t, vexa_result_recno) != 0) {
    vexaerrno = ERR_NO_RECORD;
    return;
  }
  // The value of the last fetched item (the script may have redirected name and recno).
  const ResultItem* item = static_cast<const ResultItem*>(static_cast<void*>(conn.results.current));
  if (!item || item->length < table_record_length(t)) {
    vexaerrno = ERR_INFO;
    return;
  }
  table_set_record(t, item->value, 0);  // the buffer only (see buffer_only)
}

// Fetches the next item of the connection's result list into the result variables: 0, or -1
// after the last one.
int fetch_result() {
  set_result_data("", 0);
  set_result_table("");
  vexa_result_len = 0;
  vexa_result_recno = 0;
  auto* next = static_cast<ResultItem*>(list_next(&conn.results, conn.results.current));
  if (!next) return -1;
  conn.results.current = &next->node;
  set_result_data(next->value, next->length);
  vexa_result_len = next->length;
  vexa_result_recno = next->recno;
  set_result_table(next->name);
  return 0;
}

int result_count_() { return result_count(); }
void clear_result() { free_result_list(); }

}  // namespace vexa_intrinsics
