// Each memo text is allocated once on the replica. A memo text shipped to a replica carries
// an ID of its own (a new shipper's first record is recognised by the replica's marker) and
// the block the primary wrote it at, so a replica whose worker dies after the text moved
// its memo file's next free block but before its marker writes the repeated text at that
// same place instead of taking new blocks. Under commits and memo texts, with the replica's
// workers killed between their memo allocation and the text (the fault seam), and after
// their writes before their markers, the replica crashed and started again, and the
// shipper killed, both memo files end block for block alike and dbfread reads every record
// with its memo text on both.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/file_fault.h"
#include "replica_pair.h"

using namespace vexatest;

namespace {

const std::string kAliases = "alias = people data/people.dbf\n";

pid_t shipper_of(const ServerHome& primary) {
  harness::SharedView view;
  if (!view.attach(primary.key())) return 0;
  return view.info().service_pids[0];
}

// A memo text whose length moves up and down, so that texts are rewritten in their blocks
// and moved to new ones.
std::string memo_text(int n) {
  const size_t length = 1 + (size_t)((n * 389) % 2300);
  std::string text = "memo " + std::to_string(n) + " ";
  while (text.size() < length) text += (char)('a' + (n + text.size()) % 26);
  text.resize(length);
  return text;
}

TEST(ReplicaMemoOnce, KilledReplicaWorkersCrashesAndShipperKillsLeaveBothMemoFilesAlike) {
  if (!file_fault_available()) GTEST_SKIP() << "this build has no fault seam";
  char control[] = "/tmp/vexamemoonceXXXXXX";
  const int control_fd = mkstemp(control);
  ASSERT_GE(control_fd, 0);
  close(control_fd);
  ASSERT_EQ(0, file_fault_create(control));
  struct ControlFile {
    std::string path;
    ~ControlFile() {
      file_fault_ops_off();
      unlink(path.c_str());
    }
  } control_file{control};
  // Every 5th replicated write of a replica worker ends it after the write and before its
  // marker; the fault seam kills a worker before a chosen write of the memo file.
  auto replica = std::make_unique<ServerHome>(
      kAliases, false,
      std::map<std::string, std::string>{{"VEXA_REPLICA_KILL_BEFORE_MARKER", "5"},
                                         {FILE_FAULT_ENV, control}});
  ASSERT_TRUE(make_people(replica->path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  ASSERT_TRUE(replica->start()) << replica->log_text();
  ServerHome primary(kAliases + "use_fsync = 1\nreplica_server = 127.0.0.1," +
                     std::to_string(replica->port()) + ",0.02\n");
  ASSERT_TRUE(make_people(primary.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
  ASSERT_TRUE(primary.start()) << primary.log_text();

  RawClient a;
  ASSERT_NO_FATAL_FAILURE(log_in(a, primary));
  ASSERT_EQ(a.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  int32_t records = 2;
  int n = 0;
  int shipper_kills = 0;
  int64_t fpt_kills = 0;
  for (int round = 0; round < 12; round++) {
    // The replica's next memo write that takes new blocks dies once its memo file's header
    // has moved, before the text (the 2nd write of the file from here: header, entry).
    if (file_fault_op_done()) fpt_kills++;
    file_fault_ops("people.fpt", FAULT_OP_WRITE, 2, FAULT_KILL);
    for (int k = 0; k < 4; k++, n++) {
      ASSERT_NO_FATAL_FAILURE(
          commit_writes(a, {{CMD_APPEND, 1, 0, person_record("N" + std::to_string(n), n % 100)}}));
      records++;
      ASSERT_EQ(reply_code(a.request(CMD_SETMEMO, 1, records, 0, "NOTES", memo_text(n))), 0);
      // An earlier record's text again, longer or shorter, and a commit that updates a
      // record holding a text (its memo pointer kept).
      const int32_t earlier = 1 + (n * 7) % records;
      ASSERT_EQ(reply_code(a.request(CMD_SETMEMO, 1, earlier, 0, "NOTES", memo_text(n + 5))), 0);
      const Reply held = a.request(CMD_GOTO, 1, earlier);
      ASSERT_EQ(held.data.size(), (size_t)PEOPLE_RECLEN);
      std::string image = held.data;
      image.replace(1, 20, pad("U" + std::to_string(n), 20));
      ASSERT_NO_FATAL_FAILURE(commit_writes(a, {{CMD_UPDATE, 1, earlier, image}}));
    }
    if (round % 2 == 1) {
      const pid_t shipper = shipper_of(primary);
      if (shipper > 0 && kill(shipper, SIGKILL) == 0) shipper_kills++;
    }
    if (round == 4 || round == 8) {
      crash_server(*replica);
      ASSERT_TRUE(replica->start()) << replica->log_text();
    }
  }
  std::string why;
  ASSERT_TRUE(harness::wait_until(
      [&] { return all_shipped(primary.path("etc/vexalog.tts"), &why); }, 90000))
      << why << "\n--- primary\n"
      << primary.log_text() << "\n--- replica\n"
      << replica->log_text();
  if (file_fault_op_done()) fpt_kills++;
  EXPECT_GT(shipper_kills, 0);
  EXPECT_GT(fpt_kills, 0);
  EXPECT_GT(occurrences(replica->log_text(), "its worker ends before its marker"), 0) << replica->log_text();
  EXPECT_EQ(replica->log_text().find("refused"), std::string::npos) << replica->log_text();

  // Every memo text went out under an ID of its own.
  int memo_records = 0;
  for (const LoggedRecord& r : read_log(primary.path("etc/vexalog.tts")))
    if (r.rec.Command == CMD_SETMEMO) {
      memo_records++;
      EXPECT_NE(r.rec.ID, 0) << "memo record at " << r.offset;
    }
  EXPECT_EQ(memo_records, 2 * n);

  const std::string primary_fpt = file_bytes(primary.path("data/people.fpt"));
  const std::string replica_fpt = file_bytes(replica->path("data/people.fpt"));
  EXPECT_EQ(primary_fpt.size(), replica_fpt.size());
  EXPECT_TRUE(primary_fpt == replica_fpt) << "the memo files differ";
  EXPECT_EQ(table_images(replica->path("data/people.dbf")),
            table_images(primary.path("data/people.dbf")));
  const std::string listing = dbfread_listing(primary.path("data/people.dbf"));
  EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
  EXPECT_NE(listing.find(memo_text(n - 1)), std::string::npos) << listing.substr(0, 2000);
  EXPECT_EQ(dbfread_listing(replica->path("data/people.dbf")), listing);
}

}  // namespace
