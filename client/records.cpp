// Record calls on an open table: positioning, writing the record buffer back, delete and
// recall, locks, flush, count, filter and the connection options. A record travels as
// the table's raw record image, exactly reclen bytes, NUL bytes included.
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/vexaerr.h"
#include "client/handles.h"
#include "client/transport.h"
#include "util/field_type.h"
#include "util/words.h"

using namespace vexa_client;

namespace {

// Starts a request on the table's connection: false when the call must fail at once.
bool start(const ClientTable* t, int32_t command) {
  if (!begin_call(t->socket)) return false;
  clear_header();
  pkt.h.Command = command;
  pkt.h.Parm1 = t->handle;
  return true;
}

void use_order(const ClientTable* t) { std::memcpy(pkt.h.Tag, t->tag, sizeof pkt.h.Tag); }

// Sends the request and reads the reply: false after a transport failure or an error
// reply (vexa_errno set, the handle unchanged).
bool ask(ClientTable* t) { return transact(t->socket) && !reply_failed(); }

// The reply's record into the record buffer: the first reclen bytes of the data; a short
// reply leaves the rest of the record blank.
void copy_record(ClientTable* t) {
  int32_t n = pkt.h.PktLen < t->reclen ? pkt.h.PktLen : t->reclen;
  if (n < 0) n = 0;
  std::memcpy(t->record, pkt.data, static_cast<size_t>(n));
  std::memset(t->record + n, ' ', static_cast<size_t>(t->reclen - n));
  t->record[t->reclen] = '\0';
}

// A positioning request whose reply is a record: 0, or -1.
int positioned(ClientTable* t) {
  if (!ask(t)) return -1;
  copy_record(t);
  t->recno = pkt.h.Recno;
  return 0;
}

// Requests without a reply: 0 when written; a failed write closes the socket.
int send_only(ClientTable* t) { return transact(t->socket) ? 0 : -1; }

int locate(ClientTable* t, int32_t command, const std::string& text, bool from_recno) {
  if (!start(t, command)) return -1;
  use_order(t);
  if (from_recno) pkt.h.Recno = t->recno;
  set_data(text.data(), static_cast<int32_t>(text.size()));
  return positioned(t);
}

const char* or_empty(const char* s) { return s ? s : ""; }

// A call naming no record (the handle stands on none yet, or a number below 1).
int no_record() {
  vexa_errno = ERR_NO_RECORD;
  vexa_procedure = 0;
  return -1;
}

// A call on a null table fails with "table not opened".
int no_table() {
  vexa_errno = ERR_NOT_OPEN;
  vexa_procedure = 0;
  return -1;
}

// Assigns one value of vexaInsert/vexaModify by the field's type; other types are skipped.
void assign_by_type(ClientField* f, const char* value) {
  const FieldTypeInfo* type = field_type_info(f->type);
  switch (type ? type->value : FIELD_VALUE_MEMO) {
    case FIELD_VALUE_TEXT:
    case FIELD_VALUE_DATE:
      vexaAssign(f, value);
      break;
    case FIELD_VALUE_NUMBER:
      vexaAssign_double(f, std::strtod(value, nullptr));
      break;
    case FIELD_VALUE_LOGIC:
      vexaAssign_char(f, value[0]);
      break;
    case FIELD_VALUE_MEMO:
      break;
  }
}

std::string list_item(const char* list, int i, size_t limit) {
  std::string out(limit + 1, '\0');
  getword_n(i, list, ",", out.data(), out.size());
  trim(out.data());
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Fills the record from the two lists; the handle, or null.
ClientTable* fill_from_lists(int socket, const char* alias, const char* names, const char* values,
                             bool blank_first) {
  vexa_errno = 0;
  vexa_procedure = 0;
  int count = wordcnt(names, ",");
  if (count != wordcnt(values, ",")) {
    vexa_errno = ERR_EXPR_PARAM_COUNT;
    return nullptr;
  }
  ClientTable* t = vexaOpen(socket, alias, 0);
  if (!t) return nullptr;
  if (blank_first) vexaBlank(t);
  for (int i = 1; i <= count; i++) {
    std::string name = list_item(names, i, 15);
    std::string value = list_item(values, i, 255);
    ClientField* f = vexaField(t, name.c_str());
    if (f && !value.empty()) assign_by_type(f, value.c_str());
  }
  return vexa_errno == 0 ? t : nullptr;
}

}  // namespace

extern "C" {

int32_t vexaSeek(ClientTable* table, const char* key) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!table) return no_table();
  if (table->tag[0] == '\0') {
    vexa_errno = ERR_TAG_NAME;
    return -1;
  }
  if (!start(table, CMD_SEEK)) return -1;
  use_order(table);
  set_text(key);
  if (!ask(table)) return -1;
  copy_record(table);
  table->recno = pkt.h.Recno;
  return pkt.h.Command;
}

int vexaLocateFirst(ClientTable* table, const char* first, const char* second,
                    const char* condition) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!table || !condition) {
    vexa_errno = ERR_PARAMETER;
    return -1;
  }
  std::string text = std::string(or_empty(first)) + "|" + or_empty(second) + "|" + condition;
  return locate(table, CMD_LOCATE_FIRST, text, false);
}

int vexaLocate(ClientTable* table, const char* first, const char* condition) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!table || !condition) {
    vexa_errno = ERR_PARAMETER;
    return -1;
  }
  std::string text = std::string(or_empty(first)) + "|" + condition;
  return locate(table, CMD_LOCATE_NEXT, text, true);
}

int vexaGo(ClientTable* table, int32_t recno) {
  if (!table) return no_table();
  if (!start(table, CMD_GOTO)) return -1;
  pkt.h.Recno = recno;
  if (!ask(table)) return -1;
  copy_record(table);
  table->recno = recno;
  return 0;
}

int vexaSkip(ClientTable* table, int32_t count) {
  if (!table) return no_table();
  if (!start(table, CMD_SKIP)) return -1;
  use_order(table);
  pkt.h.Recno = table->recno;
  pkt.h.Parm2 = count;
  return positioned(table);
}

int vexaTop(ClientTable* table) {
  if (!table) return no_table();
  if (!start(table, CMD_TOP)) return -1;
  use_order(table);
  return positioned(table);
}

int vexaBottom(ClientTable* table) {
  if (!table) return no_table();
  if (!start(table, CMD_BOTTOM)) return -1;
  use_order(table);
  return positioned(table);
}

int32_t vexaPosition(ClientTable* table) {
  if (!table) return no_table();
  if (!start(table, CMD_GETPOSITION)) return -1;
  use_order(table);
  pkt.h.Recno = table->recno;
  if (!ask(table)) return -1;
  return pkt.h.Recno;
}

int vexaPositionSet(ClientTable* table, int32_t position) {
  if (!table) return no_table();
  if (!start(table, CMD_SETPOSITION)) return -1;
  use_order(table);
  pkt.h.Recno = position;
  return positioned(table);
}

int32_t vexaReccount(ClientTable* table) {
  if (!table) return no_table();
  if (!start(table, CMD_RECORD_COUNT)) return -1;
  if (!ask(table)) return -1;
  table->reccount = pkt.h.Parm2;
  return pkt.h.Parm2;
}

int vexaAppend(ClientTable* table) {
  if (!table) return no_table();
  if (!start(table, CMD_APPEND)) return -1;
  set_data(table->record, table->reclen);
  if (!ask(table)) return -1;
  table->changed = 0;
  table->recno = pkt.h.Recno;
  return 0;
}

int vexaUpdate(ClientTable* table) {
  if (!table) return no_table();
  if (table->recno < 1) return no_record();
  if (!start(table, CMD_UPDATE)) return -1;
  pkt.h.Recno = table->recno;
  set_data(table->record, table->reclen);
  if (!ask(table)) return -1;
  table->changed = 0;
  return 0;
}

int vexaDelete(ClientTable* table) {
  if (!table) return no_table();
  if (table->recno < 1) return no_record();
  if (!start(table, CMD_DELETE)) return -1;
  pkt.h.Recno = table->recno;
  if (!ask(table)) return -1;
  table->record[0] = '*';
  return 0;
}

int vexaRecall(ClientTable* table, int32_t recno) {
  if (!table) return no_table();
  if (recno < 1) return no_record();
  if (!start(table, CMD_RECALL)) return -1;
  pkt.h.Recno = recno;
  if (!ask(table)) return -1;
  table->record[0] = ' ';
  return 0;
}

int32_t vexaLock(ClientTable* table, int32_t recno) {
  if (!table) return no_table();
  if (!start(table, CMD_LOCK)) return -1;
  pkt.h.Recno = recno;
  if (!ask(table)) return -1;
  return pkt.h.Command;
}

int32_t vexaFlock(ClientTable* table) { return vexaLock(table, -1); }

int vexaUnlock(ClientTable* table, int32_t recno) {
  if (!table) return no_table();
  if (!start(table, CMD_UNLOCK)) return -1;
  pkt.h.Recno = recno;
  return send_only(table);
}

int vexaFunlock(ClientTable* table) { return vexaUnlock(table, -1); }

void vexaFlush(ClientTable* table) {
  if (!table) {
    no_table();
    return;
  }
  if (!start(table, CMD_FLUSH)) return;
  send_only(table);
}

int32_t vexaSetFilter(ClientTable* table, const char* expression) {
  if (!table) return no_table();
  if (!start(table, CMD_SET_FILTER)) return -1;
  set_text(expression);
  if (!transact(table->socket)) return -1;
  vexa_errno = pkt.h.Parm1;
  return pkt.h.Parm1;
}

void vexaSetOnOff(int socket, int32_t option, int32_t value) {
  if (!begin_call(socket)) return;
  clear_header();
  pkt.h.Command = CMD_ONOFF;
  pkt.h.Parm1 = option;
  pkt.h.Parm2 = value;
  transact(socket);
}

int32_t vexaRecno(ClientTable* table) {
  if (!table) return no_table();
  vexa_errno = 0;
  vexa_procedure = 0;
  return table->recno;
}

int vexaDeleted(const ClientTable* table) {
  return (table && table->record && table->record[0] != ' ') ? 1 : 0;
}

ClientTable* vexaInsert(int socket, const char* alias, const char* field_names,
                        const char* values) {
  ClientTable* t = fill_from_lists(socket, alias, field_names, values, true);
  if (t) vexaAppend(t);
  return t;
}

ClientTable* vexaModify(int socket, const char* alias, const char* field_names,
                        const char* values) {
  ClientTable* t = fill_from_lists(socket, alias, field_names, values, false);
  if (t) vexaUpdate(t);
  return t;
}

}  // extern "C"
