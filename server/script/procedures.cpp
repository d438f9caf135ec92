// Stored procedures and the CALL request.
//
// A client names a procedure; only the procedures of the connection's configured list
// can run, so a client never chooses what code the server executes. The procedure reads
// its parameters from vexaParamStr and leaves its results in the connection's result
// list, which the CALL reply carries as ResultItems:
//   each item: name (16 bytes, NUL-terminated), record number (big-endian 32-bit),
//   value length L (big-endian 32-bit), then L value bytes; items follow without gaps.
#include "server/script/procedures.h"

#include "server/script/slang_api.h"

#include <cstring>
#include <string>

#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/session/local_requests.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/script/script_runtime.h"
#include "server/session/table_request_util.h"
#include "server/session/transactions.h"
#include "server/session/connection.h"

namespace {

const ProcedureEntry* find_procedure(const char* name) {
  for (auto* p = static_cast<ProcedureEntry*>(list_first(&procedure_list)); p;
       p = static_cast<ProcedureEntry*>(list_next(&procedure_list, p)))
    if (std::strcmp(p->name, name) == 0) return p;
  return nullptr;
}

// The reply data: every result item in list order. false when the buffer cannot grow.
bool put_result_items(Request& rq) {
  int64_t total = 0;
  for (auto* r = static_cast<ResultItem*>(list_first(&conn.results)); r;
       r = static_cast<ResultItem*>(list_next(&conn.results, r)))
    total += (int64_t)sizeof(ResultItemWire) + r->length;
  if (total > max_packet_length || check_pkt(rq.pkt, (int32_t)total) != 0) return false;
  auto* out = reinterpret_cast<unsigned char*>(rq.pkt.data);
  for (auto* r = static_cast<ResultItem*>(list_first(&conn.results)); r;
       r = static_cast<ResultItem*>(list_next(&conn.results, r))) {
    ResultItemWire head{};
    std::memcpy(head.name, r->name, sizeof head.name);
    head.name[PKT_TAG_CHARS] = '\0';
    head.recno = r->recno;
    head.length = r->length;
    result_item_to_wire(&head, out);
    out += sizeof head;
    if (r->length > 0) std::memcpy(out, r->value, (size_t)r->length);
    out += r->length;
  }
  rq.pkt.h.PktLen = (int32_t)total;
  return true;
}

}  // namespace

int32_t exec_proc(const Request& rq, const ProcedureEntry* procedure) {
  RequestContext ctx;
  save_request_context(&ctx);
  // Inside a transaction, the procedure's writes join its caller's level: where they begin.
  const PendingWrite* before = ctx.tts_depth > 0 ? last_pending_write() : nullptr;
  clear_script_error();
  publish_request_state(rq.state);  // the script starts from the request's error state
  if (procedure->function)
    SLexecute_function(static_cast<SLang_Name_Type*>(procedure->function));
  else
    SLang_load_file(procedure->target);
  const bool failed = script_error_pending();
  drop_script_stack();
  restore_request_context(ctx);
  leave_request_context(ctx);
  if (failed && ctx.tts_depth > 0) {
    // A failed procedure leaves nothing in its caller's level (the levels it began were
    // aborted above); the caller's own writes stay.
    PacketHeader reply{};
    if (void_writes_after(reply, before) != 0)
      log_printf("Procedure %s failed and its writes could not all be voided, connection %d\n",
                 procedure->target, conn.slot);
  }
  if (log_level > 2)
    log_printf("Procedure %s was executed conn=%d status=%s %s", procedure->target, conn.slot,
               failed ? "Error" : "Ok", time_text());
  if (!failed) return 0;
  const int32_t code = report_script_error(nullptr);  // vexaerrno is still the script's
  return code != 0 ? code : ERR_SCRIPT;
}

int call_request(Request& rq) {
  set_current_function("call_request");
  char name[PKT_TAG_SIZE];
  request_tag(rq, name);
  std::string trimmed = config_trim(name);
  const ProcedureEntry* procedure = find_procedure(trimmed.c_str());
  if (!procedure) {
    reply_error(rq, ERR_NO_PROCEDURE);
    LOGGER(rq, 2, 0, 0, trimmed.c_str());
    return 0;
  }
  free_result_list();
  size_t len = 0;
  if (rq.pkt.h.PktLen > 0 && rq.pkt.data)
    len = strnlen(rq.pkt.data, std::min<size_t>((size_t)rq.pkt.h.PktLen, MAX_PARAM_TEXT));
  set_param_str(rq.pkt.data ? rq.pkt.data : "", len);

  const PacketHeader request = rq.pkt.h;
  int32_t parm1 = request.Parm1;
  if (const int32_t code = exec_proc(rq, procedure))
    parm1 = code;
  else
    rq.state.error = 0;
  rq.pkt.h = request;
  rq.pkt.h.PktLen = 0;
  rq.pkt.h.Parm1 = parm1;
  rq.pkt.h.Command = result_count();
  // The count travels in Command: more items than REPLY_COUNT_MAX would make the reply
  // look like a packet sent unasked (the in-process form reads the list, not the count).
  if (request.Command == CMD_CALL && rq.pkt.h.Command > REPLY_COUNT_MAX) {
    reply_error(rq, ERR_TOO_MANY_RESULTS);
    rq.state.error = ERR_TOO_MANY_RESULTS;
  } else if (request.Command == CMD_CALL && rq.pkt.h.Command > 0 && !put_result_items(rq)) {
    reply_error(rq, ERR_MEMORY);
    rq.state.error = ERR_MEMORY;
  }
  if (parm1 < 0) rq.state.error = parm1;
  LOGGER(rq, 2, 0, 0, trimmed.c_str());
  return 0;
}
