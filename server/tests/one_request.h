// One request at a time in the test process: a temporary server home whose etc/vexa.conf
// is read as the server's start-up pass and a login pass read it (user joe, TempHome), a logged-in
// connection with its per-handle state (init_session), and no server, no shared memory, no worker
// process. run() builds the Request for one command as the dispatch frame hands it over and runs
// exactly that command's handler; frame() runs it through the whole frame (request
// check, command log, after-command step) as an in-process caller does.
//
// Without shared memory there is no shared record-lock table: requests that enter record
// locks (the writes) are refused as if another connection held them. Test those against
// a server (table_fixture.h).
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "server/session/dispatch.h"
#include "server/session/request.h"
#include "server/session/table_requests.h"
#include "table_fixture.h"
#include "test_config_home.h"

namespace vexatest {

class OneRequest {
 public:
  struct Answer {
    int result = -1;  // the dispatch result: 0 when the packet is the reply
    PacketHeader h{};
    std::string data;
  };

  // `conf` becomes etc/vexa.conf; tables go below data/ (path()).
  explicit OneRequest(const std::string& conf) {
    home_.write_conf(conf);
    mkdir((home_.dir() + "/data").c_str(), 0700);
  }
  ~OneRequest() { end_session(); }
  OneRequest(const OneRequest&) = delete;
  OneRequest& operator=(const OneRequest&) = delete;

  std::string path(const std::string& relative) const { return home_.dir() + "/" + relative; }
  const TempHome& home() const { return home_; }

  // Reads the configuration and logs the connection in; call after the tables are made.
  // False when the configuration is refused or the session cannot be set up.
  bool start() {
    const ConfigHooks hooks{nullptr, nullptr};
    if (!read_config(0, nullptr, &hooks).complete) return false;  // the master's start-up pass
    if (!login_config_pass(1).complete) return false;  // the connection's pass: aliases, rights
    if (init_session() != 0) return false;
    session_ = true;
    logged_in = 1;
    return true;
  }

  // Runs exactly the handler of `command` on a request built from the arguments.
  Answer run(int32_t command, int32_t handle = 0, int32_t recno = 0, int32_t parm2 = 0,
             const std::string& tag = "", const std::string& data = "") {
    return go(command, handle, recno, parm2, tag, data, false);
  }
  // The same request through the whole dispatch frame.
  Answer frame(int32_t command, int32_t handle = 0, int32_t recno = 0, int32_t parm2 = 0,
               const std::string& tag = "", const std::string& data = "") {
    return go(command, handle, recno, parm2, tag, data, true);
  }

 private:
  Answer go(int32_t command_code, int32_t handle, int32_t recno, int32_t parm2,
            const std::string& tag, const std::string& data, bool whole_frame) {
    StackPacket pkt;
    pkt.h.Command = command_code;
    pkt.h.Parm1 = handle;
    pkt.h.Parm2 = parm2;
    pkt.h.Recno = recno;
    header_set_tag(&pkt.h, tag.c_str());
    Answer a;
    if (check_pkt(pkt, (int32_t)data.size() + 1) != 0) return a;
    std::memcpy(pkt.data, data.data(), data.size());
    pkt.data[data.size()] = '\0';
    pkt.h.PktLen = (int32_t)data.size();
    std::string scratch = data;  // the frame's zeroed copy of the request data
    if (whole_frame) {
      a.result = command(pkt, 0);
    } else {
      Request rq{pkt, pkt.h, scratch.data(), 0};
      a.result = dispatch(rq);
    }
    a.h = pkt.h;
    if (pkt.h.PktLen > 0 && pkt.data) a.data.assign(pkt.data, (size_t)pkt.h.PktLen);
    return a;
  }

  void end_session() {
    if (!session_) return;
    for (int h = 1; h < conn.max_tables; h++) close_handle(h, 0);
    std::free(conn.tables);
    std::free(conn.read_only);
    std::free(conn.pending);
    std::free(conn.filters);
    std::free(conn.session);
    conn.tables = nullptr;
    conn.read_only = nullptr;
    conn.pending = nullptr;
    conn.filters = nullptr;
    conn.session = nullptr;
    conn.max_tables = 0;
    settings_release(&conn.settings);
    logged_in = 0;
    session_ = false;
  }

  TempHome home_;
  bool session_ = false;
};

}  // namespace vexatest
