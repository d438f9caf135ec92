// libvexa's reply reader: the input is the byte stream a server sends. A fixed sequence of
// library calls (open, positioning, field access, tag list, memo, stored procedure, alias
// list, transactions) reads its replies, and events, from that stream; when the stream
// ends the connection fails like a server that went away.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/transport.h"
#include "client/vexa.h"

namespace {

void on_event(const char* name, const char* data) {
  volatile size_t sink = std::strlen(name) + std::strlen(data);
  (void)sink;
}

void on_result(int32_t) {}

void read_record(ClientTable* t) {
  for (int j = 0; j < t->nfields; j++) {
    ClientField* f = vexaField_j(t, j);
    if (f == nullptr) break;
    (void)vexaStr(f);
    (void)vexaDouble(f);
    (void)vexaLong(f);
  }
}

void calls(int fd) {
  ClientTable* t = vexaOpen(fd, "PEOPLE", 0);
  if (t != nullptr) {
    read_record(t);
    vexaGo(t, 1);
    read_record(t);
    vexaSkip(t, 1);
    TagSpec* tags = vexaTaginfo(t);
    if (tags != nullptr && t->ntags > 0) vexaSetTag(t, tags[0].name);
    vexaSeek(t, "A");
    read_record(t);
    vexaTop(t);
    (void)vexaReccount(t);
    (void)vexaPosition(t);
    int32_t length = 0;
    for (int j = 0; j < t->nfields; j++) {
      ClientField* f = vexaField_j(t, j);
      if (f != nullptr && (f->type == 'M' || f->type == 'G')) {
        const char* memo = vexaMemoValue(t, f->name, &length);
        if (memo != nullptr && length > 0) {
          volatile char sink = memo[length - 1];
          (void)sink;
        }
        break;
      }
    }
    vexaLocateFirst(t, "A", ".T.", ".T.");
    read_record(t);
  }
  if (vexaCall(fd, "PROC", "a b c", on_result) > 0) {
    for (ResultItem* item = vexaFetchResult(); item != nullptr; item = vexaFetchResult())
      if (item->value != nullptr && item->length > 0) {
        volatile char sink = item->value[item->length - 1];
        (void)sink;
      }
  }
  (void)vexaAliasList(fd);
  (void)vexaBegin(fd);
  (void)vexaCommit(fd);
  (void)vexaCheckEvent(fd);
  vexaClearResult();
  if (t != nullptr) vexaClose(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (vexa_client::initNet(), vexaEventHandler(on_event), vexaWaitTimeout(1),
                       vexaReplyTimeout(1), true);
  (void)ready;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int buffer = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t w = write(sv[1], data + sent, size - sent);
    if (w <= 0) break;  // what does not fit is cut off
    sent += static_cast<size_t>(w);
  }
  // The stream ends after the input; the library's requests still find a reader.
  shutdown(sv[1], SHUT_WR);
  vexa_client::register_socket(sv[0]);
  calls(sv[0]);
  vexa_client::closeServer(sv[0]);  // no-op when a failure closed it already
  vexaCloseall(sv[0]);
  close(sv[1]);
  return 0;
}
