// Replicated writes sent by a replica peer: 1306 APPEND, 1307 UPDATE, 1316 DELETE and
// 1317 RECALL (the plain write code plus 1300).
//
// Only the server's own processes (internal logins such as the rollforward) and a login
// of the server's own user account (the account the replica shipper logs in with) may
// send them: anyone else gets -1013. `Aux` is the transaction number, negated on the first
// record of a shipping batch; `Parm2` the batch identity. A batch whose first record was
// applied just before the previous connection broke left the marker file
// "tts/reP<batch>.<transaction>" (server/worker.cpp): that record is answered as done and
// not applied twice.
#include "util/vexaerr_codes.h"
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server/session/dispatch.h"
#include "server/session/event_requests.h"
#include "server/base/log.h"
#include "server/session/login.h"
#include "server/protocol.h"
#include "server/session/table_request_util.h"
#include "server/session/table_requests.h"
#include "server/session/connection.h"

namespace {


bool is_server_account(const char* user) {
  const passwd* pw = getpwuid(geteuid());
  return pw && user[0] && std::strncmp(pw->pw_name, user, sizeof conn.image.user) == 0 &&
         std::strlen(pw->pw_name) < sizeof conn.image.user;
}

// Whether the batch's first record was applied already; removes the marker.
bool applied_before(int32_t batch, int32_t tts) {
  char name[64];
  std::snprintf(name, sizeof name, "tts/reP%ld.%ld", (long)batch, (long)tts);
  return unlink(name) == 0;
}

// The connection's handle of the alias, opened (once) with flush-every-write so that
// every replicated write reaches the disk at once. 0 with the OPEN's error reply in the
// current packet when the alias cannot be opened.
int replica_handle(const char* alias) {
  for (int h = 1; h < conn.max_tables; h++)
    if (conn.tables[h] && (conn.session[h].open_mode & OPEN_FLUSH_EACH_WRITE) &&
        std::strcmp(conn.session[h].alias, alias) == 0)
      return h;
  std::memset(&cur_pkt.h, 0, sizeof cur_pkt.h);
  cur_pkt.h.Command = CMD_LOCAL_OPEN;
  cur_pkt.h.Parm2 = OPEN_FLUSH_EACH_WRITE;
  header_set_tag(&cur_pkt.h, alias);
  open_request(0);
  return cur_pkt.h.Command == REPLY_ERROR ? 0 : cur_pkt.h.Command;
}

}  // namespace

int replica_write_request(int reply_switch) {
  if (!internal_login && !is_server_account(conn.image.user)) {
    log_printf("Replicated write %d refused for user %s, connection %d\n", cur_pkt.h.Command,
               conn.image.user, conn.slot);
    reply_error(ERR_NOT_PRIVILEGED);
    return 0;
  }
  const PacketHeader request = cur_pkt.h;
  int32_t tts = request.Aux;
  if (tts < 0) {
    tts = -tts;
    if (applied_before(request.Parm2, tts)) {
      clear_reply_header();
      return 0;
    }
  }
  const std::string data(cur_pkt.data ? cur_pkt.data : "",
                         cur_pkt.data && request.PktLen > 0 ? (size_t)request.PktLen : 0);
  char alias[PKT_TAG_SIZE];
  request_tag(alias);
  const int h = replica_handle(alias);
  if (h == 0) return 0;

  cur_pkt.h = request;
  cur_pkt.h.Aux = tts;
  if (!data.empty()) std::memcpy(cur_pkt.data, data.data(), data.size());
  cur_pkt.data[data.size()] = '\0';
  cur_pkt.h.PktLen = (int32_t)data.size();
  conn.replica_batch = request.Parm2;
  conn.replica_tts = tts;
  failed_operation = request.Command - CMD_REPLICA_OFFSET;
  cur_pkt.h.Parm1 = h;
  cur_pkt.h.Command = request.Command - CMD_REPLICA_OFFSET;
  switch (cur_pkt.h.Command) {
    case CMD_APPEND: return append_request(reply_switch);
    case CMD_UPDATE: return update_request(reply_switch);
    case CMD_DELETE: return delete_request(reply_switch);
    default: return recall_request(reply_switch);
  }
}
