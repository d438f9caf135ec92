// Navigation and search requests: TOP, BOTTOM, GOTO, SKIP, SEEK, GETPOSITION,
// SETPOSITION and LOCATE. They move the handle's current record and answer it.
#include "util/vexaerr_codes.h"
#include <cstring>
#include <string>
#include <vector>

#include "engine/expr.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/table.h"
#include "server/session/dispatch.h"
#include "server/packet.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"
#include "server/session/transactions.h"

namespace {

// Answers the table's current record, or the failure of `result` when it is not 0.
void record_or_error(Request& rq, Table* t, int result) {
  if (result != 0)
    reply_error(rq, engine_failure_code(result));
  else
    copy_record(rq, t);
}

// Selects the tag named in Tag for the position requests: an empty name keeps the
// current order, and a name that no tag has selects record order without an error.
void select_tag_quietly(Request& rq, Table* t) {
  char name[PKT_TAG_SIZE];
  request_tag(rq, name);
  if (!name[0]) return;
  const int32_t report = conn.settings.report_tag_name;
  conn.settings.report_tag_name = 0;
  IndexTag* tag = table_find_tag(t, name);
  conn.settings.report_tag_name = report;
  table_set_tag(t, tag);
}

// Frees the compiled conditions of one search.
struct Conditions {
  Expr* for_expr = nullptr;
  Expr* while_expr = nullptr;
  ~Conditions() {
    expr_free(for_expr);
    expr_free(while_expr);
  }
};

int32_t compile_condition(Table* t, const char* text, Expr** out) {
  *out = expr_compile(t, text);
  if (*out) return 0;
  const ErrorCode e = engine_get_error(&conn.settings);
  return e < 0 ? e : ERR_EXPR_INCOMPLETE;
}

// Splits LOCATE data at '|' into `n` parts by position, so that empty parts (no start
// key, no while condition) keep their places; double quotes group a '|' into a part and
// are dropped, as in the server's other word lists. Each part is trimmed.
std::vector<std::string> split_locate(const std::string& data, int n) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (char ch : data) {
    if (ch == '"')
      quoted = !quoted;
    else if (ch == '|' && !quoted && (int)parts.size() < n)
      parts.emplace_back();
    else
      parts.back() += ch;
  }
  parts.resize((size_t)n);
  for (std::string& p : parts) p = trimmed_text(p);
  return parts;
}

// Runs LOCATE first (three parts) or LOCATE next (two parts) and makes the reply.
int locate_request(Request& rq, bool first) {
  const int h = rq.pkt.h.Parm1;
  char tag[PKT_TAG_SIZE];
  request_tag(rq, tag);
  const std::vector<std::string> words = split_locate(request_text(rq), first ? 3 : 2);
  const int32_t code =
      first ? locate_search(h, tag, words[0].c_str(), words[1].c_str(), words[2].c_str(), 1)
            : locate_search(h, tag, "", words[0].c_str(), words[1].c_str(), 0);
  Table* t = handle_table(h);
  if (code == 0) {
    copy_record(rq, t);
    rq.pkt.h.Parm1 = 0;
  } else {
    reply_error(rq, code);
  }
  LOGGER(rq, 4, h, rq.pkt.h.Recno, nullptr);
  return 0;
}

}  // namespace

int32_t locate_search(int h, const char* tag_name, const char* start_key, const char* while_cond,
                      const char* for_cond, int from_top) {
  Table* t = handle_table(h);
  if (!t) return ERR_NOT_OPEN;
  if (!for_cond || !for_cond[0]) return ERR_EXPR_INCOMPLETE;  // nothing to look for
  Conditions c;
  int32_t code = compile_condition(t, for_cond, &c.for_expr);
  if (code == 0 && while_cond && while_cond[0])
    code = compile_condition(t, while_cond, &c.while_expr);
  if (code != 0) return code;

  const int32_t report = conn.settings.report_tag_name;
  conn.settings.report_tag_name = 0;
  IndexTag* tag = (tag_name && tag_name[0]) ? table_find_tag(t, tag_name) : nullptr;
  conn.settings.report_tag_name = report;
  if (tag) table_set_tag(t, tag);

  int rc = 0;
  if (from_top) {
    if (tag && start_key && start_key[0]) {
      rc = table_seek(t, start_key, (int32_t)std::strlen(start_key));
      if (rc == ENG_AFTER) rc = 0;  // positioned after the key counts as positioned
    } else {
      rc = table_top(t);
    }
  }
  while (rc == 0) {
    if (table_at_end(t) || table_recno(t) < 1) return table_at_end(t) ? ERR_EOF : ERR_NO_RECORD;
    if (c.while_expr) {
      const int ok = expr_eval_logical(c.while_expr);
      if (ok < 0) return engine_failure_code(ok);
      if (ok == 0) return ERR_NO_RECORD;
    }
    const int found = expr_eval_logical(c.for_expr);
    if (found < 0) return engine_failure_code(found);
    if (found == 1) return 0;
    rc = table_skip(t, 1);
  }
  return engine_failure_code(rc);
}

int top_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  Table* t = handle_table(h);
  select_tag(t, rq.pkt.h.Tag);
  record_or_error(rq, t, table_top(t));
  LOGGER(rq, 4, h, rq.pkt.h.Recno, nullptr);
  return 0;
}

int bottom_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  Table* t = handle_table(h);
  select_tag(t, rq.pkt.h.Tag);
  record_or_error(rq, t, table_bottom(t));
  LOGGER(rq, 4, h, rq.pkt.h.Recno, nullptr);
  return 0;
}

int goto_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  Table* t = handle_table(h);
  record_or_error(rq, t, table_goto(t, rq.pkt.h.Recno));
  LOGGER(rq, 4, h, rq.pkt.h.Recno, nullptr);
  return 0;
}

int skip_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  const int32_t recno = rq.pkt.h.Recno;
  Table* t = handle_table(h);
  int rc = 0;
  // The client names the record it stands on; the table may have been moved since.
  if (table_recno(t) != recno) rc = table_goto(t, recno);
  select_tag(t, rq.pkt.h.Tag);
  if (rc == 0) rc = table_skip(t, rq.pkt.h.Parm2);
  record_or_error(rq, t, rc);
  LOGGER(rq, 4, h, recno, nullptr);
  return 0;
}

int seek_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  Table* t = handle_table(h);
  char tag[PKT_TAG_SIZE];
  request_tag(rq, tag);
  if (conn.tts_depth >= 1 && conn.pending[h] == 'T' && find_tran_rec(rq, h, tag) == 1) return 0;
  select_tag(t, rq.pkt.h.Tag);
  const std::string key = seek_key_text(table_current_tag(t), request_text(rq));
  const int rc = table_seek(t, key.c_str(), (int32_t)key.size());
  if (rc == 0 || rc == 1 || rc == ENG_AFTER) {
    copy_record(rq, t);
    rq.pkt.h.Command = rc == ENG_AFTER ? ENG_AFTER : 0;
  } else {
    reply_error(rq, engine_failure_code(rc));
  }
  LOGGER(rq, 4, h, rq.pkt.h.Recno, nullptr);
  return 0;
}

int getposition_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  const int32_t recno = rq.pkt.h.Recno;
  Table* t = handle_table(h);
  select_tag_quietly(rq, t);
  int rc = 0;
  if (table_recno(t) != recno) rc = table_goto(t, recno);
  const double position = rc == 0 ? table_position(t) : -1.0;
  if (rc == 0 && position >= 0.0) {
    clear_reply_header(rq);
    rq.pkt.h.Recno = (int32_t)(position * 100.0);
  } else {
    reply_error(rq, engine_failure_code(rc != 0 ? rc : -1));
  }
  LOGGER(rq, 4, h, rq.pkt.h.Recno, nullptr);
  return 0;
}

int setposition_request(Request& rq) {
  const int h = rq.pkt.h.Parm1;
  Table* t = handle_table(h);
  select_tag_quietly(rq, t);
  const int rc = table_position_set(t, rq.pkt.h.Recno / 100.0);
  if (rc < 0)
    reply_error(rq, engine_failure_code(rc));
  else
    copy_record(rq, t);
  LOGGER(rq, 4, h, rq.pkt.h.Recno, nullptr);
  return 0;
}

int locate_first_request(Request& rq) { return locate_request(rq, true); }

int locate_next_request(Request& rq) { return locate_request(rq, false); }
