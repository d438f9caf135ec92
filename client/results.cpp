// Connection-level calls: transactions, stored procedures with their result items, and
// named events.
//
// A CALL reply carries Command result items, one after another:
//   0 16 name, NUL-terminated
//  16  4 record number, big-endian
//  20  4 value length L, big-endian
//  24  L value bytes
#include <cstring>

#include "util/vexaerr.h"
#include "client/handles.h"
#include "client/transport.h"
#include "util/memory.h"

using namespace vexa_client;

namespace vexa_client {
ListHead result_list;
}

namespace {

enum { RESULT_HEAD_SIZE = 24 };

bool start(int socket, int32_t command) {
  if (!begin_call(socket)) return false;
  clear_header();
  pkt.h.Command = command;
  return true;
}

ResultItem* new_item(const ResultItemWire& head, const char* value) {
  auto* item = static_cast<ResultItem*>(vexaAlloc(sizeof(ResultItem)));
  if (!item) return nullptr;
  std::memcpy(item->name, head.name, sizeof item->name);
  item->name[sizeof item->name - 1] = '\0';
  item->recno = head.recno;
  item->length = head.length;
  if (head.length > 0) {
    item->value = static_cast<char*>(vexaAlloc(static_cast<size_t>(head.length) + 1));
    if (!item->value) {
      vexaFree(item);
      return nullptr;
    }
    std::memcpy(item->value, value, static_cast<size_t>(head.length));
  }
  return item;
}

// Reads `count` items from the reply data into result_list. Each head and value must lie
// inside the data; false (-910) at the first that does not, with nothing kept.
bool read_items(int32_t count) {
  const char* data = pkt.data;
  int64_t left = pkt.h.PktLen;
  for (int32_t i = 0; i < count; i++) {
    if (left < RESULT_HEAD_SIZE) break;
    ResultItemWire head;
    result_item_from_wire(reinterpret_cast<const unsigned char*>(data), &head);
    if (head.length < 0 || head.length > left - RESULT_HEAD_SIZE) break;
    ResultItem* item = new_item(head, data + RESULT_HEAD_SIZE);
    if (!item) {
      vexaClearResult();
      vexa_errno = ERR_MEMORY;
      return false;
    }
    list_add(&result_list, item);
    data += RESULT_HEAD_SIZE + head.length;
    left -= RESULT_HEAD_SIZE + head.length;
  }
  if (result_list.count == count) return true;
  vexaClearResult();
  vexa_errno = ERR_INFO;
  return false;
}

// Register and raise: the name trimmed into Tag, no reply.
int send_event(int socket, int32_t command, const char* name, const char* data) {
  if (!name_fits(name)) return -1;
  if (!start(socket, command)) return -1;
  std::memcpy(pkt.h.Tag, TagName(name).text, sizeof pkt.h.Tag);
  set_text(data);
  return transact(socket) ? 0 : -1;
}

}  // namespace

extern "C" {

int32_t vexaBegin(int socket) {
  if (!start(socket, CMD_BEGIN)) return -1;
  if (!transact(socket) || reply_failed()) return -1;
  return pkt.h.Command;
}

int vexaCommit(int socket) {
  if (!start(socket, CMD_COMMIT)) return -1;
  if (!transact(socket) || reply_failed()) return -1;
  return 0;
}

void vexaAbort(int socket) {
  if (start(socket, CMD_ABORT)) transact(socket);
}

int32_t vexaCall(int socket, const char* procedure, const char* parameters,
                 vexaResultCallback callback) {
  if (!name_fits(procedure)) return -1;
  if (!start(socket, CMD_CALL)) return -1;
  vexaClearResult();
  std::memcpy(pkt.h.Tag, TagName(procedure).text, sizeof pkt.h.Tag);
  set_text(parameters);
  if (!transact(socket)) return -1;
  vexa_errno = pkt.h.Parm1;
  int32_t count = pkt.h.Command;
  if (count > 0) {
    if (!read_items(count)) return -1;
    if (callback) callback(result_list.count);
  }
  return count;
}

ResultItem* vexaFetchResult(void) {
  ListNode* next = static_cast<ListNode*>(list_next(&result_list, result_list.current));
  result_list.current = next;
  return reinterpret_cast<ResultItem*>(next);
}

void vexaClearResult(void) {
  while (auto* item = static_cast<ResultItem*>(list_pop(&result_list))) {
    vexaFree(item->value);
    vexaFree(item);
  }
  std::memset(&result_list, 0, sizeof result_list);
}

int vexaRegisterEvent(int socket, const char* name) {
  return send_event(socket, CMD_REGISTER_EVENT, name, nullptr);
}

int vexaRaiseEvent(int socket, const char* name, const char* data) {
  return send_event(socket, CMD_RAISE_EVENT, name, data);
}

}  // extern "C"
