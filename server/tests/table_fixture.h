// The table request tests' setting, on top of the server harness: a server home with a
// data directory, a raw client with one call per table request, and PEOPLE tables made
// with the engine in the test process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <memory>
#include <string>

#include "server_harness.h"
#include "util/byteorder.h"

namespace vexatest {

using harness::current_user;
using harness::Reply;

// The raw client with the table requests' header layout in one call.
class RawClient : public harness::Client {
 public:
  // Builds and sends one table request; `expect_reply` false for the no-reply commands.
  Reply request(int32_t command, int32_t handle, int32_t recno = 0, int32_t parm2 = 0,
                const std::string& tag = "", const std::string& data = "",
                bool expect_reply = true) {
    PacketHeader h{};
    h.Command = command;
    h.Parm1 = handle;
    h.Parm2 = parm2;
    h.Recno = recno;
    header_set_tag(&h, tag.c_str());
    if (!expect_reply) {
      Reply r;
      r.ok = send(h, data);
      return r;
    }
    if (!send(h, data)) return Reply{};
    return receive(30000);
  }
  // The no-operation request comes back: everything sent before has been handled.
  bool sync() { return request(CMD_NOOP, 0).ok; }
};

// A vexad in a temporary home with a data/ directory for the tables.
class ServerHome : public harness::Server {
 public:
  explicit ServerHome(const std::string& conf_lines, bool unix_socket = false,
                      std::map<std::string, std::string> env = {})
      : harness::Server(conf_lines, unix_socket, std::move(env)) {
    mkdir((home() + "/data").c_str(), 0700);
  }
  std::string path(const std::string& rel) const { return home() + "/" + rel; }
};

// Connects `c` to the server and logs it in; a fatal test failure when either fails.
// `socket_number` names the connection's slot (-1: the client's own descriptor).
inline void log_in(harness::Client& c, const harness::Server& server, int32_t socket_number = -1) {
  ASSERT_TRUE(c.connect_tcp(server.port()));
  ASSERT_EQ(c.login(current_user(), socket_number), 0);
}

// A fresh server for every test (the test's SetUp makes `server_` and its tables) and two
// raw clients A and B on it.
class TwoClientTest : public ::testing::Test {
 protected:
  // Starts the server and logs A and B in; `b_socket_number` names B's slot.
  void start_and_log_in(int32_t b_socket_number = -1) {
    ASSERT_TRUE(server_->start());
    ASSERT_NO_FATAL_FAILURE(log_in(a_, *server_));
    ASSERT_NO_FATAL_FAILURE(log_in(b_, *server_, b_socket_number));
  }
  void TearDown() override {
    a_.close_socket();
    b_.close_socket();
    server_.reset();
  }
  std::unique_ptr<ServerHome> server_;
  RawClient a_, b_;
};

// Helpers on record images.
inline std::string pad(const std::string& s, size_t n) {
  std::string out = s.substr(0, n);
  out.resize(n, ' ');
  return out;
}
inline std::string rpad_num(long v, size_t n) {
  std::string s = std::to_string(v);
  if (s.size() >= n) return s.substr(s.size() - n);
  return std::string(n - s.size(), ' ') + s;
}

}  // namespace vexatest

// ---- tables made with the engine in the test process --------------------------------------
#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/lock.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"

namespace vexatest {

inline void install_test_index_hooks() { index_module_install(); }

struct Person {
  std::string name;
  int age;
};

// The PEOPLE layout: NAME C(20), AGE N(3,0), NOTES M; record length 34.
// Tags NAME (key NAME) and AGE (key AGE).
constexpr int PEOPLE_RECLEN = 1 + 20 + 3 + 10;

inline std::string person_record(const std::string& name, int age, char deleted = ' ') {
  return std::string(1, deleted) + pad(name, 20) + rpad_num(age, 3) + std::string(10, ' ');
}

// Creates a table (with its production index when `tags` is given) at `path` with the
// engine in this process and appends the record images.
inline bool make_table(const std::string& path, const FieldDef* fields, const TagDef* tags,
                       const std::vector<std::string>& images) {
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_create(&s, path.c_str(), fields, tags);
  if (!t) {
    std::fprintf(stderr, "cannot create %s: %d\n", path.c_str(), engine_get_error(&s));
    settings_release(&s);
    return false;
  }
  for (const std::string& rec : images) {
    table_begin_append(t, 0);
    std::string image = rec;  // blanks after a short image
    image.resize((size_t)table_record_length(t), ' ');
    table_set_record(t, image.data(), 1);
    if (table_append(t) != 0) break;
  }
  table_flush_unlock(t);
  const bool ok = engine_get_error(&s) == 0;
  if (!ok) std::fprintf(stderr, "cannot fill %s: %d\n", path.c_str(), engine_get_error(&s));
  settings_release(&s);
  return ok;
}

// Creates a PEOPLE table with its production index at `path` and appends the rows.
// With `unique_names` the NAME tag refuses duplicate keys (action 20).
inline bool make_people(const std::string& path, const std::vector<Person>& rows,
                        bool with_tags = true, bool unique_names = false) {
  const FieldDef fields[] = {
      {"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
  const TagDef tags[] = {{"NAME", "NAME", nullptr, unique_names ? 20 : 0, 0},
                         {"AGE", "AGE", nullptr, 0, 0},
                         {nullptr, nullptr, nullptr, 0, 0}};
  std::vector<std::string> images;
  for (const Person& p : rows) images.push_back(person_record(p.name, p.age));
  return make_table(path, fields, with_tags ? tags : nullptr, images);
}

// CREATE request data: the alias, the counts (as the records given unless stated) and the
// field and tag records.
constexpr int64_t kAsGiven = INT64_MIN;

inline std::string create_data(const std::string& alias, const std::vector<FieldSpec>& fields,
                               const std::vector<TagSpec>& tags, int64_t n = kAsGiven,
                               int64_t m = kAsGiven) {
  std::string d(CREATE_SPECS_OFFSET, '\0');
  std::memcpy(d.data(), alias.data(), std::min<size_t>(alias.size(), 16));
  put_le32(reinterpret_cast<unsigned char*>(d.data()) + 16,
           (int32_t)(n != kAsGiven ? n : (int64_t)fields.size()));
  put_le32(reinterpret_cast<unsigned char*>(d.data()) + 20,
           (int32_t)(m != kAsGiven ? m : (int64_t)tags.size()));
  for (const FieldSpec& f : fields) d.append(reinterpret_cast<const char*>(&f), sizeof f);
  for (const TagSpec& t : tags) d.append(reinterpret_cast<const char*>(&t), sizeof t);
  return d;
}

inline FieldSpec field(const char* name, char type, uint8_t length, uint8_t decimals = 0) {
  FieldSpec f{};
  std::snprintf(f.name, sizeof f.name, "%s", name);
  f.type = type;
  f.length = length;
  f.decimals = decimals;
  return f;
}

}  // namespace vexatest
