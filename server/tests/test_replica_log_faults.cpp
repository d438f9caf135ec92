// A write whose record for the replica cannot be made is refused with nothing written. With
// a replica configured, the transaction log's write of a memo text's or an alias move's
// record fails (the fault seam: the n-th write of etc/vexalog.tts fails with EIO or ENOSPC):
// the append of the record before the change, or its release (and, for a memo text, the
// block filled in) after the change, which is then taken back. The client hears the
// refusal, python3-dbf reads the table as it was (the configuration and the files are as
// they were), no record is left held in the log, and the same request made once the fault
// has cleared goes through and reaches the replica.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file_fault.h"
#include "replica_pair.h"
#include "table_fixture.h"

using namespace vexatest;

namespace {

const std::vector<Person> kStart = {{"SMITH", 20}, {"JONES", 40}};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// python3-dbf lists every record of a people table: "NAME|AGE|NOTES" per line.
constexpr const char* kListPeople = R"(import sys, dbf
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
for r in t:
    print('%s|%s|%s' % (r.name.strip(), r.age, (r.notes or '').strip()))
)";

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class ReplicaLogFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_fault_available()) GTEST_SKIP() << "this build has no fault seam";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    char name[] = "/tmp/vexalogfaultsXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    control_ = name;
    ASSERT_EQ(0, file_fault_create(control_.c_str()));
    const std::string user = current_user();
    const std::string conf =
        "alias = people data/people.dbf\nalias = other data/other.dbf\n"
        "alias = fresh data/fresh.dbf\n"
        "drop_allow = " + user + "\ncreate_allow = " + user + "\nexchange_allow = " + user + "\n";
    replica_ = std::make_unique<ServerHome>(conf);
    ASSERT_NO_FATAL_FAILURE(make_tables(*replica_));
    ASSERT_TRUE(replica_->start()) << replica_->log_text();
    primary_ = std::make_unique<ServerHome>(
        conf + "use_fsync = 1\nreplica_server = 127.0.0.1," + std::to_string(replica_->port()) +
            ",0.02\n",
        false, std::map<std::string, std::string>{{FILE_FAULT_ENV, control_}});
    ASSERT_NO_FATAL_FAILURE(make_tables(*primary_));
    ASSERT_TRUE(primary_->start()) << primary_->log_text();
    script_ = primary_->path("list_people.py");
    std::ofstream(script_) << kListPeople;
    ASSERT_NO_FATAL_FAILURE(log_in(a_, *primary_));
  }
  void TearDown() override {
    file_fault_ops_off();
    a_.close_socket();
    primary_.reset();
    replica_.reset();
    if (!control_.empty()) unlink(control_.c_str());
  }

  static void make_tables(const ServerHome& s) {
    for (const char* t : {"data/people.dbf", "data/other.dbf"})
      ASSERT_TRUE(make_people(s.path(t), kStart));
    ASSERT_TRUE(make_people(s.path("data/spare.dbf"), {{"SPARE1", 1}, {"SPARE2", 2}, {"SPARE3", 3}}));
    ASSERT_TRUE(make_people(s.path("data/extra.dbf"), kStart));
  }

  std::string people_on(const ServerHome& s, const char* table = "data/people.dbf") {
    return run("/usr/bin/python3 " + script_ + " " + s.path(table) + " 2>&1");
  }

  // Every record of the primary's log shipped (nothing held, nothing pending) and the
  // shipper's header at the log's end: the shipper then writes nothing more to the log, so
  // the operations the seam counts are the request's.
  void wait_shipped() {
    std::string why;
    const std::string log = primary_->path("etc/vexalog.tts");
    ASSERT_TRUE(harness::wait_until(
        [&] {
          if (!all_shipped(log, &why)) return false;
          const std::string bytes = file_bytes(log);
          if (bytes.size() < 4) return false;
          const int64_t header = (unsigned char)bytes[0] | (unsigned char)bytes[1] << 8 |
                                 (unsigned char)bytes[2] << 16 | (int64_t)(unsigned char)bytes[3] << 24;
          why = "the shipper's header at " + std::to_string(header);
          return header == (int64_t)bytes.size() || (header == 0 && bytes.size() == TTS_HEADER_SIZE);
        },
        30000))
        << why << "\n"
        << primary_->log_text() << "\n--- replica\n"
        << replica_->log_text();
  }

  // Sends the request with the `at`-th write of the log failing with `action`, and expects
  // the refusal `code`; then that nothing of it stands (`unchanged`).
  void expect_refused(const char* what, int64_t at, int action, int32_t code,
                      const std::function<Reply()>& send,
                      const std::function<void()>& unchanged) {
    SCOPED_TRACE(std::string(what) + ", log write " + std::to_string(at) +
                 (action == FAULT_ENOSPC ? " full" : " EIO"));
    ASSERT_NO_FATAL_FAILURE(wait_shipped());
    file_fault_ops("vexalog.tts", FAULT_OP_WRITE, at, action);
    const Reply r = send();
    const bool met = file_fault_op_done();
    file_fault_ops_off();
    ASSERT_TRUE(met) << "the log was written fewer than " << at << " times";
    EXPECT_EQ(reply_code(r), code) << primary_->log_text();
    ASSERT_NO_FATAL_FAILURE(unchanged());
    // Nothing is left held or pending in the log.
    ASSERT_NO_FATAL_FAILURE(wait_shipped());
  }

  std::unique_ptr<ServerHome> replica_;
  std::unique_ptr<ServerHome> primary_;
  std::string control_;
  std::string script_;
  RawClient a_;
};

constexpr const char* kOldText = "an old text of forty or more bytes, kept in its blocks";

TEST_F(ReplicaLogFaults, MemoTextWhoseRecordCannotBeMadeIsRefusedAndTakenBack) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(reply_code(a_.request(CMD_SETMEMO, 1, 1, 0, "NOTES", kOldText)), 0);
  ASSERT_EQ(reply_code(a_.request(CMD_SETMEMO, 1, 2, 0, "NOTES", "short")), 0);
  ASSERT_NO_FATAL_FAILURE(wait_shipped());
  const std::string before = people_on(*primary_);
  ASSERT_NE(before.find(kOldText), std::string::npos) << before;
  const std::string longer(700, 'L');
  struct Case {
    const char* what;
    int32_t recno;
    std::string text;
    int64_t at;  // 1 the record's append, 2 its block, 3 its release
    int action;
    int32_t code;
  };
  const Case cases[] = {
      {"append", 1, "new", 1, FAULT_EIO, ERR_LOG_WRITE},
      {"append, disk full", 1, "new", 1, FAULT_ENOSPC, ERR_DISK_FULL},
      {"block after a text written in its own blocks", 1, "new", 2, FAULT_EIO, ERR_LOG_WRITE},
      {"release after a text written in its own blocks", 1, "new", 3, FAULT_EIO, ERR_LOG_WRITE},
      {"release after a text written in new blocks", 2, longer, 3, FAULT_EIO, ERR_LOG_WRITE},
  };
  for (const Case& c : cases)
    ASSERT_NO_FATAL_FAILURE(expect_refused(
        c.what, c.at, c.action, c.code,
        [&] { return a_.request(CMD_SETMEMO, 1, c.recno, 0, "NOTES", c.text); },
        [&] { EXPECT_EQ(people_on(*primary_), before); }));
  // The fault cleared, the same texts go through, and reach the replica.
  ASSERT_EQ(reply_code(a_.request(CMD_SETMEMO, 1, 1, 0, "NOTES", "new")), 0);
  ASSERT_EQ(reply_code(a_.request(CMD_SETMEMO, 1, 2, 0, "NOTES", longer)), 0);
  ASSERT_NO_FATAL_FAILURE(wait_shipped());
  const std::string after = people_on(*primary_);
  EXPECT_NE(after.find("SMITH|20|new"), std::string::npos) << after;
  EXPECT_NE(after.find("JONES|40|" + longer), std::string::npos) << after;
  EXPECT_EQ(people_on(*replica_), after) << replica_->log_text();
  const std::string listing = dbfread_listing(primary_->path("data/people.dbf"));
  EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
  EXPECT_EQ(dbfread_listing(replica_->path("data/people.dbf")), listing);
}

// A worker killed while its memo text's record is held (the text written, the block not
// yet in the record): the master's finisher voids the record, so nothing is left pending
// for the shipper to wait for, and the next text goes through to the replica.
TEST_F(ReplicaLogFaults, HeldRecordOfAKilledWorkerIsVoidedByTheMaster) {
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_NO_FATAL_FAILURE(wait_shipped());
  file_fault_ops("vexalog.tts", FAULT_OP_WRITE, 2, FAULT_KILL);
  EXPECT_FALSE(a_.request(CMD_SETMEMO, 1, 1, 0, "NOTES", "killed").ok);
  EXPECT_TRUE(file_fault_op_done());
  file_fault_ops_off();
  ASSERT_NO_FATAL_FAILURE(wait_shipped());
  bool voided = false;
  for (const LoggedRecord& r : read_log(primary_->path("etc/vexalog.tts")))
    if (r.rec.Command == CMD_SETMEMO) voided = r.rec.Connection == TTS_VOID_CONNECTION;
  EXPECT_TRUE(voided);
  RawClient b;
  ASSERT_NO_FATAL_FAILURE(log_in(b, *primary_));
  ASSERT_EQ(b.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  ASSERT_EQ(reply_code(b.request(CMD_SETMEMO, 1, 2, 0, "NOTES", "later")), 0);
  ASSERT_NO_FATAL_FAILURE(wait_shipped());
  EXPECT_NE(people_on(*replica_).find("JONES|40|later"), std::string::npos)
      << people_on(*replica_);
}

TEST_F(ReplicaLogFaults, AliasMoveWhoseRecordCannotBeMadeIsRefusedAndTakenBack) {
  // The configuration names no new file (a line taken back may be written in another form).
  const auto config_names_no = [&](const char* file) {
    const std::string conf = read_text(primary_->path("etc/vexa.conf"));
    EXPECT_EQ(conf.find(file), std::string::npos) << conf;
  };
  const std::string people = people_on(*primary_);
  const std::string other = people_on(*primary_, "data/other.dbf");
  const std::vector<FieldSpec> fields = {field("CODE", 'C', 6), field("N", 'N', 2)};
  struct Move {
    const char* what;
    std::function<Reply()> send;
    std::function<void()> unchanged;
    int32_t made;  // the reply's Command once made (-2: a handle above 0)
    std::function<void()> shipped;
  };
  const Move moves[] = {
      {"CREATE", [&] { return a_.request(CMD_CREATE, 0, 0, 0, "", create_data("fresh", fields, {})); },
       [&] {
         EXPECT_FALSE(exists(primary_->path("data/fresh.dbf")));
         EXPECT_FALSE(exists(primary_->path("data/fresh.cdx")));
       },
       -2, [&] {
         EXPECT_TRUE(harness::wait_until(
             [&] { return exists(replica_->path("data/fresh.dbf")); }, 30000));
       }},
      {"DROP", [&] { return a_.request(CMD_DROP, 0, 0, 0, "other"); },
       [&] { EXPECT_EQ(people_on(*primary_, "data/other.dbf"), other); }, 0,
       [&] {
         EXPECT_TRUE(harness::wait_until(
             [&] { return !exists(replica_->path("data/other.dbf")); }, 30000));
       }},
      {"EXCHANGE", [&] { return a_.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/spare.dbf"); },
       [&] {
         config_names_no("spare");
         // A fresh connection finds the alias on its old file.
         RawClient b;
         ASSERT_NO_FATAL_FAILURE(log_in(b, *primary_));
         ASSERT_EQ(b.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
         EXPECT_EQ(b.request(CMD_RECORD_COUNT, 1).h.Parm2, (int32_t)kStart.size());
         EXPECT_EQ(people_on(*primary_), people);
       },
       CMD_REOPEN, [&] {
         EXPECT_TRUE(harness::wait_until(
             [&] {
               return read_text(replica_->path("etc/vexa.conf")).find("people=data/spare.dbf") !=
                      std::string::npos;
             },
             30000));
       }},
      {"NEW_ALIAS", [&] { return a_.request(CMD_NEW_ALIAS, 0, 0, 0, "extra", "data/extra.dbf"); },
       [&] { config_names_no("extra"); }, CMD_NEW_ALIAS_NOTICE, [&] {
         EXPECT_TRUE(harness::wait_until(
             [&] {
               return read_text(replica_->path("etc/vexa.conf")).find("extra=data/extra.dbf") !=
                      std::string::npos;
             },
             30000));
       }},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.what);
    // The record's append, then (but for DROP, whose record is released at once) its
    // release once the move is made, and DROP's apply stamp.
    const struct {
      int64_t at;
      int action;
      int32_t code;
    } faults[] = {{1, FAULT_EIO, ERR_LOG_WRITE},
                  {1, FAULT_ENOSPC, ERR_DISK_FULL},
                  {2, FAULT_EIO, ERR_LOG_WRITE}};
    for (const auto& f : faults)
      ASSERT_NO_FATAL_FAILURE(expect_refused(m.what, f.at, f.action, f.code, m.send, m.unchanged));
    const Reply made = m.send();
    if (m.made == -2)
      EXPECT_GT(made.h.Command, 0) << made.h.Parm1;
    else
      EXPECT_EQ(made.h.Command, m.made) << made.h.Parm1;
    ASSERT_NO_FATAL_FAILURE(wait_shipped());
    m.shipped();
  }
  EXPECT_EQ(replica_->log_text().find("refused"), std::string::npos) << replica_->log_text();
}

}  // namespace
