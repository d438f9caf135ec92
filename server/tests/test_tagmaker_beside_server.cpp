// tagmaker adds a tag to a table that a running server has open while a client
// writes to it: the new tag holds exactly what a rebuild gives, the writes made
// after it was added are in it, and the server's clients select it by name (also
// the one that had the table open before the tag existed).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <filesystem>

#include "table_fixture.h"

using namespace vexatest;

namespace {

constexpr int kRows = 40;

int age_of(const std::string& rec) { return std::atoi(rec.substr(21, 3).c_str()); }

// Updates AGE of the records in turn and appends now and then, until `stop` is
// readable; then `after` more updates. Exit status 0 when every write went through.
[[noreturn]] void writer(int port, int started, int stop, int after) {
  RawClient c;
  if (!c.connect_tcp(port) || c.login() != 0 ||
      c.request(CMD_OPEN, 0, 0, 0, "people").h.Command != 1)
    _exit(10);
  int failures = 0;
  auto update = [&](int i) {
    const int32_t r = 1 + i % kRows;
    Reply g = c.request(CMD_GOTO, 1, r);
    if (g.h.Command != 0) return ++failures, void();
    std::string rec = g.data;
    rec.replace(21, 3, rpad_num((age_of(rec) + 37 * (i + 1)) % 1000, 3));
    if (c.request(CMD_UPDATE, 1, r, 0, "", rec).h.Command != 0) ++failures;
    if (i % 7 == 0 && c.request(CMD_APPEND, 1, 0, 0, "",
                                person_record(std::string("W").append(std::to_string(i)), i % 1000))
                              .h.Command != 0)
      ++failures;
  };
  int i = 0;
  for (; i < 20; i++) update(i);
  char go = 1;
  if (write(started, &go, 1) != 1) _exit(11);
  for (;; i++) {
    pollfd p{stop, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) break;
    update(i);
  }
  for (int k = 0; k < after; k++) update(i + k);
  _exit(failures == 0 ? 0 : 12);
}

std::vector<int32_t> walk_tag(Table* t, const char* tag) {
  std::vector<int32_t> recnos;
  table_set_tag(t, table_find_tag(t, tag));
  for (int rc = table_top(t); rc == 0 && !table_at_end(t); rc = table_skip(t, 1))
    recnos.push_back(table_recno(t));
  return recnos;
}

TEST(TagmakerBesideServer, TagAddedWhileClientsWriteEqualsARebuildAndIsSelectable) {
  ServerHome server("alias = people data/people.dbf\n");
  std::vector<Person> rows;
  for (int r = 0; r < kRows; r++)
    rows.push_back({std::string("P").append(std::to_string(100 + (r * 17) % kRows)), r});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), rows));
  ASSERT_TRUE(server.start());
  RawClient early;  // has the table open before the tag exists
  ASSERT_NO_FATAL_FAILURE(log_in(early, server));
  ASSERT_EQ(early.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(early.request(CMD_TOP, 1, 0, 0, "NAME").h.Command, 0);

  int started[2], stop[2];
  ASSERT_EQ(pipe(started), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) writer(server.port(), started[1], stop[0], 60);
  pollfd p{started[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);

  const std::string tool = std::string(VEXA_BINARY_DIR) + "/tools/tagmaker";
  FILE* out = popen(
      (tool + " " + server.path("data/people") + " byage \"STR(AGE,3)+NAME\" 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char text[512] = "";
  size_t n = fread(text, 1, sizeof text - 1, out);
  text[n] = 0;
  EXPECT_EQ(pclose(out), 0) << text;
  EXPECT_STREQ(text, "Tag added successfuly\n");
  char halt = 1;
  ASSERT_EQ(write(stop[1], &halt, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The records as they are now, and the tag's order over the protocol.
  for (RawClient* c : {&early}) {
    Reply top = c->request(CMD_TOP, 1, 0, 0, "BYAGE");
    ASSERT_EQ(top.h.Command, 0) << top.h.Parm1;
  }
  RawClient late;
  ASSERT_NO_FATAL_FAILURE(log_in(late, server));
  ASSERT_EQ(late.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  const int32_t count = late.request(CMD_RECORD_COUNT, 1).h.Parm2;
  std::vector<std::string> records;
  for (int32_t r = 1; r <= count; r++) records.push_back(late.request(CMD_GOTO, 1, r).data);
  std::vector<int32_t> expected(records.size());
  for (size_t i = 0; i < expected.size(); i++) expected[i] = (int32_t)i + 1;
  std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
    const std::string& ra = records[(size_t)a - 1];
    const std::string& rb = records[(size_t)b - 1];
    return ra.substr(21, 3) + ra.substr(1, 20) < rb.substr(21, 3) + rb.substr(1, 20);
  });
  for (RawClient* c : {&early, &late}) {
    std::vector<int32_t> seen;
    Reply r = c->request(CMD_TOP, 1, 0, 0, "BYAGE");
    while (r.h.Command == 0 && seen.size() <= records.size()) {
      seen.push_back(r.h.Recno);
      r = c->request(CMD_SKIP, 1, r.h.Recno, 1, "BYAGE");
    }
    EXPECT_EQ(seen, expected) << (c == &early ? "client with the table open before" : "new client");
  }

  // The tag in the file equals a rebuild of it.
  namespace fs = std::filesystem;
  const std::string copy = server.path("copy");
  fs::create_directories(copy);
  for (const char* ext : {".dbf", ".cdx", ".fpt"})
    fs::copy_file(server.path(std::string("data/people") + ext), copy + "/people" + ext);
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, server.path("data/people.dbf").c_str());
  ASSERT_NE(t, nullptr);
  const std::vector<int32_t> in_file = walk_tag(t, "BYAGE");
  table_close(t);
  s.exclusive = 1;
  t = table_open(&s, (copy + "/people.dbf").c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_reindex(t), 0);
  EXPECT_EQ(walk_tag(t, "BYAGE"), in_file);
  EXPECT_EQ(in_file, expected);
  table_close(t);
  settings_release(&s);
}

}  // namespace
