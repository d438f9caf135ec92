// Small helpers shared by the table request handlers (open, navigation, writes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/settings.h"
#include "server/packet.h"
#include "server/session/connection.h"
#include "server/session/request.h"

struct Table;

// The open table of handle h, or null.
inline Table* handle_table(int h) {
  return (h > 0 && h < conn.max_tables) ? conn.tables[h] : nullptr;
}

// Makes the request's packet an ErrorReply without data.
inline void reply_error(Request& rq, int32_t code) {
  set_error_reply(rq.pkt.h, code);
  rq.pkt.h.PktLen = 0;
}

// Clears the reply header (the success form of most table requests).
inline void clear_reply_header(Request& rq) { std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h); }

// The ErrorCode a failed engine call reports: the error the engine recorded (a write the
// file system had no room for as ERR_DISK_FULL), else the condition converted for the
// wire, else -1.
int32_t engine_failure_code(int result);
// Whether a system error number means the file system (or the user's quota) is full.
bool disk_full_errno(int e);
// A full disk episode, for the tables (SERVER_FLAG_DATA_FULL) or the transaction log
// (SERVER_FLAG_LOG_FULL): the first write that finds no room logs which file it could
// not write and the system's error; later ones are quiet until a write of the same kind goes
// through again (disk_room), which logs that the episode ended. Shared by every process of the
// server.
void disk_full(int32_t kind, const char* what, const char* path, int err);
void disk_room(int32_t kind);

// Copies Tag into a NUL-terminated name of at most 15 characters.
inline void request_tag(const Request& rq, char out[PKT_TAG_SIZE]) {
  std::memcpy(out, rq.pkt.h.Tag, PKT_TAG_SIZE);
  out[PKT_TAG_CHARS] = '\0';
}

// The request data as a text: its bytes up to PktLen or the first NUL.
inline std::string request_text(const Request& rq) {
  if (rq.pkt.h.PktLen <= 0) return std::string();
  return std::string(std::string(rq.pkt.data, (size_t)rq.pkt.h.PktLen).c_str());
}

// A text without leading blanks and without trailing blanks, CR and LF.
std::string trimmed_text(std::string text);

struct IndexTag;

// The key text SEEK looks for in `tag` (null: no tag selected). Trailing blanks, CR and
// LF are removed: a shorter text seeks a key prefix and stored character keys end in
// blanks, so a trailing blank would only stop a partial key from matching. Leading
// blanks belong to a character key and stay (a tag on STR(ID,10) stores "    560000");
// for numeric, date and logical tags blanks on either side mean nothing and go.
std::string seek_key_text(const IndexTag* tag, std::string text);

// The shared slot of this connection, or null when the status segment is not attached.
inline ConnectionSlot* own_slot() {
  return (shm.slot && conn.slot > 0) ? &shm.slot[conn.slot] : nullptr;
}
