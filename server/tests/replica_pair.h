// Two real servers on loopback for the replica tests: helpers that commit on the primary,
// read the files of both sides raw, and list a table with dbfread, a reader that shares no
// code with the engine.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tts_fixture.h"

namespace vexatest {

inline int32_t reply_code(const Reply& r) {
  return r.ok ? (r.h.Command == REPLY_ERROR ? r.h.Parm1 : 0) : -1009;
}

// One committed transaction of `writes`, each (command, handle, record number, image).
struct LoggedWrite {
  int32_t command;
  int32_t handle;
  int32_t recno;
  std::string image;
};
inline void commit_writes(RawClient& c, const std::vector<LoggedWrite>& writes) {
  ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0);
  for (const LoggedWrite& w : writes)
    ASSERT_EQ(reply_code(c.request(w.command, w.handle, w.recno, 0, "", w.image)), 0)
        << w.command << " of record " << w.recno;
  ASSERT_EQ(reply_code(c.request(CMD_COMMIT, 0)), 0);
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The data, memo and index files of a table, byte for byte.
inline std::vector<std::string> table_files(const std::string& dbf) {
  const std::string stem = dbf.substr(0, dbf.size() - 4);
  return {file_bytes(dbf), file_bytes(stem + ".fpt"), file_bytes(stem + ".cdx")};
}

inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

constexpr const char* kPython3 = "/usr/bin/python3";

// dbfread's listing of a table: one line per record in file order, "*" before a deleted
// one, every field (memo texts read from the memo file) as dbfread gives it; "ERROR ..."
// when dbfread cannot read the table to its end.
inline std::string dbfread_listing(const std::string& dbf) {
  static const char* script = R"(import sys, dbfread
try:
    t = dbfread.DBF(sys.argv[1], load=False, char_decode_errors='replace')
    live = list(t.records)
    gone = list(t.deleted)
    # dbfread gives live and deleted records apart: put them back in file order.
    flags = []
    with open(sys.argv[1], 'rb') as f:
        head = f.read(32)
        count = int.from_bytes(head[4:8], 'little')
        start = int.from_bytes(head[8:10], 'little')
        size = int.from_bytes(head[10:12], 'little')
        for i in range(count):
            f.seek(start + i * size)
            flags.append(f.read(1) == b'*')
    li = iter(live); di = iter(gone)
    for deleted in flags:
        r = next(di) if deleted else next(li)
        print(('*' if deleted else ' ') + repr(list(r.values())))
except Exception as e:
    print('ERROR', type(e).__name__, e)
)";
  if (access(kPython3, X_OK) != 0) return "no python3";
  char name[] = "/tmp/vexadbfreadXXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "no script";
  const bool written = write(fd, script, strlen(script)) == (ssize_t)strlen(script);
  close(fd);
  std::string out;
  if (written) {
    FILE* p = popen((std::string(kPython3) + " " + name + " " + dbf + " 2>&1").c_str(), "r");
    if (p) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
  }
  unlink(name);
  return out;
}

}  // namespace vexatest
