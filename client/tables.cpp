// Table-level calls: opening by alias, tag information, closing, aliases, drop,
// exchange, zap and the end of a connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "util/vexaerr.h"
#include "client/handles.h"
#include "client/transport.h"
#include "util/memory.h"

using namespace vexa_client;

namespace {

// Copies the reply's TagSpec records (ntags of them) with one zeroed record after them;
// every text is ended inside its slot whatever the server sent.
TagSpec* copy_tag_specs(const char* data, int32_t ntags) {
  auto* tags = static_cast<TagSpec*>(vexaAlloc(sizeof(TagSpec) * (ntags + 1)));
  if (!tags) return nullptr;
  std::memcpy(tags, data, sizeof(TagSpec) * ntags);
  for (int32_t i = 0; i < ntags; i++) {
    tags[i].name[sizeof tags[i].name - 1] = '\0';
    tags[i].expr[sizeof tags[i].expr - 1] = '\0';
    tags[i].filter[sizeof tags[i].filter - 1] = '\0';
  }
  return tags;
}

// A header with only Command and the table handle, sent without data.
void table_request(int32_t command, const ClientTable* t) {
  clear_header();
  pkt.h.Command = command;
  pkt.h.Parm1 = t->handle;
}

// Drop and exchange: 0, or -1 after a transport failure or an error reply.
int plain_result(int socket) {
  if (!transact(socket)) return -1;
  return reply_failed() ? -1 : 0;
}

// True when a handle opened in mode `held` serves an open asking for mode `wanted`: an
// exclusive or writable request is not served by a shared or read-only handle.
bool mode_covers(int held, int wanted) {
  if ((wanted & OPEN_EXCLUSIVE) && !(held & OPEN_EXCLUSIVE)) return false;
  if (!(wanted & OPEN_READ_ONLY) && (held & OPEN_READ_ONLY)) return false;
  return true;
}

// A call missing a name it needs.
int bad_parameter() {
  vexa_errno = ERR_PARAMETER;
  vexa_procedure = 0;
  return -1;
}

// Waits (at most a second) for the server to close its end after a disconnect request.
void await_close(int socket) {
  pollfd p{socket, POLLIN, 0};
  char sink[256];
  for (int rounds = 0; rounds < 100; rounds++) {
    if (poll(&p, 1, 1000) <= 0) return;
    ssize_t r = recv(socket, sink, sizeof sink, MSG_DONTWAIT);
    if (r <= 0) return;
  }
}

}  // namespace

extern "C" {

ClientTable* vexaOpen(int socket, const char* alias, int mode) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!alias || !*alias) {
    bad_parameter();
    return nullptr;
  }
  if (!name_fits(alias)) return nullptr;
  char name[16] = {};
  std::strncpy(name, alias, sizeof name - 1);
  // One handle per alias and connection, counted: each open is matched by a close.
  ClientTable* open = find_on_socket(socket, name);
  if (open && is_live_socket(socket)) {
    if (!mode_covers(open->mode, mode)) {
      vexa_errno = ERR_OPEN_MODE;
      return nullptr;
    }
    open->opens++;
    return open;
  }
  if (!begin_call(socket)) return nullptr;
  clear_header();
  pkt.h.Command = CMD_OPEN;
  pkt.h.Parm2 = mode;
  header_set_tag(&pkt.h, name);
  if (!transact(socket) || reply_failed()) return nullptr;
  ClientTable* t = new_handle(socket, pkt.h.Command, pkt.h.Parm1, name);
  if (!t) return nullptr;
  t->recno = pkt.h.Recno;
  t->reccount = pkt.h.Parm2;
  t->mode = mode;
  if (!load_fields(t, pkt.data, pkt.h.PktLen)) {
    free_handle(t);
    return nullptr;
  }
  list_add(&dbs, t);
  return t;
}

ClientTable* vexaTableByName(const char* alias) {
  vexa_errno = 0;
  vexa_procedure = 0;
  return find_by_alias(alias);
}

ClientTable* vexaTableByNo(int32_t handle) {
  vexa_errno = 0;
  vexa_procedure = 0;
  for (auto* t = static_cast<ClientTable*>(list_first(&dbs)); t;
       t = static_cast<ClientTable*>(list_next(&dbs, t)))
    if (t->handle == handle) return t;
  return nullptr;
}

ClientField* vexaFieldinfo(ClientTable* table) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!table) vexa_errno = ERR_NOT_OPEN;
  return table ? table->fields : nullptr;
}

TagSpec* vexaTaginfo(ClientTable* table) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!table) {
    vexa_errno = ERR_NOT_OPEN;
    return nullptr;
  }
  if (table->taginfo) return table->taginfo;
  if (!begin_call(table->socket)) return nullptr;
  table_request(CMD_TAG_LIST, table);
  if (!transact(table->socket) || reply_failed()) return nullptr;
  int32_t ntags = pkt.h.Parm2;
  if (pkt.h.PktLen <= 0 || ntags == 0) return nullptr;
  if (ntags < 0 ||
      static_cast<int64_t>(ntags) * sizeof(TagSpec) > static_cast<size_t>(pkt.h.PktLen)) {
    vexa_errno = ERR_INFO;  // the count does not match the records sent
    return nullptr;
  }
  TagSpec* tags = copy_tag_specs(pkt.data, ntags);
  if (!tags) {
    vexa_errno = ERR_MEMORY;
    return nullptr;
  }
  table->taginfo = tags;
  table->ntags = ntags;
  return tags;
}

void vexaSetTag(ClientTable* table, const char* tag) {
  if (!table) return;
  std::memset(table->tag, 0, sizeof table->tag);
  if (tag) std::strncpy(table->tag, tag, sizeof table->tag - 1);
}

void vexaClose(ClientTable* table) {
  if (!is_open_handle(table)) {
    vexa_errno = ERR_NOT_OPEN;
    vexa_procedure = 0;
    return;
  }
  if (table->opens > 1) {
    // Another open of the alias on this connection still uses it.
    vexa_errno = 0;
    vexa_procedure = 0;
    table->opens--;
    return;
  }
  if (!is_live_socket(table->socket)) {
    // Its connection is gone, and the server's side of the table with it.
    vexa_errno = 0;
    vexa_procedure = 0;
    list_remove(&dbs, table);
    free_handle(table);
    return;
  }
  if (!begin_call(table->socket)) return;
  table_request(CMD_CLOSE, table);
  if (!transact(table->socket)) return;  // socket closed, handle kept
  list_remove(&dbs, table);
  free_handle(table);
}

void vexaCloseall(int socket) {
  if (socket >= 0 && !is_live_socket(socket)) {
    // No server to tell: the handles of the gone connection are released all the same.
    release_handles(socket);
    vexa_errno = ERR_NOT_CONNECTED;
    vexa_procedure = 0;
    return;
  }
  if (!begin_call(socket)) return;
  clear_header();
  pkt.h.Command = CMD_CLOSE_ALL;
  if (!transact(socket)) return;
  release_handles(socket);
}

void vexaShutdown(int socket) {
  if (socket >= 0 && !is_live_socket(socket)) {
    release_handles(socket);
    closeServer(socket);  // in a child made by fork: its copy of the parent's connection
    return;
  }
  if (!begin_call(socket)) return;
  clear_header();
  pkt.h.Command = CMD_DISCONNECT;
  bool sent = vexa_client::writePkt(socket) == 0;
  release_handles(socket);
  if (sent) {
    shutdown(socket, SHUT_WR);
    await_close(socket);
  }
  closeServer(socket);
}

const char* vexaAliasList(int socket) {
  if (!begin_call(socket)) return nullptr;
  clear_header();
  pkt.h.Command = CMD_ALIAS_LIST;
  if (!transact(socket) || reply_failed() || pkt.h.PktLen == 0) return nullptr;
  return pkt.data;
}

int32_t vexaCreateAliasDef(int socket, const char* alias, const char* definition) {
  if (!name_fits(alias)) return -1;
  if (!begin_call(socket)) return -1;
  clear_header();
  pkt.h.Command = CMD_NEW_ALIAS;
  header_set_tag(&pkt.h, alias);
  set_text(definition);
  if (!transact(socket)) return -1;
  vexa_errno = pkt.h.Parm1;
  return pkt.h.Command;
}

int vexaDrop(int socket, const char* name) {
  if (!name) return bad_parameter();
  if (!name_fits(name)) return -1;
  if (!begin_call(socket)) return -1;
  clear_header();
  pkt.h.Command = CMD_DROP;
  std::memcpy(pkt.h.Tag, TagName(name).text, sizeof pkt.h.Tag);
  return plain_result(socket);
}

int vexaExchange(int socket, const char* name, const char* other_name) {
  if (!name || !other_name) return bad_parameter();
  if (!name_fits(name)) return -1;
  if (!begin_call(socket)) return -1;
  clear_header();
  pkt.h.Command = CMD_EXCHANGE;
  std::memcpy(pkt.h.Tag, TagName(name).text, sizeof pkt.h.Tag);
  set_text(other_name);
  return plain_result(socket);
}

int vexaZap(ClientTable* table) {
  if (!table) {
    vexa_errno = ERR_NOT_OPEN;
    vexa_procedure = 0;
    return -1;
  }
  if (!begin_call(table->socket)) return -1;
  table_request(CMD_ZAP, table);
  if (!transact(table->socket) || reply_failed()) return -1;
  table->reccount = 0;
  return 0;
}

}  // extern "C"
