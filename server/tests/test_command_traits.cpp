// The command registry's traits against the handlers that carry them out: every journalled
// command waits in the transaction log for its commit and is run from there, every other
// table write is refused inside a transaction, every table write is refused on a read-only
// handle, and every command with a replica form is taken by the replica side and shipped
// from the log. A trait that a handler does not honour (or a handler doing what no trait
// says) fails here; a new write command needs its case below.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "server/session/dispatch.h"
#include "server/session/event_requests.h"
#include "tts_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;

namespace {

// How a test sends a table-writing command through handle 1 (the PEOPLE table).
struct WriteCase {
  int32_t recno;
  const char* tag;
  std::string data;
  int32_t deleted_before;  // a record deleted directly before the case runs (0: none)
};

const std::map<int32_t, WriteCase>& write_cases() {
  static const std::map<int32_t, WriteCase> cases = {
      {CMD_APPEND, {0, "", person_record("ADAMS", 50), 0}},
      {CMD_UPDATE, {2, "", person_record("JONES", 41), 0}},
      {CMD_DELETE, {2, "", "", 0}},
      {CMD_RECALL, {3, "", "", 3}},
      {CMD_SETMEMO, {2, "NOTES", "a memo text", 0}},
      {CMD_ZAP, {0, "", "", 0}},
  };
  return cases;
}

// The client's table writes: the rows that write a table and come from a socket.
std::vector<const CommandInfo*> client_writes(int with, int without) {
  size_t count = 0;
  const CommandInfo* rows = command_rows(&count);
  std::vector<const CommandInfo*> out;
  for (size_t i = 0; i < count; i++) {
    const CommandInfo& c = rows[i];
    if ((c.flags & COMMAND_INTERNAL) || (c.traits & with) != with || (c.traits & without)) continue;
    out.push_back(&c);
  }
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CommandTraits : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = people data/people.dbf\n");
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"),
                            {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}}));
    ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  }
  std::string table() const { return file_bytes(server_->path("data/people.dbf")); }
  Reply send(int32_t code, const WriteCase& c) {
    return a_.request(code, 1, c.recno, 0, c.tag, c.data);
  }
  void prepare(const WriteCase& c) {
    if (c.deleted_before > 0) {
      ASSERT_EQ(a_.request(CMD_DELETE, 1, c.deleted_before).h.Command, 0);
    }
  }
};

TEST_F(CommandTraits, JournalledWritesWaitForTheCommitAndRunFromTheLog) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  const auto writes = client_writes(COMMAND_JOURNALLED, 0);
  EXPECT_EQ(writes.size(), 4u);
  for (const CommandInfo* w : writes) {
    SCOPED_TRACE(w->name);
    EXPECT_TRUE(w->traits & COMMAND_WRITES_TABLE);
    const auto it = write_cases().find(w->code);
    ASSERT_NE(it, write_cases().end()) << "a journalled command without a case here";
    ASSERT_NO_FATAL_FAILURE(prepare(it->second));
    const std::string before = table();
    ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
    const Reply r = send(w->code, it->second);
    EXPECT_EQ(r.h.Command, 0) << r.h.Parm1;
    EXPECT_EQ(table(), before) << "written before its commit";
    const auto pending = read_log(server_->path("etc/vexalog.tts"));
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.back().rec.Command, w->code) << "the log keeps it under its own code";
    EXPECT_TRUE(tts_replayable(pending.back().rec));
    ASSERT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
    EXPECT_NE(table(), before) << "the commit did not run it from the log";
  }
}

TEST_F(CommandTraits, OtherTableWritesAreRefusedInsideATransaction) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_EXCLUSIVE, "people").h.Command, 1);
  const auto writes = client_writes(COMMAND_WRITES_TABLE, COMMAND_JOURNALLED);
  EXPECT_EQ(writes.size(), 2u);
  for (const CommandInfo* w : writes) {
    SCOPED_TRACE(w->name);
    const auto it = write_cases().find(w->code);
    ASSERT_NE(it, write_cases().end()) << "a table write without a case here";
    const std::string before = table();
    ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
    const Reply r = send(w->code, it->second);
    EXPECT_EQ(r.h.Command, -1);
    EXPECT_EQ(r.h.Parm1, ERR_TRANSACTION);
    a_.request(CMD_ABORT, 0, 0, 0, "", "", false);
    EXPECT_EQ(table(), before);
  }
}

TEST_F(CommandTraits, ReadOnlyHandlesRefuseEveryTableWrite) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, OPEN_READ_ONLY | OPEN_EXCLUSIVE, "people").h.Command, 1);
  const auto writes = client_writes(COMMAND_WRITES_TABLE, 0);
  EXPECT_EQ(writes.size(), write_cases().size());
  const std::string before = table();
  for (const CommandInfo* w : writes) {
    SCOPED_TRACE(w->name);
    const auto it = write_cases().find(w->code);
    ASSERT_NE(it, write_cases().end()) << "a table write without a case here";
    const Reply r = send(w->code, it->second);
    EXPECT_EQ(r.h.Command, -1);
    EXPECT_EQ(r.h.Parm1, ERR_READ_ONLY);
  }
  EXPECT_EQ(table(), before);
  // The commands that write no table are not refused for it.
  EXPECT_EQ(a_.request(CMD_GOTO, 1, 1).h.Command, 0);
}

// The replica side runs a replicated write through its plain command's handler; the log
// ships exactly the commands that have a replica form, and replays only the journalled ones.
TEST(CommandTraitsRoutes, ReplicaFormsAndLogFormsFollowTheTraits) {
  size_t count = 0;
  const CommandInfo* rows = command_rows(&count);
  int replicated = 0;
  for (size_t i = 0; i < count; i++) {
    const CommandInfo& c = rows[i];
    SCOPED_TRACE(c.name);
    const bool replica = (c.traits & COMMAND_REPLICA_FORM) != 0;
    EXPECT_EQ(tts_shippable_command(c.code), replica);
    EXPECT_EQ(tts_move_command(c.code), (c.traits & COMMAND_MOVES_TABLE) != 0);
    LogRecord rec{};
    rec.Command = c.code;
    rec.Recno = 1;
    EXPECT_EQ(tts_replayable(rec), (c.traits & COMMAND_JOURNALLED) != 0);
    if (!replica) continue;
    replicated++;
    const int32_t form = c.code + CMD_REPLICA_OFFSET;
    ASSERT_NE(command_info(form), nullptr);
    EXPECT_EQ(command_handler(form), &replica_write_request);
    EXPECT_NE(command_handler(c.code), nullptr) << "the replica side has no handler to run";
  }
  EXPECT_EQ(replicated, 9);
}

}  // namespace
