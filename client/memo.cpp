// Memo fields of the current record: read (GETMEMO 52) and write (SETMEMO 51). The memo
// lives in the table's memo file on the server, so both calls talk to it.
#include <string>

#include "util/vexaerr.h"
#include "client/handles.h"
#include "client/transport.h"

using namespace vexa_client;

namespace {

bool start_memo(const ClientTable* t, int32_t command, const char* field) {
  if (!name_fits(field)) return false;
  if (!begin_call(t->socket)) return false;
  clear_header();
  pkt.h.Command = command;
  header_set_tag(&pkt.h, field);
  pkt.h.Parm1 = t->handle;
  pkt.h.Recno = t->recno;
  return true;
}

// A call refused before anything is sent.
int refused(int32_t code) {
  vexa_errno = code;
  vexa_procedure = 0;
  return -1;
}

}  // namespace

extern "C" {

const char* vexaMemoValue(ClientTable* table, const char* field, int32_t* length) {
  if (!table) {
    refused(ERR_NOT_OPEN);
    return nullptr;
  }
  if (!start_memo(table, CMD_GETMEMO, field)) return nullptr;
  if (!transact(table->socket) || reply_failed()) return nullptr;
  if (length) *length = pkt.h.PktLen;
  return pkt.data;
}

int32_t vexaReplaceMemo(ClientTable* table, const char* field, const char* data, int32_t length) {
  if (!table) return refused(ERR_NOT_OPEN);
  if (!field || !data || length <= 0) return refused(ERR_PARAMETER);
  // The caller's bytes go out as they are, unless they are the packet buffer itself (a
  // memo value just read): an event read before the request would write over them.
  std::string copy;
  if (in_packet(data, static_cast<size_t>(length))) data = copy.assign(data, length).data();
  const std::string name = field ? field : "";
  if (!start_memo(table, CMD_SETMEMO, name.c_str())) return -1;
  pkt.h.PktLen = length;
  if (!transact(table->socket, data) || reply_failed()) return -1;
  return pkt.h.Command;
}

}  // extern "C"
